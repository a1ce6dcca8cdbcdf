#include "lan/proven.hpp"

#include <iterator>

#include "lan/devices.hpp"

namespace vantrel::lan {

ProvenAddresses::ProvenAddresses(Clock clock)
    : clock_(std::move(clock)),
      // Every device the registry may hold keeps its few; no more are ever
      // needed, whatever a replayed key tries.
      remembered_bound_(devices::MAX_DEVICES * PROVEN_PER_DEVICE) {}

bool ProvenAddresses::before(const server::IpAddress& address, const Proof& p,
                             const server::IpAddress& other, const Proof& q) {
  const bool held = p.sessions > 0;
  const bool other_held = q.sessions > 0;
  if (held != other_held) return held;
  if (p.last != q.last) return p.last > q.last;
  return address < other;  // the same instant: any fixed order
}

bool ProvenAddresses::among_first(const Addresses& mine, const server::IpAddress& address) {
  auto at = mine.find(address);
  if (at == mine.end()) return false;
  std::size_t ahead = 0;
  for (const auto& [other, q] : mine)
    if (other != address && before(other, q, address, at->second)) ++ahead;
  return ahead < PROVEN_PER_DEVICE;
}

void ProvenAddresses::trim(Addresses& mine, Instant now) {
  std::erase_if(mine, [&](const auto& a) {
    return a.second.sessions == 0 && now - a.second.last >= PROVEN_MEMORY;
  });
  // The last of the order goes while it is beyond the bound and no session
  // holds it. A few entries at most: a plain walk.
  while (mine.size() > PROVEN_PER_DEVICE) {
    auto last = mine.end();
    for (auto a = mine.begin(); a != mine.end(); ++a) {
      if (a->second.sessions > 0) continue;
      if (last == mine.end() || before(last->first, last->second, a->first, a->second)) last = a;
    }
    if (last == mine.end() || among_first(mine, last->first)) break;
    mine.erase(last);
  }
}

void ProvenAddresses::purge(Instant now) {
  std::size_t remembered = 0;
  for (auto d = by_device_.begin(); d != by_device_.end();) {
    trim(d->second, now);
    for (const auto& [address, p] : d->second) remembered += p.sessions == 0;
    d = d->second.empty() ? by_device_.erase(d) : std::next(d);
  }
  // Beyond what the registry's devices may keep (ids no longer paired, a
  // race with a forget): the oldest remembered proofs go.
  while (remembered > remembered_bound_) {
    Addresses* from = nullptr;
    Addresses::iterator oldest;
    for (auto& [device, mine] : by_device_) {
      for (auto a = mine.begin(); a != mine.end(); ++a) {
        if (a->second.sessions > 0) continue;
        if (!from || a->second.last < oldest->second.last) {
          from = &mine;
          oldest = a;
        }
      }
    }
    if (!from) break;
    from->erase(oldest);
    --remembered;
  }
  std::erase_if(by_device_, [](const auto& d) { return d.second.empty(); });
}

void ProvenAddresses::mark(const server::IpAddress& address, std::string_view device_id) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  auto d = by_device_.find(device_id);
  if (d == by_device_.end()) d = by_device_.emplace(std::string(device_id), Addresses{}).first;
  d->second[address.folded()].last = now;
  // Purged here, where entries are made: the table stays within its bounds.
  purge(now);
}

void ProvenAddresses::hold(const server::IpAddress& address, std::string_view device_id,
                           std::uint64_t session) {
  const auto now = clock_();
  const server::IpAddress folded = address.folded();
  std::lock_guard lk(mu_);
  auto d = by_device_.find(device_id);
  if (d == by_device_.end()) d = by_device_.emplace(std::string(device_id), Addresses{}).first;
  Proof& p = d->second[folded];
  // A session starts with its hello: a proof from there, now.
  p.last = now;
  ++p.sessions;
  sessions_[session] = {std::string(device_id), folded};
  purge(now);
}

void ProvenAddresses::let_go(std::uint64_t session) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  auto d = by_device_.find(s->second.first);
  if (d != by_device_.end()) {
    auto a = d->second.find(s->second.second);
    if (a != d->second.end() && a->second.sessions > 0) --a->second.sessions;
    // Kept while its proof is recent and among the device's first.
    trim(d->second, now);
    if (d->second.empty()) by_device_.erase(d);
  }
  sessions_.erase(s);
}

void ProvenAddresses::forget_device(std::string_view device_id) {
  std::lock_guard lk(mu_);
  if (auto d = by_device_.find(device_id); d != by_device_.end()) by_device_.erase(d);
  std::erase_if(sessions_, [&](const auto& s) { return s.second.first == device_id; });
}

bool ProvenAddresses::holds(const server::IpAddress& address) const {
  const auto now = clock_();
  const server::IpAddress folded = address.folded();
  std::lock_guard lk(mu_);
  for (const auto& [device, mine] : by_device_) {
    auto a = mine.find(folded);
    if (a == mine.end()) continue;
    const bool live = a->second.sessions > 0 || now - a->second.last < PROVEN_MEMORY;
    if (live && among_first(mine, folded)) return true;
  }
  return false;
}

std::size_t ProvenAddresses::size() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [device, mine] : by_device_) n += mine.size();
  return n;
}

}  // namespace vantrel::lan
