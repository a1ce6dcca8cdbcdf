#include "server/connections.hpp"

namespace vantrel::server {

std::shared_ptr<ConnectionTable> ConnectionTable::make(ConnectionBounds bounds) {
  return std::shared_ptr<ConnectionTable>(new ConnectionTable(bounds));
}

void ConnectionTable::count_change(const IpAddress& peer, std::size_t from, std::size_t to) {
  if (from > 0) by_count_.erase({from, peer});
  if (to > 0) by_count_.insert({to, peer});
}

void ConnectionTable::release(Entry& e) {
  if (e.gone) return;
  e.gone = true;
  --counted_;
  auto p = peers_.find(e.peer);
  if (p == peers_.end()) return;
  if (e.idle) {
    p->second.idle.erase(e.idle_at);
    e.idle = false;
  }
  const std::size_t was = p->second.count--;
  count_change(e.peer, was, was - 1);
  if (p->second.count == 0) peers_.erase(p);
}

std::optional<ConnectionTable::Place> ConnectionTable::admit(const IpAddress& address) {
  const IpAddress peer = address.folded();
  rt::JoinHandle<void> victim;
  std::optional<Place> place;
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    auto own = peers_.find(peer);
    const std::size_t own_count = own == peers_.end() ? 0 : own->second.count;
    const bool own_idle = own != peers_.end() && !own->second.idle.empty();
    const auto now = std::chrono::steady_clock::now();
    // An idle connection of the newcomer's own address that may make room.
    auto settled = [&]() -> Entry* {
      if (!own_idle) return nullptr;
      Entry* oldest = own->second.idle.front();
      return now - oldest->idle_since >= bounds_.settle ? oldest : nullptr;
    };
    Entry* room = nullptr;
    if (bounds_.per_peer > 0 && own_count >= bounds_.per_peer) {
      room = settled();
      if (!room) return std::nullopt;
    } else if (bounds_.total > 0 && counted_ >= bounds_.total) {
      // The address that holds the most and has a connection to spare; the
      // newcomer's own on a tie, so it does not grow past the others.
      PeerPlaces* from = nullptr;
      for (auto it = by_count_.rbegin(); it != by_count_.rend(); ++it) {
        PeerPlaces& q = peers_.at(it->second);
        if (!q.idle.empty()) {
          from = &q;
          break;
        }
      }
      if (own_idle && (!from || own_count >= from->count)) {
        room = settled();
        if (!room) return std::nullopt;
      } else {
        if (!from) return std::nullopt;
        room = from->idle.front();
      }
    }
    if (room) {
      victim = room->task;
      release(*room);
    }
    PeerPlaces& mine = peers_[peer];
    const std::size_t was = mine.count++;
    count_change(peer, was, was + 1);
    ++counted_;
    // A connection that has sent nothing yet waits for its peer: idle.
    entries_.push_back(Entry{peer, {}, Kind::Connection, true, now, false, false, false, {}});
    Entry& e = entries_.back();
    e.idle_at = mine.idle.insert(mine.idle.end(), &e);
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
  Entry& e = *it_;
  if (e.gone || e.idle) return;
  auto& peer = table_->peers_.at(e.peer);
  e.idle_at = peer.idle.insert(peer.idle.end(), &e);
  e.idle = true;
  e.idle_since = std::chrono::steady_clock::now();
}

bool ConnectionTable::Place::busy() {
  std::lock_guard lk(table_->mu_);
  Entry& e = *it_;
  if (e.gone) return false;
  if (e.idle) {
    table_->peers_.at(e.peer).idle.erase(e.idle_at);
    e.idle = false;
  }
  return true;
}

}  // namespace vantrel::server
