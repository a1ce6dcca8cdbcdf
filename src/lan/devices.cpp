/*
 * Keeps the list of paired devices and all pairing state behind one lock, and checks the proofs
 * that devices give. load_device_file reads devices.json strictly: any malformed device, duplicate
 * member or wrong version rejects the whole file, which is then moved aside. DeviceStore owns the
 * list in its Registry, and save writes the full list back after each change. authenticate
 * compares an id and key hash against every device, marks a match in the proven addresses and
 * feeds misses to PairLimiter, which counts tries and locks out folded IP texts. check_hello
 * builds on it to register a DeviceConnection, whose reset undoes that registration.
 */
#include "lan/devices.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <set>

#include "core/support.hpp"
#include "mapping/json.hpp"
#include "protocol/text.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "server/guard.hpp"

namespace vantrel::lan::devices {

namespace {

namespace mj = mapping::json;

constexpr std::string_view FILE_NAME = "devices.json";
constexpr std::string_view BAD_NAME = "devices.json.bad";
// A leading UTF-8 byte order mark is skipped before parsing, so a file saved by an editor that
// adds one still loads.
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

auto logger() {
  return rt::log::get("vantrel_core::devices");
}

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
  std::uint64_t unix_ms() const override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A wall clock set before 1970 gives 0 rather than wrapping.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  }
};

