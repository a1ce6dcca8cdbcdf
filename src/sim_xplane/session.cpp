/*
 * Runs one X-Plane connection from its first lookup until something ends it. run_session resolves
 * dataref ids over REST, plans and sends the websocket subscriptions and publishes a first
 * snapshot read over REST. It then loops over shutdown, finished request tasks, timers, the
 * periodic id check, incoming requests and socket frames until one of them returns a SessionEnd.
 * The reader coroutine keeps one read pending on the shared Link and forwards every frame through
 * a bounded queue; the session only writes, pings and closes. Commands with a known id go over the
 * socket and wait in pending for their Result frame; the rest run as REST tasks that hand the
 * command id cache back.
 */
#include "sim_xplane/session.hpp"
#include "rt/io.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <utility>

#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "sim_xplane/action.hpp"
#include "sim_xplane/gps.hpp"
#include "sim_xplane/plan.hpp"
#include "sim_xplane/wire.hpp"

namespace vantrel::sim_xplane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using protocol::ConnectorRequest;
using protocol::LinkState;
using Clock = std::chrono::steady_clock;

namespace {

using rt::AWAIT;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = rt::log::get("vantrel_sim_xplane");
  return lg;
}

// Wraps a text into a Failed SessionEnd, the form every error exit of run_session takes.
SessionEnd failed(std::string text) {
  return SessionEnd{.kind = SessionEnd::Kind::Failed, .text = std::move(text)};
}

// The socket and the instant of its last frame, shared by the session and
// its reader (both on the session's strand).
struct Link {
  // The websocket stream sits over a beast tcp_stream built on the session's executor.
  explicit Link(asio::any_io_executor ex) : ws(std::move(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
  Clock::time_point last_frame = Clock::now();
};

// One item from the reader: a frame's kind and payload, or, when error is set, the End item that
// carries the read error. kind defaults to End, so an error item needs nothing more.
struct SocketItem {
  enum class Kind { Text, Binary, End };
  Kind kind = Kind::End;
  std::string text;
  beast::error_code error;
};

// Keeps a read pending for the whole connection: the websocket layer answers
// X-Plane's Pings and reports Pongs and Close only while a read waits. The
// read itself is never raced; it ends when the socket is closed.
asio::awaitable<void> read_socket(std::shared_ptr<Link> link, rt::Sender<SocketItem> out) {
  // The callback captures a raw pointer rather than the shared_ptr, because it is stored inside
  // link->ws itself. A shared_ptr there would make the Link own itself.
  Link* raw = link.get();
  link->ws.control_callback(
      [raw](websocket::frame_type, beast::string_view) { raw->last_frame = Clock::now(); });
  for (;;) {
    // A fresh buffer for each message means one frame's bytes never carry over into the next item.
    beast::flat_buffer buffer;
    auto [error, n] = co_await link->ws.async_read(buffer, AWAIT);
    SocketItem item;
    if (error) {
      item.error = error;
    } else {
      link->last_frame = Clock::now();
      item.kind = link->ws.got_text() ? SocketItem::Kind::Text : SocketItem::Kind::Binary;
      item.text = beast::buffers_to_string(buffer.data());
    }
    // The error item is sent before the reader returns, so the session learns why the read ended.
    // A failed delivery ends the reader as surely as a read error.
    auto sending = out.send(std::move(item));
    const bool delivered = co_await std::move(sending);
    if (error || !delivered) co_return;
  }
}

// How the reader's End item ends the session.
SessionEnd ended_by_reader(const beast::error_code& error) {
  // A Close frame or a plain end of stream reads as X-Plane closing; any other error keeps its own
  // text.
  if (error == websocket::error::closed || error == asio::error::eof)
    return failed(std::string(CLOSED_BY_XPLANE));
  return failed("connection error: " + error.message());
}

// Closes the socket however the session ends, cancellation included; the
// reader then ends by itself.
struct CloseOnExit {
  std::shared_ptr<Link> link;
  // The destructor runs on every co_return, and also when the frame is destroyed on cancellation.
  // Closing the lowest-layer socket aborts the pending read, and the End item that follows ends
  // the reader.
  ~CloseOnExit() {
    if (!link) return;
    beast::error_code ignored;
    beast::get_lowest_layer(link->ws).socket().close(ignored);
  }
};

// The loop's sources, in the order a select lists them.
enum Source : std::size_t { STOP, TASK_ENDED, TIMERS, LOOKUP_ANSWERED, REQUEST, SOCKET, SOURCES };

// An interval whose next tick comes one full period after a tick is taken;
// the first is due at once.
struct Ticker {
  Clock::duration period;
  Clock::time_point due = Clock::now();
  // Rescheduling from now rather than from due keeps late ticks from piling up. With a 1 s period,
  // a tick taken 3 s late falls due again 1 s later, not at once.
  void take() { due = Clock::now() + period; }
};

// The request is kept so that its reply can be sent when the Result frame arrives; sent starts the
// socket_command time-out.
struct PendingCommand {
  ConnectorRequest request;
  Clock::time_point sent;
};

const protocol::ReplySender& reply_of(const ConnectorRequest& request) {
  // Every request alternative has a reply member, and the visit returns whichever one the variant
  // holds.
  return std::visit([](const auto& r) -> const protocol::ReplySender& { return r.reply; }, request);
}

// "ws://127.0.0.1:8086/api/v3" -> ("127.0.0.1", 8086, "/api/v3").
struct SocketAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};
std::optional<SocketAddress> parse_socket_address(std::string_view address) {
  constexpr std::string_view scheme = "ws://";
  if (!address.starts_with(scheme)) return std::nullopt;
  address.remove_prefix(scheme.size());
  const auto slash = address.find('/');
  const std::string_view authority = address.substr(0, slash);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = wire::parse_id(authority.substr(colon + 1));
  if (!port || *port > 65535) return std::nullopt;
  return SocketAddress{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(*port),
                       slash == std::string_view::npos ? "/" : std::string(address.substr(slash))};
}

// Closes with a closing handshake, bounded: the peer may never answer it.
rt::Task<void> close_socket(std::shared_ptr<Link> link, Clock::duration limit) {
  // The close handshake races the timer, and the loser is cancelled, so the session ends within
  // limit even if X-Plane never answers the Close.
  auto closing = link->ws.async_close(websocket::close_code::normal, AWAIT);
  auto timer = rt::sleep(limit);
  auto race = std::move(closing) || std::move(timer);
  co_await std::move(race);
}

}  // namespace

