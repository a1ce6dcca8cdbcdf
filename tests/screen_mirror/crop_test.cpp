#include "screen_mirror/crop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vantrel::screen_mirror::crop {
namespace {

// A w x h BGRA picture of one colour, with helpers to paint rectangles.
struct Picture {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Picture(std::uint32_t width, std::uint32_t height, std::uint8_t grey = 200)
      : w(width), h(height), px(std::size_t{width} * height * 4, grey) {}
  void fill(std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b, std::uint8_t v) {
    for (auto y = std::max<std::int64_t>(t, 0); y < std::min<std::int64_t>(b, h); ++y)
      for (auto x = std::max<std::int64_t>(l, 0); x < std::min<std::int64_t>(r, w); ++x)
        for (int c = 0; c < 3; ++c) px[(y * w + x) * 4 + c] = v;
  }
  // A screen (l, t, r, b) with a black frame `frame` pixels wide around it.
  void bezel(std::uint32_t l, std::uint32_t t, std::uint32_t r, std::uint32_t b,
             std::uint32_t frame = 3) {
    fill(std::int64_t{l} - frame, std::int64_t{t} - frame, std::int64_t{r} + frame,
         std::int64_t{b} + frame, 0);
    fill(l, t, r, b, 220);
  }
  std::size_t stride() const { return std::size_t{w} * 4; }
  ScreenRect find() const { return find_screen_rect(px, w, h, stride()); }
};

TEST(CropTest, AreaWithoutBlackGivesTheLayoutWithNoEdges) {
  Picture p(1670, 1043);
  EXPECT_EQ(p.find(), (ScreenRect{229, 59, 1441, 932, 0}));
}

TEST(CropTest, TooSmallOrShortBuffersGiveTheDefaultWithoutReading) {
  // An empty buffer: any read would show under ASan.
  std::vector<std::uint8_t> none;
  EXPECT_EQ(find_screen_rect(none, 99, 500, 99 * 4), (ScreenRect{14, 28, 85, 447, 0}));
  EXPECT_EQ(find_screen_rect(none, 500, 99, 500 * 4).edges, 0u);
  // One row short, and rows narrower than the width.
  Picture p(400, 300);
  p.bezel(60, 20, 340, 270);
  std::vector<std::uint8_t> short_rows(p.px.begin(), p.px.end() - 1);
  EXPECT_EQ(find_screen_rect(short_rows, 400, 300, 1600).edges, 0u);
  EXPECT_EQ(find_screen_rect(p.px, 400, 300, 1596).edges, 0u);
}

// A bezel with a 3-px frame at the layout's place in three client sizes:
// every edge lands on the first bright pixel inside the frame.
TEST(CropTest, ThreePixelFrameAtSeveralSizes) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{1301, 844}, Case{1670, 1084}, Case{2997, 1946}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto l = static_cast<std::uint32_t>(std::lround(c.w * 229.0 / 1670));
    const auto t = static_cast<std::uint32_t>(std::lround(c.h * 59.0 / 1043));
    const auto r = static_cast<std::uint32_t>(std::lround(c.w * 1441.0 / 1670));
    const auto b = static_cast<std::uint32_t>(std::lround(c.h * 932.0 / 1043));
    // Off the layout by a few pixels, still inside the scan reach.
    Picture p(c.w, c.h);
    p.bezel(l + 4, t - 3, r - 5, b + 2);
    EXPECT_EQ(p.find(), (ScreenRect{l + 4, t - 3, r - 5, b + 2, 4}));
  }
}

TEST(CropTest, LongBlackRunPutsTheEdgeAMarginPastItsStart) {
  // 1670 wide: margin 5, so a run longer than 15 pixels gives f + 5.
  Picture p(1670, 1043);
  p.bezel(229, 59, 1441, 932);
  p.fill(229, 59, 260, 932, 0);    // the screen's left part is black
  p.fill(1410, 59, 1441, 932, 0);  // and its right part
  const auto r = p.find();
  EXPECT_EQ(r.left, 226u + 5);
  EXPECT_EQ(r.right, 1443u - 5 + 1);
  EXPECT_EQ(r.edges, 4u);
}

