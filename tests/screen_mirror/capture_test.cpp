/*
 * Drives the capture path against the fake desktop. start_capture opens a capture on a window,
 * next_frame pulls a frame while advancing virtual time, and grab_frame crops the unit's screen
 * out of that frame into tight 4-byte Pixels. The fixture keeps one set of staging slots and one
 * crop cache for a whole test, so grabs after the first reuse the found rectangle and the staging
 * textures; the tests count copies and staging creations to show this. Size changes, small areas
 * and platform faults are checked for whether they give an error or just no picture. read_back,
 * FrameSignal and now_ms are tested on their own.
 */
#include "screen_mirror/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "screen_mirror/fixture.hpp"

namespace vantrel::testing {
namespace {

namespace capture = sm::capture;

// slots and cache live as long as the test, so every grab in one test shares them; clearing cache
// makes the next grab search for the screen rectangle again.
struct CaptureTest : MirrorFixture {
  capture::StagingSlots slots;
  capture::CropCache cache;

  capture::Capture start(sm::WindowId id) {
    auto c = capture::start_capture(devices, id);
    EXPECT_TRUE(c) << c.error().describe();
    return std::move(*c);
  }
  // The picture, none, or the error, as grab_frame gives them.
  sm::PlatformResult<std::optional<capture::Pixels>> grab(capture::Capture& c, sm::WindowId id,
                                                          MirrorUnit unit, bool msfs = false) {
    // next_frame may advance the virtual clock by up to a second (100 steps of 10 ms) while it
    // waits for a frame.
    auto frame = next_frame(c);
    EXPECT_TRUE(frame);
    return grab_from(c, id, unit, msfs, *frame);
  }
  sm::PlatformResult<std::optional<capture::Pixels>> grab_from(capture::Capture& c, sm::WindowId id,
                                                               MirrorUnit unit, bool msfs,
                                                               const sm::Frame& frame) {
    capture::Pixels out;
    // A successful call yields a bool: true means out was filled, and false means this pass has no
    // picture. That maps to an engaged optional or an empty one; an error is passed on through
    // fail_with.
    auto got = capture::grab_frame(*ctx, devices, c, {id, unit, msfs}, frame, slots, cache, out);
    if (!got) return fail_with(got.error());
    if (!*got) return std::optional<capture::Pixels>{};
    return std::optional<capture::Pixels>{std::move(out)};
  }
  // Only the first three bytes of each 4-byte pixel are checked, in b, g, r order, so alpha is
  // ignored; an empty buffer passes.
  static bool all_pixels(const capture::Pixels& p, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    for (std::size_t i = 0; i < p.bytes.size(); i += 4)
      if (p.bytes[i] != b || p.bytes[i + 1] != g || p.bytes[i + 2] != r) return false;
    return true;
  }
};

// The G1000 screen of a 1670 x 1084 client in the fake's layout.
constexpr std::uint32_t SCREEN_W = 1441 - 229;
// Each edge is rounded before subtracting: 1084 x 932 / 1043 = 968.6 rounds to 969, and 1084 x 59
// / 1043 = 61.3 rounds to 61, so the height is 908 while the width is 1212.
const std::uint32_t SCREEN_H = static_cast<std::uint32_t>(std::lround(1084 * 932.0 / 1043)) -
                               static_cast<std::uint32_t>(std::lround(1084 * 59.0 / 1043));

TEST_F(CaptureTest, CropsTheScreenAtTheClientOffsetInsideTheFrame) {
  // Frame bounds that leave out the side and bottom borders but keep the
  // title bar: the client sits at (0, 31) in the frame.
  FakeWindow fw;
  fw.moving_square = false;
  fw.bounds_inset = {8, 0, 8, 8};
  const auto id = desktop->add(fw);
  auto c = start(id);
  auto got = grab(c, id, MirrorUnit::Pfd);
  ASSERT_TRUE(got) << got.error().describe();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->width, SCREEN_W);
  EXPECT_EQ((*got)->height, SCREEN_H);
  // Rows are tight: 1212 x 908 pixels at 4 bytes each is 4,401,984 bytes, with no row padding.
  EXPECT_EQ((*got)->bytes.size(), std::size_t{SCREEN_W} * SCREEN_H * 4);
  // The colour is given blue, green, red, the order all_pixels reads.
  EXPECT_TRUE(all_pixels(**got, 140, 170, 200)) << "only screen pixels, no bezel or frame";
}

TEST_F(CaptureTest, CropCacheIsReusedForThreeSecondsAndOneSlotServesASteadyArea) {
  const auto id = xplane(1670, 1084);
  auto c = start(id);
  ASSERT_TRUE(grab(c, id, MirrorUnit::Pfd));
  EXPECT_EQ(desktop->copies(), 2) << "the whole area once, then the screen";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(grab(c, id, MirrorUnit::Pfd));
  // Five more grabs add one copy each, because the cached rectangle skips the whole-area copy: 2 +
  // 5 = 7.
  EXPECT_EQ(desktop->copies(), 7);
  clock->advance(3s);
  // Advancing exactly 3 s is enough to make the cached rectangle stale.
  ASSERT_TRUE(grab(c, id, MirrorUnit::Pfd));
  EXPECT_EQ(desktop->copies(), 9) << "a rectangle older than 3 s is searched again";
  cache.clear();  // as a re-park does
  ASSERT_TRUE(grab(c, id, MirrorUnit::Pfd));
  EXPECT_EQ(desktop->copies(), 11);
  // Across all eight grabs only two staging sizes are created: the whole client area and the 1212
  // x 908 screen. Slots are kept and reused while the size holds.
  EXPECT_EQ(desktop->staging_creations(),
            (std::vector<sm::Size>{{1670, 1084}, {SCREEN_W, SCREEN_H}}));
}

TEST_F(CaptureTest, SizeChangeGivesOnePassWithoutAPicture) {
  // There is no bezel here. The expected width 671 is the fixed Gps layout's 844 - 173 for a
  // client 1011 wide.
  const auto id = xplane(1011, 724, "", Screen::Bright, false);
  auto c = start(id);
  auto first = grab(c, id, MirrorUnit::Gps);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 844u - 173);
  // Frames already in the pool keep the old size; let them go.
  while (auto stale = c.source().try_next_frame()) {
  }
  // After the resize the next frame's size differs from the capture's. The grab answers by
  // recreating once and giving no picture.
  desktop->change(id, [](FakeWindow& w) {
    w.width = 1516;
    w.height = 1086;
  });
  auto changed = grab(c, id, MirrorUnit::Gps);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(desktop->recreates(), 1);
  auto next = grab(c, id, MirrorUnit::Gps);
  ASSERT_TRUE(next && *next);
  // The layout scales with width: 843.8 / 1011 x 1516 rounds to 1265 and 173 / 1011 x 1516 rounds
  // to 259, giving 1006 pixels.
  EXPECT_EQ((*next)->width, std::lround(843.8 / 1011 * 1516) - std::lround(173.0 / 1011 * 1516));
}

