// The panel WebSocket driven by an outside client (python3-websockets, see
// panel_client.py): an in-process server with a known hub snapshot and, where
// a test needs it, a command task that holds its requests; then the running
// program with the demo source.
#include "server/panel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/state.hpp"
#include "server/server.hpp"
#include "server/web_files.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel;
using namespace vantrel::core;
using namespace vantrel::server;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string CLIENT = std::string(VANTREL_SOURCE_DIR) + "/tests/server/panel_client.py";

const std::string STATUS = R"({"sims":{},"source":"demo","type":"status"})";
const std::string VALUES = R"({"source":"demo","type":"values","values":{}})";
const std::string GPS = R"({"commands":[],"seq":0,"source":"demo","type":"gps_replay"})";

// A raw upgrade to /ws: the socket (kept open, -1 when it could not connect)
// and the reply's status code. `receive_buffer` shrinks the socket's buffer
// before it connects.
struct RawPanel {
  int fd = -1;
  int status = 0;
};
RawPanel raw_upgrade(std::uint16_t port, int receive_buffer = 0) {
  RawPanel out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0)
    ::setsockopt(out.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  timeval tv{20, 0};
  ::setsockopt(out.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /ws?t=" + TOKEN +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n";
  ::send(out.fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Byte by byte up to the end of the header: what follows is left unread.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(out.fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(head.c_str() + 9);
  return out;
}

// Every exception thrown in this program, counted on its way to the real
// thrower (the sanitizer's, then the C++ runtime's).
std::atomic<std::uint64_t> thrown{0};

}  // namespace

// Declared as the C++ runtime's own headers declare it.
extern "C" void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  thrown.fetch_add(1);
  using Real = void (*)(void*, void*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  real(object, type, destroy);
  __builtin_unreachable();
}

namespace {

// The client script as a child whose output lines the test reads in turn.
class Client {
 public:
  // `argument`, when given, goes to the scenario after the token.
  Client(const std::string& scenario, std::uint16_t port, const std::string& argument = {}) {
    std::string cmd = "timeout 90 /usr/bin/python3 " + CLIENT + " " + scenario + " " +
                      std::to_string(port) + " " + TOKEN;
    if (!argument.empty()) cmd += " '" + argument + "'";
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~Client() {
    if (pipe_) finish();
  }
  // The next line without its line feed; "<eof>" when the script ended.
  std::string line() {
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, pipe_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::vector<std::string> lines_until(const std::string& last) {
    std::vector<std::string> out;
    for (;;) {
      out.push_back(line());
      if (out.back() == last || out.back() == "<eof>") return out;
    }
  }
  // The script's exit code.
  int finish() {
    int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* pipe_ = nullptr;
};

class FixedValues : public state::ValuesSnapshot {
 public:
  std::optional<state::SharedText> get() const override { return state::make_text(VALUES); }
};

// A command task that takes nothing: the session's queue fills up.
rt::Task<void> hold(rt::Receiver<PanelRequest> requests, rt::Sender<std::string> results,
                    rt::WatchReceiver<bool> stop) {
  co_await state::ShutdownSignal::wait(std::move(stop));
}

rt::Task<Response> upgrade_with_end(std::shared_ptr<AppState> state, PanelOptions options,
                                    rt::WatchReceiver<bool> end) {
  UpgradeRun run = [state, options, end](std::shared_ptr<UpgradeSocket> conn) {
    return panel_session(std::move(conn), state, options, end);
  };
  co_return Response::upgrade_to(std::move(run));
}

class PanelTest : public ::testing::Test {
 protected:
  // With `end`, /ws runs each session with that end signal (and no checks).
  void start(bool holding = false, std::optional<rt::WatchReceiver<bool>> end = std::nullopt) {
    auto listener = bind_local(0, std::nullopt, 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    port_ = listener->port();
    AppStateParts parts;
    parts.token = TOKEN;
    parts.port = port_;
    parts.data_dir = dir_.path();
    state_ = std::make_shared<AppState>(std::move(parts));
    state_->hub_view.with([](state::HubView& v) {
      v.status = state::make_text(STATUS);
      v.active = protocol::SimKind::Demo;
    });
    state_->values_snapshot.set(std::make_shared<FixedValues>());
    state_->gps_replay_slot.set(state::make_text(GPS));
    PanelOptions options = options_;
    if (holding) {
      options.spawn_commands = [](std::shared_ptr<AppState> app, rt::Receiver<PanelRequest> rx,
                                  rt::Sender<std::string> tx) {
        return rt::spawn(hold(std::move(rx), std::move(tx), app->shutdown.subscribe()));
      };
    }
    Router r;
    if (end) {
      Handler h = [state = state_, options, end = *end](Request) {
        return upgrade_with_end(state, options, end);
      };
      r.route("/ws", MethodRouter{}.get(std::move(h)));
    } else {
      r.route("/ws", MethodRouter{}.get(ws_route(state_, options)));
    }
    server_ = rt::spawn(
        serve_task(std::move(*listener), std::make_shared<const Router>(std::move(r)), state_));
  }
  void TearDown() override {
    if (state_) {
      state_->shutdown.raise();
      EXPECT_TRUE(server_.wait_for(10s).has_value());
    }
    runtime_.shutdown();
  }
  // Polls until no panel session runs.
  bool panels_back_to_zero() {
    for (int i = 0; i < 200 && state_->open_panels.load() != 0; ++i)
      std::this_thread::sleep_for(10ms);
    return state_->open_panels.load() == 0;
  }

  rt::Runtime runtime_{2, 2};
  TempDir dir_;
  PanelOptions options_;  // what start() gives the sessions
  std::uint16_t port_ = 0;
  std::shared_ptr<AppState> state_;
  rt::JoinHandle<Status> server_;
};

TEST_F(PanelTest, WelcomeSnapshotFramesAndSizeLimit) {
  start();
  Client c("first", port_);
  auto welcome =
      R"({"app":"vantrel-core","source":"demo","type":"welcome","v":1,"version":"0.2.0"})";
  EXPECT_EQ(
      c.lines_until("closed 1009"),
      (std::vector<std::string>{
          welcome, STATUS, VALUES, GPS, "-- ignored",
          // Nothing answered the ignored frames: the next message is the pong.
          R"({"type":"pong"})", "-- requests",
          R"({"ok":false,"reason":"a write needs an id and a number","ref":"a","type":"command_result"})",
          R"({"ok":false,"reason":"that command is not on the allow-list","ref":null,"type":"command_result"})",
          "-- size", R"({"type":"pong"})", "closed 1009"}));
  EXPECT_EQ(c.finish(), 0);
  EXPECT_TRUE(panels_back_to_zero());
  // Every session takes the next label.
  EXPECT_EQ(state_->panel_counter.load(), 1u);
  auto journal = state_->sends.get().entries;
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].client, "socket 1");
}

TEST_F(PanelTest, NinthWaitingRequestIsBusyAtOnceAndJournalled) {
  start(/*holding=*/true);
  LogCapture logs;
  Client c("busy", port_);
  EXPECT_EQ(c.lines_until("closed 1000"),
            (std::vector<std::string>{
                R"({"ok":false,"reason":"the simulator is busy","ref":9,"type":"command_result"})",
                "closed 1000"}));
  EXPECT_EQ(c.finish(), 0);
  auto journal = state_->sends.get().entries;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].refusal, "the simulator is busy");
  EXPECT_EQ(journal[0].kind, "command");
  EXPECT_EQ(journal[0].id, "evil\nline");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info vantrel_core::sends: command evil\\nline "
                                                    "refused: the simulator is busy by socket 1"}));
  EXPECT_TRUE(panels_back_to_zero());
}