class SystemRng final : public Rng {
 public:
  void fill(std::span<std::uint8_t> out) override {
    auto bytes = core::support::random_bytes(out.size());
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
};

// An unsigned whole-number literal that fits T: 1.0, -1 and 1e3 do not pass.
template <class T>
std::optional<T> whole(const mj::Node& n) {
  // from_chars must consume the whole text and fit T, so a value past T's range, such as
  // 4294967296 for std::uint32_t, also gives none.
  if (n.kind != mj::Kind::Number || !n.integer_literal) return std::nullopt;
  T out{};
  const char* end = n.text.data() + n.text.size();
  auto [ptr, ec] = std::from_chars(n.text.data(), end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

bool has_duplicate_member(const mj::Node& object) {
  // The set holds views of the member names, valid only while `object` lives.
  std::set<std::string_view> seen;
  for (const auto& m : object.members)
    if (!seen.insert(m.name).second) return true;
  return false;
}

// Each known member must have its own type, or the whole device is rejected; unknown members are
// skipped, and screen alone may be missing, leaving it empty.
std::optional<Device> read_device(const mj::Node& node) {
  if (node.kind != mj::Kind::Object || has_duplicate_member(node)) return std::nullopt;
  Device d;
  bool id = false, name = false, hash = false, created = false, seen = false;
  for (const auto& m : node.members) {
    const mj::Node& v = m.value;
    auto text = [&](std::string& out, bool& got) {
      if (v.kind != mj::Kind::String) return false;
      out = v.text;
      got = true;
      return true;
    };
    auto number = [&](std::uint64_t& out, bool& got) {
      auto n = whole<std::uint64_t>(v);
      if (!n) return false;
      out = *n;
      got = true;
      return true;
    };
    bool ok = true, screen = false;
    if (m.name == "id")
      ok = text(d.id, id);
    else if (m.name == "name")
      ok = text(d.name, name);
    else if (m.name == "key_hash")
      ok = text(d.key_hash, hash);
    else if (m.name == "created")
      ok = number(d.created, created);
    else if (m.name == "last_seen")
      ok = number(d.last_seen, seen);
    else if (m.name == "screen")
      ok = text(d.screen, screen);
    if (!ok) return std::nullopt;
  }
  if (!(id && name && hash && created && seen)) return std::nullopt;
  // Only the length is checked: the hash is compared, never decoded.
  if (d.id.empty() || d.key_hash.size() != 64) return std::nullopt;
  return d;
}

// One bad device rejects the list, and with it the file, which load_device_file then moves aside.
std::optional<std::vector<Device>> read_devices(const mj::Node& list) {
  if (list.kind != mj::Kind::Array) return std::nullopt;
  std::vector<Device> out;
  for (const auto& item : list.items) {
    auto d = read_device(item);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// The object form, or the older two-item array form [version, devices].
std::optional<std::vector<Device>> read_file_document(const mj::Node& doc) {
  const mj::Node* version = nullptr;
  const mj::Node* list = nullptr;
  if (doc.kind == mj::Kind::Object) {
    if (has_duplicate_member(doc)) return std::nullopt;
    // Members other than version and devices are ignored.
    for (const auto& m : doc.members) {
      if (m.name == "version") version = &m.value;
      if (m.name == "devices") list = &m.value;
    }
  } else if (doc.kind == mj::Kind::Array && doc.items.size() == 2) {
    version = &doc.items[0];
    list = &doc.items[1];
  }
  if (version == nullptr || list == nullptr) return std::nullopt;
  // The version must be the integer literal 1: 1.0, "1" and 2 all reject the file.
  if (whole<std::uint32_t>(*version) != std::optional<std::uint32_t>(1)) return std::nullopt;
  return read_devices(*list);
}

void move_aside(const fs::path& dir) {
  logger()->warn(
      "devices.json is damaged: starting with no devices and keeping the old file as "
      "devices.json.bad");
  std::error_code ec;
  // Errors are swallowed through ec; any old .bad entry, even a directory, is removed first so
  // that the rename can take its name.
  fs::remove_all(dir / BAD_NAME, ec);
  fs::rename(dir / FILE_NAME, dir / BAD_NAME, ec);
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  return std::make_shared<SystemClock>();
}
std::shared_ptr<Rng> system_rng() {
  return std::make_shared<SystemRng>();
}

std::vector<Device> load_device_file(const fs::path& dir) {
  fs::path path = dir / FILE_NAME;
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone counts as present and, failing to
  // read, is moved aside.
  if (::lstat(path.c_str(), &st) != 0) return {};  // missing: nothing to keep
  // A file that exists but cannot be read, or is not UTF-8, is moved aside
  // too: left in place, the next pairing would overwrite every device in it.
  auto bytes = core::support::read_file(path);
  if (!bytes) {
    move_aside(dir);
    return {};
  }
  std::string_view text = *bytes;
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  auto doc = mj::parse(text);
  std::optional<std::vector<Device>> list;
  // A parse failure and a document of the wrong shape both end in move_aside.
  if (doc) list = read_file_document(*doc);
  if (!list) {
    move_aside(dir);
    return {};
  }
  return std::move(*list);
}

std::string render_device_file(const std::vector<Device>& devices) {
  // ordered_json keeps insertion order, so keys come out as written here, indented by two spaces,
  // in the object form that read_file_document accepts.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json o;
    o["id"] = d.id;
    o["name"] = d.name;
    o["key_hash"] = d.key_hash;
    o["created"] = d.created;
    o["last_seen"] = d.last_seen;
    o["screen"] = d.screen;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["devices"] = std::move(list);
  return doc.dump(2);
}

DeviceStore::DeviceStore(fs::path data_dir, std::vector<Device> devices,
                         std::shared_ptr<Clock> clock, std::shared_ptr<Rng> rng)
    : data_dir_(std::move(data_dir)),
      clock_(std::move(clock)),
      rng_(std::move(rng)),
      proven_(std::make_shared<ProvenAddresses>([c = clock_] { return c->now(); })) {
  registry_.devices = std::move(devices);
}

// Writes the list it is given, so a caller can save a changed list and undo the change when this
// returns false.
bool DeviceStore::save(const std::vector<Device>& devices) const {
  // 0600: the file holds key hashes.
  auto written =
      core::support::write_replacing(data_dir_ / FILE_NAME, render_device_file(devices), 0600);
  if (!written) logger()->warn("could not save the device list");
  return written.ok();
}

Result<DeviceCredentials, RegisterError> DeviceStore::register_device(Registry& reg,
                                                                      std::string_view name) {
  if (reg.devices.size() >= MAX_DEVICES) return fail_with(RegisterError::Full);
  // Six random bytes give a 12-digit id; a draw matching a paired device is redrawn, so ids stay
  // unique within the list.
  std::string id = new_device_id(*rng_);
  auto taken = [&](const std::string& candidate) {
    for (const auto& d : reg.devices)
      if (d.id == candidate) return true;
    return false;
  };
  while (taken(id)) id = new_device_id(*rng_);
  // 32 random bytes give the 64-digit key; only its hash is stored, and the key itself is returned
  // once.
  std::vector<std::uint8_t> key_bytes(32);
  rng_->fill(key_bytes);
  std::string key = core::support::hex_lower(key_bytes);
  std::uint64_t now = clock_->unix_ms();
  // created and last_seen both start at now; screen starts empty.
  reg.devices.push_back({id, clean_name(name), hash_key(key), now, now, ""});
  // Removing the new device on a failed save keeps memory and file alike.
  if (!save(reg.devices)) {
    reg.devices.pop_back();
    return fail_with(RegisterError::Save);
  }
  return DeviceCredentials{id, key, ""};
}

// Walks code points, dropping C0 controls, DEL and C1 controls, then trims white space, cuts to
// MAX_NAME_CHARS code points and trims again, since the cut can leave a space at the end. "
// Tab\tlet  " becomes "Tablet"; a name left empty becomes UNNAMED.
std::string clean_name(std::string_view requested) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < requested.size()) {
    std::size_t start = pos;
    char32_t cp = 0;
    if (!protocol::next_code_point(requested, pos, cp)) {
      // Not expected (names arrive as JSON strings); never pass a bad byte on.
      kept += "\xEF\xBF\xBD";
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    kept.append(requested.substr(start, pos - start));
  }
  std::string_view name = core::support::trim_white(kept);
  name = core::support::trim_white(core::support::cut_code_points(name, MAX_NAME_CHARS));
  return name.empty() ? std::string(UNNAMED) : std::string(name);
}

// Hex SHA-256 of the key text: 64 characters, the length read_device requires.
std::string hash_key(std::string_view key) {
  return core::support::sha256_hex(key);
}

std::string new_device_id(Rng& rng) {
  std::uint8_t bytes[6];
  rng.fill(bytes);
  return core::support::hex_lower(bytes);
}

nlohmann::json device_list_json(const DeviceStore& store) {
  return store.with([](const Registry& reg) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& d : reg.devices) {
      auto live = reg.live_by_device.find(d.id);
      // connected counts this device's live connections; a device with none has no entry in
      // live_by_device.
      std::size_t connected = live == reg.live_by_device.end() ? 0 : live->second.size();
      // nlohmann::json keeps object keys sorted, so each object comes out in alphabetical key
      // order.
      out.push_back({{"connected", connected},
                     {"created", d.created},
                     {"id", d.id},
                     {"last_seen", d.last_seen},
                     {"name", d.name},
                     {"screen", d.screen}});
    }
    return out;
  });
}

std::string fold_address(std::string_view peer) {
  std::string text(peer);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 &&
      ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr)
    return out;
  in6_addr v6{};
  // Text that inet_pton rejects, such as a host name or an address with a zone suffix, is returned
  // unchanged.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr) return out;
  } else if (::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr) {
    return out;
  }
  return text;
}

