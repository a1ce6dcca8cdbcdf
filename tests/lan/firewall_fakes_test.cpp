// The firewall check, repair, removal and network page end to end: the real
// runner starts the fake netsh.exe, powershell.exe and explorer.exe of
// tests/support/fake_windows under a test SystemRoot "D:\Win\", with drive D
// mapped to a temporary tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "lan/firewall.hpp"
#include "lan/settings.hpp"
#include "platform/process.hpp"
#include "protocol/json.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::lan::firewall {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Spaces, a non-ASCII letter, a symbol and a character outside the Basic
// Multilingual Plane.
const std::string OWN =
    "C:\\Program Files\\V\xC3\xA4ntrel \xE2\x9C\x88 \xF0\x9F\x9B\xA9\\vantrel-core.exe";
// Suffix that the repair routes add to the failure messages checked below, so each expected
// message is built as its own text plus ADVICE.
const std::string ADVICE =
    " What you need to do: try again, and if it keeps failing, restart Vantrel.";

// Fixture that lays out a fake Windows tree for each test. Tests steer the fake programs by
// writing files into ctl, and read back what the fakes did from files the fakes leave there:
// calls.log, rules, netsh_path and the recorded scripts.
class FakeWindows : public ::testing::Test {
 protected:
  // Declared first on purpose: tree and ctl are initialised from it, and members are initialised
  // in declaration order.
  testing::TempDir dir;
  fs::path tree = dir.path();
  // Control directory shared by the test and the fakes; control() writes into it and calls(),
  // rule_count() and slurp read from it.
  fs::path ctl = tree / "fake";
  std::shared_ptr<AppState> app;
  // Lives for the whole test, next to app, so the coroutine routes that testing::run drives have a
  // runtime to run on.
  rt::Runtime runtime{2, 4};

  void SetUp() override {
    const fs::path fakes = fs::path(VANTREL_SOURCE_DIR) / "tests/support/fake_windows";
    // Once drive D is mapped to tree/D, this folder is D:\Win\System32. The copies below land
    // exactly where system_tools puts netsh.exe and powershell.exe under a SystemRoot of D:\Win,
    // with explorer.exe directly under Win.
    fs::path sys = tree / "D/Win/System32";
    fs::create_directories(sys / "WindowsPowerShell/v1.0");
    fs::create_directories(ctl);
    fs::copy_file(fakes / "netsh.exe", sys / "netsh.exe");
    fs::copy_file(fakes / "powershell.exe", sys / "WindowsPowerShell/v1.0/powershell.exe");
    fs::copy_file(fakes / "explorer.exe", tree / "D/Win/explorer.exe");
    // The mapping is process-wide, so TearDown removes it; otherwise later tests would still
    // resolve D: into this temporary tree.
    platform::set_drive_root('D', tree / "D");
    core::AppStateParts parts;
    parts.token = std::string(48, 'a');
    // The trailing backslash is trimmed by system_tools (see SystemTools), so the tools resolve
    // under D:\Win.
    parts.system_root = "D:\\Win\\";
    // A real runner, so the fake executables really start and write their logs.
    parts.runner = std::make_shared<programs::runner::ProgramRunner>();
    app = std::make_shared<AppState>(std::move(parts));
    // Rules are written and compared for OWN instead of the test binary's own location, which
    // would fail the full-path check.
    app->firewall.program_path_override.set(OWN);
  }
  void TearDown() override { platform::set_drive_root('D', std::nullopt); }

