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
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "protocol/json.hpp"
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
// callers check it after XSync where it matters.

std::mutex g_errors_mu;
std::map<Display*, XErrorEvent>& errors() {
  static auto* map = new std::map<Display*, XErrorEvent>();  // never destroyed
  return *map;
}

int on_x_error(Display* d, XErrorEvent* e) {
  std::lock_guard lk(g_errors_mu);
  errors().emplace(d, *e);
  return 0;
}

int on_io_error(Display*) {
  return 0;
}
// A lost server fails only that Display: its calls return errors from now.
void on_io_exit(Display*, void*) {}

std::optional<XErrorEvent> take_error(Display* d) {
  std::lock_guard lk(g_errors_mu);
  auto it = errors().find(d);
  if (it == errors().end()) return std::nullopt;
  XErrorEvent e = it->second;
  errors().erase(it);
  return e;
}

PlatformError error_of(Display* d, const XErrorEvent& e) {
  char text[256] = {0};
  XGetErrorText(d, e.error_code, text, sizeof text);
  return {e.error_code, text};
}

// Syncs, then the first error since the last check, if any.
std::optional<PlatformError> sync_error(Display* d) {
  XSync(d, False);
  if (auto e = take_error(d)) return error_of(d, *e);
  return std::nullopt;
}

PlatformError plain_error(std::string text) {
  return {0x80004005, std::move(text)};
}

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

