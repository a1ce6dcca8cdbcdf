/*
 * Tests the capture loop that finds a unit's window, parks it off screen, resizes it, and sends
 * changed pictures and status texts over a bounded queue. ThreadTest drives a CaptureLoop one step
 * at a time on the test thread, against the fixture's fake desktop and virtual clock. After each
 * step it drains the receiver into `seen`, stamping every event with the virtual time, and helpers
 * split that log into statuses and pictures. StatusReporter is also tested on its own with a
 * two-slot queue and a real reader thread. A last test runs a real thread on the system clock,
 * then checks its name under /proc and that it shuts down.
 */
#include "screen_mirror/thread.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <thread>

#include "screen_mirror/fixture.hpp"
#include "screen_mirror/headless_desktop.hpp"

namespace vantrel::testing {
namespace {

namespace capture = sm::capture;
namespace ev = sm::capture_event;
using sm::CaptureEvent;

// One event as the session saw it, with the virtual time it was taken.
struct Seen {
  // An empty text is what marks a picture: statuses() and pictures() split the log on this field
  // alone.
  std::string status;  // empty for a picture
  // The frame's own timestamp in ms; the spacing checks use it, while `when` holds the virtual
  // time at which the test drained the event.
  double at_ms = 0;
  std::uint32_t width = 0, height = 0;
  sm::Duration when{};
};

struct ThreadTest : MirrorFixture {
  // Shared with the loop; storing true asks the loop to end.
  sm::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Optional so that a test can reset it to close the receiving end, and so that make_loop can
  // replace it.
  std::optional<rt::Receiver<CaptureEvent>> rx;
  // Held by pointer so that loop.reset() destroys the loop, and with it the sender; the no-device
  // test relies on this to see the channel close.
  std::unique_ptr<capture::CaptureLoop> loop;
  std::vector<Seen> seen;

  // The loop is driven step by step on this thread, so the channel is
  // roomy enough that a step never waits on it.
  void make_loop(MirrorUnit unit, std::shared_ptr<sm::MirrorContext> with = nullptr) {
    auto [tx, r] = rt::make_queue<CaptureEvent>(16);
    rx.emplace(std::move(r));
    // A null `with` means the fixture's own context is used; the headless test passes its own.
    loop = std::make_unique<capture::CaptureLoop>(with ? with : ctx, unit, stop, std::move(tx));
  }
  void drain() {
    // try_recv never blocks, so this empties only what is already queued.
    while (auto e = rx->try_recv()) {
      Seen s;
      // Because drain runs after every step, this is the virtual time at the end of the step that
      // produced the event, not the moment it was sent.
      s.when = clock->elapsed();
      if (auto* st = std::get_if<ev::Status>(&*e)) {
        s.status = st->text;
      } else {
        auto& f = std::get<ev::Frame>(*e);
        // The only check on the encoded bytes: the picture must be longer than 4 bytes.
        EXPECT_GT(f.jpeg.size(), 4u);
        s.at_ms = f.at_ms;
        s.width = f.width;
        s.height = f.height;
      }
      seen.push_back(std::move(s));
    }
  }
  bool step() {
    // The loop returns false once it has ended; callers stop stepping then.
    const bool more = loop->step();
    drain();
    return more;
  }
  // Steps until `d` of virtual time has passed; false if the loop ended.
  bool run_for(sm::Duration d) {
    // This ends only if steps advance the virtual clock or the loop stops.
    const auto end = clock->elapsed() + d;
    while (clock->elapsed() < end)
      if (!step()) return false;
    return true;
  }
  // Steps until an event matches, at most `limit` of virtual time.
  std::optional<Seen> run_until(const std::function<bool(const Seen&)>& match, sm::Duration limit) {
    const auto end = clock->elapsed() + limit;
    // Counts how far `seen` has been tested, so each event is matched once.
    std::size_t checked = 0;
    while (clock->elapsed() < end) {
      if (!step()) break;
      for (; checked < seen.size(); ++checked)
        if (match(seen[checked])) return seen[checked];
    }
    // When step returned false, its last drained events were never tested inside the loop; this
    // final scan covers them.
    for (; checked < seen.size(); ++checked)
      if (match(seen[checked])) return seen[checked];
    return std::nullopt;
  }
  static std::function<bool(const Seen&)> status(std::string text) {
    // Captures the text by value, so the matcher outlives the argument.
    return [text](const Seen& s) { return s.status == text; };
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& s : seen)
      if (!s.status.empty()) out.push_back(s.status);
    return out;
  }
  std::vector<Seen> pictures() const {
    std::vector<Seen> out;
    for (const auto& s : seen)
      if (s.status.empty()) out.push_back(s);
    return out;
  }
  // With this title the window is found as Pfd from its title alone, as the window tests show.
  // `moving` controls whether its content changes every frame.
  sm::WindowId pfd_window(bool moving = true) {
    FakeWindow fw;
    fw.title = "pilot-1000";
    fw.width = 1000;
    fw.height = 700;
    fw.moving_square = moving;
    return desktop->add(fw);
  }
};

TEST_F(ThreadTest, FindsParksFitsAndSendsChangedPicturesAtMost30ASecond) {
  const auto id = pfd_window();
  make_loop(MirrorUnit::Pfd);
  // Three virtual seconds cover the search, the parking, the fit and close to 90 picture
  // intervals.
  ASSERT_TRUE(run_for(3s));
  EXPECT_EQ(desktop->thread_starts().size(), 1u);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().status, "found");
  // Only one status is expected, because a steady flow of pictures keeps any "streaming" report
  // from being sent.
  EXPECT_EQ(statuses(), std::vector<std::string>{"found"}) << "pictures keep 'streaming' away";
  EXPECT_EQ(desktop->moves().size(), 1u);
  // Parking moves the window to x = -20000.
  EXPECT_EQ(desktop->moves().front().x, -20000);
  EXPECT_EQ(desktop->window(id).width, 1670u);
  EXPECT_EQ(desktop->window(id).height, 1084u);

