/*
 * Tests simulator detection, Steam library parsing and launching against a Windows-shaped install
 * tree built in a temporary folder. Tree creates the files and folders and keeps the environment
 * map, and getter() hands that map to the code under test. Detection tests build a tree, then call
 * search_roots followed by steam_libraries, find_installs or detect_job, and compare the results
 * or the compact JSON. Launch tests point the opener at a recorder script and read its record to
 * learn which target and working folder were used. Auto-start tests set the settings and link
 * state in an AppState, run auto_start, and check whether the X-Plane recorder ran.
 */
#include "programs/simulators.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "core/state.hpp"
#include "protocol/json.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::programs::simulators {
namespace {

using namespace vantrel::core;

using namespace std::chrono_literals;
using protocol::SimKind;
using testing::TempDir;

// A Windows-shaped install tree in a temporary folder, and the environment
// that points detection at it.
class Tree {
 public:
  // Plain path helpers: root and operator/ only join paths and create nothing, unlike file and
  // folder.
  fs::path root() const { return dir_.path(); }
  fs::path operator/(const std::string& rel) const { return dir_.path() / rel; }

  // Creates missing parent folders first, so any nested relative path can be written in one call;
  // the default text makes an empty file.
  fs::path file(const std::string& rel, const std::string& text = "") {
    fs::path p = dir_.path() / rel;
    fs::create_directories(p.parent_path());
    testing::put(p, text);
    return p;
  }
  fs::path folder(const std::string& rel) {
    fs::create_directories(dir_.path() / rel);
    return dir_.path() / rel;
  }
  // A program file that records its arguments and working folder.
  fs::path recorder(const std::string& rel, const fs::path& record) {
    // The record is written under a .tmp name and then moved into place, because record_text only
    // waits for the file to exist and could otherwise read it half written. The first line is the
    // working folder, then one line per argument.
    fs::path p = file(rel, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                               record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                               record.string() + "'\n");
    // Without the exec bit the start fails with Permission denied, as StartFailures relies on.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  std::map<std::string, std::string> env;
  // The lambda captures a copy of env as it is at this call, so entries added afterwards need a
  // new getter. A name that is not set gives nullopt, not an empty string.
  EnvGetter getter() const {
    auto copy = env;
    return [copy](const char* name) -> std::optional<std::string> {
      auto it = copy.find(name);
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
  }
  // ProgramFiles(x86) and LOCALAPPDATA under the tree.
  void windows_like() {
    // Creates both folders, so the paths exist even when nothing is installed in them.
    env["ProgramFiles(x86)"] = folder("pf86").string();
    env["LOCALAPPDATA"] = folder("local").string();
  }
  // A Steam application in a library.
  void steam_app(const std::string& lib, std::uint32_t app, const std::string& dir,
                 bool make_folder = true) {
    // Writes an app manifest holding only appid and installdir; with make_folder false the
    // manifest names a folder that does not exist.
    file(lib + "/steamapps/appmanifest_" + std::to_string(app) + ".acf",
         "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(app) + "\"\n\t\"installdir\"\t\t\"" +
             dir + "\"\n}\n");
    if (make_folder) folder(lib + "/steamapps/common/" + dir);
  }
  void library_file(const std::string& text) {
    // Without this file the Steam folder is not treated as a library at all (see
    // SteamFolderWithoutLibraryFileIsNoLibrary).
    file("pf86/Steam/steamapps/libraryfolders.vdf", text);
  }

 private:
  TempDir dir_;
};

// Compact JSON lets whole results be compared as exact strings.
std::string detect_text(const Tree& t) {
  return protocol::write_compact(detect_job(t.getter()));
}

std::string record_text(const fs::path& record) {
  // Polls for at most 500 times 10 ms, about five seconds, before reading.
  for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  return testing::slurp(record);
}

// A line ends at "\n" or "\r\n", never at a lone "\r"; a final terminator adds no empty line, but
// "\n" alone is one empty line. In "a\r\r\n" only the last "\r\n" is the terminator, leaving
// "a\r".
TEST(SplitNext, Lines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // split_next consumes rest from the front; the loop ends when it gives nullopt.
    std::string_view rest = c.text;
    while (auto line = split_next(rest)) got.emplace_back(*line);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.text);
  }
}

// Only quoted strings become tokens and bare words are skipped. Backslash-backslash and
// backslash-quote are unescaped while "\n" stays two characters, and a string left open at the end
// of the line is dropped.
TEST(VdfTokens, QuotesAndEscapes) {
  struct Case {
    std::string line;
    std::vector<std::string> tokens;
  } cases[] = {
      {R"(	"path"		"C:\\Program Files (x86)\\Steam")",
       {"path", R"(C:\Program Files (x86)\Steam)"}},
      {R"("a\"b" x "c")", {"a\"b", "c"}},
      {R"("a\nb")", {R"(a\nb)"}},
      {R"("done" "open)", {"done"}},
      {R"("done" "ends\)", {"done"}},
      {R"(no quotes)", {}},
      {R"("")", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(vdf_tokens(c.line), c.tokens) << c.line;
}

// Trailing and doubled separators are ignored and a backslash counts as a separator, but case,
// relative versus absolute, and an extra component all make paths differ.
TEST(SamePath, ComponentWise) {
  EXPECT_TRUE(same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(same_path("/a//b", "/a/b"));
  EXPECT_TRUE(same_path(R"(C:\Steam\)", "C:/Steam"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_FALSE(same_path("/a/b/c", "/a/b"));
}

// Both simulators are always listed, with installed false, whether or not the Windows folders
// exist.
TEST(Detection, NothingInstalled) {
  const std::string none = R"({"simulators":[{"installed":false,"installs":[],"sim":"xplane"},)"
                           R"({"installed":false,"installs":[],"sim":"msfs"}]})";
  Tree empty;
  EXPECT_EQ(detect_text(empty), none);
  Tree windows;
  windows.windows_like();
  EXPECT_EQ(detect_text(windows), none);
}

// Only ProgramFiles(x86) is set. An empty libraryfolders block still makes the Steam folder a
// library, so both Steam manifests there are found.
TEST(Detection, SteamOnlyWithoutLocalAppData) {
  Tree t;
  t.env["ProgramFiles(x86)"] = t.folder("pf86").string();
  t.library_file("\"libraryfolders\"\n{\n}\n");
  t.steam_app("pf86/Steam", 2014780, "X-Plane 12");
  t.file("pf86/Steam/steamapps/common/X-Plane 12/X-Plane.exe");
  t.steam_app("pf86/Steam", 1250410, "MicrosoftFlightSimulator");
  // Store folders are not looked at without LOCALAPPDATA.
  t.folder("local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache");
  auto steam = t / "pf86/Steam/steamapps/common";
  EXPECT_EQ(detect_text(t), R"({"simulators":[{"installed":true,"installs":[{"path":")" +
                                (steam / "X-Plane 12").string() +
                                R"(","version":"X-Plane 12","via":"steam"}],"sim":"xplane"},)"
                                R"({"installed":true,"installs":[{"path":")" +
                                (steam / "MicrosoftFlightSimulator").string() +
                                R"(","version":"MSFS 2020","via":"steam"}],"sim":"msfs"}]})");
}

