#include "server/connections.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/tcp.hpp"

namespace vantrel::server {

std::shared_ptr<ConnectionTable> ConnectionTable::make(ConnectionBounds bounds, Starter start) {
  if (!start) start = [](rt::Task<void> body) { return rt::spawn(std::move(body)); };
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(std::move(bounds), std::move(start)));
}

void ConnectionTable::set_wait(Entry& e, Wait wait, std::chrono::steady_clock::time_point now) {
  if (e.gone || e.wait == wait) return;
  PeerPlaces& q = *e.places;
  if (e.wait == Wait::Idle) {
    q.idle.erase(e.wait_at);
    idle_.erase(e.all_at);
  }
  if (e.wait == Wait::Writing) {
    q.writing.erase(e.wait_at);
    writing_.erase(e.all_at);
  }
  e.wait = wait;
  e.since = now;
  // Each list stays oldest first: a connection joins it at its end, now.
  if (wait == Wait::Idle) {
    e.wait_at = q.idle.insert(q.idle.end(), &e);
    e.all_at = idle_.insert(idle_.end(), &e);
  }
  if (wait == Wait::Writing) {
    e.wait_at = q.writing.insert(q.writing.end(), &e);
    e.all_at = writing_.insert(writing_.end(), &e);
  }
}

void ConnectionTable::open_window(Entry& e, std::chrono::steady_clock::time_point now) {
  if (e.passed) return;
  e.passed = true;
  e.passed_from = now;
  ++windows_;
}

void ConnectionTable::close_window(Entry& e) {
  if (!e.passed) return;
  e.passed = false;
  --windows_;
}

void ConnectionTable::release(Entry& e) {
  if (e.gone) return;
  close_window(e);
  set_wait(e, Wait::None, {});
  e.gone = true;
  --counted_;
  auto p = peers_.find(e.peer);
  if (p == peers_.end()) return;
  if (--p->second.count == 0) peers_.erase(p);
}

bool ConnectionTable::same_socket(Entry& e) {
  if (platform::socket_cookie(e.socket) == e.cookie) return true;
  e.socket = -1;
  e.lost = true;
  return false;
}

bool ConnectionTable::waits_for_peer(Entry& e, std::size_t newcomer_holds, bool newcomer_first,
                                     std::chrono::steady_clock::time_point now,
                                     std::size_t& looks) {
  // What a peer could claim for itself on every connection it holds earns
  // nothing here: only bytes of its peer's that we have not handled, for one
  // short window per request, looked at last, as they cost the kernel two
  // calls.
  if (e.socket < 0) return true;
  if (newcomer_first && !goes_first(e.peer)) return true;
  if (rich(e, newcomer_holds)) return true;
  if (e.took.load(std::memory_order_relaxed) != e.took_at_wait) return true;
  // Its first moments are its peer's to send its first request in: what
  // would close it then passes it over. It is still looked at while looks
  // are left, so a request found come needs none once they are over.
  const bool first_moments = !e.answered && now - e.accepted < bounds_.first_request;
  if (e.answered && now - e.accepted >= bounds_.first_read) return true;
  // The window is counted on the server's own turns: a request the server
  // has not had its turn to read, however long it waits, waits for us.
  if (e.passed ? served_at(now) - e.passed_from >= bounds_.pass_over
               : bounds_.pass_over.count() <= 0)
    return true;
  // Found waiting for us in this wait, and nothing taken since: the
  // kernel's count only grows, so it still does, and asking again would
  // spend a look that a connection not yet asked needs.
  if (e.waits_for_us) return passed_over(e, now);
  // Nothing says it waits for us.
  if (looks == 0) return first_moments ? passed_over(e, now) : true;
  --looks;
  const auto got = platform::tcp_received(e.socket);
  // Asked after the count, so a socket that has the number now had it then.
  if (!same_socket(e)) return true;
  // Read once, after the kernel's count: a take since can only make the
  // difference smaller, and a take during this wait ends the pass-overs.
  const std::uint64_t took = e.took.load(std::memory_order_relaxed);
  if (took != e.took_at_wait) return true;
  if (!got || got->bytes <= took) return first_moments ? passed_over(e, now) : true;
  // Once answered, what came before its reply's write began is the rest of
  // a batch sent ahead; what came after may have come before its wait began,
  // as its task waits its turn to begin it. The kernel tells the time to its
  // tick: within one, it is not held against the peer. (No test can step
  // the kernel's tick, so none holds this leniency.)
  if (e.answered && got->since_last >= now - e.wrote_from + platform::KERNEL_TICK) return true;
  open_window(e, now);
  e.waits_for_us = true;
  return passed_over(e, now);
}

