// The X11 layer against the private Xvfb the test run starts: search and
// classification, park and fit, a capture thread, and windows that go away.
// Skips with a message when no Xvfb could be started (fails when CI is set).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "screen_mirror/capture.hpp"
#include "screen_mirror/context.hpp"
#include "screen_mirror/thread.hpp"
#include "screen_mirror/window.hpp"
#include "screen_mirror/x11_connection.hpp"
#include "screen_mirror/x11_desktop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

namespace vantrel::screen_mirror {
namespace {

using namespace std::chrono_literals;

// The test window program, talked to over its standard input and output.
class TestWindow {
 public:
  TestWindow(const std::string& cls, unsigned w, unsigned h, std::optional<std::string> title) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{VANTREL_TEST_WINDOW, cls, std::to_string(w), std::to_string(h)};
    if (title) args.push_back(*title);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::signal(SIGPIPE, SIG_IGN);
    auto ready = line(10s);
    if (ready && ready->rfind("ready ", 0) == 0) id = std::stoull(ready->substr(6));
  }
  ~TestWindow() { quit(); }

  // Sends a command and waits until the program has carried it out.
  bool command(const std::string& cmd) {
    const std::string text = cmd + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    auto done = line(10s);
    return done && *done == "done " + cmd;
  }

  void quit() {
    if (pid_ <= 0) return;
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(10ms);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    close(out_);
  }

  WindowId id = 0;

 private:
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[256];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream file(VANTREL_XVFB_FILE);
    std::string display;
    std::getline(file, display);
    if (display.empty() || display == "none") {
      if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
      GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
    }
    setenv("DISPLAY", display.c_str(), 1);
    desktop = open_x11_desktop();
    ASSERT_TRUE(desktop) << "display " << display << " does not open";
    ctx = make_context(desktop, system_clock());
    auto made = capture::create_device(*desktop);
    ASSERT_TRUE(made) << made.error().describe();
    devices = std::move(made.value());
  }

  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<MirrorContext> ctx;
  capture::CaptureDevices devices;
};

TEST_F(X11Test, SearchFindsTitledWindowsAndClassifiesByPicture) {
  // Stacked so that nothing covers the untitled window: a window's picture
  // from before its redirection lacks what covered it.
  TestWindow titled("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(titled.id, 0u);
  TestWindow other("Other", 800, 600, "pilot-1000");
  TestWindow untitled("X-System", 1670, 1084, std::nullopt);
  ASSERT_NE(untitled.id, 0u);

  const auto listed = window::list_windows(*desktop, "X-System");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, untitled.id) << "top of the stacking order first";
  EXPECT_EQ(listed[1].title, "pilot-1000");

  EXPECT_EQ(capture::find_window(*ctx, devices, MirrorUnit::Pfd),
            (capture::FoundWindow{titled.id, false}));
  EXPECT_EQ(capture::classify(*ctx, devices, untitled.id), MirrorUnit::Pfd);
}

TEST_F(X11Test, ParkAndFitMoveAndResizeTheWindow) {
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);
  EXPECT_TRUE(window::park_offscreen(*desktop, w.id));
  EXPECT_TRUE(window::fit_size(*desktop, w.id, MirrorUnit::Pfd, false));
  const auto client = window::client_rect_on_screen(*desktop, w.id);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->x, -20000);
  EXPECT_EQ(client->width, 1670u);
  EXPECT_EQ(client->height, 1084u);
  EXPECT_FALSE(window::park_offscreen(*desktop, w.id)) << "already parked";
}