TEST(CropTest, TwoOfThreeLinesGiveTheLargerPosition) {
  Picture p(1670, 1043);
  p.bezel(229, 59, 1441, 932);
  // Rows at 30 %, 50 % and 70 % of 1043: 312, 521, 730. Move the frame's
  // left side on row 312 to start at 231 and clear it on row 730.
  p.fill(226, 312, 229, 313, 220);
  p.fill(228, 312, 231, 313, 0);
  p.fill(226, 730, 229, 731, 200);
  EXPECT_EQ(p.find().left, 231u);
}

// The boundary rows of the layout arithmetic: 835 wide puts the default
// left at 114 (835 x 0.137125748502994 = 114.4999...), and 170 high puts
// the 70 % scan row at 118 (0.7 x 170 = 118.999...).
TEST(CropTest, BoundaryArithmeticOfTheLayout) {
  Picture p(835, 170);
  EXPECT_EQ(p.find().left, 114u);
  EXPECT_EQ(p.find().edges, 0u);
  // Rows 51, 85 and 118 are scanned, 119 is not: a frame on row 118 only
  // gives a left edge; one on 119 only gives none.
  Picture on(835, 170);
  on.fill(112, 118, 115, 119, 0);
  EXPECT_EQ(on.find().edges, 1u);
  EXPECT_EQ(on.find().left, 115u);
  Picture off(835, 170);
  off.fill(112, 119, 115, 120, 0);
  EXPECT_EQ(off.find().edges, 0u);
}

TEST(CropTest, GpsRects) {
  EXPECT_EQ(gps_rect(MirrorUnit::Gps, 1011, 724), (ScreenRect{173, 61, 844, 556, 0}));
  EXPECT_EQ(gps_rect(MirrorUnit::GpsSmall, 1011, 440), (ScreenRect{246, 52, 798, 384, 0}));
  const auto small = gps_rect(MirrorUnit::Gps, 3, 2);
  EXPECT_LE(small.right, 3u);
  EXPECT_LE(small.bottom, 2u);
}

TEST(CropTest, DarkScreenAndLeftStrip) {
  const ScreenRect r{100, 50, 500, 350, 4};
  Picture black(600, 400);
  black.fill(100, 50, 500, 350, 0);
  EXPECT_TRUE(is_dark_screen(black.px, black.stride(), r));

  // 94 % of the 24 x 32 samples dark: the last two sample columns of 32
  // bright (6.25 %) is too much; check the count directly with columns.
  Picture mostly(600, 400);
  mostly.fill(100, 50, 500, 350, 0);
  // Sample columns j = 30, 31 sit at x = 100 + 6 + 12.5 j: 481 and 493.
  mostly.fill(475, 50, 500, 350, 200);
  EXPECT_FALSE(is_dark_screen(mostly.px, mostly.stride(), r));
  // One bright sample column of 32 (3.1 %): still dark.
  Picture one(600, 400);
  one.fill(100, 50, 500, 350, 0);
  one.fill(490, 50, 500, 350, 200);
  EXPECT_TRUE(is_dark_screen(one.px, one.stride(), r));

  // The MFD's engine strip: the left 11.5 % dark in rows 15-44 %.
  Picture strip(600, 400);
  strip.fill(100, 50, 500, 350, 220);
  strip.fill(100, 50 + 45, 100 + 47, 50 + 134, 10);
  EXPECT_TRUE(left_strip_dark(strip.px, strip.stride(), r));
  EXPECT_FALSE(is_dark_screen(strip.px, strip.stride(), r));
  Picture bright(600, 400);
  EXPECT_FALSE(left_strip_dark(bright.px, bright.stride(), r));
}

TEST(CropTest, DarkTestsSkipSamplesOutsideTheBuffer) {
  std::vector<std::uint8_t> none;
  EXPECT_FALSE(is_dark_screen(none, 400, ScreenRect{0, 0, 100, 100, 0}));
  EXPECT_FALSE(left_strip_dark(none, 400, ScreenRect{0, 0, 100, 100, 0}));
}

TEST(CropTest, Median) {
  EXPECT_EQ(median({7}), 7u);
  EXPECT_EQ(median({9, 4}), 9u);
  EXPECT_EQ(median({5, 1, 3}), 3u);
}

}  // namespace
}  // namespace vantrel::screen_mirror::crop