// The install file's first path no longer exists and is skipped; the second is trimmed of spaces
// and its trailing separator.
TEST(Detection, XplaneInstallFileWinsOverSteam) {
  Tree t;
  t.windows_like();
  fs::path good = t.folder("XP12");
  t.file("XP12/X-Plane.exe");
  t.file("local/x-plane_install_12.txt",
         "\xEF\xBB\xBF" + (t / "removed").string() + "\r\n  " + good.string() + "/  \r\n");
  // X-Plane 11: the first line begins with a byte-order mark and is valid.
  fs::path eleven = t.folder("XP11");
  t.file("XP11/X-Plane.exe");
  t.file("local/x-plane_install_11.txt", "\n\xEF\xBB\xBF" + eleven.string() + "\n");
  t.library_file("");
  t.steam_app("pf86/Steam", 2014780, "X-Plane 12");
  t.file("pf86/Steam/steamapps/common/X-Plane 12/X-Plane.exe");

  // Two installs, not three: the folder from the install file replaces the Steam copy of X-Plane
  // 12, and it comes before X-Plane 11.
  auto installs = find_installs(search_roots(t.getter()));
  ASSERT_EQ(installs.size(), 2U);
  EXPECT_TRUE(same_path(*installs[0].path, good));
  // The exe path is built from the trimmed folder, so it compares exactly with good plus
  // "/X-Plane.exe".
  EXPECT_EQ(installs[0].via, LaunchVia(Exe{good.string() + "/X-Plane.exe"}));
  EXPECT_EQ(installs[0].name, "X-Plane 12");
  EXPECT_TRUE(same_path(*installs[1].path, eleven));
  EXPECT_EQ(installs[1].name, "X-Plane 11");
}

