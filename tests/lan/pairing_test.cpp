// Pairing on both servers: secrets and claims, requests with their code and
// the answer on the PC, the limiter, and forgetting a device. Everything runs
// on a hand-driven pairing clock and a scripted random source.
#include "lan/pairing.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

#include "support/device_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel::lan::devices;
using namespace std::chrono_literals;
using nlohmann::json;
using vantrel::core::Reply;
using vantrel::testing::LogCapture;
using vantrel::testing::ManualClock;
using vantrel::testing::put;
using vantrel::testing::ScriptedRng;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
namespace fs = std::filesystem;

Device paired(int i) {
  std::string id = "00000000000" + std::to_string(i);
  return {id, "tablet " + std::to_string(i), std::string(64, 'a'), 1, 1, ""};
}

const std::string A = "192.168.1.20";
const std::string A_MAPPED = "::ffff:192.168.1.20";
const std::string B = "192.168.1.21";

class Pairing : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedRng> rng = std::make_shared<ScriptedRng>();
  std::shared_ptr<DeviceStore> store;
  std::map<std::string, std::string> vars;  // secrets and request ids by name

  explicit Pairing(std::vector<Device> devices = {}) {
    store = std::make_shared<DeviceStore>(dir.path(), std::move(devices), clock, rng);
  }
  void reset(std::vector<Device> devices) {
    store = std::make_shared<DeviceStore>(dir.path(), std::move(devices), clock, rng);
  }

  std::size_t device_count() {
    return store->with([](Registry& r) { return r.devices.size(); });
  }

  // One step of a scenario: "+ms" advances the clock; otherwise an
  // operation, its peer and argument ("@name" refers to a remembered secret
  // or req; "new>name" and "request>name" remember what they made).
  struct Step {
    std::string op;
    std::string peer;
    std::string arg;
    unsigned status;
    json expect;  // every key given must match; null: not checked
  };

  void play(const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + ": " + s.op + " " + s.arg);
      if (s.op.starts_with("+")) {
        clock->t += std::chrono::milliseconds(std::stoll(s.op.substr(1)));
        continue;
      }
      std::string arg = s.arg.starts_with("@") ? vars.at(s.arg.substr(1)) : s.arg;
      std::string op = s.op, keep;
      if (auto gt = op.find('>'); gt != std::string::npos) {
        keep = op.substr(gt + 1);
        op = op.substr(0, gt);
      }
      Reply r;
      if (op == "new")
        r = pair_new(*store);
      else if (op == "claim")
        r = pair_claim(*store, s.peer, arg);
      else if (op == "claim_secret")
        r = pair_claim(*store, s.peer, json{{"secret", arg}, {"name", "Tab"}}.dump());
      else if (op == "request")
        r = pair_request(*store, s.peer, arg.empty() ? R"({"name":"Kitchen"})" : arg);
      else if (op == "request_raw")
        r = pair_request(*store, s.peer, arg);
      else if (op == "status")
        r = pair_status(*store, arg);
      else if (op == "pending")
        r = pair_pending(*store);
      else if (op == "state")
        r = pair_state(*store);
      else if (op == "approve")
        r = pair_approve(*store, arg);
      else if (op == "deny")
        r = pair_deny(*store, arg);
      else if (op == "forget")
        r = forget_device(*store, arg);
      else if (op == "devices")
        r = devices_listing(*store);
      else
        FAIL() << "no such op " << op;
      EXPECT_EQ(r.status, s.status) << r.body;
      EXPECT_TRUE(r.no_store);
      EXPECT_EQ(r.content_type, "application/json");
      json body = json::parse(r.body);
      if (s.expect.is_object()) {
        for (const auto& [k, v] : s.expect.items()) {
          EXPECT_EQ(body[k], v) << k << " in " << r.body;
        }
      }
      if (!keep.empty()) {
        if (op == "new") vars[keep] = body["secret"];
        if (op == "request") vars[keep] = body["req"];
      }
      last = body;
    }
  }
  json last;
};

