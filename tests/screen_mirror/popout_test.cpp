// Opening pop-outs: the X-Plane web API client against the fake X-Plane and
// a raw peer with hostile replies, the per-unit rate limit and mode choice
// on virtual time, and the MSFS press on the fake desktop with a scripted
// camera, and once with the real camera link over the fake simulator.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screen_mirror/context.hpp"
#include "screen_mirror/window.hpp"
#include "screen_mirror/xplane.hpp"
#include "sim_msfs/camera.hpp"
#include "support/fake_desktop.hpp"
#include "support/fake_simulator.hpp"
#include "support/fake_xplane.hpp"
#include "support/raw_peer.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using sm::MirrorUnit;
namespace xp = sm::xplane;
using xp::PopoutOutcome;

// The four command names every FakeXPlane in this file is given. The expected texts below show
// MirrorUnit::Pfd asking for sim/GPS/g1000n1_popout and MirrorUnit::Mfd for
// sim/GPS/g1000n3_popout.
constexpr const char* POPOUT_COMMANDS[] = {"sim/GPS/g1000n1_popout", "sim/GPS/g1000n3_popout",
                                           "sim/GPS/g430n1_popout", "sim/GPS/g430n2_popout"};

// A camera that records what it is asked, on the context's clock.
class ScriptedCamera final : public sm::PopoutCamera {
 public:
  // One recorded set call: the three values asked for and the virtual time it came at.
  // CameraGoesBackWhenThePopoutAppears subtracts two of these stamps to time the camera's return.
  struct Set {
    std::array<double, 3> values;
    sm::Duration at;
  };
  // The clock is the fixture's own FakeMirrorClock, so each Set::at is virtual time that moves
  // only when the context's waits or the test advance it.
  explicit ScriptedCamera(std::shared_ptr<FakeMirrorClock> clock) : clock_(std::move(clock)) {}

  // Counts every call, failing ones included, so MsfsPress can expect exactly one read in each
  // case. Answers read_failure as the error when it is set, otherwise the current values: {1, 3,
  // 7} at first, then whatever the last successful set wrote.
  Result<std::array<std::optional<double>, 3>> read() override {
    std::lock_guard lk(mu);
    ++reads;
    if (read_failure) return fail(*read_failure);
    return values;
  }
  // Records every attempt before looking at set_failure. A refused change therefore still shows up
  // in sets, which is why camera_refused expects two entries. The hook is copied under the lock
  // and run after the lock is released: a hook that reaches back into this camera, for instance
  // through the pop-out rule's call to shows(), would otherwise block on the same non-recursive
  // mutex.
  Status set(double s, double v0, double v1) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      sets.push_back({{s, v0, v1}, clock_->elapsed()});
      if (set_failure) return fail(*set_failure);
      // Copies element by element because values holds optionals. After set(2, 2, 0), values reads
      // {2, 2, 0}.
      for (std::size_t i = 0; i < 3; ++i) values[i] = std::array{s, v0, v1}[i];
      hook = on_set;
    }
    if (hook) hook();
    return {};
  }
  // Which instrument the camera shows: 0 PFD, 1 MFD, -1 none.
  int shows() {
    // Takes the same lock as set(), so the desktop's pop-out rule never reads half-written values.
    std::lock_guard lk(mu);
    // The camera counts as showing an instrument only when the first two values are 2 and a third
    // exists. For example, {2, 2, 1} gives 1 (MFD), and the starting {1, 3, 7} gives -1.
    if (values[0] != 2.0 || values[1] != 2.0 || !values[2]) return -1;
    return static_cast<int>(*values[2]);
  }

  // Guards every field below. Tests read reads and sets directly, but only after open_popout has
  // returned.
  std::mutex mu;
  // The user's own view, which the second set of a press must put back.
  std::array<std::optional<double>, 3> values{1.0, 3.0, 7.0};
  std::optional<std::string> read_failure;
  std::optional<std::string> set_failure;
  // Runs after each successful set, outside the lock.
  std::function<void()> on_set;
  int reads = 0;
  std::vector<Set> sets;

 private:
  std::shared_ptr<FakeMirrorClock> clock_;
};