TEST(Detection, SteamLibraries) {
  Tree t;
  t.windows_like();
  fs::path lib2 = t.folder("lib2");
  fs::path lib3 = t.folder("lib3");
  // The Steam folder itself listed again (trailing separator, doubled one),
  // lib2 twice, lib3 with escaped separators, and a line that is not a path.
  std::string steam = (t / "pf86/Steam").string();
  // Expected result: the Steam folder, lib2 and lib3, once each. Duplicate spellings, the empty
  // path and the label line add nothing.
  t.library_file("\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam +
                 "/\"\n\t}\n\t\"1\" { \"PATH\" \"" + lib2.string() + "\" }\n\t\"path\" \"" +
                 lib2.string() + "//\"\n\t\"path\" \"\"\n\t\"label\" \"x\"\n\t\"path\" \"" +
                 lib3.string() + "\"\n}\n");
  // ProgramFiles names the same folder: its Steam is read again but adds nothing.
  t.env["ProgramFiles"] = t.env["ProgramFiles(x86)"];
  // The Steam folder always comes first, then libraries in the order first listed.
  auto libs = steam_libraries(search_roots(t.getter()));
  ASSERT_EQ(libs.size(), 3U);
  EXPECT_TRUE(same_path(libs[0], steam));
  EXPECT_TRUE(same_path(libs[1], lib2));
  EXPECT_TRUE(same_path(libs[2], lib3));

  // A manifest whose folder is missing ends the search in that library only.
  t.steam_app("pf86/Steam", 2537590, "Limitless", false);
  t.steam_app("lib2", 2537590, "Limitless");
  auto found = scan_steam_library(libs, 2537590);
  ASSERT_TRUE(found);
  EXPECT_TRUE(same_path(*found, lib2 / "steamapps/common/Limitless"));

  // A non-UTF-8 manifest counts as unreadable.
  t.file("lib3/steamapps/appmanifest_269950.acf", "\"installdir\" \"X\xff\"\n");
  t.folder("lib3/steamapps/common/X\xff");
  EXPECT_FALSE(scan_steam_library(libs, 269950));
}

