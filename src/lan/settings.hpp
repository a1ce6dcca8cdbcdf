// The LAN settings (lan.json) and LanControl, the LAN part of the shared
// state.
//
// lan.json is one compact JSON object with sorted keys and no final line
// break. An unreadable or damaged file gives defaults with a fresh host id and
// is overwritten (not moved aside); a failed save is a warning only, and
// memory keeps the new value.
//
// Thread-safety: LanControl's settings sit behind their own lock, held only
// to copy or change the four values; files are written from a copy after it
// is released. The file functions block on disk I/O. Every other field that
// changes has its own lock (plain ones taken briefly, one at a time) or is
// atomic; the listener lock is asynchronous and serialises the listener's
// start and stop (lan/listener.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "platform/interfaces.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"
#include "server/connections.hpp"
#include "server/router.hpp"

namespace vantrel::lan {

namespace fs = std::filesystem;

inline constexpr std::uint16_t DEFAULT_PORT = 47810;

struct LanSettings {
  std::string host_id;  // 4 lowercase hex digits
  std::uint32_t version = 1;
  std::uint16_t port = DEFAULT_PORT;  // 1..65535
  bool enabled = false;               // the user's choice, not whether a listener runs

  // Defaults with a host id drawn afresh: two calls differ in it.
  static LanSettings defaults();
  bool operator==(const LanSettings&) const = default;
};

// Where the interface list comes from: the system's lister in the service, a
// fixed list in tests. Every reader of the PC's addresses goes through it.
using InterfaceLister = std::function<Result<std::vector<platform::Ipv4Interface>>()>;

namespace mdns {
struct MdnsHandle;
}
struct LanState;

// Refusals of every LAN listener of the process, so counts go on across off
// and on.
struct RefusalCounters {
  std::atomic<std::uint64_t> host_origin{0};  // unknown Host and foreign Origin together
  std::atomic<std::uint64_t> connections{0};  // peers outside the home network
};

// The running listener: its stop signal and its task. Empty while off.
struct ListenerSlot {
  std::optional<core::state::ShutdownSignal> stop;
  rt::JoinHandle<void> task;
};

// The LAN server's times; the production values are the defaults.
struct LanConfig {
  // Reading one request header; also bounds an idle keep-alive connection.
  // The server faces the network, so a silent peer is let go sooner than on
  // the local one.
  std::chrono::milliseconds header_read{10'000};
  std::chrono::milliseconds body_read{10'000};
  std::chrono::milliseconds write{10'000};
  // After the stop, how long exchanges in flight may still take; inside the
  // stop wait below, so a disable rarely has to abort the listener.
  std::chrono::milliseconds drain{1'000};
  // Pause after any failed accept: at most 20 tries a second, no log lines.
  std::chrono::milliseconds accept_pause{50};
  // How long POST /lan/disable waits for the listener before aborting it.
  std::chrono::milliseconds stop_wait{1'500};
  // Age after which the allowed Host set is built anew on the next request.
  std::chrono::milliseconds valid_host_age{10'000};
  // Set: the connection bounds in place of those the descriptor limit gives
  // (lan::connection_bounds).
  std::optional<server::ConnectionBounds> connection_bounds;
};

// Test seams, in code only; the defaults are the service's behaviour.
struct LanHooks {
  // Where the listener binds; tests on the host's network use 127.0.0.1.
  platform::Ipv4 bind_address{0, 0, 0, 0};
  // Ports tried in place of port_candidates(settings port).
  std::vector<std::uint16_t> candidates;
  // Set: the computer name in place of the environment's.
  std::optional<std::optional<std::string>> computer_name;
  // Set: the address a connection's peer is taken to have.
  std::function<server::IpAddress(const server::IpAddress&)> peer_hook;
  // Set: starts the name responder for the host id in place of the real one.
  std::function<Result<std::shared_ptr<mdns::MdnsHandle>>(const std::string& host_id)>
      start_responder;
  LanConfig config;
};

// Builds the LAN router for a new listener's state; start-up gives the
// assembly's builder, which knows the handlers outside this component.
using RouterBuilder =
    std::function<std::shared_ptr<const server::Router>(const std::shared_ptr<LanState>&)>;

struct LanControl {
  LanControl(std::optional<fs::path> data_dir, LanSettings settings,
             InterfaceLister lister = platform::list_ipv4_interfaces)
      : data_dir(std::move(data_dir)), settings(std::move(settings)), lister(std::move(lister)) {}
  ~LanControl();

  // Absent: nothing is read or written; the settings live in memory only.
  const std::optional<fs::path> data_dir;
  // The settings lock guards these four values only.
  core::state::Locked<LanSettings> settings;
  const InterfaceLister lister;

  const std::shared_ptr<RefusalCounters> refusals = std::make_shared<RefusalCounters>();
  // The running name responder, if any.
  core::state::Locked<std::shared_ptr<mdns::MdnsHandle>> mdns;
  // "off", "on" or "failed".
  core::state::Locked<std::string> name_responder_state{std::string("off")};
  // The listener lock: held across the binds and the stop waits.
  rt::AsyncMutex<ListenerSlot> listener;
  // The port the running (or ended) listener is bound to.
  core::state::Locked<std::optional<std::uint16_t>> listener_status;

  // Set by start-up (and tests) before the state is shared; read-only after.
  RouterBuilder router_builder;
  LanHooks hooks;
  // Where the listener, its connections and its sockets run: threads of
  // their own, so that nothing a LAN peer sends waits in line with the PC's
  // own server and panels, nor holds them up. None: the runtime's workers.
  // It outlives every listener.
  boost::asio::io_context* io = nullptr;
};

// The start-up load: defaults without a folder; otherwise lan.json's values
// that pass, saving the result unless the file's host id passed.
LanSettings load_settings(const std::optional<fs::path>& data_dir);

// Writes lan.json in `dir`; a failure is logged as a warning, never returned.
void save_settings(const fs::path& dir, const LanSettings& settings);

// The bytes of lan.json for `settings`.
std::string render_settings(const LanSettings& settings);

LanSettings settings_snapshot(const LanControl& lan);

// Records the user's choice and saves it when the data folder is known.
void update_settings(LanControl& lan, bool enabled);

}  // namespace vantrel::lan
