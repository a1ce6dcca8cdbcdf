// Our own headers first: Xlib defines macros (Status, None, Bool) that
// would break them.
#include "screen_mirror/x11_desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/json.hpp"
#include "rt/runtime.hpp"
#include "screen_mirror/frame_signal.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

namespace vantrel::screen_mirror {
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

PlatformError plain_error(std::string text) {
  return {0x80004005, std::move(text)};
}

PlatformError lost_error() {
  return plain_error("the connection to the X server is lost");
}

// Syncs, then the first error since the last check, if any; a connection
// lost on the way is an error too.
std::optional<PlatformError> sync_error(Display* d) {
  XSync(d, False);
  if (auto e = take_error(d)) return error_of(d, *e);
  if (is_lost(d)) return lost_error();
  return std::nullopt;
}

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// ---------------------------------------------------------------------------
// Bounds. Xlib waits for a reply, and XOpenDisplay for the server's
// greeting, without limit: a server that stops answering (stopped, swapped
// out, wedged) would hold a capture thread, and the session waiting for it,
// for good. A healthy server answers in milliseconds and a busy one well
// inside these bounds; past them the server counts as lost.
using WatchClock = std::chrono::steady_clock;
constexpr auto CALL_BOUND = std::chrono::seconds(5);
constexpr auto OPEN_BOUND = std::chrono::seconds(3);

// Shuts a connection's socket down once its armed deadline passes: the
// call waiting in Xlib then ends with an I/O error, and the connection is
// lost for good. One thread for the process, started on first use.
class Watchdog {
 public:
  static Watchdog& get() {
    static auto* dog = new Watchdog();  // never destroyed: its thread may outlive main
    return *dog;
  }

  void arm(const void* key, int fd, WatchClock::time_point deadline) {
    std::lock_guard lk(mu_);
    armed_[key] = {fd, deadline};
    // Every call arms, many times a second while a capture runs: wake the
    // thread only when it would otherwise sleep past this deadline.
    if (deadline < sleeps_until_) cv_.notify_one();
  }
  // After this returns the socket is never touched for `key` again.
  void disarm(const void* key) {
    std::lock_guard lk(mu_);
    armed_.erase(key);
  }

