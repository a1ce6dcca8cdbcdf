/*
 * Opens a simulator's pop-out window for a unit. open_popout picks MSFS or X-Plane mode from the
 * windows on the desktop and stamps a per-unit cool-down under the context's attempt lock. In MSFS
 * mode, msfs_press switches the camera through a PopoutCamera and clicks the simulator's window,
 * while InputRestore puts back buttons, keys, camera, cursor, foreground window and DPI context on
 * every way out. In X-Plane mode, xplane_command looks the command up over the local HTTP API
 * (version 3, then 2) and activates it. Each HTTP exchange uses one non-blocking loopback socket
 * with a bounded connect, send and read, then a minimal parse of the status line and body.
 */
#include "screen_mirror/xplane.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "protocol/json.hpp"
#include "screen_mirror/window.hpp"
#include "sim_msfs/camera.hpp"

namespace vantrel::screen_mirror {

namespace {

// PopoutCamera over the sim_msfs camera functions, holding the library provider and timings it was
// made with and passing them to every call.
class MsfsCamera final : public PopoutCamera {
 public:
  MsfsCamera(sim_msfs::simconnect::ApiProvider library, sim_msfs::camera::CameraTimings timings)
      : library_(std::move(library)), timings_(timings) {}

  Result<std::array<std::optional<double>, 3>> read() override {
    // Hands zero values to the link and keeps only what it reads back, one optional per camera
    // variable in CAMERA_NAMES order.
    auto reading = sim_msfs::camera::run_popout_link(sim_msfs::camera::variables(0, 0, 0), false,
                                                     library_, timings_);
    if (!reading) return fail(reading.error().message);
    return reading->read_back;
  }
  Status set(double state, double view0, double view1) override {
    return sim_msfs::camera::set_camera(state, view0, view1, library_, timings_);
  }