TEST_F(X11Test, CaptureThreadStreamsAnOffscreenWindowAndSeesItGo) {
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  ASSERT_TRUE(capture::start_thread(ctx, MirrorUnit::Pfd, stop, std::move(tx)));

  std::vector<std::string> statuses;
  std::vector<std::vector<std::uint8_t>> pictures;
  auto pump = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      if (auto e = rx.try_recv()) {
        if (auto* s = std::get_if<capture_event::Status>(&*e))
          statuses.push_back(s->text);
        else
          pictures.push_back(std::get<capture_event::Frame>(*e).jpeg);
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  };
  // A second of pictures at the full rate: a watcher that misses one damage
  // report never hears of the window again, and this many frames let that
  // show.
  pump([&] { return pictures.size() >= 30; }, 20s);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "found");
  std::string seen_statuses;
  for (const auto& s : statuses) seen_statuses += " \"" + s + "\"";
  ASSERT_GE(pictures.size(), 30u) << "statuses:" << seen_statuses;
  EXPECT_NE(pictures[3], pictures[4]) << "the square moves";
  const auto client = window::client_rect_on_screen(*desktop, w.id);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->x, -20000);

  ASSERT_TRUE(w.command("unmap"));
  const auto unmapped = std::chrono::steady_clock::now();
  const auto seen = statuses.size();
  pump(
      [&] {
        for (std::size_t i = seen; i < statuses.size(); ++i)
          if (statuses[i] == "no-window") return true;
        return false;
      },
      10s);
  EXPECT_NE(std::find(statuses.begin() + seen, statuses.end(), "no-window"), statuses.end());
  EXPECT_LT(std::chrono::steady_clock::now() - unmapped, 4s) << "about 1 s, with a margin for load";

  stop->store(true);
  EXPECT_TRUE(ctx->wait_no_threads(10s));
}

TEST_F(X11Test, WindowDestroyedBetweenCallsGivesNeutralAnswers) {
  WindowId gone = 0;
  {
    TestWindow w("X-System", 1670, 1084, std::nullopt);
    gone = w.id;
    ASSERT_NE(gone, 0u);
  }
  EXPECT_FALSE(desktop->is_window(gone));
  EXPECT_FALSE(window::is_usable(*desktop, gone));
  EXPECT_FALSE(desktop->client_area(gone));
  EXPECT_FALSE(desktop->window_rect(gone));
  EXPECT_FALSE(desktop->move_window(gone, 10, 10));
  EXPECT_FALSE(desktop->resize_window(gone, 100, 100));
  EXPECT_FALSE(window::park_offscreen(*desktop, gone));
  EXPECT_EQ(capture::classify(*ctx, devices, gone), CLASS_NONE);
  auto started = capture::start_capture(devices, gone);
  EXPECT_FALSE(started);
  // Still usable afterwards.
  TestWindow fresh("X-System", 1011, 724, "pilot-530");
  EXPECT_EQ(capture::find_window(*ctx, devices, MirrorUnit::Gps),
            (capture::FoundWindow{fresh.id, false}));
}

// An Xvfb of the test's own, which it may stop or kill without disturbing
// the other tests' display. No display name when Xvfb did not start.
class PrivateXvfb {
 public:
  explicit PrivateXvfb(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-nolisten",
                                  "tcp",  "-screen",    "0", "1280x1024x24"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Forked rather than spawned, to tie the server's life to this process:
    // a test ended hard (a time-out) leaves no server behind.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      dup2(fds[1], 3);
      fcntl(3, F_SETFD, 0);  // also when the pipe's end already was 3
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it listens.
    std::string number;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char b[32];
      const ssize_t n = read(fds[0], b, sizeof b);
      if (n <= 0) break;
      number.append(b, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') != std::string::npos) display = ":" + number.substr(0, number.find('\n'));
  }
  ~PrivateXvfb() { end(); }

  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string display;

 private:
  pid_t pid_ = -1;
};

// A plain thread the test waits for with a limit: a thread stuck in a call
// must not hold the test up for good.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> f) {
    auto* body = new std::function<void()>(std::move(f));
    started_ =
        pthread_create(
            &thread_, nullptr,
            [](void* arg) -> void* {
              std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
              (*fn)();
              return nullptr;
            },
            body) == 0;
    if (!started_) delete body;
  }
  ~BoundedThread() {
    if (started_) pthread_join(thread_, nullptr);
  }
  bool started() const { return started_; }
  // Whether the thread has ended, its thread-local connections closed too.
  bool join_within(std::chrono::seconds limit) {
    if (!started_) return true;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += limit.count();
    if (pthread_timedjoin_np(thread_, nullptr, &until) != 0) return false;
    started_ = false;
    return true;
  }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// A server that stops answering or goes away: every call of the layer gives
