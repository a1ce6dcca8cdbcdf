// The LAN panel socket (GET /ws on the LAN server) and the pieces every LAN
// socket shares: the per-address guard that limits sockets still in their
// upgrade or hello phase, the device hello, and the watcher that ends a
// session when its device is forgotten or the listener stops.
//
// Thread-safety: the per-address table and the session counts live in the
// listener's LanState (a lock, atomics); every holder is a move-only value
// that gives its place back on every path, cancellation included.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lan/listener.hpp"
#include "rt/runtime.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

inline constexpr std::string_view TOO_MANY_CONNECTIONS_TEXT = "too many connections";
// Sockets of one address still in their upgrade or hello phase.
inline constexpr std::uint64_t PER_ADDRESS_LIMIT = 2;
// Sockets of all addresses still in their upgrade or hello phase. Such a
// socket holds no session place (only a proven device takes one), so this
// alone bounds what peers that never prove themselves cost us: at most this
// many sockets for at most the hello time-out each. High enough that it
// takes eight addresses flooding at once to keep a tablet's hello from being
// read; low enough that the flood stays a few hundred KiB of buffers.
inline constexpr std::uint64_t HELLO_PHASE_LIMIT = 16;
// LAN panel sessions at once.
inline constexpr std::uint64_t LAN_PANEL_LIMIT = 4;

// The first message of a LAN socket: {"type":"hello","device_id","key"}.
struct DeviceHello {
  std::string device_id;
  std::string key;
};

// One place in LanState.mirror_by_address for a peer address (an
// IPv4-mapped address counts as its IPv4 form).
class AddressGuard {
 public:
  // None when the address already holds PER_ADDRESS_LIMIT places, or all
  // addresses together HELLO_PHASE_LIMIT.
  static std::optional<AddressGuard> acquire(std::shared_ptr<AddressCounts> table,
                                             const IpAddress& peer);
  AddressGuard(AddressGuard&& o) noexcept;
  AddressGuard& operator=(AddressGuard&& o) noexcept;
  AddressGuard(const AddressGuard&) = delete;
  AddressGuard& operator=(const AddressGuard&) = delete;
  ~AddressGuard() { release(); }
  // Gives the place back now (idempotent).
  void release();

 private:
  AddressGuard(std::shared_ptr<AddressCounts> table, IpAddress address)
      : table_(std::move(table)), address_(address) {}
  std::shared_ptr<AddressCounts> table_;  // null once released
  IpAddress address_;
};

// Raises `end` once `forget` or `stop` reads true or loses its sender. A
// LAN session runs it beside itself and aborts it when it ends.
rt::Task<void> session_watcher(rt::WatchReceiver<bool> forget, rt::WatchReceiver<bool> stop,
                               std::shared_ptr<core::state::ShutdownSignal> end);

// GET /ws on the LAN server: the standard upgrade refusal, then 503 "too many
// connections" for a third socket of one address in its hello phase (or one
// past HELLO_PHASE_LIMIT in all) or while LAN_PANEL_LIMIT panel sessions
// run; otherwise the upgrade, the device hello (a close frame without code
// when it is late, wrong or missing) and the panel session, which also ends
// when the device is forgotten or the listener stops. The session's place is
// taken only once the hello is proven: sockets that never prove themselves
// cannot keep a paired tablet out. When the last place went to another
// device during the hello, the socket is closed as for a failed hello.
rt::Task<server::Response> get_ws(std::shared_ptr<LanState> state, server::Request req);

}  // namespace vantrel::lan
