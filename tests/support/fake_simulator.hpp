// A scriptable simulator behind the SimConnect seam, for tests: an
// in-process implementation of simconnect::Api with a small model of
// variables, the aircraft's identity and input events, a frame clock, fault
// switches and a log of every call. No network protocol is involved: the
// seam is a call interface.
//
// Each open handle has its own definitions, requests, subscriptions, packet
// counter and queue of messages. A message is handed out in a heap buffer of
// exactly its length, freed at the next get_next_dispatch on that handle, so
// a read past a message's end or of a stale message shows under ASan.
//
// Thread-safe: one mutex guards all state; tests may drive it from any
// thread while a link thread calls it.
//
//   auto sim = std::make_shared<testing::FakeSimulator>();
//   sim->set_variable("PLANE ALTITUDE", "feet", 1200);
//   simconnect::SimConnectClient client(testing::FakeSimulator::provider(sim));
//   client.open({{"PLANE ALTITUDE", "feet"}});
//   sim->run_frames(6);
//   auto events = client.dispatch();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mapping/tables.hpp"
#include "sim_msfs/simconnect/api.hpp"
#include "sim_msfs/simconnect/backend.hpp"

namespace vantrel::testing {

using Bytes = std::vector<std::byte>;

// Builders of received messages, at the offsets a SimConnect library uses.
// Each writes the header (size at 0, version at 4, id at 8) and its fields.
namespace msg {
Bytes exception(std::uint32_t code, std::uint32_t send_id, std::uint32_t parameter);
// 300 bytes: the name (256 bytes at 12), major version at 268, then zeros.
Bytes open(std::string_view application, std::uint32_t major);
Bytes quit();
// 48 bytes: request id at 12, definition at 20, the value at 40.
Bytes object_value(std::uint32_t request, double value);
// 296 bytes: request id at 12, definition at 20, the text (256 bytes) at 40.
// A text of 256 bytes or more fills the field without a NUL.
Bytes object_text(std::uint32_t request, std::string_view text);
struct PageEntry {
  std::string name;  // up to 64 bytes; a longer one is cut
  std::uint64_t hash = 0;
  std::uint32_t type = 0;
};
// 28 bytes plus 76 per entry. `declared` (default: the real count) is the
// count written at 16, and may lie.
Bytes input_page(const std::vector<PageEntry>& entries, std::uint32_t out_of,
                 std::optional<std::uint32_t> declared = std::nullopt,
                 std::uint32_t page_number = 0, std::uint32_t request = 900000);
// 28 bytes: request id at 12, type at 16, value at 20.
Bytes input_answer(std::uint32_t request, std::uint32_t type, double value);
// 32 bytes: hash at 12, type at 20, value at 24.
Bytes input_change(std::uint64_t hash, std::uint32_t type, double value);
}  // namespace msg

class FakeSimulator final : public sim_msfs::simconnect::Api {
 public:
  using HResult = sim_msfs::simconnect::HResult;
  using Handle = sim_msfs::simconnect::Handle;

  enum class Call {
    Open,
    AddToDataDefinition,
    RequestDataOnSimObject,
    GetNextDispatch,
    Close,
    MapClientEventToSimEvent,
    TransmitClientEvent,
    SetDataOnSimObject,
    GetLastSentPacketID,
    EnumerateInputEvents,
    GetInputEvent,
    SetInputEvent,
    SubscribeInputEvent,
  };

  struct CallRecord {
    Call call;
    std::uint64_t handle = 0;  // 0 for Open
    HResult result = 0;
    // The packet this call sent on its handle (counted from 1 per handle),
    // 0 for calls that send none or failed.
    std::uint32_t packet = 0;
    // The call with every argument, in order: names quoted, a missing unit
    // as null, flags, datum ids and hashes in hex, buffers as "[N bytes]",
    // e.g. AddToDataDefinition(1, 0, "TITLE", null, 9, 0, 0xffffffff).
    std::string text;
    Bytes data;  // the buffer of SetDataOnSimObject and SetInputEvent
  };

  // What a variable does with a set.
  enum class SetMode { Accept, Ignore, Exception };

  struct InputEvent {
    std::string name;
    std::uint64_t hash = 0;
    std::uint32_t type = 0;  // 0: a 64-bit float
    double value = 0;
  };

  FakeSimulator() = default;

  // A provider, and a factory of clients, bound to `sim`; both keep it alive.
  static sim_msfs::simconnect::ApiProvider provider(std::shared_ptr<FakeSimulator> sim);
  static sim_msfs::simconnect::BackendFactory factory(std::shared_ptr<FakeSimulator> sim);

  // --- The model ---
  // `name` carries ":index" for an indexed variable; the unit is part of the key.
  void set_variable(const std::string& name, const std::string& unit, double value);
  std::optional<double> variable(const std::string& name, const std::string& unit) const;
  // A set that is ignored, or answered with exception `code` on its packet.
  void set_set_mode(const std::string& name, const std::string& unit, SetMode mode,
                    std::uint32_t code = 0);
  void set_identity(std::string application, std::uint32_t major);  // default "SunRise", 12
  void set_title(std::string title);
  void set_input_events(std::vector<InputEvent> events);
  // Every variable (with its unit) the tables read or write, at 0, and every
  // input event they use, at 0 with the hash hash_of(name); the variables and
  // input events already set keep their values.
  void load_mapping(const mapping::Mappings& mappings);
  // The hash the fake gives an input event of load_mapping.
  static std::uint64_t hash_of(std::string_view name);
  std::optional<double> input_value(std::uint64_t hash) const;
  // Listings come in pages of this many entries, each page giving the number
  // of events listed as the total. Default 20.
  void set_entries_per_page(std::uint32_t count);