TEST(Detection, ALargeLibraryFileIsReadInOnePass) {
  Tree t;
  t.windows_like();
  // 40,000 path lines over 2,000 distinct folders, each spelled two ways:
  // comparing every pair took minutes.
  std::string text = "\"libraryfolders\"\n{\n";
  for (int i = 0; i < 40'000; ++i) {
    // 7919 and 2000 share no factor, so i from 0 to 1999 gives every n once and later i repeat
    // them. Odd i add an escaped trailing backslash: i = 1 gives n = 1919 written as
    // "D:\Lib1919\".
    const int n = (i * 7919) % 2000;
    text += "\t\"path\"\t\t\"D:\\\\Lib" + std::to_string(n) + (i % 2 ? "\\\\" : "") + "\"\n";
  }
  text += "}\n";
  t.library_file(text);
  const auto start = std::chrono::steady_clock::now();
  auto libs = steam_libraries(search_roots(t.getter()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The Steam folder, then each folder once, in the order first listed.
  ASSERT_EQ(libs.size(), 2001U);
  EXPECT_EQ(libs[1].string(), "D:\\Lib0");
  // The first spelling of each folder is the one kept: i = 0 gives Lib0 with no trailing
  // backslash, and i = 1 gives Lib1919 with one.
  EXPECT_EQ(libs[2].string(), std::string("D:\\Lib") + std::to_string(7919 % 2000) + "\\");
  // Seconds even under sanitizers and load; the pairwise way took minutes.
  EXPECT_LT(took, 20s);
}

// A manifest alone is not enough, because the folder holding it is not a library without
// libraryfolders.vdf.
TEST(Detection, SteamFolderWithoutLibraryFileIsNoLibrary) {
  Tree t;
  t.windows_like();
  t.steam_app("pf86/Steam", 1250410, "FS2020");
  EXPECT_TRUE(steam_libraries(search_roots(t.getter())).empty());
  EXPECT_TRUE(find_installs(search_roots(t.getter())).empty());
}

// UserCfg.opt cases. The key must match case exactly but is found as a prefix
// ("InstalledPackagesPathX" gives "X"). An empty quoted value falls through to a later line, and
// text after a closing quote is dropped. An unquoted value is trimmed, an unclosed quote is kept
// literally, and a non-UTF-8 value or a missing file gives no path. Each case still yields one
// store install.
TEST(Detection, StoreInstallations) {
  struct Case {
    std::optional<std::string> user_cfg;
    std::optional<std::string> path;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Version 1\nInstalledPackagesPath\n", std::nullopt},
      {"InstalledPackagesPathX\n", "X"},
      {"installedpackagespath \"D:/x\"\n", std::nullopt},
      {"InstalledPackagesPath \"\"\n  InstalledPackagesPath \"D:/Games/MSFS\" tail\r\n",
       "D:/Games/MSFS"},
      {"InstalledPackagesPath   D:/Games/FS  \n", "D:/Games/FS"},
      {"InstalledPackagesPath \"D:/open\n", "\"D:/open"},
      {"InstalledPackagesPath D:/\xff\n", std::nullopt},
  };
  for (const auto& c : cases) {
    Tree t;
    t.windows_like();
    fs::path cache = t.folder("local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache");
    if (c.user_cfg)
      t.file("local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache/UserCfg.opt",
             *c.user_cfg);
    auto installs = find_installs(search_roots(t.getter()));
    ASSERT_EQ(installs.size(), 1U) << c.user_cfg.value_or("(none)");
    EXPECT_EQ(installs[0].path, c.path ? std::optional<fs::path>(*c.path) : std::nullopt)
        << c.user_cfg.value_or("(none)");
    // The launch id is the package folder name followed by "!App".
    EXPECT_EQ(installs[0].via, LaunchVia(MicrosoftStore{"Microsoft.Limitless_8wekyb3d8bbwe!App"}));
    EXPECT_EQ(installs[0].name, "MSFS 2024");
  }
  // No configuration file: "path" is null.
  Tree t;
  t.windows_like();
  // Only the other package is present here, so it is reported as MSFS 2020 with a JSON null path.
  t.folder("local/Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache");
  EXPECT_EQ(
      protocol::write_compact(detect_job(t.getter())["simulators"][1]),
      R"({"installed":true,"installs":[{"path":null,"version":"MSFS 2020","via":"microsoft_store"}],"sim":"msfs"})");
}

// The Steam copy of MSFS 2024 replaces its store copy, while the store copy of MSFS 2020 is still
// listed.
TEST(Detection, SteamBeatsStoreForTheSameEdition) {
  Tree t;
  t.windows_like();
  t.library_file("");
  t.steam_app("pf86/Steam", 2537590, "Limitless");
  t.folder("local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache");
  t.folder("local/Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache");
  auto installs = find_installs(search_roots(t.getter()));
  ASSERT_EQ(installs.size(), 2U);
  EXPECT_EQ(installs[0].name, "MSFS 2024");
  EXPECT_EQ(installs[0].via, LaunchVia(Steam{2537590}));
  EXPECT_EQ(installs[1].name, "MSFS 2020");
  EXPECT_EQ(via_word(installs[1].via), "microsoft_store");
}

// Nothing the file system or the environment holds makes detection throw or
// write invalid JSON.
TEST(Detection, LoopsAndOddBytesAreJustNotFound) {
  Tree t;
  t.windows_like();
  // LOCALAPPDATA names a folder whose name is not UTF-8. The lines below make ProgramFiles,
  // libraryfolders.vdf and LocalCache symlinks to themselves, and point the X-Plane install file
  // at a missing folder.
  fs::path odd = t.folder("odd\xff");
  t.env["LOCALAPPDATA"] = odd.string();
  fs::create_symlink(t / "pf-loop", t / "pf-loop");
  t.env["ProgramFiles"] = (t / "pf-loop").string();
  fs::create_directories(t / "pf86/Steam/steamapps");
  fs::create_symlink(t / "pf86/Steam/steamapps/libraryfolders.vdf",
                     t / "pf86/Steam/steamapps/libraryfolders.vdf");
  fs::create_directories(odd / "Packages/Microsoft.Limitless_8wekyb3d8bbwe");
  fs::create_symlink(odd / "Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache",
                     odd / "Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache");
  t.file("odd\xff/x-plane_install_12.txt", (t / "nowhere").string() + "\n");
  std::string text;
  ASSERT_NO_THROW(text = detect_text(t));
  EXPECT_TRUE(protocol::is_valid_utf8(text));
  EXPECT_EQ(text.find("\"installed\":true"), std::string::npos) << text;

  // A store install under a folder whose name is not UTF-8 is listed with
  // the bad byte replaced.
  fs::create_directories(odd / "Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache");
  testing::put(odd / "Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache/UserCfg.opt",
               "InstalledPackagesPath " + (t / "pkgs").string() + "\n");
  auto json = detect_job(t.getter());
  EXPECT_EQ(json["simulators"][1]["installs"][0]["via"], "microsoft_store");
  EXPECT_TRUE(protocol::is_valid_utf8(protocol::write_compact(json)));
}

// ---------------------------------------------------------------------------
// Launch

class LaunchTest : public ::testing::Test {
 protected:
  // Each test gets a new tree. record is where the opener recorder writes, and logs captures log
  // lines for checking.
  Tree t;
  fs::path record = t / "opener.txt";
  LaunchSetup setup;
  testing::LogCapture logs;

  // Steam gets an empty library file, so Steam manifests added by a test are found. Every opener
  // launch then writes to record.
  void SetUp() override {
    t.windows_like();
    t.library_file("");
    setup.opener = t.recorder("bin/xdg-open", record).string();
    setup.env = t.getter();
  }
};

TEST_F(LaunchTest, SteamThroughTheOpener) {
  t.steam_app("pf86/Steam", 1250410, "FS2020");
  auto reply = start_simulator(SimKind::Msfs, std::nullopt, setup);
  EXPECT_EQ(reply.status, 200U);
  EXPECT_EQ(protocol::write_compact(reply.body),
            R"({"sim":"msfs","started":true,"version":"MSFS 2020","via":"steam"})");
  std::string rec = record_text(record);
  // The text after the first line holds the opener's arguments; the first line is its working
  // folder.
  EXPECT_EQ(rec.substr(rec.find('\n') + 1), "steam://rungameid/1250410\n");
  EXPECT_EQ(rec.substr(0, rec.find('\n')), fs::current_path().string());
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "info vantrel_core::simulators: started MSFS 2020 (steam)"),
            lines.end());
}

