// The SimConnect seam: the calls the MSFS connector makes into a SimConnect
// client library, as an interface of our own. The client never calls a
// library directly, so a test simulator or a platform's real library can
// stand behind it.
//
// Every call returns a 32-bit signed result: 0 is success, anything else is
// the failure code that texts report (format it with `code_text`). Names and
// units are NUL-terminated texts; a null unit means "no unit".
//
// Thread-safety: an implementation must accept calls from several threads,
// each thread on its own handle (the link and a short camera connection run
// side by side). Calls on one handle come from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vantrel::sim_msfs::simconnect {

using HResult = std::int32_t;

// The generic failure code (E_FAIL).
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);

// "0x" and the code as 32-bit hexadecimal: 0x80004005, never a negative
// number. Every text that reports a code goes through here.
std::string code_text(HResult code);

// One open link, as the library names it.
enum class Handle : std::uint64_t {};

// Values the calls take, as the library defines them.
inline constexpr std::uint32_t kUserObject = 0;  // the user's aircraft
inline constexpr std::uint32_t kUnusedDatum = 0xFFFFFFFFu;
inline constexpr std::uint32_t kTypeFloat64 = 4;
inline constexpr std::uint32_t kTypeString256 = 9;
inline constexpr std::uint32_t kPeriodNever = 0;
inline constexpr std::uint32_t kPeriodOnce = 1;
inline constexpr std::uint32_t kPeriodVisualFrame = 2;
inline constexpr std::uint32_t kPeriodSecond = 4;
inline constexpr std::uint32_t kGroupPriorityHighest = 1;
inline constexpr std::uint32_t kEventFlagGroupIdIsPriority = 0x10;

class Api {
 public:
  virtual ~Api() = default;

  struct OpenReply {
    HResult result = 0;
    std::optional<Handle> handle;  // none when the library gave no handle
  };
  // `window` and `event_handle` are platform handles, 0 for none.
  virtual OpenReply open(const char* name, std::uintptr_t window, std::uint32_t user_event,
                         std::uintptr_t event_handle, std::uint32_t config_index) = 0;

  virtual HResult add_to_data_definition(Handle h, std::uint32_t definition, const char* name,
                                         const char* unit, std::uint32_t datum_type, float epsilon,
                                         std::uint32_t datum_id) = 0;

  virtual HResult request_data_on_sim_object(Handle h, std::uint32_t request,
                                             std::uint32_t definition, std::uint32_t object,
                                             std::uint32_t period, std::uint32_t flags,
                                             std::uint32_t origin, std::uint32_t interval,
                                             std::uint32_t limit) = 0;

  struct DispatchReply {
    HResult result = 0;
    // One received message, exactly as many bytes as the library reports.
    // Valid until the next call on the same handle; empty when none waits.
    std::span<const std::byte> message;
  };
  virtual DispatchReply get_next_dispatch(Handle h) = 0;

  virtual HResult close(Handle h) = 0;

  virtual HResult map_client_event_to_sim_event(Handle h, std::uint32_t event,
                                                const char* name) = 0;

  virtual HResult transmit_client_event(Handle h, std::uint32_t object, std::uint32_t event,
                                        std::uint32_t data, std::uint32_t group,
                                        std::uint32_t flags) = 0;

  // `data` holds `count` units of `unit_size` bytes.
  virtual HResult set_data_on_sim_object(Handle h, std::uint32_t definition, std::uint32_t object,
                                         std::uint32_t flags, std::uint32_t count,
                                         std::uint32_t unit_size,
                                         std::span<const std::byte> data) = 0;

  struct PacketReply {
    HResult result = 0;
    std::uint32_t packet = 0;  // the id of the last packet sent on the handle
  };
  virtual PacketReply get_last_sent_packet_id(Handle h) = 0;

  virtual HResult enumerate_input_events(Handle h, std::uint32_t request) = 0;

  virtual HResult get_input_event(Handle h, std::uint32_t request, std::uint64_t hash) = 0;

  // The buffer's length is the size sent.
  virtual HResult set_input_event(Handle h, std::uint64_t hash,
                                  std::span<const std::byte> value) = 0;

  virtual HResult subscribe_input_event(Handle h, std::uint64_t hash) = 0;
};

// Hands out the library a client uses; called on the client's first open.
// Never returns null.
using ApiProvider = std::function<std::shared_ptr<Api>()>;

// The client library of this platform. On Linux no simulator can answer:
// the built-in library fails every call with kFail and opens nothing, so the
// connector sees what it sees on a PC where MSFS is not running. It lives for
// the whole process; the pointer owns nothing.
std::shared_ptr<Api> platform_client_library();

}  // namespace vantrel::sim_msfs::simconnect
