/*
 * These tests cover the user settings store. post_settings checks a JSON change as a whole,
 * applies it to the Store, saves the full settings to user-settings.json and answers with them. A
 * failed save still answers. load reads the file per key, dropping bad values, and moves a damaged
 * or non-UTF-8 file aside to user-settings.json.bad. Limits cover the aircraft count, the
 * custom_views size and the body size.
 */
#include "core/user_settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "protocol/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel::core;
using namespace vantrel::core::user_settings;
using vantrel::testing::LogCapture;
using vantrel::testing::put;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The compact form of default settings: keys sorted, empty looks and schema 1.
const std::string FRESH =
    R"({"custom_views":null,"default_look":null,"imported":false,"intro":null,)"
    R"("intro_full_day":null,"intro_length":null,"last":null,"looks":{},)"
    R"("quick_start_done":false,"quick_start_sim":null,"schema":1,"start_default_sim":false})";

// Zero-padded names make key order match number order. Each aircraft gets the look classic.
std::string looks_object(int from, int to) {
  Json o = Json::object();
  for (int i = from; i < to; ++i) {
    char name[32];  // room for any int
    std::snprintf(name, sizeof name, "plane-%03d", i);
    o[name] = "classic";
  }
  return vantrel::protocol::write_compact(o);
}

TEST(UserSettings, GetOnAFreshInstall) {
  Store store(std::nullopt, UserSettings{});
  // With no folder and default settings, the reply is the fresh form.
  EXPECT_EQ(get_settings(store), Reply::json(FRESH));
}

TEST(UserSettings, PostRefusalsChangeNothing) {
  TempDir t;
  Store store(t.path(), UserSettings{});
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::string id48(48, 'a');
  // Only the first bad member is reported, in key order, whatever order the body uses: imported
  // comes before intro both ways, and aaa before imported. Look ids longer than 48 characters,
  // empty, upper case or holding a dot are refused.
  const std::vector<Case> cases = {
      {"not json", 400, "not json"},
      {"[1]", 400, "a settings change must be an object"},
      {R"({"zzz":1})", 400, "unknown setting"},
      {R"({"imported":1,"intro":"Bad"})", 400, "imported must be true or false"},
      {R"({"intro":"Bad","imported":1})", 400, "imported must be true or false"},
      {R"({"aaa":1,"imported":1})", 400, "unknown setting"},
      {R"({"default_look":")" + std::string(49, 'a') + "\"}", 400, "default_look is not a look id"},
      {R"({"default_look":""})", 400, "default_look is not a look id"},
      {R"({"default_look":"Classic"})", 400, "default_look is not a look id"},
      {R"({"default_look":"a.b"})", 400, "default_look is not a look id"},
      {R"({"intro":5})", 400, "intro is not an animation id"},
      {R"({"intro_length":"L"})", 400, "intro_length is not a length id"},
      {R"({"intro_full_day":"x y"})", 400, "intro_full_day is not a day"},
      {R"({"quick_start_sim":true})", 400, "quick_start_sim is not a simulator id"},
      {R"({"start_default_sim":"true"})", 400, "start_default_sim must be true or false"},
      {R"({"quick_start_done":null})", 400, "quick_start_done must be true or false"},
      {R"({"looks":[]})", 400, "looks must be an object"},
      {R"({"looks":{"A":"x"}})", 400, "looks needs an aircraft id and a look id"},
      {R"({"looks":{"a":5}})", 400, "looks needs an aircraft id and a look id"},
      {R"({"last":{"aircraft":"a"}})", 400, "last needs an aircraft and a panel"},
      {R"({"last":"a"})", 400, "last needs an aircraft and a panel"},
      {R"({"custom_views":{}})", 400, "custom_views must be a list"},
      // The whole change is refused: the valid member before the bad one is not kept.
      {R"({"default_look":"ok","imported":"no"})", 400, "imported must be true or false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post_settings(store, c.body), Reply::text(c.status, c.text)) << c.body;
    // A refusal leaves the store at its defaults.
    EXPECT_EQ(user_settings_snapshot(store), UserSettings{}) << c.body;
  }
  // Nothing was ever written.
  EXPECT_FALSE(fs::exists(t / "user-settings.json"));

  // A 48-character id is fine; "schema" of any type is ignored.
  auto r = post_settings(store, R"({"default_look":")" + id48 + R"(","schema":"x"})");
  EXPECT_EQ(r.status, 200u);
  // The reply's schema is still 1.
  EXPECT_EQ(Json::parse(r.body)["schema"], 1);
  EXPECT_EQ(user_settings_snapshot(store).default_look, id48);
}