struct PopoutFixture : ::testing::Test {
  std::shared_ptr<FakeMirrorClock> clock = std::make_shared<FakeMirrorClock>();
  std::shared_ptr<FakeDesktop> desktop = FakeDesktop::make(clock);
  std::shared_ptr<sm::MirrorContext> ctx = sm::make_context(desktop, clock);
  std::shared_ptr<ScriptedCamera> camera = std::make_shared<ScriptedCamera>(clock);
  // Short enough for hostile peers; the real bounds have their own test.
  xp::HttpLimits quick{.connect = 2000ms, .receive = 300ms, .read_deadline = 1000ms};

  // Every MSFS press in this fixture goes through the scripted camera unless a test replaces
  // ctx->camera, as PressOverTheRealCameraLink does.
  PopoutFixture() { ctx->camera = camera; }

  // A borderless AceApp window covering x 0..1600 and y 40..940, with its middle at (800, 490).
  // covered_middle's 300×200 window at (700, 400) spans x 700..1000 and y 400..600, so it covers
  // that point.
  sm::WindowId msfs_main() {
    FakeWindow w;
    w.class_name = "AceApp";
    w.title = "Microsoft Flight Simulator - 1.37";
    w.x = 0;
    w.y = 40;
    w.width = 1600;
    w.height = 900;
    w.bezel = false;
    return desktop->add(std::move(w));
  }
  // Placed at (1700, 900), the default 300×200 window lies right of the simulator's area and away
  // from its middle.
  sm::WindowId other_window(std::int32_t x, std::int32_t y, std::uint32_t w = 300,
                            std::uint32_t h = 200) {
    FakeWindow fw;
    fw.class_name = "Notepad";
    fw.title = "notes";
    fw.x = x;
    fw.y = y;
    fw.width = w;
    fw.height = h;
    fw.bezel = false;
    return desktop->add(std::move(fw));
  }
  // Cursor, foreground, keys, button and DPI context as the user left them.
  void expect_input_put_back(sm::Point cursor, sm::WindowId foreground) {
    // Takes one snapshot of the fake desktop's input and checks that cursor and foreground match
    // the given ones. It also checks that no key or left button is left down and that the thread
    // DPI reads -1.
    const auto in = desktop->input();
    EXPECT_EQ(in.cursor, cursor);
    EXPECT_EQ(in.foreground, foreground);
    EXPECT_TRUE(in.keys_down.empty());
    EXPECT_FALSE(in.left_down);
    EXPECT_EQ(desktop->thread_dpi(), -1);
  }
};

// Turns a result into text that can be compared. Success gives "(no failure)", so a row that
// expected a failure reports a visible mismatch.
std::string error_of(const xp::PopoutResult& r) {
  return r ? std::string("(no failure)") : r.error().message;
}

// --- The X-Plane command.

TEST_F(PopoutFixture, XPlaneCommandAgainstTheFake) {
  // A row with an empty failure must end Pressed. activate_prefix is the API path expected in
  // front of the command id in the last request.
  struct Row {
    const char* name;
    std::function<void(FakeXPlane&)> setup;
    std::string failure;  // empty: Pressed
    std::string activate_prefix;
  };
  const std::vector<Row> rows = {
      {"v3", [](FakeXPlane&) {}, "", "/api/v3/command/"},
      {"v2 only",
       [](FakeXPlane& f) {
         // The fake offers only v1 and v2, so a successful press must activate through /api/v2.
         f.set_versions({"v1", "v2"}, "11.55");
       },
       "", "/api/v2/command/"},
      {"lookup 500",
       [](FakeXPlane& f) { f.set_route(FakeXPlane::Route::Commands, {.status = 500}); },
       "X-Plane answered 500 when asked for sim/GPS/g1000n1_popout", ""},
      // This X-Plane answers an unknown name with 404 on both versions.
      {"unknown command", [](FakeXPlane& f) { f.remove("sim/GPS/g1000n1_popout"); },
       "X-Plane answered 404 when asked for sim/GPS/g1000n1_popout", ""},
      {"activate 404",
       [](FakeXPlane& f) { f.set_route(FakeXPlane::Route::Activate, {.status = 404}); },
       "X-Plane answered 404 to sim/GPS/g1000n1_popout", ""},
  };
  // Each row gets a fresh fake with all four commands, and row.setup then breaks one part of it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeXPlane fake;
    for (auto* c : POPOUT_COMMANDS) fake.add_command(c);
    row.setup(fake);
    // Clears the per-unit attempt times. Without this, the previous row's Pfd press would make
    // this one answer CoolingDown.
    ctx->POPOUT_ATTEMPTS.last = {};
    auto r = xp::open_popout(*ctx, fake.port(), MirrorUnit::Pfd);
    if (row.failure.empty()) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_EQ(*r, PopoutOutcome::Pressed);
      // The last logged request is the activation, sent only after a successful lookup.
      auto log = fake.requests();
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(log.back().path.starts_with(row.activate_prefix)) << log.back().path;
      EXPECT_EQ(log.back().method, "POST");
      EXPECT_EQ(log.back().body, R"({"duration":0})");
      // std::stoull reads only the leading digits. For example, with id 3 the path is
      // "/api/v3/command/3/activate", the remainder is "3/activate", and 3 is compared with the
      // fake's id.
      EXPECT_EQ(*fake.id_of("sim/GPS/g1000n1_popout"),
                std::stoull(log.back().path.substr(row.activate_prefix.size())));
    } else {
      EXPECT_EQ(error_of(r), row.failure);
    }
  }
}