TEST_F(PanelTest, ThirtyThirdPanelWaitsForAFreePlace) {
  start();
  Client c("limit", port_);
  EXPECT_EQ(c.lines_until("after one closed 101"),
            (std::vector<std::string>{"open 32", "status 503 too many panels are open",
                                      "after one closed 101"}));
  EXPECT_EQ(c.finish(), 0);
  EXPECT_TRUE(panels_back_to_zero());
}

TEST_F(PanelTest, ShutdownClosesEveryPanel) {
  start();
  Client c("shutdown", port_);
  ASSERT_EQ(c.line(), "open");
  EXPECT_EQ(state_->open_panels.load(), 3u);
  state_->shutdown.raise();
  // A close without a code reads as 1005 at the client.
  EXPECT_EQ(c.line(), "closed 1005 1005 1005");
  EXPECT_EQ(c.finish(), 0);
  ASSERT_TRUE(server_.wait_for(5s).has_value());
  EXPECT_EQ(state_->open_panels.load(), 0u);
}

TEST_F(PanelTest, TheEndSignalClosesItsSessionsLikeTheStop) {
  rt::WatchSender<bool> revoke(false);
  start(false, revoke.subscribe());
  Client c("shutdown", port_);
  ASSERT_EQ(c.line(), "open");
  EXPECT_EQ(state_->open_panels.load(), 3u);
  revoke.send(true);
  EXPECT_EQ(c.line(), "closed 1005 1005 1005");
  EXPECT_EQ(c.finish(), 0);
  EXPECT_TRUE(panels_back_to_zero());
  EXPECT_FALSE(state_->shutdown.is_raised());
}

