#include "lan/proven.hpp"

#include <iterator>

namespace vantrel::lan {

void ProvenAddresses::purge(std::chrono::steady_clock::time_point now) {
  for (auto a = by_address_.begin(); a != by_address_.end();) {
    auto& last = a->second.last;
    std::erase_if(last, [&](const auto& p) { return now - p.second >= PROVEN_MEMORY; });
    a = last.empty() && a->second.sessions.empty() ? by_address_.erase(a) : std::next(a);
  }
}

void ProvenAddresses::mark(const server::IpAddress& address, std::string_view device_id) {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  // Purged here, where entries are made: an address's entry lives at most
  // PROVEN_MEMORY past its last proof or session.
  purge(now);
  by_address_[address.folded()].last.insert_or_assign(std::string(device_id), now);
}

void ProvenAddresses::hold(const server::IpAddress& address, std::string_view device_id,
                           std::uint64_t session) {
  const server::IpAddress folded = address.folded();
  std::lock_guard lk(mu_);
  by_address_[folded].sessions[session] = std::string(device_id);
  sessions_[session] = folded;
}

void ProvenAddresses::let_go(std::uint64_t session) {
  std::lock_guard lk(mu_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return;
  auto a = by_address_.find(s->second);
  sessions_.erase(s);
  if (a == by_address_.end()) return;
  a->second.sessions.erase(session);
  // Kept while its proofs are recent: purge() drops it after.
  if (a->second.sessions.empty() && a->second.last.empty()) by_address_.erase(a);
}

void ProvenAddresses::forget_device(std::string_view device_id) {
  std::lock_guard lk(mu_);
  for (auto a = by_address_.begin(); a != by_address_.end();) {
    Proofs& p = a->second;
    if (auto it = p.last.find(device_id); it != p.last.end()) p.last.erase(it);
    for (auto s = p.sessions.begin(); s != p.sessions.end();) {
      if (s->second == device_id) {
        sessions_.erase(s->first);
        s = p.sessions.erase(s);
      } else {
        ++s;
      }
    }
    a = p.last.empty() && p.sessions.empty() ? by_address_.erase(a) : std::next(a);
  }
}

bool ProvenAddresses::holds(const server::IpAddress& address) const {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  auto a = by_address_.find(address.folded());
  if (a == by_address_.end()) return false;
  if (!a->second.sessions.empty()) return true;
  for (const auto& [device, at] : a->second.last)
    if (now - at < PROVEN_MEMORY) return true;
  return false;
}

}  // namespace vantrel::lan
