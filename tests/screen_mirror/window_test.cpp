/*
 * Tests how a unit's window is chosen and handled. A unit is found first by an exact window title.
 * Failing that, a timed probe captures frames and classifies the window by its shape and picture,
 * and the probe's result goes into a class table. Windows that claim the same unit are settled
 * against one another, stale table entries are pruned, and a window is probed again only after 5
 * s. Further tests check whether a unit's pop-out is open, parking off screen, fitting to the
 * unit's size, the usability check, and MirrorUnit's name parsing.
 */
#include "screen_mirror/window.hpp"

#include <gtest/gtest.h>

#include "screen_mirror/capture.hpp"
#include "screen_mirror/fixture.hpp"

namespace vantrel::testing {
namespace {

namespace window = sm::window;
namespace capture = sm::capture;
using FoundWindow = capture::FoundWindow;

using WindowTest = MirrorFixture;

TEST_F(WindowTest, ListsVisibleWindowsOfTheExactClassTopFirst) {
  const auto low = xplane(800, 600, "a");
  // A hidden window, and one whose class only starts with "X-System", must both be left out.
  const auto hidden = desktop->add(FakeWindow{.title = "b", .visible = false});
  const auto other = desktop->add(FakeWindow{.class_name = "X-System2", .title = "c"});
  const auto top = xplane(800, 600, "d");
  (void)hidden;
  (void)other;
  // Only visible windows of exactly this class are listed, the most recently added (top) first.
  EXPECT_EQ(window::list_windows(*desktop, "X-System"),
            (std::vector<window::WindowInfo>{{top, "d"}, {low, "a"}}));
}

TEST_F(WindowTest, MsfsWindowsAreFoundByExactTitle) {
  xplane(1670, 1084, "pilot-1000");
  // The trailing space means this title does not match, so the search falls back to the titled
  // window beneath it.
  desktop->add(FakeWindow{.class_name = "AceApp", .title = "AS1000_PFD "});
  EXPECT_EQ(find(MirrorUnit::Pfd), (FoundWindow{desktop->top_windows().back().id, false}));

  const auto popout = desktop->add(FakeWindow{.class_name = "AceApp", .title = "AS1000_PFD"});
  const auto main = desktop->add(
      FakeWindow{.class_name = "AceApp", .title = "Microsoft Flight Simulator - 1.37"});
  // An exact title match wins over the titled window, and the second member is true for this
  // pop-out match.
  EXPECT_EQ(find(MirrorUnit::Pfd), (FoundWindow{popout, true}));
  // A pop-out title answers only for its own unit.
  EXPECT_EQ(window::find_msfs_popout(*desktop, MirrorUnit::Mfd), std::nullopt);
  EXPECT_EQ(window::find_msfs_popout(*desktop, MirrorUnit::Gps), std::nullopt);
  EXPECT_EQ(window::find_msfs_main_window(*desktop), main);
}

TEST_F(WindowTest, TitlesDecideAndWinOverProbes) {
  const auto probed = xplane(1670, 1084);
  const auto titled = xplane(1670, 1084, "pilot-1000");
  const auto gps = xplane(1011, 724, "pilot-530");
  EXPECT_EQ(find(MirrorUnit::Pfd), (FoundWindow{titled, false}));
  // A matching title ends the search before any probe starts a capture.
  EXPECT_EQ(desktop->captures_started(), 0) << "the table answers before any probe";
  EXPECT_EQ(find(MirrorUnit::Gps), (FoundWindow{gps, false}));

  // An mfd search probes the untitled window, which looks like a pfd too:
  // the title wins and the probed one is set aside.
  EXPECT_EQ(find(MirrorUnit::Mfd), std::nullopt);
  ASSERT_TRUE(entry(probed));
  EXPECT_EQ(entry(probed)->class_code, sm::CLASS_NONE);
  EXPECT_TRUE(entry(probed)->by_probe);
  EXPECT_EQ(entry(titled)->class_code, MirrorUnit::Pfd);
  EXPECT_FALSE(entry(titled)->by_probe);
  EXPECT_EQ(desktop->captures_running(), 0);
}

TEST_F(WindowTest, TwoProbedLookAlikesAreBothSetAsideUntilAReprobe) {
  const auto first = xplane(1670, 1084);
  EXPECT_EQ(find(MirrorUnit::Pfd), (FoundWindow{first, false}));
  const auto second = xplane(1670, 1084);
  // The mfd search probes only the new window; both now claim pfd.
  EXPECT_EQ(find(MirrorUnit::Mfd), std::nullopt);
  EXPECT_EQ(entry(first)->class_code, sm::CLASS_G1000_UNKNOWN);
  EXPECT_EQ(entry(second)->class_code, sm::CLASS_G1000_UNKNOWN);
  // An unknown class matches neither unit, so the Pfd search finds nothing.
  EXPECT_EQ(find(MirrorUnit::Pfd), std::nullopt);
  // Yet an unknown class counts as an open pop-out for both Pfd and Mfd, but not for Gps.
  EXPECT_TRUE(window::popout_is_open(*ctx, MirrorUnit::Pfd));
  EXPECT_TRUE(window::popout_is_open(*ctx, MirrorUnit::Mfd));
  EXPECT_FALSE(window::popout_is_open(*ctx, MirrorUnit::Gps));

  // Once the second window is gone and 5 s have passed, a probe decides.
  desktop->remove(second);
  clock->advance(5s);
  EXPECT_EQ(find(MirrorUnit::Pfd), (FoundWindow{first, false}));
  // Pruning happens during a search: an entry of a window no longer listed is removed.
  EXPECT_FALSE(entry(second)) << "entries of windows no longer listed are pruned";
}

TEST_F(WindowTest, ReprobeOnlyAfterFiveWholeSeconds) {
  const auto silent = xplane(1670, 1084);
  // With fps at 0 the probe waits for frames that never come, and it costs virtual time.
  desktop->change(silent, [](FakeWindow& w) { w.fps = 0; });
  const auto before = clock->elapsed();
  EXPECT_EQ(find(MirrorUnit::Pfd), std::nullopt);
  const auto cost = clock->elapsed() - before;
  EXPECT_GT(cost, 800ms);
  // The bounds place that cost at about 820 ms of virtual time.
  EXPECT_LE(cost, 840ms) << "a probe without frames costs about 820 ms";
  EXPECT_EQ(entry(silent)->class_code, sm::CLASS_NONE);
  EXPECT_EQ(desktop->captures_running(), 0);

  clock->advance(4999ms);
  EXPECT_EQ(find(MirrorUnit::Pfd), std::nullopt);
  // At 4999 ms the entry is still fresh, so no new capture is started.
  EXPECT_EQ(desktop->captures_started(), 1);
  clock->advance(1ms);
  EXPECT_EQ(find(MirrorUnit::Pfd), std::nullopt);
  // At exactly 5000 ms the window is probed again.
  EXPECT_EQ(desktop->captures_started(), 2);
}

struct ClassCase {
  const char* name;
  std::uint32_t w, h;
  Screen screen = Screen::Bright;
  bool bezel = true;
  std::function<void(FakeDesktop&, sm::WindowId)> setup;
  // Holds either a MirrorUnit value or one of the CLASS_ constants.
  std::uint8_t expected;
};

TEST_F(WindowTest, ClassifiesByShapeAndPicture) {
  auto no_frames = [](FakeDesktop& d, sm::WindowId id) {
    d.change(id, [](FakeWindow& w) { w.fps = 0; });
  };
  // Turns a fault setter into a setup step that installs the faults.
  auto fault = [](void (*f)(Faults&)) {
    return [f](FakeDesktop& d, sm::WindowId) { d.set_faults(f); };
  };
  // A shape below 600 wide or 250 high is never a unit. Width-to-height ratios from 1.3 to 1.47
  // give Gps, and ratios from 2.1 to 2.6 give GpsSmall; 1.29 and 1.9 fall outside both. A
  // 1670x1084 window with a bezel is told apart by its picture. Every failure along the way gives
  // CLASS_NONE.
  const ClassCase cases[] = {
      {"599x400 is never a unit", 599, 400, Screen::Bright, true, {}, sm::CLASS_NONE},
      {"600x249 is never a unit", 600, 249, Screen::Bright, true, {}, sm::CLASS_NONE},
      {"ratio 1.3", 1300, 1000, Screen::Bright, true, {}, MirrorUnit::Gps},
      {"ratio 1.47", 1470, 1000, Screen::Bright, true, {}, MirrorUnit::Gps},
      {"ratio 2.1", 2100, 1000, Screen::Bright, true, {}, MirrorUnit::GpsSmall},
      {"ratio 2.6", 2600, 1000, Screen::Bright, true, {}, MirrorUnit::GpsSmall},
      {"ratio 1.9", 1900, 1000, Screen::Bright, true, {}, sm::CLASS_NONE},
      {"ratio 1.29", 1290, 1000, Screen::Bright, true, {}, sm::CLASS_NONE},
      {"bright G1000", 1670, 1084, Screen::Bright, true, {}, MirrorUnit::Pfd},
      {"G1000 with engine strip", 1670, 1084, Screen::DarkLeftStrip, true, {}, MirrorUnit::Mfd},
      {"G1000 that is off", 1670, 1084, Screen::Dark, true, {}, sm::CLASS_G1000_UNKNOWN},
      {"G1000 shape without a bezel", 1670, 1084, Screen::Bright, false, {}, sm::CLASS_NONE},
      {"frames never come", 1670, 1084, Screen::Bright, true, no_frames, sm::CLASS_NONE},
      {"zero-size frames", 1670, 1084, Screen::Bright, true,
       fault([](Faults& f) { f.zero_size_frames = true; }), sm::CLASS_NONE},
      {"capture refused", 1670, 1084, Screen::Bright, true, fault([](Faults& f) {
         f.start_capture = sm::PlatformError{5, "Access is denied."};
       }),
       sm::CLASS_NONE},
      {"read-back fails", 1670, 1084, Screen::Bright, true, fault([](Faults& f) {
         f.copy = sm::PlatformError{7, "gone"};
       }),
       sm::CLASS_NONE},
      {"frame bounds fail", 1670, 1084, Screen::Bright, true,
       fault([](Faults& f) { f.frame_bounds = true; }), sm::CLASS_NONE},
      {"client area fails", 1670, 1084, Screen::Bright, true,
       fault([](Faults& f) { f.client_area = true; }), sm::CLASS_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any faults left over from the previous case's setup.
    desktop->set_faults([](Faults& f) { f = Faults{}; });
    const auto id = xplane(c.w, c.h, "", c.screen, c.bezel);
    if (c.setup) c.setup(*desktop, id);
    EXPECT_EQ(capture::classify(*ctx, devices, id), c.expected);
    // Whatever the outcome, the probe must leave no capture running.
    EXPECT_EQ(desktop->captures_running(), 0) << "the probe's capture is stopped";
    desktop->remove(id);
  }
}

TEST_F(WindowTest, ResolveDuplicates) {
  const auto t0 = clock->now();
  // Each entry holds whether the class came from a probe, the class code, and a time.
  std::map<sm::WindowId, sm::WindowClass> table{
      {1, {false, MirrorUnit::Gps, t0}},      // titled gps
      {2, {true, MirrorUnit::Gps, t0}},       // probed gps: set aside as 5
      {3, {true, MirrorUnit::Mfd, t0 + 1s}},  // two probed mfds: both 4
      {4, {true, MirrorUnit::Mfd, t0}},
      {5, {true, MirrorUnit::GpsSmall, t0}},  // two probed gps-small: both 5
      {6, {true, MirrorUnit::GpsSmall, t0}},
      {7, {true, MirrorUnit::Pfd, t0}},  // alone: kept
  };
  // A titled entry wins over a probed entry of the same unit, which becomes CLASS_NONE. When
  // probed entries share Pfd or Mfd, all of them become CLASS_G1000_UNKNOWN; when they share
  // GpsSmall, all become CLASS_NONE. An entry that is alone is kept.
  capture::resolve_duplicates(table);
  EXPECT_EQ(table[1], (sm::WindowClass{false, MirrorUnit::Gps, t0}));
  EXPECT_EQ(table[2], (sm::WindowClass{true, sm::CLASS_NONE, t0}));
  // Only the class code changes: the probe flag and the time are kept.
  EXPECT_EQ(table[3], (sm::WindowClass{true, sm::CLASS_G1000_UNKNOWN, t0 + 1s}));
  EXPECT_EQ(table[4].class_code, sm::CLASS_G1000_UNKNOWN);
  EXPECT_EQ(table[5].class_code, sm::CLASS_NONE);
  EXPECT_EQ(table[6].class_code, sm::CLASS_NONE);
  EXPECT_EQ(table[7].class_code, MirrorUnit::Pfd);
}

TEST_F(WindowTest, PopoutIsOpenNeitherProbesNorPrunes) {
  const auto titled = xplane(1011, 440, "copilot-430");
  // The "copilot-430" title alone marks GpsSmall as open.
  EXPECT_TRUE(window::popout_is_open(*ctx, MirrorUnit::GpsSmall));
  EXPECT_FALSE(window::popout_is_open(*ctx, MirrorUnit::Gps));
  xplane(1670, 1084);
  // An untitled look-alike is not probed here, so it does not count.
  EXPECT_FALSE(window::popout_is_open(*ctx, MirrorUnit::Pfd));
  EXPECT_EQ(desktop->captures_started(), 0);
  (void)titled;
  desktop->add(FakeWindow{.class_name = "AceApp", .title = "AS1000_MFD"});
  // A pop-out title opens its unit without any probe.
  EXPECT_TRUE(window::popout_is_open(*ctx, MirrorUnit::Mfd));
}

TEST_F(WindowTest, ParkMovesOnlyWindowsOnAMonitor) {
  // With two monitors, the second lies left of the first.
  desktop->set_monitors({{0, 200, 1920, 1280}, {-1920, 0, 0, 1080}});
  const auto id = xplane(1670, 1084);
  EXPECT_TRUE(window::park_offscreen(*desktop, id));
  // A window lying on a monitor is moved to x = -20000, and the call returns true.
  EXPECT_EQ(desktop->moves(), (std::vector<Move>{{id, -20000, 300}}));
  // A window that is already off every monitor is left alone and gives false.
  EXPECT_FALSE(window::park_offscreen(*desktop, id)) << "already parked";
  EXPECT_EQ(desktop->moves().size(), 1u);

  // Back on the second monitor: parked again.
  desktop->change(id, [](FakeWindow& w) { w.x = -1000; });
  EXPECT_TRUE(window::park_offscreen(*desktop, id));

  desktop->change(id, [](FakeWindow& w) { w.x = 100; });
  desktop->set_faults([](Faults& f) { f.move = true; });
  // A failed move gives false.
  EXPECT_FALSE(window::park_offscreen(*desktop, id));
  desktop->set_faults([](Faults& f) { f.move = false; });
  desktop->set_monitors({});
  // With no monitors at all, nothing lies on one, so nothing is moved.
  EXPECT_FALSE(window::park_offscreen(*desktop, id));
  EXPECT_EQ(desktop->moves().size(), 2u);
  // An unknown window id gives false.
  EXPECT_FALSE(window::park_offscreen(*desktop, 0x777));
}

TEST_F(WindowTest, FitSizeAddsTheFrameToTheClientSize) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    MirrorUnit unit;
    bool msfs;
    std::optional<sm::Size> client;  // none: not resized
  };
  // Only a window that is too small, or whose shape is off, gets resized. For the 1670x1084 units,
  // 1300x844 is within 1 % of the shape and is kept; 1000x700 grows to 1670x1084; 2400x1000 keeps
  // its width and takes height 2400 × 1084 / 1670 ≈ 1557.8, so 1558.
  const Case cases[] = {
      {"G1000 within 1 %", 1300, 844, MirrorUnit::Pfd, false, std::nullopt},
      {"G1000 too small", 1000, 700, MirrorUnit::Mfd, false, sm::Size{1670, 1084}},
      {"G1000 wide", 2400, 1000, MirrorUnit::Pfd, false, sm::Size{2400, 1558}},
      {"GNS 530 fits", 1011, 724, MirrorUnit::Gps, false, std::nullopt},
      {"GNS 430 small", 500, 300, MirrorUnit::GpsSmall, false, sm::Size{1011, 440}},
      {"MSFS 4:3 but narrow", 800, 600, MirrorUnit::Pfd, true, sm::Size{1024, 768}},
      {"MSFS fits", 1024, 768, MirrorUnit::Mfd, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = xplane(c.w, c.h);
    const auto before = desktop->resizes().size();
    EXPECT_EQ(window::fit_size(*desktop, id, c.unit, c.msfs), c.client.has_value());
    if (c.client) {
      ASSERT_EQ(desktop->resizes().size(), before + 1);
      // The fake's frame is 8 + 8 wide and 31 + 8 high.
      EXPECT_EQ(desktop->resizes().back(),
                (Resize{id, c.client->width + 16, c.client->height + 39}));
      EXPECT_EQ(desktop->window(id).width, c.client->width);
      EXPECT_EQ(desktop->window(id).height, c.client->height);
    } else {
      EXPECT_EQ(desktop->resizes().size(), before);
    }
  }
  const auto id = xplane(1000, 700);
  desktop->set_faults([](Faults& f) { f.resize = true; });
  // A failed resize gives false.
  EXPECT_FALSE(window::fit_size(*desktop, id, MirrorUnit::Pfd, false));
  desktop->set_faults([](Faults& f) { f.client_area = true; });
  // Without a client area, the frame cannot be measured, so the call also gives false.
  EXPECT_FALSE(window::fit_size(*desktop, id, MirrorUnit::Pfd, false));
}

TEST_F(WindowTest, UsableWhileItExistsAndIsNotMinimised) {
  const auto id = xplane(800, 600);
  EXPECT_TRUE(window::is_usable(*desktop, id));
  // A window that still exists but is iconic is no longer usable.
  desktop->change(id, [](FakeWindow& w) { w.iconic = true; });
  EXPECT_FALSE(window::is_usable(*desktop, id));
  desktop->remove(id);
  EXPECT_FALSE(window::is_usable(*desktop, id));
}

TEST(MirrorUnitTest, NamesAreExact) {
  EXPECT_EQ(MirrorUnit::from_name("gps-small"), MirrorUnit(MirrorUnit::GpsSmall));
  EXPECT_EQ(MirrorUnit::from_name("pfd"), MirrorUnit(MirrorUnit::Pfd));
  // Names must match exactly: both case and trailing spaces count.
  EXPECT_EQ(MirrorUnit::from_name("PFD"), std::nullopt);
  EXPECT_EQ(MirrorUnit::from_name("gps "), std::nullopt);
  // fmt() gives the value's name as written, while path_name() gives the lower-case form.
  EXPECT_EQ(MirrorUnit(MirrorUnit::GpsSmall).fmt(), "GpsSmall");
  EXPECT_EQ(MirrorUnit(MirrorUnit::Mfd).path_name(), "mfd");
}

}  // namespace
}  // namespace vantrel::testing
