// Our own headers first: Xlib defines macros (Status, None, Bool) that
// would break them.
#include "screen_mirror/x11_desktop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "screen_mirror/frame_signal.hpp"
#include "screen_mirror/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>

namespace vantrel::screen_mirror {
namespace {

using x11::Bounded;
using x11::clear_error;
using x11::Connection;
using x11::ConnectionPtr;
using x11::lost_error;
using x11::open_connection;
using x11::plain_error;
using x11::sync_error;
using x11::thread_connection;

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
  clear_error(d);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) {
    clear_error(d);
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
    running_ = true;
    auto body = [this] {
      watch();
      running_ = false;
    };
    // A thread that cannot start is a watcher that does not run.
    if (auto t = rt::try_thread("x11-damage", std::move(body))) {
      thread_ = std::move(*t);
    } else {
      running_ = false;
    }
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
  // False when it never started, or stopped on its own: no more reports
  // come.
  bool running() const { return running_; }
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
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Whether a capture without damage reports was told of in the log since the
// last watcher that started: one line for a server that refuses them, not
// one for every capture and probe while it does.
std::atomic<bool> g_unwatched_told{false};

// Redirects the window and names its pixmap; the pixmap, or the error.
PlatformResult<Pixmap> redirect(Connection& c, Window w) {
  Bounded bounded(c);
  Display* d = c.display();
  clear_error(d);
  // Automatic redirection keeps the window's picture in a pixmap even
  // while it lies off every monitor.
  XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
  if (auto e = sync_error(d)) return fail_with(*e);
  const Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
  if (auto e = sync_error(d)) {
    XCompositeUnredirectWindow(d, w, CompositeRedirectAutomatic);
    XSync(d, False);
    clear_error(d);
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
    watch();
  }
  ~X11Capture() override { stop(); }

  Size initial_size() const override { return size_; }

  // Without damage reports nobody would ever say the picture changed: the
  // caller then reads at its own pace. While the connection is lost, the
  // next take starts the capture anew, with a watcher of its own.
  bool signals_frames() const override { return c_->lost() || (watcher_ && watcher_->running()); }

  // A frame when damage came since the last take, and once after the start;
  // without damage reports, a frame at every take.
  std::unique_ptr<Frame> try_next_frame() override {
    if (stopped_) return nullptr;
    // A server that stalled past the bound took the pixmap and the
    // redirection with the connection; the window may well live on.
    if (c_->lost() && !restart()) return nullptr;
    const bool damaged = damaged_.exchange(false);
    if (!signals_frames()) {
      tell_unwatched();
    } else if (!damaged) {
      return nullptr;
    }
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
    clear_error(d);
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
    clear_error(d);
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
    watch();
    return true;
  }

  void watch() {
    watcher_ = std::make_unique<DamageWatcher>(name_, w_, signal_, damaged_);
    if (watcher_->running()) g_unwatched_told = false;
  }

  void tell_unwatched() {
    if (told_ || g_unwatched_told.exchange(true)) {
      told_ = true;
      return;
    }
    told_ = true;
    static auto lg = rt::log::get("vantrel_core::mirror");
    lg->warn(
        "no damage reports for window 0x{:x} from the X server; the window is read at every "
        "picture interval instead",
        w_);
  }

  std::string name_;
  ConnectionPtr c_;
  Window w_;
  Pixmap pixmap_;
  Size size_;
  std::shared_ptr<capture::FrameSignal> signal_;
  std::atomic<bool> damaged_{true};
  bool stopped_ = false;
  bool told_ = false;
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
    clear_error(d);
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
      clear_error(c_->display());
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
      clear_error(d);
      out.push_back(std::move(t));
    }
    // A server lost on the way failed every window after that point: a
    // part of the list is no list.
    if (c->lost()) return {};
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
    clear_error(d);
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
    clear_error(conn->display());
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
    clear_error(d);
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
    clear_error(d);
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
    clear_error(d);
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
  x11::init_xlib();
  if (!thread_connection(name)) return nullptr;
  return std::make_shared<X11Desktop>(name);
}

}  // namespace vantrel::screen_mirror
