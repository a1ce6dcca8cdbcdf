// The mirror routes and session behind the real local server, on a fake
// desktop with real time: a WebSocket client of our own reads every message
// on its own thread, and scripted pop-out jobs stand in for the simulator.
#include "screen_mirror/mirror.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/routes.hpp"
#include "core/state.hpp"
#include "protocol/json.hpp"
#include "server/listener.hpp"
#include "server/server.hpp"
#include "support/eventually.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace mirror = sm::mirror;
namespace xp = sm::xplane;
using sm::MirrorUnit;
using Clock = std::chrono::steady_clock;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// One received WebSocket message. `text` false marks a binary picture; `at` is steady-clock time
// for comparing against job call times, and `wall_ms` is for comparing against the capture time
// carried inside a picture.
struct Message {
  bool text = false;
  std::string data;
  Clock::time_point at;
  double wall_ms = 0;  // when it arrived, on the wall clock
};

// Milliseconds since the epoch as a double, the same scale as the capture time decoded from each
// picture, which the picture test compares within 2000 ms.
double wall_now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A WebSocket client whose own thread reads every message. `reply`, called
// on that thread for each message, may give a message to send back.
class Client {
 public:
  using Reply = std::function<std::optional<std::string>(const Message&, std::size_t index)>;

  // Connects, then upgrades. The status is kept even when the upgrade fails, so a refusal's code
  // and body can be checked. On any error `done_` is set and no reader starts, so `wait_closed`
  // returns at once.
  Client(std::uint16_t port, const std::string& target, Reply reply = {})
      : reply_(std::move(reply)) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::error_code ec;
    ws_.next_layer().connect(ep, ec);
    if (!ec) {
      // A 30 s receive timeout makes a read stuck on a silent server fail, so the reader thread
      // ends instead of hanging the test.
      timeval tv{30, 0};
      ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ws_.handshake(res_, "127.0.0.1:" + std::to_string(port), target, ec);
    }
    // The handshake fills `res_` even on refusal, so this is 101 on success or the refusal code
    // such as 401 or 404; it stays 0 if the TCP connect failed.
    status_ = res_.result_int();
    if (ec) {
      done_ = true;
      return;
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  // Shutting the socket both ways makes the reader's blocked read fail and its loop end. Only then
  // is the join safe; otherwise it would wait out the receive timeout.
  ~Client() {
    beast::error_code ignored;
    ws_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (reader_.joinable()) reader_.join();
  }

  unsigned status() const { return status_; }
  std::string body() const { return res_.body(); }

  // Waits until `pred` holds over the messages so far, or the time is up.
  bool wait(const std::function<bool(const std::vector<Message>&, bool closed)>& pred,
            std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    // The predicate runs under `mu_` on each wake and once before waiting. The result is false
    // only if it still fails when `limit` runs out.
    return cv_.wait_for(lk, limit, [&] { return pred(messages_, done_); });
  }
  bool wait_closed(std::chrono::milliseconds limit = 20s) {
    return wait([](const auto&, bool closed) { return closed; }, limit);
  }
  std::vector<Message> messages() {
    std::lock_guard lk(mu_);
    // Returns a copy taken under the lock, so callers can iterate while the reader keeps
    // appending.
    return messages_;
  }
  std::vector<std::string> texts() {
    // Keeps only text status messages, skipping binary pictures.
    std::vector<std::string> out;
    for (auto& m : messages())
      if (m.text) out.push_back(m.data);
    return out;
  }
  // Sends from the test thread; only before the reader has anything to do
  // with writes (no reply function).
  void send(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }

 private:
  // Each message is stored and waiters are woken before any reply is written, so a waiting test
  // sees the message even if the write blocks. Any read error, including a close, the destructor's
  // shutdown or the receive timeout, ends the loop and marks the client closed.
  void read_loop() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) break;
      // `got_text` tells whether the message just read was a text frame; the timestamps are taken
      // after the read returns.
      Message m{ws_.got_text(), beast::buffers_to_string(buf.data()), Clock::now(), wall_now_ms()};
      std::size_t index;
      {
        std::lock_guard lk(mu_);
        messages_.push_back(m);
        // The index counts every message, text and binary alike, from zero.
        index = messages_.size() - 1;
      }
      cv_.notify_all();
      // The reply runs on this thread outside the lock. With a reply function, writes happen only
      // here, which is why `send` is only for clients without one.
      if (reply_) {
        if (auto r = reply_(m, index)) {
          ws_.text(true);
          // A failed write is not acted on; the next read fails and ends the loop.
          ws_.write(asio::buffer(*r), ec);
        }
      }
    }
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

  // The context only lets the socket be constructed; every call here is synchronous, so it is
  // never run. It must be declared before `ws_`.
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  websocket::response_type res_;
  unsigned status_ = 0;
  Reply reply_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_
};

