// The LAN listener: the second HTTP server, the one tablets on the home
// network reach. Starting it (port choice with fallback, the state handed to
// its router, the name responder), stopping it, its accept loop with the
// home-network peer filter, and the status the LAN page reads.
//
// Thread-safety: start and stop are serialised by the listener lock of
// LanControl (asynchronous, held across the binds and the stop waits); every
// other field is read under its own plain lock or is atomic. A LanState is
// made at each start and shared by the router, its handlers and the sockets
// of that listener; its fields are const after the start or guard themselves.
//
//   auto started = co_await lan::start_listener(app);
//   if (!started) log(started.error().message);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.hpp"
#include "core/state.hpp"
#include "lan/address_counts.hpp"
#include "lan/addresses.hpp"
#include "lan/proven_sessions.hpp"
#include "lan/settings.hpp"
#include "platform/host_name.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

using core::AppState;
using core::Reply;
using server::IpAddress;

inline constexpr std::string_view OUTSIDE_PEERS_KIND = "connections from outside the home network";

// Connections (upgraded sockets included) one page of a tablet's may hold:
// its browser opens up to six per host, plus its panel socket and up to four
// mirror sockets. An address holding no more is never counted as holding
// more than a newcomer when the table makes room.
inline constexpr std::size_t CONNECTIONS_PER_PAGE = 6 + 1 + 4;
// Connections one home address may hold: a second tab or browser doubles a
// page's, with room to spare. Past it, a newcomer of the address closes the
// address's own oldest idle connection that waits for its peer (else its
// oldest reply its peer holds up), once that one has waited
// CONNECTION_SETTLE (server/connections.hpp); when it has not, the newcomer
// is refused.
inline constexpr std::size_t CONNECTIONS_PER_ADDRESS = 32;
// An address's connection makes room for a newcomer of the same address only
// once it has waited this long for its peer: a device that opens again at
// once what is closed for it is then refused at the accept, with no task of
// its own, and the listen queue it fills is emptied at the accept's pace.
inline constexpr std::chrono::milliseconds CONNECTION_SETTLE{1000};
// A tablet's new connection, past the total, is kept this long for its
// first request, come or not, behind the connections the server has
// answered (server/connections.hpp): a busy tablet sends it some
// milliseconds after its connect.
inline constexpr std::chrono::milliseconds FIRST_REQUEST_GRACE{100};
// Connections of all addresses at most: 32 devices at their full share, far
// beyond a home; past it, a connection waiting for its peer is closed (with
// none, one whose request waits for us), never one of an address a paired
// device proved itself from for one that did not (server/connections.hpp).
// Each costs a descriptor and some kilobytes.
inline constexpr std::size_t CONNECTIONS_MOST = 1024;
// Descriptors kept for everything but the LAN server (the local server and
// the PC's panels, files, logs, capture, child processes) before the LAN takes
// at most half of the rest.
inline constexpr std::size_t LOCAL_DESCRIPTOR_RESERVE = 256;

// The LAN server's connection bounds under a descriptor limit (the soft
// RLIMIT_NOFILE): CONNECTIONS_PER_ADDRESS per address; in all, half of what
// the limit leaves beyond LOCAL_DESCRIPTOR_RESERVE, at most CONNECTIONS_MOST
// and at least one address's share.
server::ConnectionBounds connection_bounds(std::uint64_t descriptor_limit);

// The allowed Host set of one listener and when it was built.
struct ValidHostCache {
  std::set<std::string> hosts;  // "host:port", lower case
  // The PC's addresses as last listed without an error: a listing that
  // fails (out of descriptors, say) leaves them standing.
  std::vector<platform::Ipv4> addresses;
  std::chrono::steady_clock::time_point built_at{};
  bool built = false;
};

// Proven LAN panel sessions at once, and proven LAN mirror sockets at once.
inline constexpr std::uint64_t LAN_PANEL_LIMIT = 4;
inline constexpr std::uint64_t LAN_MIRROR_SOCKET_LIMIT = 4;