// its error answer within seconds, and a capture thread still ends on stop.
struct LostServerCase {
  const char* name;
  int signal;
};
void PrintTo(const LostServerCase& c, std::ostream* os) {
  *os << c.name;
}

class X11LostServerTest : public ::testing::TestWithParam<LostServerCase> {};

TEST_P(X11LostServerTest, CallsGiveErrorAnswersWithinSeconds) {
  PrivateXvfb server;
  if (server.display.empty()) {
    if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
    GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
  }
  setenv("DISPLAY", server.display.c_str(), 1);
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);

  // The calls run on a thread whose connection was made before the server
  // was lost; each gets 15 s, which the layer's own bound stays well inside.
  std::promise<std::shared_ptr<Desktop>> opened;
  auto opened_future = opened.get_future();
  std::promise<bool> go;
  std::vector<std::string> wrong;
  BoundedThread calls([&, window = w.id, go_future = go.get_future().share()] {
    auto desktop = open_x11_desktop();
    std::optional<capture::CaptureDevices> devices;
    if (desktop) {
      if (auto made = capture::create_device(*desktop)) devices = std::move(*made);
    }
    opened.set_value(devices ? desktop : nullptr);
    if (!devices || !go_future.get()) return;
    const std::vector<std::pair<std::string, std::function<bool()>>> table{
        {"top_windows", [&] { return desktop->top_windows().empty(); }},
        {"is_window", [&] { return !desktop->is_window(window); }},
        {"client_area", [&] { return !desktop->client_area(window); }},
        {"move_window", [&] { return !desktop->move_window(window, 5, 5); }},
        {"start_capture", [&] { return !capture::start_capture(*devices, window); }},
        {"open_x11_desktop", [&] { return open_x11_desktop() == nullptr; }},
    };
    for (const auto& [name, call] : table) {
      const auto started = std::chrono::steady_clock::now();
      const bool error_answer = call();
      const auto took = std::chrono::steady_clock::now() - started;
      if (!error_answer) wrong.push_back(name + ": no error answer");
      if (took > 15s) wrong.push_back(name + ": took over 15 s");
    }
  });
  ASSERT_TRUE(calls.started());
  // Every way out of the test lets the thread go on.
  struct Release {
    std::promise<bool>& go;
    bool given = false;
    void operator()(bool value) {
      if (!given) go.set_value(value);
      given = true;
    }
    ~Release() { (*this)(false); }
  } release{go};
  ASSERT_EQ(opened_future.wait_for(20s), std::future_status::ready);
  auto desktop = opened_future.get();
  ASSERT_TRUE(desktop) << "the display " << server.display << " opens";

  auto ctx = make_context(desktop, system_clock());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  ASSERT_TRUE(capture::start_thread(ctx, MirrorUnit::Pfd, stop, std::move(tx)));
  bool picture = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s;
       !picture && std::chrono::steady_clock::now() < end;) {
    if (auto e = rx.try_recv())
      picture = std::holds_alternative<capture_event::Frame>(*e);
    else
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(picture) << "the capture runs before the server is lost";

  server.signal(GetParam().signal);
  release(true);
  EXPECT_TRUE(calls.join_within(60s))
      << "calls on a " << GetParam().name << " server still wait after 60 s";
  stop->store(true);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(ctx->wait_no_threads(30s))
      << "the capture thread did not end within 30 s of its stop";
  // A thread still stuck is freed by the server's end, so the test ends.
  server.end();
  EXPECT_TRUE(calls.join_within(60s));
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

INSTANTIATE_TEST_SUITE_P(Cases, X11LostServerTest,
                         ::testing::Values(LostServerCase{"stopped", SIGSTOP},
                                           LostServerCase{"killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that stalls past the layer's bound and then answers again: the
// connections the bound cut are replaced and the pictures come back.
TEST(X11StalledServerTest, CaptureResumesWhenTheServerAnswersAgain) {
  PrivateXvfb server;
  if (server.display.empty()) {
    if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
    GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
  }
  setenv("DISPLAY", server.display.c_str(), 1);
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop);
  auto ctx = make_context(desktop, system_clock());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  ASSERT_TRUE(capture::start_thread(ctx, MirrorUnit::Pfd, stop, std::move(tx)));
  std::vector<std::string> statuses;
  auto picture_within = [&](std::chrono::seconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < end;) {
      if (auto e = rx.try_recv()) {
        if (auto* s = std::get_if<capture_event::Status>(&*e))
          statuses.push_back(s->text);
        else
          return true;
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  };
  ASSERT_TRUE(picture_within(20s));

  // Longer than the layer waits for any answer.
  server.signal(SIGSTOP);
  const auto stopped_until = std::chrono::steady_clock::now() + 9s;
  while (std::chrono::steady_clock::now() < stopped_until) {
    (void)rx.try_recv();
    std::this_thread::sleep_for(5ms);
  }
  server.signal(SIGCONT);
  // Pictures taken before the stop may still be queued.
  while (rx.try_recv()) {
  }
  statuses.clear();
  EXPECT_TRUE(picture_within(30s)) << ::testing::PrintToString(statuses);

  stop->store(true);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(ctx->wait_no_threads(30s));
}

// A display in front of a server that holds every answer of the server
// for `delay` before passing it on: a healthy but slow server. It listens
// on the abstract socket name of a display number of its own, which Xlib
// tries first.
class SlowProxy {
 public:
  SlowProxy(const std::string& server_display, std::chrono::milliseconds delay)
      : server_(server_display.substr(1)), delay_ms_(delay.count()) {
    // A number not used before in this process: a connection of the layer
    // to an earlier proxy must not pass for one to this.
    static int next_number = 700;
    for (; next_number < 900 && listen_fd_ < 0; ++next_number) {
      const int number = next_number;
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && listen(fd, 16) == 0) {
        listen_fd_ = fd;
        display = ":" + std::to_string(number);
      } else {
        close(fd);
      }
    }
    if (listen_fd_ >= 0 && pipe2(stop_, O_CLOEXEC) == 0) thread_ = std::thread([this] { run(); });
  }
  ~SlowProxy() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (const int fd : {listen_fd_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  void set_delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }

  std::string display;  // empty when no name was free

 private:
  struct Pair {
    int client;
    int server;
  };

  int connect_server() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = "/tmp/.X11-unix/X" + server_;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // One thread for every connection: the delay then holds each answer
  // wherever it goes, and what a client sends is passed on at once.
  void run() {
    std::vector<Pair> pairs;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const auto& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      std::vector<std::size_t> closed;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        const bool to_server = fds[2 + 2 * i].revents != 0;
        const bool to_client = fds[3 + 2 * i].revents != 0;
        if (to_client) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
        if ((to_server && !pass(pairs[i].client, pairs[i].server)) ||
            (to_client && !pass(pairs[i].server, pairs[i].client))) {
          closed.push_back(i);
        }
      }
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        close(pairs[*it].client);
        close(pairs[*it].server);
        pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (fds[1].revents) {
        const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = client >= 0 ? connect_server() : -1;
        if (server >= 0) {
          pairs.push_back({client, server});
        } else if (client >= 0) {
          close(client);
        }
      }
    }
    for (const auto& p : pairs) {
      close(p.client);
      close(p.server);
    }
  }

  static bool pass(int from, int to) {
    char buf[65536];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  std::string server_;
  std::atomic<long> delay_ms_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Top-level windows made over a connection of the test's own; they go with
// it.
class ManyWindows {
 public:
  ManyWindows(const std::string& display, int count) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) return;
    for (int i = 0; i < count; ++i) {
      const Window w =
          XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10 + i, 10 + i, 200, 150, 0, 0, 0);
      const std::string title = "listed-" + std::to_string(i);
      XClassHint hint{const_cast<char*>("many"), const_cast<char*>("Many")};
      XSetClassHint(d_, w, &hint);
      XStoreName(d_, w, title.c_str());
      XMapWindow(d_, w);
    }
    XSync(d_, False);
  }
  ~ManyWindows() {
    if (d_) XCloseDisplay(d_);
  }
  explicit operator bool() const { return d_ != nullptr; }

 private:
  Display* d_ = nullptr;
};

std::set<std::string> titles_of_class(const std::vector<TopWindow>& windows,
                                      const std::string& cls) {
  std::set<std::string> out;
  for (const auto& w : windows)
    if (w.class_name == cls) out.insert(w.title);
  return out;
}

// Hundreds of windows on a server that answers every request, each after a
// few milliseconds: the listing takes seconds in all, and it is still whole.
TEST(X11SlowServerTest, ListingManyWindowsIsWholeWhenEveryAnswerComesInTime) {
  PrivateXvfb server;
  if (server.display.empty()) {
    if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
    GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
  }
  constexpr int COUNT = 200;
  ManyWindows windows(server.display, COUNT);
  ASSERT_TRUE(windows);
  SlowProxy proxy(server.display, 0ms);
  ASSERT_FALSE(proxy.display.empty());
  setenv("DISPLAY", proxy.display.c_str(), 1);
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop);
  ASSERT_EQ(titles_of_class(desktop->top_windows(), "Many").size(), std::size_t{COUNT});

  // Seven answers or more a window: at least seven seconds in all, longer
  // than the server may take for any one answer.
  proxy.set_delay(5ms);
  const auto started = std::chrono::steady_clock::now();
  const auto listed = titles_of_class(desktop->top_windows(), "Many");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(listed.size(), std::size_t{COUNT})
      << "listed in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  EXPECT_GE(took, 5s) << "the listing outlasts the bound of one answer";
  EXPECT_TRUE(listed.contains("listed-0"));
  EXPECT_TRUE(listed.contains("listed-" + std::to_string(COUNT - 1)));
}