// Aborting the server aborts its sessions: a writer waiting for something to
// send ends too, closes the connection and gives its place back.
TEST_F(PanelTest, AnAbortedSessionEndsWhileItsWriterWaits) {
  start();
  RawPanel p = raw_upgrade(port_);
  ASSERT_EQ(p.status, 101);
  for (int i = 0; i < 500 && state_->open_panels.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_->open_panels.load(), 1u);
  // Welcome and the snapshot are out, the GPS replay last: the writer waits.
  std::string opening;
  char part[4096];
  ssize_t got;
  while (opening.find(GPS) == std::string::npos && (got = ::recv(p.fd, part, sizeof part, 0)) > 0)
    opening.append(part, static_cast<std::size_t>(got));
  ASSERT_NE(opening.find(GPS), std::string::npos) << opening;
  server_.abort();
  ASSERT_TRUE(server_.wait_for(5s).has_value());
  EXPECT_TRUE(panels_back_to_zero());
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n << " " << std::strerror(errno);
  ::close(p.fd);
}

// A panel that sends nothing but answers the socket's pings keeps its
// session for many idle limits; one that answers nothing (it neither reads
// nor sends, as a peer that vanished) is ended and gives its place back.
TEST_F(PanelTest, APanelIsKeptWhileItAnswersPingsAndEndedWhenItStops) {
  options_.idle = 300ms;
  start();
  Client quiet("quiet", port_);
  EXPECT_EQ(quiet.line(), "pong");
  EXPECT_EQ(quiet.finish(), 0);
  ASSERT_TRUE(panels_back_to_zero());

  RawPanel p = raw_upgrade(port_);
  ASSERT_EQ(p.status, 101);
  for (int i = 0; i < 500 && state_->open_panels.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && state_->open_panels.load() != 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state_->open_panels.load(), 0u)
      << "still open after " << (std::chrono::steady_clock::now() - opened) / 1ms << " ms";
  // What was sent ends at the connection's end.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n << " " << std::strerror(errno);
  ::close(p.fd);
}

