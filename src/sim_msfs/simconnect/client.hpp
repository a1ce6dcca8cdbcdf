// SimConnectClient: the backend that drives a SimConnect library. It opens
// one link under the client name "Vantrel", subscribes every variable and
// the aircraft title, lists the aircraft's input events and follows the
// chosen ones, turns received messages into SimEvents, and carries out
// event, variable and input-event writes.
//
// Not thread-safe: one thread (the link thread) makes every call. Logs under
// the target "vantrel_sim_msfs::simconnect".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim_msfs/simconnect/api.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::sim_msfs::simconnect {

class SimConnectClient final : public SimConnectBackend {
 public:
  // `provider` is called once, on the first open.
  explicit SimConnectClient(ApiProvider provider);
  // Frees the tables without calling the library: the owner closes first.
  ~SimConnectClient() override = default;

  OpenResult open(const std::vector<SimVarSpec>& specs) override;
  std::vector<SimEvent> dispatch() override;
  Status write(const SimWrite& write) override;
  void close() override;
  void set_input_lists(std::vector<std::string> list, std::vector<std::string> follow) override;
  void reset_input_events() override;

 private:
  void list_input_events();
  // Turns one message into at most one event, appended to `out`; a message
  // that completes a listing also sends the reads of the followed events.
  void handle_message(std::span<const std::byte> message, std::vector<SimEvent>& out);
  void take_input_page(std::span<const std::byte> message, std::vector<SimEvent>& out);
  void follow_input_events();

  Status write_event(const sim_write::Event& w);
  Status write_simvar(const sim_write::SimVar& w);
  Status write_input(const sim_write::Input& w);

  ApiProvider provider_;
  std::shared_ptr<Api> api_;  // empty until the first open
  std::optional<Handle> handle_;
  std::uint32_t var_count_ = 0;
  std::vector<SimEvent> queued_;  // made by open, handed out first
  std::vector<std::string> names_to_list_;
  std::vector<std::string> names_to_follow_;
  // The listing being received.
  std::vector<std::pair<std::string, std::uint64_t>> listing_;
  std::uint32_t pages_ = 0;
  // The aircraft's numeric input events, from the last complete listing.
  std::unordered_map<std::string, std::uint64_t> input_hash_by_name_;
  std::unordered_map<std::uint64_t, std::string> input_name_by_hash_;
  std::unordered_map<std::uint32_t, std::uint64_t> read_requests_;
  std::uint32_t next_read_id_ = 0;
  std::unordered_map<std::uint32_t, std::uint32_t> var_by_packet_;
  std::unordered_map<std::string, std::uint32_t> event_ids_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> write_defs_;
};

}  // namespace vantrel::sim_msfs::simconnect
