// The places of one server's connections: every accepted connection, and the
// session that takes it over after an upgrade, holds a place from its accept
// to its end, and gives it back itself when it ends. So accepting costs the
// same however many connections are open, and the serve task can count,
// bound, drain and cut off what it serves.
//
// Bounds: a peer address may hold `per_peer` places and all peers together
// `total`. A connection past either bound makes room instead of being turned
// away: the place of an idle connection (one waiting for its peer) is taken
// back and that connection closed: the oldest idle one of the newcomer's own
// address when that address is at its bound, else the oldest idle one of the
// address that holds the most. Someone with a few connections is so always
// let in while a flood from other addresses holds the rest. Only when no idle
// connection can be closed is the newcomer refused. A connection that is
// being answered, and an upgraded session, is never closed to make room.
//
// Thread-safety: every member is safe from any thread; one plain mutex
// guards the table, never held across a wait (abort requests are made after
// it is released).
//
//   auto place = table->admit(peer);            // none: refuse the connection
//   auto id = place->id();
//   table->spawn(id, serve_connection(..., std::move(*place)));
//   ... in the connection: place.idle() before a read of the peer,
//       if (!place.busy()) end it  (its place was taken back)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "rt/runtime.hpp"
#include "server/router.hpp"

namespace vantrel::server {

// 0 in a field: no bound there.
struct ConnectionBounds {
  std::size_t per_peer = 0;
  std::size_t total = 0;
  // How long a connection must have waited for its peer before a newcomer of
  // its own address may close it; a newcomer that finds none so old is
  // refused. Without it a peer that opens again each connection closed for
  // it is served by a new task per connection, as fast as it reopens, and the
  // listen queue stays full behind it. Newcomers of smaller addresses are not
  // held to it. Zero: any idle connection makes room.
  std::chrono::milliseconds settle{0};
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;

 public:
  // What holds a place: an HTTP connection, or the session an upgrade
  // handed the connection to.
  enum class Kind { Connection, Session };

  // Names a place for spawn() and hand_over() while the Place itself moves
  // into the task that holds it.
  class Id {
   public:
    Id() = default;

   private:
    friend class ConnectionTable;
    explicit Id(std::list<Entry>::iterator it) : it_(it) {}
    std::list<Entry>::iterator it_{};
  };

  // One connection's place; gives it back when it goes.
  class Place {
   public:
    Place(Place&& o) noexcept : table_(std::move(o.table_)), it_(o.it_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    ~Place();

    Id id() const { return Id(it_); }
    // The connection waits for its peer (the next request, or the rest of
    // one): it may be closed to make room from now on.
    void idle();
    // The connection has work of ours to do. False when its place was
    // already taken back to make room: the connection is to end.
    [[nodiscard]] bool busy();

   private:
    friend class ConnectionTable;
    Place(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator it)
        : table_(std::move(table)), it_(it) {}
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator it_;
  };

  static std::shared_ptr<ConnectionTable> make(ConnectionBounds bounds = {});

  // A place for a new connection from `peer` (IPv4-mapped addresses count as
  // their IPv4 address), making room as the header says; none when the table
  // is closed or no room can be made. The place starts idle: the connection
  // has yet to send its first request. A connection closed to make room is
  // asked to stop (its task aborted) before this returns.
  std::optional<Place> admit(const IpAddress& peer);

  // Runs `body`, which holds the place `id`, as the place's task (which may
  // start, and even end, before this returns). Once the table is closed
  // nothing is started: `body` is dropped unrun (with the place it holds) and
  // false is returned. Call it once per place and task; a place handed to
  // another task is spawned again with it.
  bool spawn(Id id, rt::Task<void> body, Kind kind = Kind::Connection);

  // The tasks holding places of `kind` right now.
  std::vector<rt::JoinHandle<void>> tasks(Kind kind) const;

  // Admits and spawns nothing from now on and aborts every task that holds a
  // place.
  void close();

  // Places held in all, and by `peer`.
  std::size_t size() const;
  std::size_t size_of(const IpAddress& peer) const;

 private:
  struct PeerPlaces {
    std::size_t count = 0;
    std::list<Entry*> idle;  // oldest first
  };
  struct Entry {
    IpAddress peer;
    rt::JoinHandle<void> task;
    Kind kind = Kind::Connection;
    bool idle = false;
    // Since when it waits for its peer (while idle).
    std::chrono::steady_clock::time_point idle_since{};
    // Its place was taken back to make room; it no longer counts.
    bool gone = false;
    // Its task's handle is stored (spawn() has finished with it).
    bool attached = false;
    // Its place went while spawn() was still storing the handle.
    bool ended = false;
    std::list<Entry*>::iterator idle_at{};
  };

  explicit ConnectionTable(ConnectionBounds bounds) : bounds_(bounds) {}
  // REQUIRES: mu_ is held. Stops counting `e` against its address.
  void release(Entry& e);
  void count_change(const IpAddress& peer, std::size_t from, std::size_t to);

  const ConnectionBounds bounds_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;                              // guarded by mu_
  std::map<IpAddress, PeerPlaces> peers_;                 // guarded by mu_
  std::set<std::pair<std::size_t, IpAddress>> by_count_;  // guarded by mu_
  std::size_t counted_ = 0;                               // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace vantrel::server
