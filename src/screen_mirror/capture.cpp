/*
 * Turns a captured window frame into the cropped BGRA picture of one instrument screen, and finds
 * which simulator window shows a given unit. grab_frame measures the client area inside the frame
 * and picks the screen within it: the whole area for MSFS pop-outs, a detected and cached
 * rectangle for G1000 units, and crop::gps_rect fractions for the other units. It copies that
 * screen out through a staging surface with read_back. find_window keeps the shared window table
 * in step with the listed X-Plane windows, fills it from titles first and from classify's
 * one-frame probes next, and settles duplicate claims after each change.
 */
#include "screen_mirror/capture.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "screen_mirror/window.hpp"

namespace vantrel::screen_mirror {

std::string PlatformError::describe() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "0x%08" PRIx32, code);
  return text + " (" + code_text + ")";
}

namespace capture {
namespace {

using namespace std::chrono_literals;

// A found G1000 rectangle is reused this long before the whole area is read and scanned again.
constexpr auto CROP_CACHE_AGE = 3s;
// classify polls for its first frame every PROBE_POLL and gives up after PROBE_WAIT.
constexpr auto PROBE_WAIT = 800ms;
constexpr auto PROBE_POLL = 20ms;
// A window decided by probe is not probed again until this long after its decision.
constexpr auto REPROBE_AFTER = 5s;
constexpr std::uint32_t MIN_AREA_SIDE = 100;
constexpr std::uint32_t GPS_MIN_WIDTH = 600;
constexpr std::uint32_t GPS_MIN_HEIGHT = 250;

// The client area inside a captured frame. REQUIRES: a frame of at least
// one pixel each way.
Area client_in_frame(const ClientArea& client, const Rect& bounds, Size frame) {
  // Offsets are taken in 64 bits, so a client origin left of the frame bounds clamps to 0 instead
  // of wrapping. For example, client.x 90 with bounds.left 100 gives -10, which clamps to column
  // 0.
  const std::int64_t x = std::clamp<std::int64_t>(std::int64_t{client.x} - bounds.left, 0,
                                                  std::int64_t{frame.width} - 1);
  const std::int64_t y = std::clamp<std::int64_t>(std::int64_t{client.y} - bounds.top, 0,
                                                  std::int64_t{frame.height} - 1);
  Area a;
  a.x = static_cast<std::uint32_t>(x);
  a.y = static_cast<std::uint32_t>(y);
  // The width is cut to what remains of the frame past x. A frame 800 wide with x 700 and a client
  // 300 wide gives 100.
  a.width = std::min<std::uint32_t>(frame.width - a.x, client.width);
  a.height = std::min<std::uint32_t>(frame.height - a.y, client.height);
  return a;
}

Area sub_area(const Area& a, const crop::ScreenRect& r) {
  // Shifts a rectangle given relative to the area into frame coordinates by the area's origin.
  return {a.x + r.left, a.y + r.top, r.right - r.left, r.bottom - r.top};
}

}  // namespace

PlatformResult<CaptureDevices> create_device(Desktop& desktop) {
  auto device = desktop.create_device();
  if (!device) return fail_with(device.error());
  return CaptureDevices{std::move(*device)};
}

Capture::Capture(std::unique_ptr<CaptureSource> source, std::shared_ptr<FrameSignal> signal)
    : source_(std::move(source)), signal_(std::move(signal)), size_(source_->initial_size()) {}

Capture::~Capture() {
  stop();
}

void Capture::stop() {
  // A moved-from Capture has a null source_, so stop() and its destructor do nothing.
  if (source_) source_->stop();
}

PlatformResult<Capture> start_capture(CaptureDevices& devices, WindowId window) {
  auto signal = std::make_shared<FrameSignal>();
  auto source = devices.device->start_capture(window, signal);
  if (!source) return fail_with(source.error());
  return Capture(std::move(*source), std::move(signal));
}

PlatformResult<void> read_back(CaptureDevices& devices, StagingSlot& slot, const Frame& frame,
                               Area area, std::vector<std::uint8_t>& out) {
  const Size content = frame.content_size();
  // Sums are taken in 64 bits, so a large x plus width cannot wrap past the bounds check.
  if (area.width == 0 || area.height == 0 || std::uint64_t{area.x} + area.width > content.width ||
      std::uint64_t{area.y} + area.height > content.height) {
    return fail_with(PlatformError{0x80070057, "the area lies outside the frame"});
  }
  const Size size{area.width, area.height};
  // A slot is reused only at exactly the area's size. A failed make leaves the slot empty, so the
  // next read tries again.
  if (!slot || slot->size() != size) {
    auto made = devices.device->create_staging(size);
    if (!made) {
      slot.reset();
      return fail_with(made.error());
    }
    slot = std::move(*made);
  }
  auto mapped = slot->copy_and_map(frame, area.x, area.y);
  if (!mapped) return fail_with(mapped.error());
  // Rows are copied one at a time because the mapped pitch can differ from width x 4. Width 300
  // gives 1200-byte rows, packed tightly into out.
  const std::size_t row = std::size_t{area.width} * 4;
  out.resize(row * area.height);
  for (std::uint32_t i = 0; i < area.height; ++i) {
    std::memcpy(out.data() + i * row, mapped->data + i * mapped->pitch, row);
  }
  slot->unmap();
  return {};
}

PlatformResult<std::vector<std::uint8_t>> read_back(CaptureDevices& devices, StagingSlot& slot,
                                                    const Frame& frame, Area area) {
  std::vector<std::uint8_t> out;
  auto read = read_back(devices, slot, frame, area, out);
  if (!read) return fail_with(read.error());
  return out;
}

PlatformResult<bool> grab_frame(MirrorContext& ctx, CaptureDevices& devices, Capture& capture,
                                const GrabTarget& target, const Frame& frame, StagingSlots& slots,
                                CropCache& cache, Pixels& out) {
  constexpr bool NO_PICTURE = false;
  const Size content = frame.content_size();
  // The clamps below need a pixel each way; an empty frame is no picture.
  if (content.width == 0 || content.height == 0) return NO_PICTURE;
  // On a size change, the capture is recreated at the new size and the cached crop is dropped,
  // since it was found at the old size. This frame gives no picture.
  if (content != capture.size()) {
    auto recreated = capture.source().recreate(content);
    if (!recreated) return fail_with(recreated.error());
    capture.set_size(content);
    cache.clear();
    return NO_PICTURE;
  }
  Desktop& desktop = *ctx.desktop;
  const auto client = window::client_rect_on_screen(desktop, target.window);
  const auto bounds = desktop.frame_bounds(target.window);
  if (!client || !bounds) return NO_PICTURE;
  const Area area = client_in_frame(*client, *bounds, content);
  if (area.width < MIN_AREA_SIDE || area.height < MIN_AREA_SIDE) return NO_PICTURE;

  Area wanted = area;
  if (target.msfs_popout) {
    // The whole client area is the screen.
  } else if (target.unit.is_g1000()) {
    const auto now = ctx.clock->now();
    const Size size{area.width, area.height};
    // The rectangle is searched again when none is cached, when the area's size changed, or when
    // the last search is older than CROP_CACHE_AGE.
    if (!cache.rect || cache.area != size || now - cache.found_at > CROP_CACHE_AGE) {
      auto whole = read_back(devices, slots.whole, frame, area);
      if (!whole) return fail_with(whole.error());
      cache.rect =
          crop::find_screen_rect(*whole, area.width, area.height, std::size_t{area.width} * 4);
      cache.area = size;
      cache.found_at = now;
    }
    wanted = sub_area(area, *cache.rect);
  } else {
    // GPS crops need at least 600 x 250 pixels, the same minimum that classify applies.
    if (area.width < GPS_MIN_WIDTH || area.height < GPS_MIN_HEIGHT) return NO_PICTURE;
    wanted = sub_area(area, crop::gps_rect(target.unit, area.width, area.height));
  }
  // A zero-size crop gives no picture here; read_back would report it as an error instead.
  if (wanted.width == 0 || wanted.height == 0) return NO_PICTURE;
  auto read = read_back(devices, slots.output, frame, wanted, out.bytes);
  if (!read) return fail_with(read.error());
  out.width = wanted.width;
  out.height = wanted.height;
  return true;
}

double now_ms(MirrorContext& ctx) {
  return ctx.clock->wall_ms();
}

void resolve_duplicates(std::map<WindowId, WindowClass>& table) {
  struct Seen {
    WindowId id;
    bool by_probe;
    std::uint8_t class_code;
  };
  std::vector<Seen> snapshot;
  // Counts come from a snapshot and the marks are applied only at the end, so settling one code
  // does not change the counts seen for another.
  for (const auto& [id, c] : table) snapshot.push_back({id, c.by_probe, c.class_code});
  std::vector<std::pair<WindowId, std::uint8_t>> marks;
  // Only codes 0-3 are settled; CLASS_G1000_UNKNOWN and CLASS_NONE may be shared by any number of
  // windows.
  for (std::uint8_t cls = 0; cls <= 3; ++cls) {
    std::size_t holders = 0;
    bool any_title = false;
    for (const auto& s : snapshot) {
      if (s.class_code != cls) continue;
      ++holders;
      any_title = any_title || !s.by_probe;
    }
    if (holders < 2) continue;
    // Windows decided by title keep their code. If any holder is titled, the probed holders drop
    // to CLASS_NONE. If all holders were probed, they become CLASS_G1000_UNKNOWN for codes up to
    // Mfd's, and CLASS_NONE above it.
    const std::uint8_t replacement = any_title                ? CLASS_NONE
                                     : cls <= MirrorUnit::Mfd ? CLASS_G1000_UNKNOWN
                                                              : CLASS_NONE;
    for (const auto& s : snapshot) {
      if (s.class_code == cls && s.by_probe) marks.emplace_back(s.id, replacement);
    }
  }
  for (const auto& [id, cls] : marks) table[id].class_code = cls;
}

std::uint8_t classify(MirrorContext& ctx, CaptureDevices& devices, WindowId window) {
  Desktop& desktop = *ctx.desktop;
  const auto client = window::client_rect_on_screen(desktop, window);
  // The aspect ratio decides GPS shapes without a capture; for example, 1024 x 740 gives about
  // 1.38, which is a Gps.
  if (!client || client->width < 600 || client->height < 250) return CLASS_NONE;
  const double r = static_cast<double>(client->width) / client->height;
  if (r >= 1.3 && r <= 1.47) return MirrorUnit::Gps;
  if (r >= 2.1 && r <= 2.6) return MirrorUnit::GpsSmall;
  // Only ratios strictly between 1.47 and 1.9 need a frame. The gaps below 1.3, from 1.9 up to
  // 2.1, and above 2.6 are CLASS_NONE.
  if (!(r > 1.47 && r < 1.9)) return CLASS_NONE;

  auto capture = start_capture(devices, window);
  if (!capture) return CLASS_NONE;
  MirrorClock& clock = *ctx.clock;
  const auto started = clock.now();
  std::unique_ptr<Frame> frame;
  // Waits on the context clock, so tests can run this poll on virtual time.
  for (;;) {
    frame = capture->source().try_next_frame();
    if (frame) break;
    if (clock.now() - started > PROBE_WAIT) return CLASS_NONE;
    clock.sleep_for(PROBE_POLL);
  }
  // The frame goes back to the pool before the capture stops.
  auto look = [&]() -> std::uint8_t {
    const Size content = frame->content_size();
    if (content.width == 0 || content.height == 0) return CLASS_NONE;
    const auto now_client = window::client_rect_on_screen(desktop, window);
    const auto bounds = desktop.frame_bounds(window);
    if (!now_client || !bounds) return CLASS_NONE;
    // The client rect is measured again because the window can move after the shape check.
    const Area area = client_in_frame(*now_client, *bounds, content);
    StagingSlot fresh;
    auto bytes = read_back(devices, fresh, *frame, area);
    if (!bytes) return CLASS_NONE;
    const std::size_t stride = std::size_t{area.width} * 4;
    const auto rect = crop::find_screen_rect(*bytes, area.width, area.height, stride);
    // With fewer than four bezel edges found, the window is not taken as a G1000.
    if (rect.edges < 4) return CLASS_NONE;
    // An all-dark screen cannot tell the units apart. Otherwise, a dark strip at the screen's left
    // means Mfd, and anything else means Pfd.
    if (crop::is_dark_screen(*bytes, stride, rect)) return CLASS_G1000_UNKNOWN;
    return crop::left_strip_dark(*bytes, stride, rect) ? MirrorUnit::Mfd : MirrorUnit::Pfd;
  };
  const std::uint8_t cls = look();
  frame.reset();
  return cls;
}

std::optional<FoundWindow> find_window(MirrorContext& ctx, CaptureDevices& devices,
                                       MirrorUnit unit) {
  Desktop& desktop = *ctx.desktop;
  // An MSFS pop-out found by title is returned without taking the table lock.
  if (auto popout = window::find_msfs_popout(desktop, unit)) return FoundWindow{*popout, true};
  const auto windows = window::list_windows(desktop, window::XPLANE_CLASS);
  // The lock is held until return, across every classify capture and poll sleep.
  std::lock_guard lk(ctx.WINDOW_CLASSES.mu);
  auto& table = ctx.WINDOW_CLASSES.table;
  std::set<WindowId> listed;
  for (const auto& w : windows) listed.insert(w.id);
  // Entries for windows no longer listed are dropped.
  std::erase_if(table, [&](const auto& entry) { return !listed.contains(entry.first); });

  for (const auto& w : windows) {
    const auto titled = window::unit_of_xplane_title(w.title);
    if (!titled) continue;
    auto it = table.find(w.id);
    // A title decision replaces a probe result, but an existing title entry keeps its decided_at.
    if (it == table.end() || it->second.by_probe) {
      table[w.id] = WindowClass{false, titled->code(), ctx.clock->now()};
    }
  }
  resolve_duplicates(table);

  for (const auto& w : windows) {
    auto it = table.find(w.id);
    if (it != table.end() && it->second.class_code == unit.code()) return FoundWindow{w.id, false};
  }

  // Titled windows are never probed, and probed ones are probed again only after REPROBE_AFTER.
  // Unknown windows are probed in list order, and the first settled match ends the search.
  for (const auto& w : windows) {
    auto it = table.find(w.id);
    if (it != table.end()) {
      if (!it->second.by_probe) continue;
      if (ctx.clock->now() - it->second.decided_at < REPROBE_AFTER) continue;
    }
    const std::uint8_t cls = classify(ctx, devices, w.id);
    table[w.id] = WindowClass{true, cls, ctx.clock->now()};
    // Settling runs before the match check, so a probe result that clashes with another window is
    // not returned.
    resolve_duplicates(table);
    if (table[w.id].class_code == unit.code()) return FoundWindow{w.id, false};
  }
  return std::nullopt;
}

}  // namespace capture
}  // namespace vantrel::screen_mirror
