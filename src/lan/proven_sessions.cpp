#include "lan/proven_sessions.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vantrel::lan {

bool is_silent(const PeerQuiet& quiet, const YieldRule& rule) {
  if (quiet.in_flight && quiet.since_ack >= rule.silent_for) return true;
  return quiet.since_data >= rule.ping_after + rule.silent_for;
}

ProvenSessions::Seat::Seat(Seat&& o) noexcept
    : table_(std::move(o.table_)), id_(o.id_), handed_over_(o.handed_over_) {}

ProvenSessions::Seat& ProvenSessions::Seat::operator=(Seat&& o) noexcept {
  if (this != &o) {
    (void)leave();
    table_ = std::move(o.table_);
    id_ = o.id_;
    handed_over_ = o.handed_over_;
  }
  return *this;
}

bool ProvenSessions::Seat::leave() {
  if (!table_) return handed_over_;
  {
    std::lock_guard lk(table_->mu_);
    auto it = table_->entries_.find(id_);
    if (it != table_->entries_.end()) {
      handed_over_ = it->second.handed_over;
      if (it->second.fd >= 0) ::close(it->second.fd);
      table_->entries_.erase(it);
    }
  }
  table_.reset();
  return handed_over_;
}

ProvenSessions::Seat ProvenSessions::enter(const std::shared_ptr<ProvenSessions>& table,
                                           std::string device_id, int fd, YieldRule rule) {
  const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::lock_guard lk(table->mu_);
  const std::uint64_t id = table->next_++;
  table->entries_.emplace(id, Entry{std::move(device_id), own, rule, false});
  return Seat(table, id);
}

bool ProvenSessions::silent(const Entry& e) {
  if (e.fd < 0 || e.handed_over) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(e.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  if (info.tcpi_state != TCP_ESTABLISHED) return false;
  const PeerQuiet quiet{std::chrono::milliseconds(info.tcpi_last_data_recv),
                        std::chrono::milliseconds(info.tcpi_last_ack_recv), info.tcpi_unacked > 0};
  return is_silent(quiet, e.rule);
}

bool ProvenSessions::any_silent() const {
  std::lock_guard lk(mu_);
  for (const auto& [id, e] : entries_)
    if (silent(e)) return true;
  return false;
}

bool ProvenSessions::take_over(const std::string& device_id) {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : entries_) {
    if (e.device_id != device_id || !silent(e)) continue;
    e.handed_over = true;
    // A reset, not a close: nothing would answer a close frame or a FIN,
    // and what we sent must not stay queued for a peer that is gone. The
    // shutdown ends the session's waits on its own descriptor at once.
    const linger abort{1, 0};
    ::setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(e.fd, SHUT_RDWR);
    return true;
  }
  return false;
}

std::size_t ProvenSessions::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

ProvenSessions::~ProvenSessions() {
  for (auto& [id, e] : entries_)
    if (e.fd >= 0) ::close(e.fd);
}

}  // namespace vantrel::lan