bool ConnectionTable::handling(const Entry& e) {
  // Read first: a task that reads again between the two reads is taken for
  // handling still, for this look.
  const std::uint64_t from = e.read_from.load(std::memory_order_relaxed);
  const std::uint64_t took = e.took.load(std::memory_order_relaxed);
  return took != e.took_at_wait && took != from;
}

bool ConnectionTable::goes_before(const Entry& e, const Entry* kept) {
  // A peer renews a connection at will, and a request on it: neither keeps
  // a connection that has had its answers before one that has had fewer.
  if (!kept) return true;
  if (e.replies != kept->replies) return e.replies > kept->replies;
  return e.accepted > kept->accepted;
}

bool ConnectionTable::held(const Entry& e) const {
  return e.lost || (e.held && e.held_at == admissions_);
}

bool ConnectionTable::held_by_peer(Entry& e, std::size_t& looks) {
  if (held(e)) return true;
  // Asked once per admission: what the kernel said before counts no more,
  // as a peer may have taken its reply since.
  if (e.held_at == admissions_ || e.socket < 0 || looks == 0) return false;
  --looks;
  e.held_at = admissions_;
  const auto sending = platform::tcp_sending(e.socket);
  // A socket gone is written to no more: its write waits for nothing of ours.
  if (!same_socket(e)) return true;
  e.shut = sending && sending->unsent > 0 && sending->window < sending->segment;
  e.shut_for = sending ? sending->since_ack : std::chrono::milliseconds(0);
  // The peer's window has no room for what waits, and stayed so through the
  // kernel's probe of it: its reader has taken nothing for a retransmission
  // timeout. One that reads as its buffer fills opens it before that.
  e.held = e.shut && sending->backed_off > 0;
  return e.held;
}

bool ConnectionTable::passed_over(Entry& e, std::chrono::steady_clock::time_point now) {
  // To the young end of the lists, still idle: it is not kept for good, and
  // a task that reads what came goes on as any.
  set_wait(e, Wait::None, {});
  set_wait(e, Wait::Idle, now);
  return false;
}

ConnectionTable::Entry* ConnectionTable::closable(PeerPlaces& q,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::size_t& looks) {
  // Those found waiting for us go to the list's end: each is looked at once.
  // The newcomer is of this address: it holds one more than each of them.
  auto i = q.idle.begin();
  for (std::size_t left = q.idle.size(); left > 0; --left) {
    // Moving it keeps `i` good: `i` is already past it.
    Entry* e = *i++;
    if (!handling(*e) && waits_for_peer(*e, q.count + 1, false, now, looks)) return e;
  }
  for (Entry* e : q.writing)
    if (now - e->since >= bounds_.stalled_write || held_by_peer(*e, looks)) return e;
  return nullptr;
}

bool ConnectionTable::settled(const Entry& e, std::chrono::steady_clock::time_point now) const {
  auto waited = now - e.since;
  if (e.wait == Wait::Writing && !held(e)) waited -= bounds_.stalled_write;
  return waited >= bounds_.settle;
}

