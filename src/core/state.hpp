// The shared application state: one AppState, built once by the start-up
// sequence and held by shared_ptr by every route handler, panel connection,
// background task and the standard-input watcher until the process ends. It
// is never replaced. Also the process-wide stop signal (ShutdownSignal) and
// the token generator.
//
// Thread-safety: fields marked const never change after construction. Every
// other field is a channel, an atomic, or sits behind its own lock (Locked<T>
// or a record with its own mutex); no holder locks the record as a whole.
// Blocking locks are held only for short copies and updates, never across a
// co_await.
//
//   auto rx = state->shutdown.subscribe();
//   co_await state::ShutdownSignal::wait(std::move(rx));
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/sends.hpp"
#include "core/user_settings.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/connector.hpp"
#include "protocol/messages.hpp"
#include "rt/sync.hpp"

namespace vantrel::programs::runner {
class CommandRunner;
}
// Records of the LAN side; the state only holds a share.
namespace vantrel::lan {
namespace devices {
class DeviceStore;
}
struct LanControl;
namespace firewall {
struct FirewallCheck;
}
}  // namespace vantrel::lan

namespace vantrel::core {

namespace fs = std::filesystem;

// Records owned by later parts of the service; the state only holds a share.
namespace navdata {
class NavdataSlot;
}

namespace state {

// A value behind its own plain mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lk(mu_);
      std::swap(value_, value);
    }
    // The old value is destroyed here, outside the lock.
  }
  // Runs f(value) under the lock. f must not wait or take another lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A boolean that turns true once to stop something (the whole service, the
// LAN listener, one device's connections) and never goes back.
class ShutdownSignal {
 public:
  ShutdownSignal() : tx_(false) {}

  // Stores true and wakes every receiver waiting at that moment. A receiver
  // made later also reads true. Safe from any thread, also outside the
  // runtime; raising again wakes the receivers again and changes nothing else.
  void raise() { tx_.send(true); }
  bool is_raised() const { return tx_.borrow(); }

  // A receiver for wait(), connectors and loops that race against the stop.
  rt::WatchReceiver<bool> subscribe() const { return tx_.subscribe(); }

  // Completes once the signal reads true (at once when it already does) or
  // its sender is gone.
  static rt::Task<void> wait(rt::WatchReceiver<bool> rx);

 private:
  rt::WatchSender<bool> tx_;
};

using SharedText = std::shared_ptr<const std::string>;
SharedText make_text(std::string text);

// What the hub publishes for panel connections and the command path.
struct HubView {
  SharedText status = make_text("");  // the last "status" text; empty until the first
  protocol::messages::StatusMap sims;
  std::optional<protocol::SimKind> active;
};

// Gives the full "values" text of the active source on demand; implemented
// by the hub over its own record.
class ValuesSnapshot {
 public:
  virtual ~ValuesSnapshot() = default;
  virtual std::optional<SharedText> get() const = 0;
};

struct HubSnapshot {
  SharedText status;
  protocol::messages::StatusMap sims;
  std::optional<SharedText> values;
  std::optional<protocol::SimKind> active;
};

// Records kept for the control server and the LAN side; they grow their
// fields with those parts.
struct RefusalLog {
  std::deque<std::chrono::steady_clock::time_point> instants;
};
// One web client's log-entry window (see weblog::ingest).
struct WebLogWindow {
  std::optional<std::chrono::steady_clock::time_point> window_start;  // unset for a new record
  std::uint32_t taken = 0;    // entries logged in the current window
  std::uint32_t dropped = 0;  // entries refused in the current window
};
struct WebLogLimiter {
  std::unordered_map<std::string, WebLogWindow> clients;  // by client key
};
// An update the desktop shell offers; panels show it and may ask for it.
struct UpdateOffer {
  std::string version;  // 1 to 64 of: ASCII letters, digits, "-", "." and "+"
  std::string notes;    // at most 4,000 characters, possibly empty
  bool operator==(const UpdateOffer&) const = default;
};
// Kept in memory only; a new offer replaces the old one, nothing removes it.
struct UpdateRelay {
  std::optional<UpdateOffer> offer;
  bool requested = false;  // a panel asked for the installation
};
// The firewall rules' names and what the checks and repairs share.
struct FirewallState {
  struct CachedCheck {
    std::shared_ptr<const vantrel::lan::firewall::FirewallCheck> check;
    std::chrono::steady_clock::time_point made;
  };
  std::array<std::string, 2> rule_names{"Vantrel iPad (TCP)", "Vantrel iPad (name lookup)"};
  // The last full check; copied out under the lock, never held while Windows is asked.
  Locked<std::optional<CachedCheck>> check_cache;
  Locked<std::chrono::milliseconds> cache_lifetime{std::chrono::milliseconds(4000)};
  // Set by a repair whose re-check accepted both rules, cleared by a removal.
  std::atomic<bool> rules_fixed{false};
  // One repair or removal at a time, held until its elevated run ends.
  rt::AsyncMutex<std::monostate> lock;
  // Tests only: the program path the rules must name, in place of our own.
  Locked<std::optional<std::string>> program_path_override;
};

}  // namespace state