// A server that answers every request in time but never gets done is still
// cut at the bound of the whole call; the call then says nothing rather
// than giving part of the list, and the next call connects anew.
TEST(X11SlowServerTest, ACallPastItsWholeBoundIsCutAndTheNextConnectsAnew) {
  PrivateXvfb server;
  if (server.display.empty()) {
    if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
    GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
  }
  constexpr int COUNT = 200;
  ManyWindows windows(server.display, COUNT);
  ASSERT_TRUE(windows);
  SlowProxy proxy(server.display, 0ms);
  ASSERT_FALSE(proxy.display.empty());
  setenv("DISPLAY", proxy.display.c_str(), 1);
  x11::Bounds bounds;
  bounds.call = 4s;
  x11::set_bounds(bounds);
  struct Restore {
    ~Restore() { x11::set_bounds({}); }
  } restore;
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop);

  // At least seven seconds of answers.
  proxy.set_delay(5ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(desktop->top_windows().empty()) << "a part of the list is no list";
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 4s) << "cut by the bound of the whole call";
  EXPECT_LT(took, 10s);

  proxy.set_delay(0ms);
  EXPECT_EQ(titles_of_class(desktop->top_windows(), "Many").size(), std::size_t{COUNT});
}

// A capture whose damage reports cannot start (the server takes no more
// clients when it asks for its own connection) still gives the window's
// picture whenever asked, instead of one picture and then none.
TEST(X11DamageTest, CaptureWithoutDamageReportsGivesAFrameAtEveryAsk) {
  PrivateXvfb server({"-maxclients", "64"});
  if (server.display.empty()) {
    if (std::getenv("CI")) FAIL() << "no Xvfb for the X11 tests";
    GTEST_SKIP() << "no Xvfb could be started; the X11 layer is not tested";
  }
  // Through a display name of its own: this thread may still hold a
  // connection to an earlier server of the same number.
  SlowProxy proxy(server.display, 0ms);
  ASSERT_FALSE(proxy.display.empty());
  setenv("DISPLAY", proxy.display.c_str(), 1);
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop);
  auto devices = capture::create_device(*desktop);
  ASSERT_TRUE(devices) << devices.error().describe();

  // Every place the server has left is taken.
  std::vector<Display*> filling;
  for (int i = 0; i < 200; ++i) {
    Display* d = XOpenDisplay(server.display.c_str());
    if (!d) break;
    filling.push_back(d);
  }
  struct Close {
    std::vector<Display*>& all;
    ~Close() {
      for (Display* d : all) XCloseDisplay(d);
    }
  } close_all{filling};
  ASSERT_LT(filling.size(), 200u) << "the server refuses clients past its limit";

  testing::LogCapture logs;
  auto started = capture::start_capture(*devices, w.id);
  ASSERT_TRUE(started) << started.error().describe();
  auto& source = started->source();
  EXPECT_FALSE(source.signals_frames());
  for (int i = 0; i < 5; ++i) {
    auto frame = source.try_next_frame();
    ASSERT_TRUE(frame) << "ask " << i;
    EXPECT_EQ(frame->content_size(), (Size{1000, 700}));
  }
  (void)source.try_next_frame();
  int told = 0;
  for (const auto& line : logs.lines())
    if (line.find("damage") != std::string::npos) ++told;
  EXPECT_EQ(told, 1) << ::testing::PrintToString(logs.lines());
}

