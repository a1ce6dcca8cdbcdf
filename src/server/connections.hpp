// The places of one server's connections: every accepted connection, and the
// session that takes it over after an upgrade, holds a place from its accept
// to its end, and gives it back itself when it ends, so the serve task can
// count, bound, drain and cut off what it serves. Giving a place back, and
// an admission within the bounds, look at no other connection. An admission
// that must make room walks the connections that wait, oldest first, until
// it finds one to close, so one that finds none (and is refused) has looked
// at every one of them, under the table's lock: its cost grows with the
// connections open.
//
// Bounds: a peer address may hold `per_peer` places and all peers together
// `total`. A connection past either bound makes room instead of being turned
// away: the place of a connection that waits for its peer (idle, or a reply
// its peer does not take) is taken back and that connection closed; past
// the total, with none, one whose request waits for us (passed over,
// below). Only when none can be closed is the newcomer refused. A
// connection whose request we are handling, and an upgraded session, is
// never closed to make room (a body still to come from its peer is a wait
// for its peer); a reply being written only as said below.
//
// When a reply being written waits for its peer: once it has gone on for
// ConnectionBounds::stalled_write; however young, once the kernel says the
// peer holds it up: the window the peer offers has no room for a segment
// while bytes of ours wait to be sent, and stayed so through the kernel's
// probe of it, sent a retransmission timeout (200 ms at the least) after
// the window shut. A reader that takes what comes opens its window before
// then, however small its buffer and however often its window shuts in
// between; one that stops reading for longer is held to have stopped. A
// young write whose peer's window is shut now, but not yet for that long,
// is closed only for a newcomer that would be refused otherwise, the one
// whose peer has said nothing for longest first: a reader is spared where
// sparing it costs a newcomer nothing. The kernel is asked once per
// admission: a peer that has taken its reply since is held up no more.
// What the kernel says only makes a write closable sooner; a write the
// kernel is not asked about waits as its age says. A write whose socket has
// closed, or whose number another socket took, waits for nothing of ours.
//
// Who yields to whom:
// - The connection that has waited longest for its peer yields first,
//   whatever its address holds: a page that is loading sends a request on
//   each of its connections at once, so it keeps them beside a flood of idle
//   ones spread thin over many addresses. A connection waits from the end of
//   our last reply to it (from its accept before its first request),
//   however slowly the next request trickles in; a reply waits from when
//   its write began plus ConnectionBounds::stalled_write, or from when it
//   began once the kernel says its peer holds it up.
// - Addresses that go first (ConnectionBounds::goes_first; on the LAN
//   server, those a paired device proved itself from) are never closed for
//   an address that does not. A newcomer of such an address, past the total,
//   closes the longest waiting connection of the addresses that do not go
//   first, nothing passed over (below), else a reply still being written to
//   one of them, however young; with none, those that go first share among
//   themselves as any address does. Past its own address's bound it is held
//   to that bound as any.
// - Past the total, a newcomer whose address then holds fewer places than
//   another address that holds more than ConnectionBounds::few may close
//   that address's replies still being written, however young, when none
//   waits for its peer.
// - A newcomer past its own address's bound may close only that address's
//   connections: the oldest idle one that waits for its peer, else the
//   oldest write that does; and only once it has waited `settle` (a write:
//   beyond its stall, or from its start when the kernel's word made it
//   closable), that is from `settle` on, not before. When the one found is
//   too fresh, the newcomer is refused.
// - Any other newcomer past the total closes the longest waiting connection
//   of the addresses that do not go first; its own address's only once
//   settled; with none, a young write whose peer's window is shut, as said
//   above; with none, a connection passed over (below): the one we have
//   answered most, and of those the one opened last. Past the total, what a
//   peer sends, or the kernel says of its socket, orders who goes, and never
//   keeps a newcomer out; what it renews at will (a new request, a new
//   connection) goes first.
//
// Passed over. An idle connection waits for us, not for its peer, while we
// hold bytes of its peer's that we have not handled: bytes in its socket,
// or read into its buffer while its task waits its turn to parse them.
// Under a flood a newcomer's request can wait its turn that long. The table
// passes over such a connection (it stays idle and goes to the young end of
// the wait order; it goes only when nothing else can, as said above) only
// when all of these hold:
// - nothing of its peer's came to our hands since its wait began: once its
//   task has parsed any of it, an unfinished request included, it waits for
//   the rest from its peer;
// - not yet answered; or, once answered, young (accepted less than
//   ConnectionBounds::first_read ago) with its next request come after its
//   reply's write began, not sent ahead in a pipelined batch (the kernel
//   tells that time to its tick, 10 ms at most, and a request within one
//   tick of the write's start counts as come after it). A request that came
//   before its task got the turn to begin its wait still came after;
// - the newcomer does not go first while it does not; and its own address
//   holds no more than ConnectionBounds::few places, or the newcomer's then
//   holds at least as many as its own;
// - within ConnectionBounds::pass_over of the first time its request was
//   passed over, counted on the server's turns (served()): a server behind
//   by a second counts a second less, so a request that waits only for its
//   task's turn is never closed for it, and one the server had its turns to
//   read and did not is. Past that it waits for its peer whatever the
//   kernel says. A request's window starts when it is first passed over and
//   covers its whole wait: its header, and its body or what is drained
//   after its reply. The next request, read only after this one is
//   answered, earns a window of its own.
// A connection not yet answered is also passed over for
// ConnectionBounds::first_request from its accept, its first request come
// or not, unless its peer has sent part of one that its task read. It is
// looked at while looks are left, so a request found come needs no look
// once those moments are over.
// What is trusted, and why the peer cannot make it up: the kernel's count of
// the bytes it received (its closing left out), against what the
// connection's reads handed to its task (took()). Every byte the kernel
// counts is one a read can take: an urgent byte is made an ordinary byte of
// the stream (so a peer that sends one has it parsed as part of a request),
// and a count that stands above what was taken comes down to it as soon as
// the task gets its turn and reads. Whatever the count says, the window is
// ours and short.
//
// Asking the kernel takes two calls per connection looked at, under the
// table's lock, so one admission asks about at most
// ConnectionBounds::kernel_looks connections. Young writes met before idle
// ones in the wait order are asked about with half of them at most: the
// rest is kept for idle ones, which a look can find waiting for us (a
// server behind has many writes whose tasks wait their turn to go on). An
// idle one found waiting for us is not asked again in the same wait until
// its task takes some of its bytes: the kernel's count only grows, so what
// it said holds (its socket's closing, then, is seen when its task ends).
// An idle one it has no look left for counts as waiting for its peer
// (nothing said otherwise) once past its first moments, a young write as
// its age says. The socket is named by its descriptor and the kernel's
// cookie for it, taken at admission: a socket that closed (our code, or a
// stream's own timer on a read that timed out) and whose number another
// connection took reads as closed, and such a connection waits for nothing
// of ours.
//
// Thread-safety: the table and every Place member but took() and
// wants_more() are safe from any thread; one plain mutex guards the table,
// never held across a wait (abort requests are made after it is released).
// took() and wants_more() belong to the connection's task (its strand):
// they take no lock.
//
//   auto place = table->admit(peer, fd);        // none: refuse the connection
//   auto id = place->id();
//   table->spawn(id, serve_connection(..., std::move(*place)));
//   ... in the connection, for each request:
//       if (!place.next_request()) end it       // the stop came
//       read it, calling place.wants_more() before each read of the socket
//       and place.took(n) for each n bytes a read hands over;
//       if (!place.busy()) end it               // its place was taken back
//       answer it; place.writing() before the reply's write, then
//       if (!place.busy()) end it
//   ... and place.idle() before any other read of its peer (a body that
//       trickles in, the drain after a refused body).
#pragma once

