/*
 * Starts, stops and reports the LAN HTTP listener. start_listener, holding the listener slot's
 * lock, binds the first port it can from a candidate list, builds the LanState that the router,
 * guard and sockets share, spawns run_listener, saves the enabled setting and then starts the name
 * responder. stop_listener empties the same slot, raises the listener's stop, waits up to
 * stop_wait before aborting, then stops the responder and saves the disabled setting. serve turns
 * the config into server options: timeouts, connection bounds derived from the descriptor limit,
 * and an accept filter that lets in only home-network peers. get_info combines the listener
 * status, the address report and the device list into the LAN page's JSON.
 */
#include "lan/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "core/support.hpp"
#include "lan/devices.hpp"
#include "lan/guard.hpp"
#include "lan/mdns.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "server/server.hpp"

namespace vantrel::lan {

using namespace boost::asio::experimental::awaitable_operators;
using core::state::ShutdownSignal;

namespace {

// The fallback range is 47810 through 47819: FIRST_PORT plus PORT_COUNT ports, with the upper end
// excluded.
constexpr std::uint16_t FIRST_PORT = 47810;
constexpr std::uint16_t PORT_COUNT = 10;

std::shared_ptr<spdlog::logger> lan_log() {
  return rt::log::get("vantrel_core::lan");
}

// socket, SO_REUSEADDR, bind, listen: as the local server binds, so an enable
// right after a disable is not pushed off its port by TIME_WAIT connections.
Result<server::BoundListener> bind_one(const platform::Ipv4& address, std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into child processes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  server::BoundListener guard(fd, port);
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // The four address bytes are copied as they are, first octet first, which is already the network
  // order sin_addr expects.
  std::memcpy(&addr.sin_addr.s_addr, address.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(std::strerror(errno));
  if (::listen(fd, SOMAXCONN) != 0) return fail(std::strerror(errno));
  return guard;
}

// Reads the bound port back with getsockname, so a candidate of 0, where the kernel picks the
// port, still reports the real one.
Result<std::uint16_t> local_port(const server::BoundListener& listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(std::strerror(errno));
  return ntohs(addr.sin_port);
}

// Only the letters A to Z are folded; every other byte, UTF-8 included, stays as it is.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The soft limit on open descriptors; "no limit" as the largest number.
std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;  // the usual default
  // An unlimited soft limit becomes UINT64_MAX, which connection_bounds then clamps down to
  // CONNECTIONS_MOST.
  if (lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return lim.rlim_cur;
}

// Whether a peer address goes first on this server: a paired device proved
// itself from it (lan/proven.hpp).
std::function<bool(const IpAddress&)> goes_first(const AppState& app) {
  // Without a device registry the function stays empty, so no address is given priority.
  if (!app.devices) return {};
  // The lambda keeps whatever proven() returned, so the test stays valid for as long as the bounds
  // or the table keep the lambda.
  return [proven = app.devices->proven()](const IpAddress& a) { return proven->holds(a); };
}

// Runs the service until it ends; an error is said here, in the LAN's words.
rt::Task<void> run_listener(server::BoundListener listener,
                            std::shared_ptr<const server::Router> router,
                            std::shared_ptr<LanState> state, rt::WatchReceiver<bool> shutdown) {
  // However the listener ends (an error, a stop, or being cut off), the
  // status stops naming its port: the LAN page and the doctor would otherwise
  // call a closed port listening until the next enable.
  struct ClearStatus {
    LanControl& lan;
    ~ClearStatus() { lan.listener_status.set(std::nullopt); }
  } clear_status{*state->app->lan};
  auto serving =
      serve(std::move(listener), std::move(router), std::move(state), std::move(shutdown));
  Status outcome = co_await std::move(serving);
  // Only an error is logged; a clean end after a stop or shutdown says nothing here.
  if (!outcome) lan_log()->error("LAN listener stopped with an error: {}", outcome.error().message);
}

Result<std::shared_ptr<mdns::MdnsHandle>> start_responder(LanControl& lan,
                                                          const std::string& host_id) {
  // When the hook is set it replaces mdns::start entirely.
  if (lan.hooks.start_responder) return lan.hooks.start_responder(host_id);
  auto started = mdns::start(host_id, mdns::sources_of(lan));
  if (!started) return fail(started.error().message);
  return std::make_shared<mdns::MdnsHandle>(std::move(*started));
}

// Writes lan.json off the runtime's threads: a save syncs to disk.
rt::Task<void> save_enabled(std::shared_ptr<AppState> app, bool enabled) {
  auto job = [app, enabled] { update_settings(*app->lan, enabled); };
  co_await rt::blocking(std::move(job));
}

}  // namespace

// The configured port comes first, then 47810 to 47819 in order, without repeating it. For
// example, configured 47812 gives 47812, 47810, 47811, 47813 … 47819 (ten entries), while
// configured 8080 gives eleven.
std::vector<std::uint16_t> port_candidates(std::uint16_t configured) {
  std::vector<std::uint16_t> out{configured};
  for (std::uint16_t p = FIRST_PORT; p < FIRST_PORT + PORT_COUNT; ++p)
    if (p != configured) out.push_back(p);
  return out;
}

std::optional<std::string> computer_name(const HostNameSource& system) {
  // COMPUTERNAME wins over HOSTNAME. The system source is asked only when neither variable is
  // present at all, so a variable that is present but yields no text ends in none rather than in
  // the system name.
  std::optional<std::string> chosen = core::support::env_text("COMPUTERNAME");
  if (!chosen) chosen = core::support::env_text("HOSTNAME");
  if (!chosen && !core::support::env_present("COMPUTERNAME") &&
      !core::support::env_present("HOSTNAME") && system) {
    auto named = system();
    // A system name that is not valid UTF-8 is refused outright rather than repaired.
    if (!named || !protocol::is_valid_utf8(*named)) return std::nullopt;
    std::string trimmed(core::support::trim_white(*named));
    // What a system reports before anyone named it would name no PC, and
    // "localhost" would let a loopback Host through the guard.
    std::string lower = lower_ascii(trimmed);
    // The prefix test also refuses names such as "localhost.localdomain".
    if (lower == "(none)" || lower == "localhost" || lower.rfind("localhost.", 0) == 0)
      return std::nullopt;
    chosen = std::move(trimmed);
  }
  if (!chosen) return std::nullopt;
  // Environment values are trimmed as well; a name that is blank after trimming gives none.
  std::string trimmed(core::support::trim_white(*chosen));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Total is half the descriptors left after LOCAL_DESCRIPTOR_RESERVE, kept between
// CONNECTIONS_PER_ADDRESS and CONNECTIONS_MOST. A limit at or below the reserve gives spare 0, so
// the total falls to CONNECTIONS_PER_ADDRESS.
server::ConnectionBounds connection_bounds(std::uint64_t descriptor_limit) {
  server::ConnectionBounds b;
  b.per_peer = CONNECTIONS_PER_ADDRESS;
  b.settle = CONNECTION_SETTLE;
  b.few = CONNECTIONS_PER_PAGE;
  b.first_request = FIRST_REQUEST_GRACE;
  const std::uint64_t spare =
      descriptor_limit > LOCAL_DESCRIPTOR_RESERVE ? descriptor_limit - LOCAL_DESCRIPTOR_RESERVE : 0;
  b.total = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(spare / 2, CONNECTIONS_PER_ADDRESS, CONNECTIONS_MOST));
  return b;
}

bool is_home_peer_v4(const platform::Ipv4& a) {
  // These are the private ranges 10/8, 172.16/12 and 192.168/16 plus link-local 169.254/16; the
  // mask on a[1] matches 172.16 through 172.31.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

bool is_home_peer(const IpAddress& address) {
  // The address is folded before the family test, so the v4 check applies to whatever folded()
  // reports as v4.
  IpAddress a = address.folded();
  if (!a.v6) return is_home_peer_v4(a.v4_bytes());
  // IPv6 unique-local fc00::/7 and link-local fe80::/10.
  return (a.bytes[0] & 0xfe) == 0xfc || (a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80);
}

// Warns only when the running count is a power of ten. A count of 100 walks p through 1, 10, 100
// and matches, so it logs; 150 ends at p 1000 and stays quiet. The bound on p stops the
// multiplication from overflowing.
void note_refusal(std::atomic<std::uint64_t>& counter, std::string_view kind) {
  const std::uint64_t n = counter.fetch_add(1) + 1;
  std::uint64_t p = 1;
  while (p < n && p <= UINT64_MAX / 10) p *= 10;
  if (p == n) lan_log()->warn("LAN listener has refused {} {} so far", n, kind);
}

std::optional<std::uint16_t> listener_status(const LanControl& lan) {
  return lan.listener_status.get();
}

addresses::AddressReport address_report(const LanControl& lan) {
  return addresses::classify(addresses::list_ipv4(lan.lister));
}

std::chrono::milliseconds hello_timeout(const LanState& state) {
  // With no device registry the hello time-out is a fixed three seconds.
  if (!state.app->devices) return std::chrono::seconds(3);
  return std::chrono::duration_cast<std::chrono::milliseconds>(state.app->devices->hello_timeout());
}

// Raises `out` once the listener's stop or the app's shutdown fires, whichever comes first.
rt::Task<void> graceful_shutdown_task(rt::WatchReceiver<bool> stop,
                                      rt::WatchReceiver<bool> shutdown,
                                      std::shared_ptr<ShutdownSignal> out) {
  // Neither source is always looked at first.
  static thread_local std::minstd_rand coin(std::random_device{}());
  auto a = ShutdownSignal::wait(std::move(stop));
  auto b = ShutdownSignal::wait(std::move(shutdown));
  if (coin() & 1) {
    co_await (std::move(a) || std::move(b));
  } else {
    co_await (std::move(b) || std::move(a));
  }
  out->raise();
}

rt::Task<Status> serve(server::BoundListener listener, std::shared_ptr<const server::Router> router,
                       std::shared_ptr<LanState> state, rt::WatchReceiver<bool> shutdown) {
  const LanHooks& hooks = state->app->lan->hooks;
  const LanConfig& c = hooks.config;
  // This is the one signal server::serve watches; the watcher folds both sources into it.
  auto stop = std::make_shared<ShutdownSignal>();
  auto watch = graceful_shutdown_task(state->stop, std::move(shutdown), stop);
  rt::JoinHandle<void> watcher = rt::spawn(std::move(watch));

  server::ServerTimeouts t;
  t.header_read = c.header_read;
  t.body_read = c.body_read;
  t.write = c.write;
  t.drain = c.drain;
  t.accept_pause = c.accept_pause;
  server::ServeOptions options;
  options.accept_errors = server::AcceptErrors::PauseAll;
  options.peer_hook = hooks.peer_hook;
  // Read at each start: the limit the process runs under now.
  options.bounds =
      c.connection_bounds ? *c.connection_bounds : connection_bounds(descriptor_limit());
  // goes_first is set after the bounds are chosen, so bounds given by the hook also get the
  // proven-device priority.
  options.bounds.goes_first = goes_first(*state->app);
  // The filter captures the refusal counters rather than the whole state; each refused outside
  // peer counts once per connection.
  options.accept_filter = [counters = state->refusals](const IpAddress& peer) {
    if (is_home_peer(peer)) return true;
    note_refusal(counters->connections, OUTSIDE_PEERS_KIND);
    return false;
  };
  auto guard = lan_guard(state);
  auto serving = server::serve(std::move(listener), std::move(router), std::move(guard),
                               stop->subscribe(), t, std::move(options));
  Status outcome = co_await std::move(serving);
  // Without the abort, the watcher would keep waiting on stop and shutdown after the server has
  // ended.
  watcher.abort();
  co_return outcome;
}

rt::Task<Result<Started>> start_listener(std::shared_ptr<AppState> app) {
  LanControl& lan = *app->lan;
  // The slot lock serialises start and stop. It is held through binding and spawning, so two
  // enables cannot both bind a port.
  auto locking = lan.listener.lock();
  auto slot = co_await std::move(locking);
  const LanSettings snap = settings_snapshot(lan);
  if (slot->task) {
    if (!slot->task.is_finished()) {
      // A running listener answers with the port it actually bound, which can differ from the
      // configured one.
      const std::uint16_t port = lan.listener_status.get().value_or(snap.port);
      co_return Started{port, snap.host_id};
    }
    // A listener that ended by itself serves nothing: answering success with
    // its old port would leave tablets knocking on a closed door.
    slot->stop.reset();
    slot->task = rt::JoinHandle<void>();
  }

  const std::vector<std::uint16_t> candidates =
      lan.hooks.candidates.empty() ? port_candidates(snap.port) : lan.hooks.candidates;
  std::optional<server::BoundListener> bound;
  std::optional<std::string> first_error;
  // Candidates are tried in order. Only the first error is kept, and it is reported against the
  // configured port even when a later port failed differently.
  for (std::uint16_t port : candidates) {
    auto attempt = bind_one(lan.hooks.bind_address, port);
    if (attempt) {
      bound = std::move(*attempt);
      break;
    }
    if (!first_error) first_error = attempt.error().message;
  }
  if (!bound)
    co_return fail(fmt::format("could not open port {}: {}", snap.port,
                               first_error.value_or("no ports to try")));
  auto port = local_port(*bound);
  if (!port) co_return fail(port.error().message);
  if (*port != snap.port)
    lan_log()->warn("LAN port {} is taken by another program; listening on {} instead", snap.port,
                    *port);

  ShutdownSignal stop;
  auto state = std::make_shared<LanState>();
  state->host_id = snap.host_id;
  auto name = lan.hooks.computer_name ? *lan.hooks.computer_name : computer_name();
  // The name is stored lower-cased, matching the lower-cased Hosts the guard compares it with.
  state->computer_name = name ? lower_ascii(*name) : std::string();
  state->app = app;
  // One per-address table for the whole listener; each LAN socket admission charges its hello
  // phase here.
  state->mirror_by_address = std::make_shared<AddressCounts>(goes_first(*app));
  state->refusals = lan.refusals;
  // The receiver is taken before the signal moves into the slot, so stop_listener's raise reaches
  // this state and the server.
  state->stop = stop.subscribe();
  state->port = *port;
  std::shared_ptr<const server::Router> router =
      lan.router_builder ? lan.router_builder(state) : std::make_shared<const server::Router>();

  // Set before the task is spawned; ClearStatus in run_listener unsets it however the task ends.
  lan.listener_status.set(*port);
  auto run = run_listener(std::move(*bound), std::move(router), state, app->shutdown.subscribe());
  slot->task = rt::spawn_on(lan.io ? *lan.io : rt::Runtime::current().io(), std::move(run));
  slot->stop = std::move(stop);
  // Saved before the responder starts; a responder failure is logged and recorded, but the start
  // still succeeds.
  auto save = save_enabled(app, true);
  co_await std::move(save);

  auto responder = start_responder(lan, snap.host_id);
  if (responder) {
    lan.mdns.set(std::move(*responder));
    lan.name_responder_state.set("on");
  } else {
    lan_log()->warn(
        "the name vantrel-{}.local will not work (could not open UDP 5353: {}); the address still "
        "does",
        snap.host_id, responder.error().message);
    lan.name_responder_state.set("failed");
  }
  lan_log()->info("LAN listener on port {} is on", *port);
  co_return Started{*port, snap.host_id};
}

rt::Task<void> stop_listener(std::shared_ptr<AppState> app) {
  LanControl& lan = *app->lan;
  auto locking = lan.listener.lock();
  auto slot = co_await std::move(locking);
  // The slot is emptied at once, so a start that follows sees no task even while this one is still
  // waiting.
  ListenerSlot taken = std::move(*slot);
  *slot = ListenerSlot{};
  if (taken.task) {
    if (taken.stop) taken.stop->raise();
    auto join = taken.task.join();
    auto timer = rt::sleep(lan.hooks.config.stop_wait);
    // Waits for the task to end or for stop_wait, whichever comes first; the abort below handles a
    // task still running.
    co_await (std::move(join) || std::move(timer));
    if (!taken.task.is_finished()) {
      taken.task.abort();
      // Cancellation ends it (and, with it, its connections) promptly.
      auto gone = taken.task.join();
      co_await std::move(gone);
    }
    lan_log()->info("LAN listener is off");
  }
  std::shared_ptr<mdns::MdnsHandle> responder;
  // The handle is swapped out, leaving lan.mdns empty before the responder is stopped.
  lan.mdns.with([&](auto& h) { responder.swap(h); });
  if (responder) {
    auto stopping = mdns::stop(std::move(*responder));
    co_await std::move(stopping);
  }
  lan.name_responder_state.set("off");
  // Cleared here too, even when there was no task to stop.
  lan.listener_status.set(std::nullopt);
  auto save = save_enabled(app, false);
  co_await std::move(save);
}

rt::Task<void> start_at_startup(std::shared_ptr<AppState> app) {
  // Nothing happens without a LAN control or when the saved setting is off; a failed start is only
  // logged.
  if (!app->lan || !settings_snapshot(*app->lan).enabled) co_return;
  auto start = start_listener(app);
  Result<Started> started = co_await std::move(start);
  if (!started) lan_log()->warn("LAN listener could not start: {}", started.error().message);
}

rt::Task<Reply> post_enable(std::shared_ptr<AppState> app) {
  auto start = start_listener(app);
  Result<Started> started = co_await std::move(start);
  // A failed start is answered with 409 and its error text.
  if (!started) co_return Reply::text(409, started.error().message);
  nlohmann::json doc = {{"enabled", true}, {"host_id", started->host_id}, {"port", started->port}};
  co_return Reply::json(doc.dump());
}

rt::Task<Reply> post_disable(std::shared_ptr<AppState> app) {
  auto stop = stop_listener(app);
  co_await std::move(stop);
  co_return Reply::json(nlohmann::json{{"enabled", false}}.dump());
}

Reply get_info(const AppState& app) {
  const LanControl& lan = *app.lan;
  const LanSettings snap = settings_snapshot(lan);
  const std::optional<std::uint16_t> status = listener_status(lan);
  const bool running = status.has_value();
  const std::uint16_t port = status.value_or(snap.port);
  const addresses::AddressReport report = address_report(lan);
  // Sums the "connected" field of each device entry; entries without an unsigned number there add
  // nothing.
  std::uint64_t connected = 0;
  if (app.devices) {
    for (const auto& d : devices::device_list_json(*app.devices)) {
      auto it = d.find("connected");
      if (it != d.end() && it->is_number_unsigned()) connected += it->get<std::uint64_t>();
    }
  }
  std::string word;
  nlohmann::json reason = nullptr;
  // The order decides the reason: not listening, then no network, then link-local only, then only
  // virtual. For example, a report that is both link-local only and only virtual reads
  // "link_local_only".
  if (!running) {
    word = snap.enabled ? "needs_attention" : "off";
    if (snap.enabled) reason = "not_listening";
  } else if (report.none) {
    word = "needs_attention";
    reason = "no_network";
  } else if (report.link_local_only) {
    word = "needs_attention";
    reason = "link_local_only";
  } else if (report.only_virtual) {
    word = "needs_attention";
    reason = "only_virtual";
  } else {
    word = connected == 0 ? "ready" : "n_connected";
  }
  nlohmann::json usable = nlohmann::json::array();
  for (const auto& a : report.usable) usable.push_back(platform::ipv4_text(a));
  nlohmann::json ranked = nlohmann::json::array();
  for (const auto& r : report.ranked)
    ranked.push_back(
        {{"address", platform::ipv4_text(r.address)}, {"adapter", r.adapter}, {"note", r.note}});
  nlohmann::json hidden = nlohmann::json::array();
  for (const auto& h : report.hidden)
    hidden.push_back({{"address", platform::ipv4_text(h.address)},
                      {"adapter", h.adapter},
                      {"reason", h.reason}});
  // The URL uses the running port, or the configured one when the listener is off.
  const std::string base = fmt::format("http://vantrel-{}.local:{}/", snap.host_id, port);
  nlohmann::json doc = {
      {"addresses", std::move(usable)},
      {"all_addresses", std::move(ranked)},
      {"enabled", running},
      {"hidden", std::move(hidden)},
      {"host_id", snap.host_id},
      {"link_local_only", report.link_local_only},
      {"name_responder", lan.name_responder_state.get()},
      {"name_url", base},
      {"none", report.none},
      {"only_virtual", report.only_virtual},
      {"pair_url_base", base + "pair"},
      {"port", port},
      {"running_sockets", connected},
      {"status", word},
      {"status_reason", std::move(reason)},
  };
  // Adapter names are the system's bytes: never let one stop the reply.
  return Reply::json(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vantrel::lan