namespace {

std::uint64_t ceil_seconds(std::chrono::steady_clock::duration d) {
  // Rounds up and clamps negatives to 0: 1.2 s gives 2.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

constexpr std::chrono::seconds WINDOW{60};
constexpr std::chrono::seconds LOCK_LENGTH{60};
constexpr std::size_t TRIES_TO_LOCK = 5;
// The most addresses that failed_tries and lockouts each keep.
constexpr std::size_t TRACKED = 256;

bool usable_header(std::optional<std::string_view> v) {
  if (!v) return false;
  // Rejects bytes outside tab and 0x20 to 0x7E, so any non-ASCII UTF-8 byte fails the header.
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

std::optional<std::uint64_t> PairLimiter::locked_for(Registry& reg, const std::string& address,
                                                     Instant now) {
  auto it = reg.lockouts.find(address);
  if (it == reg.lockouts.end()) return std::nullopt;
  // e.g. 59.2 s left reports 60.
  if (it->second > now) return std::max<std::uint64_t>(1, ceil_seconds(it->second - now));
  reg.lockouts.erase(it);
  return std::nullopt;
}

void PairLimiter::record_failure(DeviceStore& store, Registry& reg, const std::string& address,
                                 Instant now) {
  count_refusal(store);
  // Expired lock-outs of every address are purged first, so the size check below counts only the
  // ones still in force.
  std::erase_if(reg.lockouts, [&](const auto& l) { return l.second <= now; });
  // Each deque is in time order, newest at the back, so popping from the front drops tries older
  // than WINDOW. An address left with none is erased, so every remaining deque is non-empty and
  // back() below is valid.
  for (auto it = reg.failed_tries.begin(); it != reg.failed_tries.end();) {
    auto& tries = it->second;
    while (!tries.empty() && now - tries.front() >= WINDOW) tries.pop_front();
    it = tries.empty() ? reg.failed_tries.erase(it) : std::next(it);
  }
  auto entry = reg.failed_tries.find(address);
  if (entry == reg.failed_tries.end()) {
    // With the table full, the address whose latest try is oldest makes room.
    if (reg.failed_tries.size() >= TRACKED) {
      auto stalest = reg.failed_tries.begin();
      for (auto it = reg.failed_tries.begin(); it != reg.failed_tries.end(); ++it)
        if (it->second.back() < stalest->second.back()) stalest = it;
      reg.failed_tries.erase(stalest);
    }
    entry = reg.failed_tries.emplace(address, std::deque<Instant>{}).first;
  }
  entry->second.push_back(now);
  if (entry->second.size() < TRIES_TO_LOCK) return;
  // The fifth recent try clears the address's history, so counting starts over once the lock-out
  // ends.
  reg.failed_tries.erase(entry);
  // A new lock-out in a full table evicts the one ending soonest.
  if (!reg.lockouts.contains(address) && reg.lockouts.size() >= TRACKED) {
    auto first = reg.lockouts.begin();
    for (auto it = reg.lockouts.begin(); it != reg.lockouts.end(); ++it)
      if (it->second < first->second) first = it;
    reg.lockouts.erase(first);
  }
  reg.lockouts[address] = now + LOCK_LENGTH;
  logger()->warn("pairing is locked for 60 seconds for one address after {} failed tries",
                 TRIES_TO_LOCK);
}

void PairLimiter::count_refusal(DeviceStore& store) {
  // fetch_add returns the previous count, so n is this refusal's number. The loop finds the least
  // power of ten not below n, stopping before p overflows, and the warning fires only when n
  // equals it.
  std::uint64_t n = store.refused.fetch_add(1) + 1;
  std::uint64_t p = 1;
  while (p < n && p <= UINT64_MAX / 10) p *= 10;
  if (p == n) logger()->warn("pairing has refused {} attempts so far", n);
}

std::optional<std::string> DeviceStore::authenticate(Registry& reg, const std::string& address,
                                                     std::string_view id, std::string_view key) {
  Instant now = clock_->now();
  // Hashing at most MAX_KEY_CHARS code points bounds the work for a long presented key; only its
  // first 256 characters count.
  std::string digest = hash_key(core::support::cut_code_points(key, MAX_KEY_CHARS));
  std::optional<std::string> found;
  // Every device is visited and both texts compared in full, so the time
  // taken does not tell which part of a guess was right.
  for (const auto& d : reg.devices) {
    bool id_ok = server::same_bytes(d.id, id);
    bool hash_ok = server::same_bytes(d.key_hash, digest);
    if (id_ok & hash_ok) found = d.id;
  }
  // Folding a folded text gives it back unchanged, so callers that fold first get the same table
  // key.
  std::string folded = fold_address(address);
  if (found) {
    // Only a peer that parses as an IP address is marked; others still pass.
    if (auto ip = server::IpAddress::parse(folded)) proven_->mark(*ip, *found);
    return found;
  }
  // An address that already holds a proven connection is not locked out by
  // a second client on it getting the key wrong.
  if (reg.live_by_address.contains(folded))
    PairLimiter::count_refusal(*this);
  else
    PairLimiter::record_failure(*this, reg, folded, now);
  return std::nullopt;
}

std::optional<DeviceConnection> DeviceStore::check_hello(std::shared_ptr<DeviceStore> store,
                                                         std::string_view peer, std::string_view id,
                                                         std::string_view key) {
  // Folded once; the same text keys live_by_address here and is released in reset through peer_.
  std::string address = fold_address(peer);
  struct Granted {
    std::string device_id;
    rt::WatchReceiver<bool> forget;
    std::uint64_t number = 0;
  };
  // Proof, last_seen, save and registration all happen in one hold of the lock.
  auto granted = store->with([&](Registry& reg) -> std::optional<Granted> {
    auto device_id = store->authenticate(reg, address, id, key);
    if (!device_id) return std::nullopt;
    for (auto& d : reg.devices)
      if (d.id == *device_id) d.last_seen = store->clock_->unix_ms();
    // A failed save leaves last_seen newer in memory only; the hello stands.
    (void)store->save(reg.devices);
    // The sender stays in live_by_device; its receiver goes to the connection.
    core::state::ShutdownSignal forget;
    auto rx = forget.subscribe();
    // Connection numbers start at 1 and grow by one per store, so each one names a single
    // registration.
    std::uint64_t number = ++reg.last_connection;
    reg.live_by_device[*device_id].push_back(LiveConnection{number, std::move(forget)});
    ++reg.live_by_address[address];
    // Held under the connection number, which reset passes to let_go.
    if (auto ip = server::IpAddress::parse(address)) store->proven_->hold(*ip, *device_id, number);
    return Granted{std::move(*device_id), std::move(rx), number};
  });
  if (!granted) return std::nullopt;
  return DeviceConnection(std::move(store), std::move(granted->device_id),
                          std::move(granted->forget), granted->number, std::move(address));
}

DeviceConnection::DeviceConnection(std::shared_ptr<DeviceStore> store, std::string device_id,
                                   rt::WatchReceiver<bool> forget, std::uint64_t number,
                                   std::string peer)
    : store_(std::move(store)),
      device_id_(std::move(device_id)),
      forget_(std::move(forget)),
      number_(number),
      peer_(std::move(peer)) {}

DeviceConnection::DeviceConnection(DeviceConnection&& other) noexcept
    : store_(std::move(other.store_)),
      device_id_(std::move(other.device_id_)),
      forget_(std::move(other.forget_)),
      number_(other.number_),
      peer_(std::move(other.peer_)) {
  // A null store_ makes the moved-from value's destructor do nothing.
  other.store_.reset();
}

DeviceConnection& DeviceConnection::operator=(DeviceConnection&& other) noexcept {
  if (this != &other) {
    // The registration this value held is released before it takes over the other's.
    reset();
    store_ = std::move(other.store_);
    other.store_.reset();
    device_id_ = std::move(other.device_id_);
    forget_ = std::move(other.forget_);
    number_ = other.number_;
    peer_ = std::move(other.peer_);
  }
  return *this;
}

DeviceConnection::~DeviceConnection() {
  reset();
}

void DeviceConnection::reset() {
  if (!store_) return;
  // store_ is cleared first, so a second reset returns at once.
  std::shared_ptr<DeviceStore> store = std::move(store_);
  store_.reset();
  // The senders leave the registry under the lock but are destroyed after
  // it, with the store handle and the receiver.
  std::vector<LiveConnection> dropped;
  store->proven()->let_go(number_);
  store->with([&](Registry& reg) {
    // The address count drops by one and its entry goes at zero, so live_by_address holds only
    // addresses with live connections.
    if (auto a = reg.live_by_address.find(peer_); a != reg.live_by_address.end()) {
      if (a->second > 0) --a->second;
      if (a->second == 0) reg.live_by_address.erase(a);
    }
    auto live = reg.live_by_device.find(device_id_);
    if (live == reg.live_by_device.end()) return;  // forgotten meanwhile
    auto& list = live->second;
    for (auto it = list.begin(); it != list.end();) {
      // Only the entry with this connection's number is removed; other connections of the same
      // device stay.
      if (it->number == number_) {
        dropped.push_back(std::move(*it));
        it = list.erase(it);
      } else {
        ++it;
      }
    }
    if (list.empty()) reg.live_by_device.erase(live);
  });
  dropped.clear();
  // Dropping the receiver as well leaves a reset value holding no signal.
  forget_ = {};
}

rt::Task<std::optional<DeviceConnection>> check_hello_async(std::shared_ptr<DeviceStore> store,
                                                            std::string peer, std::string id,
                                                            std::string key) {
  // The strings move into the closure, so the views that check_hello takes stay valid on the pool
  // thread.
  auto job = [store = std::move(store), peer = std::move(peer), id = std::move(id),
              key = std::move(key)]() mutable {
    return DeviceStore::check_hello(std::move(store), peer, id, key);
  };
  std::optional<DeviceConnection> conn = co_await rt::blocking(std::move(job));
  co_return conn;
}

bool authenticate_headers(DeviceStore& store, std::string_view peer, std::string_view id,
                          std::string_view key) {
  std::string address = fold_address(peer);
  // A miss here counts toward the address's lock-out like any other miss.
  return store.with(
      [&](Registry& reg) { return store.authenticate(reg, address, id, key).has_value(); });
}

bool prove_headers(DeviceStore& store, std::string_view peer,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
  auto id = server::header_value(headers, DEVICE_HEADER);
  auto key = server::header_value(headers, KEY_HEADER);
  if (!usable_header(id) || !usable_header(key)) return false;
  return authenticate_headers(store, peer, *id, *key);
}

}  // namespace vantrel::lan::devices
