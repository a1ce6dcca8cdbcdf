/*
 * Serves a unit's screen mirror over a WebSocket and the pop-out press over POST. serve_on starts
 * a capture thread that feeds a two-slot event queue, runs a reader that only reports client
 * messages, and runs session_loop, which waits on a tick, a pop-out attempt, capture events, the
 * client and an optional end signal. Frames go out as binary messages, an 8-byte timestamp
 * followed by the JPEG, and statuses go out as JSON text. While the capture keeps reporting no
 * window, the loop runs pop-out attempts on a blocking thread, waits between them, and holds back
 * the no-window status for a while after a press.
 */
#include "screen_mirror/mirror.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <variant>

#include "protocol/json.hpp"
#include "rt/io.hpp"
#include "rt/log.hpp"
#include "rt/panic.hpp"
#include "rt/select.hpp"
#include "screen_mirror/mirror_socket.hpp"
#include "screen_mirror/reporter.hpp"
#include "screen_mirror/thread.hpp"
#include "server/panel.hpp"
#include "server/upgrade.hpp"
#include "server/write_deadline.hpp"

namespace vantrel::screen_mirror::mirror {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using rt::AWAIT;
using server::Request;
using server::Response;
using server::WebSocket;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Pop-out failure texts meaning the simulator window is hidden from the press; only these reach
// the client, as a blocked status.
constexpr std::string_view BLOCKED_TEXTS[] = {xplane::MSFS_BEHIND, xplane::MSFS_COVERED};

std::shared_ptr<spdlog::logger> log() {
  // Fetched once and kept for the life of the process.
  static auto lg = rt::log::get("vantrel_core::mirror");
  return lg;
}

// Sets the capture thread's stop flag however the session ends.
struct StopOnExit {
  StopFlag stop;
  // The capture thread holds the same flag; setting it in the destructor covers every way out of
  // serve_on, cancellation included.
  ~StopOnExit() { stop->store(true); }
};

// Client messages are read and discarded; the reader reports each one and
// the stream's end (closing the queue) to the loop.
rt::Task<void> reader(WebSocket& ws, rt::Sender<std::monostate> seen) {
  beast::flat_buffer buf;
  for (;;) {
    // Cleared for each message, so the buffer does not keep earlier messages' bytes.
    buf.clear();
    auto read = ws.async_read(buf, AWAIT);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    auto put = seen.send(std::monostate{});
    const bool queued = co_await std::move(put);
    // Stops as soon as a report can no longer be queued.
    if (!queued) break;
  }
  auto done = std::move(seen);  // closes the queue: the loop sees the end
}

struct Sending {
  WebSocket& ws;
  server::WriteDeadline& deadline;

  rt::Task<bool> status(std::string_view s, std::optional<std::string_view> why = std::nullopt) {
    // Example: status "blocked" with a reason gives {"mirror":"blocked","why":"..."}; without a
    // reason only the mirror key is written.
    nlohmann::json doc = {{"mirror", std::string(s)}};
    if (why) doc["why"] = std::string(*why);
    const std::string text = protocol::write_compact(doc);
    // The mode sticks to the stream: set it before every write.
    ws.text(true);
    // Armed only for the length of the write and disarmed whatever the outcome.
    deadline.arm();
    auto write = ws.async_write(asio::buffer(text), AWAIT);
    auto [ec, n] = co_await std::move(write);
    deadline.disarm();
    // False on any write error; every caller ends the session on false.
    co_return !ec;
  }

