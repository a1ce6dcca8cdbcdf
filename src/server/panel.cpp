#include "server/panel.hpp"
#include "rt/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <random>

#include "core/command_path.hpp"
#include "core/state.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"
#include "rt/select.hpp"
#include "server/guard.hpp"
#include "server/upgrade.hpp"
#include "server/write_deadline.hpp"

namespace vantrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace messages = protocol::messages;
using namespace asio::experimental::awaitable_operators;

namespace {

using rt::AWAIT;
constexpr std::string_view BAD_UPGRADE_TEXT = "bad request";
// Pongs and busy replies the reader made but the writer has not sent yet.
// When it is full the reader waits: a reply is never dropped.
constexpr std::size_t OUTBOX = 8;

using Socket = WebSocket;
using Text = core::state::SharedText;

// True when the comma-separated header `value` lists `token` (any case).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (beast::iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The HTTP library would refuse the rest itself after our token check.
std::optional<Response> upgrade_refusal(const Request& req) {
  auto connection = req.header("connection");
  auto upgrade = req.header("upgrade");
  auto key = req.header("sec-websocket-key");
  if (req.method != "GET" || !connection || !lists_token(*connection, "upgrade") || !upgrade ||
      !lists_token(*upgrade, "websocket") || !key || key->empty())
    return Response::text(400, BAD_UPGRADE_TEXT);
  auto version = req.header("sec-websocket-version");
  if (!version || *version != "13") {
    Response res = Response::text(426, BAD_UPGRADE_TEXT);
    res.headers.emplace_back("Sec-WebSocket-Version", "13");
    return res;
  }
  return std::nullopt;
}

namespace {

// What a new or re-subscribed session is sent after "welcome".
std::vector<Text> snapshot_texts(const AppState& app) {
  std::vector<Text> out;
  auto snap = core::state::hub_snapshot(app);
  if (snap.status && !snap.status->empty()) out.push_back(snap.status);
  if (snap.values) out.push_back(*snap.values);
  if (auto gps = core::state::gps_replay(app)) out.push_back(*gps);
  return out;
}

PanelRequest make_request(const AppState& app, messages::PanelFrame frame, const Text& label) {
  PanelRequest req;
  if (frame.type == messages::FrameType::Set) {
    if (frame.id && frame.value)
      req.request = PanelRequest::Write{std::move(*frame.id), *frame.value};
    else
      req.request = PanelRequest::BadWrite{};
  } else {
    req.request = PanelRequest::Command{std::move(frame.id)};
  }
  req.ref = std::move(frame.ref);
  req.received = std::chrono::steady_clock::now();
  req.client = label;
  req.source = core::state::active_source(app);
  return req;
}

// Owns the socket's reads: handles each text message, puts pongs and busy
// replies on `outbox` and requests on `requests`. Ends with the stream (the
// peer's close, a read error, an oversized message, or our own close), and
// then drops `outbox`, which tells the writer.
rt::Task<void> reader(Socket& ws, std::shared_ptr<AppState> app, Text label,
                      rt::Sender<PanelRequest> requests, rt::Sender<std::string> outbox) {
  beast::flat_buffer buf;
  for (;;) {
    buf.clear();
    auto read = ws.async_read(buf, AWAIT);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    if (!ws.got_text()) continue;
    auto frame = messages::read_panel_frame(beast::buffers_to_string(buf.data()));
    if (!frame) continue;
    if (frame->type == messages::FrameType::Ping) {
      auto put = outbox.send(messages::pong(protocol::now_ms()));
      const bool queued = co_await std::move(put);
      if (!queued) break;
      continue;
    }
    PanelRequest req = make_request(*app, std::move(*frame), label);
    nlohmann::json ref = req.ref;
    switch (requests.try_send(std::move(req))) {
      case rt::TrySend::Ok:
        break;
      case rt::TrySend::Full: {
        // try_send moves the request only when it takes it: req is intact.
        core::sends::record(*app, req, core::state::SIM_BUSY);
        auto put = outbox.send(
            messages::command_result(ref, false, core::state::SIM_BUSY, protocol::now_ms()));
        const bool queued = co_await std::move(put);
        if (!queued) co_return;
        break;
      }
      case rt::TrySend::Closed:
        break;  // the session is ending: no reply
    }
  }
  // Dropping the sender closes the outbox: the writer sees the reader ended.
  auto done = std::move(outbox);
}

// How the end watcher tells the writer. Both run on the session's strand.
struct Ending {
  // The stop or the session's end was seen: the writer closes the socket.
  bool raised = false;
  // Breaks the writer's wait: its select is bound to this signal, so the
  // writer parks on its busy sources alone, with no arm for the end.
  asio::cancellation_signal signal;
};

// What the writer of one session works with.
struct WriterParts {
  rt::BroadcastReceiver<Text> hub;
  rt::Receiver<std::string> results;
  rt::Receiver<std::string> outbox;
  rt::JoinHandle<void> commands;
  std::vector<Text> first;  // welcome and the snapshot
  std::chrono::milliseconds write_limit{};
  // Set by the end watcher: the stop, or the session's own end (a revoked
  // device).
  std::shared_ptr<Ending> ending = std::make_shared<Ending>();
  // Raised when the writer is done, so the end watcher ends too.
  rt::WatchSender<bool> done{false};
};

// Tells the writer when the service stops or the session's end is raised,
// with one wait for the whole session: the writer then parks only on its
// busy sources, not again on these two for every message. An end signal
// whose sender is gone counts as raised: nothing could raise it any more.
// It runs on the writer's strand, so it cannot act between the writer's look
// at `raised` and its wait; while the writer is writing, the signal finds no
// wait to break, and the writer looks at `raised` before it waits again.
// When the session is cancelled, the writer's wait (bound to the signal, not
// to the session) is broken from here too.
rt::Task<void> end_watcher(rt::WatchReceiver<bool> stop, rt::WatchReceiver<bool> end,
                           rt::WatchReceiver<bool> done, std::shared_ptr<Ending> ending) {
  for (;;) {
    if (done.borrow_and_update() || !done.sender_alive()) co_return;
    if (stop.borrow_and_update() || end.borrow_and_update() || !end.sender_alive()) {
      ending->raised = true;
      ending->signal.emit(asio::cancellation_type::terminal);
      co_return;
    }
    auto changed =
        rt::select(0, stop.changed_source(), end.changed_source(), done.changed_source());
    auto [ec, index] = co_await std::move(changed);
    (void)index;
    if (ec) {
      ending->signal.emit(asio::cancellation_type::terminal);
      co_return;
    }
  }
}

// Alone writes and closes. Each pass takes one ready source, starting from a
// random one so a busy broadcast cannot starve results or pongs.
rt::Task<bool> write_loop(Socket& ws, WriteDeadline& deadline, const std::shared_ptr<AppState>& app,
                          WriterParts& w) {
  const WriteMemory memory;
  // What is being sent: a batch taken in one pass, sent whole before the next
  // pass. The one place that writes, in this frame: no coroutine per message.
  std::vector<Text> out = std::move(w.first);
  std::size_t sent = 0;
  std::minstd_rand pick(std::random_device{}());
  for (;;) {
    if (sent < out.size()) {
      // False when the socket failed or the peer took longer than the write
      // limit to take it (the deadline closed the socket then).
      const std::string_view text = *out[sent++];
      ws.text(true);
      deadline.arm();
      auto token = asio::bind_allocator(memory.allocator(), AWAIT);
      auto write = ws.async_write(asio::buffer(text.data(), text.size()), token);
      auto [ec, n] = co_await std::move(write);
      deadline.disarm();
      if (ec) co_return false;
      continue;
    }
    out.clear();
    sent = 0;
    if (w.ending->raised) co_return true;
    std::optional<std::string> own;
    bool end = false;
    const unsigned start = pick() % 3;
    for (unsigned i = 0; i < 3 && out.empty() && !own && !end; ++i) {
      switch ((start + i) % 3) {
        case 0:
          if (auto r = w.results.try_recv())
            own = std::move(*r);
          else if (w.results.is_closed())
            end = true;  // the command task ended
          break;
        case 1: {
          auto r = w.hub.try_recv();
          if (auto* t = std::get_if<Text>(&r)) {
            out.push_back(std::move(*t));
          } else if (std::holds_alternative<rt::Lagged>(r)) {
            // Start over from now: what is still queued is stale next to the
            // snapshot.
            w.hub = app->hub_tx.subscribe();
            out = snapshot_texts(*app);
            if (out.empty()) continue;
          } else if (std::holds_alternative<rt::Closed>(r)) {
            end = true;
          }
          break;
        }
        case 2:
          if (auto r = w.outbox.try_recv())
            own = std::move(*r);
          else if (w.outbox.is_closed())
            end = true;  // the reader ended
          break;
      }
    }
    if (end) co_return true;
    if (own) out.push_back(core::state::make_text(std::move(*own)));
    if (!out.empty()) continue;
    // One parked wait on every busy source, broken by the end watcher for
    // the stop, the end and the session's cancellation; which source woke it
    // does not matter, the next pass looks at them all from a random start.
    auto token =
        asio::bind_cancellation_slot(w.ending->signal.slot(), asio::as_tuple(asio::use_awaitable));
    auto ready = rt::select_with(token, 0, w.results.ready_source(), w.hub.ready_source(),
                                 w.outbox.ready_source());
    auto [ec, index] = co_await std::move(ready);
    (void)index;
    if (ec) co_return w.ending->raised;  // ended, or the session is being cancelled
  }
}

// The writer, then the end of the session: the command task is stopped
// (requests still queued get no reply) and the socket closed without a code.
// However the writer ended, the TCP socket is closed at the end, so the
// reader's wait ends too: a peer that stopped reading cannot keep the
// session, and its place, for ever.
rt::Task<void> writer(Socket& ws, std::shared_ptr<AppState> app, WriterParts w) {
  auto ex = co_await asio::this_coro::executor;
  WriteDeadline deadline(ex, ws, w.write_limit);
  auto loop = write_loop(ws, deadline, app, w);
  const bool usable = co_await std::move(loop);
  w.done.send(true);
  w.commands.abort();
  if (usable) {
    // A failure (the peer closed first, or does not answer within the
    // handshake timeout) changes nothing.
    auto close = ws.async_close(websocket::close_reason{}, AWAIT);
    co_await std::move(close);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// One place among the open panels, held from the moment it is taken until
// the session ends; given back however it ends (cancellation included), and
// also when the upgrade never becomes a session.
class Place {
 public:
  explicit Place(std::shared_ptr<AppState> app) : app_(std::move(app)) {}
  ~Place() {
    if (app_) app_->open_panels.fetch_sub(1);
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Counts one more session, whatever the count.
  static std::shared_ptr<Place> take(std::shared_ptr<AppState> app) {
    app->open_panels.fetch_add(1);
    return std::make_shared<Place>(std::move(app));
  }
  // Counts one more session unless `limit` run already; the test and the
  // count are one step, so concurrent upgrades cannot pass the limit.
  static std::shared_ptr<Place> take_below(std::shared_ptr<AppState> app, std::uint64_t limit) {
    std::uint64_t n = app->open_panels.load();
    do {
      if (n >= limit) return nullptr;
    } while (!app->open_panels.compare_exchange_weak(n, n + 1));
    return std::make_shared<Place>(std::move(app));
  }

 private:
  std::shared_ptr<AppState> app_;
};

// One panel session on an upgraded socket: a reader and a writer side by
// side, on this task's strand; it ends once both have.
rt::Task<void> run_session(Socket ws, std::shared_ptr<AppState> app, PanelOptions options,
                           rt::WatchReceiver<bool> end) {
  // Subscribed before the snapshot, so nothing published in between is lost.
  WriterParts w;
  w.hub = app->hub_tx.subscribe();
  const std::uint64_t n = app->panel_counter.fetch_add(1) + 1;
  Text label = core::state::make_text("socket " + std::to_string(n));
  auto [req_tx, req_rx] = rt::make_queue<PanelRequest>(PANEL_QUEUE);
  auto [res_tx, res_rx] = rt::make_queue<std::string>(PANEL_QUEUE);
  w.commands = options.spawn_commands(app, std::move(req_rx), std::move(res_tx));
  w.results = std::move(res_rx);
  w.first.push_back(core::state::make_text(
      messages::welcome(core::state::active_source(*app), protocol::now_ms())));
  for (auto& text : snapshot_texts(*app)) w.first.push_back(std::move(text));
  w.write_limit = options.write;
  auto [out_tx, out_rx] = rt::make_queue<std::string>(OUTBOX);
  w.outbox = std::move(out_rx);
  auto watch = end_watcher(app->shutdown.subscribe(), std::move(end), w.done.subscribe(), w.ending);
  auto read = reader(ws, app, std::move(label), std::move(req_tx), std::move(out_tx));
  auto write = writer(ws, app, std::move(w));
  auto all = std::move(read) && std::move(write) && std::move(watch);
  co_await std::move(all);
}

// Accepts the handshake and runs the session; `place` is the session's
// place when the caller took one already, else one is taken once the
// handshake succeeded.
rt::Task<void> accept_and_run(std::shared_ptr<UpgradeSocket> conn, std::shared_ptr<AppState> app,
                              PanelOptions options, std::optional<rt::WatchReceiver<bool>> end,
                              std::shared_ptr<Place> place) {
  auto accept = accept_socket(std::move(conn), panel_socket_settings(options));
  std::optional<Socket> ws = co_await std::move(accept);
  if (!ws) co_return;  // never started: a place taken for it goes back
  if (!place) place = Place::take(app);
  // Without an end signal of the caller's, one that is never raised; its
  // sender lives as long as the session.
  rt::WatchSender<bool> never(false);
  rt::WatchReceiver<bool> ends = end ? std::move(*end) : never.subscribe();
  auto session = run_session(std::move(*ws), std::move(app), std::move(options), std::move(ends));
  co_await std::move(session);
}

rt::Task<Response> get_ws(std::shared_ptr<AppState> app, PanelOptions options, Request req) {
  if (auto refusal = upgrade_refusal(req)) co_return std::move(*refusal);
  if (!request_has_token(app->token, req.target, req.headers))
    co_return Response::text(401, TOKEN_REQUIRED_TEXT);
  // The place is taken here, in the same step as the test: upgrades under way
  // at the same moment count already. It goes back when the runner is
  // dropped unused (the stop came, the handshake failed).
  auto place = Place::take_below(app, PANEL_LIMIT);
  if (!place) co_return Response::text(503, TOO_MANY_PANELS_TEXT);
  UpgradeRun run = [app, options, place](std::shared_ptr<UpgradeSocket> conn) {
    return accept_and_run(std::move(conn), app, options, std::nullopt, place);
  };
  co_return Response::upgrade_to(std::move(run));
}

}  // namespace

SocketSettings panel_socket_settings(const PanelOptions& options) {
  return SocketSettings{PANEL_MESSAGE_LIMIT, options.handshake, options.idle};
}

rt::Task<std::optional<WebSocket>> accept_socket(std::shared_ptr<UpgradeSocket> conn,
                                                 SocketSettings settings) {
  WebSocket ws(std::move(conn->stream));
  websocket::stream_base::timeout limits =
      websocket::stream_base::timeout::suggested(beast::role_type::server);
  limits.handshake_timeout = settings.handshake;
  // The library's own keep-alive: a ping after half the idle time with
  // nothing received, the end after all of it. Anything received, a pong
  // included, starts it over. Without it a peer that vanished (a tablet out
  // of range, asleep, on a new address) would hold its session, and every
  // place the session holds, until the kernel gave up on the connection.
  limits.idle_timeout = settings.idle;
  limits.keep_alive_pings = true;
  ws.set_option(limits);
  ws.read_message_max(settings.message_limit);
  auto accept = ws.async_accept(conn->request, AWAIT);
  auto [ec] = co_await std::move(accept);
  if (ec) co_return std::nullopt;
  co_return std::optional<WebSocket>(std::move(ws));
}

rt::Task<void> panel_session_on(WebSocket ws, std::shared_ptr<AppState> app, PanelOptions options,
                                rt::WatchReceiver<bool> end) {
  auto place = Place::take(app);
  auto session = run_session(std::move(ws), std::move(app), std::move(options), std::move(end));
  co_await std::move(session);
}

rt::Task<void> panel_session(std::shared_ptr<UpgradeSocket> conn, std::shared_ptr<AppState> app,
                             PanelOptions options, std::optional<rt::WatchReceiver<bool>> end) {
  auto run =
      accept_and_run(std::move(conn), std::move(app), std::move(options), std::move(end), nullptr);
  co_await std::move(run);
}

rt::JoinHandle<void> spawn_command_task(std::shared_ptr<AppState> app,
                                        rt::Receiver<PanelRequest> requests,
                                        rt::Sender<std::string> results) {
  return rt::spawn(core::state::run_command_task(core::state::MAX_REQUEST_AGE, std::move(app),
                                                 std::move(requests), std::move(results)));
}

Handler ws_route(const std::shared_ptr<AppState>& state, PanelOptions options) {
  return [state, options](Request req) { return get_ws(state, options, std::move(req)); };
}

}  // namespace vantrel::server