// Scripted pop-out results, one per call; the last repeats.
class ScriptedJob {
 public:
  // The script must not be empty: each call indexes its last entry at most.
  explicit ScriptedJob(std::vector<xp::PopoutResult> script) : script_(std::move(script)) {}
  xp::PopoutResult operator()() {
    std::lock_guard lk(mu_);
    calls_.push_back(Clock::now());
    // The call's zero-based number, capped at the last entry. With {Pressed, CoolingDown}, call 1
    // gives Pressed and calls 2, 3 and on give CoolingDown.
    const std::size_t i = std::min(calls_.size() - 1, script_.size() - 1);
    return script_[i];
  }
  // Clearing the calls restarts the new script at its first entry and makes `calls()` count only
  // attempts made under it, which the tests poll on.
  void set(std::vector<xp::PopoutResult> script) {
    std::lock_guard lk(mu_);
    script_ = std::move(script);
    calls_.clear();
  }
  std::vector<Clock::time_point> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<xp::PopoutResult> script_;
  std::vector<Clock::time_point> calls_;
};

// The text given here is what the tests expect in the warning line and in a "blocked" message's
// `why`.
xp::PopoutResult failure(std::string_view text) {
  return fail(std::string(text));
}

std::string status_of(std::string_view s) {
  // For example, "opening" gives {"mirror":"opening"}.
  return std::string(R"({"mirror":")") + std::string(s) + "\"}";
}

class MirrorSession : public ::testing::Test {
 protected:
  // Scaled timings: the rules stay the Part's, in shorter time.
  mirror::SessionOptions scaled() {
    mirror::SessionOptions o;
    o.tick = 50ms;
    o.first_attempt_after = 300ms;
    o.retry_after = 100ms;
    o.suppress_for = 3s;
    auto job = job_;
    // The lambda holds its own shared pointer to the job, so any copy of the options keeps the job
    // alive. It ignores the context, port and unit, so every unit gets the same script.
    o.open_popout = [job](sm::MirrorContext&, std::uint16_t, MirrorUnit) { return (*job)(); };
    return o;
  }

