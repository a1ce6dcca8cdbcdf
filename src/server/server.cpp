#include "server/server.hpp"
#include "rt/io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/state.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/workers.hpp"
#include "server/connections.hpp"
#include "server/guard.hpp"
#include "server/panel.hpp"
#include "server/upgrade.hpp"
#include "server/web_files.hpp"

namespace vantrel::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

using rt::AWAIT;

// Connections taken from the listen queue per wake-up of the accept loop.
constexpr int ACCEPT_BATCH = 256;

// The server's own refusals, before any handler runs.
constexpr std::string_view TOO_LARGE_TEXT = "request body too large";

// Ends that need no reply and no log line: the peer left, it was too slow,
// or we cancelled the read.
bool quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == http::error::partial_message;
}

// Accept failures the system recovers from: wait and go on.
bool transient_accept_error(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

IpAddress to_ip(const asio::ip::address& a) {
  IpAddress ip;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  } else {
    ip.v6 = true;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  }
  return ip;
}

Request to_request(const http::request_parser<http::empty_body>& parser) {
  const auto& h = parser.get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  auto [path, query] = split_target(req.target);
  req.path = std::move(path);
  req.query = std::move(query);
  for (const auto& f : h)
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return req;
}

// Writes `res`; the body is sent from its own storage without a copy, and
// left out (Content-Length kept) for HEAD.
rt::Task<beast::error_code> write_response(beast::tcp_stream& stream, const Response& res,
                                           bool head, bool keep_alive, unsigned version,
                                           std::chrono::milliseconds deadline) {
  http::response<http::span_body<const char>> out{static_cast<http::status>(res.status), version};
  if (!res.content_type.empty()) out.set(http::field::content_type, res.content_type);
  for (const auto& [name, value] : res.headers) out.insert(name, value);
  std::string_view body = res.body_view();
  out.content_length(body.size());
  if (!head) out.body() = std::span<const char>(body.data(), body.size());
  out.keep_alive(keep_alive);
  stream.expires_after(deadline);
  auto write = http::async_write(stream, out, AWAIT);
  auto [ec, n] = co_await std::move(write);
  co_return ec;
}

// A connection's read buffer: each read's bytes are told to the connection's
// place as they reach its task, which parses them at once. Beast's reads
// commit to the buffer type they are given, so this commit() is theirs.
class CountedBuffer : public beast::flat_buffer {
 public:
  explicit CountedBuffer(ConnectionTable::Place& place) : place_(place) {}
  // Called before each read of the socket: what was read before is handled.
  mutable_buffers_type prepare(std::size_t n) {
    place_.wants_more();
    return beast::flat_buffer::prepare(n);
  }
  void commit(std::size_t n) {
    beast::flat_buffer::commit(n);
    place_.took(n);
  }

 private:
  ConnectionTable::Place& place_;
};