ConnectionTable::Entry* ConnectionTable::longest_waiting(const IpAddress& peer, std::size_t holds,
                                                         bool first, bool newcomer_first,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::size_t& looks) {
  // Whether an address goes first is asked once per address: the walk may
  // pass several connections of one address (those that go first, or the
  // newcomer's own too fresh to go).
  // A few remembered, without an allocation per admission.
  std::array<std::pair<const IpAddress*, bool>, 8> asked{};
  std::size_t asked_count = 0;
  auto first_of = [&](const IpAddress& a) {
    for (std::size_t k = 0; k < asked_count; ++k)
      if (*asked[k].first == a) return asked[k].second;
    const bool goes = goes_first(a);
    if (asked_count < asked.size()) asked[asked_count++] = {&a, goes};
    return goes;
  };
  const auto young = [&](const Entry* e) { return now - e->since < bounds_.stalled_write; };
  // Both lists are oldest first. A write waits on its peer from when it
  // stalled by its age, or from its start once the kernel says its peer
  // holds it up; the two lists are merged on that time.
  // Those found waiting for us go to the idle list's end: each is looked at
  // once, and the walk ends before those it moved there.
  // Young writes met before idle ones are asked about only while more than
  // half the looks are left: the rest is kept for those idle ones, whose
  // look can find them waiting for us. A server behind has many writes
  // whose tasks wait their turn to go on, each older than every idle one.
  // Past the last idle one, every look left is the writes'.
  const std::size_t write_floor = bounds_.kernel_looks / 2;
  // The connection passed over that goes if nothing else can.
  Entry* kept = nullptr;
  auto i = idle_.begin();
  std::size_t idle_left = idle_.size();
  auto w = writing_.begin();
  for (;;) {
    // A young write is asked about once it could go before the next idle
    // one; one the kernel does not say is held up waits as its age says,
    // after every idle one (met again below).
    while (w != writing_.end() && young(*w) && !held(**w)) {
      if (idle_left > 0 && (*w)->since >= (*i)->since) break;
      const bool may_ask = looks > write_floor || idle_left == 0;
      if (first_of((*w)->peer) == first && may_ask && held_by_peer(**w, looks)) break;
      ++w;
    }
    const bool write_ready = w != writing_.end() && (!young(*w) || held(**w));
    if (idle_left == 0 && !write_ready) break;
    Entry* e = nullptr;
    if (write_ready && (idle_left == 0 || (*w)->since + (held(**w) ? std::chrono::milliseconds(0)
                                                                   : bounds_.stalled_write) <
                                              (*i)->since)) {
      e = *w++;
    } else {
      e = *i++;
      --idle_left;
    }
    if (first_of(e->peer) != first) continue;
    if (e->peer == peer && !settled(*e, now)) continue;
    if (e->wait == Wait::Idle && handling(*e)) continue;
    // Moving it keeps `i` good: `i` is already past it.
    if (e->wait == Wait::Idle && !waits_for_peer(*e, holds, newcomer_first, now, looks)) {
      // Its request waits for us: kept while anything else can make room.
      if (goes_before(*e, kept)) kept = e;
      continue;
    }
    return e;
  }
  // A young write counts at once, after every other, for a newcomer that
  // goes first (the other lists only hold those that do not, then) or holds
  // fewer; else, rather than refuse the newcomer, one whose peer's window
  // is shut, the one whose peer has said nothing for longest; else a
  // connection passed over.
  Entry* shut = nullptr;
  for (Entry* e : writing_) {
    if (!young(e) || first_of(e->peer) != first) continue;
    // What the kernel said of it was asked in the walk above.
    const bool goes = held(*e) || (newcomer_first && !first) || rich(*e, holds);
    if (!goes && !(e->shut && e->held_at == admissions_)) continue;
    if (e->peer == peer && !settled(*e, now)) continue;
    if (goes) return e;
    if (!shut || e->shut_for > shut->shut_for) shut = e;
  }
  return shut ? shut : kept;
}