Display* open_display(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  if (d) XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return d;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    XCloseDisplay(d);
    take_error(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Each thread talks over its own connection, so errors are told apart per
// thread; the connection closes when the thread ends.
Display* thread_display(const std::string& name) {
  thread_local std::map<std::string, DisplayPtr> displays;
  auto& slot = displays[name];
  if (!slot) slot.reset(open_display(name));
  return slot.get();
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
  X11Frame(Pixmap p, Size s) : pixmap(p), size(s) {}
  Size content_size() const override { return size; }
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
    d_ = open_display(name);
    int error_base = 0;
    if (!d_ || stop_fd_ < 0 || !XDamageQueryExtension(d_, &event_base_, &error_base)) return;
    damage_ = XDamageCreate(d_, w, XDamageReportNonEmpty);
    if (sync_error(d_)) {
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
    if (d_) {
      if (damage_) XDamageDestroy(d_, damage_);
      XCloseDisplay(d_);
      take_error(d_);
    }
    if (stop_fd_ >= 0) close(stop_fd_);
  }
  bool running() const { return thread_.joinable(); }

 private:
  void watch() {
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      // XPending sends the subtractions and reads what came; when it says
      // nothing is queued, nothing is, so poll cannot sleep on an event.
      // (XFlush would be wrong here: it also reads, and an event it queues
      // is never seen, which stops every later report of the region.)
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type == event_base_ + XDamageNotify) {
          XDamageSubtract(d_, damage_, 0, 0);
          damaged_ = true;
          signal_->set();
        }
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  std::atomic<bool>& damaged_;
  std::shared_ptr<capture::FrameSignal> signal_;
  Display* d_ = nullptr;
  int stop_fd_ = -1;
  int event_base_ = 0;
  Damage damage_ = 0;
  std::thread thread_;
};

class X11Capture final : public CaptureSource {
 public:
  X11Capture(Display* d, Window w, Pixmap p, Size size) : d_(d), w_(w), pixmap_(p), size_(size) {}
  ~X11Capture() override { stop(); }

  void watch(const std::string& name, std::shared_ptr<capture::FrameSignal> signal) {
    watcher_ = std::make_unique<DamageWatcher>(name, w_, std::move(signal), damaged_);
  }

  Size initial_size() const override { return size_; }

  // A frame when damage came since the last take, and once after the start.
  std::unique_ptr<Frame> try_next_frame() override {
    if (stopped_ || !damaged_.exchange(false)) return nullptr;
    auto a = attributes(d_, w_);
    if (!a) return nullptr;
    return std::make_unique<X11Frame>(
        pixmap_, Size{static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)});
  }

  PlatformResult<void> recreate(Size size) override {
    take_error(d_);
    if (pixmap_) XFreePixmap(d_, pixmap_);
    pixmap_ = XCompositeNameWindowPixmap(d_, w_);
    if (auto e = sync_error(d_)) {
      pixmap_ = 0;
      return fail_with(*e);
    }
    size_ = size;
    return {};
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    watcher_.reset();
    if (pixmap_) XFreePixmap(d_, pixmap_);
    pixmap_ = 0;
    XCompositeUnredirectWindow(d_, w_, CompositeRedirectAutomatic);
    XSync(d_, False);
    take_error(d_);
  }

 private:
  Display* d_;
  Window w_;
  Pixmap pixmap_;
  Size size_;
  std::atomic<bool> damaged_{true};
  bool stopped_ = false;
  std::unique_ptr<DamageWatcher> watcher_;
};

// A staging surface: a shared-memory image where the server has MIT-SHM
// (0.3 ms for a G1000 screen), else a plain XGetImage (7-12 ms).
class X11Staging final : public StagingSurface {
 public:
  X11Staging(Display* d, Size size, bool try_shm) : d_(d), size_(size) {
    if (try_shm) attach_shm();
  }
  ~X11Staging() override {
    unmap();
    if (shm_image_) {
      XShmDetach(d_, &shm_);
      XSync(d_, False);
      take_error(d_);
      shm_image_->data = nullptr;
      XDestroyImage(shm_image_);
      shmdt(shm_.shmaddr);
    }
  }

  Size size() const override { return size_; }

  PlatformResult<Mapped> copy_and_map(const Frame& frame, std::uint32_t x,
                                      std::uint32_t y) override {
    const auto* f = dynamic_cast<const X11Frame*>(&frame);
    if (!f || !f->pixmap) return fail_with(plain_error("no picture of the window"));
    take_error(d_);
    XImage* image = nullptr;
    if (shm_image_) {
      XShmGetImage(d_, f->pixmap, shm_image_, static_cast<int>(x), static_cast<int>(y), AllPlanes);
      if (auto e = sync_error(d_)) return fail_with(*e);
      image = shm_image_;
    } else {
      unmap();
      plain_image_ = XGetImage(d_, f->pixmap, static_cast<int>(x), static_cast<int>(y), size_.width,
                               size_.height, AllPlanes, ZPixmap);
      if (auto e = sync_error(d_)) {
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
  void attach_shm() {
    const int screen = DefaultScreen(d_);
    XImage* image = XShmCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen),
                                    ZPixmap, nullptr, &shm_, size_.width, size_.height);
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
        shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d_, &shm_) && !sync_error(d_);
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

  Display* d_;
  Size size_;
  XShmSegmentInfo shm_{};
  XImage* shm_image_ = nullptr;
  XImage* plain_image_ = nullptr;
};

class X11Device final : public Device {
 public:
  X11Device(std::string name, Display* d, bool shm) : name_(std::move(name)), d_(d), shm_(shm) {}

  PlatformResult<std::unique_ptr<CaptureSource>> start_capture(
      WindowId window, std::shared_ptr<capture::FrameSignal> signal) override {
    const auto w = static_cast<Window>(window);
    const auto a = attributes(d_, w);
    if (!a) return fail_with(PlatformError{BadWindow, "BadWindow (invalid Window parameter)"});
    take_error(d_);
    // Automatic redirection keeps the window's picture in a pixmap even
    // while it lies off every monitor.
    XCompositeRedirectWindow(d_, w, CompositeRedirectAutomatic);
    if (auto e = sync_error(d_)) return fail_with(*e);
    const Pixmap pixmap = XCompositeNameWindowPixmap(d_, w);
    if (auto e = sync_error(d_)) {
      XCompositeUnredirectWindow(d_, w, CompositeRedirectAutomatic);
      XSync(d_, False);
      take_error(d_);
      return fail_with(*e);
    }
    auto capture = std::make_unique<X11Capture>(
        d_, w, pixmap,
        Size{static_cast<std::uint32_t>(a->width), static_cast<std::uint32_t>(a->height)});
    capture->watch(name_, std::move(signal));
    return std::unique_ptr<CaptureSource>(std::move(capture));
  }

  PlatformResult<std::unique_ptr<StagingSurface>> create_staging(Size size) override {
    if (size.width == 0 || size.height == 0) return fail_with(plain_error("empty area"));
    return std::unique_ptr<StagingSurface>(std::make_unique<X11Staging>(d_, size, shm_));
  }

 private:
  std::string name_;
  Display* d_;
  bool shm_;
};

// ---------------------------------------------------------------------------
// Desktop

class X11Desktop final : public Desktop {
 public:
  explicit X11Desktop(std::string name) : name_(std::move(name)) {}

  std::vector<TopWindow> top_windows() override {
    Display* d = display();
    if (!d) return {};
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
    Display* d = display();
    return d && attributes(d, static_cast<Window>(w)).has_value();
  }

  bool is_iconic(WindowId w) override {
    Display* d = display();
    if (!d) return false;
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
    Display* d = display();
    if (!d) return std::nullopt;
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
    const auto c = client_area(id);
    if (!c) return std::nullopt;
    const Extents e = frame_extents(display(), static_cast<Window>(id));
    take_error(display());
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
    Display* d = display();
    if (!d) return false;
    take_error(d);
    XMoveWindow(d, static_cast<Window>(id), x, y);
    return !sync_error(d);
  }

  bool resize_window(WindowId id, std::uint32_t width, std::uint32_t height) override {
    Display* d = display();
    if (!d) return false;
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
    Display* d = display();
    if (!d) return fail_with(plain_error("cannot open display " + name_));
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(d, &event_base, &error_base) ||
        !XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) {
      return fail_with(plain_error("the X server has no Composite 0.2"));
    }
    if (!XDamageQueryExtension(d, &event_base, &error_base)) {
      return fail_with(plain_error("the X server has no Damage"));
    }
    const bool shm = XShmQueryExtension(d);
    return std::unique_ptr<Device>(std::make_unique<X11Device>(name_, d, shm));
  }

 private:
  Display* display() { return thread_display(name_); }

  // Primary first (else in the server's order); the root window when the
  // server has no RandR 1.5.
  std::vector<Rect> monitors() {
    Display* d = display();
    if (!d) return {};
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
  if (!thread_display(name)) return nullptr;
  return std::make_shared<X11Desktop>(name);
}

}  // namespace vantrel::screen_mirror