TEST_F(Pairing, ErrorReplies) {
  const std::vector<std::pair<PairError, std::string>> cases = {
      {PairError::locked(60),
       R"({"error":"locked","message":"Pairing is locked for a minute after too many wrong tries.","retry_s":60})"},
      {PairError::of(PairError::Kind::BadSecret),
       R"({"error":"bad_secret","message":"That pairing code is not valid any more."})"},
      {PairError::of(PairError::Kind::Busy),
       R"({"error":"busy","message":"Another device is already asking to connect. Try again in a minute."})"},
      {PairError::rate_limited(7),
       R"({"error":"rate_limited","message":"Too many pairing requests from this device. Try again in a minute.","retry_s":7})"},
      {PairError::of(PairError::Kind::Full),
       R"({"error":"full","message":"6 devices are already paired. Forget one on the PC first."})"},
      {PairError::bad_request("expected {name}"),
       R"({"error":"bad_request","message":"expected {name}"})"},
      {PairError::of(PairError::Kind::Unknown),
       R"({"error":"unknown","message":"No such request."})"},
      {PairError::of(PairError::Kind::Save),
       R"({"error":"save","message":"The PC could not save the device list."})"},
  };
  const unsigned statuses[] = {429, 403, 409, 429, 409, 400, 404, 500};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Reply r = cases[i].first.into_response();
    EXPECT_EQ(r.status, statuses[i]);
    EXPECT_EQ(r.body, cases[i].second);
    EXPECT_TRUE(r.no_store);
  }
}

// Five wrong secrets lock the address for 60 s; the lock answers every claim
// and request from it, counts a refusal, and its retry_s falls with time. A
// mapped IPv6 form is the same address; another address is not touched.
TEST_F(Pairing, LockOutAndItsFallingRetry) {
  const std::string wrong = R"({"secret":"00000000000000000000000000000000"})";
  play({
      {"new>s1", "", "", 200, {{"expires_s", 300}}},
      {"new>s2", "", "", 200, {}},
      {"claim", A, wrong, 403, {{"error", "bad_secret"}}},
      {"claim", A_MAPPED, wrong, 403, {{"error", "bad_secret"}}},
      {"claim", A, wrong, 403, {{"error", "bad_secret"}}},
      {"claim", A, wrong, 403, {{"error", "bad_secret"}}},
      {"state", "", "", 200, {{"failed_recent", 4}, {"locked", false}, {"refused", 4}}},
      {"claim", A_MAPPED, wrong, 403, {{"error", "bad_secret"}}},
      {"state",
       "",
       "",
       200,
       {{"locked", true}, {"locked_for_s", 60}, {"failed_recent", 0}, {"refused", 5}}},
      {"claim_secret", A, "@s1", 429, {{"error", "locked"}, {"retry_s", 60}}},
      {"+500", "", "", 0, {}},
      {"request", A, "", 429, {{"error", "locked"}, {"retry_s", 60}}},
      {"+20000", "", "", 0, {}},
      {"claim_secret", A_MAPPED, "@s1", 429, {{"error", "locked"}, {"retry_s", 40}}},
      {"state", "", "", 200, {{"locked_for_s", 40}, {"refused", 8}}},
      {"claim_secret", B, "@s2", 200, {{"screen", ""}}},
      {"+39499", "", "", 0, {}},
      {"claim_secret", A, "@s1", 429, {{"error", "locked"}, {"retry_s", 1}}},
      {"+1", "", "", 0, {}},
      {"claim_secret", A, "@s1", 200, {}},
      {"claim_secret", A, "@s1", 403, {{"error", "bad_secret"}}},
      {"state", "", "", 200, {{"locked", false}, {"devices", 2}, {"failed_recent", 1}}},
  });
  EXPECT_EQ(last["refused"], 10);
  EXPECT_EQ(device_count(), 2u);
}