// With both store packages and no config, MSFS 2024 is chosen, and the opener gets a
// shell:AppsFolder target.
TEST_F(LaunchTest, StoreThroughTheOpenerWithoutAFolder) {
  t.folder("local/Packages/Microsoft.Limitless_8wekyb3d8bbwe/LocalCache");
  t.folder("local/Packages/Microsoft.FlightSimulator_8wekyb3d8bbwe/LocalCache");
  auto reply = start_simulator(SimKind::Msfs, std::nullopt, setup);
  EXPECT_EQ(protocol::write_compact(reply.body),
            R"({"sim":"msfs","started":true,"version":"MSFS 2024","via":"microsoft_store"})");
  std::string rec = record_text(record);
  EXPECT_EQ(rec.substr(rec.find('\n') + 1),
            "shell:AppsFolder\\Microsoft.Limitless_8wekyb3d8bbwe!App\n");
}

// The version is matched without regard to case, and a version that is not installed gives 404. An
// exe install runs with its own folder as working folder and no arguments, so its record is that
// folder alone.
TEST_F(LaunchTest, ExeRunsInItsOwnFolderAndEditionsMatchWithoutCase) {
  fs::path xp = t.folder("X Plane 11");
  fs::path xp_record = t / "xp.txt";
  t.recorder("X Plane 11/X-Plane.exe", xp_record);
  t.file("local/x-plane_install_11.txt", xp.string() + "\n");

  auto wrong = start_simulator(SimKind::XPlane, std::string("X-Plane 12"), setup);
  EXPECT_EQ(wrong.status, 404U);
  EXPECT_EQ(protocol::write_compact(wrong.body), R"({"reason":"not_installed","started":false})");

  auto reply = start_simulator(SimKind::XPlane, std::string("x-plane 11"), setup);
  EXPECT_EQ(protocol::write_compact(reply.body),
            R"({"sim":"xplane","started":true,"version":"X-Plane 11","via":"exe"})");
  EXPECT_EQ(record_text(xp_record), xp.string() + "\n");
  EXPECT_FALSE(fs::exists(record));  // the opener was not used
}