  rt::Task<bool> picture(const capture_event::Frame& frame) {
    // The value's bit pattern goes out as 8 bytes, least significant first: bits
    // 0x0102030405060708 are sent as 08 07 06 05 04 03 02 01.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(frame.at_ms);
    std::array<unsigned char, 8> head{};
    for (std::size_t i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(bits >> (8 * i));
    // The header and the JPEG go out as one binary message written from two buffers, with no copy
    // into a joined buffer.
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(frame.jpeg)};
    ws.binary(true);
    deadline.arm();
    auto write = ws.async_write(parts, AWAIT);
    auto [ec, n] = co_await std::move(write);
    deadline.disarm();
    co_return !ec;
  }
};

struct LoopParts {
  std::shared_ptr<MirrorContext> ctx;
  MirrorUnit unit;
  SessionOptions options;
  rt::Receiver<CaptureEvent> events;
  rt::Receiver<std::monostate> client;
  std::optional<rt::WatchReceiver<bool>> end;
};

// Runs until the end signal is set or its sender is gone, the capture queue closes, the client
// stream ends, a write fails or the select fails.
rt::Task<void> session_loop(WebSocket& ws, LoopParts p) {
  auto ex = co_await asio::this_coro::executor;
  server::WriteDeadline deadline(ex, ws, p.options.write);
  Sending send{ws, deadline};
  const std::uint16_t port = p.ctx->XPLANE_WEB_PORT.load();
  // The time the capture first reported no window; any frame or other status resets it.
  std::optional<SteadyClock::time_point> no_window_since;
  // After a press, no-window statuses are held back until this time, so the client keeps seeing
  // "opening".
  std::optional<SteadyClock::time_point> suppress_until;
  std::optional<Attempt> attempt;
  SteadyClock::time_point next_attempt = SteadyClock::now();
  SteadyClock::time_point next_tick = SteadyClock::now();  // the first tick at once
  // Feeds the random value below 5, one for each source, that select gets on each pass.
  std::minstd_rand pick(std::random_device{}());

  for (;;) {
    if (p.end && (p.end->borrow_and_update() || !p.end->sender_alive())) co_return;
    // Fills the attempt and end slots while they are absent, so each source keeps its index 0 to
    // 4.
    const rt::detail::ReadySource none{};
    auto ready = rt::select(pick() % 5, rt::deadline(next_tick),
                            attempt ? attempt->done.ready_source() : none, p.events.ready_source(),
                            p.client.ready_source(), p.end ? p.end->changed_source() : none);
    auto [ec, index] = co_await std::move(ready);
    if (ec) co_return;
    const auto now = SteadyClock::now();
    switch (index) {
      case 0: {  // tick
        // Example with first_attempt_after of 3 s: no window is first reported at t=10 s, a tick
        // at t=12 s spawns nothing, and a tick at t=13 s or later spawns an attempt if
        // next_attempt has also passed.
        if (!attempt && now >= next_attempt && no_window_since &&
            now - *no_window_since >= p.options.first_attempt_after)
          attempt = spawn_popout_attempt(p.ctx, port, p.unit, p.options.open_popout);
        // A late tick counts once; the next is due a period after it.
        next_tick = SteadyClock::now() + p.options.tick;
        break;
      }
      case 1: {  // the attempt ended
        if (!attempt) break;
        std::optional<xplane::PopoutResult> result = attempt->done.try_recv();
        // Woken with nothing queued and the queue still open: the attempt goes on.
        if (!result && !attempt->done.is_closed()) break;
        attempt.reset();
        // The retry delay counts from the end of the attempt, whatever its outcome.
        next_attempt = now + p.options.retry_after;
        if (!result) break;  // the job failed
        bool pressed = false;
        if (!*result) {
          const std::string& text = result->error().message;
          // True only when this text differs from the last failure remembered for the unit, so a
          // blocked status goes out once for each new reason.
          const bool fresh = log_popout_result(*p.ctx, p.unit, text);
          const bool blocked = std::find(std::begin(BLOCKED_TEXTS), std::end(BLOCKED_TEXTS),
                                         text) != std::end(BLOCKED_TEXTS);
          if (fresh && blocked) {
            auto sent = send.status("blocked", text);
            const bool ok = co_await std::move(sent);
            if (!ok) co_return;
          }
        } else if (**result == xplane::PopoutOutcome::Pressed) {
          (void)log_popout_result(*p.ctx, p.unit, std::nullopt);
          pressed = true;
        }
        // "opening" is sent only while the capture still has no window.
        if (pressed && no_window_since) {
          suppress_until = SteadyClock::now() + p.options.suppress_for;
          auto sent = send.status("opening");
          const bool ok = co_await std::move(sent);
          if (!ok) co_return;
        }
        break;
      }
      case 2: {  // the capture thread
        std::optional<CaptureEvent> ev = p.events.try_recv();
        if (!ev) {
          if (p.events.is_closed()) co_return;
          break;
        }
        if (auto* st = std::get_if<capture_event::Status>(&*ev)) {
          if (st->text == STATUS_NO_WINDOW) {
            // Keeps the start of a run of no-window statuses; later ones in the run do not move
            // it.
            if (!no_window_since) no_window_since = now;
            // Inside the suppression time the status is dropped, which leaves the client's
            // "opening" in place.
            if (suppress_until && now < *suppress_until) break;
            suppress_until.reset();
          } else {
            no_window_since.reset();
            suppress_until.reset();
          }
          auto sent = send.status(st->text);
          const bool ok = co_await std::move(sent);
          if (!ok) co_return;
        } else {
          no_window_since.reset();
          suppress_until.reset();
          auto sent = send.picture(std::get<capture_event::Frame>(*ev));
          const bool ok = co_await std::move(sent);
          if (!ok) co_return;
        }
        break;
      }
      case 3: {  // the client
        // A client message only counts as traffic; nothing is done with it.
        if (p.client.try_recv()) break;
        if (p.client.is_closed()) co_return;
        break;
      }
      default:  // the end signal: looked at on the next pass
        break;
    }
  }
}

// The loop, then the dropped connection, so the reader's wait ends too.
rt::Task<void> loop_then_drop(WebSocket& ws, LoopParts p) {
  auto loop = session_loop(ws, std::move(p));
  co_await std::move(loop);
  beast::error_code ignored;
  // Closing the socket makes the reader's pending read fail, so the reader ends and serve_on can
  // finish.
  beast::get_lowest_layer(ws).socket().close(ignored);
}

rt::Task<Response> get_mirror(std::shared_ptr<MirrorContext> ctx, SessionOptions options,
                              Request req) {
  // The refusal is checked before the unit, so a request that is no upgrade gets the refusal even
  // for an unknown unit, not 404.
  if (auto refusal = server::upgrade_refusal(req)) co_return std::move(*refusal);
  const auto unit = MirrorUnit::from_name(req.param("unit").value_or(""));
  if (!unit) co_return Response::text(404, UNIT_NOT_FOUND_TEXT);
  server::UpgradeRun run = [ctx, unit = *unit,
                            options](std::shared_ptr<server::UpgradeSocket> conn) {
    return serve(std::move(conn), ctx, unit, options);
  };
  co_return Response::upgrade_to(std::move(run), false);
}

Response popout_reply(const std::string& body, unsigned status) {
  core::Reply reply = core::Reply::json(body, status);
  reply.no_store = false;
  return Response::from(std::move(reply));
}

rt::Task<Response> post_mirror_popout(std::shared_ptr<MirrorContext> ctx, PopoutJob job,
                                      Request req) {
  const auto unit = MirrorUnit::from_name(req.param("unit").value_or(""));
  if (!unit) co_return Response::text(404, UNIT_NOT_FOUND_TEXT);
  const std::uint16_t port = ctx->XPLANE_WEB_PORT.load();
  // The job runs on a blocking thread with its own copies of the context pointer, the job, the
  // port and the unit.
  auto body = [ctx, job, port, unit = *unit] { return job(*ctx, port, unit); };
  std::optional<xplane::PopoutResult> result;
  try {
    auto run = rt::blocking(std::move(body));
    result.emplace(co_await std::move(run));
  } catch (...) {
    // A job that throws is recorded and answered with 500; a job's own error result is answered
    // with 502 below.
    rt::record_exception(std::current_exception());
  }
  if (!result) co_return popout_reply(R"({"error":"pop-out failed","ok":false})", 500);
  nlohmann::json doc;
  unsigned status = 200;
  if (!*result) {
    doc = {{"ok", false}, {"error", result->error().message}};
    status = 502;
  } else {
    doc["ok"] = true;
    doc["pressed"] = **result == xplane::PopoutOutcome::Pressed;
    // AlreadyOpen and CoolingDown count as successes without a press: ok true, pressed false, and
    // a why that names the case.
    if (**result == xplane::PopoutOutcome::AlreadyOpen) doc["why"] = "already-open";
    if (**result == xplane::PopoutOutcome::CoolingDown) doc["why"] = "cooling-down";
  }
  co_return popout_reply(protocol::write_compact(doc), status);
}

rt::Task<void> attempt_task(std::shared_ptr<MirrorContext> ctx, std::uint16_t port, MirrorUnit unit,
                            PopoutJob job, rt::Sender<xplane::PopoutResult> done) {
  auto body = [ctx, port, unit, job = std::move(job)] { return job(*ctx, port, unit); };
  auto run = rt::blocking(std::move(body));
  xplane::PopoutResult result = co_await std::move(run);
  (void)done.try_send(std::move(result));
}

}  // namespace

