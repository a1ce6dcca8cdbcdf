// The mirror routes of the local server and the session behind every mirror
// WebSocket (the LAN server runs the same session after its device hello).
// A session starts one capture thread for its unit, forwards its statuses
// as text messages and its pictures as binary ones (8 bytes of capture time,
// little-endian binary64 milliseconds, then one JPEG), and asks for a
// pop-out while no window of the unit is found. Pop-out failures are logged
// once per new text per unit, for every session of both servers.
//
// Thread-safety: each session is one task on its own strand (a reader and
// the loop); attempts run on the blocking pool; the capture thread is a
// plain thread. The context's locks guard what they share.
//
//   api.route("/mirror/{unit}", MethodRouter{}.get(mirror::get_socket(ctx)), RouteLayer::Token);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "rt/runtime.hpp"
#include "screen_mirror/context.hpp"
#include "screen_mirror/unit.hpp"
#include "screen_mirror/xplane.hpp"
#include "server/panel.hpp"
#include "server/router.hpp"

namespace vantrel::server {
struct UpgradeSocket;
}

namespace vantrel::screen_mirror::mirror {

inline constexpr std::string_view UNIT_NOT_FOUND_TEXT = "unit is pfd, mfd, gps or gps-small";
// The longest client message; a longer one ends the session.
inline constexpr std::size_t MESSAGE_LIMIT = 1024;

using PopoutJob = std::function<xplane::PopoutResult(MirrorContext&, std::uint16_t, MirrorUnit)>;

struct SessionOptions {
  // Bounds the upgrade handshake.
  std::chrono::milliseconds handshake{1000};
  // A client that takes longer than this to take one message is dropped.
  std::chrono::milliseconds write{30'000};
  // A client that answers nothing, not even the socket's pings, this long
  // is dropped (server::SocketSettings). The LAN server's sockets use its own.
  std::chrono::milliseconds idle = server::PEER_IDLE_LIMIT;
  // The session's timing rules; tests scale them down.
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds first_attempt_after{1500};
  std::chrono::milliseconds retry_after{1000};
  std::chrono::milliseconds suppress_for{10'000};
  // One pop-out attempt; tests script it.
  PopoutJob open_popout = [](MirrorContext& ctx, std::uint16_t port, MirrorUnit unit) {
    return xplane::open_popout(ctx, port, unit);
  };
};

// Logs a pop-out result once per new text per unit: a failure text that
// differs from the unit's last one is logged at WARN, stored, and answers
// true; none (a press that worked) empties the slot and logs recovery once.
bool log_popout_result(MirrorContext& ctx, MirrorUnit unit,
                       std::optional<std::string_view> failure);

// A running pop-out attempt. Dropping it leaves the job running; its result
// is then discarded.
struct Attempt {
  rt::JoinHandle<void> handle;
  // One result, or closed without one when the job failed.
  rt::Receiver<xplane::PopoutResult> done;
};
Attempt spawn_popout_attempt(std::shared_ptr<MirrorContext> ctx, std::uint16_t port,
                             MirrorUnit unit, const PopoutJob& job);

// The session on a connection handed over for the upgrade: accepts the
// handshake (messages up to MESSAGE_LIMIT), then runs until the capture
// thread ends, the client's stream ends or fails, a send fails, or `end`
// turns true (or its sender goes away). Drops the connection without a
// close message.
rt::Task<void> serve(std::shared_ptr<server::UpgradeSocket> conn,
                     std::shared_ptr<MirrorContext> ctx, MirrorUnit unit, SessionOptions options,
                     std::optional<rt::WatchReceiver<bool>> end = std::nullopt);

// GET /mirror/{unit}: the standard upgrade refusal, then 404 for a name that
// is no unit, else the upgrade into the session. The server does not hold
// these sessions at its stop: they end with the process.
server::Handler get_socket(std::shared_ptr<MirrorContext> ctx, SessionOptions options = {});
// POST /mirror/{unit}/popout: one attempt, answered as JSON.
server::Handler post_popout(std::shared_ptr<MirrorContext> ctx, PopoutJob job = {});

// Both routes, for the token layer of the local server.
server::Router routes(std::shared_ptr<MirrorContext> ctx, SessionOptions options = {});

}  // namespace vantrel::screen_mirror::mirror
