// The device registry: devices.json bytes, damage and recovery, registering,
// name cleaning and the key hash.
#include "lan/devices.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/support.hpp"
#include "support/device_doubles.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel::lan::devices;
using vantrel::testing::LogCapture;
using vantrel::testing::ManualClock;
using vantrel::testing::put;
using vantrel::testing::ScriptedRng;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;
namespace fs = std::filesystem;

// The one log line expected for every damaged or unreadable devices.json, in LogCapture's format.
const std::string DAMAGED =
    "warning vantrel_core::devices: devices.json is damaged: starting with no devices and keeping "
    "the old file as devices.json.bad";
// A hash of exactly 64 characters; the cases with 63 and 65 show that other lengths are refused.
const std::string HASH(64, 'a');

// Fixed timestamps and screen, so only the id and the name differ between samples.
Device sample(std::string id, std::string name) {
  return {std::move(id), std::move(name), HASH, 1700000000000, 1700000000500, "ipad"};
}

// Wraps device records in a version-1 top object.
std::string device_object(const std::string& body) {
  return R"({"version":1,"devices":[)" + body + "]}";
}
// A valid record. The duplicate-key case drops its closing brace so that a second name can be
// appended.
const std::string GOOD_DEVICE = R"({"id":"0123456789ab","name":"n","key_hash":")" +
                                std::string(64, 'a') +
                                R"(","created":1,"last_seen":2,"screen":"s"})";

TEST(Devices, GoldenBytes) {
  // An empty list renders on one line as an empty array. Neither form ends with a newline.
  EXPECT_EQ(render_device_file({}), "{\n  \"version\": 1,\n  \"devices\": []\n}");
  std::vector<Device> two = {sample("0123456789ab", "Kitchen iPad"),
                             sample("ba9876543210", "Küchen-Tablet ✓")};
  two[1].screen = "";
  // Two-space indent, fields in a fixed order, and non-ASCII names written as raw UTF-8 rather
  // than escaped.
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"devices\": [\n"
      "    {\n"
      "      \"id\": \"0123456789ab\",\n"
      "      \"name\": \"Kitchen iPad\",\n"
      "      \"key_hash\": \"" +
      HASH +
      "\",\n"
      "      \"created\": 1700000000000,\n"
      "      \"last_seen\": 1700000000500,\n"
      "      \"screen\": \"ipad\"\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"ba9876543210\",\n"
      "      \"name\": \"Küchen-Tablet ✓\",\n"
      "      \"key_hash\": \"" +
      HASH +
      "\",\n"
      "      \"created\": 1700000000000,\n"
      "      \"last_seen\": 1700000000500,\n"
      "      \"screen\": \"\"\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(render_device_file(two), expected);
  TempDir dir;
  put(dir / "devices.json", expected);
  // Loading the rendered bytes gives back equal devices, including the empty screen.
  EXPECT_EQ(load_device_file(dir.path()), two);
}

TEST(Devices, DamagedFilesAreMovedAside) {
  // The version must be exactly the integer 1, so 1.0, 1e0, -1 and 2 fail. Both top keys are
  // required and duplicate keys fail at either level. An id must not be empty. Timestamps must be
  // integers that fit in 64 bits, and 18446744073709551616 is one past the top. A three-element
  // array is refused, while AcceptedForms shows that a two-element array is accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version 2", R"({"version":2,"devices":[]})"},
      {"version 1.0", R"({"version":1.0,"devices":[]})"},
      {"version -1", R"({"version":-1,"devices":[]})"},
      {"version 1e0", R"({"version":1e0,"devices":[]})"},
      {"version missing", R"({"devices":[]})"},
      {"devices missing", R"({"version":1})"},
      {"duplicate top key", R"({"version":1,"devices":[],"version":1})"},
      {"duplicate device key",
       device_object(GOOD_DEVICE.substr(0, GOOD_DEVICE.size() - 1) + R"(,"name":"m"})")},
      {"hash of 63", device_object(R"({"id":"x","name":"n","key_hash":")" + std::string(63, 'a') +
                                   R"(","created":1,"last_seen":2})")},
      {"hash of 65", device_object(R"({"id":"x","name":"n","key_hash":")" + std::string(65, 'a') +
                                   R"(","created":1,"last_seen":2})")},
      {"empty id", device_object(R"({"id":"","name":"n","key_hash":")" + HASH +
                                 R"(","created":1,"last_seen":2})")},
      {"created as float", device_object(R"({"id":"x","name":"n","key_hash":")" + HASH +
                                         R"(","created":1.0,"last_seen":2})")},
      {"last_seen beyond 64 bits",
       device_object(R"({"id":"x","name":"n","key_hash":")" + HASH +
                     R"(","created":1,"last_seen":18446744073709551616})")},
      {"name missing",
       device_object(R"({"id":"x","key_hash":")" + HASH + R"(","created":1,"last_seen":2})")},
      {"screen a number", device_object(R"({"id":"x","name":"n","key_hash":")" + HASH +
                                        R"(","created":1,"last_seen":2,"screen":3})")},
      {"trailing text", device_object(GOOD_DEVICE) + " x"},
      {"not json", "hello"},
      {"empty", ""},
      {"invalid utf-8", device_object(R"({"id":"x","name":"\xC3(","key_hash":")" + HASH +
                                      R"(","created":1,"last_seen":2})")},
      {"array of three", R"([1,[],3])"},
      {"bare number", "1"},
      {"deep nesting", std::string(200, '[') + std::string(200, ']')},
      {"huge number", R"({"version":1e999,"devices":[]})"},
      {"device not an object", R"({"version":1,"devices":[1]})"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    put(dir / "devices.json", text);
    // An older devices.json.bad is present, so each case shows it is replaced by the damaged text.
    put(dir / "devices.json.bad", "older");
    LogCapture log;
    EXPECT_TRUE(load_device_file(dir.path()).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{DAMAGED});
    EXPECT_FALSE(fs::exists(dir / "devices.json"));
    // The damaged bytes are moved aside unchanged, not rewritten.
    EXPECT_EQ(slurp(dir / "devices.json.bad"), text);
  }
}