TEST_F(PanelTest, APanelThatFellBehindGetsTheSnapshotAgainWithoutWelcome) {
  // The client holds still, sending nothing and taking nothing, until the
  // whole flood is in, however long that takes a loaded machine; neither
  // limit may drop the session meanwhile.
  options_.write = 5min;
  options_.idle = 5min;
  start();
  const std::string go = (dir_.path() / "go").string();
  Client c("lag", port_, go);
  ASSERT_EQ(c.line(), "ready");
  // While the client does not read, 700 large texts: far more than the
  // broadcast's 256 places and what the socket buffers hold (here 70 to 90 of
  // them), so the session falls behind. One text sent over and over: a loaded
  // machine took up to half a minute for 700 texts of their own.
  const auto big =
      state::make_text(R"({"pad":")" + std::string(64 * 1024, 'x') + R"(","type":"values"})");
  for (int i = 0; i < 700; ++i) state_->hub_tx.send(big);
  std::ofstream(go).put('\n');
  // Newer texts keep coming until the client has seen what it waits for.
  std::atomic<bool> more = true;
  std::thread newer([&] {
    while (more) {
      state_->hub_tx.send(state::make_text(R"({"type":"values"})"));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string runs = c.line();
  more = false;
  newer.join();
  EXPECT_EQ(c.finish(), 0);
  // Perhaps some flood texts, then the snapshot again (once more for each time
  // it fell behind again while the flood lasted), then the newest texts; never
  // the welcome.
  const std::regex expected(
      R"(^(pad(\*\d+)? )?(status values gps_replay (pad(\*\d+)? )?)+newer\*2$)");
  EXPECT_TRUE(std::regex_match(runs, expected)) << runs;
}

TEST_F(PanelTest, APanelThatStopsReadingIsDroppedAtItsWriteLimit) {
  options_.write = 500ms;
  start();
  // It upgrades, then neither reads nor sends.
  RawPanel p = raw_upgrade(port_, 4096);
  ASSERT_EQ(p.status, 101);
  for (int i = 0; i < 500 && state_->open_panels.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_->open_panels.load(), 1u);
  // Large texts fill the socket buffers; then a write waits past its limit.
  const std::string pad(64 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  while (state_->open_panels.load() != 0 && std::chrono::steady_clock::now() - start < 60s) {
    state_->hub_tx.send(state::make_text(R"({"pad":")" + pad + R"(","type":"values"})"));
    std::this_thread::sleep_for(5ms);
  }
  // The session ended and gave its place back...
  EXPECT_EQ(state_->open_panels.load(), 0u);
  // ...and the connection is closed: reading what was sent ends at its end.
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(p.fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << n << " " << std::strerror(errno);
  ::close(p.fd);
}

TEST_F(PanelTest, ConcurrentUpgradesNeverPassTheLimit) {
  start();
  // 80 upgrades at once from 8 threads; every socket stays open.
  constexpr int THREADS = 8, EACH = 10;
  std::vector<RawPanel> got(THREADS * EACH);
  std::atomic<int> waiting{THREADS};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      std::vector<std::thread> mine;
      for (int i = 0; i < EACH; ++i)
        mine.emplace_back([&, t, i] { got[t * EACH + i] = raw_upgrade(port_); });
      for (auto& m : mine) m.join();
    });
  }
  for (auto& t : threads) t.join();
  int upgraded = 0, refused = 0;
  for (const auto& p : got) {
    if (p.status == 101) ++upgraded;
    if (p.status == 503) ++refused;
  }
  EXPECT_EQ(upgraded, 32);
  EXPECT_EQ(refused, THREADS * EACH - 32);
  EXPECT_LE(state_->open_panels.load(), PANEL_LIMIT);
  for (const auto& p : got)
    if (p.fd >= 0) ::close(p.fd);
  EXPECT_TRUE(panels_back_to_zero());
}

TEST_F(PanelTest, ThirtyTwoPanelsTakeAHundredMessagesWithoutAnException) {
  start();
  std::vector<RawPanel> panels;
  for (int i = 0; i < 32; ++i) {
    panels.push_back(raw_upgrade(port_));
    ASSERT_EQ(panels.back().status, 101);
  }
  for (int i = 0; i < 1000 && state_->open_panels.load() != 32; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(state_->open_panels.load(), 32u);
  // Each panel reads until the last message; the opening ones went first.
  std::atomic<int> opened{0}, done{0};
  std::vector<std::thread> readers;
  for (const auto& p : panels) {
    readers.emplace_back([fd = p.fd, &opened, &done] {
      std::string got;
      char buf[4096];
      bool counted = false;
      while (got.find(R"({"n":99,)") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
        if (!counted && got.find(GPS) != std::string::npos) {
          counted = true;
          opened.fetch_add(1);
        }
      }
      done.fetch_add(1);
    });
  }
  // The sessions settle into their waits once their opening (the GPS replay
  // last) is out.
  for (int i = 0; i < 2000 && opened.load() < 32; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(opened.load(), 32);
  const std::uint64_t before = thrown.load();
  for (int i = 0; i < 100; ++i) {
    state_->hub_tx.send(state::make_text(R"({"n":)" + std::to_string(i) + R"(,"type":"values"})"));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& r : readers) r.join();
  const std::uint64_t during = thrown.load() - before;
  EXPECT_EQ(done.load(), 32);
  EXPECT_EQ(during, 0u);
  for (const auto& p : panels) ::close(p.fd);
  EXPECT_TRUE(panels_back_to_zero());
}

// Guards, the fallback and the panel socket of the running program.
TEST(PanelProgram, DemoFlightThroughTheRunningProgram) {
  TempDir dir;
  // An empty web folder in place of the carried client, so "/" answers 503
  // whether or not the web client was built.
  std::filesystem::create_directories(dir / "web");
  vantrel::testing::Child child(
      {"--data-dir", dir.path().string(), "--web-dir", (dir / "web").string(), "--port-base", "0",
       "--token", TOKEN, "--sims", "demo"},
      {}, vantrel::testing::Stdin::DevNull, dir / "stderr.txt");
  auto ready = child.read_line(20s);
  ASSERT_TRUE(ready.has_value());
  auto at = ready->find("\"port\":");
  ASSERT_NE(at, std::string::npos) << *ready;
  const int port = std::atoi(ready->c_str() + at + 7);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto curl = [&](const std::string& args, const std::string& path) {
    std::string cmd = "curl -s --path-as-is -w ' %{http_code}' " + args + " '" + base + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  const std::string tok = "-H 'x-vantrel-token: " + TOKEN + "' ";
  const std::string ws =
      "-H 'Connection: Upgrade' -H 'Upgrade: websocket' "
      "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' ";
  struct Case {
    std::string args, path, out;
  } cases[] = {
      {"", "/settings", "token required 401"},
      {tok + "-H 'Host: evil.example'", "/settings", "forbidden 403"},
      {"-X POST", "/ws", " 405"},
      {"", "/ws", "bad request 400"},
      {ws + "-H 'Sec-WebSocket-Version: 8'", "/ws", "bad request 426"},
      {ws + "-H 'Sec-WebSocket-Version: 13'", "/ws", "token required 401"},
      {ws + "-H 'Sec-WebSocket-Version: 13' -H 'Origin: http://evil.example'", "/ws?t=" + TOKEN,
       "forbidden 403"},
      {"", "/", std::string(WEB_NOT_BUILT_TEXT) + " 503"},
      {"", "/no/such/page", " 404"},
  };
  for (const auto& c : cases) EXPECT_EQ(curl(c.args, c.path), c.out) << c.args << " " << c.path;

  Client c("demo", static_cast<std::uint16_t>(port));
  EXPECT_EQ(c.line(), "first welcome");
  // Live messages of the demo source arrived (with the opening ones).
  const std::string kinds = c.line() + " ";
  for (const char* kind : {"heartbeat ", "status ", "values "})
    EXPECT_NE(kinds.find(kind), std::string::npos) << kinds;
  EXPECT_EQ(c.line(), "result False the demo flight cannot be controlled");
  ASSERT_EQ(c.line(), "open");
  child.signal(SIGTERM);
  EXPECT_EQ(c.line(), "closed 1005");
  EXPECT_EQ(c.finish(), 0);
  EXPECT_EQ(child.wait(10s), 0);
}

}  // namespace
