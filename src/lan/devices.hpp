// The paired-device registry: the Device record, devices.json and the
// DeviceStore that owns the device list together with all pairing state;
// the proof a device gives (headers or a WebSocket hello), its live
// connections and the forget signals that end them, and the pairing limiter.
// The pairing routes themselves are in lan/pairing.hpp.
//
// devices.json is pretty-printed with a fixed key order and holds only a
// SHA-256 hash of each device key. A damaged or unreadable file is moved to
// devices.json.bad with a warning, so it is never silently overwritten.
//
// Thread-safety: every field of Registry is guarded by the registry lock
// (DeviceStore::with), held for the whole synchronous work of one operation,
// the file write of a save included, and never across a co_await. Because a
// save syncs the file to disk, runtime callers run operations that may save
// through rt::blocking.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/state.hpp"
#include "lan/proven.hpp"
#include "rt/result.hpp"
#include "rt/sync.hpp"

namespace vantrel::lan::devices {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_DEVICES = 6;
inline constexpr std::size_t MAX_NAME_CHARS = 40;
// A presented key is hashed over at most this many characters.
inline constexpr std::size_t MAX_KEY_CHARS = 256;
inline constexpr std::string_view UNNAMED = "Unnamed device";

struct Device {
  std::string id;               // 12 lowercase hex digits
  std::string name;             // cleaned at registration; a name from the file is kept as is
  std::string key_hash;         // SHA-256 of the key, 64 hex digits; never the key
  std::uint64_t created = 0;    // ms since 1970
  std::uint64_t last_seen = 0;  // ms since 1970
  std::string screen;
  bool operator==(const Device&) const = default;
};

// Handed to the tablet once and never stored.
struct DeviceCredentials {
  std::string device_id;
  std::string key;  // 64 lowercase hex digits
  std::string screen;
};

// The pairing clock (monotonic) and the wall clock for created/last_seen.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::uint64_t unix_ms() const = 0;  // 0 before 1970
};
// The secure random source.
class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};
std::shared_ptr<Clock> system_clock();
std::shared_ptr<Rng> system_rng();

using Instant = std::chrono::steady_clock::time_point;

struct PairSecret {
  std::string secret;  // 32 lowercase hex digits
  Instant expires;
};

struct Pending {};
struct Denied {};
struct Expired {};
struct Approved {
  DeviceCredentials credentials;
};
using PairDecision = std::variant<Pending, Denied, Expired, Approved>;

struct PairRequest {
  std::string req;   // 32 lowercase hex digits
  std::string code;  // 4 decimal digits
  std::string name;  // cleaned
  PairDecision decision;
  Instant expires;
};

// One live, proven device connection and the sender of its forget signal.
struct LiveConnection {
  std::uint64_t number = 0;
  core::state::ShutdownSignal forget;
};

// Everything under the registry lock. Peer addresses are IP texts, an
// IPv4-mapped IPv6 address folded to its IPv4 form.
struct Registry {
  std::vector<Device> devices;      // registry order, at most MAX_DEVICES
  std::vector<PairSecret> secrets;  // oldest first
  std::optional<PairRequest> request;
  std::map<std::string, std::deque<Instant>> failed_tries;
  std::map<std::string, Instant> lockouts;
  std::map<std::string, std::deque<Instant>> request_times;
  std::map<std::string, std::vector<LiveConnection>> live_by_device;
  std::map<std::string, std::uint64_t> live_by_address;
  std::uint64_t last_connection = 0;
};

enum class RegisterError { Full, Save };

class DeviceConnection;

// Peer addresses as table keys: "::ffff:a.b.c.d" becomes "a.b.c.d", any other
// IP address its canonical text; a text that is no IP address stays as is.
std::string fold_address(std::string_view peer);

class DeviceStore {
 public:
  DeviceStore(fs::path data_dir, std::vector<Device> devices,
              std::shared_ptr<Clock> clock = system_clock(),
              std::shared_ptr<Rng> rng = system_rng());
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Runs f(registry) under the registry lock. f must not wait.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(registry_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(static_cast<const Registry&>(registry_));
  }

  // The pairing clock's current instant.
  Instant now() const { return clock_->now(); }

  // Writes devices.json for `devices`. REQUIRES: the registry lock is held.
  // False (after the warning) when writing or renaming failed.
  bool save(const std::vector<Device>& devices) const;

  // Appends a new device named clean_name(name) and saves. Full when
  // MAX_DEVICES are paired; Save when the file could not be written, with
  // the list as before. REQUIRES: the registry lock is held (`reg` is this
  // store's registry). Named so because `register` is a keyword.
  Result<DeviceCredentials, RegisterError> register_device(Registry& reg, std::string_view name);

  // Proof of a device by id and key, with a miss recorded by the limiter
  // (only counted as a refusal when `address` already holds a live device
  // connection) and a match marked in proven(). `address` is folded here.
  // The id of the matching device, or none.
  // REQUIRES: the registry lock is held (`reg` is this store's registry).
  std::optional<std::string> authenticate(Registry& reg, const std::string& address,
                                          std::string_view id, std::string_view key);