 private:
  struct Armed {
    int fd;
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
  std::map<const void*, Armed> armed_;                                   // guarded by mu_
  WatchClock::time_point sleeps_until_ = WatchClock::time_point::max();  // guarded by mu_
};

// One connection to the server. What is made on it (pixmaps, shared memory,
// captures) holds it, so it closes when the last of them goes. Used by one
// thread at a time.
class Connection {
 public:
  Connection(Display* d, int watch_fd) : d_(d), watch_fd_(watch_fd) {}
  ~Connection() {
    {
      std::lock_guard lk(g_errors_mu);
      displays().erase(d_);
    }
    arm();
    XCloseDisplay(d_);
    disarm();
    if (watch_fd_ >= 0) close(watch_fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return d_; }
  bool lost() const { return is_lost(d_); }

  // Ends every wait on the server at once: the connection is lost.
  void cut() {
    if (watch_fd_ >= 0) ::shutdown(watch_fd_, SHUT_RDWR);
  }

  // Gives the calls from now until the matching disarm CALL_BOUND in all;
  // nested calls keep the outer deadline.
  void arm() {
    if (depth_++ == 0 && watch_fd_ >= 0) {
      Watchdog::get().arm(this, watch_fd_, WatchClock::now() + CALL_BOUND);
    }
  }
  void disarm() {
    if (--depth_ == 0) Watchdog::get().disarm(this);
  }

 private:
  Display* d_;
  // Our own duplicate of the socket: the watchdog may shut it down late,
  // and must never hit a descriptor number Xlib closed and the process
  // reused.
  int watch_fd_;
  int depth_ = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One call of the layer on a connection, bounded.
class Bounded {
 public:
  explicit Bounded(Connection& c) : c_(c) { c_.arm(); }
  ~Bounded() { c_.disarm(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

 private:
  Connection& c_;
};

ConnectionPtr adopt(Display* d) {
  if (!d) return nullptr;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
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

// A client socket to a local display that the server greeted within
// OPEN_BOUND; none when it did not. XOpenDisplay waits for that greeting
// without limit, and holds Xlib's global lock meanwhile, so a server that
// accepts and never answers would stall every open and close in the
// process. The probe is held until the real open is done, so the server
// does not see its last client go and reset in between.
class Probe {
 public:
  explicit Probe(int display) {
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
    const auto deadline = WatchClock::now() + OPEN_BOUND;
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

// A new connection, or none when the display does not open. A local
// server that does not greet within OPEN_BOUND is not waited for; a
// display over the network is opened as Xlib does.
ConnectionPtr open_connection(const std::string& name) {
  std::optional<Probe> probe;
  if (const auto number = local_display_number(name)) {
    probe.emplace(*number);
    if (!probe->greeted()) return nullptr;
  }
  return adopt(XOpenDisplay(name.c_str()));
}

// Each thread talks over its own connection, so errors are told apart per
// thread; the connection closes when the thread ends. A lost connection is
// replaced by a new one on the next call.
ConnectionPtr thread_connection(const std::string& name) {
  thread_local std::map<std::string, ConnectionPtr> connections;
  auto& slot = connections[name];
  if (slot && slot->lost()) slot.reset();
  if (!slot) slot = open_connection(name);
  return slot;
}

Atom atom(Display* d, const char* name) {
  return XInternAtom(d, name, False);
}

// The items of a format-32 property (longs as Xlib returns them).
std::optional<std::vector<unsigned long>> long_property(Display* d, Window w, Atom prop,
                                                        Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 16, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::vector<unsigned long>> out;
  if (data && actual == type && format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.emplace(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<std::string> text_property(Display* d, Window w, Atom prop, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, prop, 0, 1 << 14, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (data && format == 8) out.emplace(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

bool has_wm_state(Display* d, Window w) {
  return long_property(d, w, atom(d, "WM_STATE"), atom(d, "WM_STATE")).has_value();
}

// Under a reparenting window manager the client is the descendant holding
// WM_STATE; without one the top-level window is the client.
Window client_of(Display* d, Window w, int depth = 0) {
  if (has_wm_state(d, w) || depth > 3) return w;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return w;
  Window found = 0;
  for (unsigned i = n; i-- > 0 && !found;) {
    const Window c = client_of(d, children[i], depth + 1);
    if (has_wm_state(d, c)) found = c;
  }
  if (children) XFree(children);
  return found ? found : w;
}

struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

Extents frame_extents(Display* d, Window w) {
  auto e = long_property(d, w, atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL);
  if (!e || e->size() < 4) return {};
  return {static_cast<long>((*e)[0]), static_cast<long>((*e)[1]), static_cast<long>((*e)[2]),
          static_cast<long>((*e)[3])};
}

std::optional<XWindowAttributes> attributes(Display* d, Window w) {
  take_error(d);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) {
    take_error(d);
    return std::nullopt;
  }
  return a;
}

// ---------------------------------------------------------------------------
// Capture

class X11Frame final : public Frame {
 public:
  X11Frame(ConnectionPtr c, Pixmap p, Size s) : connection(std::move(c)), pixmap(p), size(s) {}
  Size content_size() const override { return size; }
  // The pixmap lives on this connection only.
  const ConnectionPtr connection;
  const Pixmap pixmap;
  const Size size;
};

// Sets the frame signal whenever the window is damaged, from a thread with
// its own connection and Damage object. An eventfd stops it.
class DamageWatcher {
 public:
  DamageWatcher(const std::string& name, Window w, std::shared_ptr<capture::FrameSignal> signal,
                std::atomic<bool>& damaged)
      : damaged_(damaged), signal_(std::move(signal)) {
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    c_ = open_connection(name);
    if (!c_ || stop_fd_ < 0) return;
    Bounded bounded(*c_);
    Display* d = c_->display();
    int error_base = 0;
    if (!XDamageQueryExtension(d, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(d, w, XDamageReportNonEmpty);
    if (sync_error(d)) {
      damage_ = 0;
      return;
    }
    thread_ = std::thread([this] { watch(); });
  }
  ~DamageWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    if (c_) {
      // A server that failed the capture's own connection would only make
      // the goodbye wait out its bound.
      if (abandon_) c_->cut();
      Bounded bounded(*c_);
      if (damage_) XDamageDestroy(c_->display(), damage_);
    }
    if (stop_fd_ >= 0) close(stop_fd_);
  }
  bool running() const { return thread_.joinable(); }
  // The server is lost: let the teardown skip its goodbyes.
  void abandon() { abandon_ = true; }

 private:
  void watch() {
    Display* d = c_->display();
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      // XPending sends the subtractions and reads what came; when it says
      // nothing is queued, nothing is, so poll cannot sleep on an event.
      // (XFlush would be wrong here: it also reads, and an event it queues
      // is never seen, which stops every later report of the region.)
      while (XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == event_base_ + XDamageNotify) {
          XDamageSubtract(d, damage_, 0, 0);
          damaged_ = true;
          signal_->set();
        }
      }
      if (c_->lost()) return;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  std::atomic<bool>& damaged_;
  std::shared_ptr<capture::FrameSignal> signal_;
  ConnectionPtr c_;
  int stop_fd_ = -1;
  int event_base_ = 0;
  Damage damage_ = 0;
  bool abandon_ = false;
  std::thread thread_;
};

// Redirects the window and names its pixmap; the pixmap, or the error.
PlatformResult<Pixmap> redirect(Connection& c, Window w) {
  Bounded bounded(c);
  Display* d = c.display();
  take_error(d);
  // Automatic redirection keeps the window's picture in a pixmap even
  // while it lies off every monitor.
  XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
  if (auto e = sync_error(d)) return fail_with(*e);
  const Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
  if (auto e = sync_error(d)) {
    XCompositeUnredirectWindow(d, w, CompositeRedirectAutomatic);
    XSync(d, False);
    take_error(d);
    return fail_with(*e);
  }
  return pixmap;
}

class X11Capture final : public CaptureSource {
 public:
  X11Capture(std::string name, ConnectionPtr c, Window w, Pixmap p, Size size,
             std::shared_ptr<capture::FrameSignal> signal)
      : name_(std::move(name)),
        c_(std::move(c)),
        w_(w),
        pixmap_(p),
        size_(size),
        signal_(std::move(signal)) {
    watcher_ = std::make_unique<DamageWatcher>(name_, w_, signal_, damaged_);
  }
  ~X11Capture() override { stop(); }

  Size initial_size() const override { return size_; }

  // A frame when damage came since the last take, and once after the start.
  std::unique_ptr<Frame> try_next_frame() override {
    if (stopped_) return nullptr;
    // A server that stalled past the bound took the pixmap and the
    // redirection with the connection; the window may well live on.
    if (c_->lost() && !restart()) return nullptr;
    if (!damaged_.exchange(false)) return nullptr;
    Bounded bounded(*c_);
    auto a = attributes(c_->display(), w_);
    if (!a) return nullptr;
    return std::make_unique<X11Frame>(
        c_, pixmap_,
        Size{static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)});
  }

  PlatformResult<void> recreate(Size size) override {
    Bounded bounded(*c_);
    Display* d = c_->display();
    take_error(d);
    if (pixmap_) XFreePixmap(d, pixmap_);
    pixmap_ = XCompositeNameWindowPixmap(d, w_);
    if (auto e = sync_error(d)) {
      pixmap_ = 0;
      return fail_with(*e);
    }
    size_ = size;
    return {};
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    if (watcher_ && c_->lost()) watcher_->abandon();
    watcher_.reset();
    Bounded bounded(*c_);
    Display* d = c_->display();
    if (pixmap_) XFreePixmap(d, pixmap_);
    pixmap_ = 0;
    XCompositeUnredirectWindow(d, w_, CompositeRedirectAutomatic);
    XSync(d, False);
    take_error(d);
  }

 private:
  // The capture anew on the thread's current connection.
  bool restart() {
    if (watcher_) watcher_->abandon();
    watcher_.reset();
    auto c = thread_connection(name_);
    if (!c) return false;
    auto pixmap = redirect(*c, w_);
    if (!pixmap) return false;
    c_ = std::move(c);
    pixmap_ = *pixmap;
    damaged_ = true;
    watcher_ = std::make_unique<DamageWatcher>(name_, w_, signal_, damaged_);
    return true;
  }

  std::string name_;
  ConnectionPtr c_;
  Window w_;
  Pixmap pixmap_;
  Size size_;
  std::shared_ptr<capture::FrameSignal> signal_;
  std::atomic<bool> damaged_{true};
  bool stopped_ = false;
  std::unique_ptr<DamageWatcher> watcher_;
};

// A staging surface: a shared-memory image where the server has MIT-SHM
// (0.3 ms for a G1000 screen), else a plain XGetImage (7-12 ms). It reads
// over the connection of the frame it is given, and moves its shared memory
// there when that changes.
class X11Staging final : public StagingSurface {
 public:
  X11Staging(ConnectionPtr c, Size size, bool try_shm) : size_(size), try_shm_(try_shm) {
    use(std::move(c));
  }
  ~X11Staging() override {
    unmap();
    detach_shm();
  }

  Size size() const override { return size_; }

  PlatformResult<Mapped> copy_and_map(const Frame& frame, std::uint32_t x,
                                      std::uint32_t y) override {
    const auto* f = dynamic_cast<const X11Frame*>(&frame);
    if (!f || !f->pixmap) return fail_with(plain_error("no picture of the window"));
    if (f->connection != c_) {
      unmap();
      detach_shm();
      use(f->connection);
    }
    Bounded bounded(*c_);
    Display* d = c_->display();
    take_error(d);
    XImage* image = nullptr;
    if (shm_image_) {
      XShmGetImage(d, f->pixmap, shm_image_, static_cast<int>(x), static_cast<int>(y), AllPlanes);
      if (auto e = sync_error(d)) return fail_with(*e);
      image = shm_image_;
    } else {
      unmap();
      plain_image_ = XGetImage(d, f->pixmap, static_cast<int>(x), static_cast<int>(y), size_.width,
                               size_.height, AllPlanes, ZPixmap);
      if (auto e = sync_error(d)) {
        unmap();
        return fail_with(*e);
      }
      if (!plain_image_) return fail_with(plain_error("the window could not be read"));
      image = plain_image_;
    }
    // 32 bits a pixel, least significant byte first: blue, green, red, pad.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst) {
      return fail_with(plain_error("unsupported pixel format"));
    }
    // The fourth byte of a depth-24 pixel is undefined: make it opaque, so
    // comparisons see colour only.
    auto* data = reinterpret_cast<std::uint8_t*>(image->data);
    for (std::uint32_t row = 0; row < size_.height; ++row) {
      std::uint8_t* p = data + std::size_t{row} * image->bytes_per_line;
      for (std::uint32_t i = 0; i < size_.width; ++i) p[i * 4 + 3] = 255;
    }
    return Mapped{data, static_cast<std::size_t>(image->bytes_per_line)};
  }

  void unmap() override {
    if (plain_image_) XDestroyImage(plain_image_);
    plain_image_ = nullptr;
  }

 private:
  void use(ConnectionPtr c) {
    c_ = std::move(c);
    if (try_shm_) attach_shm();
  }

  void attach_shm() {
    Bounded bounded(*c_);
    Display* d = c_->display();
    const int screen = DefaultScreen(d);
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                    nullptr, &shm_, size_.width, size_.height);
    if (!image) return;
    shm_.shmid =
        shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * size_.height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(image);
      return;
    }
    shm_.shmaddr = image->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    const bool attached =
        shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_) && !sync_error(d);
    // Marked for removal at once, so a crash leaves no segment behind.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      return;
    }
    shm_image_ = image;
  }

  void detach_shm() {
    if (!shm_image_) return;
    {
      Bounded bounded(*c_);
      XShmDetach(c_->display(), &shm_);
      XSync(c_->display(), False);
      take_error(c_->display());
    }
    shm_image_->data = nullptr;
    XDestroyImage(shm_image_);
    shm_image_ = nullptr;
    shmdt(shm_.shmaddr);
  }

  ConnectionPtr c_;
  Size size_;
  bool try_shm_;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
};

class X11Device final : public Device {
 public:
  X11Device(std::string name, ConnectionPtr c, bool shm)
      : name_(std::move(name)), c_(std::move(c)), shm_(shm) {}

  PlatformResult<std::unique_ptr<CaptureSource>> start_capture(
      WindowId window, std::shared_ptr<capture::FrameSignal> signal) override {
    if (!fresh()) return fail_with(lost_error());
    const auto w = static_cast<Window>(window);
    std::optional<XWindowAttributes> a;
    {
      Bounded bounded(*c_);
      a = attributes(c_->display(), w);
    }
    if (!a) {
      if (c_->lost()) return fail_with(lost_error());
      return fail_with(PlatformError{BadWindow, "BadWindow (invalid Window parameter)"});
    }
    auto pixmap = redirect(*c_, w);
    if (!pixmap) return fail_with(pixmap.error());
    return std::unique_ptr<CaptureSource>(std::make_unique<X11Capture>(
        name_, c_, w, *pixmap,
        Size{static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)},
        std::move(signal)));
  }

  PlatformResult<std::unique_ptr<StagingSurface>> create_staging(Size size) override {
    if (size.width == 0 || size.height == 0) return fail_with(plain_error("empty area"));
    if (!fresh()) return fail_with(lost_error());
    return std::unique_ptr<StagingSurface>(std::make_unique<X11Staging>(c_, size, shm_));
  }

 private:
  // The device belongs to one thread: it follows that thread's connection
  // when a lost one was replaced.
  bool fresh() {
    if (c_->lost()) {
      if (auto c = thread_connection(name_)) c_ = std::move(c);
    }
    return !c_->lost();
  }

  std::string name_;
  ConnectionPtr c_;
  bool shm_;
};

// ---------------------------------------------------------------------------
// Desktop

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(std::string name) : name_(std::move(name)) {}

  std::vector<TopWindow> top_windows() override {
    const auto c = connection();
    if (!c) return {};
    Bounded bounded(*c);
    Display* d = c->display();
    const Window root = DefaultRootWindow(d);
    std::vector<Window> order;
    if (auto stacking = long_property(d, root, atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW)) {
      order.assign(stacking->rbegin(), stacking->rend());
    } else {
      Window r = 0, parent = 0;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, root, &r, &parent, &children, &n)) {
        for (unsigned i = n; i-- > 0;) order.push_back(client_of(d, children[i]));
      }
      if (children) XFree(children);
    }
    std::vector<TopWindow> out;
    const Atom net_wm_name = atom(d, "_NET_WM_NAME");
    const Atom utf8 = atom(d, "UTF8_STRING");
    for (Window w : order) {
      const auto a = attributes(d, w);
      if (!a) continue;
      TopWindow t;
      t.id = w;
      t.visible = a->map_state == IsViewable;
      XClassHint hint{};
      if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class) t.class_name = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      auto title = text_property(d, w, net_wm_name, utf8);
      if (!title) title = text_property(d, w, XA_WM_NAME, AnyPropertyType);
      t.title = protocol::utf8_repair(title.value_or(""));
      take_error(d);
      out.push_back(std::move(t));
    }
    return out;
  }

  bool is_window(WindowId w) override {
    const auto c = connection();
    if (!c) return false;
    Bounded bounded(*c);
    return attributes(c->display(), static_cast<Window>(w)).has_value();
  }

  bool is_iconic(WindowId w) override {
    const auto c = connection();
    if (!c) return false;
    Bounded bounded(*c);
    Display* d = c->display();
    const auto a = attributes(d, static_cast<Window>(w));
    if (!a) return false;
    // An unmapped window has no picture to capture: it counts as iconic.
    if (a->map_state != IsViewable) return true;
    const auto state =
        long_property(d, static_cast<Window>(w), atom(d, "WM_STATE"), atom(d, "WM_STATE"));
    take_error(d);
    return state && !state->empty() && (*state)[0] == IconicState;
  }

  std::optional<ClientArea> client_area(WindowId id) override {
    const auto c = connection();
    if (!c) return std::nullopt;
    Bounded bounded(*c);
    Display* d = c->display();
    const auto w = static_cast<Window>(id);
    const auto a = attributes(d, w);
    if (!a) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) || sync_error(d)) {
      return std::nullopt;
    }
    return ClientArea{x, y, static_cast<std::uint32_t>(a->width),
                      static_cast<std::uint32_t>(a->height)};
  }

