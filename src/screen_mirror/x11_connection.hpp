// Connections of the X11 layer to the X server: opened without waiting on a
// server that does not greet, with Xlib's errors recorded per connection
// instead of ending the process, and every wait on the server bounded. A
// server past a bound counts as lost: the connection's calls fail from then
// on, and a thread's next call connects anew.
//
// A connection is used by one thread at a time; the bounds and the error
// handlers are the process's. Only the X11 layer includes this header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "screen_mirror/desktop.hpp"

struct _XDisplay;

namespace vantrel::screen_mirror::x11 {

using XDisplay = ::_XDisplay;

// How long the layer waits on the server.
struct Bounds {
  // For one answer of the server, counted from the end of the call before.
  // A healthy server answers in milliseconds and a busy one well inside
  // this; a server past it is stopped, swapped out or wedged.
  std::chrono::milliseconds trip{5000};
  // For one call of the layer in all, however many answers it waits for:
  // listing hundreds of windows on a slow server takes seconds, while a
  // server that keeps answering just inside `trip` must not hold a capture
  // thread for good.
  std::chrono::milliseconds call{30000};
  // For the server's greeting when a connection opens.
  std::chrono::milliseconds open{3000};
};

// The bounds of every call and open from now on (the defaults above until
// set). Thread-safe.
void set_bounds(const Bounds& bounds);

// Installs the process's error handlers; once, before any connection.
void init_xlib();

// One connection to the server. What is made on it (pixmaps, shared memory,
// captures) holds it, so it closes when the last of them goes.
class Connection {
 public:
  Connection(XDisplay* d, int watch_fd);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  XDisplay* display() const { return d_; }
  bool lost() const;

  // Ends every wait on the server at once: the connection is lost.
  void cut();

  // Bounds the calls from now until the matching disarm: each answer by
  // Bounds::trip, all of them by Bounds::call. Nested calls keep the
  // outer bounds.
  void arm();
  void disarm();

 private:
  XDisplay* d_;
  // Our own duplicate of the socket: the watchdog may shut it down late,
  // and must never hit a descriptor number Xlib closed and the process
  // reused.
  int watch_fd_;
  int depth_ = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// One call of the layer on a connection, bounded.
class Bounded {
 public:
  explicit Bounded(Connection& c) : c_(c) { c_.arm(); }
  ~Bounded() { c_.disarm(); }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

 private:
  Connection& c_;
};

// A new connection, or none when the display does not open. A local server
// that does not greet within Bounds::open is not waited for; a display
// over the network is opened as Xlib does.
ConnectionPtr open_connection(const std::string& name);

// The calling thread's connection to `name`: each thread talks over its
// own, so errors are told apart per thread, and it closes when the thread
// ends. A lost connection is replaced by a new one here. None when the
// display does not open.
ConnectionPtr thread_connection(const std::string& name);

// Forgets the connection's recorded error, if any.
void clear_error(XDisplay* d);
// Waits for the server to have done every request sent; the first error
// since the last check, if any. A connection lost on the way is an error
// too.
std::optional<PlatformError> sync_error(XDisplay* d);

PlatformError plain_error(std::string text);
PlatformError lost_error();

}  // namespace vantrel::screen_mirror::x11