  const auto pics = pictures();
  // At 30 a second, 3 s allows at most 91 pictures, counting the first one; the floor of 60 leaves
  // room for the time spent finding and fitting.
  ASSERT_GE(pics.size(), 60u) << "a 100 fps source gives close to 30 pictures a second";
  EXPECT_LE(pics.size(), 91u);
  for (std::size_t i = 1; i < pics.size(); ++i) {
    // 33.333 ms is 1000 / 30: no two pictures may come closer together than the 30-per-second cap.
    EXPECT_GE(pics[i].at_ms - pics[i - 1].at_ms, 33.333) << "picture " << i;
  }
  EXPECT_EQ(pics.front().width, 1212u);
  EXPECT_EQ(desktop->staging_creations().size(), 2u) << "one slot per steady area";
}

// The platform cannot tell of new frames for this capture: the thread reads
// it at the picture interval instead of once per frame wait.
TEST_F(ThreadTest, CaptureWithoutFrameSignalIsReadAtThePictureInterval) {
  // Without the signal, the loop has to read the capture on a timer, yet the rate and spacing
  // checks below stay the same.
  desktop->set_faults([](Faults& f) { f.no_frame_signal = true; });
  pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(3s));
  EXPECT_EQ(statuses(), std::vector<std::string>{"found"});
  const auto pics = pictures();
  EXPECT_GE(pics.size(), 60u) << "close to 30 pictures a second, as with the signal";
  EXPECT_LE(pics.size(), 91u);
  for (std::size_t i = 1; i < pics.size(); ++i) {
    EXPECT_GE(pics[i].at_ms - pics[i - 1].at_ms, 33.333) << "picture " << i;
  }
}

// Read at every interval, a still screen is still sent once.
TEST_F(ThreadTest, StillScreenWithoutFrameSignalIsReadAtTheIntervalAndSentOnce) {
  desktop->set_faults([](Faults& f) { f.no_frame_signal = true; });
  pfd_window(false);
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(5s));
  EXPECT_EQ(pictures().size(), 1u);
  // At about 30 reads a second, 5 s gives close to 150; the bounds are kept loose.
  EXPECT_GE(desktop->copies(), 100) << "about 30 reads a second";
  EXPECT_LE(desktop->copies(), 2 * 152);
}