// Without a title, "X-Plane" is used; paused adds a suffix, as in "Cessna 172 (paused)".
std::string aircraft_title(const std::optional<std::string>& title, bool paused) {
  std::string text = title ? *title : std::string("X-Plane");
  return paused ? fmt::format("{} (paused)", text) : text;
}

// The numbered steps must run in order. Ids must be known before the plan, the socket must be open
// before the subscriptions are sent, and the snapshot must be published before the loop starts
// taking requests.
rt::Task<SessionEnd> run_session(SessionInputs in) {
  const XPlaneConnector& connector = in.connector;
  const XPlaneTimings& timings = connector.timings;
  protocol::ConnectorContext& ctx = in.ctx;
  const XPlaneRest rest{in.client, in.rest_base};
  const auto& keys = connector.mappings.keys;

  // 1-3: ids, plan, what is subscribed.
  auto looking = lookup_datarefs_each(rest, names_to_resolve(keys));
  // A failed id lookup ends the session before anything has been published.
  auto resolved = co_await std::move(looking);
  if (!resolved) co_return failed("looking up datarefs: " + resolved.error().message);
  const DatarefIds ids = std::move(resolved.value());
  SubscriptionPlan plan = plan_subscription(keys, ids);
  if (plan.items.empty()) co_return failed(std::string(NONE_EXIST));
  DatarefIds subscribed;
  // subscribed maps each dataref that a key reads directly to its id. It is what the periodic
  // lookup compares against fresh ids.
  for (const auto& item : plan.items) {
    if (const auto* source = std::get_if<mapping::read_source::Dataref>(&item.entry.read))
      subscribed.insert_or_assign(source->dataref, item.id);
  }
  std::optional<std::uint64_t> paused_id;
  // When X-Plane has the pause dataref, it is subscribed as a whole and watched for id changes
  // too. Its values set the paused flag through paused_in.
  if (auto it = ids.find(PAUSED_DATAREF); it != ids.end()) {
    subscribed.insert_or_assign(std::string(PAUSED_DATAREF), it->second);
    paused_id = it->second;
    plan.subscriptions.push_back({it->second, {}});
  }

  // 4: keys this X-Plane cannot feed.
  log_missing_keys(split_missing_keys(plan.missing, keys));
  // Keys this X-Plane cannot feed are published once, as Unavailable with value 0.0, before any
  // data flows.
  if (!plan.missing.empty()) {
    std::vector<protocol::ValueUpdate> unavailable;
    for (const auto& key : plan.missing)
      unavailable.push_back({key, 0.0, protocol::Validity::Unavailable});
    auto publishing = protocol::connector::publish(ctx, std::move(unavailable));
    co_await std::move(publishing);
  }

  // 5: the title.
  std::optional<std::string> title;
  // The title is read once per session. A later change is caught by the lookup task, which then
  // ends the session with Reconnect.
  if (auto it = ids.find(TITLE_DATAREF); it != ids.end()) {
    auto reading = rest.read_value(it->second);
    title = co_await std::move(reading);
  }

  // 6: requests queued while no session ran.
  auto refusing = protocol::connector::refuse_waiting(ctx);
  co_await std::move(refusing);
  // The session is the queue's only reader while it runs: it holds the lock
  // throughout, so that it can wait for a request without taking it.
  std::optional<rt::AsyncMutex<protocol::RequestReceiver>::Guard> requests;
  // Without a request queue in the context, REQUEST can never become ready, either in take_ready
  // or in the select.
  if (ctx.requests) {
    auto locking = ctx.requests->lock();
    requests.emplace(co_await std::move(locking));
  }

  // 7: request state.
  const auto mappings = std::make_shared<const mapping::Mappings>(connector.mappings);
  // The command id cache passes between the session and its REST tasks. A task either takes it or
  // gets a copy, and returns an updated cache that TASK_ENDED adopts.
  IdCache command_ids;
  TaskSet tasks;
  std::map<std::uint64_t, PendingCommand> pending;
  // Each socket command takes the next id, and that id keys pending until X-Plane's Result frame
  // with the same req_id arrives.
  std::uint64_t next_req_id = wire::FIRST_COMMAND_REQ_ID;
  // Limits the warning about falling back to the REST route to once per session.
  bool rest_route_warned = false;

  // 8: connect.
  const auto address = parse_socket_address(in.socket_address);
  if (!address) co_return failed("connecting: bad address " + in.socket_address);
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(executor);
  // From this line on, every exit from the session closes the socket.
  CloseOnExit close_on_exit{link};
  {
    auto& lowest = beast::get_lowest_layer(link->ws);
    // One expiry covers both the TCP connect and the websocket handshake.
    lowest.expires_after(timings.connect);
    beast::error_code address_error;
    // The host must be a literal IP address, because make_address does not resolve names.
    const auto ip = asio::ip::make_address(address->host, address_error);
    if (address_error) co_return failed("connecting: " + address_error.message());
    auto [connect_error] = co_await lowest.async_connect(tcp::endpoint(ip, address->port), AWAIT);
    beast::error_code error = connect_error;
    if (!error) {
      // The decorator adds an Accept header to the handshake request.
      link->ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::accept, "application/json");
      }));
      const std::string host = fmt::format("{}:{}", address->host, address->port);
      auto [handshake_error] = co_await link->ws.async_handshake(host, address->target, AWAIT);
      error = handshake_error;
    }
    // A time-out gets its own text, so it is told apart from a refused connection.
    if (error == beast::error::timeout) co_return failed("connecting timed out");
    if (error) co_return failed("connecting: " + error.message());
    // An expiry left set would end the first read after it.
    lowest.expires_never();
  }
  // A 256-item queue sits between the reader and the session.
  auto [socket_tx, socket_rx] = rt::make_queue<SocketItem>(256);
  // The reader runs detached on the same executor, and its completion handler only logs an
  // exception. A normal end needs nothing, since the End item has already told the session.
  asio::co_spawn(executor, read_socket(link, std::move(socket_tx)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& what) {
      logger()->error("the X-Plane socket reader failed: {}", what.what());
    }
  });

  // 9: the dataref subscription.
  {
    // The subscription is sent once. Its Result is awaited in the loop through
    // subscription_answered, bounded by timings.subscription_answer.
    const std::string text = wire::subscribe_datarefs(plan.subscriptions);
    auto [error, n] = co_await link->ws.async_write(asio::buffer(text), AWAIT);
    if (error) co_return failed("subscribing: " + error.message());
  }

  // 10: the command list and the GPS keys.
  std::optional<CommandList> command_list;
  {
    // The unfiltered command list is fetched once. If it cannot be read, command_list stays none
    // and each command's id is looked up over REST when it is first used.
    auto asking = in.client->request(Method::Get, in.rest_base + "/commands");
    auto answer = co_await std::move(asking);
    if (answer && answer->success() && answer->body) command_list = parse_id_list(*answer->body);
    if (!command_list)
      logger()->info(
          "could not read X-Plane's command list: each command's first press looks its id up");
  }
  // This replaces the empty cache with the ids the mapping needs that the list contains.
  command_ids = command_ids_in_mapping(connector.mappings, command_list);
  const GpsKeyMap gps_keys = find_gps_keys(connector.mappings.commands, command_list);
  if (gps_keys.empty()) {
    logger()->warn(
        "no GPS commands found in this X-Plane: key presses made in the sim will not show on the "
        "panels");
  } else {
    // Subscribing to the GPS command ids makes X-Plane report their activity, which later becomes
    // GPS key events.
    std::vector<std::uint64_t> command_ids_wanted;
    for (const auto& [id, name] : gps_keys) command_ids_wanted.push_back(id);
    const std::string text = wire::subscribe_commands(command_ids_wanted);
    auto [error, n] = co_await link->ws.async_write(asio::buffer(text), AWAIT);
    if (error) co_return failed("subscribing to the GPS keys: " + error.message());
  }

  // 11: loop state.
  GpsPresses presses;
  // All three tickers are due at once when the loop starts. pending_check counts only while
  // commands are pending.
  Ticker pending_check{timings.pending_check};
  Ticker liveness{timings.ping_every};
  Ticker lookup_tick{connector.lookup_interval};
  // An empty handle means no id check is running; at most one runs at a time.
  rt::JoinHandle<bool> lookup;
  bool subscription_answered = false;
  // ready becomes true with the first published values. Until then requests are answered
  // NOT_READY_YET.
  bool ready = false;
  bool paused = false;

  const auto report_connected = [&]() {
    return set_status(in.status, ctx, LinkState::Connected, aircraft_title(title, paused));
  };
  // Gives none when the pause dataref is not subscribed or not in pairs. Otherwise it gives true
  // only when the first value is present and nonzero: {1.0} gives true, while {} and {none} give
  // false.
  const auto paused_in = [&](const RawPairs& pairs) -> std::optional<bool> {
    if (!paused_id) return std::nullopt;
    for (const auto& [id, values] : pairs)
      if (id == *paused_id) return !values.empty() && values[0] && *values[0] != 0.0;
    return std::nullopt;
  };

  // 12: the first snapshot.
  {
    // When the snapshot yields no values, ready stays false, and Connected is reported only when
    // the first socket values arrive.
    auto reading = read_snapshot(rest, plan.subscriptions, timings.snapshot);
    const RawPairs snapshot = co_await std::move(reading);
    if (auto p = paused_in(snapshot)) paused = *p;
    auto updates = values_from_raw(plan, snapshot);
    if (!updates.empty()) {
      auto publishing = protocol::connector::publish(ctx, std::move(updates));
      co_await std::move(publishing);
      ready = true;
      logger()->info("receiving X-Plane data ({})", aircraft_title(title, paused));
      auto reporting = report_connected();
      co_await std::move(reporting);
    }
  }

  // 13: the loop.
  link->last_frame = Clock::now();
  Clock::time_point subscribed_at = Clock::now();
  const auto start_rest_task = [&](ConnectorRequest request, IdCache cache) {
    tasks.spawn(
        run_action(std::move(request), mappings, rest, std::move(cache), timings.action_limit));
  };

  // Each pass looks at the sources from a random one and takes the first
  // that is ready, so that a flood of values cannot starve the timers or the
  // requests; only when none is ready does it park one select on them all,
  // which takes nothing.
  std::minstd_rand random(std::random_device{}());
  // The random starting point ranges over all six sources: a pick of 4 tries REQUEST, SOCKET,
  // STOP, TASK_ENDED, TIMERS, then LOOKUP_ANSWERED.
  std::uniform_int_distribution<std::size_t> pick(0, SOURCES - 1);
  protocol::ShutdownReceiver stop = ctx.shutdown;
  for (;;) {
    // Pending commands join the earliest deadline only while there are some; otherwise only
    // liveness and lookup ticks wake the loop.
    const auto next_due = [&] {
      Clock::time_point due = std::min(liveness.due, lookup_tick.due);
      if (!pending.empty()) due = std::min(due, pending_check.due);
      return due;
    };
    std::optional<rt::Joined<IdCache>> task_end;
    std::optional<rt::Joined<bool>> lookup_end;
    std::optional<ConnectorRequest> next_request;
    bool requests_closed = false;
    std::optional<SocketItem> item;
    // Tests one source and, when it is ready, takes its item into this pass's variables. The
    // boolean says whether the source was chosen.
    const auto take_ready = [&](std::size_t source) {
      switch (source) {
        case STOP:
          return protocol::connector::is_stopped(stop);
        case TASK_ENDED:
          return !tasks.empty() && (task_end = tasks.try_take()).has_value();
        case TIMERS:
          return Clock::now() >= next_due();
        case LOOKUP_ANSWERED:
          return lookup && (lookup_end = lookup.try_join()).has_value();
        case REQUEST:
          // Requests wait while any REST task runs. A closed queue counts as ready, with
          // requests_closed set, and ends the session as Stopped.
          if (!tasks.empty() || !requests) return false;
          if ((next_request = (*requests)->try_recv())) return true;
          requests_closed = (*requests)->is_closed();
          return requests_closed;
        default:  // SOCKET
          // A reader that has gone without its End item counts as one.
          return (item = socket_rx.try_recv()).has_value() || socket_rx.is_closed();
      }
    };
    const std::size_t first = pick(random);
    std::optional<std::size_t> chosen;
    for (std::size_t k = 0; k < SOURCES && !chosen; ++k) {
      const std::size_t source = (first + k) % SOURCES;
      if (take_ready(source)) chosen = source;
    }
    if (!chosen) {
      // Marked seen: only a change from here on wakes the select.
      if (stop.borrow_and_update() || !stop.sender_alive()) continue;
      const rt::detail::ReadySource none;
      // The arguments follow the Source order, and sources not in play get an inert none, so each
      // index keeps its meaning. The select only waits; the next pass takes the item.
      auto any = rt::select(0, stop.changed_source(), tasks.empty() ? none : tasks.ready_source(),
                            rt::deadline(next_due()), lookup ? lookup.finished_source() : none,
                            tasks.empty() && requests ? (*requests)->ready_source() : none,
                            socket_rx.ready_source());
      auto [ec, index] = co_await std::move(any);
      if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
      continue;
    }
    const std::size_t branch = *chosen;

    switch (branch) {
      // Stopping runs the close handshake, bounded by timings.close, before returning Stopped.
      case STOP: {
        auto closing = close_socket(link, timings.close);
        co_await std::move(closing);
        co_return SessionEnd{.kind = SessionEnd::Kind::Stopped};
      }
      case TASK_ENDED: {
        // Only a task that returned a cache replaces the session's own. After a cancelled or
        // failed task the session keeps what it holds, which is empty if the cache was moved away.
        if (task_end->outcome == rt::Outcome::Returned && task_end->value)
          command_ids = std::move(*task_end->value);
        break;
      }
      case TIMERS: {
        // A pending command is dropped silently once its requester has gone. One still waited on
        // is answered ACTION_TIMED_OUT once it is older than timings.socket_command.
        if (!pending.empty() && Clock::now() >= pending_check.due) {
          pending_check.take();
          const auto now = Clock::now();
          for (auto it = pending.begin(); it != pending.end();) {
            auto& entry = it->second;
            const bool gone = reply_of(entry.request).is_closed();
            if (!gone && now - entry.sent < timings.socket_command) {
              ++it;
              continue;
            }
            if (!gone) {
              logger()->warn("command {} failed: no answer over the socket",
                             protocol::connector::request_name(entry.request));
              protocol::connector::answer(entry.request, fail(std::string(ACTION_TIMED_OUT)));
            }
            // erase returns the next entry, so the walk goes on without invalidating the iterator.
            it = pending.erase(it);
          }
        }
        // Silence is judged by last_frame, which X-Plane's Pong refreshes through the reader's
        // control callback; each Ping sent here asks for that Pong.
        if (Clock::now() >= liveness.due) {
          liveness.take();
          const auto now = Clock::now();
          if (now - link->last_frame > timings.silence)
            co_return failed(std::string(STOPPED_ANSWERING_TEXT));
          if (!subscription_answered && now - subscribed_at > timings.subscription_answer)
            co_return failed(std::string(SUBSCRIPTION_UNANSWERED));
          auto [error] = co_await link->ws.async_ping({}, AWAIT);
          // Aborted: the Ping was never sent, as the stream had already
          // ended under the reader; its End item, queued or on its way, says
          // how. Anything before it no longer matters.
          if (error == asio::error::operation_aborted) {
            // Waits up to timings.close for the reader's End item and drops every other item. If
            // the End item does not come, the ping error below ends the session.
            const auto until = Clock::now() + timings.close;
            for (;;) {
              if (auto queued = socket_rx.try_recv()) {
                if (queued->kind == SocketItem::Kind::End)
                  co_return ended_by_reader(queued->error);
                continue;
              }
              if (socket_rx.is_closed()) co_return failed(std::string(CLOSED_BY_XPLANE));
              if (Clock::now() >= until) break;
              auto waiting = rt::select(0, socket_rx.ready_source(), rt::deadline(until));
              auto [ec, index] = co_await std::move(waiting);
              (void)index;
              if (ec) throw boost::system::system_error(ec);  // cancelled: end as such
            }
          }
          if (error) co_return failed("ping failed: " + error.message());
        }
        if (Clock::now() >= lookup_tick.due) {
          lookup_tick.take();
          // A tick while a check is still running is skipped. The check works on copies of rest,
          // subscribed and title.
          if (!lookup) lookup = rt::spawn(resolve_dataref_ids(rest, subscribed, title));
        }
        break;
      }
      case LOOKUP_ANSWERED: {
        const auto joined = std::move(*lookup_end);
        // Resetting the handle lets the next lookup tick start another check.
        lookup = {};
        // A check that failed, was cancelled or found no change leaves the session running.
        if (joined.outcome != rt::Outcome::Returned || !joined.value || !*joined.value) break;
        // On a change, REST tasks are cancelled, every key is published as Unavailable and the
        // status goes back to Connecting before the socket is closed and Reconnect is returned.
        tasks.cancel_all();
        std::vector<protocol::ValueUpdate> unavailable;
        for (const auto& key : keys)
          unavailable.push_back({key.name, 0.0, protocol::Validity::Unavailable});
        auto publishing = protocol::connector::publish(ctx, std::move(unavailable));
        co_await std::move(publishing);
        auto reporting = set_status(in.status, ctx, LinkState::Connecting, std::nullopt);
        co_await std::move(reporting);
        auto closing = close_socket(link, timings.close);
        co_await std::move(closing);
        co_return SessionEnd{.kind = SessionEnd::Kind::Reconnect};
      }
      case REQUEST: {
        if (requests_closed) co_return SessionEnd{.kind = SessionEnd::Kind::Stopped};
        ConnectorRequest request = std::move(*next_request);
        // A request whose requester has already gone is dropped without an answer.
        if (reply_of(request).is_closed()) break;
        if (!ready) {
          protocol::connector::answer(request, fail(std::string(NOT_READY_YET)));
          break;
        }
        // Only a command request whose mapping entry has a cached id goes over the socket.
        // Everything else runs as a REST task, including a command whose id is still unknown.
        const auto* command = std::get_if<protocol::CommandRequest>(&request);
        const mapping::CommandEntry* entry =
            command ? mapping::find_command(connector.mappings.commands, command->name) : nullptr;
        const auto cached = entry ? command_ids.find(entry->target) : command_ids.end();
        if (entry && cached != command_ids.end()) {
          const std::uint64_t req_id = next_req_id++;
          const std::string text =
              wire::set_command_active(req_id, cached->second, entry->duration);
          auto [error, n] = co_await link->ws.async_write(asio::buffer(text), AWAIT);
          if (!error) {
            // Once written, the command waits in pending until its Result frame or the time-out.
            pending.emplace(req_id, PendingCommand{std::move(request), Clock::now()});
            break;
          }
          if (!rest_route_warned) {
            rest_route_warned = true;
            logger()->warn("could not send command {} over the socket ({}), using the REST route",
                           command->name, error.message());
          }
          // On a write failure the task gets a copy of the cache, because the session keeps using
          // its own for later socket commands.
          start_rest_task(std::move(request), command_ids);
          break;
        }
        // The task takes the cache itself. The session holds an empty one until TASK_ENDED hands
        // back the cache with any newly found ids.
        start_rest_task(std::move(request), std::move(command_ids));
        command_ids = {};
        break;
      }
      default: {  // SOCKET
        // No item here means the queue closed without an End item, which is treated as X-Plane
        // closing.
        if (!item) co_return failed(std::string(CLOSED_BY_XPLANE));
        // Every item counts as a frame for liveness, whether it is data or End.
        link->last_frame = Clock::now();
        if (item->kind == SocketItem::Kind::End) co_return ended_by_reader(item->error);
        if (item->kind != SocketItem::Kind::Text) break;
        auto frame = wire::read_frame(item->text);
        // Text frames that wire::read_frame cannot read are ignored.
        if (!frame) break;
        if (auto* result = std::get_if<IncomingFrame::Result>(&frame->frame)) {
          if (auto it = pending.find(result->req_id); it != pending.end()) {
            ConnectorRequest request = std::move(it->second.request);
            pending.erase(it);
            if (result->success) {
              protocol::connector::answer(request, Status{});
              break;
            }
            if (!rest_route_warned) {
              rest_route_warned = true;
              logger()->warn(
                  "X-Plane refused command {} over the socket ({}), using the REST route",
                  protocol::connector::request_name(request), result->error.value_or(""));
            }
            // A command X-Plane refused over the socket is tried once more over REST, with a copy
            // of the cache.
            start_rest_task(std::move(request), command_ids);
          } else if (result->req_id == wire::DATAREF_SUBSCRIPTION_REQ_ID) {
            // A refused subscription ends the session; a successful one satisfies the answer check
            // in TIMERS.
            if (!result->success)
              co_return failed("X-Plane refused the subscription: " + result->error.value_or(""));
            subscription_answered = true;
          } else if (result->req_id == wire::COMMAND_SUBSCRIPTION_REQ_ID && result->success &&
                     connector.gps_sync_hold) {
            // With a hold of 1.5 s, each GPS clear key found is activated for 1.5 s over REST.
            // These requests are awaited inline and their failures are only logged.
            const double seconds = std::chrono::duration<double>(*connector.gps_sync_hold).count();
            for (const std::string_view name : {"gps.clr", "gps2.clr"}) {
              auto id = gps_key_id(gps_keys, name);
              if (!id) continue;
              auto url = fmt::format("{}/command/{}/activate", in.rest_base, *id);
              auto asking = in.client->request(Method::Post, std::move(url),
                                               wire::duration_body(seconds), false);
              auto answer = co_await std::move(asking);
              std::optional<std::string> problem;
              if (!answer)
                problem = answer.error().message;
              else if (!answer->success())
                problem =
                    fmt::format(fmt::runtime(COMMAND_REFUSED), status_with_reason(answer->status));
              if (problem)
                logger()->warn("could not put the X-Plane GPS ({}) on its NAV page: {}", name,
                               *problem);
            }
          }
        } else if (auto* values = std::get_if<IncomingFrame::DatarefUpdates>(&frame->frame)) {
          bool refresh = false;
          if (auto p = paused_in(values->updates)) {
            // A pause change after ready refreshes the status so that the "(paused)" suffix
            // appears or disappears.
            if (ready && *p != paused) refresh = true;
            paused = *p;
          }
          auto updates = values_from_raw(plan, values->updates);
          // Readiness starts with the first update set that yields values.
          const bool became_ready = !ready && !updates.empty();
          auto publishing = protocol::connector::publish(ctx, std::move(updates));
          co_await std::move(publishing);
          if (became_ready) {
            ready = true;
            logger()->info("receiving X-Plane data ({})", aircraft_title(title, paused));
          }
          if (ready && (became_ready || refresh)) {
            auto reporting = report_connected();
            co_await std::move(reporting);
          }
        } else if (auto* commands = std::get_if<IncomingFrame::CommandUpdates>(&frame->frame)) {
          // on_activity turns command activity into key names using timings.clr_hold, and each
          // name is published in order.
          if (gps_keys.empty()) break;
          for (auto& name :
               presses.on_activity(gps_keys, commands->updates, Clock::now(), timings.clr_hold)) {
            auto publishing = protocol::connector::publish_gps_key(ctx, std::move(name));
            co_await std::move(publishing);
          }
        }
        break;
      }
    }
  }
}

}  // namespace vantrel::sim_xplane