  // The real control router (with `options` for the mirror routes when given).
  void start(std::optional<mirror::SessionOptions> options) {
    // Port 0 takes a free loopback port; the chosen number then goes into the state and into every
    // client target.
    auto listener = server::bind_local(0, std::nullopt, 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->port();
    core::AppStateParts parts;
    parts.token = TOKEN;
    parts.port = port_;
    parts.data_dir = dir_.path();
    // The real control router must use the same context whose capture threads TearDown waits on.
    parts.mirror = ctx_;
    state_ = std::make_shared<core::AppState>(std::move(parts));
    server::Router r;
    // With options, only the mirror routes exist, built with the test timings and job. Without
    // them, the full control router with its own options is used, for the refusal test.
    if (options)
      r.merge(mirror::routes(ctx_, *options));
    else
      r = app::build_control_router(state_);
    server_ = rt::spawn(server::serve_task(
        std::move(*listener), std::make_shared<const server::Router>(std::move(r)), state_));
  }
  // Order matters: shutdown is raised, the server is awaited, then every capture thread, and only
  // then the runtime. Clients are locals of each test and are already gone here, which ends their
  // sessions.
  void TearDown() override {
    if (state_) {
      state_->shutdown.raise();
      EXPECT_TRUE(server_.wait_for(10s).has_value());
    }
    // Every capture thread ends once its session has.
    EXPECT_TRUE(ctx_->wait_no_threads(10s));
    runtime_.shutdown();
  }
  std::string target(std::string_view unit) {
    return "/mirror/" + std::string(unit) + "?t=" + TOKEN;
  }

  // Declared first, so it is destroyed last, after the server handle and the state that run on it.
  rt::Runtime runtime_{2, 4};
  TempDir dir_;
  std::shared_ptr<FakeDesktop> desktop_ = FakeDesktop::make_realtime();
  std::shared_ptr<sm::MirrorContext> ctx_ = sm::make_context(desktop_, sm::system_clock());
  // By default every attempt is cooling down, which sends and logs nothing.
  std::shared_ptr<ScriptedJob> job_ =
      std::make_shared<ScriptedJob>(std::vector<xp::PopoutResult>{xp::PopoutOutcome::CoolingDown});
  std::uint16_t port_ = 0;
  std::shared_ptr<core::AppState> state_;
  rt::JoinHandle<Status> server_;
};

TEST_F(MirrorSession, NoWindowThenOneOpeningAndTheSuppression) {
  job_->set({xp::PopoutOutcome::Pressed, xp::PopoutOutcome::CoolingDown});
  start(scaled());
  LogCapture logs;
  Client c(port_, target("gps-small"));
  // 101 means the WebSocket upgrade was accepted.
  ASSERT_EQ(c.status(), 101u);
  ASSERT_TRUE(c.wait([](const auto& m, bool) { return m.size() >= 2; }));
  auto first = c.messages();
  EXPECT_EQ(first[0].data, status_of("no-window"));
  EXPECT_EQ(first[1].data, status_of("opening"));
  // The first attempt comes 300 ms after the first "no-window", at a tick.
  auto calls = job_->calls();
  ASSERT_FALSE(calls.empty());
  // The 250 ms floor leaves a tick of margin below the 300 ms first attempt; the 1500 ms ceiling
  // allows for a loaded machine.
  EXPECT_GE(calls[0] - first[0].at, 250ms);
  EXPECT_LT(calls[0] - first[0].at, 1500ms);
  // The capture thread's next "no-window" (2 s on) falls in the 3 s
  // suppression and is dropped; the one after it (4 s) is sent.
  ASSERT_TRUE(c.wait([](const auto& m, bool) { return m.size() >= 3; }, 10s));
  auto all = c.messages();
  EXPECT_EQ(all[2].data, status_of("no-window"));
  // The "no-window" at 2 s falls inside the 3 s suppression that follows "opening", so the next
  // one seen is at least 3 s later.
  EXPECT_GE(all[2].at - first[1].at, 3s);
  // Later attempts come at least 100 ms after the previous one ended, are
  // cooling down, and neither log nor send anything.
  calls = job_->calls();
  EXPECT_GE(calls.size(), 3u);
  // Each retry waits at least `retry_after` (100 ms) after the previous attempt.
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 100ms);
  // Exactly "no-window", "opening" and "no-window": the cooling-down attempts sent nothing.
  EXPECT_EQ(c.texts().size(), 3u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(MirrorSession, PicturesAreBinaryWithTheirCaptureTimeAndABigMessageEndsIt) {
  FakeWindow w;
  w.title = "pilot-1000";
  w.width = 1300;
  w.height = 845;
  // A pfd session finds this window, reports "found" and then sends pictures of it.
  desktop_->add(w);
  start(scaled());
  std::atomic<int> pictures{0};
  Client c(port_, target("pfd"), [&](const Message& m, std::size_t) -> std::optional<std::string> {
    if (m.text) return std::nullopt;
    // The third picture is answered with 1025 bytes, which ends the session; the 5-byte answers
    // before it are read and dropped.
    if (++pictures == 3) return std::string(1025, 'a');
    // Small client messages are read and dropped.
    return std::string("hello");
  });
  ASSERT_EQ(c.status(), 101u);
  ASSERT_TRUE(c.wait_closed());
  auto msgs = c.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].data, status_of("found"));
  int binary = 0;
  for (const auto& m : msgs) {
    if (m.text) continue;
    ++binary;
    // Each picture is 8 bytes of capture time followed by a JPEG, so it must be longer than that
    // header plus the two 2-byte JPEG markers.
    ASSERT_GT(m.data.size(), 8u + 4u);
    std::uint64_t bits = 0;
    // Bytes 0 to 7 are read little-endian: byte 7 becomes the most significant byte of the
    // double's bits.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(m.data[i]);
    const double at_ms = std::bit_cast<double>(bits);
    EXPECT_NEAR(at_ms, m.wall_ms, 2000.0);
    const auto* j = reinterpret_cast<const unsigned char*>(m.data.data()) + 8;
    const std::size_t n = m.data.size() - 8;
    // The JPEG starts with the start-of-image marker FF D8 and ends with the end-of-image marker
    // FF D9.
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    EXPECT_EQ(j[n - 2], 0xFF);
    EXPECT_EQ(j[n - 1], 0xD9);
  }
  EXPECT_GE(binary, 3);
  // The capture thread follows the session.
  EXPECT_TRUE(ctx_->wait_no_threads(10s));
}

