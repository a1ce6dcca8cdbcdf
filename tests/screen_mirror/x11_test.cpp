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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screen_mirror/capture.hpp"
#include "screen_mirror/context.hpp"
#include "screen_mirror/thread.hpp"
#include "screen_mirror/window.hpp"
#include "screen_mirror/x11_desktop.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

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
  PrivateXvfb() {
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
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
             static_cast<char*>(nullptr));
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
