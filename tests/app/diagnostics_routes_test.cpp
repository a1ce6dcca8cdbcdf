// The diagnostics, support and update routes against the built program,
// driven with curl.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The result of one curl call: the status is what curl printed for -w '%{http_code}', while body
// and headers are read back from the files curl wrote with -o and -D.
struct Answer {
  int status = 0;
  std::string body;
  std::string headers;
  // A plain substring search over the raw header dump, so it matches only this exact spelling,
  // case and spacing of the header.
  bool no_store() const { return headers.find("Cache-Control: no-store") != std::string::npos; }
};

// One service process in its own temporary folder; set env and extra before start(), then call
// curl() with the port and token that start() read from the ready line.
class Service {
 public:
  testing::TempDir dir;
  // Initialised after dir because it is declared after it; moving it above dir would build the
  // path from an unset member.
  fs::path data = dir / "data";
  std::map<std::string, std::optional<std::string>> env;
  std::vector<std::string> extra;
  std::unique_ptr<testing::Child> child;
  std::uint16_t port = 0;
  std::string token;

  // HOME points into the test folder but home itself is not created here, so a Desktop under it
  // exists only when a test makes it; USERPROFILE and LOCALAPPDATA start as nullopt and a test may
  // give USERPROFILE a value.
  Service() {
    fs::create_directories(data);
    env["HOME"] = (dir / "home").string();
    env["USERPROFILE"] = std::nullopt;
    env["LOCALAPPDATA"] = std::nullopt;
  }
  // Only a child that is still running gets SIGTERM, with up to 10 seconds to end.
  ~Service() {
    if (child && child->running()) {
      child->signal(SIGTERM);
      child->wait(10s);
    }
  }
  void start() {
    // The --sims value is an empty string; --port-base 0 lets the service take a free port. The
    // extra arguments come after these.
    std::vector<std::string> args{"--sims", "", "--port-base", "0", "--data-dir", data.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    child =
        std::make_unique<testing::Child>(args, env, testing::Stdin::DevNull, dir / "stderr.txt");
    auto line = child->read_line(20s);
    ASSERT_TRUE(line) << child->stderr_text();
    ASSERT_TRUE(line->starts_with("VANTREL_READY "));
    // 14 is the length of "VANTREL_READY ", so the rest of the line is the JSON object.
    json ready = json::parse(line->substr(14));
    port = ready["port"].get<std::uint16_t>();
    token = ready["token"].get<std::string>();
  }
  // The body is written to a file and sent with --data-binary @file, so its bytes reach the
  // service unchanged and never pass through shell quoting; -H 'Expect:' keeps curl from sending
  // Expect: 100-continue on large bodies.
  Answer curl(const std::string& method, const std::string& path,
              const std::optional<std::string>& body = std::nullopt) {
    fs::path out = dir / "curl-body", head = dir / "curl-head";
    // The previous call's files are removed first, so a request that writes nothing cannot be
    // judged on the last answer.
    fs::remove(out);
    fs::remove(head);
    std::string cmd = "curl -s -o '" + out.string() + "' -D '" + head.string() +
                      "' -w '%{http_code}' -X " + method +
                      " -H 'Expect:' -H 'x-vantrel-token: " + token + "'";
    if (body) {
      testing::put(dir / "curl-request", *body);
      cmd += " -H 'Content-Type: application/json' --data-binary '@" +
             (dir / "curl-request").string() + "'";
    }
    cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    Answer a;
    // curl prints 000 when it gets no answer, which atoi turns into 0.
    a.status = std::atoi(testing::shell_output(cmd).c_str());
    a.body = testing::slurp(out);
    a.headers = testing::slurp(head);
    return a;
  }
};

// Checks every member's CRC, requires each member to be stored uncompressed with the 0x800 flag
// for UTF-8 names and one fixed timestamp, then prints the member names separated by spaces.
const char* const CHECK_ZIP = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_STORED and i.flag_bits & 0x800
    assert i.date_time == (1980, 1, 1, 0, 0, 0)
print(" ".join(i.filename for i in z.infolist()))
)PY";