  // Writes one control file that a fake reads to pick its behaviour, for example netsh_add set to
  // "fail" or netsh_show set to "hang".
  void control(const std::string& name, const std::string& text) { testing::put(ctl / name, text); }
  // Returns calls.log split into one entry per newline-terminated line. Each started fake program
  // adds one line, so the counts below show how many programs a check started.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string all = testing::slurp(ctl / "calls.log");
    std::size_t start = 0;
    while (start < all.size()) {
      auto end = all.find('\n', start);
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // Each rule the fake netsh holds is one newline-terminated line of ctl/rules, so counting
  // newlines counts rules.
  std::size_t rule_count() const {
    std::string rules = testing::slurp(ctl / "rules");
    return static_cast<std::size_t>(std::count(rules.begin(), rules.end(), '\n'));
  }
  // Runs a route to completion with the given config, which defaults to the standard limits.
  Reply post(rt::Task<Reply> (*route)(std::shared_ptr<AppState>, FirewallConfig),
             FirewallConfig config = {}) {
    // Clears the cached check first, so the route reads the fakes' current answers and not a
    // result left from an earlier step.
    forget_check(*app);
    return testing::run(route(app, config));
  }
  // Failure replies carry a JSON body; this returns its "message" field for comparison.
  static std::string message(const Reply& r) { return json::parse(r.body)["message"]; }
};

TEST_F(FakeWindows, RepairThenCheckAndRemove) {
  // What the fake PowerShell prints for the profile query: category 1 reads as Private, and a
  // connectivity of 4 keeps the profile counted (ReadAndKind shows that 0 and 1 drop a profile).
  control("profiles.json",
          R"({"Name":"Home","InterfaceAlias":"Wi-Fi","NetworkCategory":1,"IPv4Connectivity":4})");
  // Nothing has been added yet, so netsh reports no matching rules for either name.
  auto before = check(*app);
  EXPECT_EQ(before.tcp, RuleState::of(RuleStateKind::Missing));
  EXPECT_EQ(before.name_lookup, RuleState::of(RuleStateKind::Missing));
  EXPECT_EQ(network_kind(before.network), "private");

  Reply fixed = post(post_fix);
  EXPECT_EQ(fixed, Reply::json(R"({"added":true,"ok":true})")) << fixed.body;
  // One rule for TCP and one for name lookup.
  EXPECT_EQ(rule_count(), 2u);
  EXPECT_TRUE(app->firewall.rules_fixed);
  // The fake netsh records the path it was started from, which proves the tools were resolved
  // under the test SystemRoot.
  EXPECT_EQ(testing::slurp(ctl / "netsh_path"), "D:\\Win\\System32\\netsh.exe\n");
  // Names and paths reach PowerShell only encoded.
  for (const char* script : {"outer.ps1", "inner.ps1"}) {
    // Scripts that the fake PowerShell recorded: the outer one it was started with and the inner
    // one passed on for elevation.
    std::string text = testing::slurp(ctl / script);
    ASSERT_FALSE(text.empty()) << script;
    for (const char* clear : {"Vantrel iPad", "vantrel-core", "Program Files", "V\xC3\xA4ntrel",
                              "netsh.exe", "powershell.exe", "\xEF\xBB\xBF"})
      EXPECT_EQ(text.find(clear), std::string::npos) << script << " holds " << clear;
  }
  // The rules were written for the very path, and read back as right.
  std::string rules = testing::slurp(ctl / "rules");
  // The fake stores each rule as tab-separated fields, here the program, protocol, port range,
  // remote scope and profiles, matching what add_rule_args passes to netsh.
  EXPECT_NE(rules.find("\t" + OWN + "\tTCP\t47810-47819\tLocalSubnet\tPrivate,Public\n"),
            std::string::npos)
      << rules;
  // Without this the check would answer from the cache filled before the repair and still report
  // the rules as missing.
  forget_check(*app);
  auto after = check(*app);
  EXPECT_EQ(after.tcp, RuleState::of(RuleStateKind::Ok));
  EXPECT_EQ(after.name_lookup, RuleState::of(RuleStateKind::Ok));

  Reply removed = post(post_remove);
  EXPECT_EQ(removed, Reply::json(R"({"ok":true,"removed":true})"));
  EXPECT_EQ(rule_count(), 0u);
  // A successful removal also clears the flag that the repair set.
  EXPECT_FALSE(app->firewall.rules_fixed);
  // Removing again, with no rules there, still succeeds.
  EXPECT_EQ(post(post_remove), Reply::json(R"({"ok":true,"removed":true})"));
}

TEST_F(FakeWindows, RepairFailures) {
  // "fail" makes the fake netsh reject the add, so the inner script exits with 2, which
  // run_elevated reports as not accepted.
  control("netsh_add", "fail");
  Reply r = post(post_fix);
  EXPECT_EQ(r.status, 500u);
  // Failure replies are not marked no-store; only the doctor's report is.
  EXPECT_FALSE(r.no_store);
  EXPECT_EQ(message(r), "Windows did not accept the firewall rule." + ADVICE);
  EXPECT_FALSE(app->firewall.rules_fixed);

  // The add now succeeds, but the re-check finds the rule disabled, and the message names that
  // state in parentheses.
  control("netsh_add", "disabled");
  r = post(post_fix);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(message(r),
            "Windows said yes, but the TCP rule is not there afterwards (disabled)." + ADVICE);
  EXPECT_FALSE(app->firewall.rules_fixed);

  // A re-check that cannot read the answer still counts as success.
  control("netsh_add", "normal");
  // The re-check gets a non-English answer and the rule state is unknown; the repair still counts
  // as done.
  control("netsh_show", "german");
  r = post(post_fix);
  EXPECT_EQ(r, Reply::json(R"({"added":true,"ok":true})")) << r.body;
  EXPECT_TRUE(app->firewall.rules_fixed);
}

TEST_F(FakeWindows, HostileAnswers) {
  // Runs the repair once without clearing the cache, so both rules exist before the hostile
  // answers start.
  testing::run(post_fix(app));
  ASSERT_EQ(rule_count(), 2u);
  const std::string plain =
      "Vantrel cannot compare a program path with letters outside plain English";
  // mode selects the fake netsh's answer to the show query, json is the profile output, want is
  // the expected state of both rules, and kind is the expected network kind.
  struct Case {
    std::string mode;
    std::string json;
    RuleState want;
    std::string kind;
  };
  std::vector<Case> cases = {
      {"normal", "", RuleState::of(RuleStateKind::Ok), "none"},
      {"question", "[]", RuleState::unknown(plain), "none"},
      {"invalid", "null", RuleState::unknown(plain), "none"},
      {"german", "\xEF\xBB\xBF{\"NetworkCategory\":\"Public\"}",
       RuleState::unknown(
           "Vantrel cannot read this Windows' firewall answer (it may not be in English)"),
       "public"},
      {"empty", "\xFF\xFE{",
       RuleState::unknown("Windows gave no answer when Vantrel asked about its firewall rules"),
       "unknown"},
  };
  // Each round rewrites both control files and clears the cache, so every case is read afresh and
  // no answer carries over.
  for (const auto& c : cases) {
    control("netsh_show", c.mode);
    control("profiles.json", c.json);
    forget_check(*app);
    auto got = check(*app);
    EXPECT_EQ(got.tcp, c.want) << c.mode;
    EXPECT_EQ(got.name_lookup, c.want) << c.mode;
    // An empty profile output reads as no network ("none"), while the bytes of the "empty" case
    // give "unknown".
    EXPECT_EQ(network_kind(got.network), c.kind) << c.mode;
  }
}

TEST_F(FakeWindows, HangsAreStopped) {
  control("netsh_show", "hang");
  control("ps_query", "hang");
  // Short time limits, so both hanging fakes are stopped within seconds instead of waiting for the
  // default limits.
  FirewallConfig quick{1s, 1s, 1s};
  auto got = check(*app, quick);
  const RuleState stopped = RuleState::unknown(
      "Vantrel could not ask Windows about its firewall rules (it took too long and was stopped)");
  EXPECT_EQ(got.tcp, stopped);
  EXPECT_EQ(got.name_lookup, stopped);
  // A stopped profile query is reported as the network question not being asked, the same message
  // as a runner error in ReadAndKind.
  EXPECT_EQ(got.network,
            Network(std::string("Vantrel could not ask Windows about the network type")));
}

TEST_F(FakeWindows, CacheAndNetworkPage) {
  // A first check starts three programs: two netsh queries, one per rule, and one PowerShell
  // profile query.
  check(*app);
  EXPECT_EQ(calls().size(), 3u);
  // The second check is answered from the cache, so no new program starts.
  check(*app);
  EXPECT_EQ(calls().size(), 3u);
  forget_check(*app);
  check(*app);
  EXPECT_EQ(calls().size(), 6u);
  // An old result is asked afresh.
  app->firewall.cache_lifetime.set(0ms);
  check(*app);
  EXPECT_EQ(calls().size(), 9u);

  Reply page = testing::run(post_network_settings(app));
  EXPECT_EQ(page, Reply::json(R"({"ok":true})"));
  // The network page starts explorer with the settings URI, which shows as the last line of the
  // log.
  EXPECT_EQ(calls().back(), "explorer\tms-settings:network-status");
}

TEST_F(FakeWindows, DoctorOverTheFakes) {
  // A zero cache lifetime, so the doctor queries the fakes instead of reusing a cached result.
  app->firewall.cache_lifetime.set(0ms);
  Reply r = testing::run(get_doctor(app));
  ASSERT_EQ(r.status, 200u);
  EXPECT_TRUE(r.no_store);
  json doc = json::parse(r.body);
  EXPECT_EQ(doc["firewall"]["tcp"], "missing");
  EXPECT_EQ(doc["firewall"]["program"], OWN);
  // No profiles.json was written, and the fake's profile output reads as no network.
  EXPECT_EQ(doc["network"]["kind"], "none");
  // No LAN record: nothing listens and the PC has no address.
  EXPECT_EQ(doc["checks"][0]["status"], "warn");
  EXPECT_EQ(doc["checks"][1]["status"], "warn");
  // With no address the likely cause is the address, even though the rules are also missing.
  EXPECT_EQ(doc["likely_cause"], "address");
}

// The facts come from the LAN record, the contact time and the repair flag.
TEST_F(FakeWindows, DoctorGathersTheFacts) {
  // A separate state, because this test needs a LAN control that the fixture's app does not have.
  core::AppStateParts parts;
  parts.token = std::string(48, 'a');
  // No trailing backslash here; it resolves to the same D:\Win tools as the fixture's root.
  parts.system_root = "D:\\Win";
  parts.runner = std::make_shared<programs::runner::ProgramRunner>();
  LanSettings settings = LanSettings::defaults();
  settings.enabled = true;
  // One interface with a private IPv4 address and a /24 mask, so the address check passes.
  InterfaceLister lister = [] {
    return Result<std::vector<platform::Ipv4Interface>>(
        std::vector<platform::Ipv4Interface>{{"wlan0", {192, 168, 1, 20}, {255, 255, 255, 0}}});
  };
  parts.lan = std::make_shared<LanControl>(std::nullopt, settings, lister);
  auto lan_app = std::make_shared<AppState>(std::move(parts));
  lan_app->firewall.program_path_override.set(OWN);
  // A listener status holding a port counts as listening.
  lan_app->lan->listener_status.set(std::uint16_t{47810});
  // The last contact was five seconds ago, well inside the window that LinesFlagsAndCause shows
  // ends at 121 seconds.
  lan_app->last_device_contact.set(static_cast<std::uint64_t>(protocol::now_ms()) - 5'000);
  // Category given as a name rather than a number; it reads as public.
  control("profiles.json", R"({"NetworkCategory":"Public"})");
  testing::run(post_fix(lan_app));
  Reply r = testing::run(get_doctor(lan_app));
  ASSERT_EQ(r.status, 200u);
  json doc = json::parse(r.body);
  std::vector<std::string> statuses;
  for (const auto& l : doc["checks"]) statuses.push_back(l["status"]);
  EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok"})) << r.body;
  EXPECT_EQ(doc["likely_cause"], nullptr);
  EXPECT_EQ(doc["network"], json({{"kind", "public"}, {"public", true}}));
  EXPECT_EQ(doc["ipad_reached"]["ever"], true);
  // The actual age is about five seconds; the bound of 60 leaves room for slow runs.
  EXPECT_LE(doc["ipad_reached"]["last_ago_secs"].get<int>(), 60);

  // Switched on but not listening: the listener is the likely cause, and
  // missing rules are only a warning while nothing listens.
  lan_app->lan->listener_status.set(std::nullopt);
  // Removes the rules, so the firewall line can only be a warning while nothing listens.
  testing::run(post_remove(lan_app));
  r = testing::run(get_doctor(lan_app));
  doc = json::parse(r.body);
  // LAN access is on but nothing listens, so the listener line fails.
  EXPECT_EQ(doc["checks"][0]["status"], "fail");
  EXPECT_EQ(doc["checks"][1]["status"], "warn");
  EXPECT_EQ(doc["likely_cause"], "listener");
  EXPECT_EQ(doc["firewall"]["tcp"], "missing");
}

}  // namespace
}  // namespace vantrel::lan::firewall
