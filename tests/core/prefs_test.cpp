/*
 * These tests cover the default-simulator preference. post_prefs takes a JSON body, answers with
 * the stored choice, saves it to core-prefs.json with "schema":1 added, updates the state and
 * wakes subscribers of app->default_sim. read_start_byte reads a key back from that file as a
 * byte: "xplane" is 0, "msfs" is 1, and anything else is 255. save rewrites one key and keeps the
 * others. A damaged file is read as 255 and replaced whole on the next save, with no copy kept.
 */
#include "core/prefs.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel::core;
using vantrel::testing::LogCapture;
using vantrel::testing::put;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
using Json = nlohmann::json;

// Only data_dir is set; passing nullopt gives a state with no folder, so nothing can be saved.
std::unique_ptr<AppState> make_state(std::optional<std::filesystem::path> dir) {
  AppStateParts parts;
  parts.data_dir = std::move(dir);
  return std::make_unique<AppState>(std::move(parts));
}

TEST(PostPrefs, RepliesSavesAndWakesTheHub) {
  TempDir t;
  auto app = make_state(t.path());
  // The receiver is taken before any post, so has_changed reports each post that wakes the hub.
  auto rx = app->default_sim.subscribe();

  EXPECT_EQ(prefs::post_prefs(*app, R"({"default_sim":"msfs"})"),
            Reply::json(R"({"default_sim":"msfs"})"));
  // The saved text has sorted keys and the schema number added, though the body had only
  // default_sim.
  EXPECT_EQ(slurp(t / "core-prefs.json"), R"({"default_sim":"msfs","schema":1})");
  // "msfs" is stored as 1.
  EXPECT_EQ(state::default_sim(*app), 1);
  EXPECT_TRUE(rx.has_changed());
  // Marking the value seen clears has_changed, so the next check shows only what the next post
  // did.
  rx.borrow_and_update();

  // The same choice again still wakes the hub.
  EXPECT_EQ(prefs::post_prefs(*app, R"({"default_sim":"msfs"})").status, 200u);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();

  EXPECT_EQ(prefs::post_prefs(*app, R"({"default_sim":"auto"})"),
            Reply::json(R"({"default_sim":"auto"})"));
  EXPECT_EQ(slurp(t / "core-prefs.json"), R"({"default_sim":"auto","schema":1})");
  // "auto" is 255 both in memory and when read back from the file.
  EXPECT_EQ(state::default_sim(*app), 255);
  EXPECT_EQ(prefs::read_start_byte(t.path(), "default_sim"), 255);
  // The flag is cleared so that any wake from a refused post below would show up.
  rx.borrow_and_update();

  struct Refusal {
    const char* body;
    const char* text;
  };
  // A missing, non-string or non-object value, or a body that is not JSON, gives "required". A
  // known name that cannot be a default, such as demo, gets the long text. Case and leading spaces
  // are not forgiven: "Auto" and " xplane" are unknown.
  const std::vector<Refusal> refusals = {
      {R"({"default_sim":"demo"})",
       "only X-Plane, Microsoft Flight Simulator or automatic can be the default"},
      {R"({"default_sim":5})", "default_sim is required"},
      {R"({"other":"xplane"})", "default_sim is required"},
      {R"(["default_sim"])", "default_sim is required"},
      {"not json", "default_sim is required"},
      {R"({"default_sim":"Auto"})", "unknown simulator"},
      {R"({"default_sim":" xplane"})", "unknown simulator"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(prefs::post_prefs(*app, r.body), Reply::text(400, r.text)) << r.body;
    // A refused post must not wake the hub.
    EXPECT_FALSE(rx.has_changed()) << r.body;
  }
  // Pins the byte length of the first refusal text so any change to its wording shows up here.
  EXPECT_EQ(std::string(refusals[0].text).size(), 72u);
  // No refusal touched the file: it still holds the last accepted choice.
  EXPECT_EQ(slurp(t / "core-prefs.json"), R"({"default_sim":"auto","schema":1})");
}

TEST(PostPrefs, WithoutAFolderOrWhenTheSaveFails) {
  auto no_folder = make_state(std::nullopt);
  // Without a folder the choice is still accepted and applied in memory; xplane reads back as 0.
  EXPECT_EQ(prefs::post_prefs(*no_folder, R"({"default_sim":"xplane"})").status, 200u);
  EXPECT_EQ(state::default_sim(*no_folder), 0);

  TempDir t;
  std::filesystem::create_directory(t / "core-prefs.json.tmp");  // the write fails with EISDIR
  auto app = make_state(t.path());
  // The capture starts before the post so the save warning is caught.
  LogCapture logs;
  EXPECT_EQ(prefs::post_prefs(*app, R"({"default_sim":"xplane"})"),
            Reply::json(R"({"default_sim":"xplane"})"));
  // A failed save does not undo the change in memory, and the reply is unchanged.
  EXPECT_EQ(state::default_sim(*app), 0);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "warning vantrel_core::prefs: could not save the default simulator"}));
}

