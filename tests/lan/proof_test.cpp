// Device proof by headers and by hello, live device connections and their
// release, and the forget signal.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "lan/devices.hpp"
#include "lan/pairing.hpp"
#include "support/device_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel::lan::devices;
using namespace std::chrono_literals;
using nlohmann::json;
using vantrel::testing::LogCapture;
using vantrel::testing::ManualClock;
using vantrel::testing::put;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
namespace fs = std::filesystem;

const std::string A = "192.168.1.20";
const std::string A_MAPPED = "::ffff:192.168.1.20";
const std::string B = "192.168.1.21";
const std::string ID = "a1b2c3d4e5f6";
const std::string KEY = std::string(32, '7') + std::string(32, 'e');

// 300 CJK code points: 900 bytes of UTF-8.
std::string long_key(std::size_t code_points) {
  std::string key;
  for (char32_t c = 0x4E00; c < 0x4E00 + code_points; ++c) {
    key += static_cast<char>(0xE0 | (c >> 12));
    key += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    key += static_cast<char>(0x80 | (c & 0x3F));
  }
  return key;
}

class Proof : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<DeviceStore> store;

  Proof() {
    clock->ms = 1700000009999;  // apart from the stored times, so an update shows
    store = std::make_shared<DeviceStore>(
        dir.path(),
        std::vector<Device>{{ID, "tab", hash_key(KEY), 1, 1, "s"},
                            {"000000000002", "long", hash_key(long_key(256)), 2, 2, ""}},
        clock, system_rng());
  }
  std::size_t failed_tries() {
    return store->with([](Registry& r) {
      std::size_t n = 0;
      for (const auto& [a, t] : r.failed_tries) n += t.size();
      return n;
    });
  }
  bool locked(const std::string& address) {
    return store->with([&](Registry& r) { return r.lockouts.contains(address); });
  }
  std::map<std::string, std::uint64_t> by_address() {
    return store->with([](Registry& r) { return r.live_by_address; });
  }
  std::vector<std::uint64_t> live_numbers(const std::string& id) {
    return store->with([&](Registry& r) {
      std::vector<std::uint64_t> out;
      if (auto it = r.live_by_device.find(id); it != r.live_by_device.end())
        for (const auto& c : it->second) out.push_back(c.number);
      return out;
    });
  }
};

TEST(FoldAddress, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.168.1.20", "192.168.1.20"},
      {"::ffff:192.168.1.20", "192.168.1.20"},
      {"::FFFF:c0a8:0114", "192.168.1.20"},
      {"FE80:0::1", "fe80::1"},
      {"::1", "::1"},
      {"not an address", "not an address"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fold_address(in), out) << in;
}

// Header proof: an unusable header is refused without counting; a wrong id or
// key counts a failed try.
TEST_F(Proof, HeaderTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    bool counted;
  };
  const std::vector<Case> cases = {
      {{{"x-vantrel-device", ID}, {"x-vantrel-key", KEY}}, true, false},
      {{{"X-Vantrel-Device", ID}, {"X-VANTREL-KEY", KEY}}, true, false},
      {{{"x-vantrel-device", ID}, {"x-vantrel-key", KEY + "0"}}, false, true},
      {{{"x-vantrel-device", ID}, {"x-vantrel-key", KEY.substr(1)}}, false, true},
      {{{"x-vantrel-device", "a1b2c3d4e5f7"}, {"x-vantrel-key", KEY}}, false, true},
      {{{"x-vantrel-device", ID}, {"x-vantrel-key", "\t" + KEY}}, false, true},
      {{{"x-vantrel-device", ID}}, false, false},
      {{{"x-vantrel-key", KEY}}, false, false},
      {{{"x-vantrel-device", ID}, {"x-vantrel-key", KEY + "\x80"}}, false, false},
      {{{"x-vantrel-device", ID + "\x7f"}, {"x-vantrel-key", KEY}}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto before = store->refused.load();
    auto tries = failed_tries();
    EXPECT_EQ(prove_headers(*store, A, cases[i].headers), cases[i].ok) << i;
    EXPECT_EQ(store->refused.load() - before, cases[i].counted ? 1u : 0u) << i;
    EXPECT_EQ(failed_tries() - tries, cases[i].counted ? 1u : 0u) << i;
    // Keep the address below the lock-out.
    store->with([](Registry& r) { r.failed_tries.clear(); });
  }
}