// Remembers the last failure text for each unit under the context's lock. Returns true only for a
// failure that differs from the remembered one, and false for a repeat or a success. Example:
// failures A, A, B give true, false, true; a success then logs that the pop-out worked again, and
// a later A gives true again.
bool log_popout_result(MirrorContext& ctx, MirrorUnit unit,
                       std::optional<std::string_view> failure) {
  std::lock_guard lk(ctx.POPOUT_FAILURES.mu);
  auto& slot = ctx.POPOUT_FAILURES.last[unit.code()];
  if (failure) {
    if (slot && *slot == *failure) return false;
    log()->warn("mirror {}: pop-out failed: {}", unit.fmt(), *failure);
    slot = std::string(*failure);
    return true;
  }
  if (slot) log()->info("mirror {}: pop-out worked again", unit.fmt());
  slot.reset();
  return false;
}

Attempt spawn_popout_attempt(std::shared_ptr<MirrorContext> ctx, std::uint16_t port,
                             MirrorUnit unit, const PopoutJob& job) {
  // Capacity 1 fits the single result; if attempt_task ends without sending, its sender goes and
  // the receiver reads as closed, which the loop handles as a failed job.
  auto [tx, rx] = rt::make_queue<xplane::PopoutResult>(1);
  Attempt a;
  a.done = std::move(rx);
  a.handle = rt::spawn(attempt_task(std::move(ctx), port, unit, job, std::move(tx)));
  return a;
}

