#include "lan/devices.hpp"

#include <sys/stat.h>

#include <charconv>
#include <set>

#include "core/support.hpp"
#include "mapping/json.hpp"
#include "protocol/text.hpp"
#include "rt/log.hpp"

namespace vantrel::lan::devices {

namespace {

namespace mj = mapping::json;

constexpr std::string_view FILE_NAME = "devices.json";
constexpr std::string_view BAD_NAME = "devices.json.bad";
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
  if (n.kind != mj::Kind::Number || !n.integer_literal) return std::nullopt;
  T out{};
  const char* end = n.text.data() + n.text.size();
  auto [ptr, ec] = std::from_chars(n.text.data(), end, out);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

bool has_duplicate_member(const mj::Node& object) {
  std::set<std::string_view> seen;
  for (const auto& m : object.members)
    if (!seen.insert(m.name).second) return true;
  return false;
}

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
    for (const auto& m : doc.members) {
      if (m.name == "version") version = &m.value;
      if (m.name == "devices") list = &m.value;
    }
  } else if (doc.kind == mj::Kind::Array && doc.items.size() == 2) {
    version = &doc.items[0];
    list = &doc.items[1];
  }
  if (version == nullptr || list == nullptr) return std::nullopt;
  if (whole<std::uint32_t>(*version) != std::optional<std::uint32_t>(1)) return std::nullopt;
  return read_devices(*list);
}

void move_aside(const fs::path& dir) {
  logger()->warn(
      "devices.json is damaged: starting with no devices and keeping the old file as "
      "devices.json.bad");
  std::error_code ec;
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
  if (doc) list = read_file_document(*doc);
  if (!list) {
    move_aside(dir);
    return {};
  }
  return std::move(*list);
}

std::string render_device_file(const std::vector<Device>& devices) {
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
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)), rng_(std::move(rng)) {
  registry_.devices = std::move(devices);
}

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
  std::string id = new_device_id(*rng_);
  auto taken = [&](const std::string& candidate) {
    for (const auto& d : reg.devices)
      if (d.id == candidate) return true;
    return false;
  };
  while (taken(id)) id = new_device_id(*rng_);
  std::vector<std::uint8_t> key_bytes(32);
  rng_->fill(key_bytes);
  std::string key = core::support::hex_lower(key_bytes);
  std::uint64_t now = clock_->unix_ms();
  reg.devices.push_back({id, clean_name(name), hash_key(key), now, now, ""});
  if (!save(reg.devices)) {
    reg.devices.pop_back();
    return fail_with(RegisterError::Save);
  }
  return DeviceCredentials{id, key, ""};
}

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
      std::size_t connected = live == reg.live_by_device.end() ? 0 : live->second.size();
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

}  // namespace vantrel::lan::devices
