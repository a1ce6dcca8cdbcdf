// The local HTTP server: router assembly for 127.0.0.1 and the task that
// serves it until the stop signal.
//
// Each connection is its own task on its own strand. The pipeline for one
// request (the guard's steps are the local guard's; another server brings its
// own): read the header only; Host/Origin guard (403) and refusal-log
// look; route match on the raw path (405 with Allow on a known path with
// another method, fallback for unknown paths); token check for token-layer
// routes only (401); "100 Continue" if asked; the body (1 MiB at most, 413
// above); the handler; a 401 after a burst of refusals becomes a delayed 429.
//
// Thread-safety: the router is shared read-only; the state is the service's
// AppState, which outlives the serve task (the start-up sequence holds it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "rt/result.hpp"
#include "rt/sync.hpp"
#include "server/connections.hpp"
#include "server/guard.hpp"
#include "server/listener.hpp"
#include "server/router.hpp"

namespace vantrel::core {
struct AppState;
}

namespace vantrel::server {

struct ServerTimeouts {
  // Reading one request header; a silent or slow client is dropped after it.
  std::chrono::milliseconds header_read{30'000};
  // Reading one request body once its header passed the guards.
  std::chrono::milliseconds body_read{30'000};
  // Writing one response; a client that stops reading is dropped after it.
  std::chrono::milliseconds write{30'000};
  // After the stop, how long in-flight exchanges may still take before
  // their connections are cut. Longer keeps slow replies; shorter stops faster.
  std::chrono::milliseconds drain{5'000};
  // Pause after an accept failure from descriptor or memory exhaustion,
  // so the loop does not spin while the system recovers.
  std::chrono::milliseconds accept_pause{100};
};

// What serve() does with a failed accept.
enum class AcceptErrors {
  // Exhaustion (descriptors, memory, an aborted handshake) pauses, logged once
  // per shortage; any other error ends serving.
  Classify,
  // Every error pauses for accept_pause and is not logged: a server facing the
  // network must not be ended or flood the log by what its peers do.
  PauseAll,
};

struct ServeOptions {
  // Asked for every accepted connection with its peer's address; false closes
  // it at once, before a byte is read or written. Empty: every peer is served.
  std::function<bool(const IpAddress&)> accept_filter;
  // Tests: the address used in place of the socket's peer (the filter and the
  // requests see it), so a loopback client can stand for another machine.
  std::function<IpAddress(const IpAddress&)> peer_hook;
  AcceptErrors accept_errors = AcceptErrors::Classify;
  // Connections (upgraded sessions included) per peer address and in all;
  // past them a connection waiting for its peer is closed to make room (past
  // the total, with none, one whose request waits for us), and addresses
  // that go first yield to none that do not (server/connections.hpp).
  // None by default: every peer of the local server is this PC.
  ConnectionBounds bounds;
};

// Serves `router` behind `guard` on `listener` until `stop` reads true:
// then stops accepting, closes idle connections, lets in-flight exchanges
// finish (with "Connection: close") for up to `drain`, waits as long for the
// WebSocket sessions it holds (which watch the stop themselves), cuts off the
// rest and returns; sessions handed over unheld run on and end with the
// process. Each connection gives its place back itself as it ends; an
// accept within the bounds looks at no other connection, one past them
// may look at every one (server/connections.hpp). With
// AcceptErrors::Classify an accept failure other than exhaustion ends
// serving and is returned (unlogged: the caller says it in its own words).
// Handlers that return an upgrade get the connection and run as
// tasks of their own. However this task ends, its own cancellation included,
// it takes the connection and session tasks it still holds with it.
rt::Task<Status> serve(BoundListener listener, std::shared_ptr<const Router> router,
                       std::shared_ptr<const Guard> guard, rt::WatchReceiver<bool> stop,
                       ServerTimeouts timeouts = {}, ServeOptions options = {});

// The local server: serve() behind local_guard(state) until the state's stop
// signal turns true. An error that ends it is logged as "server stopped with
// an error: {}".
rt::Task<Status> serve_task(BoundListener listener, std::shared_ptr<const Router> router,
                            std::shared_ptr<AppState> state, ServerTimeouts timeouts = {});

}  // namespace vantrel::server
