/*
 * Tests the diagnostics collector, which turns app state and the data folder into named archive
 * members: versions.json and sims.json first, then readable settings files under settings/, then
 * *.log files under logs/. Each fixture test builds an AppState over a fresh temporary data
 * folder, writes files with put, calls collect, and looks members up with names_of and find. Other
 * tests check that member text is scrubbed of a long token, profile user names and tablet names.
 * The last tests drive NameReplacer and device_names directly.
 */
#include "diagnostics/collect.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/state.hpp"
#include "diagnostics/names.hpp"
#include "diagnostics/tools.hpp"
#include "protocol/json.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::put;

// Member names in archive order, so a whole ordering is checked with one vector comparison.
std::vector<std::string> names_of(const std::vector<ZipEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.name);
  return out;
}

// Returns the first member with exactly this name, or null; callers that dereference it rely on
// the member being present.
const ZipEntry* find(const std::vector<ZipEntry>& m, std::string_view name) {
  for (const auto& e : m)
    if (e.name == name) return &e;
  return nullptr;
}

// Members initialise in declaration order, so app is built over the temporary folder before the
// constructor body adds the empty logs subfolder.
class Collect : public ::testing::Test {
 protected:
  testing::TempDir data;
  std::shared_ptr<core::AppState> app = testing::state_with(data.path());
  Collect() { fs::create_directories(data / "logs"); }
};

// With no data folder only the two JSON members exist; the second collect shows that hub_view and
// default_sim changes are read on every call.
TEST(CollectNoData, TwoJsonMembers) {
  auto app = testing::state_with(std::nullopt);
  auto m = collect(*app, json::array());
  ASSERT_EQ(names_of(m), (std::vector<std::string>{"versions.json", "sims.json"}));
  // Keys come out sorted and compact with no spaces, so the test compares exact text.
  EXPECT_EQ(m[0].data, R"({"arch":"x86_64","core":"0.2.0","os":"linux","uptime_s":0})");
  EXPECT_EQ(m[1].data, R"({"active":null,"default_sim":"auto","sims":{},"status":""})");

  // The expected output below shows that value 0 reports "xplane" where the unset default reported
  // "auto".
  app->default_sim.send(0);
  app->hub_view.with([](core::state::HubView& v) {
    v.active = protocol::SimKind::Demo;
    v.sims[protocol::SimKind::Demo].state = protocol::LinkState::Connected;
    // Status is held as text and lands in sims.json as a JSON string, hence the escaped quotes
    // expected below.
    v.status = core::state::make_text(R"({"type":"status"})");
  });
  m = collect(*app, json::array());
  EXPECT_EQ(m[1].data,
            R"({"active":"demo","default_sim":"xplane","sims":{"demo":{"detail":null,"state":)"
            R"("connected"}},"status":"{\"type\":\"status\"}"})");
}

// Settings that are missing, not UTF-8 or a folder are left out; only
// "*.log" files (case counts) whose names are UTF-8 are logs, in byte order.
TEST_F(Collect, MemberOrderAndFilters) {
  put(data / "core-prefs.json", R"({"default_sim":"auto"})");
  // Settings whose bytes are not valid UTF-8 are dropped, not repaired.
  put(data / "user-settings.json", "{\"x\":\"\xff\"}");
  fs::create_directory(data / "lan.json");
  // devices.json exists but is never a member.
  put(data / "devices.json", R"({"version":1,"devices":[]})");
  for (const char* name : {"crash.log", "core.2025-01-02.log", "CORE.LOG", "notes.log.txt", ".log",
                           "bad\xff.log", "Zeta.log"})
    put(data / "logs" / name, "line\n");
  // A folder ending in .log is skipped like the non-matching names above.
  fs::create_directory(data / "logs" / "x.log");

  auto m = collect(*app, json::array());
  // Byte order puts "Zeta" before "core" and "crash" because upper-case letters sort below
  // lower-case ones.
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"versions.json", "sims.json",
                                                   "settings/core-prefs.json", "logs/Zeta.log",
                                                   "logs/core.2025-01-02.log", "logs/crash.log"}));
  EXPECT_EQ(find(m, "settings/core-prefs.json")->data, R"({"default_sim":"auto"})");
}

