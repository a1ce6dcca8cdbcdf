/*
 * Locates the instrument screen inside a BGRA picture and tests what it shows. find_screen_rect
 * scales the G1000 reference layout to the picture, then moves each edge to the black bezel found
 * on three scan lines and takes the median. gps_rect scales fixed fractions. The two dark tests
 * sample a luma grid inside a rectangle.
 */
#include "screen_mirror/crop.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vantrel::screen_mirror::crop {
namespace {

// The G1000 layout as fractions of its 1670 x 1043 reference picture.
constexpr double LEFT_FRACTION = 0.137125748502994;
constexpr double TOP_FRACTION = 0.05656759348034516;
constexpr double RIGHT_FRACTION = 0.862874251497006;
constexpr double BOTTOM_FRACTION = 0.8935762224352828;
// A single stray line cannot place an edge, because the median of up to three lines does.
constexpr double SCAN_LINES[] = {30, 50, 70};  // percent of the other side

std::uint32_t round_half_away(double v) {
  // Halves round away from zero; 1670 x LEFT_FRACTION is 229.0, which gives 229.
  return static_cast<std::uint32_t>(std::lround(v));
}

ScreenRect default_rect(std::uint32_t w, std::uint32_t h) {
  return {round_half_away(w * LEFT_FRACTION), round_half_away(h * TOP_FRACTION),
          round_half_away(w * RIGHT_FRACTION), round_half_away(h * BOTTOM_FRACTION), 0};
}

double luma(std::span<const std::uint8_t> px, std::size_t o) {
  // Rec. 601 weights in B, G, R byte order.
  return 0.299 * px[o + 2] + 0.587 * px[o + 1] + 0.114 * px[o];
}

// One line of an edge scan: position p lies at byte base + p * step.
struct Line {
  std::size_t base;
  std::size_t step;
};

// Scans from `start` towards `end` (exclusive) in direction `dir` for the
// first black pixel, then follows the black run: a bright pixel within
// 3 x margin is the edge, a longer run puts the edge a margin past its start.
std::optional<std::int64_t> scan(std::span<const std::uint8_t> px, Line line, std::int64_t start,
                                 std::int64_t end, int dir, std::int64_t margin) {
  auto black_at = [&](std::int64_t p) {
    return is_black(px, line.base + static_cast<std::size_t>(p) * line.step);
  };
  std::optional<std::int64_t> first;
  for (std::int64_t p = start; p != end; p += dir) {
    if (black_at(p)) {
      first = p;
      break;
    }
  }
  if (!first) return std::nullopt;
  const std::int64_t f = *first;
  for (std::int64_t q = f + dir; q != end; q += dir) {
    // Only 3 x margin steps past the first black pixel are checked. With margin 3 and dir +1 from
    // 200, pixels 201 to 209 are checked, and a bright pixel at 205 makes 205 the edge.
    if ((q - f) * dir > 3 * margin) break;
    if (!black_at(q)) return q;
  }
  // If the run stays black, the edge is placed margin past its start, floored at 0.
  return std::max<std::int64_t>(0, f + dir * margin);
}

// The found positions of one edge over its three lines.
std::optional<std::uint32_t> edge(std::span<const std::uint8_t> px, std::uint32_t size,
                                  std::uint32_t guess, std::uint32_t reach, int dir,
                                  std::int64_t margin, const Line (&lines)[3]) {
  const std::int64_t hi = static_cast<std::int64_t>(size) - 1;
  const std::int64_t g = guess;
  // The window runs from reach before the guess to reach past it, clamped into the picture. A
  // guess of 229 with reach 33 and dir +1 scans 196 to 262.
  const std::int64_t start = std::clamp<std::int64_t>(g - dir * std::int64_t{reach}, 0, hi);
  const std::int64_t end = std::clamp<std::int64_t>(g + dir * std::int64_t{reach}, 0, hi);
  std::vector<std::uint32_t> found;
  if (start == end) return std::nullopt;
  for (const auto& line : lines) {
    if (auto p = scan(px, line, start, end, dir, margin)) {
      found.push_back(static_cast<std::uint32_t>(*p));
    }
  }
  if (found.empty()) return std::nullopt;
  // With two hits, index size/2 picks the larger one.
  return median(std::move(found));
}

std::uint32_t cap(double v, std::uint32_t size) {
  return std::min(round_half_away(v), size);
}

}  // namespace

bool is_black(std::span<const std::uint8_t> px, std::size_t o) {
  return px[o] <= 3 && px[o + 1] <= 3 && px[o + 2] <= 3;
}