// The state of one running listener, made at its start.
struct LanState {
  std::string host_id;
  std::string computer_name;  // lower case; empty when there is none
  std::shared_ptr<AppState> app;
  std::shared_ptr<RefusalCounters> refusals;
  // Shared with every socket that holds a place in it; the start gives it
  // the device registry's proven addresses.
  std::shared_ptr<AddressCounts> mirror_by_address = std::make_shared<AddressCounts>();
  // The places of proven sockets only (taken after a good hello), with the
  // sessions holding them. Shared with every session that holds one.
  std::shared_ptr<Places> panel_places = std::make_shared<Places>(LAN_PANEL_LIMIT);
  std::shared_ptr<Places> mirror_places = std::make_shared<Places>(LAN_MIRROR_SOCKET_LIMIT);
  PeerLimits peer_limits;
  // This listener's stop; sockets take copies for their connections.
  rt::WatchReceiver<bool> stop;
  core::state::Locked<ValidHostCache> valid_hosts;
  std::uint16_t port = 0;
};

// The configured port first, then 47810..47819 without it.
std::vector<std::uint16_t> port_candidates(std::uint16_t configured);

// Where the computer name comes from when the environment names none.
using HostNameSource = std::function<Result<std::string>()>;

// COMPUTERNAME when set (and valid UTF-8), else HOSTNAME, trimmed; none when
// blank. A blank COMPUTERNAME does not fall back to HOSTNAME. When neither is
// set (Linux services and desktops rarely export HOSTNAME), the system's host
// name, trimmed and valid UTF-8, unless it is blank or a placeholder
// ("localhost", "localhost.*", "(none)") that names no PC.
std::optional<std::string> computer_name(const HostNameSource& system = platform::host_name);

// 10/8, 172.16/12, 192.168/16 and 169.254/16.
bool is_home_peer_v4(const platform::Ipv4& address);
// IPv4 as above (an IPv4-mapped IPv6 address by its IPv4 part); other IPv6
// only in fc00::/7 and fe80::/10.
bool is_home_peer(const IpAddress& address);

// Counts one refusal and logs the count when it is a power of ten.
void note_refusal(std::atomic<std::uint64_t>& counter, std::string_view kind);

// The port of the running (or ended) listener; none while off.
std::optional<std::uint16_t> listener_status(const LanControl& lan);

// The PC's IPv4 addresses classified for tablets, asked afresh.
addresses::AddressReport address_report(const LanControl& lan);

// The hello time-out of LAN sockets: the registry's, unless a test hook
// shortens it.
std::chrono::milliseconds hello_timeout(const LanState& state);

struct Started {
  std::uint16_t port = 0;
  std::string host_id;
};

// The start procedure: binds the first free candidate, starts the listener
// task and the name responder, saves enabled true. Succeeds at once, binding
// nothing, while a listener runs; a listener that ended by itself is cleared
// and a new one started. The error: "could not open port {}: {}" with the
// configured port and the first bind error.
rt::Task<Result<Started>> start_listener(std::shared_ptr<AppState> app);

// The stop procedure: stops the listener (waiting up to the stop wait, then
// aborting it) and the name responder, clears the status, saves enabled
// false. Runs its whole course also when nothing runs.
rt::Task<void> stop_listener(std::shared_ptr<AppState> app);

// Start-up: starts the listener when the settings say enabled; a failure is
// the warning "LAN listener could not start: {}".
rt::Task<void> start_at_startup(std::shared_ptr<AppState> app);

// POST /lan/enable: 200 {"enabled":true,"host_id","port"} or 409 with the
// failure text.
rt::Task<Reply> post_enable(std::shared_ptr<AppState> app);
// POST /lan/disable: 200 {"enabled":false}.
rt::Task<Reply> post_disable(std::shared_ptr<AppState> app);
// GET /lan/info: what the LAN page shows.
Reply get_info(const AppState& app);

// The accept loop and HTTP service of one listener: the LAN guard, the home
// peer filter, until the listener's stop or `shutdown`.
rt::Task<Status> serve(server::BoundListener listener, std::shared_ptr<const server::Router> router,
                       std::shared_ptr<LanState> state, rt::WatchReceiver<bool> shutdown);

// Raises `out` once `stop` or `shutdown` reads true or loses its sender.
rt::Task<void> graceful_shutdown_task(rt::WatchReceiver<bool> stop,
                                      rt::WatchReceiver<bool> shutdown,
                                      std::shared_ptr<core::state::ShutdownSignal> out);

}  // namespace vantrel::lan