// The raw peer gives every connection the same reply, so the lookup finds id 77 and the
// activation's status is 200. Two requests mean one connection each, matching Connection: close.
TEST_F(PopoutFixture, RequestBytesAreExact) {
  RawPeer peer([](RawPeer::Conn& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"data\":[{\"id\":77}]}");
  });
  ASSERT_TRUE(xp::open_popout(*ctx, peer.port(), MirrorUnit::Mfd, quick));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Both requests share these headers. In the lookup query, "[" and "]" become %5B and %5D, and
  // "/" becomes %2F.
  const std::string head = "Host: 127.0.0.1:" + std::to_string(peer.port()) +
                           "\r\nAccept: application/json\r\nContent-Type: application/json\r\n";
  EXPECT_EQ(reqs[0],
            "GET /api/v3/commands?filter%5Bname%5D=sim%2FGPS%2Fg1000n3_popout HTTP/1.1\r\n" + head +
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // Content-Length 14 is the byte count of {"duration":0}.
  EXPECT_EQ(reqs[1], "POST /api/v3/command/77/activate HTTP/1.1\r\n" + head +
                         "Content-Length: 14\r\nConnection: close\r\n\r\n{\"duration\":0}");
}

TEST_F(PopoutFixture, HostileRepliesGiveTheFailureTextsInBoundedTime) {
  const std::string not_in = "sim/GPS/g1000n1_popout is not in this X-Plane";
  struct Row {
    const char* name;
    RawPeer::Answer answer;
    std::string failure;
  };
  // Builds a peer that answers 200 with the given body, so only the id parsing decides the
  // outcome.
  auto lookup = [](std::string body) {
    return [body](RawPeer::Conn& c) { c.write("HTTP/1.1 200 OK\r\n\r\n" + body); };
  };
  // The id must follow "id": directly as digits that fit in 64 bits. A blank, a string, 21 digits
  // or a missing entry all end as "not in this X-Plane".
  const std::vector<Row> rows = {
      {"blank before the colon", lookup(R"({"data":[{"id" : 5}]})"), not_in},
      {"no digits", lookup(R"({"data":[{"id":"x"}]})"), not_in},
      {"21 digits", lookup(R"({"data":[{"id":123456789012345678901}]})"), not_in},
      {"no id", lookup(R"({"data":[]})"), not_in},
      {"no status line", [](RawPeer::Conn& c) { c.write("garbage"); }, "X-Plane sent no answer"},
      {"status not a number", [](RawPeer::Conn& c) { c.write("HTTP/1.1 OK\r\n\r\n"); },
       "X-Plane sent no answer"},
      {"closed at once", [](RawPeer::Conn&) {}, "X-Plane sent no answer"},
      // The reply is complete, but the peer never closes: the receive
      // time-out ends the reading and the lookup still counts.
      {"never closes",
       [](RawPeer::Conn& c) {
         c.write("HTTP/1.1 404 Not Found\r\n\r\n");
         // Leaves the connection open after the complete 404.
         c.hold();
       },
       "X-Plane answered 404 when asked for sim/GPS/g1000n1_popout"},
      // One byte at a time, each within the receive time-out: the overall
      // deadline ends it.
      {"trickling",
       [](RawPeer::Conn& c) {
         // The status line arrives one byte at a time, then an 'x' every 50 ms. That is well
         // inside the 300 ms receive time-out, so only the 1000 ms read deadline can end the
         // reading.
         const std::string head = "HTTP/1.1 503 Busy\r\n\r\n";
         for (char ch : head)
           if (!c.write(std::string(1, ch))) return;
         while (c.write("x")) c.pause(50ms);
       },
       "X-Plane answered 503 when asked for sim/GPS/g1000n1_popout"},
      // An endless flood: the size cap ends it.
      {"endless",
       [](RawPeer::Conn& c) {
         if (!c.write("HTTP/1.1 500 Oops\r\n\r\n")) return;
         // Sends 64 KiB chunks until a write fails, which happens once the client stops reading.
         const std::string chunk(65536, 'y');
         while (c.write(chunk)) {
         }
       },
       "X-Plane answered 500 when asked for sim/GPS/g1000n1_popout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RawPeer peer(row.answer);
    // Resets the rate limit, as in XPlaneCommandAgainstTheFake, so each row is a fresh attempt.
    ctx->POPOUT_ATTEMPTS.last = {};
    // Real time, because the bound being tested is on sockets and not on the context's virtual
    // clock.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = xp::open_popout(*ctx, peer.port(), MirrorUnit::Pfd, quick);
    const auto took = std::chrono::steady_clock::now() - t0;
    // With quick limits the bound is 2 × 1000 ms + 1500 ms = 3500 ms.
    EXPECT_EQ(error_of(r), row.failure);
    // The lookup (and a v2 retry of a 404) each within the read deadline.
    EXPECT_LT(took, 2 * quick.read_deadline + 1500ms);
  }
}

// Uses http_request's own limits, without quick. One byte every 100 ms never forms a status line,
// so the answer is "no answer", and it must take between 4.5 s and 8 s.
TEST_F(PopoutFixture, RealBoundsEndATricklingPeerAfterFiveSeconds) {
  RawPeer peer([](RawPeer::Conn& c) {
    while (c.write("z")) c.pause(100ms);
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = xp::http_request(peer.port(), "GET", "/", "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r ? std::string() : r.error().message, "X-Plane sent no answer");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 8000ms);
}

TEST_F(PopoutFixture, NothingListeningIsNotAnswering) {
  // A port that was just free: the connection is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binds port 0 to get a free loopback port, then closes the socket so nothing listens on it when
  // the request connects.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto r = xp::open_popout(*ctx, ntohs(addr.sin_port), MirrorUnit::Gps, quick);
  EXPECT_EQ(error_of(r), std::string(xp::NOT_ANSWERING));
}

// The listener is never accepted from, so the test relies on its queue being full and the
// request's connect waiting until its own time-out. The test expects 1.9 s to 4 s.
TEST_F(PopoutFixture, AFullBacklogTimesOutAfterTwoSeconds) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // A backlog of 0 keeps the accept queue as small as the system allows.
  ASSERT_EQ(::listen(lfd, 0), 0);
  // Fill the accept queue; it is never accepted.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so each connect returns at once and stays pending in the queue.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  // Gives the two fillers time to reach the queue before the timed request starts.
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = xp::http_request(ntohs(addr.sin_port), "GET", "/", "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r ? std::string() : r.error().message, std::string(xp::NOT_ANSWERING));
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4000ms);
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

// command_id searches the text for the first "id": rather than reading the JSON structure. That is
// why an id outside "data" is still found.
TEST(CommandId, ReadsTheFirstIdOnly) {
  EXPECT_EQ(xp::command_id(R"({"data":[{"id":42,"name":"x"},{"id":43}]})"), 42u);
  // 18446744073709551615 is the largest 64-bit value and is accepted; one more overflows and gives
  // nullopt.
  EXPECT_EQ(xp::command_id(R"("id":18446744073709551615)"), 18446744073709551615u);
  EXPECT_EQ(xp::command_id(R"("id":18446744073709551616)"), std::nullopt);
  EXPECT_EQ(xp::command_id(R"("id":)"), std::nullopt);
  EXPECT_EQ(xp::command_id(R"({"data":[{"name":"x"}],"id":9})"), 9u);
}

// --- Rate limit and mode.

TEST_F(PopoutFixture, XPlaneModeWaitsTenWholeSecondsPerUnit) {
  FakeXPlane fake;
  for (auto* c : POPOUT_COMMANDS) fake.add_command(c);
  // The Pfd press at virtual time 0 starts that unit's limit.
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::Pfd), PopoutOutcome::Pressed);
  clock->advance(9900ms);
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::Pfd), PopoutOutcome::CoolingDown);
  // Another unit has its own limit.
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::Mfd), PopoutOutcome::Pressed);
  // 9.9 s plus 0.1 s makes exactly 10 s, and the press goes through again, so the wait ends at ten
  // whole seconds.
  clock->advance(100ms);
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::Pfd), PopoutOutcome::Pressed);

  // An open window answers AlreadyOpen and starts no limit.
  FakeWindow w;
  w.title = "copilot-430";
  const auto win = desktop->add(w);
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::GpsSmall), PopoutOutcome::AlreadyOpen);
  desktop->remove(win);
  // AlreadyOpen started no limit, so the press right after the window is removed is not
  // CoolingDown.
  EXPECT_EQ(*xp::open_popout(*ctx, fake.port(), MirrorUnit::GpsSmall), PopoutOutcome::Pressed);
}

