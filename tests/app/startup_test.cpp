/*
 * Tests the startup helpers: token settling, the exact texts of endpoint.json and the ready line,
 * bind failure messages, and removal of the endpoint file. It also tests the shutdown sequence.
 * The ShutdownTest fixture builds an AppState on a temporary data folder with a fixed token,
 * writes an endpoint.json naming this process, and installs a do-nothing panic hook so a throwing
 * server task cannot end the test. Each shutdown test spawns a server task and optionally a hub
 * task, then runs shutdown_sequence with a 100 ms hub limit. It checks the exit code, whether the
 * endpoint file remains, and the logged lines.
 */
#include "app/startup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::core;
using namespace vantrel::app;
using namespace vantrel::testing;
using Clock = std::chrono::steady_clock;

TEST(SettleToken, GivenOrGenerated) {
  // With no token given, a 48-character token is generated.
  EXPECT_EQ(startup::settle_token(std::nullopt)->size(), 48u);
  std::string upper(128, 'F');
  // Upper-case hex is kept as given; 128 characters is the upper bound, and 32 zeros on the next
  // line is the lower bound.
  EXPECT_EQ(startup::settle_token(upper).value(), upper);
  EXPECT_EQ(startup::settle_token(std::string(32, '0')).value(), std::string(32, '0'));
  // Refused with one shared message: 31 or 129 characters, a non-hex 'g', spaces, and the empty
  // string.
  for (std::string bad : {std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + "g",
                          std::string(32, ' '), std::string()}) {
    auto r = startup::settle_token(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message, "token must be 32 to 128 hex characters");
  }
}

TEST(Endpoint, ExactTexts) {
  // Exact texts: endpoint.json keys come in alphabetical order, while the ready line carries only
  // pid, port and token and ends with a newline.
  EXPECT_EQ(
      startup::endpoint_json(4242, 47800, "abc"),
      R"({"build":"9504b73ef8-dirty","pid":4242,"port":47800,"token":"abc","version":"0.2.0"})");
  EXPECT_EQ(startup::ready_line(4242, 47800, "abc"),
            "VANTREL_READY {\"pid\":4242,\"port\":47800,\"token\":\"abc\"}\n");
}

TEST(Endpoint, WriteFailureIsAWarning) {
  TempDir t;
  // A folder at endpoint.json.tmp makes the write fail; write_endpoint logs one warning with the
  // system error text and does not stop.
  std::filesystem::create_directory(t / "endpoint.json.tmp");
  LogCapture logs;
  startup::write_endpoint(t.path(), "{}");
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "warning vantrel_core: could not write endpoint.json: Is a directory"}));
}

TEST(BindFailure, NamesThePortsTriedAndTheFlags) {
  struct Case {
    std::uint16_t base;
    std::optional<std::uint16_t> count;
    std::string text;
  };
  const std::string flags = "; --port-base and --port-count choose other ports";
  // Without a count, ten ports are tried (47800 gives 47800 to 47809). The range is cut at 65535,
  // so 65530 with 10 gives 65530 to 65535, and 65535 alone gives one port. Base 0 means a port
  // chosen by the system, a count of 0 gives the bare error, and the flag hint is added in every
  // case.
  const std::vector<Case> cases = {
      {47800, std::nullopt, "Address already in use on 127.0.0.1 ports 47800 to 47809" + flags},
      {47800, 1, "Address already in use on 127.0.0.1 port 47800" + flags},
      {65530, 10, "Address already in use on 127.0.0.1 ports 65530 to 65535" + flags},
      {65535, 1, "Address already in use on 127.0.0.1 port 65535" + flags},
      {0, std::nullopt,
       "Address already in use on 127.0.0.1 (any port the system would give)" + flags},
      {47800, 0, "Address already in use" + flags},
      {65535, std::nullopt, "Address already in use on 127.0.0.1 port 65535" + flags},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startup::bind_failure("Address already in use", c.base, c.count), c.text) << c.base;
}