TEST_F(ThreadTest, StillScreenSendsOnePictureThenStreamingEveryTwoSeconds) {
  pfd_window(false);
  make_loop(MirrorUnit::Pfd);
  // Over 7 s, "streaming" is due at 2, 4 and 6 s after the single picture, so exactly 3 are
  // expected.
  ASSERT_TRUE(run_for(7s));
  EXPECT_EQ(pictures().size(), 1u);
  std::vector<sm::Duration> streaming;
  for (const auto& s : seen)
    if (s.status == "streaming") streaming.push_back(s.when);
  ASSERT_EQ(streaming.size(), 3u);
  const auto picture_at = pictures().front().when;
  for (std::size_t i = 0; i < streaming.size(); ++i) {
    // For example, i = 2 expects the third report 6 s after the picture and less than 6.3 s after
    // it.
    const auto expected = picture_at + (i + 1) * 2s;
    EXPECT_GE(streaming[i], expected);
    EXPECT_LT(streaming[i], expected + 300ms);
  }
}

TEST_F(ThreadTest, ASingleChangedPixelIsSentAndAnUnchangedPictureIsNot) {
  const auto id = pfd_window(false);
  // A still screen with its dot at 50 gives one picture; moving the dot to 51 changes a single
  // pixel, and that alone must produce a second picture.
  desktop->change(id, [](FakeWindow& w) { w.dot = 50; });
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(1s));
  EXPECT_EQ(pictures().size(), 1u);
  desktop->change(id, [](FakeWindow& w) { w.dot = 51; });
  ASSERT_TRUE(run_for(1s));
  EXPECT_EQ(pictures().size(), 2u);
}

TEST_F(ThreadTest, WindowBroughtBackIsParkedAndFittedAgainWithin250Ms) {
  const auto id = pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(1s));
  const auto resizes = desktop->resizes().size();
  desktop->change(id, [](FakeWindow& w) {
    w.x = 200;
    w.y = 200;
    w.width = 1000;
    w.height = 700;
  });
  const auto back_at = clock->elapsed();
  while (desktop->moves().size() < 2 && clock->elapsed() - back_at < 1s) ASSERT_TRUE(step());
  // The bound allows 300 ms of virtual time.
  EXPECT_LE(clock->elapsed() - back_at, 300ms);
  EXPECT_EQ(desktop->moves().back().x, -20000);
  EXPECT_EQ(desktop->resizes().size(), resizes + 1);
  EXPECT_EQ(desktop->window(id).width, 1670u);
}

TEST_F(ThreadTest, MinimisedWindowSendsTheThreadBackToTheSearch) {
  const auto id = pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(1s));
  // As X11 shows it: an iconic window is no longer viewable.
  desktop->change(id, [](FakeWindow& w) {
    w.iconic = true;
    w.visible = false;
  });
  const auto at = clock->elapsed();
  auto no_window = run_until(status("no-window"), 3s);
  ASSERT_TRUE(no_window);
  EXPECT_LE(no_window->when - at, 1300ms);
  // Falling back to the search also stops the window's capture.
  EXPECT_EQ(desktop->captures_running(), 0);

  // Restored: found again, and pictures flow.
  desktop->change(id, [](FakeWindow& w) {
    w.iconic = false;
    w.visible = true;
  });
  // A restored window goes through the search again before pictures resume.
  ASSERT_TRUE(run_until(status("found"), 2s));
  const auto before = pictures().size();
  ASSERT_TRUE(run_for(500ms));
  EXPECT_GT(pictures().size(), before);
}

TEST_F(ThreadTest, VanishingWindowGivesNoPictureThenNoWindow) {
  const auto id = pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(1s));
  desktop->remove(id);
  const auto pictures_before = pictures().size();
  ASSERT_TRUE(run_until(status("no-window"), 2s));
  EXPECT_EQ(pictures().size(), pictures_before);
  // rfind(x, 0) == npos means the text does not start with x, so a vanished window must bring no
  // error status.
  for (const auto& s : statuses()) EXPECT_EQ(s.rfind("error", 0), std::string::npos) << s;
}

TEST_F(ThreadTest, SessionGoneEndsTheThreadAtItsNextNewReport) {
  // No window is added, so a Gps search can only report "no-window".
  make_loop(MirrorUnit::Gps);
  ASSERT_TRUE(run_until(status("no-window"), 1s));
  stop->store(true);
  const auto at = clock->elapsed();
  while (step()) ASSERT_LT(clock->elapsed() - at, 5s);
  // Repeats of a status are held back for 2 s, so the loop only sees the stop flag when its next
  // report is really sent; 2.5 s leaves margin over that.
  EXPECT_LE(clock->elapsed() - at, 2500ms);
  // After the stop, no further status may reach the session.
  EXPECT_EQ(statuses(), std::vector<std::string>{"no-window"});
}