// What the start-up sequence has worked out before the state is built.
struct AppStateParts {
  std::string token;
  std::optional<fs::path> data_dir;
  std::optional<fs::path> web_dir;
  std::uint16_t port = 0;
  std::uint8_t default_sim = protocol::NO_SIM;  // 0, 1 or 255 (automatic)
  std::uint8_t last_sim = protocol::NO_SIM;     // 0, 1 or 255 (none)
  user_settings::UserSettings user_settings;
  std::optional<std::string> system_root;
  std::shared_ptr<vantrel::lan::devices::DeviceStore> devices;
  std::shared_ptr<vantrel::lan::LanControl> lan;
  std::shared_ptr<programs::runner::CommandRunner> runner;
  std::shared_ptr<navdata::NavdataSlot> navdata;
};

struct AppState {
  explicit AppState(AppStateParts parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The local API's secret.
  const std::string token;
  // The hub's messages to every panel connection (capacity 256).
  rt::BroadcastSender<state::SharedText> hub_tx{256};
  state::Locked<state::HubView> hub_view;
  state::Locked<std::shared_ptr<state::ValuesSnapshot>> values_snapshot;
  state::Locked<std::optional<state::SharedText>> gps_replay_slot;
  // One request queue per running connector (filled by the hub's wiring).
  state::Locked<std::map<protocol::SimKind, protocol::RequestSender>> connector_senders;
  state::Locked<state::RefusalLog> refusals;
  // 0 X-Plane, 1 MSFS, 255 automatic; every send wakes the hub.
  rt::WatchSender<std::uint8_t> default_sim;
  // Rung by POST /scan: connectors waiting at that moment retry at once.
  const std::shared_ptr<rt::Notify> wake = std::make_shared<rt::Notify>();
  // Folder of the settings files; always present in the running service.
  const std::optional<fs::path> data_dir;
  state::ShutdownSignal shutdown;
  const std::optional<fs::path> web_dir;
  const std::shared_ptr<vantrel::lan::LanControl> lan;
  state::Locked<std::optional<std::uint64_t>> last_device_contact;
  const std::shared_ptr<vantrel::lan::devices::DeviceStore> devices;
  state::Locked<std::shared_ptr<programs::runner::CommandRunner>> runner;
  state::FirewallState firewall;
  state::Locked<std::optional<std::string>> system_root;
  user_settings::Store user_settings;
  state::Locked<std::optional<fs::path>> export_dir;
  state::Locked<std::string> support_base;
  state::Locked<state::WebLogLimiter> weblog_limiter;
  const std::shared_ptr<navdata::NavdataSlot> navdata;
  state::Locked<state::UpdateRelay> update;
  state::Locked<sends::SendsJournal> sends;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> open_panels{0};
  std::atomic<std::uint64_t> last_scan_ms{0};
  std::atomic<std::uint64_t> panel_counter{0};
  const std::uint16_t port;
  // The real simulator last saved as "last_sim": 0, 1 or 255 (none).
  state::Locked<std::uint8_t> last_sim;
};

namespace state {

// The hub's active source.
std::optional<protocol::SimKind> active_source(const AppState& app);
// The default-simulator choice: 0, 1 or 255 (automatic).
std::uint8_t default_sim(const AppState& app);
// The "gps_replay" text kept for new panels.
std::optional<SharedText> gps_replay(const AppState& app);
// Status text, statuses and active source (under hub_view's lock), then the
// values text (through values_snapshot, after that lock is released).
HubSnapshot hub_snapshot(const AppState& app);

}  // namespace state

namespace state {
// 24 random bytes from the system's secure generator as 48 lowercase hex digits.
std::string new_token();
}  // namespace state

}  // namespace vantrel::core