// One request through the guard, the router and the handler. Sets `close`
// when the connection must not be reused (the body was left unread or was
// refused). Returns none when the peer left or the read timed out.
rt::Task<std::optional<Response>> answer(beast::tcp_stream& stream, CountedBuffer& buf,
                                         http::request_parser<http::empty_body>& hp,
                                         const Router& router, const Guard& guard,
                                         const ServerTimeouts& t,
                                         const std::optional<IpAddress>& peer,
                                         ConnectionTable::Place& place, bool& close) {
  Request req = to_request(hp);
  req.peer = peer;
  const bool body_pending = !hp.is_done();
  // A reply sent before the body was read leaves bytes we will not parse.
  close = body_pending;

  Guard::Admission admission = guard.admit(req);
  if (admission.refusal) co_return std::move(*admission.refusal);

  Response res;
  auto m = router.match(req.method, req.path);
  switch (m.kind) {
    case Router::Match::Kind::WrongMethod:
      if (m.handler) {
        // The router's own answer; the body stays unread.
        auto run = (*m.handler)(std::move(req));
        res = co_await std::move(run);
        break;
      }
      res = Response::empty(405);
      res.headers.emplace_back("Allow", m.allow);
      break;
    case Router::Match::Kind::None:
      res = Response::empty(404);
      break;
    case Router::Match::Kind::Route:
    case Router::Match::Kind::Fallback: {
      if (m.layer == RouteLayer::Token && !guard.token_ok(req)) {
        res = Response::text(401, TOKEN_REQUIRED_TEXT);
        break;
      }
      if (body_pending) {
        const std::size_t limit = m.body_limit ? *m.body_limit : guard.body_limit();
        auto length = hp.content_length();
        if (length && *length > limit) co_return Response::text(413, TOO_LARGE_TEXT);
        if (beast::iequals(hp.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, hp.get().version()};
          stream.expires_after(t.write);
          auto write = http::async_write(stream, cont, AWAIT);
          auto [ec, n] = co_await std::move(write);
          if (ec) co_return std::nullopt;
        }
        http::request_parser<http::string_body> bp(std::move(hp));
        bp.body_limit(limit);
        stream.expires_after(t.body_read);
        // A body that trickles in is a wait for the peer like an idle
        // connection: it may be closed to make room meanwhile. One that came
        // whole with its header waits only for us: under a flood its read
        // may wait its turn longer than an idle place would last.
        if (!length || buf.size() < *length) place.idle();
        auto read = http::async_read(stream, buf, bp, AWAIT);
        auto [ec, n] = co_await std::move(read);
        if (!place.busy()) co_return std::nullopt;
        if (ec == http::error::body_limit) co_return Response::text(413, TOO_LARGE_TEXT);
        if (ec && quiet_end(ec)) co_return std::nullopt;
        if (ec) co_return Response::text(400, BAD_REQUEST_TEXT);
        req.body = std::move(bp.get().body());
        // The header travels on with the parser's message (an upgrade needs it).
        hp.get() = http::request<http::empty_body>(std::move(bp.get().base()));
        close = false;
      }
      req.params = std::move(m.params);
      auto run = (*m.handler)(std::move(req));
      res = co_await std::move(run);
      break;
    }
  }

  auto finish = guard.finish(std::move(res), admission.throttle);
  Response out = co_await std::move(finish);
  co_return out;
}

// After a reply that refused a request body: reads and drops what the
// client still sends, for at most LINGER (and at most the body read time),
// so the close does not reset the connection under the reply.
constexpr std::chrono::milliseconds LINGER{2'000};

rt::Task<void> drain_unread(beast::tcp_stream& stream, const ServerTimeouts& t,
                            ConnectionTable::Place& place) {
  stream.expires_after(std::min(LINGER, t.body_read));
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    place.wants_more();
    auto read = stream.async_read_some(asio::buffer(scratch), AWAIT);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;  // the client's close, an error or the time limit
    place.took(n);
  }
}

// Gives the place of an upgraded connection to the session that took it
// over, for as long as the session runs.
rt::Task<void> hold_session(ConnectionTable::Place place, rt::Task<void> session) {
  co_await std::move(session);
}

// Aborts every task of the table, and the one that tells it the server's
// turns, when the serve frame ends, however it ends, and lets no connection
// be started or handed over after that.
struct TableOwner {
  std::shared_ptr<ConnectionTable> table;
  rt::JoinHandle<void> served;
  ~TableOwner() {
    table->close();
    if (served) served.abort();
  }
};