// A launched simulator writes into the null device, never into the
// service's own outputs.
TEST_F(LaunchTest, LaunchedProgramsGetTheNullDevice) {
  fs::path xp = t.folder("XP12");
  fs::path fds = t / "fds.txt";
  // The script records where its stdout and stderr point, written through a .tmp name like the
  // recorder.
  fs::path exe =
      t.file("XP12/X-Plane.exe",
             "#!/bin/sh\no=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
             "printf '%s\\n%s\\n' \"$o\" \"$e\" > '" +
                 fds.string() + ".tmp'\nmv '" + fds.string() + ".tmp' '" + fds.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  t.file("local/x-plane_install_12.txt", xp.string() + "\n");
  auto reply = start_simulator(SimKind::XPlane, std::nullopt, setup);
  ASSERT_EQ(reply.status, 200U) << protocol::write_compact(reply.body);
  EXPECT_EQ(record_text(fds), "/dev/null\n/dev/null\n");
}

// A missing opener gives 500 with the errno text plus a warning log line, an exe without the exec
// bit gives Permission denied, and a version that is not installed gives 404.
TEST_F(LaunchTest, StartFailures) {
  t.steam_app("pf86/Steam", 1250410, "FS2020");
  setup.opener = (t / "bin/no-opener").string();
  auto reply = start_simulator(SimKind::Msfs, std::nullopt, setup);
  EXPECT_EQ(reply.status, 500U);
  EXPECT_EQ(protocol::write_compact(reply.body),
            R"({"reason":"could not start it: No such file or directory","started":false})");
  auto lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning vantrel_core::simulators: could not start MSFS 2020: could not "
                      "start it: No such file or directory"),
            lines.end());

  fs::path xp = t.folder("XP12");
  t.file("XP12/X-Plane.exe", "#!/bin/sh\n");  // no exec bit
  t.file("local/x-plane_install_12.txt", xp.string() + "\n");
  reply = start_simulator(SimKind::XPlane, std::nullopt, setup);
  EXPECT_EQ(reply.status, 500U);
  EXPECT_EQ(reply.body["reason"], "could not start it: Permission denied");

  EXPECT_EQ(start_simulator(SimKind::XPlane, std::string("X-Plane 11"), setup).status, 404U);
}

// ---------------------------------------------------------------------------
// Auto-start

struct AutoCase {
  // default_sim is a sim code as in the catalogue: 0 for X-Plane, 2 for demo, NO_SIM for
  // automatic. link unset means no status has been recorded.
  std::string name;
  bool start_default_sim;
  std::uint8_t default_sim;
  std::optional<protocol::LinkState> link;
  bool starts;
};

// Only X-Plane, when asked, starts, and only while its link is absent, NotRunning or Unavailable.
// Connecting and Connected count as already running, and the automatic and demo choices start
// nothing.
TEST(AutoStart, StartsTheDefaultSimulatorOnlyWhenAsked) {
  using protocol::LinkState;
  const AutoCase cases[] = {
      {"asked, X-Plane, no status", true, 0, std::nullopt, true},
      {"asked, X-Plane not running", true, 0, LinkState::NotRunning, true},
      {"asked, X-Plane unavailable", true, 0, LinkState::Unavailable, true},
      {"asked, X-Plane connecting", true, 0, LinkState::Connecting, false},
      {"asked, X-Plane connected", true, 0, LinkState::Connected, false},
      {"asked, automatic", true, protocol::NO_SIM, std::nullopt, false},
      {"asked, demo", true, 2, std::nullopt, false},
      {"not asked", false, 0, std::nullopt, false},
  };
  // One runtime serves every case.
  rt::Runtime runtime{2, 2};
  for (const auto& c : cases) {
    Tree t;
    t.windows_like();
    fs::path xp = t.folder("XP12");
    fs::path rec = t / "xp.txt";
    t.recorder("XP12/X-Plane.exe", rec);
    t.file("local/x-plane_install_12.txt", xp.string() + "\n");

    AppStateParts parts;
    parts.default_sim = c.default_sim;
    parts.user_settings.start_default_sim = c.start_default_sim;
    auto app = std::make_shared<AppState>(std::move(parts));
    // Sets the link state before auto_start runs, so it sees that state.
    if (c.link)
      app->hub_view.with([&](state::HubView& v) { v.sims[SimKind::XPlane].state = *c.link; });

    LaunchSetup setup;
    setup.env = t.getter();
    auto t0 = std::chrono::steady_clock::now();
    testing::run(auto_start(app, AutoStartTimings{100ms}, setup));
    // auto_start waits the 100 ms delay before deciding, so every case takes at least that long.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << c.name;
    if (c.starts) {
      EXPECT_EQ(record_text(rec), xp.string() + "\n") << c.name;
    } else {
      // Gives a wrongly started recorder time to write before checking that no record exists.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(rec)) << c.name;
    }
  }
}

}  // namespace
}  // namespace vantrel::programs::simulators