  std::optional<Rect> window_rect(WindowId id) override {
    const auto conn = connection();
    if (!conn) return std::nullopt;
    Bounded bounded(*conn);
    const auto c = client_area(id);
    if (!c) return std::nullopt;
    const Extents e = frame_extents(conn->display(), static_cast<Window>(id));
    take_error(conn->display());
    return Rect{static_cast<std::int32_t>(c->x - e.left), static_cast<std::int32_t>(c->y - e.top),
                static_cast<std::int32_t>(c->x + std::int64_t{c->width} + e.right),
                static_cast<std::int32_t>(c->y + std::int64_t{c->height} + e.bottom)};
  }

  // The client window itself is captured.
  std::optional<Rect> frame_bounds(WindowId id) override {
    const auto c = client_area(id);
    if (!c) return std::nullopt;
    return Rect{c->x, c->y, static_cast<std::int32_t>(c->x + std::int64_t{c->width}),
                static_cast<std::int32_t>(c->y + std::int64_t{c->height})};
  }

  bool move_window(WindowId id, std::int32_t x, std::int32_t y) override {
    const auto c = connection();
    if (!c) return false;
    Bounded bounded(*c);
    Display* d = c->display();
    take_error(d);
    XMoveWindow(d, static_cast<Window>(id), x, y);
    return !sync_error(d);
  }