// A secret lives 300 s; nine live secrets keep the last eight; an expired
// one no longer counts toward the eight.
TEST_F(Pairing, SecretLifetimeAndTheEightLive) {
  play({
      {"new>old", "", "", 200, {}},
      {"+299999", "", "", 0, {}},
      {"new>young", "", "", 200, {}},
      {"+1", "", "", 0, {}},
      {"claim_secret", A, "@old", 403, {{"error", "bad_secret"}}},
      {"state", "", "", 200, {{"failed_recent", 1}}},
      {"claim_secret", A, "@young", 200, {}},
  });
  vars.clear();
  play({{"new>s0", "", "", 200, {}}, {"+300000", "", "", 0, {}}});
  for (int i = 1; i <= 8; ++i) play({{"new>s" + std::to_string(i), "", "", 200, {}}});
  // s0 expired and was dropped, so s1 is still one of the eight.
  play({{"claim_secret", B, "@s1", 200, {}}});
  for (int i = 9; i <= 10; ++i) play({{"new>s" + std::to_string(i), "", "", 200, {}}});
  // Eight were live again (s2..s9) when s10 came: s2 went.
  play({
      {"claim_secret", B, "@s2", 403, {{"error", "bad_secret"}}},
      {"claim_secret", B, "@s3", 200, {}},
      {"claim_secret", B, "@s10", 200, {}},
  });
}

// Full keeps the secret; forgetting a device frees a place for it.
TEST_F(Pairing, FullKeepsTheSecret) {
  std::vector<Device> six;
  for (int i = 0; i < 6; ++i) six.push_back(paired(i));
  reset(six);
  play({
      {"new>s", "", "", 200, {}},
      {"claim_secret", A, "@s", 409, {{"error", "full"}}},
      {"request>r", A, "", 200, {}},
      {"approve", "", "@r", 409, {{"error", "full"}}},
      {"pending", "", "", 200, {}},
  });
  EXPECT_EQ(last["pending"]["req"], vars["r"]);
  play({
      {"forget", "", "000000000003", 200, {{"forgotten", true}, {"saved", true}}},
      {"claim_secret", A, "@s", 200, {}},
      {"state", "", "", 200, {{"devices", 6}, {"failed_recent", 0}}},
  });
}

// Requests: busy while one is pending or approved, three per minute and
// address, denied stays denied, an approval is handed over once.
TEST_F(Pairing, RequestLifecycle) {
  play({
      {"request>r1", A, "", 200, {{"expires_s", 60}}},
      {"request", A, "", 409, {{"error", "busy"}}},
      {"request", A_MAPPED, "", 409, {{"error", "busy"}}},
      {"request", A, "", 429, {{"error", "rate_limited"}, {"retry_s", 60}}},
      {"+10500", "", "", 0, {}},
      {"request", A, "", 429, {{"error", "rate_limited"}, {"retry_s", 50}}},
      {"request", B, "", 409, {{"error", "busy"}}},
      {"pending", "", "", 200, {}},
  });
  EXPECT_EQ(last["pending"]["expires_in_s"], 50);
  EXPECT_EQ(last["pending"]["name"], "Kitchen");
  EXPECT_EQ(last["pending"]["req"], vars["r1"]);
  EXPECT_EQ(last["pending"]["code"].get<std::string>().size(), 4u);
  play({
      {"status", "", "@r1", 200, {{"status", "pending"}}},
      {"status", "", "0123", 404, {{"error", "unknown"}}},
      {"deny", "", "@r1", 200, {{"denied", true}}},
      {"deny", "", "@r1", 404, {{"error", "unknown"}}},
      {"approve", "", "@r1", 404, {{"error", "unknown"}}},
      {"status", "", "@r1", 200, {{"status", "denied"}}},
      {"pending", "", "", 200, {{"pending", nullptr}}},
      {"+60000", "", "", 0, {}},
      // Denied stays denied after its expiry too.
      {"status", "", "@r1", 200, {{"status", "denied"}}},
      {"status", "", "@r1", 200, {{"status", "denied"}}},
      {"request>r2", B, "", 200, {}},
      {"status", "", "@r1", 404, {{"error", "unknown"}}},
      {"+59999", "", "", 0, {}},
      {"state", "", "", 200, {{"request_waiting", true}}},
      {"+1", "", "", 0, {}},
      {"state", "", "", 200, {{"request_waiting", false}}},
      {"pending", "", "", 200, {{"pending", nullptr}}},
      {"deny", "", "@r2", 404, {{"error", "unknown"}}},
      {"status", "", "@r2", 200, {{"status", "expired"}}},
      {"status", "", "@r2", 200, {{"status", "expired"}}},
      // A's window has passed: it may ask again.
      {"request>r3", A, "", 200, {}},
      {"approve", "", "@r3", 200, {{"approved", true}}},
      {"pending", "", "", 200, {{"pending", nullptr}}},
      {"request", B, "", 409, {{"error", "busy"}}},
      {"approve", "", "@r3", 404, {{"error", "unknown"}}},
      {"+59999", "", "", 0, {}},
      {"status", "", "@r3", 200, {{"status", "approved"}, {"screen", ""}}},
  });
  std::string key = last["key"];
  std::string id = last["device_id"];
  EXPECT_EQ(last.size(), 4u);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(authenticate_headers(*store, A, id, key));
  play({
      {"status", "", "@r3", 404, {{"error", "unknown"}}},
      {"devices", "", "", 200, {{"max", 6}}},
  });
  EXPECT_EQ(last["devices"][0]["id"], id);
  EXPECT_EQ(last["devices"][0]["name"], "Kitchen");
}