std::optional<ConnectionTable::Place> ConnectionTable::admit(const IpAddress& address, int socket) {
  const IpAddress peer = address.folded();
  // Taken before the lock: only a socket with one is ever asked, and only
  // one whose every byte the kernel counts a read can take.
  const std::optional<std::uint64_t> cookie = socket < 0 || !platform::urgent_in_line(socket)
                                                  ? std::nullopt
                                                  : platform::socket_cookie(socket);
  rt::JoinHandle<void> victim;
  std::optional<Place> place;
  std::optional<std::chrono::steady_clock::time_point> opened;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    ++admissions_;
    const auto now = this->now();
    const std::size_t windows_before = windows_;
    const std::optional<Entry*> room = make_room(peer, now);
    if (windows_before == 0 && windows_ > 0) opened = now;
    if (room && *room) {
      victim = (*room)->task;
      release(**room);
    }
    if (room) {
      PeerPlaces& mine = peers_[peer];
      ++mine.count;
      ++counted_;
      Entry& e = entries_.emplace_back();
      e.peer = peer;
      e.places = &mine;
      e.socket = cookie ? socket : -1;
      e.cookie = cookie.value_or(0);
      e.accepted = now;
      // A connection that has sent nothing yet waits for its peer: idle.
      set_wait(e, Wait::Idle, now);
      place.emplace(Place(shared_from_this(), std::prev(entries_.end())));
    }
  }
  // The first window open wakes the server's count of its turns.
  if (opened) opened_.send(*opened);
  if (victim) victim.abort();
  return place;
}

std::optional<ConnectionTable::Entry*> ConnectionTable::make_room(
    const IpAddress& peer, std::chrono::steady_clock::time_point now) {
  auto own_at = peers_.find(peer);
  PeerPlaces* own = own_at == peers_.end() ? nullptr : &own_at->second;
  const std::size_t own_count = own ? own->count : 0;
  std::size_t looks = bounds_.kernel_looks;
  Entry* room = nullptr;
  if (bounds_.per_peer > 0 && own_count >= bounds_.per_peer) {
    room = own ? closable(*own, now, looks) : nullptr;
    if (!room || !settled(*room, now)) return std::nullopt;
  } else if (bounds_.total > 0 && counted_ >= bounds_.total) {
    const bool first = goes_first(peer);
    // Those that go first make room from the others first; the others
    // never from them.
    if (first) room = longest_waiting(peer, own_count + 1, false, true, now, looks);
    if (!room) room = longest_waiting(peer, own_count + 1, first, first, now, looks);
    if (!room) return std::nullopt;
  }
  return room;
}

bool ConnectionTable::spawn(Id id, rt::Task<void> body, Kind kind) {
  Entry& e = *id.it_;
  bool start = false;
  std::uint64_t mine = 0;
  {
    std::lock_guard lk(mu_);
    e.attached = closed_;  // when closed, its place goes with the body
    if (!closed_) {
      e.kind = kind;
      start = true;
      mine = ++e.spawns;
      ++e.starting;
    }
  }
  // Dropped outside the lock: the place it holds takes the lock to go.
  if (!start) return false;
  // Started without the lock: from a worker thread the task may run at once,
  // even to its end, and its place takes the lock as it goes.
  rt::JoinHandle<void> task = start_(std::move(body));
  bool abort = false;
  rt::JoinHandle<void> left;  // let go outside the lock
  {
    std::lock_guard lk(mu_);
    --e.starting;
    // A connection may hand over to its session, whose spawn() can come and
    // even finish before this one: only the latest body is the one the stop
    // and the drain must find.
    if (mine == e.spawns && !e.ended) {
      e.attached = true;
      e.task = task;
      abort = closed_;  // closed meanwhile: close() did not see this task
    }
    if (e.ended && e.starting == 0) {
      // Its place went while a spawn() was under way: the last one removes it.
      left = std::move(e.task);
      entries_.erase(id.it_);
    }
  }
  if (abort) task.abort();
  return true;
}

std::vector<rt::JoinHandle<void>> ConnectionTable::tasks(Kind kind) const {
  std::vector<rt::JoinHandle<void>> out;
  std::lock_guard lk(mu_);
  for (const auto& e : entries_)
    if (e.kind == kind && e.task) out.push_back(e.task);
  return out;
}

void ConnectionTable::close() {
  std::vector<rt::JoinHandle<void>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (const auto& e : entries_)
      if (e.task) all.push_back(e.task);
  }
  for (auto& h : all)
    if (!h.is_finished()) h.abort();
}

