// Our own headers first: Xlib defines macros (Status, None, Bool) that
// would break them.
#include "screen_mirror/x11_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "rt/runtime.hpp"

#include <X11/Xlib.h>

namespace vantrel::screen_mirror::x11 {
namespace {

// ---------------------------------------------------------------------------
// Errors. Xlib's default handlers end the process: a window that vanishes
// between two calls (BadWindow) or a server that goes away would stop the
// service. One process-wide handler records the first error per Display;
// callers check it after XSync where it matters. A lost connection is
// recorded too, so that calls on it fail instead of reporting success.

struct DisplayState {
  std::optional<XErrorEvent> error;
  bool lost = false;
};

// Only displays we opened and have not yet closed: an address Xlib gives
// out again must not inherit the record of a closed display.
std::mutex g_errors_mu;
std::map<Display*, DisplayState>& displays() {
  static auto* map = new std::map<Display*, DisplayState>();  // never destroyed
  return *map;
}

int on_x_error(Display* d, XErrorEvent* e) {
  std::lock_guard lk(g_errors_mu);
  auto it = displays().find(d);
  if (it != displays().end() && !it->second.error) it->second.error = *e;
  return 0;
}

int on_io_error(Display* d) {
  std::lock_guard lk(g_errors_mu);
  auto it = displays().find(d);
  if (it != displays().end()) it->second.lost = true;
  return 0;
}
// A lost server fails only that Display: its calls return errors from now.
void on_io_exit(Display*, void*) {}

std::optional<XErrorEvent> take_error(Display* d) {
  std::lock_guard lk(g_errors_mu);
  auto it = displays().find(d);
  if (it == displays().end() || !it->second.error) return std::nullopt;
  const XErrorEvent e = *it->second.error;
  it->second.error.reset();
  return e;
}

bool is_lost(Display* d) {
  std::lock_guard lk(g_errors_mu);
  auto it = displays().find(d);
  return it != displays().end() && it->second.lost;
}

PlatformError error_of(Display* d, const XErrorEvent& e) {
  char text[256] = {0};
  XGetErrorText(d, e.error_code, text, sizeof text);
  return {e.error_code, text};
}

// ---------------------------------------------------------------------------
// Bounds. Xlib waits for a reply, and XOpenDisplay for the server's
// greeting, without limit: a server that stops answering would hold a
// capture thread, and the session waiting for it, for good.
using WatchClock = std::chrono::steady_clock;

std::mutex g_bounds_mu;
Bounds g_bounds;  // guarded by g_bounds_mu

Bounds bounds() {
  std::lock_guard lk(g_bounds_mu);
  return g_bounds;
}

// Shuts a connection's socket down once its deadline passes: the call
// waiting in Xlib then ends with an I/O error, and the connection is lost
// for good. A call that gets an answer moves its deadline on, up to the
// deadline of the whole. One thread for the process, started on first use.
class Watchdog {
 public:
  static Watchdog& get() {
    static auto* dog = new Watchdog();  // never destroyed: its thread may outlive main
    return *dog;
  }

  void arm(const Display* key, int fd, const Bounds& b) {
    const auto now = WatchClock::now();
    std::lock_guard lk(mu_);
    Armed& a = armed_[key];
    a = {fd, b.trip, now + b.call, std::min(now + b.trip, now + b.call)};
    // Every call arms, many times a second while a capture runs: wake the
    // thread only when it would otherwise sleep past this deadline.
    if (a.deadline < sleeps_until_) cv_.notify_one();
  }

  // The connection's call got an answer (or needed none): the next answer
  // has a trip of its own.
  void progress(const Display* key) {
    const auto now = WatchClock::now();
    std::lock_guard lk(mu_);
    auto it = armed_.find(key);
    if (it == armed_.end()) return;
    // Only ever later: the thread, when it wakes at the old deadline, sees
    // the new one and sleeps on.
    it->second.deadline = std::min(now + it->second.trip, it->second.call_deadline);
  }

  // After this returns the socket is never touched for `key` again.
  void disarm(const Display* key) {
    std::lock_guard lk(mu_);
    armed_.erase(key);
  }

 private:
  struct Armed {
    int fd = -1;
    std::chrono::milliseconds trip{};
    WatchClock::time_point call_deadline;
    WatchClock::time_point deadline;
  };