// The width and height of a baseline JPEG's frame header; none without one.
std::optional<std::pair<unsigned, unsigned>> jpeg_size(const std::string& j) {
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(j[i + 1]);
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(j[k]); };
    if (marker == 0xC0)
      return std::pair{(at(i + 7) << 8u) | at(i + 8), (at(i + 5) << 8u) | at(i + 6)};
    i += 2 + ((at(i + 2) << 8u) | at(i + 3));
  }
  return std::nullopt;
}

TEST_F(X11Test, TheProgramMirrorsTheWindowAsPictures) {
  TestWindow w("X-System", 1000, 700, "pilot-1000");
  ASSERT_NE(w.id, 0u);
  testing::TempDir dir;
  const std::string token(48, 'b');
  std::string display = std::getenv("DISPLAY");
  testing::Child child(
      {"--data-dir", dir.path().string(), "--port-base", "0", "--token", token, "--sims", "demo"},
      {{"DISPLAY", display}}, testing::Stdin::DevNull, dir / "stderr.txt");
  auto ready = child.read_line(20s);
  ASSERT_TRUE(ready.has_value());
  const auto at = ready->find("\"port\":");
  ASSERT_NE(at, std::string::npos) << *ready;
  const int port = std::atoi(ready->c_str() + at + 7);
  std::filesystem::create_directories(dir / "pictures");
  const std::string cmd = "timeout 60 /usr/bin/python3 " + std::string(VANTREL_SOURCE_DIR) +
                          "/tests/screen_mirror/mirror_client.py " + std::to_string(port) + " " +
                          token + " pfd 4 " + (dir / "pictures").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) lines.emplace_back(buf);
  ::pclose(p);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[1].find(R"({"mirror":"found"})"), std::string::npos) << lines[1];
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(10s), 0);

  // Every message is 8 bytes of time, then a whole baseline JPEG of the
  // screen inside the fitted 1670x1084 client.
  int pictures = 0;
  for (int n = 1;; ++n) {
    std::ifstream in(dir / "pictures" / (std::to_string(n) + ".bin"), std::ios::binary);
    if (!in) break;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 10u);
    const auto size = jpeg_size(bytes.substr(8));
    ASSERT_TRUE(size) << n;
    EXPECT_GT(size->first, 1000u);
    EXPECT_LT(size->first, 1670u);
    EXPECT_GT(size->second, 700u);
    EXPECT_LT(size->second, 1084u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
    ++pictures;
  }
  EXPECT_GE(pictures, 2);
}

}  // namespace
}  // namespace vantrel::screen_mirror