// A presented key counts only up to its 256th character.
TEST_F(Proof, LongKeys) {
  EXPECT_TRUE(authenticate_headers(*store, B, "000000000002", long_key(256)));
  auto conn = DeviceStore::check_hello(store, B, "000000000002", long_key(300));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->device_id(), "000000000002");
  EXPECT_FALSE(authenticate_headers(*store, B, "000000000002", long_key(255)));
  EXPECT_FALSE(authenticate_headers(*store, B, ID, long_key(300)));
}

TEST_F(Proof, LiveConnectionsAndTheirRelease) {
  auto c1 = DeviceStore::check_hello(store, A, ID, KEY);
  auto c2 = DeviceStore::check_hello(store, A_MAPPED, ID, KEY);
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->number(), 1u);
  EXPECT_EQ(c2->number(), 2u);
  EXPECT_EQ(c2->peer(), A);
  EXPECT_EQ(by_address(), (std::map<std::string, std::uint64_t>{{A, 2}}));
  EXPECT_EQ(device_list_json(*store)[0]["connected"], 2);
  // The hello set last_seen and saved it.
  EXPECT_EQ(load_device_file(dir.path())[0].last_seen, 1700000009999u);
  EXPECT_FALSE(c1->forget().borrow());

  // Moving keeps one registration; a move-assignment releases the old one.
  DeviceConnection moved = std::move(*c1);
  c1.reset();
  EXPECT_EQ(live_numbers(ID), (std::vector<std::uint64_t>{1, 2}));
  moved = std::move(*c2);
  EXPECT_EQ(live_numbers(ID), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(by_address(), (std::map<std::string, std::uint64_t>{{A, 1}}));
  moved.reset();
  moved.reset();
  c2.reset();
  EXPECT_TRUE(by_address().empty());
  EXPECT_TRUE(store->with([](Registry& r) { return r.live_by_device.empty(); }));
  EXPECT_EQ(device_list_json(*store)[0]["connected"], 0);

  // Numbers are never reused; a failed proof registers nothing.
  EXPECT_FALSE(DeviceStore::check_hello(store, B, ID, "wrong").has_value());
  auto c3 = DeviceStore::check_hello(store, B, ID, KEY);
  EXPECT_EQ(c3->number(), 3u);
}

// An address that holds a live connection only counts refusals; a locked
// address still proves itself with the right key.
TEST_F(Proof, LiveAddressIsNotLockedAndLockedAddressMayProve) {
  auto live = DeviceStore::check_hello(store, A, ID, KEY);
  ASSERT_TRUE(live);
  auto before = store->refused.load();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(authenticate_headers(*store, A_MAPPED, ID, "x"));
  EXPECT_EQ(store->refused.load() - before, 5u);
  EXPECT_EQ(failed_tries(), 0u);
  EXPECT_FALSE(locked(A));

  for (int i = 0; i < 5; ++i) EXPECT_FALSE(DeviceStore::check_hello(store, B, ID, "x"));
  EXPECT_TRUE(locked(B));
  EXPECT_TRUE(authenticate_headers(*store, B, ID, KEY));
  EXPECT_TRUE(DeviceStore::check_hello(store, B, ID, KEY).has_value());
}