TEST_F(CaptureTest, SmallAreasGiveNoPictureAndNoError) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    MirrorUnit unit;
  };
  // Each area gives a successful grab with no picture, not an error.
  for (const Case c :
       {Case{"99 wide", 99, 400, MirrorUnit::Pfd}, Case{"99 high", 400, 99, MirrorUnit::Mfd},
        Case{"GNS 599 wide", 599, 430, MirrorUnit::Gps},
        Case{"GNS 249 high", 700, 249, MirrorUnit::GpsSmall}}) {
    SCOPED_TRACE(c.name);
    const auto id = xplane(c.w, c.h);
    auto cap = start(id);
    auto got = grab(cap, id, c.unit);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
}

TEST_F(CaptureTest, MsfsPopoutsAreReadWhole) {
  // With the msfs flag the whole client area is returned uncropped, so the picture matches the
  // window's 1024 x 768.
  FakeWindow fw{.class_name = "AceApp", .title = "AS1000_PFD", .width = 1024, .height = 768};
  const auto id = desktop->add(fw);
  auto c = start(id);
  auto got = grab(c, id, MirrorUnit::Pfd, true);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->width, 1024u);
  EXPECT_EQ((*got)->height, 768u);
}

TEST_F(CaptureTest, PlatformFaultsGiveErrorsOrNoPicture) {
  const auto id = xplane(1670, 1084);
  auto c = start(id);

  // A copy fault surfaces as an error whose describe() gives the message followed by the code in
  // hex.
  desktop->set_faults([](Faults& f) { f.copy = sm::PlatformError{0x887a0005, "device removed"}; });
  auto failed = grab(c, id, MirrorUnit::Pfd);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().describe(), "device removed (0x887a0005)");

  // Assigning a fresh Faults drops the earlier copy fault, so only the bounds fault is active.
  // Missing frame bounds give no picture rather than an error.
  desktop->set_faults([](Faults& f) { f = Faults{.frame_bounds = true}; });
  auto no_bounds = grab(c, id, MirrorUnit::Pfd);
  ASSERT_TRUE(no_bounds);
  EXPECT_FALSE(*no_bounds);

  desktop->set_faults([](Faults& f) { f = Faults{.zero_size_frames = true}; });
  // Drains frames made before the fault, so the next frame pulled is zero-sized.
  while (auto stale = c.source().try_next_frame()) {
  }
  auto zero = grab(c, id, MirrorUnit::Pfd);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);

  desktop->set_faults([](Faults& f) { f = Faults{}; });
  // The frame is taken while the window still exists; grabbing it after removal gives no picture,
  // not an error.
  auto frame = next_frame(c);
  desktop->remove(id);
  auto vanished = grab_from(c, id, MirrorUnit::Pfd, false, *frame);
  ASSERT_TRUE(vanished);
  EXPECT_FALSE(*vanished);
}