TEST_F(Collect, LongLogsKeepTheirTail) {
  const std::size_t cap = LOG_CAP;
  // A log of exactly LOG_CAP bytes is kept whole with no marker.
  put(data / "logs" / "a.log", std::string(cap, 'x'));
  // One byte over the cap drops the first byte and prepends the marker line.
  put(data / "logs" / "b.log", "y" + std::string(cap, 'x'));
  // The cut falls on the last byte of the euro sign: the tail starts after it.
  put(data / "logs" / "c.log", "y\xE2\x82\xAC" + std::string(cap - 2, 'x'));
  auto m = collect(*app, json::array());
  EXPECT_EQ(find(m, "logs/a.log")->data, std::string(cap, 'x'));
  EXPECT_EQ(find(m, "logs/b.log")->data, "[older lines left out]\n" + std::string(cap, 'x'));
  // The file is cap+2 bytes; the partial multibyte bytes at the cut are skipped, so the kept tail
  // is only cap-2 bytes.
  EXPECT_EQ(find(m, "logs/c.log")->data, "[older lines left out]\n" + std::string(cap - 2, 'x'));
}

// python3 decoding with "replace" gives the reference text; collect must put out the same
// replacement characters for each malformed sequence.
TEST_F(Collect, InvalidBytesInLogsMatchPython) {
  const std::string raw = "ok \xff\xfe \xed\xa0\x80 \xf0\x9f\x98 \xc3( end \xe2\x82";
  put(data / "logs" / "a.log", raw);
  auto oracle = testing::run_shell(
      "/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1],\"rb\").read()"
      ".decode(\"utf-8\",\"replace\").encode())' " +
      (data / "logs" / "a.log").string());
  // A nonzero exit means the reference could not be produced, so comparing would prove nothing.
  ASSERT_EQ(oracle.code, 0);
  auto m = collect(*app, json::array());
  EXPECT_EQ(find(m, "logs/a.log")->data, oracle.out);
}

// The same 48-character token goes into two settings files, a log and the status text; no member
// may still contain it.
TEST_F(Collect, EveryMemberIsScrubbed) {
  const std::string token(48, 'c');
  put(data / "core-prefs.json", R"({"token":")" + token + R"("})");
  put(data / "lan.json", R"({"key":")" + token + R"("})");
  put(data / "logs" / "a.log", "token " + token + " seen\n");
  app->hub_view.with([&](core::state::HubView& v) {
    v.status = core::state::make_text(R"({"detail":")" + token + R"("})");
  });
  for (const auto& e : collect(*app, json::array()))
    EXPECT_EQ(e.data.find(token), std::string::npos) << e.name;
}

// JSON text doubles a path's backslashes (and the status text embedded in
// sims.json doubles them again): the user name goes in every spelling.
TEST_F(Collect, ProfileNamesInsideJsonText) {
  const std::string install = "C:\\Users\\pilot\\X-Plane 12";
  app->hub_view.with([&](core::state::HubView& v) {
    v.sims[protocol::SimKind::XPlane].state = protocol::LinkState::Connected;
    v.sims[protocol::SimKind::XPlane].detail = "X-Plane 12 in " + install;
    v.status = core::state::make_text(
        protocol::write_compact(json{{"detail", install}, {"type", "status"}}));
  });
  // dump() doubles the backslashes as a logged JSON value would; the two Unix paths add a doubled
  // slash and a "./" segment before the user name.
  put(data / "logs" / "a.log",
      "[ipad:a1] error: " + json(install).dump() + " /home//pilot/x /home/./pilot\n");
  auto m = collect(*app, json::array());
  const auto* sims = find(m, "sims.json");
  ASSERT_NE(sims, nullptr);
  auto doc = json::parse(sims->data);
  EXPECT_EQ(doc["sims"]["xplane"]["detail"], "X-Plane 12 in C:\\Users\\<user>\\X-Plane 12");
  EXPECT_EQ(json::parse(doc["status"].get<std::string>())["detail"],
            "C:\\Users\\<user>\\X-Plane 12");
  // Every spelling of the user name, including those in logs, must be gone.
  for (const auto& e : m) EXPECT_EQ(e.data.find("pilot"), std::string::npos) << e.name;
}

