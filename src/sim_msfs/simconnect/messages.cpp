/*
 * Decodes fields out of one message's raw bytes. Reader copies integers, doubles and NUL-cut text
 * from fixed offsets, and each of its calls returns nothing when the field would run past the
 * span. Each read_* function checks the minimum size of its message kind once and then builds its
 * struct from Reader calls. read_input_page also limits the entry count a page declares to what
 * its bytes can hold before it loops over the entries.
 */
#include "sim_msfs/simconnect/messages.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "protocol/json.hpp"

namespace vantrel::sim_msfs::simconnect::messages {

static_assert(std::endian::native == std::endian::little,
              "messages are read as little-endian by plain copies");

namespace {

// Layout of the messages, as offsets from the message's start.
constexpr std::size_t kIdAt = 8;
constexpr std::size_t kExceptionCodeAt = 12;
constexpr std::size_t kExceptionSendAt = 16;
constexpr std::size_t kExceptionParameterAt = 20;
constexpr std::size_t kExceptionSize = 24;
constexpr std::size_t kOpenNameAt = 12;
constexpr std::size_t kOpenNameMax = 256;
constexpr std::size_t kOpenMajorAt = 268;
constexpr std::size_t kOpenSize = 272;
constexpr std::size_t kObjectRequestAt = 12;
constexpr std::size_t kObjectRequestSize = 16;
constexpr std::size_t kObjectDataAt = 40;
constexpr std::size_t kObjectValueSize = 48;
constexpr std::size_t kObjectTextMax = 256;
constexpr std::size_t kObjectTextSize = 296;
constexpr std::size_t kPageCountAt = 16;
constexpr std::size_t kPageOutOfAt = 24;
constexpr std::size_t kPageEntriesAt = 28;
constexpr std::size_t kEntrySize = 76;
constexpr std::size_t kEntryNameMax = 64;
constexpr std::size_t kEntryHashAt = 64;
constexpr std::size_t kEntryTypeAt = 72;
constexpr std::size_t kAnswerRequestAt = 12;
constexpr std::size_t kAnswerTypeAt = 16;
constexpr std::size_t kAnswerValueAt = 20;
constexpr std::size_t kAnswerSize = 28;
constexpr std::size_t kChangeHashAt = 12;
constexpr std::size_t kChangeTypeAt = 20;
constexpr std::size_t kChangeValueAt = 24;
constexpr std::size_t kChangeSize = 32;

template <class T>
std::optional<T> copy_at(Bytes bytes, std::size_t off) {
  // The `off > size` test comes first so that `size - off` cannot wrap; e.g. a 10-byte span with a
  // u64 at offset 8 leaves 2 < 8 bytes and yields nothing.
  if (off > bytes.size() || bytes.size() - off < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, bytes.data() + off, sizeof(T));
  return out;
}

}  // namespace

std::optional<std::uint32_t> Reader::u32(std::size_t off) const {
  return copy_at<std::uint32_t>(bytes_, off);
}
std::optional<std::uint64_t> Reader::u64(std::size_t off) const {
  return copy_at<std::uint64_t>(bytes_, off);
}
std::optional<double> Reader::f64(std::size_t off) const {
  return copy_at<double>(bytes_, off);
}

std::optional<std::string> Reader::text(std::size_t off, std::size_t max) const {
  if (off > bytes_.size()) return std::nullopt;
  // The length is clamped to the remaining bytes, so text near the end is cut short rather than
  // rejected; when no NUL is found, find returns npos and substr keeps all `len` bytes.
  std::size_t len = std::min(max, bytes_.size() - off);
  std::string_view raw(reinterpret_cast<const char*>(bytes_.data() + off), len);
  raw = raw.substr(0, raw.find('\0'));
  return protocol::utf8_repair(raw);
}

// The read_* functions check a message's size once and then take fields with
// value(): a field outside the checked size is a bug and throws.

std::optional<std::uint32_t> message_id(Bytes message) {
  if (message.size() < kHeaderSize) return std::nullopt;
  // The id ends at byte 12, exactly kHeaderSize, so after this check the read cannot fail.
  return Reader(message).u32(kIdAt);
}

std::optional<ExceptionInfo> read_exception(Bytes message) {
  if (message.size() < kExceptionSize) return std::nullopt;
  Reader r(message);
  return ExceptionInfo{r.u32(kExceptionCodeAt).value(), r.u32(kExceptionSendAt).value(),
                       r.u32(kExceptionParameterAt).value()};
}

std::optional<OpenInfo> read_open(Bytes message) {
  // 272 is the major version's offset 268 plus its 4 bytes; the name is cut at 256 bytes, ending
  // at 268 before the version.
  if (message.size() < kOpenSize) return std::nullopt;
  Reader r(message);
  return OpenInfo{r.text(kOpenNameAt, kOpenNameMax).value(), r.u32(kOpenMajorAt).value()};
}

std::optional<std::string> version_text(const OpenInfo& open) {
  // The name decides before the number: a 2024 simulator may still report an
  // older major version.
  if (open.major == 12 || open.application == "SunRise") return "MSFS 2024";
  // Because the 2024 test runs first, major 11 reported with the name "SunRise" still gives "MSFS
  // 2024".
  if (open.major == 11 || open.application == "KittyHawk") return "MSFS 2020";
  return std::nullopt;
}

std::optional<std::uint32_t> object_request(Bytes message) {
  if (message.size() < kObjectRequestSize) return std::nullopt;
  return Reader(message).u32(kObjectRequestAt);
}

std::optional<double> object_value(Bytes message) {
  // 48 is the data offset 40 plus the 8 bytes of a double; the 296 below is 40 plus the 256-byte
  // text.
  if (message.size() < kObjectValueSize) return std::nullopt;
  return Reader(message).f64(kObjectDataAt);
}

std::optional<std::string> object_text(Bytes message) {
  if (message.size() < kObjectTextSize) return std::nullopt;
  return Reader(message).text(kObjectDataAt, kObjectTextMax);
}

std::optional<InputPage> read_input_page(Bytes message) {
  if (message.size() < kPageEntriesAt) return std::nullopt;
  Reader r(message);
  std::uint32_t declared = r.u32(kPageCountAt).value();
  // Divide what the page holds rather than multiply what it claims: 76 times
  // a large claimed count wraps and would pass.
  if (declared > (message.size() - kPageEntriesAt) / kEntrySize) return std::nullopt;
  InputPage page;
  // out_of is taken as given and never compared with the number of entries on this page.
  page.out_of = r.u32(kPageOutOfAt).value();
  page.entries.reserve(declared);
  // Example: a 180-byte page holds (180 - 28) / 76 = 2 entries, so a declared count of 3 was
  // refused above. Entry i starts at 28 + 76 * i, and its type ends at +76, so every value() stays
  // inside the checked size.
  for (std::size_t i = 0; i < declared; ++i) {
    std::size_t at = kPageEntriesAt + i * kEntrySize;
    page.entries.push_back({r.text(at, kEntryNameMax).value(), r.u64(at + kEntryHashAt).value(),
                            r.u32(at + kEntryTypeAt).value()});
  }
  return page;
}

std::optional<InputAnswer> read_input_answer(Bytes message) {
  // 28 is the answer's double at offset 20 plus 8 bytes.
  if (message.size() < kAnswerSize) return std::nullopt;
  Reader r(message);
  return InputAnswer{r.u32(kAnswerRequestAt).value(), r.u32(kAnswerTypeAt).value(),
                     r.f64(kAnswerValueAt).value()};
}

std::optional<InputChange> read_input_change(Bytes message) {
  // 32 is the change's double at offset 24 plus 8 bytes; the 64-bit hash sits at 12 through 19.
  if (message.size() < kChangeSize) return std::nullopt;
  Reader r(message);
  return InputChange{r.u64(kChangeHashAt).value(), r.u32(kChangeTypeAt).value(),
                     r.f64(kChangeValueAt).value()};
}

}  // namespace vantrel::sim_msfs::simconnect::messages
