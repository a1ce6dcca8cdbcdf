// X-Plane web API wire messages: the socket messages the connector sends,
// the frames it reads, the REST bodies and queries it writes, and the decoding
// of dataref values into raw numbers.
//
// Sent texts are compact JSON with members in byte order; whole numbers (ids,
// req_id, index) are plain integers and durations always floats (0.0).
// Readers never throw: anything that is not the expected shape is skipped or
// read as none.
//
// All functions are pure and safe from any thread.
//
//   auto text = wire::subscribe_datarefs(plan.subscriptions);
//   if (auto frame = wire::read_frame(message)) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::sim_xplane {

// What one dataref element yields: a number, or none when it is not a number
// the connector can use.
using RawValue = std::optional<double>;

// One element of the dataref subscription: the id and the element indexes to
// subscribe (ascending, distinct; empty for the whole dataref).
struct DatarefSubscription {
  std::uint64_t id = 0;
  std::vector<std::uint32_t> indexes;
  bool operator==(const DatarefSubscription&) const = default;
};

// One incoming socket frame that carries information.
struct IncomingFrame {
  struct Result {
    std::uint64_t req_id = 0;
    bool success = false;
    std::optional<std::string> error;
    bool operator==(const Result&) const = default;
  };
  struct DatarefUpdates {
    std::vector<std::pair<std::uint64_t, std::vector<RawValue>>> updates;
    bool operator==(const DatarefUpdates&) const = default;
  };
  struct CommandUpdates {
    std::vector<std::pair<std::uint64_t, bool>> updates;  // (command id, active)
    bool operator==(const CommandUpdates&) const = default;
  };

  std::variant<Result, DatarefUpdates, CommandUpdates> frame;
  bool operator==(const IncomingFrame&) const = default;
};

namespace wire {

// The socket request ids fixed for the two subscriptions; command messages
// count up from FIRST_COMMAND_REQ_ID in each session.
inline constexpr std::uint64_t DATAREF_SUBSCRIPTION_REQ_ID = 1;
inline constexpr std::uint64_t COMMAND_SUBSCRIPTION_REQ_ID = 2;
inline constexpr std::uint64_t FIRST_COMMAND_REQ_ID = 3;

// {"params":{"datarefs":[{"id":5},{"id":6,"index":2},{"id":7,"index":[0,4]}]},"req_id":1,...}
std::string subscribe_datarefs(std::span<const DatarefSubscription> datarefs);
// {"params":{"commands":[{"id":7},...]},"req_id":2,"type":"command_subscribe_is_active"}
std::string subscribe_commands(std::span<const std::uint64_t> command_ids);
// One command with "is_active" true and the duration as a float.
std::string set_command_active(std::uint64_t req_id, std::uint64_t command_id, double seconds);

// The frame a text message holds, or none when it is to be ignored.
std::optional<IncomingFrame> read_frame(std::string_view text);
// (id, raw values) per member of a "data" object, in byte order of the names;
// members whose name is not an id are skipped. Empty for a non-object.
std::vector<std::pair<std::uint64_t, std::vector<RawValue>>> read_dataref_updates(
    const nlohmann::json& data);
// (id, active) per member whose name is an id and whose value is a boolean.
std::vector<std::pair<std::uint64_t, bool>> read_command_updates(const nlohmann::json& data);

// One or more decimal digits, optionally after a single "+", fitting 64
// unsigned bits; anything else is none.
std::optional<std::uint64_t> parse_id(std::string_view text);

// The REST bodies: {"data":value} for a value write (a whole number as an
// integer, -0 as 0, otherwise the shortest float) and {"duration":seconds}.
std::string value_body(double value);
std::string duration_body(double seconds);

using QueryPair = std::pair<std::string, std::string>;

// "?name=value&..." encoded as application/x-www-form-urlencoded (letters,
// digits and *-._ stay, a blank becomes +, every other byte %XX); the empty
// text for no pairs.
std::string encode_query(std::span<const QueryPair> pairs);

}  // namespace wire

// One raw value per element of a list, else a list of one raw value.
std::vector<RawValue> decode_dataref_values(const nlohmann::json& value);
// A number as a double; a base64 text of a data dataref as its base-37 packed
// identifier (0 for an empty one); anything else none.
RawValue decode_dataref_value(const nlohmann::json& value);

// Strict standard base64 (RFC 4648 alphabet, canonical "=" padding, zero
// trailing bits); none for anything else. The empty text gives no bytes.
std::optional<std::string> decode_base64(std::string_view text);

// The text with Unicode white space cut from both ends. REQUIRES: valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The (name, id) pairs of an id list answer, in answer order: the elements of
// its "data" list whose "name" is a text and whose "id" is an unsigned whole
// number. Empty for a body that is not JSON or has no "data" list.
std::vector<std::pair<std::string, std::uint64_t>> parse_id_list(std::string_view body);

// "v12" -> 12: a JSON text "v" then one or more digits, optionally after a
// single "+", fitting 32 unsigned bits; anything else none.
std::optional<std::uint32_t> parse_api_version(const nlohmann::json& value);
// The largest of `first` and `rest`.
std::uint32_t max_api_version(std::uint32_t first, std::span<const std::uint32_t> rest);

}  // namespace vantrel::sim_xplane