// The archive reads the names from devices.json and never carries the file.
TEST_F(Collect, TabletNamesFromTheDeviceFile) {
  put(data / "devices.json",
      R"({"version":1,"devices":[{"id":"a1","name":"Kitchen iPad","key_hash":")" +
          std::string(64, '0') + R"(","created":1,"last_seen":1,"screen":""}]})");
  put(data / "logs" / "a.log", "Kitchen iPad connected\n");
  // Unlike the other calls this passes no device list; the expected output shows the names are
  // taken from devices.json.
  auto m = collect(*app);
  // The first name in the file becomes "device 1".
  EXPECT_EQ(find(m, "logs/a.log")->data, "device 1 connected\n");
  for (const auto& e : m) EXPECT_EQ(e.name.find("devices"), std::string::npos);
}

// One table row: names in numbering order, input text and expected output.
struct NameCase {
  std::vector<std::string> names;
  std::string text;
  std::string want;
};

TEST(TabletNames, PlainText) {
  // Names are numbered from 1 by position; the longer "Pad Pro" wins over "Pad"; a blank name
  // keeps its number but never matches; names are trimmed, and a duplicate keeps the first number;
  // matches need word boundaries, so "iPad", "Padding", "12s" and "120" stay; inserted "device 1"
  // text is never rescanned for a name "1".
  const std::vector<NameCase> cases = {
      {{"Pad", "Pad Pro"}, "Pad Pro and Pad", "device 2 and device 1"},
      {{" ", "Desk"}, "Desk", "device 2"},
      {{" Desk ", "Desk"}, "my Desk.", "my device 1."},
      {{"Pad"},
       "iPad Padding Pad\xC3\xA9 \xE2\x80\x9CPad\xE2\x80\x9D Pad\xE2\x80\x94x",
       "iPad Padding Pad\xC3\xA9 \xE2\x80\x9C"
       "device 1\xE2\x80\x9D device 1\xE2\x80\x94x"},
      {{"Pad", "1"}, "Pad 1", "device 1 device 2"},
      {{"Pad", "1"}, "Pad", "device 1"},
      {{"a"}, "a cat, a dog", "device 1 cat, device 1 dog"},
      {{"12"}, "uptime 12s, 12 and 120", "uptime 12s, device 1 and 120"},
  };
  // Streaming the input identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(NameReplacer(c.names).in_text(c.text), c.want) << c.text;
}

// Names such as "a", "0", "true" and "status" leave every JSON member
// parseable with the same keys; only string values change.
TEST(TabletNames, JsonKeepsItsShape) {
  const std::string doc =
      R"({"active":"a","n":0,"ok":true,"status":"{\"status\":\"a\",\"n\":0}",)"
      R"("sims":{"demo":{"detail":"status a 0 true","state":"a"}},"text":"line\na"})";
  // Numbering is a=1, 0=2, true=3, status=4.
  NameReplacer r({"a", "0", "true", "status"});
  std::string out = r.in_json(doc);
  auto before = json::parse(doc);
  auto after = json::parse(out);
  // The number and literal keep their JSON types because only string values are rewritten.
  EXPECT_EQ(after["n"], 0);
  EXPECT_EQ(after["ok"], true);
  EXPECT_EQ(after["active"], "device 1");
  EXPECT_EQ(after["sims"]["demo"]["detail"], "device 4 device 1 device 2 device 3");
  // The escaped newline does not join "n" and "a" into one word, so the "a" after it is still
  // replaced.
  EXPECT_EQ(after["text"], "line\ndevice 1");
  // The embedded status is only a string value, so its inner keys and number are replaced as plain
  // text.
  EXPECT_EQ(after["status"], R"({"device 4":"device 1","n":device 2})");
  std::vector<std::string> k1, k2;
  for (auto& [k, v] : before.items()) k1.push_back(k);
  for (auto& [k, v] : after.items()) k2.push_back(k);
  // Key lists, compared in order, prove that no outer key was renamed.
  EXPECT_EQ(k1, k2);
}

TEST(TabletNames, DeviceListKeepsOnlyStringNames) {
  auto list = json::parse(R"([{"name":"Pad"},{"name":7},{"id":"x"},"Desk",{"name":"Desk"}])");
  // Entries without a string "name" field, including a bare string and a numeric name, are
  // skipped.
  EXPECT_EQ(device_names(list), (std::vector<std::string>{"Pad", "Desk"}));
}

}  // namespace
}  // namespace vantrel::diagnostics