TEST_F(MirrorSession, StatusAfterAPictureIsTextAgain) {
  FakeWindow w;
  w.title = "pilot-1000";
  w.width = 1300;
  w.height = 845;
  const auto id = desktop_->add(w);
  start(scaled());
  Client c(port_, target("pfd"));
  ASSERT_EQ(c.status(), 101u);
  ASSERT_TRUE(c.wait([](const auto& m, bool) {
    return std::any_of(m.begin(), m.end(), [](const Message& x) { return !x.text; });
  }));
  // Once the window is gone, the next status after the pictures arrives as text again.
  desktop_->remove(id);
  ASSERT_TRUE(c.wait([](const auto& m, bool) {
    return !m.empty() && m.back().text && m.back().data == status_of("no-window");
  }));
}

TEST_F(MirrorSession, OneWarningAndOneBlockedPerNewText) {
  job_->set({failure(xp::MSFS_BEHIND)});
  start(scaled());
  LogCapture logs;
  Client c(port_, target("pfd"));
  ASSERT_EQ(c.status(), 101u);
  // Several attempts meet the same text.
  const std::string blocked = R"({"mirror":"blocked","why":"MSFS is behind another window"})";
  ASSERT_TRUE(c.wait([&](const auto& m, bool) { return m.size() >= 2; }));
  // Waits up to 5 s for four attempts that all meet the same text; only one "blocked" may result.
  for (int i = 0; i < 500 && job_->calls().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.texts(), (std::vector<std::string>{status_of("no-window"), blocked}));
  // Another text logs, without "blocked"; then the first text logs and
  // blocks again; a press logs the recovery once.
  job_->set({failure("X-Plane is not answering (is it running, with the Web API on?)")});
  for (int i = 0; i < 500 && job_->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Returning to the first text counts as new again, so it logs and blocks a second time.
  job_->set({failure(xp::MSFS_BEHIND)});
  ASSERT_TRUE(c.wait([&](const auto& m, bool) { return m.size() >= 3; }));
  // A press sends "opening" and logs the recovery, each once.
  job_->set({xp::PopoutOutcome::Pressed, xp::PopoutOutcome::CoolingDown});
  ASSERT_TRUE(c.wait([&](const auto& m, bool) { return m.size() >= 4; }));
  for (int i = 0; i < 500 && job_->calls().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.texts(), (std::vector<std::string>{status_of("no-window"), blocked, blocked,
                                                 status_of("opening")}));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "warning vantrel_core::mirror: mirror Pfd: pop-out failed: MSFS is behind another "
                "window",
                "warning vantrel_core::mirror: mirror Pfd: pop-out failed: X-Plane is not "
                "answering (is it running, with the Web API on?)",
                "warning vantrel_core::mirror: mirror Pfd: pop-out failed: MSFS is behind another "
                "window",
                "info vantrel_core::mirror: mirror Pfd: pop-out worked again"}));
}

