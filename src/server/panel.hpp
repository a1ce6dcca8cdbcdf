// The panel WebSocket: GET /ws on the local server and the session that runs
// on each upgraded socket. A session forwards the hub's broadcast texts
// unchanged, answers pings, and queues writes and commands for its own
// command task without ever waiting on that queue.
//
// Thread-safety: each session is one task on its own strand (a reader and a
// writer coroutine that share it) plus its command task; they share only two
// bounded queues. The open-panel count and the session counter are atomics
// of AppState, which every session holds a share of.
//
//   app.route("/ws", MethodRouter{}.get(ws_route(state)), RouteLayer::Open);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/sends.hpp"
#include "rt/runtime.hpp"
#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::server {

using core::PanelRequest;

inline constexpr std::string_view TOO_MANY_PANELS_TEXT = "too many panels are open";
// A new local panel is refused while this many sessions (LAN ones included) run.
inline constexpr std::uint64_t PANEL_LIMIT = 32;
// Longest text a panel may send; a longer one ends its session.
inline constexpr std::size_t PANEL_MESSAGE_LIMIT = 16384;
// Bounds the upgrade handshake and our closing handshake of a panel socket.
inline constexpr std::chrono::milliseconds PANEL_HANDSHAKE_TIMEOUT{1000};
// A panel socket whose peer sends nothing, not even the answer to the
// socket's ping (sent after half of this), for this long ends: the peer is
// gone, and its places go back.
inline constexpr std::chrono::milliseconds PEER_IDLE_LIMIT{10'000};
// Requests waiting for the command task, and its results waiting to be sent.
inline constexpr std::size_t PANEL_QUEUE = 8;

// Starts the command task of one session: it takes `requests` in order and
// puts one "command_result" text per request on `results`.
using CommandSpawner = std::function<rt::JoinHandle<void>(
    std::shared_ptr<AppState>, rt::Receiver<PanelRequest>, rt::Sender<std::string>)>;

// The service's command task with the 3.5 s age limit.
rt::JoinHandle<void> spawn_command_task(std::shared_ptr<AppState> app,
                                        rt::Receiver<PanelRequest> requests,
                                        rt::Sender<std::string> results);

struct PanelOptions {
  // Bounds the upgrade handshake and our closing handshake: a peer that does
  // not answer our close is dropped after it, so shutdown never waits on a
  // silent panel. Longer is kinder to slow links; shorter stops faster.
  std::chrono::milliseconds handshake = PANEL_HANDSHAKE_TIMEOUT;
  // A panel that takes longer than this to take one message is dropped, so a
  // client that stops reading does not hold its place for ever.
  std::chrono::milliseconds write{30'000};
  // A panel that answers nothing, not even the socket's pings, this long
  // is dropped (see SocketSettings).
  std::chrono::milliseconds idle = PEER_IDLE_LIMIT;
  // Tests hold requests with their own command task.
  CommandSpawner spawn_commands = spawn_command_task;
};

struct UpgradeSocket;
struct SocketSettings;

// What a WebSocket handshake needs before anything else is looked at: 400
// "bad request" for a request that is no WebSocket upgrade, 426 for a version
// other than 13; none when the upgrade may go on.
std::optional<Response> upgrade_refusal(const Request& req);

// The settings panel_session accepts a socket with: PANEL_MESSAGE_LIMIT,
// `options.handshake` and `options.idle`. For other servers' panel sockets.
SocketSettings panel_socket_settings(const PanelOptions& options = {});

// Runs one panel on a connection handed over for the upgrade: accepts the
// WebSocket handshake (messages up to PANEL_MESSAGE_LIMIT), then sends the
// welcome, the snapshot and the hub's texts and carries the panel's requests,
// until the stop, the peer's close, a socket failure, the end of its command
// task, or `end` turning true (or its sender going away). The stop and `end`
// close the socket the same way: without a code. Counted in open_panels while
// it runs. `app` outlives the session (every session holds a share).
rt::Task<void> panel_session(std::shared_ptr<UpgradeSocket> conn, std::shared_ptr<AppState> app,
                             PanelOptions options,
                             std::optional<rt::WatchReceiver<bool>> end = std::nullopt);

// The GET /ws handler bound to `state`: a request that is not a WebSocket
// upgrade gets 400 "bad request" (426 for a version other than 13), then no
// token 401 "token required", then 32 or more open panels 503 "too many
// panels are open"; otherwise the connection is upgraded (messages up to
// PANEL_MESSAGE_LIMIT) and the panel session runs on it until the stop, the
// peer's close, a socket failure or the end of its command task.
Handler ws_route(const std::shared_ptr<AppState>& state, PanelOptions options = {});

}  // namespace vantrel::server
