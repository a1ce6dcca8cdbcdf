/*
 * Implements the lookups and checks over the constant tables of the protocol catalogue.
 * Compile-time checks reject unnamed or inverted table rows. Key, command and write-rule lookups
 * are linear scans over those tables returning pointers into them, so no lookup allocates.
 * check_write_value finds the allow-list row, rejects non-finite values, then applies the row's
 * range, list or squawk rule.
 */
#include "protocol/catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "protocol/json.hpp"

namespace vantrel::protocol {

namespace {

// A short table fills its missing rows with empty names; catch that here
// rather than at the first lookup.
template <std::size_t N>
constexpr bool all_named(const std::array<KeySpec, N>& table) {
  // A row with min above max could never accept a value, so it fails the build too.
  for (const auto& row : table)
    if (row.name.empty() || row.unit.empty() || row.min > row.max) return false;
  return true;
}
static_assert(all_named(KEYS) && all_named(G1000_PFD_KEYS) && all_named(G1000_MFD_KEYS) &&
              all_named(G1000_PANEL_KEYS));
static_assert(std::none_of(COMMANDS.begin(), COMMANDS.end(), [](auto n) { return n.empty(); }));
static_assert(std::none_of(WRITE_ALLOW_LIST.begin(), WRITE_ALLOW_LIST.end(),
                           [](const WriteRow& r) { return r.key.empty(); }));

template <std::size_t N>
const KeySpec* find_in(const std::array<KeySpec, N>& table, std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Index i is the word for SimKind code i; the word lookups, code checks and conversions below all
// rely on this order.
constexpr std::array<std::string_view, 3> SIM_WORDS = {"xplane", "msfs", "demo"};

}  // namespace

std::string_view sim_kind_word(SimKind kind) {
  auto code = static_cast<std::uint8_t>(kind);
  // Codes 3 to 255 give an empty word instead of reading past the table.
  return code < SIM_WORDS.size() ? SIM_WORDS[code] : std::string_view{};
}

std::optional<SimKind> sim_kind_from_str(std::string_view text) {
  for (std::size_t i = 0; i < SIM_WORDS.size(); ++i)
    if (SIM_WORDS[i] == text) return static_cast<SimKind>(i);
  return std::nullopt;
}

std::optional<SimKind> sim_kind_from_code(std::uint8_t code) {
  if (code < SIM_WORDS.size()) return static_cast<SimKind>(code);
  return std::nullopt;
}

std::uint8_t sim_kind_code(std::optional<SimKind> kind) {
  return kind ? static_cast<std::uint8_t>(*kind) : NO_SIM;
}

std::string_view link_state_word(LinkState state) {
  switch (state) {
    case LinkState::Connecting:
      return "connecting";
    case LinkState::Connected:
      return "connected";
    case LinkState::Unavailable:
      return "unavailable";
    // Codes outside the named ones, such as a peer's stray byte, read as "not_running".
    default:
      return "not_running";
  }
}

std::string_view validity_word(Validity validity) {
  switch (validity) {
    case Validity::Unpowered:
      return "unpowered";
    case Validity::Failed:
      return "failed";
    case Validity::Unavailable:
      return "unavailable";
    default:
      return "ok";
  }
}

// A name in a G1000 table is found there first, before KEYS is searched.
const KeySpec* key_spec(std::string_view name) {
  if (auto* row = find_in(G1000_PFD_KEYS, name)) return row;
  if (auto* row = find_in(G1000_MFD_KEYS, name)) return row;
  if (auto* row = find_in(G1000_PANEL_KEYS, name)) return row;
  return find_in(KEYS, name);
}

bool is_g1000_key(std::string_view name) {
  return find_in(G1000_PFD_KEYS, name) || find_in(G1000_MFD_KEYS, name) ||
         find_in(G1000_PANEL_KEYS, name);
}

std::vector<std::string> g1000_command_names() {
  std::vector<std::string> names;
  names.reserve(G1000_COMMAND_COUNT);
  // Each name is the prefix plus the word: "g1000.pfd." with "direct" gives "g1000.pfd.direct". 65
  // + 65 + 12 + 1 names fill the reserved 143.
  for (auto word : G1000_KEY_WORDS) names.push_back(std::string(G1000_PFD_PREFIX) += word);
  for (auto word : G1000_KEY_WORDS) names.push_back(std::string(G1000_MFD_PREFIX) += word);
  for (auto word : G1000_MFD_EXTRA_WORDS) names.push_back(std::string(G1000_MFD_PREFIX) += word);
  names.emplace_back(G1000_DISPLAY_BACKUP);
  return names;
}

bool is_g1000_command(std::string_view name) {
  constexpr std::string_view prefix = "g1000.";
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view unit = rest.substr(0, dot);
  std::string_view tail = rest.substr(dot + 1);
  // Example: "g1000.mfd.ap_fd" is accepted through the MFD extra words, "g1000.pfd.ap_fd" is not,
  // and "g1000.audio" only accepts display_backup. A tail with another dot matches no word.
  if (unit == "audio") return tail == "display_backup";
  if (unit == "pfd") return contains(G1000_KEY_WORDS, tail);
  if (unit == "mfd")
    return contains(G1000_KEY_WORDS, tail) || contains(G1000_MFD_EXTRA_WORDS, tail);
  return false;
}

bool is_canonical_command(std::string_view name) {
  return is_g1000_command(name) || contains(COMMANDS, name);
}

const WriteRow* write_rule(std::string_view name) {
  for (const auto& row : WRITE_ALLOW_LIST)
    if (row.key == name) return &row;
  return nullptr;
}

namespace {

bool squawk_accepts(double value) {
  // Range first: converting a double outside int's range is undefined.
  if (!(value >= 0 && value <= 7777) || value != std::trunc(value)) return false;
  // Every decimal digit must be 0 to 7: 7700 and 1200 pass, 7780 fails on its 8, and 0 passes
  // because the loop never runs.
  for (int code = static_cast<int>(value); code > 0; code /= 10)
    if (code % 10 > 7) return false;
  return true;
}

bool rule_accepts(const WriteRule& rule, double value) {
  switch (rule.kind) {
    case WriteRule::Kind::Range:
      return rule.min <= value && value <= rule.max;
    case WriteRule::Kind::List:
      // Exact double equality: for the OFF_ON list 1.0 passes and 0.5 fails.
      return std::find(rule.values.begin(), rule.values.end(), value) != rule.values.end();
    case WriteRule::Kind::Squawk:
      return squawk_accepts(value);
  }
  return false;
}

}  // namespace

Result<double> check_write_value(std::string_view key, double value) {
  const WriteRow* row = write_rule(key);
  // An unknown key is refused before its value is looked at, so even NaN gets the allow-list
  // refusal.
  if (!row) return fail(std::string(REFUSAL_NOT_ALLOWED));
  if (!std::isfinite(value)) return fail(std::string(REFUSAL_NOT_A_NUMBER));
  // Example: 32.0 for "ind.baro_inhg" is outside 27.9 to 31.5 and gets a refusal naming the value
  // and the key.
  if (!rule_accepts(row->rule, value))
    return fail(fmt::format("{} is outside what {} accepts", format_plain(value), key));
  return value;
}

}  // namespace vantrel::protocol