// One connection: requests in turn until the peer leaves, a reply closes
// it, an upgrade takes it over, or the stop arrives while it waits for the
// next request. The router and guard are shared with the serve task.
rt::Task<void> serve_connection(int fd, std::optional<IpAddress> peer,
                                std::shared_ptr<const Router> router,
                                std::shared_ptr<const Guard> guard, rt::WatchReceiver<bool> stop,
                                std::shared_ptr<ConnectionTable> table,
                                ConnectionTable::Place place, ServerTimeouts t) {
  auto ex = co_await asio::this_coro::executor;
  // Started from the accept loop, a task runs at once on that thread: the
  // setup goes to the runtime's queue instead, so the loop takes the next
  // connection meanwhile and a flood of them is set up on every worker.
  auto hop = asio::post(ex, asio::use_awaitable);
  co_await std::move(hop);
  // The socket lives on this task's strand, so the stream's timer and our
  // code never run at once.
  tcp::socket sock(ex);
  beast::error_code aec;
  sock.assign(tcp::v4(), fd, aec);
  if (aec) {
    ::close(fd);
    co_return;
  }
  // Small messages pushed one after another (panel values) would otherwise
  // wait for the peer's delayed acknowledgement: tens of milliseconds each.
  sock.set_option(tcp::no_delay(true), aec);
  // The socket may close here, or by the stream's own timer when a read
  // times out: the table tells a socket that took its number since.
  beast::tcp_stream stream(std::move(sock));
  CountedBuffer buf(place);
  bool unread_body = false;  // the last reply left a request body unread
  for (;;) {
    http::request_parser<http::empty_body> hp;
    // The body limit is applied after the guards: a foreign Host must get
    // 403, not 413.
    hp.body_limit(boost::none);
    stream.expires_after(t.header_read);
    // The stop reaches a connection waiting here through its table (which
    // aborts the read), not through a race per request: that race cost a
    // pair of coroutines for every request.
    if (!place.next_request()) break;  // the stop came
    auto read = http::async_read_header(stream, buf, hp, AWAIT);
    auto [ec, n] = co_await std::move(read);
    // Closed to make room for another, or waiting at the stop.
    if (!place.busy()) break;
    if (ec) {
      if (!quiet_end(ec)) {
        Response bad = Response::text(400, BAD_REQUEST_TEXT);
        auto write = write_response(stream, bad, false, false, 11, t.write);
        co_await std::move(write);
      }
      break;
    }
    const bool head = hp.get().method() == http::verb::head;
    const bool wants_keep_alive = hp.get().keep_alive();
    const unsigned version = hp.get().version();
    bool close = false;
    auto step = answer(stream, buf, hp, *router, *guard, t, peer, place, close);
    std::optional<Response> res = co_await std::move(step);
    if (!res) break;
    if (res->upgrade && !stop.borrow()) {
      // The socket's own timeouts take over from the header deadline.
      stream.expires_never();
      auto handed =
          std::shared_ptr<UpgradeSocket>(new UpgradeSocket{std::move(stream), hp.release()});
      auto session = res->upgrade(std::move(handed));
      if (!res->upgrade_held) {
        // Ends on its own, or with the process; it runs where its server runs.
        rt::spawn_on(rt::context_of(ex), std::move(session));
        co_return;
      }
      // After the serve frame ended nothing would stop the session: the
      // table starts nothing then, and the connection goes with the unrun
      // session.
      const auto id = place.id();
      auto held = hold_session(std::move(place), std::move(session));
      table->spawn(id, std::move(held), ConnectionTable::Kind::Session);
      co_return;
    }
    if (res->upgrade) break;  // the stop came while it was checked
    // An exchange in flight at the stop still gets its reply, then the
    // connection ends.
    const bool keep = wants_keep_alive && !close && !stop.borrow();
    // A reply its peer does not take waits on the peer, not on us: after a
    // while it may make room as an idle connection does.
    place.writing();
    auto write = write_response(stream, *res, head, keep, version, t.write);
    beast::error_code wec = co_await std::move(write);
    if (!place.busy()) break;  // closed to make room for another
    if (wec) break;
    if (!keep) {
      unread_body = close;
      break;
    }
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_body) {
    // Closing with the refused body still arriving would reset the
    // connection, and the client could lose the reply before reading it.
    // Read and drop the rest for a short while, until the client closes.
    place.idle();
    auto drop = drain_unread(stream, t, place);
    co_await std::move(drop);
  }
}

// Waits for the tasks, cutting the rest off at `deadline`.
rt::Task<void> drain_tasks(std::vector<rt::JoinHandle<void>> tasks,
                           std::chrono::steady_clock::time_point deadline) {
  for (auto& h : tasks) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left > rt::Duration::zero()) {
      auto join = h.join();
      auto timer = rt::sleep(left);
      co_await (std::move(join) || std::move(timer));
    }
    if (!h.is_finished()) h.abort();
  }
  for (auto& h : tasks) {
    auto join = h.join();
    co_await std::move(join);
  }
}

}  // namespace

