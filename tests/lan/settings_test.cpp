// lan.json: defaults, what a file may keep, when it is rewritten, and saves.
#include "lan/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel;
using vantrel::testing::LogCapture;
using vantrel::testing::put;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
namespace fs = std::filesystem;

// FileState holds the inode, modification time and permission bits of a file. Taking it before and
// after a load shows whether the file was replaced (new inode), rewritten in place (new mtime) or
// left alone.
struct FileState {
  ino_t inode = 0;
  struct timespec mtime {};
  unsigned mode = 0;
};
FileState state_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits, so the mode
  // compares directly against values such as 0600.
  return {st.st_ino, st.st_mtim, static_cast<unsigned>(st.st_mode & 0777)};
}

// A generated host id is exactly four lowercase hex digits. Uppercase, three or five characters
// all fail, and the rewrite cases depend on that.
bool is_fresh_id(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{4}"));
}

// Builds the exact bytes load_settings is expected to write: keys in alphabetical order, no
// spaces, version fixed at 1, no trailing newline. For example, file_for(false, "0a9f", 47810)
// gives {"enabled":false,"host_id":"0a9f","port":47810,"version":1}.
std::string file_for(bool enabled, const std::string& id, int port) {
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"host_id\":\"" + id +
         "\",\"port\":" + std::to_string(port) + ",\"version\":1}";
}

TEST(LanSettings, DefaultsDrawAFreshHostId) {
  auto a = lan::LanSettings::defaults();
  EXPECT_TRUE(is_fresh_id(a.host_id)) << a.host_id;
  EXPECT_EQ(a.port, 47810);
  EXPECT_EQ(a.version, 1u);
  EXPECT_FALSE(a.enabled);
  // 16 bits of id: a handful of draws cannot all collide.
  bool differ = false;
  // Stops at the first draw that differs, so at most eight more defaults are drawn.
  for (int i = 0; i < 8 && !differ; ++i) differ = lan::LanSettings::defaults().host_id != a.host_id;
  EXPECT_TRUE(differ);
  // Without a directory, load_settings still returns the defaults, including the default port.
  EXPECT_EQ(lan::load_settings(std::nullopt).port, 47810);
}

TEST(LanSettings, MissingFileIsWrittenWithDefaults) {
  TempDir dir;
  auto s = lan::load_settings(dir.path());
  // The missing file is created, and the host id written to it is the one returned in memory.
  EXPECT_EQ(slurp(dir / "lan.json"), file_for(false, s.host_id, 47810));
  // Owner read and write only.
  EXPECT_EQ(state_of(dir / "lan.json").mode, 0600u);
  EXPECT_TRUE(is_fresh_id(s.host_id));
}

TEST(LanSettings, ValidHostIdKeepsTheFileUntouched) {
  struct Case {
    std::string text;
    bool enabled;
    std::uint16_t port;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Every case carries the valid id "0a9f", so the file must stay byte for byte as it was. A field
  // that does not pass falls back to its default in memory only: a string for enabled, or a port
  // that is out of 16-bit range, zero, negative, written with a fraction or exponent, or beyond 64
  // bits. Unknown keys and another version number are tolerated.
  const std::vector<Case> cases = {
      {file_for(true, "0a9f", 47812), true, 47812},
      {bom + file_for(true, "0a9f", 47812), true, 47812},  // an editor's mark
      {R"({"enabled":"yes","host_id":"0a9f","port":47812,"version":1})", false, 47812},
      {R"({"enabled":true,"host_id":"0a9f","port":70000})", true, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":0})", true, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":-5})", true, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":47811.0})", true, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":4.7811e4})", true, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":184467440737095516160})", true, 47810},
      {R"({"host_id":"0a9f","version":7,"extra":[1,2]})", false, 47810},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir / "lan.json", c.text);
    auto before = state_of(dir / "lan.json");
    auto s = lan::load_settings(dir.path());
    EXPECT_EQ(s.host_id, "0a9f") << c.text;
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    auto after = state_of(dir / "lan.json");
    EXPECT_EQ(slurp(dir / "lan.json"), c.text);
    // Same inode and same mtime down to the nanosecond show that the file was neither replaced nor
    // rewritten.
    EXPECT_EQ(after.inode, before.inode) << c.text;
    EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << c.text;
    EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << c.text;
  }
}