TEST(Endpoint, RemovedOnlyWhileItNamesThisProcess) {
  const long me = ::getpid();
  const std::string token(48, 'a');
  struct Case {
    std::string text;
    bool removed;
  };
  // Only a file whose pid and whole token both match is removed; a pid written as a string, an
  // empty object or non-JSON text also stays.
  const std::vector<Case> cases = {
      {startup::endpoint_json(me, 47800, token), true},
      // Another copy's file, or ours with another token (a reused pid).
      {startup::endpoint_json(me + 1, 47801, token), false},
      {startup::endpoint_json(me, 47800, std::string(48, 'b')), false},
      {startup::endpoint_json(me, 47800, token.substr(1)), false},
      {"{}", false},
      {"not json", false},
      {R"({"pid":")" + std::to_string(me) + R"(","token":")" + token + R"("})", false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so a removal in one case cannot hide a miss in another.
    TempDir t;
    put(t / "endpoint.json", c.text);
    startup::remove_endpoint(t.path(), me, token);
    EXPECT_EQ(!std::filesystem::exists(t / "endpoint.json"), c.removed) << c.text;
  }
  TempDir none;
  startup::remove_endpoint(none.path(), me, token);  // nothing to remove: quiet
}

constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old hook is kept in previous_ and restored in TearDown; the no-op hook is needed because
    // panics() throws inside a task.
    previous_ = rt::replace_panic_hook([](const rt::PanicInfo&) {});
    AppStateParts parts;
    parts.data_dir = dir_.path();
    parts.token = std::string(TOKEN);
    state_ = std::make_shared<AppState>(std::move(parts));
    // endpoint.json names this process and token, so a normal shutdown is expected to remove it.
    put(dir_ / "endpoint.json", startup::endpoint_json(::getpid(), 47800, std::string(TOKEN)));
  }
  void TearDown() override {
    // The runtime stops before the old hook returns, so no task can still panic into the test's
    // hook afterwards.
    runtime_.shutdown();
    rt::replace_panic_hook(std::move(previous_));
  }

  // A task that ends when the stop is raised.
  static rt::Task<void> until_stop(rt::WatchReceiver<bool> rx) {
    // Returns once the shutdown watch is raised.
    co_await state::ShutdownSignal::wait(std::move(rx));
  }
  static rt::Task<Status> serve_until_stop(rt::WatchReceiver<bool> rx) {
    co_await state::ShutdownSignal::wait(std::move(rx));
    co_return Status{};
  }
  // Ignores the stop and sleeps a minute, to exercise the time limit on the hub.
  static rt::Task<void> forever() { co_await rt::sleep(std::chrono::seconds(60)); }
  static rt::Task<Status> at_once() { co_return Status{}; }
  static rt::Task<Status> fails() { co_return fail("accept failed"); }
  static rt::Task<Status> panics() {
    co_await rt::sleep(std::chrono::milliseconds(1));
    throw std::runtime_error("serve failed");
  }

  int shut_down(rt::JoinHandle<Status> server, std::optional<rt::JoinHandle<void>> hub) {
    // The first value, 100 ms, bounds the wait for the hub; AHubThatNeverEndsIsBounded measures
    // against it.
    startup::ShutdownTimings t{std::chrono::milliseconds(100), std::chrono::milliseconds(1)};
    // run drives the sequence to completion and returns its exit code.
    return run(startup::shutdown_sequence(state_, std::move(server), std::move(hub), t));
  }

  TempDir dir_;
  rt::Runtime runtime_{2, 2};
  rt::PanicHook previous_;
  std::shared_ptr<AppState> state_;
};

TEST_F(ShutdownTest, OrderlyStop) {
  auto server = rt::spawn(serve_until_stop(state_->shutdown.subscribe()));
  auto hub = rt::spawn(until_stop(state_->shutdown.subscribe()));
  LogCapture logs;
  // The stop is raised before the sequence starts, so both tasks end on their own and the exit
  // code is 0.
  state_->shutdown.raise();
  EXPECT_EQ(shut_down(std::move(server), std::move(hub)), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "endpoint.json"));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info vantrel_core: stopped"}));
}

TEST_F(ShutdownTest, AnEndpointFileOfAnotherCopyStays) {
  // A file naming another pid and token belongs to another copy and must survive the shutdown.
  const std::string other = startup::endpoint_json(::getpid() + 1, 47801, std::string(48, 'c'));
  put(dir_ / "endpoint.json", other);
  auto server = rt::spawn(serve_until_stop(state_->shutdown.subscribe()));
  state_->shutdown.raise();
  EXPECT_EQ(shut_down(std::move(server), std::nullopt), 0);
  EXPECT_EQ(slurp(dir_ / "endpoint.json"), other);
}

TEST_F(ShutdownTest, AHubThatNeverEndsIsBounded) {
  auto server = rt::spawn(serve_until_stop(state_->shutdown.subscribe()));
  auto hub = rt::spawn(forever());
  state_->shutdown.raise();
  LogCapture logs;
  auto start = Clock::now();
  EXPECT_EQ(shut_down(std::move(server), std::move(hub)), 0);
  auto took = Clock::now() - start;
  // It waited at least the 100 ms hub limit and far less than the hub's 60 s sleep, then gave up
  // on the hub and still returned 0.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST_F(ShutdownTest, AServerEndingOnItsOwnStopsEverythingWithOne) {
  // Three rounds: a server that returns success, one that fails, and one that throws. SetUp is
  // called again each round for a fresh state and endpoint file, on the same runtime.
  for (int round = 0; round < 3; ++round) {
    SetUp();
    auto server = rt::spawn(round == 0 ? at_once() : round == 1 ? fails() : panics());
    auto hub = rt::spawn(until_stop(state_->shutdown.subscribe()));
    LogCapture logs;
    // Nothing raised the stop beforehand: the sequence sees the server end, raises the stop itself
    // and exits with 1. hub is passed by copy so the test can still check it.
    EXPECT_EQ(shut_down(std::move(server), hub), 1) << "round " << round;
    EXPECT_TRUE(state_->shutdown.is_raised());
    EXPECT_TRUE(hub.is_finished());  // it saw the stop, not the time limit
    EXPECT_FALSE(std::filesystem::exists(dir_ / "endpoint.json"));
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "error vantrel_core: the local server stopped on its own; shutting down",
                  "info vantrel_core: stopped"}));
  }
}

}  // namespace