// Credentials not collected within 60 s of the approval are dropped; the
// device stays paired.
TEST_F(Pairing, UncollectedApprovalExpires) {
  play({
      {"request>r", A, "{}", 200, {}},
      {"pending", "", "", 200, {}},
  });
  EXPECT_EQ(last["pending"]["name"], "Unnamed device");
  play({
      {"+30000", "", "", 0, {}},
      {"approve", "", "@r", 200, {}},
      {"+59999", "", "", 0, {}},
      {"request", B, "", 409, {{"error", "busy"}}},
      {"+1", "", "", 0, {}},
      {"status", "", "@r", 200, {{"status", "expired"}}},
      {"request", B, "", 200, {}},
      {"state", "", "", 200, {{"devices", 1}}},
  });
}

// The code is drawn by rejection: 60000 and above are drawn again, the rest
// taken mod 10000 and written with leading zeros.
TEST_F(Pairing, CodeIsFourDigits) {
  std::deque<std::uint8_t> script(16, 0xab);  // the req
  for (std::uint8_t b : {0xEA, 0x60, 0xFF, 0xFF, 0x00, 0x07}) script.push_back(b);
  rng->script = script;
  play({{"request>r", A, "", 200, {{"code", "0007"}}}});
  EXPECT_EQ(last["req"], "abababababababababababababababab");
  EXPECT_TRUE(rng->script.empty());
  reset({});
  rng->script = std::deque<std::uint8_t>(16, 0x01);
  for (std::uint8_t b : {0xEA, 0x5F}) rng->script.push_back(b);  // 59999
  play({{"request", A, "", 200, {{"code", "9999"}}}});
}

