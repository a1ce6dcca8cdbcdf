// The project's JSON text writer and number formatting.
//
// Documents are nlohmann::json values (objects keep their keys in byte order);
// the text is always written by write_compact, never by dump(): dump() throws
// on invalid UTF-8 and its float output is neither shortest nor in our form.
//
// write_compact writes one line with no blanks. Floats use the shortest
// digits that read back as the same double, always with a fraction or an
// exponent (0.0, -0.0, 118.25, 0.00001, 1e16, 1.5e-7); integers are plain.
// Every string and key passes utf8_repair first, so any text that came from
// outside is written as valid UTF-8. Nothing here throws on any input.
//
// All functions are pure and safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::protocol {

using Json = nlohmann::json;

// `text` with each maximal ill-formed UTF-8 subpart replaced by U+FFFD (so a
// surrogate encoded as ED A0 80 gives three, a cut-off F0 9F 98 gives one).
// Use it wherever text from a peer or a program enters the service.
std::string utf8_repair(std::string_view text);
bool is_valid_utf8(std::string_view text);

// A plain decimal: the shortest digits that read back as the same double, no
// exponent, no fraction on whole numbers (1289, 27.89, 1e21 ->
// 1000000000000000000000). For texts shown to people.
std::string format_plain(double value);

// Milliseconds since 1970 from the system clock, 0 for a clock before 1970.
std::int64_t now_ms();

// Pieces of the writer for replies built straight into a string (large
// bodies where a document would cost more than the search behind them).
// Appends a float by the wire rules; a non-finite value is written as null.
void append_float(std::string& out, double value);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
// Appends `text` as a quoted JSON string, repaired and escaped.
void append_string(std::string& out, std::string_view text);

namespace json_detail {
using protocol::append_float;
using protocol::append_int;
using protocol::append_string;
using protocol::append_uint;

template <class BasicJson>
void append_value(std::string& out, const BasicJson& j) {
  using value_t = nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      append_int(out, j.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      append_uint(out, j.template get<std::uint64_t>());
      return;
    case value_t::number_float: {
      double v = j.template get<double>();
      // Callers map non-finite values first (values become "unavailable",
      // panel refs are cleaned on reading); null keeps the text valid JSON.
      assert(std::isfinite(v) && "non-finite float reached the JSON writer");
      append_float(out, v);
      return;
    }
    case value_t::string:
      append_string(out, *j.template get_ptr<const typename BasicJson::string_t*>());
      return;
    case value_t::binary:
      // Never built by this service; written as null rather than failing.
      out += "null";
      return;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      return;
    }
  }
}
}  // namespace json_detail

// The compact text of `doc`. Works for nlohmann::json (sorted keys) and
// nlohmann::ordered_json (insertion order). Recursive: callers bound the
// depth of documents that come from outside (read_panel_frame does).
template <class BasicJson>
std::string write_compact(const BasicJson& doc) {
  std::string out;
  json_detail::append_value(out, doc);
  return out;
}

}  // namespace vantrel::protocol