TEST(UserSettings, PostAppliesAndSavesWhole) {
  TempDir t;
  fs::path folder = t / "gone" / "data";  // made again by the save
  Store store(folder, UserSettings{});
  // Even an empty change writes the whole file, which matches the reply.
  EXPECT_EQ(post_settings(store, "{}"), Reply::json(FRESH));
  EXPECT_EQ(slurp(folder / "user-settings.json"), FRESH);

  auto r = post_settings(store, R"({"looks":{"c172":"classic","sr22":"modern"},)"
                                R"("last":{"aircraft":"c172","panel":"six-pack","x":1},)"
                                R"("start_default_sim":true,"custom_views":[{"a":1.5}]})");
  // A failed status prints the body to explain why.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.no_store);
  // The saved file is exactly the reply text.
  EXPECT_EQ(slurp(folder / "user-settings.json"), r.body);
  auto s = user_settings_snapshot(store);
  EXPECT_EQ(s.looks, (std::map<std::string, std::string>{{"c172", "classic"}, {"sr22", "modern"}}));
  // The extra member x inside last is ignored.
  EXPECT_EQ(s.last, (LastPanel{"c172", "six-pack"}));
  EXPECT_TRUE(s.start_default_sim);

  // A null removes one aircraft whatever its name; the others stay.
  r = post_settings(store, R"({"looks":{"sr22":null,"BAD":null,"pa28":"classic"},"last":null})");
  ASSERT_EQ(r.status, 200u);
  s = user_settings_snapshot(store);
  EXPECT_EQ(s.looks,
            (std::map<std::string, std::string>{{"c172", "classic"}, {"pa28", "classic"}}));
  EXPECT_FALSE(s.last.has_value());
}