#include <algorithm>
#include <atomic>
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
  // its own address, past that address's bound, may close it; such a
  // newcomer that finds none so old is refused. Without it a peer that opens
  // again each connection closed for it is served by a new task per
  // connection, as fast as it reopens, and the listen queue stays full
  // behind it. A newcomer that closes another address's connection is not
  // held to it. Zero: any connection waiting for its peer makes room.
  std::chrono::milliseconds settle{0};
  // How long a reply may be written before the connection counts as waiting
  // for its peer and may be closed to make room, whatever the kernel says of
  // it (its peer, not we, is the one holding it up). Shorter frees a flood
  // of non-readers sooner; longer spares a slow reader on a busy link.
  std::chrono::milliseconds stalled_write{1000};
  // How long from its accept an answered connection whose next request has
  // come, and waits for us to handle it, is passed over (as the header
  // says). Longer keeps a loading page's later requests under a heavier
  // load; shorter frees sooner a flood that reopens connections and keeps a
  // request waiting on each. Zero: only a connection not yet answered is.
  std::chrono::milliseconds first_read{1000};
  // How long from its accept a connection not yet answered is passed over,
  // its first request come or not (as the header says): a device that is
  // busy, or on a busy link, sends it some milliseconds after its connect.
  // Longer keeps slower first requests beside a flood that keeps every
  // place waiting for us; shorter frees sooner a flood of fresh connections
  // that send nothing. Zero: none is for this alone.
  std::chrono::milliseconds first_request{0};
  // How long one request of a connection is passed over at most, from the
  // first time it was, counted on the server's turns (served()), whatever
  // the kernel says after that (as the header says). Longer keeps a
  // request through a longer stall of a read once its turn came; shorter
  // bounds what any count of the kernel's earns a connection. Zero: none is
  // passed over.
  std::chrono::milliseconds pass_over{1000};
  // How many places an address may hold and still never count as holding
  // more than a newcomer (as the header says). A page loading beside a
  // flood spread thin over many addresses holds more than each of them, and
  // keeps its connections only if it is not counted as rich for it. Zero:
  // an address holding more than the newcomer does.
  std::size_t few = 0;
  // Whether an address (IPv4-mapped folded) goes first, as the header says;
  // empty: none does. Asked under the table's lock: it must be quick and
  // must not call back into the table.
  std::function<bool(const IpAddress&)> goes_first{};
  // How many connections one admission may ask the kernel about (two calls
  // each, under the table's lock), young writes met before idle ones half
  // of them at most. Those past it are judged without the kernel (as the
  // header says). More keeps more connections that wait for us, and finds
  // more writes that their peers hold up; fewer bounds what each newcomer
  // costs while a flood keeps the table full.
  std::size_t kernel_looks = 32;
  // The table's clock; empty: std::chrono::steady_clock. What the kernel
  // tells of a socket's timing is always on the real clock.
  std::function<std::chrono::steady_clock::time_point()> clock{};
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
  struct Entry;

 public:
  // What holds a place: an HTTP connection, or the session an upgrade
  // handed the connection to.
  enum class Kind { Connection, Session };

  // Names a place for spawn() while the Place itself moves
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
    // The connection writes a reply to its peer: once the write counts as
    // waiting for its peer (as the header says), it may be closed to make
    // room as an idle one may. busy() once the write is through. From the
    // first reply on, a request come keeps the connection only as the header
    // says.
    void writing();
    // A read of the connection's socket handed `bytes` of its peer's to its
    // task, which parses them now. Called on the task's own strand; cheap
    // (no lock).
    void took(std::size_t bytes);
    // The task reads its socket again: what it took before is handled, and
    // it waits for more. Until then a connection that took bytes in its
    // wait is handling them, and is not closed to make room. As took().
    void wants_more();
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
  // `socket`, when not -1, is the connection's descriptor: the table makes
  // it hand urgent bytes to reads in line, and may later ask the kernel
  // (reading nothing) whether bytes of its peer's wait for us, or whether
  // its peer holds a reply up, as the header says. The connection's task may
  // close the socket whenever it likes: the table knows a number reused by
  // another socket.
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

  // The server ran, in its turn, what it had queued to run at `due` (on the
  // table's clock): its own wake-up queued then has been handled. A
  // pass-over's window is counted on this clock (as the header says); a
  // table never told counts it on its own clock. An earlier time than one
  // told before changes nothing. True while a pass-over's window is open:
  // only then is the clock read.
  bool served(std::chrono::steady_clock::time_point due);
  // Tells `table` its server's turns (served()) every TURNS_TICK while a
  // pass-over's window is open, and sleeps while none is. Run it where the
  // server runs its connections, on the real clock, for as long as the
  // server serves: it ends when aborted.
  static rt::Task<void> count_turns(std::shared_ptr<ConnectionTable> table);
  // How often count_turns() tells the table. Finer costs a wake-up more
  // each time; coarser counts a window up to this much longer.
  static constexpr std::chrono::milliseconds TURNS_TICK{100};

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
    // Its socket, asked whether its peer's bytes wait for us or its peer
    // holds a reply up; -1: none. The kernel's cookie for it tells a socket
    // that took its number since.
    int socket = -1;
    std::uint64_t cookie = 0;
    // What its reads handed to its task in all, and what they had when its
    // task last read again (both written by the task without the lock); what
    // they had when its wait began.
    std::atomic<std::uint64_t> took{0};
    std::atomic<std::uint64_t> read_from{0};
    std::uint64_t took_at_wait = 0;
    // A reply was written to it; how many were.
    bool answered = false;
    std::uint64_t replies = 0;
    // When its connection was accepted.
    std::chrono::steady_clock::time_point accepted{};
    // When its last reply's write began.
    std::chrono::steady_clock::time_point wrote_from{};
    // This wait was passed over, first at `passed_from`.
    bool passed = false;
    std::chrono::steady_clock::time_point passed_from{};
    // The kernel said, during this wait, that bytes of its peer's wait for
    // us; they do until its task takes some, as the count only grows.
    bool waits_for_us = false;
    // The reply it writes counts as waiting for its peer by the kernel's
    // word, however young, as the admission numbered `held_at` found
    // (admissions_); it counts for that admission only.
    bool held = false;
    std::uint64_t held_at = 0;
    // Asked by that admission, its peer's window was shut, its last word
    // `shut_for` ago.
    bool shut = false;
    std::chrono::milliseconds shut_for{0};
    // Its socket closed, or its number went to another socket: what it
    // writes waits for nothing of ours.
    bool lost = false;
    PeerPlaces* places = nullptr;           // its address's
    std::list<Entry*>::iterator wait_at{};  // in its address's list
    std::list<Entry*>::iterator all_at{};   // in the table's list
  };

  ConnectionTable(ConnectionBounds bounds, Starter start)
      : bounds_(std::move(bounds)), start_(std::move(start)) {}
  // REQUIRES: mu_ is held, for all below.
  // For a newcomer from `peer`, the connection to close, as the header
  // says: nullptr when there is room; none when the newcomer is refused.
  std::optional<Entry*> make_room(const IpAddress& peer, std::chrono::steady_clock::time_point now);
  // Stops counting `e` against its address.
  void release(Entry& e);
  // Moves `e` to `wait` (its time starts anew unless it stays put).
  void set_wait(Entry& e, Wait wait, std::chrono::steady_clock::time_point now);
  // `looks` below: how many connections the admission may still ask the
  // kernel about.
  // Whether idle `e` waits for its peer, for a newcomer whose address then
  // holds `newcomer_holds` places and that goes first or not. One that waits
  // for us instead, as the header says, is passed over (false).
  bool waits_for_peer(Entry& e, std::size_t newcomer_holds, bool newcomer_first,
                      std::chrono::steady_clock::time_point now, std::size_t& looks);
  // Whether the kernel says that `e`'s peer holds up the reply `e` writes,
  // as the header says, asking it once per admission; false when it is not
  // asked.
  bool held_by_peer(Entry& e, std::size_t& looks);
  // Whether this admission found the reply `e` writes held up by its peer.
  bool held(const Entry& e) const;
  // Whether idle `e`'s task handles bytes it took in this wait (it has not
  // read again since): it is about to be busy, and is not closed.
  static bool handling(const Entry& e);
  // Whether passed-over `e` goes before passed-over `kept`, if nothing else
  // can make room: the one answered most, and of those the one opened last.
  static bool goes_before(const Entry& e, const Entry* kept);
  // Whether the kernel's cookie says `e`'s socket is still the one it was
  // given; forgets a socket that is not.
  bool same_socket(Entry& e);
  // Makes `e` idle, its wait starting now, unless it is idle already; a
  // new `request` earns a pass-over window of its own.
  void start_wait(Entry& e, bool request);
  // Opens `e`'s pass-over window at `now`, unless it is open; closes it.
  void open_window(Entry& e, std::chrono::steady_clock::time_point now);
  void close_window(Entry& e);
  // Moves idle `e` to the young end of the lists; false.
  bool passed_over(Entry& e, std::chrono::steady_clock::time_point now);
  // The connection of `q` that may be closed for a newcomer of its own
  // address, settled or not: its oldest idle one that waits for its peer,
  // else its oldest write that does.
  Entry* closable(PeerPlaces& q, std::chrono::steady_clock::time_point now, std::size_t& looks);
  // The connection that has waited longest of the addresses that go first
  // (`first`) or of those that do not, for a newcomer from `peer` (which then
  // holds `holds` places and goes first or not, `newcomer_first`): a write
  // counts once it waits for its peer, or at once when the newcomer goes
  // first and it does not, or when its address holds more than `holds`
  // (rich()); one of `peer`'s own only once settled.
  Entry* longest_waiting(const IpAddress& peer, std::size_t holds, bool first, bool newcomer_first,
                         std::chrono::steady_clock::time_point now, std::size_t& looks);
  // Whether `e` has waited for its peer `settle` beyond what made it closable.
  bool settled(const Entry& e, std::chrono::steady_clock::time_point now) const;
  // Whether `e`'s address holds more than a newcomer whose address then
  // holds `holds` places.
  bool rich(const Entry& e, std::size_t holds) const {
    return e.places->count > std::max(holds, bounds_.few);
  }
  bool goes_first(const IpAddress& peer) const {
    return bounds_.goes_first && bounds_.goes_first(peer);
  }
  std::chrono::steady_clock::time_point now() const {
    return bounds_.clock ? bounds_.clock() : std::chrono::steady_clock::now();
  }
  // Changes whenever a pass-over's window opens while none was open, to the
  // time it opened: count_turns() wakes then.
  rt::WatchReceiver<std::chrono::steady_clock::time_point> window_opened() const {
    return opened_.subscribe();
  }
  // Up to when the server has had its turns, at `now`.
  std::chrono::steady_clock::time_point served_at(std::chrono::steady_clock::time_point now) const;

  const ConnectionBounds bounds_;
  const Starter start_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;               // guarded by mu_
  std::map<IpAddress, PeerPlaces> peers_;  // guarded by mu_
  // Every waiting connection, oldest first (as in PeerPlaces), so the one
  // that waited longest is found without a look at every place.
  std::list<Entry*> idle_;        // guarded by mu_
  std::list<Entry*> writing_;     // guarded by mu_
  std::size_t counted_ = 0;       // guarded by mu_
  std::uint64_t admissions_ = 0;  // guarded by mu_
  // What served() was last told; none: the table's clock.
  std::optional<std::chrono::steady_clock::time_point> served_;  // guarded by mu_
  // Pass-over windows open (expired ones included, until their request
  // ends).
  std::size_t windows_ = 0;  // guarded by mu_
  // Sent outside mu_ (its own lock wakes the server).
  rt::WatchSender<std::chrono::steady_clock::time_point> opened_{
      std::chrono::steady_clock::time_point{}};
  bool closed_ = false;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace vantrel::server