 private:
  const sim_msfs::simconnect::ApiProvider library_;
  const sim_msfs::camera::CameraTimings timings_;
};

}  // namespace

std::shared_ptr<PopoutCamera> msfs_camera(sim_msfs::simconnect::ApiProvider library,
                                          const sim_msfs::camera::CameraTimings& timings) {
  return std::make_shared<MsfsCamera>(std::move(library), timings);
}

std::shared_ptr<PopoutCamera> msfs_camera() {
  // An empty provider and default-built timings, passed through unchanged.
  return msfs_camera({}, {});
}

namespace xplane {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Indexed by MirrorUnit::code() in command_of, so the entries must stay in code order.
constexpr std::string_view COMMANDS[] = {"sim/GPS/g1000n1_popout", "sim/GPS/g1000n3_popout",
                                         "sim/GPS/g430n1_popout", "sim/GPS/g430n2_popout"};
// Index-matched to the three values PopoutCamera::read returns; used only to name a missing value
// in msfs_press's failure text.
constexpr std::string_view CAMERA_NAMES[] = {"CAMERA STATE", "CAMERA VIEW TYPE AND INDEX:0",
                                             "CAMERA VIEW TYPE AND INDEX:1"};
// Whole seconds that must pass between two attempts for one unit in open_popout, chosen by the
// mode of the attempt being made now.
constexpr int XPLANE_LIMIT_S = 10;
constexpr int MSFS_LIMIT_S = 20;

std::string errno_text(int e) {
  char buf[256];
  // GNU strerror_r: the text may or may not be in buf.
  return ::strerror_r(e, buf, sizeof buf);
}

// Closes the socket on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Rounds up, so 0.4 ms left gives 1 rather than 0 and poll still waits. A deadline already past
// gives 0, never a negative value, which poll would take as waiting forever.
int remaining_ms(steady_clock::time_point until) {
  const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Expects a non-blocking socket. connect then reports EINPROGRESS, poll waits for writability, and
// SO_ERROR tells whether the connection succeeded.
bool connect_within(int fd, std::uint16_t port, milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Taken once, so poll retries after EINTR share one deadline instead of each getting the full
  // limit.
  const auto until = steady_clock::now() + limit;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // After EINTR the connection attempt goes on in the kernel, so it is awaited like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return false;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, remaining_ms(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// Sends all of `bytes`; the platform's text on failure.
Status send_all(int fd, std::string_view bytes, milliseconds limit) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errno_text(errno));
    pollfd p{fd, POLLOUT, 0};
    // The limit applies to each wait for room, not to the whole send.
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r == 0) return fail(errno_text(ETIMEDOUT));
    if (r < 0 && errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

// Reads until the peer closes, a receive waits too long, the overall
// deadline passes or the size cap is reached; keeps what arrived.
std::string read_reply(int fd, const HttpLimits& limits) {
  std::string out;
  const auto until = steady_clock::now() + limits.read_deadline;
  char buf[16384];
  while (out.size() < limits.max_bytes) {
    // The shorter of the per-receive limit and what is left overall. For example, with receive
    // 3000 ms and read_deadline 5000 ms, after 4000 ms of reading the wait is 1000 ms.
    const int wait = std::min(static_cast<int>(limits.receive.count()), remaining_ms(until));
    if (wait <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    // Caps each recv so out never grows past max_bytes; the loop then ends at the cap.
    const std::size_t room = std::min(sizeof buf, limits.max_bytes - out.size());
    const ssize_t n = ::recv(fd, buf, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero is the peer's orderly close. The request asks for Connection: close, so this is the
    // usual way a complete reply ends.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<HttpReply> parse_reply(std::string_view raw) {
  const std::string text = protocol::utf8_repair(raw);
  // The second blank-separated word.
  std::string_view rest = text;
  auto skip_blanks = [&] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skip_blanks();
  // A reply with no space at all, including an empty one from a silent server, has no status word
  // and fails with NO_ANSWER.
  const auto first_end = rest.find(' ');
  if (first_end == std::string_view::npos) return fail(std::string(NO_ANSWER));
  rest.remove_prefix(first_end);
  skip_blanks();
  const std::string_view word = rest.substr(0, rest.find(' '));
  std::uint16_t status = 0;
  const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
  // The whole word must be digits that fit 16 bits: "200" passes, while "20x" or "70000" fail with
  // NO_ANSWER.
  if (word.empty() || ec != std::errc() || p != word.data() + word.size())
    return fail(std::string(NO_ANSWER));
  HttpReply reply;
  reply.status = status;
  // Header fields are not read. The body is everything after the first blank line and stays empty
  // when there is none.
  if (const auto blank = text.find("\r\n\r\n"); blank != std::string::npos)
    reply.body = text.substr(blank + 4);
  return reply;
}

// Puts back what an MSFS press touched, however the press ends.
class InputRestore {
 public:
  // saved_camera holds the three values to put back if camera_changed() is called; the context's
  // desktop and camera must outlive this object.
  InputRestore(MirrorContext& ctx, std::array<double, 3> camera)
      : desktop_(*ctx.desktop), camera_(*ctx.camera), saved_camera_(camera) {}
  InputRestore(const InputRestore&) = delete;
  InputRestore& operator=(const InputRestore&) = delete;

  void save_input() {
    cursor_ = desktop_.cursor_pos();
    foreground_ = desktop_.foreground_window();
    // Keeps what set_thread_dpi returns so the destructor can hand it back.
    dpi_ = desktop_.set_thread_dpi(DPI_PER_MONITOR_AWARE_V2);
  }
  void camera_changed() { camera_changed_ = true; }
  void right_alt(bool down) { right_alt_down_ = down; }
  void left_button(bool down) { left_down_ = down; }

  ~InputRestore() {
    // Keys and buttons first: one left down would disturb the user most.
    if (left_down_) desktop_.send_mouse(MouseButton::LeftUp);
    if (right_alt_down_) desktop_.send_key({VK_RIGHT_ALT, SCAN_ALT, true, true});
    // Catches everything because an exception leaving a destructor would end the process, and the
    // cursor, foreground and DPI steps below must still run.
    try {
      if (camera_changed_) (void)camera_.set(saved_camera_[0], saved_camera_[1], saved_camera_[2]);
    } catch (...) {
      // Nothing more to do: the camera stays where the press left it.
    }
    if (cursor_) (void)desktop_.set_cursor_pos(*cursor_);
    // The saved window may have closed during the press, so it is checked before being raised
    // again.
    if (foreground_ != 0 && desktop_.is_window(foreground_))
      (void)desktop_.set_foreground_window(foreground_);
    if (dpi_) (void)desktop_.set_thread_dpi(*dpi_);
  }

 private:
  Desktop& desktop_;
  PopoutCamera& camera_;
  std::array<double, 3> saved_camera_;
  std::optional<Point> cursor_;
  WindowId foreground_ = 0;
  std::optional<DpiContext> dpi_;
  bool camera_changed_ = false;
  bool right_alt_down_ = false;
  bool left_down_ = false;
};

PopoutResult msfs_press(MirrorContext& ctx, MirrorUnit unit) {
  if (!unit.is_g1000()) return fail("no GPS pop-out on MSFS");
  // Serialises presses. The open check below runs under this lock, so a press that waited sees a
  // window another press has just opened and reports Pressed.
  std::lock_guard press(ctx.MSFS_POPOUT_LOCK);
  Desktop& desktop = *ctx.desktop;
  MirrorClock& clock = *ctx.clock;
  if (window::popout_is_open(ctx, unit)) return PopoutOutcome::Pressed;
  const auto main = window::find_msfs_main_window(desktop);
  if (!main) return fail("MSFS is not running (no main window)");
  const std::string_view name = unit == MirrorUnit::Pfd ? "PFD" : "MFD";
  if (desktop.is_iconic(*main)) {
    desktop.restore_window(*main);
    clock.sleep_for(milliseconds(500));
  }
  auto reading = ctx.camera->read();
  if (!reading) return fail(reading.error().message);
  // All three values must be present before anything is touched, so a failed read leaves camera
  // and input as they were.
  std::array<double, 3> saved{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*reading)[i]) return fail(fmt::format("MSFS gave no value for {}", CAMERA_NAMES[i]));
    saved[i] = *(*reading)[i];
  }

  // Built only after the camera is read. Every return from here on runs its destructor, including
  // the early failures below, which still restore the foreground window.
  InputRestore restore(ctx, saved);
  // Comes before the Alt tap and the foreground change, so the cursor and window saved are the
  // user's own.
  restore.save_input();
  desktop.send_key({VK_ALT, 0, false, false});
  desktop.send_key({VK_ALT, 0, false, true});
  desktop.set_foreground_window(*main);
  clock.sleep_for(milliseconds(300));
  const WindowId noted = desktop.foreground_window();

  const auto client = window::client_rect_on_screen(desktop, *main);
  if (!client) return fail("cannot measure the MSFS window");
  // The middle of the client area. For example, x=100 and width=1280 give a target x of 740.
  const Point target{client->x + static_cast<std::int32_t>(client->width / 2),
                     client->y + static_cast<std::int32_t>(client->height / 2)};
  if (noted != *main) return fail(std::string(MSFS_BEHIND));
  const WindowId under = desktop.window_at(target);
  // The window under the target must be the main window or have it as its root ancestor; anything
  // else, or no window, counts as covered.
  if (under == 0 || (under != *main && desktop.root_ancestor(under) != *main))
    return fail(std::string(MSFS_COVERED));

  // Marked before set, so a set that fails part-way still has the saved camera put back.
  restore.camera_changed();
  const double view1 = unit == MirrorUnit::Pfd ? 0 : 1;
  if (auto set = ctx.camera->set(2, 2, view1); !set) return fail(set.error().message);
  // Counting the 300 ms above and the 150, 150, 80 and 150 ms below, a press spends about 3.83 s
  // in its own delays before watching for the window.
  clock.sleep_for(milliseconds(3000));
  if (desktop.foreground_window() != *main) return fail(std::string(MSFS_BEHIND));

  (void)desktop.set_cursor_pos(target);
  clock.sleep_for(milliseconds(150));
  // Each flag is raised before its press and lowered only after its release, so any exit in
  // between releases that key or button.
  restore.right_alt(true);
  desktop.send_key({VK_RIGHT_ALT, SCAN_ALT, true, false});
  clock.sleep_for(milliseconds(150));
  restore.left_button(true);
  desktop.send_mouse(MouseButton::LeftDown);
  clock.sleep_for(milliseconds(80));
  desktop.send_mouse(MouseButton::LeftUp);
  restore.left_button(false);
  clock.sleep_for(milliseconds(150));
  desktop.send_key({VK_RIGHT_ALT, SCAN_ALT, true, true});
  restore.right_alt(false);

  const auto watch_start = clock.now();
  for (;;) {
    if (window::find_msfs_popout(desktop, unit)) return PopoutOutcome::Pressed;
    // Truncated to whole seconds, so the watch gives up once at least 6 s have passed, checking
    // about every 200 ms.
    if (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - watch_start).count() >= 6)
      return fail(fmt::format("MSFS did not open the {} window", name));
    clock.sleep_for(milliseconds(200));
  }
}

PopoutResult xplane_command(std::uint16_t port, MirrorUnit unit, const HttpLimits& limits) {
  const std::string_view command = command_of(unit);
  unsigned version = 3;
  auto found = find_command(port, command, version, limits);
  if (!found) return fail(found.error().message);
  // A 404 from the version 3 lookup retries with version 2, and the activate request then uses
  // whichever version answered.
  if (found->status == 404) {
    version = 2;
    found = find_command(port, command, version, limits);
    if (!found) return fail(found.error().message);
  }
  if (found->status != 200)
    return fail(fmt::format("X-Plane answered {} when asked for {}", found->status, command));
  const auto id = command_id(found->body);
  if (!id) return fail(fmt::format("{} is not in this X-Plane", command));
  auto activated =
      http_request(port, "POST", fmt::format("/api/v{}/command/{}/activate", version, *id),
                   R"({"duration":0})", limits);
  if (!activated) return fail(activated.error().message);
  if (activated->status != 200)
    return fail(fmt::format("X-Plane answered {} to {}", activated->status, command));
  return PopoutOutcome::Pressed;
}

}  // namespace

std::string_view command_of(MirrorUnit unit) {
  return COMMANDS[unit.code()];
}

Result<HttpReply> http_request(std::uint16_t port, std::string_view method, std::string_view path,
                               std::string_view body, const HttpLimits& limits) {
  // Non-blocking because connect_within and send_all rely on EINPROGRESS and EAGAIN with poll; Fd
  // closes the socket on every return.
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (sock.fd < 0 || !connect_within(sock.fd, port, limits.connect))
    return fail(std::string(NOT_ANSWERING));
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      method, path, port, body.size());
  request.append(body);
  if (auto sent = send_all(sock.fd, request, limits.receive); !sent)
    return fail(sent.error().message);
  const std::string raw = read_reply(sock.fd, limits);
  return parse_reply(raw);
}

Result<HttpReply> find_command(std::uint16_t port, std::string_view command, unsigned version,
                               const HttpLimits& limits) {
  std::string escaped;
  // Only '/' is percent-encoded, which is enough for the names in COMMANDS:
  // "sim/GPS/g430n1_popout" becomes "sim%2FGPS%2Fg430n1_popout".
  for (char c : command) {
    if (c == '/')
      escaped += "%2F";
    else
      escaped += c;
  }
  return http_request(port, "GET",
                      fmt::format("/api/v{}/commands?filter%5Bname%5D={}", version, escaped), "",
                      limits);
}

std::optional<std::uint64_t> command_id(std::string_view body) {
  const auto at = body.find("\"id\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + 4);
  // The colon must follow the key directly. A body with "id":42 gives 42, while "id": 42 with a
  // space gives nothing.
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint64_t id = 0;
  // Only the counted digits are parsed; a run too long for 64 bits sets an error and gives
  // nothing.
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + digits, id);
  if (ec != std::errc()) return std::nullopt;
  return id;
}

PopoutResult open_popout(MirrorContext& ctx, std::uint16_t port, MirrorUnit unit,
                         const HttpLimits& limits) {
  const auto now = ctx.clock->now();
  // MSFS mode only when its main window exists and no window of XPLANE_CLASS does, so a desktop
  // showing both is handled as X-Plane.
  const bool msfs = window::find_msfs_main_window(*ctx.desktop).has_value() &&
                    window::list_windows(*ctx.desktop, window::XPLANE_CLASS).empty();
  {
    std::lock_guard lk(ctx.POPOUT_ATTEMPTS.mu);
    auto& last = ctx.POPOUT_ATTEMPTS.last[unit.code()];
    if (last) {
      // A clock reading earlier than the last attempt also counts as cooling down.
      if (now < *last) return PopoutOutcome::CoolingDown;
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
      // Truncated seconds: 9.9 s after an X-Plane attempt gives 9, still under 10, so the unit is
      // still cooling down.
      if (whole < (msfs ? MSFS_LIMIT_S : XPLANE_LIMIT_S)) return PopoutOutcome::CoolingDown;
    }
    if (window::popout_is_open(ctx, unit)) return PopoutOutcome::AlreadyOpen;
    // Stamped before the attempt runs and inside the lock, so a failed attempt also starts the
    // cool-down, and a concurrent call for the same unit sees it at once. An already open window
    // returns above without a stamp.
    last = now;
  }
  if (msfs) return msfs_press(ctx, unit);
  return xplane_command(port, unit, limits);
}

}  // namespace xplane
}  // namespace vantrel::screen_mirror