  // Proof by a WebSocket hello: on a match sets the device's last_seen,
  // saves (a failed save does not fail the hello) and registers a live
  // connection with a new forget signal; its address is proven (proven())
  // while the connection lives. Takes the registry lock and may
  // write devices.json, so runtime callers use check_hello_async or run it
  // through rt::blocking. None when the proof fails.
  static std::optional<DeviceConnection> check_hello(std::shared_ptr<DeviceStore> store,
                                                     std::string_view peer, std::string_view id,
                                                     std::string_view key);

  // How long a LAN socket waits for its hello: 3 s; nothing in the service
  // changes it, tests shorten it with set_hello_timeout.
  std::chrono::steady_clock::duration hello_timeout() const {
    std::lock_guard lk(hello_mu_);
    return hello_timeout_;
  }
  void set_hello_timeout(std::chrono::steady_clock::duration d) {
    std::lock_guard lk(hello_mu_);
    hello_timeout_ = d;
  }
  std::atomic<std::uint64_t> refused{0};

  const fs::path& data_dir() const { return data_dir_; }
  Rng& rng() { return *rng_; }
  // The addresses paired devices proved themselves from, on the pairing
  // clock: marked by every accepted proof and completed pairing, held by
  // every live connection, cleared for a device by forgetting it.
  const std::shared_ptr<ProvenAddresses>& proven() const { return proven_; }

 private:
  const fs::path data_dir_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<Rng> rng_;
  const std::shared_ptr<ProvenAddresses> proven_;
  mutable std::mutex mu_;  // the registry lock
  Registry registry_;
  mutable std::mutex hello_mu_;
  std::chrono::steady_clock::duration hello_timeout_ = std::chrono::seconds(3);
};

// A proven device socket, registered in live_by_device/live_by_address for
// as long as the value lives. Move-only; the registration is released when
// the value is destroyed or reset(), on whatever thread, taking the registry
// lock: never destroy one while holding that lock. Keeps the store alive.
class DeviceConnection {
 public:
  DeviceConnection(std::shared_ptr<DeviceStore> store, std::string device_id,
                   rt::WatchReceiver<bool> forget, std::uint64_t number, std::string peer);
  DeviceConnection(DeviceConnection&& other) noexcept;
  DeviceConnection& operator=(DeviceConnection&& other) noexcept;
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;
  ~DeviceConnection();

  const std::string& device_id() const { return device_id_; }
  std::uint64_t number() const { return number_; }
  const std::string& peer() const { return peer_; }  // folded
  // Turns true when the device is forgotten. A copy for a watcher task:
  // ShutdownSignal::wait(conn.forget()) completes on forget (or once the
  // registration is released, since that drops the sender).
  rt::WatchReceiver<bool> forget() const { return forget_; }

  // Releases the registration now (idempotent).
  void reset();

 private:
  std::shared_ptr<DeviceStore> store_;  // null once released or moved from
  std::string device_id_;
  rt::WatchReceiver<bool> forget_;
  std::uint64_t number_ = 0;
  std::string peer_;
};

// check_hello on the blocking pool, resuming the caller on its own strand.
rt::Task<std::optional<DeviceConnection>> check_hello_async(std::shared_ptr<DeviceStore> store,
                                                            std::string peer, std::string id,
                                                            std::string key);

// Header proof for the device-facing HTTP routes of the LAN server: folds
// `peer`, takes the registry lock and runs DeviceStore::authenticate. Never
// saves, so it may run on a worker thread. True when a device matches.
bool authenticate_headers(DeviceStore& store, std::string_view peer, std::string_view id,
                          std::string_view key);

// The whole header proof of a LAN request: x-vantrel-device and x-vantrel-key
// must both be present with visible ASCII or tab only (else false, nothing
// counted), then authenticate_headers decides. False means 401, empty body.
inline constexpr std::string_view DEVICE_HEADER = "x-vantrel-device";
inline constexpr std::string_view KEY_HEADER = "x-vantrel-key";
bool prove_headers(DeviceStore& store, std::string_view peer,
                   const std::vector<std::pair<std::string, std::string>>& headers);

// The pairing limiter over the registry tables failed_tries, lockouts and
// request_times. Every function REQUIRES the registry lock, except
// count_refusal, which is atomic. `address` is folded by the caller.
struct PairLimiter {
  // Seconds left of the address's lock-out, rounded up (at least 1); an
  // ended lock-out is removed and gives none.
  static std::optional<std::uint64_t> locked_for(Registry& reg, const std::string& address,
                                                 Instant now);
  // One failed try: counts a refusal, purges, and locks the address for 60 s
  // at the fifth try in 60 s. Each table keeps at most 256 addresses.
  static void record_failure(DeviceStore& store, Registry& reg, const std::string& address,
                             Instant now);
  // One refused attempt; the warning at 1, 10, 100, ...
  static void count_refusal(DeviceStore& store);
};

// The list to start with from `data_dir`/devices.json; never fails. A missing
// file gives an empty list silently; a damaged, unreadable or non-UTF-8 one
// is moved to devices.json.bad with a warning.
std::vector<Device> load_device_file(const fs::path& data_dir);

// The bytes of devices.json for `devices`.
std::string render_device_file(const std::vector<Device>& devices);

std::string clean_name(std::string_view requested);
std::string hash_key(std::string_view key);
std::string new_device_id(Rng& rng);

// One object per device: connected (live connection count), created, id,
// last_seen, name, screen. Never the key hash. Takes the registry lock.
nlohmann::json device_list_json(const DeviceStore& store);

}  // namespace vantrel::lan::devices