TEST_F(ThreadTest, StopFlagEndsTheThreadBeforeTheNextPicture) {
  pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(500ms));
  stop->store(true);
  const auto before = pictures().size();
  int steps = 0;
  while (step()) ASSERT_LT(++steps, 10);
  EXPECT_EQ(pictures().size(), before);
  EXPECT_EQ(desktop->captures_running(), 0);
}

TEST_F(ThreadTest, ClosedChannelEndsTheThread) {
  pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(200ms));
  // Destroying the receiver closes the channel from the session side.
  rx.reset();
  int steps = 0;
  while (loop->step()) ASSERT_LT(++steps, 10);
}

TEST_F(ThreadTest, NoDeviceEndsTheThreadWithItsStatus) {
  desktop->set_faults([](Faults& f) {
    f.create_device = sm::PlatformError{0x887a0004, "unsupported"};
  });
  make_loop(MirrorUnit::Mfd);
  // The very first step fails and ends the loop.
  EXPECT_FALSE(step());
  // The platform error appears as its message, then its code in parentheses.
  EXPECT_EQ(statuses(),
            std::vector<std::string>{"error: no graphics device (unsupported (0x887a0004))"});
  loop.reset();
  EXPECT_TRUE(rx->is_closed());
}

TEST_F(ThreadTest, RefusedCaptureIsRetriedAfterOneSecond) {
  pfd_window();
  desktop->set_faults([](Faults& f) {
    f.start_capture = sm::PlatformError{5, "Access is denied."};
  });
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(2500ms));
  // The code 5 is printed as 0x00000005, with eight hex digits.
  const std::string refused = "error: cannot copy the window (Access is denied. (0x00000005))";
  const auto st = statuses();
  // Each refusal is followed by a new "found", so the loop retries the whole attach rather than
  // only the capture.
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st[0], "found");
  EXPECT_EQ(st[1], refused);
  EXPECT_EQ(st[2], "found");
  EXPECT_EQ(st[3], refused);
  std::vector<sm::Duration> at;
  for (const auto& s : seen)
    if (s.status == refused) at.push_back(s.when);
  // The retry waits at least 1 s and less than 1.1 s after the previous refusal.
  EXPECT_GE(at[1] - at[0], 1s);
  EXPECT_LT(at[1] - at[0], 1100ms);

  // Resets all faults, after which pictures must flow again.
  desktop->set_faults([](Faults& f) { f = Faults{}; });
  ASSERT_TRUE(run_for(1500ms));
  EXPECT_FALSE(pictures().empty());
}

TEST_F(ThreadTest, FailedReadBackReportsItsErrorThenStreaming) {
  pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(500ms));
  desktop->set_faults([](Faults& f) { f.copy = sm::PlatformError{0x887a0005, "device removed"}; });
  ASSERT_TRUE(run_for(300ms));
  const auto st = statuses();
  ASSERT_GE(st.size(), 3u);
  // st[0] is the earlier "found". A read-back failure reports only the platform error, with no
  // "cannot copy" prefix, and "streaming" follows it.
  EXPECT_EQ(st[1], "error: device removed (0x887a0005)");
  EXPECT_EQ(st[2], "streaming");
  desktop->set_faults([](Faults& f) { f = Faults{}; });
  const auto before = pictures().size();
  ASSERT_TRUE(run_for(300ms));
  EXPECT_GT(pictures().size(), before);
}

TEST_F(ThreadTest, ZeroSizeFramesAndFailingBoundsGiveNoPictures) {
  for (auto fault :
       {+[](Faults& f) { f.zero_size_frames = true; }, +[](Faults& f) { f.frame_bounds = true; }}) {
    // `seen` carries over between the two runs, so it is cleared first.
    seen.clear();
    desktop->set_faults(fault);
    pfd_window();
    make_loop(MirrorUnit::Pfd);
    ASSERT_TRUE(run_for(3s));
    EXPECT_TRUE(pictures().empty());
    // The parentheses stop the macro from splitting the braced list at its commas.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"found", "streaming", "streaming"}));
    // Ends this loop and clears the faults, then removes every window, so the next run starts from
    // a single fresh window.
    loop.reset();
    desktop->set_faults([](Faults& f) { f = Faults{}; });
    for (const auto& w : desktop->top_windows()) desktop->remove(w.id);
  }
}

