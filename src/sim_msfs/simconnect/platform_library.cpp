// The client library of a platform without SimConnect. Every call fails the
// way an open fails when no simulator answers, and no handle is ever given,
// so the calls after `open` are never reached in practice.
#include "sim_msfs/simconnect/api.hpp"

namespace vantrel::sim_msfs::simconnect {
namespace {

class UnavailableLibrary final : public Api {
 public:
  OpenReply open(const char*, std::uintptr_t, std::uint32_t, std::uintptr_t,
                 std::uint32_t) override {
    return {kFail, std::nullopt};
  }
  HResult add_to_data_definition(Handle, std::uint32_t, const char*, const char*, std::uint32_t,
                                 float, std::uint32_t) override {
    return kFail;
  }
  HResult request_data_on_sim_object(Handle, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                     std::uint32_t) override {
    return kFail;
  }
  DispatchReply get_next_dispatch(Handle) override { return {kFail, {}}; }
  HResult close(Handle) override { return kFail; }
  HResult map_client_event_to_sim_event(Handle, std::uint32_t, const char*) override {
    return kFail;
  }
  HResult transmit_client_event(Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t) override {
    return kFail;
  }
  HResult set_data_on_sim_object(Handle, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t, std::span<const std::byte>) override {
    return kFail;
  }
  PacketReply get_last_sent_packet_id(Handle) override { return {kFail, 0}; }
  HResult enumerate_input_events(Handle, std::uint32_t) override { return kFail; }
  HResult get_input_event(Handle, std::uint32_t, std::uint64_t) override { return kFail; }
  HResult set_input_event(Handle, std::uint64_t, std::span<const std::byte>) override {
    return kFail;
  }
  HResult subscribe_input_event(Handle, std::uint64_t) override { return kFail; }
};

}  // namespace

std::shared_ptr<Api> platform_client_library() {
  // Never destroyed: a backend on a thread that outlives static destruction
  // may still hold it.
  static UnavailableLibrary* library = new UnavailableLibrary();
  return std::shared_ptr<Api>(std::shared_ptr<Api>(), library);
}

}  // namespace vantrel::sim_msfs::simconnect
