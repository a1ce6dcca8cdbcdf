// The places of one server's connections: every accepted connection, and the
// session that takes it over after an upgrade, holds a place from its accept
// to its end, and gives it back itself when it ends. So accepting costs the
// same however many connections are open, and the serve task can count,
// bound, drain and cut off what it serves.
//
// Bounds: a peer address may hold `per_peer` places and all peers together
// `total`. A connection past either bound makes room instead of being turned
// away: the place of a connection that waits for its peer (idle, or a reply
// its peer has not taken for a while) is taken back and that connection
// closed. Who yields to whom:
// - The connection that has waited longest for its peer yields first,
//   whatever its address holds: a page that is loading sends a request on
//   each of its connections at once, so it keeps them beside a flood of
//   idle ones spread thin over many addresses. A connection waits from the
//   end of our last reply to it (from its accept before its first request),
//   however slowly the next request trickles in; a reply its peer has not
//   taken waits from when it stalled.
// - A connection whose request has come waits for us, not for its peer,
//   and is passed over (its wait starts anew) in two cases only, since a
//   peer that pipelines requests keeps bytes waiting on every connection it
//   holds, all the time:
//   - not yet answered, its first request unread in the socket: under a
//     flood of new connections a newcomer's first request can wait its turn
//     behind the others' for longer than its place would otherwise last. It
//     is passed over for a newcomer whose address then holds at least as
//     many places as its own, not for one holding fewer.
//   - young (accepted less than ConnectionBounds::first_read ago), with its
//     first request come, or, once answered, its next one come after its
//     wait began, be it still in the socket or already in our buffer while
//     its task waits its turn to read it. A page's connections are young;
//     a pipelining flood's old ones are not, and a batch sent ahead does not
//     count.
// - Addresses that go first (ConnectionBounds::goes_first; on the LAN
//   server, those a paired device proved itself from) are never closed for
//   an address that does not. When the total is reached, a newcomer of such
//   an address closes a waiting connection of another address, however
//   young; with none, those that go first share among themselves as below.
// - Any other newcomer past its own address's bound closes that address's
//   oldest waiting connection, once it has waited `settle`; past the total,
//   the longest waiting connection of the addresses that do not go first,
//   its own address's only once settled.
// Only when no such connection can be closed is the newcomer refused. A
// connection whose request is being answered, and an upgraded session, is
// never closed to make room.
//
// Thread-safety: every member is safe from any thread; one plain mutex
// guards the table, never held across a wait (abort requests are made after
// it is released).
//
//   auto place = table->admit(peer, fd);        // none: refuse the connection
//   auto id = place->id();
//   table->spawn(id, serve_connection(..., std::move(*place)));
//   ... in the connection: place.idle() before a read of the peer,
//       place.writing() before a write to it,
//       place.forget_socket() before its socket closes,
//       if (!place.busy()) end it  (its place was taken back)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // listen queue stays full behind it. A newcomer that closes another
  // address's connection is not held to it. Zero: any idle connection makes
  // room.
  std::chrono::milliseconds settle{0};
  // How long a reply may wait on its peer to take it before the connection
  // counts as waiting for its peer and may be closed to make room (its peer,
  // not we, is the one holding it up). Shorter frees a flood of non-readers
  // sooner; longer spares a slow reader on a busy link.
  std::chrono::milliseconds stalled_write{1000};
  // How long from its accept a connection whose request has come counts as
  // waiting for us (the header's second case): its request may lie whole in
  // our buffer while its task waits its turn to read it. Longer keeps a
  // loading page's connections under a heavier load; shorter frees a flood
  // of half-sent requests, or of connections opened anew, sooner. Zero: only
  // a first request unread in the socket counts.
  std::chrono::milliseconds first_read{1000};
  // Whether an address (IPv4-mapped folded) goes first, as the header says;
  // empty: none does. Asked under the table's lock: it must be quick and
  // must not call back into the table.
  std::function<bool(const IpAddress&)> goes_first{};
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
    // The connection waits for its peer's next request, as idle() says. False
    // once the table stops: the connection is to end instead of waiting.
    [[nodiscard]] bool next_request();
    // The connection writes a reply to its peer: should the peer not take it
    // within ConnectionBounds::stalled_write, it may be closed to make room
    // as an idle one may. busy() once the write is through. From the first
    // reply on, a request come keeps the connection only while it is young
    // and only if it came during the wait (the header's second case).
    void writing();
    // The connection's socket is about to be closed: the table asks it
    // nothing from now on. Nothing to do once the place was handed on.
    void forget_socket();
    // The connection has work of ours to do. False when its place was
    // already taken back to make room, or the stop found it waiting for a
    // next request: the connection is to end.
    [[nodiscard]] bool busy();

   private:
    friend class ConnectionTable;
    Place(std::shared_ptr<ConnectionTable> table, std::list<Entry>::iterator it)
        : table_(std::move(table)), it_(it) {}
    std::shared_ptr<ConnectionTable> table_;
    std::list<Entry>::iterator it_;
  };

  // How a place's task is started. The server starts its connections where it
  // runs itself (its own io_context); empty: rt::spawn.
  using Starter = std::function<rt::JoinHandle<void>(rt::Task<void>)>;

  static std::shared_ptr<ConnectionTable> make(ConnectionBounds bounds = {}, Starter start = {});

  // A place for a new connection from `peer` (IPv4-mapped addresses count as
  // their IPv4 address), making room as the header says; none when the table
  // is closed or no room can be made. The place starts idle: the connection
  // has yet to send its first request. A connection closed to make room is
  // asked to stop (its task aborted) before this returns.
  // `socket`, when not -1, is the connection's descriptor: before the table
  // closes the connection as one waiting for its peer, it asks the socket
  // (reading nothing) whether its peer's request has come, as the header
  // says. The task forgets the socket here (forget_socket()) before it
  // closes it, so the look never asks whatever took its number next.
  std::optional<Place> admit(const IpAddress& peer, int socket = -1);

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

  // The stop: every connection waiting for its next request is asked to end
  // (its task aborted), and none waits for another from now on. Exchanges
  // under way, trickling request bodies included, go on to their end.
  void stop_idle();

  // Places held in all, and by `peer`.
  std::size_t size() const;
  std::size_t size_of(const IpAddress& peer) const;

 private:
  enum class Wait { None, Idle, Writing };
  struct PeerPlaces {
    std::size_t count = 0;
    std::list<Entry*> idle;     // oldest first
    std::list<Entry*> writing;  // oldest first
  };
  struct Entry {
    IpAddress peer;
    rt::JoinHandle<void> task;
    Kind kind = Kind::Connection;
    Wait wait = Wait::None;
    // Since when it waits for its peer, or writes to it.
    std::chrono::steady_clock::time_point since{};
    // Its place was taken back to make room; it no longer counts.
    bool gone = false;
    // Its task's handle is stored (spawn() has finished with it).
    bool attached = false;
    // Its place went while a spawn() was still storing a handle.
    bool ended = false;
    // spawn() calls under way for it, and all it had: a connection's own,
    // then the session it hands over to.
    unsigned starting = 0;
    std::uint64_t spawns = 0;
    // It waits for a next request (next_request()).
    bool between = false;
    // The stop found it waiting for a next request.
    bool stop_cut = false;
    // Its socket, asked whether its peer's bytes wait unread; -1: none.
    int socket = -1;
    // A reply was written to it.
    bool answered = false;
    // When its connection was accepted.
    std::chrono::steady_clock::time_point accepted{};
    // Since when it waits for its peer (`since` starts anew when it is
    // passed over).
    std::chrono::steady_clock::time_point idle_from{};
    std::list<Entry*>::iterator wait_at{};  // in its address's list
    std::list<Entry*>::iterator all_at{};   // in the table's list
  };

  ConnectionTable(ConnectionBounds bounds, Starter start)
      : bounds_(std::move(bounds)), start_(std::move(start)) {}
  // REQUIRES: mu_ is held, for all below.
  // Stops counting `e` against its address.
  void release(Entry& e);
  // Moves `e` to `wait` (its time starts anew unless it stays put).
  void set_wait(Entry& e, Wait wait, std::chrono::steady_clock::time_point now);
  // Whether idle `e` really waits for its peer, for a newcomer whose address
  // then holds `newcomer_holds` places. One whose request has come, as the
  // header says, waits for us instead: it is passed over.
  bool waits_for_peer(Entry& e, std::size_t newcomer_holds,
                      std::chrono::steady_clock::time_point now);
  // Moves idle `e` to the young end of the lists; false.
  bool passed_over(Entry& e, std::chrono::steady_clock::time_point now);
  // The connection of `q` that may be closed now, oldest idle first; a
  // write counts once stalled, or at once when `any_write`.
  Entry* closable(PeerPlaces& q, std::chrono::steady_clock::time_point now, bool any_write);
  // The connection that has waited longest of the addresses that go first
  // (`first`) or of those that do not, for a newcomer from `peer` (which then
  // holds `holds` places): a write counts once stalled, or at once when
  // `any_write`; one of `peer`'s own only once settled.
  Entry* longest_waiting(const IpAddress& peer, std::size_t holds, bool first,
                         std::chrono::steady_clock::time_point now, bool any_write);
  // Whether `e` has waited for its peer `settle` beyond what made it closable.
  bool settled(const Entry& e, std::chrono::steady_clock::time_point now) const;
  bool goes_first(const IpAddress& peer) const {
    return bounds_.goes_first && bounds_.goes_first(peer);
  }

  const ConnectionBounds bounds_;
  const Starter start_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;               // guarded by mu_
  std::map<IpAddress, PeerPlaces> peers_;  // guarded by mu_
  // Every waiting connection, oldest first (as in PeerPlaces), so the one
  // that waited longest is found without a look at every place.
  std::list<Entry*> idle_;     // guarded by mu_
  std::list<Entry*> writing_;  // guarded by mu_
  std::size_t counted_ = 0;    // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
};

}  // namespace vantrel::server