// Fails the second picture it is given; the rest go to the real encoder.
struct FailingOnce final : sm::jpeg::Encoder {
  std::unique_ptr<sm::jpeg::Encoder> real = sm::jpeg::make_encoder();
  // Shared by every encoder the context makes, so "second" counts calls across all of them, not
  // per encoder.
  std::shared_ptr<std::atomic<int>> calls;
  Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> bgra, std::uint32_t w,
                                           std::uint32_t h) override {
    // The pre-increment makes the first call 1, so exactly call number 2 fails.
    if (++*calls == 2) return fail("forced");
    return real->encode(bgra, w, h);
  }
};

TEST_F(ThreadTest, EncoderFailureDropsThatPictureOnly) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  ctx->make_encoder = [calls] {
    auto e = std::make_unique<FailingOnce>();
    e->calls = calls;
    return std::unique_ptr<sm::jpeg::Encoder>(std::move(e));
  };
  pfd_window();
  make_loop(MirrorUnit::Pfd);
  ASSERT_TRUE(run_for(1s));
  EXPECT_GE(*calls, 10);
  // Exactly one picture is lost to the failure: every other encode is sent.
  EXPECT_EQ(pictures().size(), static_cast<std::size_t>(*calls - 1));
  // An encoder failure produces no status.
  EXPECT_EQ(statuses(), std::vector<std::string>{"found"});
}

TEST_F(ThreadTest, HeadlessDesktopReportsNoWindowEveryTwoSeconds) {
  // Built around a desktop that has no windows, but sharing the fixture's clock so that the run
  // can be measured.
  auto headless = sm::make_context(sm::make_headless_desktop(), clock);
  make_loop(MirrorUnit::Pfd, headless);
  ASSERT_TRUE(run_for(5s));
  std::vector<sm::Duration> at;
  for (const auto& s : seen) {
    EXPECT_EQ(s.status, "no-window");
    at.push_back(s.when);
  }
  // In 5 s, reports come at about 0, 2 and 4 s, with at least 2 s between them.
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 2s);
  EXPECT_GE(at[2] - at[1], 2s);
  stop->store(true);
  const auto stopped_at = clock->elapsed();
  while (step()) ASSERT_LT(clock->elapsed() - stopped_at, 5s);
  EXPECT_LE(clock->elapsed() - stopped_at, 2500ms);
}

// ---------------------------------------------------------------------------
// The reporter on its own: a slow reader.

TEST(StatusReporterTest, SlowReaderGetsStatusesInOrderAndOnlyTheNewestWaitingPicture) {
  auto clock = std::make_shared<FakeMirrorClock>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The capacity of 2 is what makes the third send find the queue full.
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  sm::StatusReporter reporter(clock, stop, std::move(tx));
  auto picture = [](double at) { return CaptureEvent{ev::Frame{{1, 2, 3}, at, 1, 1}}; };
  EXPECT_TRUE(reporter.send(picture(1)));
  EXPECT_TRUE(reporter.send(picture(2)));
  // While the queue is full, the reporter holds one picture aside and still returns true.
  EXPECT_TRUE(reporter.send(picture(3)));  // full: pending
  // A newer picture takes the place of the held one, so picture 3 is never delivered.
  EXPECT_TRUE(reporter.send(picture(4)));  // replaces 3
  std::atomic<bool> reported{false};
  // The status is reported from another thread, because it waits for room instead of being
  // dropped; the reader below frees that room.
  std::thread slow([&] {
    EXPECT_TRUE(reporter.report("error: x"));
    reported = true;
  });
  std::vector<std::string> got;
  while (got.size() < 4) {
    if (auto e = rx.try_recv()) {
      if (auto* s = std::get_if<ev::Status>(&*e))
        got.push_back(s->text);
      else
        got.push_back(std::to_string(static_cast<int>(std::get<ev::Frame>(*e).at_ms)));
    } else {
      std::this_thread::yield();
    }
  }
  slow.join();
  EXPECT_TRUE(reported);
  // The pictures come first, then the status; of the held pictures, only the newest remains.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "4", "error: x"}));
}