// Forgetting ends every live connection of the device; their release later
// only gives back the address counts.
TEST_F(Proof, ForgetRaisesEverySignal) {
  auto c1 = DeviceStore::check_hello(store, A, ID, KEY);
  auto c2 = DeviceStore::check_hello(store, B, ID, KEY);
  auto other = DeviceStore::check_hello(store, B, "000000000002", long_key(256));
  ASSERT_TRUE(c1 && c2 && other);
  auto r = forget_device(*store, ID);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"forgotten":true,"saved":true})");
  EXPECT_TRUE(c1->forget().borrow());
  EXPECT_TRUE(c2->forget().borrow());
  EXPECT_FALSE(other->forget().borrow());
  auto list = device_list_json(*store);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "000000000002");
  EXPECT_TRUE(live_numbers(ID).empty());
  EXPECT_EQ(by_address(), (std::map<std::string, std::uint64_t>{{A, 1}, {B, 2}}));
  c1.reset();
  c2.reset();
  EXPECT_EQ(by_address(), (std::map<std::string, std::uint64_t>{{B, 1}}));
  EXPECT_EQ(live_numbers("000000000002"), (std::vector<std::uint64_t>{3}));
  // The forgotten device can no longer prove itself.
  EXPECT_FALSE(DeviceStore::check_hello(store, A, ID, KEY).has_value());
}

// Where a paired device proved itself goes first: an accepted proof marks
// the address for ten minutes, a live connection holds it, and forgetting the
// device drops what it proved.
TEST_F(Proof, AddressesThatProvedADevice) {
  auto proven = store->proven();
  auto ip = [](const std::string& t) { return *vantrel::server::IpAddress::parse(t); };
  EXPECT_FALSE(proven->holds(ip(A)));
  EXPECT_FALSE(authenticate_headers(*store, A, ID, std::string(64, '0')));
  EXPECT_FALSE(proven->holds(ip(A)));

  // Headers: ten minutes from the last proof, mapped and plain alike.
  EXPECT_TRUE(authenticate_headers(*store, A_MAPPED, ID, KEY));
  EXPECT_TRUE(proven->holds(ip(A)));
  EXPECT_TRUE(proven->holds(ip(A_MAPPED)));
  EXPECT_FALSE(proven->holds(ip(B)));
  clock->t += 10min - 1s;
  EXPECT_TRUE(proven->holds(ip(A)));
  clock->t += 1s;
  EXPECT_FALSE(proven->holds(ip(A)));

  // A hello: its live connection holds the address past the ten minutes.
  auto conn = DeviceStore::check_hello(store, B, ID, KEY);
  ASSERT_TRUE(conn);
  clock->t += 11min;
  EXPECT_TRUE(proven->holds(ip(B)));
  conn->reset();
  EXPECT_FALSE(proven->holds(ip(B)));

  // Forgetting a device drops its proofs and its connections' hold; another
  // device's proof from the same address stands.
  auto again = DeviceStore::check_hello(store, A, ID, KEY);
  ASSERT_TRUE(again);
  EXPECT_TRUE(authenticate_headers(*store, B, ID, KEY));
  EXPECT_TRUE(authenticate_headers(*store, B, "000000000002", long_key(256)));
  EXPECT_EQ(forget_device(*store, ID).status, 200u);
  EXPECT_FALSE(proven->holds(ip(A)));
  EXPECT_TRUE(proven->holds(ip(B)));
  again->reset();
  EXPECT_FALSE(proven->holds(ip(A)));

  // A completed pairing marks the address it was completed from: a claim,
  // and approved credentials handed over by a status poll.
  const std::string C = "192.168.1.30", D = "192.168.1.31";
  auto made = json::parse(pair_new(*store).body);
  EXPECT_EQ(pair_claim(*store, C, json{{"secret", "f" + std::string(31, '0')}}.dump()).status,
            403u);
  EXPECT_FALSE(proven->holds(ip(C)));
  EXPECT_EQ(pair_claim(*store, C, json{{"secret", made.at("secret")}}.dump()).status, 200u);
  EXPECT_TRUE(proven->holds(ip(C)));
  auto asked = json::parse(pair_request(*store, D, "{}").body);
  const std::string req = asked.at("req");
  EXPECT_EQ(json::parse(pair_status(*store, req, D).body).at("status"), "pending");
  EXPECT_FALSE(proven->holds(ip(D)));
  EXPECT_EQ(pair_approve(*store, req).status, 200u);
  EXPECT_FALSE(proven->holds(ip(D)));  // approved on the PC, not yet collected
  EXPECT_EQ(json::parse(pair_status(*store, req, D).body).at("status"), "approved");
  EXPECT_TRUE(proven->holds(ip(D)));
}

