// Pure picture tests on BGRA bytes (blue, green, red, alpha; 4 bytes a pixel)
// with a given row stride: where the G1000 screen sits inside a captured
// client area, the fixed screens of the GNS units, and whether a screen is
// off or shows the MFD's engine strip. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "screen_mirror/unit.hpp"

namespace vantrel::screen_mirror::crop {

// Right and bottom are exclusive; `edges` is how many of the four black
// edges the scans found (0 to 4).
struct ScreenRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t edges = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The G1000 screen inside a w x h area. Never reads outside `pixels`: an
// area under 100 either way, or a buffer shorter than h rows of `stride`
// bytes (or rows narrower than w pixels), gives the layout's default
// rectangle with 0 edges.
ScreenRect find_screen_rect(std::span<const std::uint8_t> pixels, std::uint32_t w, std::uint32_t h,
                            std::size_t stride);

// The fixed screen of a GNS unit (gps or gps-small) in a w x h area.
ScreenRect gps_rect(MirrorUnit unit, std::uint32_t w, std::uint32_t h);

// Whether the rectangle is almost all dark (a G1000 screen that is off).
bool is_dark_screen(std::span<const std::uint8_t> pixels, std::size_t stride, const ScreenRect& r);

// Whether the left strip of the rectangle is mostly dark (the MFD's engine
// strip).
bool left_strip_dark(std::span<const std::uint8_t> pixels, std::size_t stride, const ScreenRect& r);

// Internals, exposed for their own tests.
bool is_black(std::span<const std::uint8_t> pixels, std::size_t offset);
std::uint32_t median(std::vector<std::uint32_t> values);

}  // namespace vantrel::screen_mirror::crop