void ConnectionTable::stop_idle() {
  std::vector<rt::JoinHandle<void>> waiting;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& e : entries_) {
      if (e.gone || !e.between || e.wait != Wait::Idle) continue;
      e.stop_cut = true;
      if (e.task) waiting.push_back(e.task);
    }
  }
  for (auto& h : waiting)
    if (!h.is_finished()) h.abort();
}

bool ConnectionTable::served(std::chrono::steady_clock::time_point due) {
  std::lock_guard lk(mu_);
  if (!served_ || due > *served_) served_ = due;
  return windows_ > 0;
}

rt::Task<void> ConnectionTable::count_turns(std::shared_ptr<ConnectionTable> table) {
  namespace asio = boost::asio;
  // Each wake-up, once handled, tells the time it was queued: its timer's
  // due time, or when it was armed if that was later. It waits in the
  // runtime's queue as a connection's read does, so a server behind by L
  // tells a time L old, and its count then stands until the next wake-up is
  // handled, a tick or L later, whichever is longer.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto opened = table->window_opened();
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (!table->served(due)) {
      // Read before the table is asked again: a window that opens after
      // that changes it, and the wait below ends at once.
      opened.borrow_and_update();
      if (!table->served(due)) {
        auto change = opened.changed();
        const bool open = co_await std::move(change);
        if (!open) co_return;
      }
      // The wake-up was queued when the window opened.
      due = std::max(due, opened.borrow_and_update());
      continue;
    }
    due = std::max(due + TURNS_TICK, std::chrono::steady_clock::now());
    timer.expires_at(due);
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    if (ec) co_return;  // aborted: the serve ended
  }
}

std::chrono::steady_clock::time_point ConnectionTable::served_at(
    std::chrono::steady_clock::time_point now) const {
  return served_ ? std::min(*served_, now) : now;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lk(mu_);
  return counted_;
}

std::size_t ConnectionTable::size_of(const IpAddress& peer) const {
  std::lock_guard lk(mu_);
  auto p = peers_.find(peer.folded());
  return p == peers_.end() ? 0 : p->second.count;
}

void ConnectionTable::Place::took(std::size_t bytes) {
  if (!table_) return;  // handed on
  it_->took.fetch_add(bytes, std::memory_order_relaxed);
}

void ConnectionTable::Place::wants_more() {
  if (!table_) return;  // handed on
  it_->read_from.store(it_->took.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

ConnectionTable::Place::~Place() {
  if (!table_) return;
  rt::JoinHandle<void> task;
  {
    std::lock_guard lk(table_->mu_);
    table_->release(*it_);
    if (!it_->attached || it_->starting > 0) {
      // A spawn() is still storing a handle: it removes the entry.
      it_->ended = true;
      return;
    }
    // The handle is let go outside the lock.
    task = std::move(it_->task);
    table_->entries_.erase(it_);
  }
}

void ConnectionTable::start_wait(Entry& e, bool request) {
  if (e.wait == Wait::Idle) return;
  // The rest of a request (its body, or what is drained after a refused
  // one) is read within the window its header earned.
  if (request) close_window(e);
  e.waits_for_us = false;
  // Only the task adds to it, and the task is here.
  e.took_at_wait = e.took.load(std::memory_order_relaxed);
  set_wait(e, Wait::Idle, now());
}

void ConnectionTable::Place::idle() {
  std::lock_guard lk(table_->mu_);
  it_->between = false;
  table_->start_wait(*it_, false);
}

bool ConnectionTable::Place::next_request() {
  std::lock_guard lk(table_->mu_);
  if (table_->stopping_) return false;
  it_->between = true;
  table_->start_wait(*it_, true);
  return true;
}

void ConnectionTable::Place::writing() {
  std::lock_guard lk(table_->mu_);
  it_->answered = true;
  if (it_->wait == Wait::Writing) return;
  ++it_->replies;
  it_->wrote_from = table_->now();
  table_->set_wait(*it_, Wait::Writing, it_->wrote_from);
}

bool ConnectionTable::Place::busy() {
  std::lock_guard lk(table_->mu_);
  Entry& e = *it_;
  if (e.gone || e.stop_cut) return false;
  e.between = false;
  table_->set_wait(e, Wait::None, {});
  return true;
}

}  // namespace vantrel::server
