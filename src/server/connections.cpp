#include "server/connections.hpp"

namespace vantrel::server {

std::shared_ptr<ConnectionTable> ConnectionTable::make(ConnectionBounds bounds) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(bounds));
}

void ConnectionTable::set_wait(Entry& e, Wait wait, std::chrono::steady_clock::time_point now) {
  if (e.gone || e.wait == wait) return;
  PeerPlaces& q = peers_.at(e.peer);
  const std::size_t before = q.waiting();
  if (e.wait == Wait::Idle) q.idle.erase(e.wait_at);
  if (e.wait == Wait::Writing) q.writing.erase(e.wait_at);
  e.wait = wait;
  e.since = now;
  if (wait == Wait::Idle) e.wait_at = q.idle.insert(q.idle.end(), &e);
  if (wait == Wait::Writing) e.wait_at = q.writing.insert(q.writing.end(), &e);
  const std::size_t after = q.waiting();
  if (before == after) return;
  if (before > 0) by_waiting_.erase({before, e.peer});
  if (after > 0) by_waiting_.insert({after, e.peer});
}

void ConnectionTable::release(Entry& e) {
  if (e.gone) return;
  set_wait(e, Wait::None, {});
  e.gone = true;
  --counted_;
  auto p = peers_.find(e.peer);
  if (p == peers_.end()) return;
  if (--p->second.count == 0) peers_.erase(p);
}

ConnectionTable::Entry* ConnectionTable::closable(PeerPlaces& q,
                                                  std::chrono::steady_clock::time_point now,
                                                  bool any_write) const {
  if (!q.idle.empty()) return q.idle.front();
  if (q.writing.empty()) return nullptr;
  Entry* e = q.writing.front();
  return any_write || now - e->since >= bounds_.stalled_write ? e : nullptr;
}

bool ConnectionTable::settled(const Entry& e, std::chrono::steady_clock::time_point now) const {
  auto waited = now - e.since;
  if (e.wait == Wait::Writing) waited -= bounds_.stalled_write;
  return waited >= bounds_.settle;
}

std::optional<ConnectionTable::Place> ConnectionTable::admit(const IpAddress& address) {
  const IpAddress peer = address.folded();
  rt::JoinHandle<void> victim;
  std::optional<Place> place;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    auto own_at = peers_.find(peer);
    PeerPlaces* own = own_at == peers_.end() ? nullptr : &own_at->second;
    const std::size_t own_count = own ? own->count : 0;
    const auto now = std::chrono::steady_clock::now();
    // A waiting connection of the newcomer's own address that may make room.
    auto own_settled = [&]() -> Entry* {
      Entry* e = own ? closable(*own, now, false) : nullptr;
      return e && settled(*e, now) ? e : nullptr;
    };
    // The address with the most waiting connections, among those that go
    // first or those that do not, with one that may be closed now; the
    // newcomer's own address is left out.
    auto most_waiting = [&](bool first, bool any_write) -> Entry* {
      for (auto it = by_waiting_.rbegin(); it != by_waiting_.rend(); ++it) {
        if (it->second == peer) continue;
        Entry* e = closable(peers_.at(it->second), now, any_write);
        if (e && goes_first(it->second) == first) return e;
      }
      return nullptr;
    };
    Entry* room = nullptr;
    if (bounds_.per_peer > 0 && own_count >= bounds_.per_peer) {
      room = own_settled();
      if (!room) return std::nullopt;
    } else if (bounds_.total > 0 && counted_ >= bounds_.total) {
      const bool first = goes_first(peer);
      // Those that go first make room from the others at once, however
      // young their waiting connections are; the others never from them.
      if (first) room = most_waiting(false, true);
      if (!room) {
        Entry* from = most_waiting(first, false);
        Entry* mine = own ? closable(*own, now, false) : nullptr;
        // The newcomer's own on a tie, so it does not grow past the others.
        if (mine && (!from || own->waiting() >= peers_.at(from->peer).waiting())) {
          room = own_settled();
        } else {
          room = from;
        }
        if (!room) return std::nullopt;
      }
    }
    if (room) {
      victim = room->task;
      release(*room);
    }
    PeerPlaces& mine = peers_[peer];
    ++mine.count;
    ++counted_;
    entries_.push_back(Entry{peer, {}, Kind::Connection, Wait::None, now, false, false, false, {}});
    Entry& e = entries_.back();
    // A connection that has sent nothing yet waits for its peer: idle.
    set_wait(e, Wait::Idle, now);
    place.emplace(Place(shared_from_this(), std::prev(entries_.end())));
  }
  if (victim) victim.abort();
  return place;
}

bool ConnectionTable::spawn(Id id, rt::Task<void> body, Kind kind) {
  Entry& e = *id.it_;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    e.attached = closed_;  // when closed, its place goes with the body
    if (!closed_) {
      e.kind = kind;
      start = true;
    }
  }
  // Dropped outside the lock: the place it holds takes the lock to go.
  if (!start) return false;
  // Started without the lock: from a worker thread the task may run at once,
  // even to its end, and its place takes the lock as it goes.
  rt::JoinHandle<void> task = rt::spawn(std::move(body));
  bool abort = false;
  {
    std::lock_guard lk(mu_);
    if (e.ended) {
      entries_.erase(id.it_);  // its place went before its handle came
    } else {
      e.attached = true;
      e.task = task;
      abort = closed_;  // closed meanwhile: close() did not see this task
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

std::size_t ConnectionTable::size() const {
  std::lock_guard lk(mu_);
  return counted_;
}

std::size_t ConnectionTable::size_of(const IpAddress& peer) const {
  std::lock_guard lk(mu_);
  auto p = peers_.find(peer.folded());
  return p == peers_.end() ? 0 : p->second.count;
}

ConnectionTable::Place::~Place() {
  if (!table_) return;
  rt::JoinHandle<void> task;
  {
    std::lock_guard lk(table_->mu_);
    table_->release(*it_);
    if (!it_->attached) {
      // spawn() is still storing the handle: it removes the entry.
      it_->ended = true;
      return;
    }
    // The handle is let go outside the lock.
    task = std::move(it_->task);
    table_->entries_.erase(it_);
  }
}

void ConnectionTable::Place::idle() {
  std::lock_guard lk(table_->mu_);
  it_->between = false;
  if (it_->wait == Wait::Idle) return;
  table_->set_wait(*it_, Wait::Idle, std::chrono::steady_clock::now());
}

bool ConnectionTable::Place::next_request() {
  std::lock_guard lk(table_->mu_);
  if (table_->stopping_) return false;
  it_->between = true;
  if (it_->wait != Wait::Idle) table_->set_wait(*it_, Wait::Idle, std::chrono::steady_clock::now());
  return true;
}

void ConnectionTable::Place::writing() {
  std::lock_guard lk(table_->mu_);
  if (it_->wait == Wait::Writing) return;
  table_->set_wait(*it_, Wait::Writing, std::chrono::steady_clock::now());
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