TEST(Devices, UnreadableFileIsMovedAsideMissingIsSilent) {
  TempDir dir;
  {
    LogCapture log;
    // A missing devices.json is simply an empty list: no log line and no .bad file.
    EXPECT_TRUE(load_device_file(dir.path()).empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(dir / "devices.json.bad"));
  }
  // A folder cannot be read even by root.
  fs::create_directory(dir / "devices.json");
  put(dir / "devices.json" / "inside", "x");
  put(dir / "devices.json.bad", "older");
  LogCapture log;
  EXPECT_TRUE(load_device_file(dir.path()).empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{DAMAGED});
  // The folder itself became devices.json.bad, so the older .bad file did not stop the move.
  EXPECT_TRUE(fs::is_directory(dir / "devices.json.bad"));
  EXPECT_FALSE(fs::exists(dir / "devices.json"));
}

TEST(Devices, AcceptedForms) {
  // A UTF-8 byte-order mark before the JSON is skipped.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string no_screen = R"({"id":"0123456789ab","name":"n","key_hash":")" + HASH +
                                R"(","created":1,"last_seen":2,"extra":{"x":[1]}})";
  struct Case {
    std::string label;
    std::string text;
    std::size_t count;
  };
  // Unknown keys at the top level and inside a device are ignored. A 64-character hash that is not
  // hex still loads, so only its length is checked here.
  const std::vector<Case> cases = {
      {"object", device_object(GOOD_DEVICE), 1},
      {"behind a byte-order mark", bom + device_object(GOOD_DEVICE + "," + GOOD_DEVICE), 2},
      {"array form", "[1,[" + GOOD_DEVICE + "]]", 1},
      {"no screen, extra key", device_object(no_screen), 1},
      {"unknown top key", R"({"devices":[],"version":1,"more":true})", 0},
      {"hash not hex",
       device_object(R"({"id":"x","name":"n","key_hash":")" + std::string(64, 'Z') +
                     R"(","created":1,"last_seen":2})"),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    put(dir / "devices.json", c.text);
    LogCapture log;
    auto list = load_device_file(dir.path());
    EXPECT_EQ(list.size(), c.count);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(dir / "devices.json.bad"));
    // Loading never rewrites an accepted file: its bytes stay as written.
    EXPECT_EQ(slurp(dir / "devices.json"), c.text);
  }
  // The extra key is gone after the next save; the missing screen is empty.
  TempDir dir;
  put(dir / "devices.json", device_object(no_screen));
  auto list = load_device_file(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].screen, "");
  // The store is built from the folder and the loaded list; with runs the callback on the store's
  // Registry, and save writes render_device_file's output.
  DeviceStore store(dir.path(), list);
  ASSERT_TRUE(store.with([&](Registry& r) { return store.save(r.devices); }));
  EXPECT_EQ(slurp(dir / "devices.json"), render_device_file(list));
  EXPECT_EQ(slurp(dir / "devices.json").find("extra"), std::string::npos);
}

TEST(Devices, RegisterRedrawsAClashingIdAndStopsAtSix) {
  TempDir dir;
  auto rng = std::make_shared<ScriptedRng>();
  // The first draw repeats the id already paired; the second is new.
  rng->script = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  DeviceStore store(dir.path(), {sample("aabbccddeeff", "old")}, std::make_shared<ManualClock>(),
                    rng);
  // Spaces around the name are trimmed before it is stored.
  auto creds = store.with([&](Registry& r) { return store.register_device(r, "  Kitchen iPad "); });
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->device_id, "010203040506");
  EXPECT_EQ(creds->key.size(), 64u);
  EXPECT_EQ(creds->screen, "");
  auto list = load_device_file(dir.path());
  ASSERT_EQ(list.size(), 2u);
  // The file keeps hash_key of the key, never the key itself. created and last_seen hold the same
  // clock reading.
  EXPECT_EQ(list[1], (Device{"010203040506", "Kitchen iPad", hash_key(creds->key), 1700000000123,
                             1700000000123, ""}));
  // Four more registrations make six devices: the old one, the Kitchen iPad and these four.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(store.with([&](Registry& r) { return store.register_device(r, "t"); }).ok());
  std::string six = slurp(dir / "devices.json");
  auto full = store.with([&](Registry& r) { return store.register_device(r, "seventh"); });
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), RegisterError::Full);
  // A refusal because the store is full leaves the file byte for byte unchanged.
  EXPECT_EQ(slurp(dir / "devices.json"), six);
  EXPECT_EQ(device_list_json(store).size(), 6u);
}