TEST(DiagnosticsRoutes, ExportFolders) {
  struct Case {
    std::string label;
    bool home_desktop;
    bool profile_desktop;
    bool export_dir;
    std::string want_dir;  // relative to the test folder
  };
  // In these cases --export-dir wins over a USERPROFILE Desktop, which wins over a HOME Desktop;
  // the data folder's diagnostics folder is used when none of them exists.
  const std::vector<Case> cases = {
      {"data folder", false, false, false, "data/diagnostics"},
      {"HOME's Desktop", true, false, false, "home/Desktop"},
      {"USERPROFILE's Desktop first", true, true, false, "profile/Desktop"},
      {"--export-dir made with its parents", true, true, true, "out/a/b"},
  };
  for (const auto& c : cases) {
    Service s;
    if (c.home_desktop) fs::create_directories(s.dir / "home" / "Desktop");
    if (c.profile_desktop) {
      fs::create_directories(s.dir / "profile" / "Desktop");
      s.env["USERPROFILE"] = (s.dir / "profile").string();
    }
    if (c.export_dir) s.extra = {"--export-dir", (s.dir / "out" / "a" / "b").string()};
    // This file is what puts settings/core-prefs.json third in the archive.
    testing::put(s.data / "core-prefs.json", R"({"default_sim":"auto","schema":1})");
    s.start();
    Answer a = s.curl("POST", "/diagnostics/export");
    ASSERT_EQ(a.status, 200) << c.label << ": " << a.body;
    EXPECT_TRUE(a.no_store()) << c.label;
    json j = json::parse(a.body);
    // The reply has exactly four keys: name, path, bytes and files.
    EXPECT_EQ(j.size(), 4U);
    const std::string name = j["name"];
    EXPECT_TRUE(name.starts_with("Vantrel-diagnostics-") && name.ends_with(".zip")) << name;
    // 41 characters: "Vantrel-diagnostics-" is 20 and ".zip" is 4, which leaves 17 for the part in
    // between.
    EXPECT_EQ(name.size(), 41U);
    fs::path file = s.dir / c.want_dir / name;
    EXPECT_EQ(j["path"], file.string()) << c.label;
    EXPECT_EQ(j["bytes"].get<std::uintmax_t>(), fs::file_size(file));
    EXPECT_EQ(j["files"][0], "versions.json");
    EXPECT_EQ(j["files"][1], "sims.json");
    EXPECT_EQ(j["files"][2], "settings/core-prefs.json");
    testing::put(s.dir / "check.py", CHECK_ZIP);
    // 2>&1 makes a failed Python assertion show up in listed.
    std::string listed = testing::shell_output("/usr/bin/python3 " + (s.dir / "check.py").string() +
                                               " " + file.string() + " 2>&1");
    // Only a prefix is compared because the log members under logs/ vary.
    EXPECT_TRUE(listed.starts_with(
        "versions.json sims.json settings/core-prefs.json settings/lan.json logs/"))
        << listed;
    // unzip -t is a second, independent check; echo $? prints its exit status, and 0 means no
    // errors.
    EXPECT_EQ(testing::shell_output("unzip -tq " + file.string() + " >/dev/null 2>&1; echo $?"),
              "0\n");
  }
}

// The archive's members are scrubbed, paired tablets' names replaced and
// long logs cut to their tail; devices.json itself stays out.
TEST(DiagnosticsRoutes, ExportScrubsNamesAndCuts) {
  Service s;
  fs::create_directories(s.data / "logs");
  testing::put(
      s.data / "devices.json",
      R"({"version":1,"devices":[{"id":"0a1b2c3d4e5f","name":"Kitchen iPad","key_hash":")" +
          std::string(64, 'e') + R"(","created":1,"last_seen":1,"screen":""}]})");
  // A 48-character token, the same length as a generated one, which the export replaces with
  // [removed].
  const std::string token(48, 'b');
  testing::put(s.data / "logs" / "old.log", "Kitchen iPad sent " + token + " from /home/ann/x\n");
  // One 'z' followed by 1,048,576 'y' bytes: the archived copy is that 1 MiB tail after the
  // 23-byte "[older lines left out]\n" marker, so 1,048,576 + 23 = 1,048,599 bytes with the 'z'
  // gone.
  testing::put(s.data / "logs" / "big.log", "z" + std::string(1'048'576, 'y'));
  // A valid lan.json, which the LAN start-up keeps as it is.
  const std::string lan = R"({"enabled":true,"host_id":"2872","port":47810,"version":1})";
  testing::put(s.data / "lan.json", lan);
  s.start();
  Answer a = s.curl("POST", "/diagnostics/export");
  ASSERT_EQ(a.status, 200) << a.body;
  json j = json::parse(a.body);
  const std::string script = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(repr(z.read("logs/old.log").decode()))
