// Reading the messages a SimConnect library hands out: pure functions over
// one message's bytes, every field bounds-checked against the byte count the
// library reported (never against the size field inside the message).
//
// Fields are little-endian and often misaligned (a double at offset 20), so
// each is copied out, never read through a cast pointer. Text from the
// simulator is cut at its first NUL and made valid UTF-8 here, where it
// enters the service.
//
// Each read_* returns nothing when the message is too short for its fields.
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::sim_msfs::simconnect::messages {

using Bytes = std::span<const std::byte>;

// Message ids (the 32-bit value at offset 8).
inline constexpr std::uint32_t kException = 1;
inline constexpr std::uint32_t kOpen = 2;
inline constexpr std::uint32_t kQuit = 3;
inline constexpr std::uint32_t kObjectData = 8;
inline constexpr std::uint32_t kInputPage = 34;
inline constexpr std::uint32_t kInputAnswer = 35;
inline constexpr std::uint32_t kInputChange = 36;

// The smallest message that has an id.
inline constexpr std::size_t kHeaderSize = 12;
// Input events whose value is a 64-bit float; the only kind the link uses.
inline constexpr std::uint32_t kInputTypeDouble = 0;
// An exception code: the simulator does not know a variable's name.
inline constexpr std::uint32_t kExceptionNameUnrecognized = 7;

class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }

  std::optional<std::uint32_t> u32(std::size_t off) const;
  std::optional<std::uint64_t> u64(std::size_t off) const;
  std::optional<double> f64(std::size_t off) const;
  // The bytes from `off` up to the first NUL, at most `max` of them and none
  // past the message's end, with invalid UTF-8 replaced by U+FFFD. Nothing
  // when `off` lies past the end.
  std::optional<std::string> text(std::size_t off, std::size_t max) const;

 private:
  Bytes bytes_;
};

// The message id; nothing for a message under 12 bytes.
std::optional<std::uint32_t> message_id(Bytes message);

struct ExceptionInfo {
  std::uint32_t code = 0;
  std::uint32_t send_id = 0;  // the packet of the call that caused it
  std::uint32_t parameter = 0;
};
std::optional<ExceptionInfo> read_exception(Bytes message);  // 24 bytes or more

struct OpenInfo {
  std::string application;
  std::uint32_t major = 0;
};
std::optional<OpenInfo> read_open(Bytes message);  // 272 bytes or more
// "MSFS 2024", "MSFS 2020" or nothing, from the simulator's name and version.
std::optional<std::string> version_text(const OpenInfo& open);

// Object data: the request id (16 bytes or more), its first datum as a 64-bit
// float (48 or more), or as a text of up to 256 bytes (296 or more).
std::optional<std::uint32_t> object_request(Bytes message);
std::optional<double> object_value(Bytes message);
std::optional<std::string> object_text(Bytes message);

struct InputEntry {
  std::string name;
  std::uint64_t hash = 0;
  std::uint32_t type = 0;
};
struct InputPage {
  std::uint32_t out_of = 0;  // the listing's total
  std::vector<InputEntry> entries;
};
// One page of an input-event listing, every entry whatever its type. Nothing
// for a page under 28 bytes or one that declares more entries than it holds.
std::optional<InputPage> read_input_page(Bytes message);

struct InputAnswer {
  std::uint32_t request = 0;
  std::uint32_t type = 0;
  double value = 0;
};
std::optional<InputAnswer> read_input_answer(Bytes message);  // 28 bytes or more

struct InputChange {
  std::uint64_t hash = 0;
  std::uint32_t type = 0;
  double value = 0;
};
std::optional<InputChange> read_input_change(Bytes message);  // 32 bytes or more

}  // namespace vantrel::sim_msfs::simconnect::messages
