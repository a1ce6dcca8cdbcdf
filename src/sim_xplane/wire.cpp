/*
 * Builds the JSON text messages sent over the simulator's web socket, the REST value and duration
 * bodies and URL queries, and reads incoming socket frames and id-list answers back into plain
 * structs. Senders append members by hand in a fixed order through the json_detail append helpers,
 * while readers parse with the non-throwing nlohmann parse and skip each member of the wrong
 * shape. read_frame routes update frames to read_dataref_updates or read_command_updates, which
 * key each member on parse_id and hand its value to decode_dataref_values. A text dataref value
 * goes through decode_base64, trim_unicode and the ID37 alphabet to become a number.
 */
#include "sim_xplane/wire.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include <array>
#include <cmath>
#include <limits>

#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace vantrel::sim_xplane {

using protocol::Json;
namespace jd = protocol::json_detail;

namespace wire {
namespace {

// Opens an element object with its id but leaves it unclosed, so callers can append more members
// before writing the closing brace.
void append_id_member(std::string& out, std::uint64_t id) {
  out += "{\"id\":";
  jd::append_uint(out, id);
}

// Accepts an optional single '+', then one or more ASCII digits; a lone '+', a '-' or a blank
// gives none, and for uint64_t "18446744073709551615" passes while "18446744073709551616" is none.
template <class Digits>
std::optional<Digits> parse_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Digits n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<Digits>(c - '0');
    // Written as max minus d, then divided, so the test itself cannot overflow: n*10+d fits only
    // when n is at most (max-d)/10 in whole numbers.
    if (n > (std::numeric_limits<Digits>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::string subscribe_datarefs(std::span<const DatarefSubscription> datarefs) {
  std::string out = "{\"params\":{\"datarefs\":[";
  // The flag puts a comma before every element but the first; an empty span yields an empty
  // "datarefs" list.
  bool first = true;
  for (const auto& d : datarefs) {
    if (!first) out += ',';
    first = false;
    append_id_member(out, d.id);
    // One index is written as a bare number and several as a list; with none, "index" is left out
    // so the whole dataref is subscribed.
    if (d.indexes.size() == 1) {
      out += ",\"index\":";
      jd::append_uint(out, d.indexes.front());
    } else if (d.indexes.size() > 1) {
      out += ",\"index\":[";
      for (std::size_t i = 0; i < d.indexes.size(); ++i) {
        if (i > 0) out += ',';
        jd::append_uint(out, d.indexes[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += "]},\"req_id\":";
  // The fixed req_id lets the answering "result" frame be matched to this subscription.
  jd::append_uint(out, DATAREF_SUBSCRIPTION_REQ_ID);
  out += ",\"type\":\"dataref_subscribe_values\"}";
  return out;
}

std::string subscribe_commands(std::span<const std::uint64_t> command_ids) {
  std::string out = "{\"params\":{\"commands\":[";
  bool first = true;
  for (auto id : command_ids) {
    if (!first) out += ',';
    first = false;
    // Command elements carry only the id, so the object is closed right after it.
    append_id_member(out, id);
    out += '}';
  }
  out += "]},\"req_id\":";
  jd::append_uint(out, COMMAND_SUBSCRIPTION_REQ_ID);
  out += ",\"type\":\"command_subscribe_is_active\"}";
  return out;
}

// Always one command with is_active true; seconds goes through append_float so it stays a float
// even when whole, and req_id comes from the caller's running count.
std::string set_command_active(std::uint64_t req_id, std::uint64_t command_id, double seconds) {
  std::string out = "{\"params\":{\"commands\":[{\"duration\":";
  jd::append_float(out, seconds);
  out += ",\"id\":";
  jd::append_uint(out, command_id);
  out += ",\"is_active\":true}]},\"req_id\":";
  jd::append_uint(out, req_id);
  out += ",\"type\":\"command_set_is_active\"}";
  return out;
}

std::optional<IncomingFrame> read_frame(std::string_view text) {
  // The parser stops at a NUL byte as if the text ended there.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Passing false turns off exceptions: bad JSON becomes a discarded value, which the next check
  // turns into none.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  const auto& kind = type->get_ref<const std::string&>();

  // Both update kinds need a "data" object; a frame of either kind without one is ignored rather
  // than read as empty.
  if (kind == "command_update_is_active" || kind == "dataref_update_values") {
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_object()) return std::nullopt;
    if (kind == "command_update_is_active") {
      return IncomingFrame{IncomingFrame::CommandUpdates{read_command_updates(*data)}};
    }
    return IncomingFrame{IncomingFrame::DatarefUpdates{read_dataref_updates(*data)}};
  }
  if (kind != "result") return std::nullopt;

  IncomingFrame::Result result;
  // Missing or wrong-typed members keep the defaults, req_id 0 and success false; a negative or
  // fractional req_id counts as missing.
  if (auto it = doc.find("req_id"); it != doc.end() && it->is_number_unsigned()) {
    result.req_id = it->get<std::uint64_t>();
  }
  if (auto it = doc.find("success"); it != doc.end() && it->is_boolean()) {
    result.success = it->get<bool>();
  }
  // A present "error_message" decides alone, even when it is not a text.
  auto error = doc.find("error_message");
  // Only a text is stored, so a numeric error_code on its own also leaves error empty.
  if (error == doc.end()) error = doc.find("error_code");
  if (error != doc.end() && error->is_string()) result.error = error->get<std::string>();
  return IncomingFrame{std::move(result)};
}

std::vector<std::pair<std::uint64_t, std::vector<RawValue>>> read_dataref_updates(
    const Json& data) {
  std::vector<std::pair<std::uint64_t, std::vector<RawValue>>> out;
  if (!data.is_object()) return out;
  // Object members iterate in byte order of their names: "+13" < "12" < "9".
  for (auto it = data.begin(); it != data.end(); ++it) {
    // Names that parse_id rejects, such as "-3" or "a1", are skipped; each kept member gives one
    // pair even when all its values are none.
    if (auto id = parse_id(it.key())) out.emplace_back(*id, decode_dataref_values(it.value()));
  }
  return out;
}

std::vector<std::pair<std::uint64_t, bool>> read_command_updates(const Json& data) {
  std::vector<std::pair<std::uint64_t, bool>> out;
  if (!data.is_object()) return out;
  for (auto it = data.begin(); it != data.end(); ++it) {
    auto id = parse_id(it.key());
    // A member is kept only when its name is an id and its value a JSON boolean; 1 or "true" are
    // dropped.
    if (id && it.value().is_boolean()) out.emplace_back(*id, it.value().get<bool>());
  }
  return out;
}

std::optional<std::uint64_t> parse_id(std::string_view text) {
  return parse_digits<std::uint64_t>(text);
}

std::string value_body(double value) {
  std::string out = "{\"data\":";
  // Whole numbers travel as integers so that integer datarefs take them;
  // the bound keeps the cast defined (written values are small anyway).
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    jd::append_int(out, static_cast<std::int64_t>(value));  // -0 becomes 0
  } else {
    // Fractions, magnitudes of 9e15 or more and non-finite values take the float path; for example
    // 2.5 gives {"data":2.5} while 3.0 gives {"data":3}.
    jd::append_float(out, value);
  }
  out += '}';
  return out;
}

std::string duration_body(double seconds) {
  std::string out = "{\"duration\":";
  // Unlike value_body, the duration always goes through append_float, so whole seconds are not
  // written as integers.
  jd::append_float(out, seconds);
  out += '}';
  return out;
}

std::string encode_query(std::span<const QueryPair> pairs) {
  namespace urls = boost::urls;
  // Letters, digits and the four marks "*-._" stay as they are; the blank becomes '+' through
  // space_as_plus and every other byte is percent-encoded.
  static constexpr auto unreserved = urls::grammar::alnum_chars + urls::grammar::lut_chars("*-._");
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The first pair gets '?' because out is still empty then, each later one '&'; for example the
    // pair ("a b", "x/y") gives "?a+b=x%2Fy".
    out += out.empty() ? '?' : '&';
    out += urls::encode(name, unreserved, opts);
    out += '=';
    out += urls::encode(value, unreserved, opts);
  }
  return out;
}

}  // namespace wire

namespace {

// Decodes one code point of valid UTF-8 at `i`; gives it and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  // The lead byte fixes the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
  // otherwise four; its payload bits are masked and each continuation byte adds six bits.
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // The bound on i + k stops reads past the end of a cut-off sequence; the returned length can
  // then exceed what is left, which the callers clamp.
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  return {cp, len};
}

// 36 symbols, each counted as its position plus one in base 37, so 0 is left for an empty
// identifier.
constexpr std::string_view ID37_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    // Leading code points are dropped while protocol::is_white_space accepts them; the min keeps a
    // cut-off last sequence from overrunning the view.
    auto [cp, len] = decode_at(text, 0);
    if (!protocol::is_white_space(cp)) break;
    text.remove_prefix(std::min(len, text.size()));
  }
  while (!text.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, so a
    // multi-byte blank is tested and cut as a whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(text, start);
    if (!protocol::is_white_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // A 256-entry lookup built at compile time: each alphabet symbol maps to its 6-bit value, every
  // other byte, '=' included, to -1.
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
  }();

  // Only whole groups of four symbols are accepted, so a 6-symbol text is none.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two trailing '=' count as padding; any '=' further in stays in the data part and fails
  // the lookup, so "====" is none.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_len = text.size() - padding;
  std::uint32_t acc = 0;
  // Symbols collect in acc, and every fourth one flushes 24 bits as three bytes, high byte first;
  // eight symbols without padding give six bytes.
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;  // also a "=" before the end
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
    }
  }
  if (padding == 2) {  // two symbols carry one byte and four zero bits
    if ((acc & 0x0F) != 0) return std::nullopt;
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (padding == 1) {  // three symbols carry two bytes and two zero bits
    if ((acc & 0x03) != 0) return std::nullopt;
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::vector<RawValue> decode_dataref_values(const Json& value) {
  std::vector<RawValue> out;
  // A JSON array gives one value per element in order and an empty array an empty list; anything
  // else, objects included, gives a list of one.
  if (value.is_array()) {
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(decode_dataref_value(item));
  } else {
    out.push_back(decode_dataref_value(value));
  }
  return out;
}

RawValue decode_dataref_value(const Json& value) {
  // Unsigned is tested before signed since both report as integers; values above 2^53 may round
  // when turned into double.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;

  // A text value is read as base64-packed identifier bytes: cut at the first NUL, checked as
  // UTF-8, trimmed, then at most eight symbols; "A1" gives 11*37 + 2 = 409.
  auto bytes = decode_base64(value.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  std::string_view id = *bytes;
  id = id.substr(0, id.find('\0'));
  if (!protocol::is_valid_utf8(id)) return std::nullopt;
  id = trim_unicode(id);
  if (id.size() > 8) return std::nullopt;
  std::uint64_t n = 0;  // at most 37^8 - 1, exact as a double
  for (char c : id) {
    // Only digits and uppercase letters are found, so lowercase letters or inner blanks give none.
    auto pos = ID37_ALPHABET.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    // Each symbol counts its position plus one, so "0" is 1 and "00" is 38, keeping texts of
    // different lengths apart.
    n = n * 37 + pos + 1;
  }
  return static_cast<double>(n);
}

std::vector<std::pair<std::string, std::uint64_t>> parse_id_list(std::string_view body) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (body.find('\0') != std::string_view::npos) return out;  // the parser would stop there
  Json doc = Json::parse(body, nullptr, false);
  // A body that is not an object or lacks a "data" list gives the empty result; bad elements
  // inside the list are skipped one by one and the rest keep their order.
  if (doc.is_discarded() || !doc.is_object()) return out;
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_array()) return out;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    auto name = item.find("name");
    auto id = item.find("id");
    if (name == item.end() || !name->is_string()) continue;
    // A negative, fractional or text id skips the element; a repeated name is kept as another
    // pair.
    if (id == item.end() || !id->is_number_unsigned()) continue;
    out.emplace_back(name->get<std::string>(), id->get<std::uint64_t>());
  }
  return out;
}

std::optional<std::uint32_t> parse_api_version(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // The leading 'v' is required in lowercase; "v+7" gives 7 because the rest goes through
  // parse_id.
  if (text.empty() || text.front() != 'v') return std::nullopt;
  auto n = wire::parse_id(text.substr(1));
  // Values that fit 64 but not 32 bits, such as "v4294967296", are none rather than cut down.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::uint32_t max_api_version(std::uint32_t first, std::span<const std::uint32_t> rest) {
  // With an empty rest the result is first itself.
  for (auto v : rest) first = std::max(first, v);
  return first;
}

}  // namespace vantrel::sim_xplane