TEST_F(MirrorSession, TwoSessionsOfOneUnitShareTheFailureLog) {
  job_->set({failure(xp::MSFS_COVERED)});
  start(scaled());
  LogCapture logs;
  Client a(port_, target("mfd"));
  ASSERT_TRUE(a.wait([&](const auto& m, bool) { return m.size() >= 2; }));
  Client b(port_, target("mfd"));
  ASSERT_TRUE(b.wait([&](const auto& m, bool) { return !m.empty(); }));
  const auto before = job_->calls().size();
  // Waits for six more attempts across both sessions of the same unit.
  for (int i = 0; i < 500 && job_->calls().size() < before + 6; ++i)
    std::this_thread::sleep_for(10ms);
  // Only the first session to meet the text logs it and says "blocked".
  EXPECT_EQ(a.texts().size(), 2u);
  EXPECT_EQ(b.texts(), (std::vector<std::string>{status_of("no-window")}));
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(MirrorSession, FailedJobIsIgnoredAndRetried) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto options = scaled();
  options.open_popout = [calls](sm::MirrorContext&, std::uint16_t, MirrorUnit) -> xp::PopoutResult {
    // The first two calls throw. The session ignores the throw and keeps retrying, and sends
    // nothing for it.
    if (++*calls < 3) throw std::runtime_error("job broke");
    return xp::PopoutOutcome::CoolingDown;
  };
  start(options);
  LogCapture logs;
  Client c(port_, target("gps"));
  for (int i = 0; i < 1000 && calls->load() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(calls->load(), 4);
  EXPECT_EQ(c.texts(), (std::vector<std::string>{status_of("no-window")}));
}

TEST_F(MirrorSession, UpgradeRefusalsAndUnknownUnits) {
  start(std::nullopt);  // the real control router
  Client caps(port_, target("PFD"));
  // Units are matched case-sensitively, so "PFD" is unknown and answered with the not-found text.
  EXPECT_EQ(caps.status(), 404u);
  EXPECT_EQ(caps.body(), mirror::UNIT_NOT_FOUND_TEXT);
  Client no_token(port_, "/mirror/pfd");
  // Without the token query the upgrade is refused with 401.
  EXPECT_EQ(no_token.status(), 401u);
  Client ok(port_, target("gps-small"));
  EXPECT_EQ(ok.status(), 101u);
}

TEST_F(MirrorSession, TheServerDoesNotWaitForMirrorSessions) {
  start(scaled());
  Client c(port_, target("pfd"));
  ASSERT_EQ(c.status(), 101u);
  ASSERT_TRUE(c.wait([](const auto& m, bool) { return !m.empty(); }));
  const auto t0 = Clock::now();
  state_->shutdown.raise();
  ASSERT_TRUE(server_.wait_for(10s).has_value());
  // The server returns within 3 s, even though a mirror session is still open.
  EXPECT_LT(Clock::now() - t0, 3s);
  // The session runs on until its client goes.
  EXPECT_FALSE(c.wait_closed(300ms));
}

// A client that answers the socket's pings keeps its session however long
// it sends nothing; one that answers nothing (it stopped reading, as a peer
// that vanished) is ended, and its capture thread with it.
TEST_F(MirrorSession, AClientIsKeptWhileItAnswersPingsAndEndedWhenItStops) {
  mirror::SessionOptions o = scaled();
  // With a 300 ms idle limit, an unanswered ping ends a session quickly.
  o.idle = 300ms;
  start(o);
  {
    Client c(port_, target("pfd"));
    ASSERT_EQ(c.status(), 101u);
    // This client keeps reading, so its WebSocket layer answers pings; it survives 3 s, ten idle
    // periods.
    EXPECT_FALSE(c.wait_closed(3s));
  }
  // Leaving the scope closes the client, and its capture thread must end.
  ASSERT_TRUE(ctx_->wait_no_threads(10s));

  // Upgraded by hand; then it neither reads nor sends.
  asio::io_context io;
  // A raw socket that is never read after the handshake, so pings go unanswered.
  asio::ip::tcp::socket raw(io);
  raw.connect({asio::ip::make_address("127.0.0.1"), port_});
  timeval tv{20, 0};
  ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + target("pfd") +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  asio::write(raw, asio::buffer(req));
  std::string head;
  char ch;
  // Reads one byte at a time so it stops exactly at the end of the response head.
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(raw.native_handle(), &ch, 1, 0) == 1)
    head += ch;
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The capture thread must first start, then end once the idle limit closes the unresponsive
  // session.
  ASSERT_TRUE(eventually([&] { return ctx_->live_threads() > 0; }));
  EXPECT_TRUE(ctx_->wait_no_threads(10s));
  char buf[4096];
  ssize_t n;
  // Drains until the server's close shows as end of stream or as a reset; the check below accepts
  // either.
  while ((n = ::recv(raw.native_handle(), buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n << " " << std::strerror(errno);
}

// --- POST /mirror/{unit}/popout.

TEST_F(MirrorSession, PopoutRouteAnswers) {
  struct Row {
    const char* unit;
    std::function<xp::PopoutResult()> job;
    unsigned status;
    std::string body;
  };
  // Each outcome maps to a status and body: a failure text gives 502 with that text, a thrown job
  // gives 500 with a fixed text, and an unknown unit gives 404.
  const std::vector<Row> rows = {
      {"pfd", [] { return xp::PopoutOutcome::Pressed; }, 200, R"({"ok":true,"pressed":true})"},
      {"mfd", [] { return xp::PopoutOutcome::AlreadyOpen; }, 200,
       R"({"ok":true,"pressed":false,"why":"already-open"})"},
      {"gps", [] { return xp::PopoutOutcome::CoolingDown; }, 200,
       R"({"ok":true,"pressed":false,"why":"cooling-down"})"},
      {"gps-small", [] { return failure("X-Plane sent no answer"); }, 502,
       R"({"error":"X-Plane sent no answer","ok":false})"},
      {"pfd", []() -> xp::PopoutResult { throw std::runtime_error("broken"); }, 500,
       R"({"error":"pop-out failed","ok":false})"},
      {"PFD", [] { return xp::PopoutOutcome::Pressed; }, 404,
       std::string(mirror::UNIT_NOT_FOUND_TEXT)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.unit);
    auto f = row.job;
    // The handler is called directly, without a server; the unit comes through `params`, as the
    // router would supply it.
    auto h = mirror::post_popout(
        ctx_, [f](sm::MirrorContext&, std::uint16_t, MirrorUnit) { return f(); });
    server::Request req;
    req.method = "POST";
    req.params = {{"unit", row.unit}};
    auto joined = rt::block_on(h(req));
    // Returned means no exception escaped the handler, even for the row whose job throws.
    ASSERT_EQ(joined.outcome, rt::Outcome::Returned);
    const auto& res = *joined.value;
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body_view(), row.body);
    // No answer may carry a cache header.
    EXPECT_FALSE(res.header("cache-control").has_value());
  }
}

}  // namespace
}  // namespace vantrel::testing