// Each file gives the pair read for default_sim and last_sim. One bad value only affects its own
// key, but a file that is not a JSON object, is cut short or holds invalid UTF-8 reads as 255 for
// every key, even a valid xplane.
TEST(PrefsFile, StartReading) {
  TempDir t;
  struct Case {
    std::optional<std::string> file;
    std::uint8_t default_sim;
    std::uint8_t last_sim;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 255, 255},
      {R"({"default_sim":"xplane","last_sim":"msfs"})", 0, 1},
      {R"({"default_sim":"auto","last_sim":"demo"})", 255, 255},
      {R"({"default_sim":"demo","last_sim":"Msfs"})", 255, 255},
      {R"({"default_sim":1,"last_sim":null})", 255, 255},
      {"[1,2]", 255, 255},
      {"{\"default_sim\":\"xplane\"", 255, 255},
      {"{\"default_sim\":\"xplane\",\"x\":\"\xff\"}", 255, 255},
  };
  for (const auto& c : cases) {
    // Removing first keeps a previous case's file from leaking into the no-file case.
    std::filesystem::remove(t / "core-prefs.json");
    if (c.file) put(t / "core-prefs.json", *c.file);
    EXPECT_EQ(prefs::read_start_byte(t.path(), "default_sim"), c.default_sim)
        << c.file.value_or("-");
    EXPECT_EQ(prefs::read_start_byte(t.path(), "last_sim"), c.last_sim) << c.file.value_or("-");
  }
  // Without a folder every key reads as 255.
  EXPECT_EQ(prefs::read_start_byte(std::nullopt, "last_sim"), 255);
}

TEST(PrefsFile, SaveKeepsOtherKeysAndReplacesDamage) {
  TempDir t;
  put(t / "core-prefs.json", R"({"default_sim":"msfs","schema":7,"theme":"dark"})");
  // The save keeps the unknown key theme, resets schema 7 to 1, and writes the keys in sorted
  // order.
  prefs::save(t.path(), "last_sim", Json("xplane"), "the last simulator");
  EXPECT_EQ(slurp(t / "core-prefs.json"),
            R"({"default_sim":"msfs","last_sim":"xplane","schema":1,"theme":"dark"})");

  // Damage, also bytes that are not UTF-8, is replaced; this file keeps no
  // copy of it (it holds nothing the user typed).
  for (std::string damaged : {"[1,2]", "{\"default_sim\":\"msfs\",\"theme\":\"caf\xe9\"}"}) {
    put(t / "core-prefs.json", damaged);
    // Both damaged forms read as 255 before the save.
    EXPECT_EQ(prefs::read_start_byte(t.path(), "default_sim"), 255) << damaged;
    prefs::save(t.path(), "default_sim", Json("auto"), "the default simulator");
    // The save starts from an empty object, so theme from the damaged file is gone.
    EXPECT_EQ(slurp(t / "core-prefs.json"), R"({"default_sim":"auto","schema":1})") << damaged;
    // Unlike user settings, no .bad copy is made.
    EXPECT_FALSE(std::filesystem::exists(t / "core-prefs.json.bad"));
  }
}

// Two threads each save a different key 1000 times. Both keys survive only if each
// read-modify-write of the file is done one at a time. The last round, i = 999, is odd, so both
// end on "xplane".
TEST(PrefsFile, ConcurrentSavesKeepBothKeys) {
  TempDir t;
  auto saver = [&t](const char* key, const char* what) {
    for (int i = 0; i < 1000; ++i)
      prefs::save(t.path(), key, Json(i % 2 ? "xplane" : "msfs"), what);
  };
  std::thread a(saver, "last_sim", "the last simulator");
  std::thread b(saver, "default_sim", "the default simulator");
  a.join();
  b.join();
  EXPECT_EQ(slurp(t / "core-prefs.json"),
            R"({"default_sim":"xplane","last_sim":"xplane","schema":1})");
}

}  // namespace