// A device proves only a few addresses, its most recent, its sessions' first:
// a key replayed from many addresses leaves most of them as they were.
TEST(ProvenAddresses, ADeviceProvesItsFewMostRecentAddresses) {
  using vantrel::lan::ProvenAddresses;
  using vantrel::server::IpAddress;
  struct Case {
    const char* what;
    // Steps, one second apart: "mark D A" (device D proved itself from
    // address letter A), "hold D A N" (its session N from there began),
    // "let_go N", "wait M" (minutes more), "forget D".
    std::vector<std::string> steps;
    std::string proven;  // the address letters proven at the end
  } cases[] = {
      {"four addresses: all proven", {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d"}, "abcd"},
      {"a fifth: the oldest proof goes",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e"},
       "bcde"},
      {"a key replayed from many addresses: the four last",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "mark 1 f", "mark 1 g",
        "mark 1 h"},
       "efgh"},
      {"a new proof from an address brings it forward",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 a", "mark 1 e"},
       "acde"},
      {"and a dropped address comes back with its next proof",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "mark 1 a"},
       "acde"},
      {"an address its session runs from stays proven beside newer proofs",
       {"hold 1 a 1", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "mark 1 f"},
       "adef"},
      {"however long ago its session began",
       {"hold 1 a 1", "wait 30", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e"},
       "acde"},
      {"five sessions' addresses: the four begun last",
       {"hold 1 a 1", "hold 1 b 2", "hold 1 c 3", "hold 1 d 4", "hold 1 e 5"},
       "bcde"},
      {"the first proven again when one of those ends",
       {"hold 1 a 1", "hold 1 b 2", "hold 1 c 3", "hold 1 d 4", "hold 1 e 5", "let_go 5"},
       "abcd"},
      {"a session's address stays remembered by its hello after it ends",
       {"hold 1 a 1", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "let_go 1"},
       "acde"},
      {"and within them, for the ten minutes", {"hold 1 a 1", "mark 1 b", "let_go 1"}, "ab"},
      {"each device keeps its own four",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "mark 2 a", "mark 2 f"},
       "abcdef"},
      {"proofs past ten minutes give no room to older ones",
       {"mark 1 a", "mark 1 b", "mark 1 c", "mark 1 d", "mark 1 e", "wait 10", "mark 1 f"},
       "f"},
      {"a forgotten device's addresses go", {"mark 1 a", "hold 1 b 1", "forget 1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    ProvenAddresses proven([&now] { return now; });
    auto address = [](char letter) {
      return IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(letter - 'a' + 10));
    };
    for (const auto& step : c.steps) {
      std::istringstream in(step);
      std::string verb, device;
      char letter = 0;
      std::uint64_t n = 0;
      in >> verb;
      now += 1s;
      if (verb == "mark") {
        in >> device >> letter;
        proven.mark(address(letter), device);
      } else if (verb == "hold") {
        in >> device >> letter >> n;
        proven.hold(address(letter), device, n);
      } else if (verb == "let_go") {
        in >> n;
        proven.let_go(n);
      } else if (verb == "wait") {
        in >> n;
        now += std::chrono::minutes(n);
      } else if (verb == "forget") {
        in >> device;
        proven.forget_device(device);
      } else {
        FAIL() << "unknown step " << step;
      }
    }
    std::string got;
    for (char letter = 'a'; letter <= 'h'; ++letter)
      if (proven.holds(address(letter))) got += letter;
    EXPECT_EQ(got, c.proven);
  }
}

// The whole table is bounded: every device the registry may hold keeps its
// few, and ids beyond those (forgotten meanwhile) cannot grow it.
TEST(ProvenAddresses, TheTableIsBounded) {
  using vantrel::lan::PROVEN_PER_DEVICE;
  using vantrel::lan::ProvenAddresses;
  using vantrel::server::IpAddress;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  ProvenAddresses proven([&now] { return now; });
  const std::size_t bound = MAX_DEVICES * PROVEN_PER_DEVICE;
  std::vector<IpAddress> marked;
  for (std::size_t d = 0; d < 3 * MAX_DEVICES; ++d) {
    for (std::size_t a = 0; a < 3 * PROVEN_PER_DEVICE; ++a) {
      now += 1s;
      marked.push_back(
          IpAddress::v4(10, 1, static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(a + 1)));
      proven.mark(marked.back(), "device" + std::to_string(d));
      EXPECT_LE(proven.size(), bound);
    }
  }
  // The most recent proofs are the ones kept.
  std::size_t held = 0;
  for (const auto& a : marked) held += proven.holds(a);
  EXPECT_EQ(held, bound);
  for (std::size_t i = marked.size() - PROVEN_PER_DEVICE; i < marked.size(); ++i)
    EXPECT_TRUE(proven.holds(marked[i]));
  // Sessions are bounded by their places, not by this: each holds its
  // address beside the full table.
  for (std::uint64_t s = 1; s <= 8; ++s) {
    now += 1s;
    const IpAddress at = IpAddress::v4(10, 2, 0, static_cast<std::uint8_t>(s));
    proven.hold(at, "device" + std::to_string(s), s);
    EXPECT_TRUE(proven.holds(at));
  }
  EXPECT_LE(proven.size(), bound + 8);
}

TEST_F(Proof, HelloStandsWhenTheSaveFails) {
  fs::create_directory(dir / "devices.json.tmp");
  put(dir / "devices.json.tmp" / "x", "x");
  LogCapture log;
  auto conn = DeviceStore::check_hello(store, A, ID, KEY);
  EXPECT_TRUE(conn.has_value());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning vantrel_core::devices: could not save the device list"});
}

// On the runtime: the hello runs on the blocking pool, the forget signal
// wakes a waiting task, and the connection is released on a worker.
TEST_F(Proof, AsyncHelloAndForgetWakeUp) {
  vantrel::rt::Runtime runtime{2, 2};
  EXPECT_EQ(store->hello_timeout(), std::chrono::steady_clock::duration(3s));
  store->set_hello_timeout(50ms);
  EXPECT_EQ(store->hello_timeout(), std::chrono::steady_clock::duration(50ms));
  auto body = [](std::shared_ptr<DeviceStore> s) -> vantrel::rt::Task<bool> {
    auto hello = check_hello_async(s, A_MAPPED, ID, KEY);
    std::optional<DeviceConnection> conn = co_await std::move(hello);
    if (!conn) co_return false;
    // Forgotten from another thread, before or during the wait.
    auto forget = [s] { (void)forget_device(*s, ID); };
    std::thread t(forget);
    auto wait = vantrel::core::state::ShutdownSignal::wait(conn->forget());
    co_await std::move(wait);
    t.join();
    co_return conn->forget().borrow();
  };
  EXPECT_TRUE(vantrel::testing::run(body(store)));
  EXPECT_TRUE(by_address().empty());
  auto failed = [](std::shared_ptr<DeviceStore> s) -> vantrel::rt::Task<bool> {
    auto hello = check_hello_async(s, A, ID, "nope");
    std::optional<DeviceConnection> conn = co_await std::move(hello);
    co_return conn.has_value();
  };
  EXPECT_FALSE(vantrel::testing::run(failed(store)));
}

}  // namespace