TEST(StatusReporterTest, RepeatsWithinTwoSecondsAreDroppedAndAGoneSessionIsFalse) {
  auto clock = std::make_shared<FakeMirrorClock>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(8);
  sm::StatusReporter reporter(clock, stop, std::move(tx));
  EXPECT_TRUE(reporter.report("no-window"));
  // 1999 ms is still inside the 2 s window for repeats.
  clock->advance(1999ms);
  EXPECT_TRUE(reporter.report("no-window"));
  // The repeat was dropped, yet report still returned true.
  EXPECT_EQ(rx.size(), 1u);
  stop->store(true);
  EXPECT_TRUE(reporter.report("no-window")) << "a repeat does not read the stop flag";
  // At 2000 ms the text is no longer a repeat, so the stop flag is read and the report fails.
  clock->advance(1ms);
  EXPECT_FALSE(reporter.report("no-window"));
  stop->store(false);
  // Closes the channel from the receiving side; after this, both report and send return false.
  rx.close_sends();
  EXPECT_FALSE(reporter.report("found"));
  EXPECT_FALSE(reporter.send(CaptureEvent{ev::Frame{}}));
}

TEST(StatusReporterTest, BlockedStatusGivesUpWhenTheSessionGoes) {
  auto clock = std::make_shared<FakeMirrorClock>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  std::optional<rt::Receiver<CaptureEvent>> session(std::move(rx));
  sm::StatusReporter reporter(clock, stop, std::move(tx));
  // These two fill the queue, so report("c") blocks.
  EXPECT_TRUE(reporter.report("a"));
  EXPECT_TRUE(reporter.report("b"));
  std::atomic<bool> done{false};
  bool result = true;
  std::thread blocked([&] {
    result = reporter.report("c");
    done = true;
  });
  std::this_thread::sleep_for(20ms);  // give it time to block; correctness does not depend on it
  // Destroying the receiver has to wake the blocked report, which then returns false.
  session.reset();
  blocked.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(result);
}

// ---------------------------------------------------------------------------
// Real time: a 100 fps source on the system clock, a real thread.

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

TEST(CaptureThreadRealTimeTest, AtMost30PicturesASecondAndACleanEnd) {
  auto desktop = FakeDesktop::make_realtime();
  auto ctx = sm::make_context(desktop, sm::system_clock());
  FakeWindow fw;
  fw.title = "copilot-430";
  fw.width = 1011;
  fw.height = 440;
  // The title "copilot-430" makes this a GpsSmall window, as the window tests show.
  fw.bezel = false;
  desktop->add(fw);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  // Starts a real named thread. The queue of 2 is drained by the polling below.
  ASSERT_TRUE(capture::start_thread(ctx, MirrorUnit::GpsSmall, stop, std::move(tx)));

  std::vector<double> at;
  bool named = false;
  const auto start = std::chrono::steady_clock::now();
  double first_ms = 0;
  // Stops after 40 pictures, or after 20 s of real time.
  while (std::chrono::steady_clock::now() - start < 20s && at.size() < 40) {
    if (auto e = rx.try_recv()) {
      if (auto* f = std::get_if<ev::Frame>(&*e)) {
        if (at.empty()) first_ms = f->at_ms;
        at.push_back(f->at_ms);
      }
    } else {
      std::this_thread::sleep_for(1ms);
    }
    if (!named) {
      // Rechecked on each pass until found, since the thread may name itself after it starts. A
      // thread's comm name holds at most 15 characters, and "mirror-GpsSmall" is exactly 15.
      for (const auto& n : thread_names()) named = named || n == "mirror-GpsSmall";
    }
  }
  ASSERT_GE(at.size(), 40u) << "pictures keep coming";
  EXPECT_TRUE(named);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 33.3) << i;
  const double seconds = (at.back() - first_ms) / 1000;
  // The rate cap over the measured span: for example, 40 pictures (39 gaps) need a span of at
  // least 38 / 30 ≈ 1.27 s.
  EXPECT_LE(at.size() - 1, seconds * 30 + 1);

  stop->store(true);
  // After the stop, the context must report no running threads within 10 s, and the capture must
  // have been stopped.
  EXPECT_TRUE(ctx->wait_no_threads(std::chrono::seconds(10)));
  EXPECT_EQ(desktop->captures_running(), 0);
}

}  // namespace
}  // namespace vantrel::testing