std::uint32_t median(std::vector<std::uint32_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

ScreenRect find_screen_rect(std::span<const std::uint8_t> px, std::uint32_t w, std::uint32_t h,
                            std::size_t stride) {
  const ScreenRect fallback = default_rect(w, h);
  // Small pictures, or buffers shorter than stride x height, keep the scaled reference layout.
  if (w < 100 || h < 100 || stride < std::size_t{w} * 4 || px.size() < std::size_t{h} * stride) {
    return fallback;
  }
  // Scales 5 pixels at the 1670-wide reference; a width of 835 gives 2.5, which rounds to 3.
  std::int64_t margin = std::lround(5.0 * w / 1670);
  if (margin < 3) margin = 2;
  // Each edge moves at most 2 percent of its side, truncated; a width of 1670 allows 33.
  const auto reach_x = static_cast<std::uint32_t>(2 / 100.0 * w);
  const auto reach_y = static_cast<std::uint32_t>(2 / 100.0 * h);

  Line rows[3];
  Line columns[3];
  for (int i = 0; i < 3; ++i) {
    const auto y = static_cast<std::size_t>(SCAN_LINES[i] / 100.0 * h);
    const auto x = static_cast<std::size_t>(SCAN_LINES[i] / 100.0 * w);
    rows[i] = {y * stride, 4};
    columns[i] = {x * 4, stride};
  }
  const auto left = edge(px, w, fallback.left, reach_x, +1, margin, rows);
  const auto right = edge(px, w, fallback.right, reach_x, -1, margin, rows);
  const auto top = edge(px, h, fallback.top, reach_y, +1, margin, columns);
  const auto bottom = edge(px, h, fallback.bottom, reach_y, -1, margin, columns);

  ScreenRect r;
  r.edges = !!left + !!right + !!top + !!bottom;
  r.left = left ? *left : fallback.left;
  r.top = top ? *top : fallback.top;
  // The reverse scans stop on the first screen pixel, so adding 1 makes these end bounds.
  r.right = right ? *right + 1 : fallback.right;
  r.bottom = bottom ? *bottom + 1 : fallback.bottom;
  // Any rectangle 50 pixels wide or tall, or less, gives way to the reference layout, whose edges
  // is 0.
  if (r.left + 50 < r.right && r.top + 50 < r.bottom) return r;
  return fallback;
}

ScreenRect gps_rect(MirrorUnit unit, std::uint32_t w, std::uint32_t h) {
  // Gps uses fractions over 1011 x 724 and every other unit fractions over 1011 x 440. cap keeps
  // each value within its side.
  if (unit == MirrorUnit::Gps) {
    return {cap(173 / 1011.0 * w, w), cap(60.9 / 724 * h, h), cap(843.8 / 1011 * w, w),
            cap(556 / 724.0 * h, h), 0};
  }
  return {cap(246 / 1011.0 * w, w), cap(52.3 / 440 * h, h), cap(797.5 / 1011 * w, w),
          cap(384.2 / 440 * h, h), 0};
}

bool is_dark_screen(std::span<const std::uint8_t> px, std::size_t stride, const ScreenRect& r) {
  // Unsigned 32-bit arithmetic on purpose: a reversed rectangle wraps far
  // out of the buffer and its samples are skipped.
  const std::uint32_t W = r.right - r.left;
  const std::uint32_t H = r.bottom - r.top;
  std::uint64_t counted = 0;
  std::uint64_t dark = 0;
  for (std::uint32_t i = 0; i < 24; ++i) {
    // The grid is 24 x 32 cell centres; H 480 puts the rows at top+10, top+30, and so on.
    const std::uint32_t y = r.top + H / 48 + H * i / 24;
    for (std::uint32_t j = 0; j < 32; ++j) {
      const std::uint32_t x = r.left + W / 64 + W * j / 32;
      const std::uint64_t o = std::uint64_t{y} * stride + std::uint64_t{x} * 4;
      if (o + 2 >= px.size()) continue;
      ++counted;
      if (luma(px, o) < 20) ++dark;
    }
  }
  return counted > 0 && dark * 100 >= counted * 95;
}

bool left_strip_dark(std::span<const std::uint8_t> px, std::size_t stride, const ScreenRect& r) {
  const double height = static_cast<double>(r.bottom) - r.top;
  const double width = static_cast<double>(r.right) - r.left;
  std::uint64_t counted = 0;
  std::uint64_t dark = 0;
  // Samples a 30 x 22 grid covering 15-44 percent of the height and 1-11.5 percent of the width.
  for (int row = 15; row <= 44; ++row) {
    const double yf = r.top + row / 100.0 * height;
    const std::uint64_t y = yf < 0 ? 0 : static_cast<std::uint64_t>(yf);
    for (int k = 2; k <= 23; ++k) {
      const double xf = r.left + k / 200.0 * width;
      const std::uint64_t x = xf < 0 ? 0 : static_cast<std::uint64_t>(xf);
      const std::uint64_t o = y * stride + x * 4;
      if (o + 2 >= px.size()) continue;
      ++counted;
      if (luma(px, o) < 45) ++dark;
    }
  }
  return counted > 0 && dark * 2 > counted;
}

}  // namespace vantrel::screen_mirror::crop