TEST_F(CaptureTest, ReadBackCopiesPitchedRowsTight) {
  const auto id = xplane(400, 300, "", Screen::Noise, false);
  auto c = start(id);
  auto frame = next_frame(c);
  ASSERT_TRUE(frame);
  const auto size = frame->content_size();
  capture::StagingSlot whole, part;
  auto all = capture::read_back(devices, whole, *frame, {0, 0, size.width, size.height});
  ASSERT_TRUE(all);
  auto sub = capture::read_back(devices, part, *frame, {10, 40, 100, 50});
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 100u * 50 * 4);
  for (std::uint32_t row = 0; row < 50; ++row) {
    // The whole-frame read is tight too, so row y of the sub-rectangle starts at byte ((40 + y) x
    // width + 10) x 4 in it.
    const auto* want = all->data() + ((40 + row) * size.width + 10) * 4;
    // Each sub row is 100 pixels x 4 = 400 bytes, with no padding from the frame's pitch.
    ASSERT_EQ(0, std::memcmp(sub->data() + row * 400, want, 400)) << "row " << row;
  }
  // The slot is reused for the same size and made anew for another.
  ASSERT_TRUE(capture::read_back(devices, part, *frame, {0, 0, 100, 50}));
  ASSERT_TRUE(capture::read_back(devices, part, *frame, {0, 0, 101, 50}));
  // There are three creations: one for whole, one for part's first 100 x 50 read (reused by the
  // second), and one for 101 x 50.
  EXPECT_EQ(desktop->staging_creations().size(), 3u);
  // A rectangle running 5 pixels past the right edge fails instead of being clipped.
  EXPECT_FALSE(capture::read_back(devices, part, *frame, {size.width - 5, 0, 10, 10}));
}

TEST_F(CaptureTest, FrameSignalWaitsAtMost250Milliseconds) {
  capture::FrameSignal signal;
  const auto before = clock->elapsed();
  // With nothing set, wait gives false after the full 250 ms of virtual time.
  EXPECT_FALSE(signal.wait(*clock));
  EXPECT_EQ(clock->elapsed() - before, 250ms);
  signal.set();
  EXPECT_TRUE(signal.wait(*clock));
  // A signal set before the wait returns true at once, with no time passing.
  EXPECT_EQ(clock->elapsed() - before, 250ms);
  EXPECT_FALSE(signal.wait(*clock)) << "the flag is cleared by a wait";
}

TEST_F(CaptureTest, NowMsIsWallClockMilliseconds) {
  // now_ms reads the context's fake clock, which starts at START_WALL_MS.
  EXPECT_EQ(capture::now_ms(*ctx), FakeMirrorClock::START_WALL_MS);
  const double real = sm::system_clock()->wall_ms();
  const double expected =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The real clock's wall_ms must agree with std::chrono::system_clock within one second.
  EXPECT_NEAR(real, expected, 1000);
}

}  // namespace
}  // namespace vantrel::testing