TEST(UserSettings, PostLimits) {
  Store store(std::nullopt, UserSettings{});
  // 64 aircraft fill the limit.
  ASSERT_EQ(post_settings(store, R"({"looks":)" + looks_object(0, 64) + "}").status, 200u);
  EXPECT_EQ(post_settings(store, R"({"looks":{"one-more":"classic"}})"),
            Reply::text(400, "too many aircraft"));
  // Adding one while removing another in the same change stays at 64 and is allowed.
  EXPECT_EQ(post_settings(store, R"({"looks":{"one-more":"classic","plane-000":null}})").status,
            200u);
  EXPECT_EQ(user_settings_snapshot(store).looks.size(), 64u);

  // custom_views is measured as our compact text: ["xx..x"] is 4 bytes more than the text.
  auto views = [](std::size_t bytes) {
    // The compact form ["..."] adds two brackets and two quotes, so views(n) gives custom_views n
    // bytes. 393,216 is allowed and one byte more is refused.
    return R"({"custom_views":[")" + std::string(bytes - 4, 'x') + "\"]}";
  };
  EXPECT_EQ(post_settings(store, views(393'216)).status, 200u);
  EXPECT_EQ(post_settings(store, views(393'217)), Reply::text(400, "custom_views is too big"));

  std::string body = R"({"custom_views":null})";
  // The body limit is 524,288 bytes, white space included; one more byte gives 413.
  std::string at_limit = body + std::string(524'288 - body.size(), ' ');
  EXPECT_EQ(post_settings(store, at_limit).status, 200u);
  EXPECT_FALSE(user_settings_snapshot(store).custom_views.has_value());
  EXPECT_EQ(post_settings(store, at_limit + " "), Reply::text(413, "too large"));
}

TEST(UserSettings, FailedSaveStillAnswers) {
  TempDir t;
  fs::create_directory(t / "user-settings.json.tmp");
  Store store(t.path(), UserSettings{});
  LogCapture logs;
  auto r = post_settings(store, R"({"imported":true})");
  EXPECT_EQ(r.status, 200u);
  // The change is kept in memory even though the write failed.
  EXPECT_TRUE(user_settings_snapshot(store).imported);
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "warning vantrel_core::user_settings: could not save the app settings"}));
}

TEST(UserSettings, LoadSetsDamagedFilesAside) {
  struct Case {
    std::string file;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"[1,2]", true},
      {"{\"imported\":true", true},
      {"\xEF\xBB\xBF{\"imported\":true}", true},  // a byte-order mark is not JSON
      {"\"text\"", true},
      // Not UTF-8: a Latin-1 "é" in a name or a value, a stray byte.
      {"{\"looks\":{\"caf\xe9\":\"dark\"},\"imported\":true}", true},
      {"{\"intro\":\"d\xe9part\"}", true},
      {"{\"imported\":true}\xff", true},
      {"{\"imported\":\"\xff\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    // An older .bad file is already there, to show it gets replaced.
    put(t / "user-settings.json.bad", "older");
    put(t / "user-settings.json", c.file);
    LogCapture logs;
    EXPECT_EQ(load(t.path()), UserSettings{});
    if (c.damaged) {
      EXPECT_EQ(slurp(t / "user-settings.json.bad"), c.file);
      EXPECT_FALSE(fs::exists(t / "user-settings.json"));
      // One warning per damaged file, naming both files.
      EXPECT_EQ(logs.lines(),
                (std::vector<std::string>{
                    "warning vantrel_core::user_settings: user-settings.json is damaged; keeping "
                    "it as user-settings.json.bad and starting empty"}));
    } else {
      EXPECT_EQ(slurp(t / "user-settings.json.bad"), "older");
      EXPECT_EQ(slurp(t / "user-settings.json"), c.file);
      EXPECT_TRUE(logs.lines().empty());
    }
  }
  // No folder, or a folder with no file, gives defaults.
  EXPECT_EQ(load(std::nullopt), UserSettings{});
  TempDir empty;
  EXPECT_EQ(load(empty.path()), UserSettings{});
  // One that cannot be read at all is not damage: it is left where it is.
  TempDir unreadable;
  fs::create_directory(unreadable / "user-settings.json");
  LogCapture logs;
  // A folder at the file's path gives defaults with no log and no move.
  EXPECT_EQ(load(unreadable.path()), UserSettings{});
  EXPECT_TRUE(fs::is_directory(unreadable / "user-settings.json"));
  EXPECT_FALSE(fs::exists(unreadable / "user-settings.json.bad"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(UserSettings, ANonUtf8FileSurvivesTheNextSave) {
  // The user's file is kept aside, not overwritten by the first change.
  TempDir t;
  const std::string latin1 = "{\"looks\":{\"caf\xe9\":\"dark\"},\"imported\":true}";
  put(t / "user-settings.json", latin1);
  // The load moves the non-UTF-8 file aside before the store is made.
  Store store{t.path(), load(t.path())};
  EXPECT_EQ(post_settings(store, R"({"intro":"fade"})").status, 200);
  // After the post writes a new file, .bad still holds the user's original bytes.
  EXPECT_EQ(slurp(t / "user-settings.json.bad"), latin1);
}

TEST(UserSettings, LoadIsLenientPerKey) {
  TempDir t;
  // 70 aircraft are generated, more than the 64 members looked at.
  Json looks = Json::parse(looks_object(0, 70));
  looks["plane-001"] = "Bad";
  looks["ZZZ"] = "classic";  // sorts first, and is dropped
  Json file = {{"default_look", "Bad"},
               {"intro", "sunrise"},
               {"looks", looks},
               {"last", {{"aircraft", "c172"}}},
               {"imported", "yes"},
               {"start_default_sim", true},
               {"custom_views", Json::array({1, "two"})},
               {"quick_start_sim", 3},
               {"schema", 9},
               {"unknown", 1}};
  put(t / "user-settings.json", vantrel::protocol::write_compact(file));
  // Each bad value falls back to its default, while valid keys are kept and unknown keys are
  // ignored.
  UserSettings s = load(t.path());
  EXPECT_FALSE(s.default_look.has_value());
  EXPECT_EQ(s.intro, "sunrise");
  EXPECT_FALSE(s.last.has_value());
  // The string "yes" is not a boolean, so imported stays false.
  EXPECT_FALSE(s.imported);
  EXPECT_TRUE(s.start_default_sim);
  // custom_views is kept as any list, whatever its items.
  EXPECT_EQ(s.custom_views, Json::array({1, "two"}));
  EXPECT_FALSE(s.quick_start_sim.has_value());
  // The first 64 members in key order are looked at: ZZZ and plane-000..062;
  // ZZZ and plane-001 are dropped.
  EXPECT_EQ(s.looks.size(), 62u);
  EXPECT_TRUE(s.looks.count("plane-062"));
  EXPECT_FALSE(s.looks.count("plane-063"));
  EXPECT_TRUE(fs::exists(t / "user-settings.json"));  // not rewritten or moved
}

TEST(UserSettings, ToValue) {
  // nullopt becomes JSON null; a value passes through unchanged.
  EXPECT_EQ(to_value(std::nullopt), Json(nullptr));
  EXPECT_EQ(to_value(Json::array({1})), Json::array({1}));
}

}  // namespace