  // --- Frames ---
  void set_frames_per_second(std::uint32_t fps);  // default 30; SECOND requests use it
  // Steps `n` visual frames, queueing the data that falls due.
  void run_frames(std::uint32_t n);
  // Live: every get_next_dispatch first steps the frames that the steady
  // clock says have passed since live mode began.
  void set_live(bool live);

  // --- Faults ---
  // Every open fails with `code` and no handle until refuse_open(0).
  void refuse_open(HResult code);
  // Opens succeed without giving a handle.
  void open_without_handle(bool on);
  // The next call of `call` (any handle) fails with `code` and has no effect.
  void fail_next(Call call, HResult code);
  // Queues a quit message on every open handle.
  void quit();
  // Queues raw bytes on every open handle, or on those opened under `client`.
  void push_raw(Bytes message, std::string_view client = {});

  // --- Observation ---
  std::vector<CallRecord> calls(bool with_dispatch = false) const;
  std::vector<std::string> call_texts(bool with_dispatch = false) const;
  void clear_calls();
  std::size_t open_handles() const;
  // Messages waiting on the handles opened under `client` (all when empty).
  std::size_t queued(std::string_view client = {}) const;

  // --- simconnect::Api ---
  OpenReply open(const char* name, std::uintptr_t window, std::uint32_t user_event,
                 std::uintptr_t event_handle, std::uint32_t config_index) override;
  HResult add_to_data_definition(Handle h, std::uint32_t definition, const char* name,
                                 const char* unit, std::uint32_t datum_type, float epsilon,
                                 std::uint32_t datum_id) override;
  HResult request_data_on_sim_object(Handle h, std::uint32_t request, std::uint32_t definition,
                                     std::uint32_t object, std::uint32_t period,
                                     std::uint32_t flags, std::uint32_t origin,
                                     std::uint32_t interval, std::uint32_t limit) override;
  DispatchReply get_next_dispatch(Handle h) override;
  HResult close(Handle h) override;
  HResult map_client_event_to_sim_event(Handle h, std::uint32_t event, const char* name) override;
  HResult transmit_client_event(Handle h, std::uint32_t object, std::uint32_t event,
                                std::uint32_t data, std::uint32_t group,
                                std::uint32_t flags) override;
  HResult set_data_on_sim_object(Handle h, std::uint32_t definition, std::uint32_t object,
                                 std::uint32_t flags, std::uint32_t count, std::uint32_t unit_size,
                                 std::span<const std::byte> data) override;
  PacketReply get_last_sent_packet_id(Handle h) override;
  HResult enumerate_input_events(Handle h, std::uint32_t request) override;
  HResult get_input_event(Handle h, std::uint32_t request, std::uint64_t hash) override;
  HResult set_input_event(Handle h, std::uint64_t hash, std::span<const std::byte> value) override;
  HResult subscribe_input_event(Handle h, std::uint64_t hash) override;

 private:
  struct Datum {
    std::string name;
    std::optional<std::string> unit;
    std::uint32_t type = 0;
  };
  struct Request {
    std::uint32_t definition = 0;
    std::uint32_t period = 0;
    std::uint32_t interval = 0;
    std::uint64_t next_frame = 0;
  };
  struct Link {
    std::string client;
    std::map<std::uint32_t, std::vector<Datum>> definitions;
    std::map<std::uint32_t, Request> requests;  // repeating ones
    // ONCE requests (request, definition), due at the next dispatch.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> once;
    std::set<std::uint64_t> subscriptions;
    std::deque<Bytes> outbound;  // oldest first
    std::uint32_t packets = 0;
    std::unique_ptr<std::byte[]> handed_out;  // the last message given, exactly sized
  };
  struct Variable {
    double value = 0;
    SetMode mode = SetMode::Accept;
    std::uint32_t code = 0;
  };

  // REQUIRES: mu_ held, for every helper below.
  Link* link(Handle h);
  std::optional<HResult> take_failure(Call call);
  std::uint32_t send_packet(Link& l);
  void log(Call call, Handle h, HResult result, std::uint32_t packet, std::string text,
           Bytes data = {});
  void step_frames(std::uint64_t n);
  void fire(Link& l, std::uint32_t request, std::uint32_t definition);
  static void queue(Link& l, Bytes message);

  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Variable> variables_;
  std::string application_ = "SunRise";
  std::uint32_t major_ = 12;
  std::string title_;
  std::vector<InputEvent> input_events_;
  std::uint32_t entries_per_page_ = 20;
  std::uint32_t fps_ = 30;
  std::uint64_t frame_ = 0;
  bool live_ = false;
  std::chrono::steady_clock::time_point live_since_;
  std::uint64_t live_frames_ = 0;
  HResult refuse_open_ = 0;
  bool open_without_handle_ = false;
  std::map<Call, HResult> fail_next_;
  std::map<std::uint64_t, Link> links_;
  std::uint64_t next_handle_ = 1;
  std::vector<CallRecord> calls_;
};

}  // namespace vantrel::testing