TEST_F(PopoutFixture, ModeChoice) {
  // gps in MSFS mode fails at once with its own text, which shows the mode.
  struct Row {
    const char* name;
    bool main;
    bool xsystem;
    bool msfs;
  };
  // MSFS mode is chosen only with an AceApp main window and no "X-Plane 12" window. When both are
  // present, X-Plane mode wins.
  const Row rows[] = {{"main window only", true, false, true},
                      {"main and X-System windows", true, true, false},
                      {"neither", false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh clock, desktop and context per row, so windows and attempt times do not carry over
    // between rows.
    auto c = std::make_shared<FakeMirrorClock>();
    auto d = FakeDesktop::make(c);
    auto cx = sm::make_context(d, c);
    if (row.main) {
      FakeWindow w;
      w.class_name = "AceApp";
      w.title = "Microsoft Flight Simulator";
      d->add(w);
    }
    if (row.xsystem) {
      FakeWindow w;
      w.title = "X-Plane 12";
      d->add(w);
    }
    // The peer closes at once, so an X-Plane-mode attempt fails quickly with a text other than the
    // MSFS one.
    RawPeer closed([](RawPeer::Conn&) {});
    auto r = xp::open_popout(*cx, closed.port(), MirrorUnit::Gps, quick);
    EXPECT_EQ(error_of(r) == "no GPS pop-out on MSFS", row.msfs) << error_of(r);
  }
}

TEST_F(PopoutFixture, MsfsModeWaitsTwentySeconds) {
  msfs_main();
  // The failed gps attempt still starts the 20 s MSFS limit.
  EXPECT_EQ(error_of(xp::open_popout(*ctx, 1, MirrorUnit::Gps)), "no GPS pop-out on MSFS");
  clock->advance(19900ms);
  // At 19.9 s the limit still holds; the 0.1 s below brings it to 20 s and the attempt runs again.
  EXPECT_EQ(*xp::open_popout(*ctx, 1, MirrorUnit::Gps), PopoutOutcome::CoolingDown);
  clock->advance(100ms);
  EXPECT_EQ(error_of(xp::open_popout(*ctx, 1, MirrorUnit::Gps)), "no GPS pop-out on MSFS");
}

// --- The MSFS press.

struct PressCase {
  const char* name;
  MirrorUnit unit = MirrorUnit::Pfd;
  std::function<void(PopoutFixture&, sm::WindowId main, sm::WindowId other)> setup;
  // Empty means the press must end Pressed; otherwise it is the exact error text expected.
  std::string failure;     // empty: Pressed
  // When true, exactly two sets are expected: the switch and the restore.
  bool camera_set = true;  // the camera was changed (and put back)
  bool clicked = true;
};

// Makes gtest print the case name instead of the struct's bytes.
void PrintTo(const PressCase& c, std::ostream* os) {
  *os << c.name;
}

class MsfsPress : public PopoutFixture, public ::testing::WithParamInterface<PressCase> {};

TEST_P(MsfsPress, EndsWithEverythingPutBack) {
  const auto& pc = GetParam();
  const auto main = msfs_main();
  // The user's own window has the focus, away from the simulator's middle.
  const auto other = other_window(1700, 900);
  desktop->set_foreground(other);
  const sm::Point cursor{5, 6};
  desktop->set_cursor(cursor);
  // The fake desktop gets a 4 s delay and a function that returns the instrument the scripted
  // camera shows at that time.
  desktop->set_popout_rule(PopoutRule{4s, [cam = camera] { return cam->shows(); }});
  pc.setup(*this, main, other);

  auto r = xp::open_popout(*ctx, 1, pc.unit);
  if (pc.failure.empty()) {
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, PopoutOutcome::Pressed);
  } else {
    EXPECT_EQ(error_of(r), pc.failure);
  }
  // Every case reads the camera exactly once, including those that fail before any change.
  EXPECT_EQ(camera->reads, 1);
  if (pc.camera_set) {
    ASSERT_EQ(camera->sets.size(), 2u);
    // The switch asks for {2, 2, 0} for the PFD and {2, 2, 1} for the MFD. The restore asks for
    // the {1, 3, 7} read first.
    const double view1 = pc.unit == MirrorUnit::Pfd ? 0 : 1;
    EXPECT_EQ(camera->sets[0].values, (std::array<double, 3>{2, 2, view1}));
    EXPECT_EQ(camera->sets[1].values, (std::array<double, 3>{1, 3, 7}));
  } else {
    EXPECT_TRUE(camera->sets.empty());
  }
  // Cases that fail before the click expect no click at all.
  EXPECT_EQ(desktop->clicks(), pc.clicked ? 1 : 0);
  // Input is put back in every case, failures included.
  expect_input_put_back(cursor, other);
}