  Watchdog() {
    // Without its thread nothing is cut: calls wait as plain Xlib does.
    if (auto t = rt::try_thread("x11-watchdog", [this] { run(); })) t->detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (armed_.empty()) {
        sleeps_until_ = WatchClock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto next = armed_.begin();
      for (auto it = armed_.begin(); it != armed_.end(); ++it) {
        if (it->second.deadline < next->second.deadline) next = it;
      }
      // A copy: the entry may go while the wait has the lock released.
      const auto deadline = next->second.deadline;
      if (WatchClock::now() < deadline) {
        sleeps_until_ = deadline;
        cv_.wait_until(lk, deadline);
        continue;
      }
      ::shutdown(next->second.fd, SHUT_RDWR);
      armed_.erase(next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<const Display*, Armed> armed_;                                // guarded by mu_
  WatchClock::time_point sleeps_until_ = WatchClock::time_point::max();  // guarded by mu_
};

// Xlib calls this at the end of each of its calls on the display, on the
// calling thread, after releasing the display's lock.
int after_call(Display* d) {
  Watchdog::get().progress(d);
  return 0;
}

ConnectionPtr adopt(Display* d) {
  if (!d) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  XSetAfterFunction(d, after_call);
  {
    std::lock_guard lk(g_errors_mu);
    displays()[d] = {};
  }
  return std::make_shared<Connection>(d, fcntl(ConnectionNumber(d), F_DUPFD_CLOEXEC, 0));
}

// The display number of a display on this machine (":0", ":0.1",
// "unix:0"); none for any other form.
std::optional<int> local_display_number(const std::string& name) {
  std::size_t at = 0;
  if (name.rfind("unix:", 0) == 0)
    at = 5;
  else if (name.rfind(':', 0) == 0)
    at = 1;
  else
    return std::nullopt;
  std::size_t end = at;
  while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == at || end - at > 5) return std::nullopt;
  if (end < name.size() && name[end] != '.') return std::nullopt;
  return std::stoi(name.substr(at, end - at));
}

// A client socket to a local display that the server greeted within the
// open bound; none when it did not. XOpenDisplay waits for that greeting
// without limit, and holds Xlib's global lock meanwhile, so a server that
// accepts and never answers would stall every open and close in the
// process. The probe is held until the real open is done, so the server
// does not see its last client go and reset in between.
class Probe {
 public:
  Probe(int display, std::chrono::milliseconds bound) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(display);
    // The abstract name first, as Xlib tries it.
    for (const bool abstract : {true, false}) {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd_ < 0) return;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::size_t skip = abstract ? 1 : 0;
      std::memcpy(addr.sun_path + skip, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + path.size() +
                                              (abstract ? 0 : 1));
      if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) return;
    // Protocol 11.0, least significant byte first, no authorization: the
    // server answers at once, whether it lets us in or not.
    const unsigned char hello[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (write(fd_, hello, sizeof hello) != static_cast<ssize_t>(sizeof hello)) return;
    const auto deadline = WatchClock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WatchClock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      unsigned char reply = 0;
      greeted_ = read(fd_, &reply, 1) == 1;
      return;
    }
  }
  ~Probe() {
    if (fd_ >= 0) close(fd_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool greeted() const { return greeted_; }

 private:
  int fd_ = -1;
  bool greeted_ = false;
};

}  // namespace

void set_bounds(const Bounds& b) {
  std::lock_guard lk(g_bounds_mu);
  g_bounds = b;
}

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

Connection::Connection(XDisplay* d, int watch_fd) : d_(d), watch_fd_(watch_fd) {}

Connection::~Connection() {
  {
    std::lock_guard lk(g_errors_mu);
    displays().erase(d_);
  }
  arm();
  XCloseDisplay(d_);
  disarm();
  if (watch_fd_ >= 0) close(watch_fd_);
}

bool Connection::lost() const {
  return is_lost(d_);
}

void Connection::cut() {
  if (watch_fd_ >= 0) ::shutdown(watch_fd_, SHUT_RDWR);
}

void Connection::arm() {
  if (depth_++ == 0 && watch_fd_ >= 0) Watchdog::get().arm(d_, watch_fd_, bounds());
}

void Connection::disarm() {
  if (--depth_ == 0) Watchdog::get().disarm(d_);
}

ConnectionPtr open_connection(const std::string& name) {
  std::optional<Probe> probe;
  if (const auto number = local_display_number(name)) {
    probe.emplace(*number, bounds().open);
    if (!probe->greeted()) return nullptr;
  }
  return adopt(XOpenDisplay(name.c_str()));
}

ConnectionPtr thread_connection(const std::string& name) {
  thread_local std::map<std::string, ConnectionPtr> connections;
  auto& slot = connections[name];
  if (slot && slot->lost()) slot.reset();
  if (!slot) slot = open_connection(name);
  return slot;
}

void clear_error(XDisplay* d) {
  take_error(d);
}

std::optional<PlatformError> sync_error(XDisplay* d) {
  XSync(d, False);
  if (auto e = take_error(d)) return error_of(d, *e);
  if (is_lost(d)) return lost_error();
  return std::nullopt;
}

PlatformError plain_error(std::string text) {
  return {0x80004005, std::move(text)};
}

PlatformError lost_error() {
  return plain_error("the connection to the X server is lost");
}

}  // namespace vantrel::screen_mirror::x11