TEST_F(Pairing, BadBodies) {
  const std::vector<std::string> claims = {
      "",
      "[]",
      "{}",
      R"({"secret":1})",
      R"({"secret":"a","secret":"a"})",
      R"({"secret":"a","name":5})",
      R"({"secret":"a","name":"x","name":"y"})",
      R"({"secret":"a"} x)",
      "{\"secret\":\"a\xff\"}",
  };
  for (const auto& body : claims)
    play({{"claim",
           A,
           body,
           400,
           {{"error", "bad_request"}, {"message", "expected {secret,name}"}}}});
  const std::vector<std::string> requests = {"", "null", R"({"name":null})",
                                             R"({"name":"a","name":"b"})"};
  for (const auto& body : requests)
    play({{"request_raw",
           A,
           body,
           400,
           {{"error", "bad_request"}, {"message", "expected {name}"}}}});
  // Nothing was counted against the address.
  play({{"state", "", "", 200, {{"refused", 0}, {"failed_recent", 0}}}});
  // Unknown keys of any type are ignored.
  play({
      {"claim", A, R"({"secret":"x","extra":[1,{}]})", 403, {{"error", "bad_secret"}}},
      {"request", A, R"({"other":true,"name":"  \u0007Hall\u0085 "})", 200, {}},
      {"pending", "", "", 200, {}},
  });
  EXPECT_EQ(last["pending"]["name"], "Hall");
}

// Each limiter table keeps 256 addresses: a new one evicts the address
// whose latest entry is the oldest (failed tries and request times), or the
// lock-out that ends first.
TEST_F(Pairing, TablesKeep256Addresses) {
  auto addr = [](int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  const std::string wrong = R"({"secret":"nope"})";
  // Failed tries: the first address has four, then 256 others one each.
  for (int k = 0; k < 4; ++k) play({{"claim", addr(0), wrong, 403, {}}, {"+1", "", "", 0, {}}});
  for (int i = 1; i <= 255; ++i) play({{"claim", addr(i), wrong, 403, {}}, {"+1", "", "", 0, {}}});
  play({{"state", "", "", 200, {{"failed_recent", 4 + 255}}}});
  play({{"claim", addr(256), wrong, 403, {}}, {"+1", "", "", 0, {}}});
  play({{"state", "", "", 200, {{"failed_recent", 256}}}});
  // addr(0) was evicted: its fifth wrong try starts afresh and locks nothing.
  play({
      {"claim", addr(0), wrong, 403, {}},
      {"state", "", "", 200, {{"locked", false}, {"failed_recent", 256}}},
  });

  // Lock-outs: 257 addresses locked in turn; the first lock-out goes.
  reset({});
  for (int i = 0; i < 257; ++i) {
    for (int k = 0; k < 5; ++k) play({{"claim", addr(1000 + i), wrong, 403, {}}});
    play({{"+1", "", "", 0, {}}});
  }
  play({
      {"claim", addr(1000), wrong, 403, {{"error", "bad_secret"}}},
      {"claim", addr(1001), wrong, 429, {{"error", "locked"}}},
      {"claim", addr(1256), wrong, 429, {{"error", "locked"}}},
  });

  // Request times: the first address used its three, then 256 others ask.
  reset({});
  for (int k = 0; k < 3; ++k) play({{"request", addr(2000), "", k == 0 ? 200u : 409u, {}}});
  play({{"request", addr(2000), "", 429, {{"error", "rate_limited"}}}, {"+1", "", "", 0, {}}});
  for (int i = 1; i <= 256; ++i)
    play({{"request", addr(2000 + i), "", 409, {}}, {"+1", "", "", 0, {}}});
  play({{"request", addr(2000), "", 409, {{"error", "busy"}}}});
}

TEST_F(Pairing, RefusalWarningsAtPowersOfTen) {
  LogCapture log;
  for (int i = 0; i < 12; ++i) {
    play({{"claim", "10.1.0." + std::to_string(i), R"({"secret":"x"})", 403, {}}});
  }
  std::vector<std::string> refused;
  for (const auto& l : log.lines())
    if (l.find("refused") != std::string::npos) refused.push_back(l);
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "warning vantrel_core::devices: pairing has refused 1 attempts so far",
                         "warning vantrel_core::devices: pairing has refused 10 attempts so far"}));
  play({{"state", "", "", 200, {{"refused", 12}}}});
}