  bool resize_window(WindowId id, std::uint32_t width, std::uint32_t height) override {
    const auto c = connection();
    if (!c) return false;
    Bounded bounded(*c);
    Display* d = c->display();
    const Extents e = frame_extents(d, static_cast<Window>(id));
    const std::int64_t w = std::int64_t{width} - e.left - e.right;
    const std::int64_t h = std::int64_t{height} - e.top - e.bottom;
    if (w < 1 || h < 1) return false;
    take_error(d);
    XResizeWindow(d, static_cast<Window>(id), static_cast<unsigned>(w), static_cast<unsigned>(h));
    return !sync_error(d);
  }

  std::optional<Rect> primary_monitor() override {
    const auto all = monitors();
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  bool on_any_monitor(WindowId id) override {
    const auto r = window_rect(id);
    if (!r) return false;
    for (const auto& m : monitors()) {
      if (r->left < m.right && m.left < r->right && r->top < m.bottom && m.top < r->bottom) {
        return true;
      }
    }
    return false;
  }

  void start_thread() override {}

  PlatformResult<std::unique_ptr<Device>> create_device() override {
    const auto c = connection();
    if (!c) return fail_with(plain_error("cannot open display " + name_));
    Bounded bounded(*c);
    Display* d = c->display();
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) {
      return fail_with(plain_error("the X server has no Composite 0.2"));
    }
    if (!XDamageQueryExtension(d, &event_base, &error_base)) {
      return fail_with(plain_error("the X server has no Damage"));
    }
    const bool shm = XShmQueryExtension(d);
    // The answers above may come from Xlib's cache of a connection since lost.
    if (c->lost()) return fail_with(lost_error());
    return std::unique_ptr<Device>(std::make_unique<X11Device>(name_, c, shm));
  }

 private:
  ConnectionPtr connection() { return thread_connection(name_); }

  // Primary first (else in the server's order); the root window when the
  // server has no RandR 1.5.
  std::vector<Rect> monitors() {
    const auto c = connection();
    if (!c) return {};
    Bounded bounded(*c);
    Display* d = c->display();
    std::vector<Rect> out;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int n = 0;
      XRRMonitorInfo* list = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
      for (int i = 0; i < n; ++i) {
        const Rect r{list[i].x, list[i].y, list[i].x + list[i].width, list[i].y + list[i].height};
        if (list[i].primary)
          out.insert(out.begin(), r);
        else
          out.push_back(r);
      }
      if (list) XRRFreeMonitors(list);
    }
    take_error(d);
    // The root window's size is known without the server; a lost server
    // has no monitors.
    if (c->lost()) return {};
    if (out.empty()) {
      const int screen = DefaultScreen(d);
      out.push_back({0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)});
    }
    return out;
  }

  std::string name_;
};

}  // namespace

std::shared_ptr<Desktop> open_x11_desktop() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  init_xlib();
  if (!thread_connection(name)) return nullptr;
  return std::make_shared<X11Desktop>(name);
}

}  // namespace vantrel::screen_mirror