print(repr(z.read("settings/lan.json").decode()))
big = z.read("logs/big.log")
print(len(big), big.startswith(b"[older lines left out]\ny"))
print(any("devices" in n for n in z.namelist()))
)PY";
  testing::put(s.dir / "read.py", script);
  std::string out = testing::shell_output("/usr/bin/python3 " + (s.dir / "read.py").string() +
                                          " '" + j["path"].get<std::string>() + "' 2>&1");
  // The paired tablet's name becomes "device 1", the token becomes [removed], and the user's name
  // in the home path becomes <user>.
  EXPECT_EQ(out,
            "'device 1 sent [removed] from /home/<user>/x\\n'\n"
            "'" +
                lan +
                "'\n"
                "1048599 True\n"
                "False\n");
}

// An export folder below a plain file fails with 500 and a plain-text errno message; this answer
// is not JSON and carries no no-store header.
TEST(DiagnosticsRoutes, ExportFolderUnderAFile) {
  Service s;
  testing::put(s.dir / "file", "x");
  s.extra = {"--export-dir", (s.dir / "file" / "sub").string()};
  s.start();
  Answer a = s.curl("POST", "/diagnostics/export");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "could not make the folder: Not a directory");
  EXPECT_FALSE(a.no_store());
}

TEST(DiagnosticsRoutes, UpdateRelayAndBodyLimits) {
  Service s;
  s.start();
  struct Step {
    std::string method, path;
    std::optional<std::string> body;
    int status;
    std::string want;
  };
  const std::string pad_ok = R"({"version":"2.0"})";
  std::string notes;
  // "\xE2\x82\xAC" is the euro sign in UTF-8, 3 bytes long: 5000 of them (15,000 bytes) are sent,
  // and the stored notes hold 4000 whole characters (12,000 bytes).
  for (int i = 0; i < 5000; ++i) notes += "\xE2\x82\xAC";
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += "\xE2\x82\xAC";
  // The steps share one service, so each one sees the state the steps before it left. A repeated
  // version keeps requested true, and a non-string notes value is stored as empty. Each take
  // reports requested and then clears it. A body of exactly 16,384 bytes is accepted and one more
  // byte gives 413. A body past 1 MiB, or a support message past 64 KiB, is refused with a
  // different message.
  const std::vector<Step> steps = {
      {"GET", "/update", {}, 200, R"({"available":null,"requested":false})"},
      {"POST", "/update/install", {}, 409, "no update is waiting"},
      {"POST", "/update/available", R"({"version":"1.2.3-beta.2+build.7"})", 200,
       R"({"available":{"notes":"","version":"1.2.3-beta.2+build.7"},"requested":false})"},
      {"POST",
       "/update/install",
       {},
       200,
       R"({"available":{"notes":"","version":"1.2.3-beta.2+build.7"},"requested":true})"},
      {"POST", "/update/available", R"({"version":"1.2.3-beta.2+build.7","notes":7})", 200,
       R"({"available":{"notes":"","version":"1.2.3-beta.2+build.7"},"requested":true})"},
      {"POST", "/update/available", R"({"version":"1.2.3 beta"})", 400, "not a version"},
      {"POST", "/update/available", R"({"version":123})", 400, "version is required"},
      {"POST", "/update/available", "nope", 400, "version is required"},
      {"POST", "/update/take", {}, 200, R"({"known":true,"requested":true})"},
      {"POST", "/update/take", {}, 200, R"({"known":true,"requested":false})"},
      {"POST", "/update/available", pad_ok + std::string(16'384 - pad_ok.size(), ' '), 200,
       R"({"available":{"notes":"","version":"2.0"},"requested":false})"},
      {"POST", "/update/available", pad_ok + std::string(16'385 - pad_ok.size(), ' '), 413,
       "too large"},
      {"POST", "/update/available", R"({"version":"3","notes":")" + notes + R"("})", 200,
       R"({"available":{"notes":")" + cut + R"(","version":"3"},"requested":false})"},
      {"POST", "/update/available", std::string(1'048'577, ' '), 413, "request body too large"},
      {"POST", "/support/send", "nope", 400,
       R"({"error":"The message could not be read.","ok":false})"},
      {"POST", "/support/send", std::string(65'537, ' '), 413,
       R"({"error":"The message could not be read.","ok":false})"},
  };
  for (const auto& st : steps) {
    Answer a = s.curl(st.method, st.path, st.body);
    const std::string label = st.method + " " + st.path + " " + st.body.value_or("").substr(0, 40);
    EXPECT_EQ(a.status, st.status) << label;
    EXPECT_EQ(a.body, st.want) << label;
    // A no-store header is expected exactly when the body is a JSON object.
    EXPECT_EQ(a.no_store(), !a.body.empty() && a.body[0] == '{') << label;
  }
}

}  // namespace
}  // namespace vantrel::app