TEST_F(Pairing, LogLines) {
  LogCapture log;
  play({
      {"request>r", A, R"({"name":"Hall \"tab\""})", 200, {}},
      {"deny", "", "@r", 200, {}},
      {"+60000", "", "", 0, {}},
      {"request>r2", A, "", 200, {}},
      {"approve", "", "@r2", 200, {}},
      {"new>s", "", "", 200, {}},
      {"claim_secret", B, "@s", 200, {}},
  });
  std::string id = last["device_id"];
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "info vantrel_core::devices: pairing request from \"Hall \"tab\"\" is waiting for "
            "approval on the PC");
  EXPECT_EQ(lines[1], "info vantrel_core::devices: a pairing request was denied on the PC");
  EXPECT_EQ(lines[3].rfind("info vantrel_core::devices: device ", 0), 0u);
  EXPECT_TRUE(lines[3].ends_with(" approved on the PC"));
  EXPECT_EQ(lines[4], "info vantrel_core::devices: device " + id + " paired with a QR secret");
}

// A failed save on registration answers Save and leaves the list, the file,
// the secret and the request as they were.
TEST_F(Pairing, FailedSaveOnRegistration) {
  reset({paired(1)});
  ASSERT_TRUE(store->with([&](Registry& r) { return store->save(r.devices); }));
  std::string before = slurp(dir / "devices.json");
  fs::create_directory(dir / "devices.json.tmp");  // blocks the staging file
  put(dir / "devices.json.tmp" / "x", "x");
  play({
      {"new>s", "", "", 200, {}},
      {"request>r", A, "", 200, {}},
      {"claim_secret", B, "@s", 500, {{"error", "save"}}},
      {"approve", "", "@r", 500, {{"error", "save"}}},
      {"status", "", "@r", 200, {{"status", "pending"}}},
      {"pending", "", "", 200, {}},
  });
  EXPECT_EQ(last["pending"]["req"], vars["r"]);
  EXPECT_EQ(slurp(dir / "devices.json"), before);
  EXPECT_EQ(device_count(), 1u);
  fs::remove_all(dir / "devices.json.tmp");
  play({
      {"claim_secret", B, "@s", 200, {}},
      {"approve", "", "@r", 200, {}},
      {"state", "", "", 200, {{"devices", 3}, {"failed_recent", 0}}},
  });
}

// Forgetting: the device leaves the list at once, its live connections get
// their forget signal; a failed save says so and touches nothing else.
TEST_F(Pairing, ForgetWithAFailingSave) {
  reset({paired(1), paired(2)});
  ASSERT_TRUE(store->with([&](Registry& r) { return store->save(r.devices); }));
  std::string before = slurp(dir / "devices.json");
  play({
      {"new>s", "", "", 200, {}},
      {"request>r", A, "", 200, {}},
      {"forget", "", "00000000000", 404, {{"error", "unknown"}, {"message", "No such request."}}},
  });
  fs::create_directory(dir / "devices.json.tmp");
  put(dir / "devices.json.tmp" / "x", "x");
  LogCapture log;
  Reply r = forget_device(*store, "000000000001");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.no_store);
  EXPECT_EQ(
      r.body,
      R"({"error":"The device was removed for now, but the list could not be saved. It may come back after a restart.","forgotten":true,"saved":false})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning vantrel_core::devices: could not save the device list",
                             "info vantrel_core::devices: device 000000000001 was forgotten"}));
  EXPECT_EQ(slurp(dir / "devices.json"), before);
  store->with([&](Registry& reg) {
    ASSERT_EQ(reg.devices.size(), 1u);
    EXPECT_EQ(reg.devices[0], paired(2));
    ASSERT_EQ(reg.secrets.size(), 1u);
    EXPECT_EQ(reg.secrets[0].secret, vars["s"]);
    ASSERT_TRUE(reg.request.has_value());
    EXPECT_EQ(reg.request->req, vars["r"]);
    EXPECT_TRUE(std::holds_alternative<Pending>(reg.request->decision));
  });
  play({{"forget", "", "000000000001", 404, {{"error", "unknown"}}}});
}

}  // namespace