rt::Task<Status> serve(BoundListener listener, std::shared_ptr<const Router> router,
                       std::shared_ptr<const Guard> guard, rt::WatchReceiver<bool> stop,
                       ServerTimeouts t, ServeOptions options) {
  auto log = rt::log::get("vantrel_core::server");
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  beast::error_code ec;
  acceptor.assign(tcp::v4(), listener.release(), ec);
  std::optional<std::string> error;
  if (ec) error = ec.message();

  // Each connection gives its place back itself when it ends. Connections
  // run where their server runs: a server on threads of its own keeps its
  // peers' work there, and its turns are told to its table from there.
  asio::io_context& io = rt::context_of(ex);
  auto start = [io = &io](rt::Task<void> body) { return rt::spawn_on(*io, std::move(body)); };
  auto table = ConnectionTable::make(options.bounds, std::move(start));
  TableOwner owner{table, {}};
  // Only a table that makes room passes connections over; one on a clock of
  // its own counts its windows on that clock.
  const ConnectionBounds& b = options.bounds;
  if ((b.per_peer > 0 || b.total > 0) && b.pass_over.count() > 0 && !b.clock)
    owner.served = rt::spawn_on(io, ConnectionTable::count_turns(table));
  // Accepts without a connection waiting return at once.
  acceptor.non_blocking(true, ec);
  // Hands an accepted connection to a task of its own, or closes it.
  auto take = [&](tcp::socket& sock) {
    beast::error_code aec;
    std::optional<IpAddress> peer;
    if (auto remote = sock.remote_endpoint(aec); !aec) peer = to_ip(remote.address());
    if (peer && options.peer_hook) peer = options.peer_hook(*peer);
    if (options.accept_filter && (!peer || !options.accept_filter(*peer))) {
      // Closed before a byte: the peer learns nothing about what runs here.
      sock.close(aec);
      return;
    }
    // The place is taken before the descriptor leaves the socket: a
    // connection without one is closed with it.
    std::optional<ConnectionTable::Place> place =
        table->admit(peer.value_or(IpAddress{}), sock.native_handle());
    if (!place) {
      sock.close(aec);
      return;
    }
    int fd = sock.release(aec);
    if (aec) return;
    const auto id = place->id();
    auto conn = serve_connection(fd, peer, router, guard, stop, table, std::move(*place), t);
    table->spawn(id, std::move(conn));
  };
  bool short_of_resources = false;
  while (!error) {
    auto accept = acceptor.async_accept(AWAIT);
    auto stopped = core::state::ShutdownSignal::wait(stop);
    auto got = co_await (std::move(accept) || std::move(stopped));
    if (got.index() == 1) break;
    auto [aec, sock] = std::move(std::get<0>(got));
    if (aec == asio::error::operation_aborted) break;
    if (aec && options.accept_errors == AcceptErrors::PauseAll) {
      auto pause = rt::sleep(t.accept_pause);
      co_await std::move(pause);
      continue;
    }
    if (aec && transient_accept_error(aec)) {
      // Said once per shortage, not per failed accept: the loop retries every
      // pause while clients keep knocking.
      if (!short_of_resources) {
        log->warn("cannot accept connections: {}; new ones wait until some close", aec.message());
        short_of_resources = true;
      }
      auto pause = rt::sleep(t.accept_pause);
      co_await std::move(pause);
      continue;
    }
    if (aec) {
      error = aec.message();
      break;
    }
    if (short_of_resources) {
      log->info("accepting connections again");
      short_of_resources = false;
    }
    take(sock);
    // Whatever else waits in the listen queue is taken now, without a trip
    // through the runtime's queue per connection: under a flood of
    // connections that queue is long, and a tablet's connection would wait
    // behind the flood in the listen queue. The next wait sees the stop.
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
      tcp::socket more = acceptor.accept(aec);
      if (aec) break;  // none waiting; an error is met again by the next wait
      take(more);
    }
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  // Connections waiting for a next request end now; exchanges under way
  // finish within the drain time.
  table->stop_idle();
  const auto deadline = std::chrono::steady_clock::now() + t.drain;
  // No connection is accepted any more: the list is complete.
  auto drain = drain_tasks(table->tasks(ConnectionTable::Kind::Connection), deadline);
  co_await std::move(drain);
  // No connection can upgrade any more: the list of sessions is complete.
  auto drain_sessions = drain_tasks(table->tasks(ConnectionTable::Kind::Session), deadline);
  co_await std::move(drain_sessions);
  if (error) co_return fail(*error);
  co_return Status{};
}

rt::Task<Status> serve_task(BoundListener listener, std::shared_ptr<const Router> router,
                            std::shared_ptr<AppState> state, ServerTimeouts t) {
  auto guard = local_guard(state);
  auto stop = state->shutdown.subscribe();
  auto serving =
      serve(std::move(listener), std::move(router), std::move(guard), std::move(stop), t);
  auto outcome = co_await std::move(serving);
  if (!outcome) {
    rt::log::get("vantrel_core::server")
        ->error("server stopped with an error: {}", outcome.error().message);
  }
  co_return outcome;
}

}  // namespace vantrel::server