rt::Task<void> serve(std::shared_ptr<server::UpgradeSocket> conn,
                     std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, SessionOptions options,
                     std::optional<rt::WatchReceiver<bool>> end) {
  auto accept =
      server::accept_socket(std::move(conn), {MESSAGE_LIMIT, options.handshake, options.idle});
  std::optional<WebSocket> accepted = co_await std::move(accept);
  if (!accepted) co_return;
  auto run =
      serve_on(std::move(*accepted), std::move(ctx), unit, std::move(options), std::move(end));
  co_await std::move(run);
}

rt::Task<void> serve_on(WebSocket ws, std::shared_ptr<MirrorContext> ctx, MirrorUnit unit,
                        SessionOptions options, std::optional<rt::WatchReceiver<bool>> end) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  StopOnExit stop_on_exit{stop};
  // Capacity 2 bounds how many capture events can wait for the socket.
  auto [tx, rx] = rt::make_queue<CaptureEvent>(2);
  // A thread that cannot start drops its sender: the first pass sees the
  // channel closed and the session ends.
  (void)capture::start_thread(ctx, unit, stop, std::move(tx));
  auto [seen_tx, seen_rx] = rt::make_queue<std::monostate>(1);
  LoopParts parts{std::move(ctx),     unit,          std::move(options), std::move(rx),
                  std::move(seen_rx), std::move(end)};
  auto read = reader(ws, std::move(seen_tx));
  auto loop = loop_then_drop(ws, std::move(parts));
  // Runs both at once and returns only when both have finished: the loop ends first and drops the
  // socket, and that ends the reader.
  auto both = std::move(read) && std::move(loop);
  co_await std::move(both);
}

server::Handler get_socket(std::shared_ptr<MirrorContext> ctx, SessionOptions options) {
  return [ctx = std::move(ctx), options = std::move(options)](Request req) {
    return get_mirror(ctx, options, std::move(req));
  };
}

server::Handler post_popout(std::shared_ptr<MirrorContext> ctx, PopoutJob job) {
  // With no job given, the default session options' pop-out job is used.
  if (!job) job = SessionOptions{}.open_popout;
  return [ctx = std::move(ctx), job = std::move(job)](Request req) {
    return post_mirror_popout(ctx, job, std::move(req));
  };
}

server::Router routes(std::shared_ptr<MirrorContext> ctx, SessionOptions options) {
  server::Router r;
  // Both routes sit behind the token layer.
  r.route("/mirror/{unit}", server::MethodRouter{}.get(get_socket(ctx, options)),
          server::RouteLayer::Token);
  r.route("/mirror/{unit}/popout",
          server::MethodRouter{}.post(post_popout(ctx, options.open_popout)),
          server::RouteLayer::Token);
  return r;
}

}  // namespace vantrel::screen_mirror::mirror