// Each case changes one thing about the standard press set up in EndsWithEverythingPutBack, and is
// named after that change.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsfsPress,
    ::testing::Values(
        PressCase{"pfd", MirrorUnit::Pfd, [](auto&, auto, auto) {}, ""},
        PressCase{"mfd_never_opens", MirrorUnit::Mfd,
                  [](PopoutFixture& f, auto, auto) { f.desktop->set_popout_rule(std::nullopt); },
                  "MSFS did not open the MFD window"},
        PressCase{"minimised_main_restored", MirrorUnit::Pfd,
                  [](PopoutFixture& f, sm::WindowId main, auto) {
                    // A minimised main window still gives a Pressed result.
                    f.desktop->change(main, [](FakeWindow& w) { w.iconic = true; });
                  },
                  ""},
        PressCase{"behind_before_the_change", MirrorUnit::Pfd,
                  [](PopoutFixture& f, auto, auto) {
                    // Refusing the foreground makes the press fail before any camera change or
                    // click.
                    f.desktop->set_input_faults({.refuse_foreground = true});
                  },
                  "MSFS is behind another window", false, false},
        PressCase{"behind_after_the_change", MirrorUnit::Pfd,
                  [](PopoutFixture& f, auto, sm::WindowId other) {
                    // The weak pointer keeps the camera's hook from owning the desktop, whose
                    // pop-out rule already holds the camera.
                    std::weak_ptr<FakeDesktop> weak = f.desktop;
                    // Takes the focus away right after the camera change. The press then fails
                    // after the switch, so both sets are expected but no click.
                    f.camera->on_set = [weak, other] {
                      if (auto d = weak.lock()) d->set_foreground(other);
                    };
                  },
                  "MSFS is behind another window", true, false},
        PressCase{"covered_middle", MirrorUnit::Pfd,
                  [](PopoutFixture& f, auto, auto) { f.other_window(700, 400, 300, 200); },
                  "another window covers the middle of MSFS", false, false},
        PressCase{"no_camera_value", MirrorUnit::Pfd,
                  [](PopoutFixture& f, auto, auto) { f.camera->values[0] = std::nullopt; },
                  "MSFS gave no value for CAMERA STATE", false, false},
        PressCase{"camera_link_fails", MirrorUnit::Pfd,
                  [](PopoutFixture& f, auto, auto) {
                    // The camera's error text comes back unchanged as the press's failure.
                    f.camera->read_failure = "SimConnect_Open failed (hresult 0x80004005)";
                  },
                  "SimConnect_Open failed (hresult 0x80004005)", false, false},
        PressCase{"camera_refused", MirrorUnit::Mfd,
                  [](PopoutFixture& f, auto, auto) { f.camera->set_failure = "camera refused"; },
                  "camera refused", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PopoutFixture, CameraGoesBackWhenThePopoutAppears) {
  msfs_main();
  desktop->set_popout_rule(PopoutRule{4s, [cam = camera] { return cam->shows(); }});
  ASSERT_EQ(*xp::open_popout(*ctx, 1, MirrorUnit::Pfd), PopoutOutcome::Pressed);
  ASSERT_EQ(camera->sets.size(), 2u);
  // The click comes 3.3 s after the change, the pop-out 4 s after it; the
  // watch (200 ms steps after the 230 ms release) sees it at once.
  const auto change = camera->sets[0].at;
  // The expected gap is 3.3 s to the click plus 4 s for the pop-out, giving 7.3 s. The upper bound
  // adds the 230 ms release and one 200 ms watch step, giving 7.73 s.
  const auto back = camera->sets[1].at - change;
  EXPECT_GE(back, 3300ms + 4s);
  EXPECT_LE(back, 3300ms + 4s + 230ms + 200ms);
  EXPECT_TRUE(sm::window::find_msfs_popout(*desktop, MirrorUnit::Pfd));
  // The successful press started the 20 s limit.
  EXPECT_EQ(*xp::open_popout(*ctx, 1, MirrorUnit::Pfd), PopoutOutcome::CoolingDown);
  clock->advance(20s);
  // Once the limit has passed, the pop-out window is found, so no second click is made.
  EXPECT_EQ(*xp::open_popout(*ctx, 1, MirrorUnit::Pfd), PopoutOutcome::AlreadyOpen);
  EXPECT_EQ(desktop->clicks(), 1);
}

TEST_F(PopoutFixture, PressOverTheRealCameraLink) {
  auto sim = std::make_shared<FakeSimulator>();
  const std::array<std::string, 3> names = {"CAMERA STATE", "CAMERA VIEW TYPE AND INDEX:0",
                                            "CAMERA VIEW TYPE AND INDEX:1"};
  // Reads the three camera variables straight from the fake simulator, independent of the camera
  // link under test.
  const auto camera_now = [sim, names] {
    std::array<std::optional<double>, 3> v;
    for (std::size_t i = 0; i < 3; ++i) v[i] = sim->variable(names[i], "enum");
    return v;
  };
  // The pilot's own view before the press.
  const std::array<double, 3> before = {2, 1, 3};
  // The pilot's view {2, 1, 3} that the press must put back.
  for (std::size_t i = 0; i < 3; ++i) sim->set_variable(names[i], "enum", before[i]);
  // Short listening: the simulator answers at its next dispatch.
  ctx->camera = sm::msfs_camera(FakeSimulator::provider(sim),
                                sim_msfs::camera::CameraTimings{20ms, 30ms, 50ms, 1ms});
  msfs_main();
  const auto other = other_window(1700, 900);
  desktop->set_foreground(other);
  const sm::Point cursor{5, 6};
  desktop->set_cursor(cursor);
  // Same rule as the scripted camera's shows(), but judged from the simulator's variables.
  desktop->set_popout_rule(PopoutRule{4s, [camera_now] {
                                        const auto v = camera_now();
                                        if (v[0] != 2.0 || v[1] != 2.0 || !v[2]) return -1;
                                        return static_cast<int>(*v[2]);
                                      }});

  auto r = xp::open_popout(*ctx, 1, MirrorUnit::Pfd);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, PopoutOutcome::Pressed);
  EXPECT_TRUE(sm::window::find_msfs_popout(*desktop, MirrorUnit::Pfd));
  // Switched to the PFD, then back to the pilot's view, each link closed.
  std::vector<double> sets;
  // Each SetDataOnSimObject call carries one double. Their order gives the switch to {2, 2, 0} and
  // the restore to {2, 1, 3}.
  for (const auto& c : sim->calls()) {
    if (c.call != FakeSimulator::Call::SetDataOnSimObject) continue;
    ASSERT_EQ(c.data.size(), sizeof(double));
    double v;
    std::memcpy(&v, c.data.data(), sizeof v);
    sets.push_back(v);
  }
  EXPECT_EQ(sets, (std::vector<double>{2, 2, 0, 2, 1, 3}));
  // Put back as the pop-out appeared (7.6 s in virtual time: the click at
  // 3.6 s, then 4 s), long before the watch would give up (9.83 s).
  EXPECT_GE(clock->elapsed(), 7600ms);
  // The restore follows the pop-out at about 7.6 s, and 8.1 s leaves room for one watch step.
  EXPECT_LT(clock->elapsed(), 8100ms);
  EXPECT_EQ(camera_now(), (std::array<std::optional<double>, 3>{2, 1, 3}));
  // Every handle the camera link opened is closed again.
  EXPECT_EQ(sim->open_handles(), 0u);
  expect_input_put_back(cursor, other);
}

}  // namespace
}  // namespace vantrel::testing