TEST(Devices, FailedSaveKeepsNoNewDevice) {
  TempDir dir;
  DeviceStore store(dir.path(), {sample("aabbccddeeff", "old")});
  ASSERT_TRUE(store.with([&](Registry& r) { return store.save(r.devices); }));
  std::string before = slurp(dir / "devices.json");
  // A folder with a file inside, at the staging path, makes the save fail.
  fs::create_directory(dir / "devices.json.tmp");  // blocks the staging file
  put(dir / "devices.json.tmp" / "x", "x");
  LogCapture log;
  auto r = store.with([&](Registry& reg) { return store.register_device(reg, "new"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RegisterError::Save);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning vantrel_core::devices: could not save the device list"});
  EXPECT_EQ(slurp(dir / "devices.json"), before);
  // The failed registration is also undone in memory: the registry still holds the one old device.
  EXPECT_EQ(store.with([](Registry& reg) { return reg.devices.size(); }), 1u);
}

TEST(Devices, SavedFileIsPrivate) {
  TempDir dir;
  DeviceStore store(dir.path(), {});
  ASSERT_TRUE(store.with([&](Registry& r) { return store.save(r.devices); }));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "devices.json").c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir / "devices.json"), "{\n  \"version\": 1,\n  \"devices\": []\n}");
}

TEST(Devices, CleanNameTable) {
  const std::string forty(40, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \x07Kitchen iPad\xC2\x85 ", "Kitchen iPad"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"\x01\x02 \x1F \x7F\xC2\x9F", "Unnamed device"},
      {"", "Unnamed device"},
      {forty.substr(0, 39) + "é", forty.substr(0, 39) + "é"},
      {forty + "é", forty},                      // a multi-byte 41st is cut whole
      {"\xE3\x80\x80iPad\xE3\x80\x80", "iPad"},  // U+3000 is white space
      {"\xE2\x80\x8BiPad\xE2\x80\x8B", "\xE2\x80\x8BiPad\xE2\x80\x8B"},  // U+200B is not
      {std::string(39, 'a') + " b", std::string(39, 'a')},  // trimmed again after the cut
      {"a\tb", "ab"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_name(in), out) << in;
}

TEST(Devices, HashAndIds) {
  EXPECT_EQ(hash_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The proof hashes the first 256 code points; checked against python3's hashlib.
  std::string key;
  // Each code point from 0x4E00 is written as three UTF-8 bytes: a lead byte with the top 4 bits,
  // then two continuation bytes with 6 bits each. Cutting to 256 code points keeps 768 bytes.
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
    key += static_cast<char>(0xE0 | (c >> 12));
    key += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    key += static_cast<char>(0x80 | (c & 0x3F));
  }
  EXPECT_EQ(hash_key(vantrel::core::support::cut_code_points(key, 256)),
            "d486d4b3787428d8443aec52535c3693b920a49916d9f5bc3a766533fd160a33");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // Each byte becomes two lowercase digits, with leading zeros kept.
  EXPECT_EQ(vantrel::core::support::hex_lower(bytes), "000fa0ff");
  ScriptedRng rng;
  // A ScriptedRng with no script gives this fixed id.
  EXPECT_EQ(new_device_id(rng), "101112131415");
  auto real = system_rng();
  std::string a = new_device_id(*real), b = new_device_id(*real);
  EXPECT_EQ(a.size(), 12u);
  // Two ids drawn from the system generator are checked for length and for being different.
  EXPECT_NE(a, b);
}

TEST(Devices, ListShowsLiveCountsNeverHashes) {
  TempDir dir;
  DeviceStore store(dir.path(), {sample("aabbccddeeff", "a"), sample("001122334455", "b")});
  store.with([](Registry& r) {
    // Two live entries under one id show up as connected 2; the device with no entry shows 0.
    r.live_by_device["001122334455"].push_back({1, {}});
    r.live_by_device["001122334455"].push_back({2, {}});
  });
  auto list = device_list_json(store);
  EXPECT_EQ(
      list.dump(),
      R"([{"connected":0,"created":1700000000000,"id":"aabbccddeeff","last_seen":1700000000500,"name":"a","screen":"ipad"},)"
      R"({"connected":2,"created":1700000000000,"id":"001122334455","last_seen":1700000000500,"name":"b","screen":"ipad"}])");
}

}  // namespace