TEST(LanSettings, BadHostIdOrDocumentIsRewritten) {
  struct Case {
    std::string text;
    bool enabled;  // what passed and is written back
    std::uint16_t port;
  };
  // Each case has a wrong, missing, wrongly typed or wrong-length id, or a document that is not a
  // JSON object or does not parse. A fresh id is drawn, and the file is rewritten with whatever
  // fields did pass. The first case keeps enabled true and port 47812 but replaces "0A9F". The
  // last case shows that an out-of-range number fails the whole document, so even enabled reverts.
  const std::vector<Case> cases = {
      {R"({"enabled":true,"host_id":"0A9F","port":47812})", true, 47812},
      {R"({"enabled":true,"host_id":"0a9","port":47812})", true, 47812},
      {R"({"enabled":true,"host_id":"0a9fe","port":47812})", true, 47812},
      {R"({"enabled":true,"host_id":1234,"port":47812})", true, 47812},
      {R"({"enabled":true,"port":47812})", true, 47812},
      {R"({"enabled":"yes","port":0})", false, 47810},
      {R"([true,"0a9f",47812])", false, 47810},
      {"47812", false, 47810},
      {"not json at all", false, 47810},
      {"{\"host_id\":\"0a9f\"", false, 47810},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"host_id\":\"0a9f\"}", false, 47810},  // only one mark skipped
      {"{\"host_id\":\"0a9f\",\"enabled\":\xFF}", false, 47810},
      {"", false, 47810},
      {std::string(200, '[') + std::string(200, ']'), false, 47810},
      {R"({"enabled":true,"host_id":"0a9f","port":1e999})", false, 47810},
  };
  for (const auto& c : cases) {
    TempDir dir;
    put(dir / "lan.json", c.text);
    auto s = lan::load_settings(dir.path());
    EXPECT_TRUE(is_fresh_id(s.host_id)) << c.text;
    EXPECT_EQ(s.enabled, c.enabled) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    // The rewritten file must pair the fresh id with the fields that passed.
    EXPECT_EQ(slurp(dir / "lan.json"), file_for(c.enabled, s.host_id, c.port)) << c.text;
  }
}

TEST(LanSettings, FailedSaveOnlyWarnsAndMemoryKeepsTheValue) {
  TempDir dir;
  // A directory at the file's path makes every save fail.
  fs::create_directory(dir / "lan.json");  // a folder where the file should be
  LogCapture log;
  auto s = lan::load_settings(dir.path());
  EXPECT_TRUE(is_fresh_id(s.host_id));
  // The third argument is a callable that returns an empty interface list.
  lan::LanControl control(dir.path(), s, [] {
    return Result<std::vector<platform::Ipv4Interface>>(std::vector<platform::Ipv4Interface>{});
  });
  lan::update_settings(control, true);
  // The in-memory choice changes even though saving it failed.
  EXPECT_TRUE(lan::settings_snapshot(control).enabled);
  auto lines = log.lines();
  // The load and the update each attempt a save. Exactly two identical warnings are expected, and
  // no other line.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_EQ(l, "warning vantrel_core::lan: could not save the LAN setting");
}

TEST(LanSettings, UpdateSavesTheNewChoice) {
  TempDir dir;
  auto s = lan::load_settings(dir.path());
  lan::LanControl control(dir.path(), s);
  lan::update_settings(control, true);
  // Only enabled changes; the drawn id and the default port are written back unchanged.
  EXPECT_EQ(slurp(dir / "lan.json"), file_for(true, s.host_id, 47810));
  // A control with no directory only updates memory.
  lan::LanControl memory_only(std::nullopt, s);
  lan::update_settings(memory_only, true);
  EXPECT_TRUE(lan::settings_snapshot(memory_only).enabled);
}

}  // namespace
