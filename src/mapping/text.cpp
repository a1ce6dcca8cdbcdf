/*
 * Implements the quoting and name checks declared in the header. quote, is_not_blank and
 * is_dataref_name walk the text one code point at a time through protocol's decoder. is_event_id
 * and is_command_name test raw bytes, so any byte of a non-ASCII character makes them fail.
 */
#include "mapping/text.hpp"

#include <fmt/format.h>

#include "protocol/text.hpp"

namespace vantrel::mapping::text {

using protocol::is_white_space;
using protocol::next_code_point;

std::string quote(std::string_view s) {
  std::string out;
  // Two bytes more for the quotes; escapes can still grow the string past this.
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    if (!next_code_point(s, pos, c)) {
      out += "\\u{fffd}";
      continue;
    }
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Copies the code point's original bytes from start to pos rather than re-encoding c.
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

bool is_not_blank(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    // Returns at the first code point that is not white space or that fails to decode.
    if (!next_code_point(s, pos, c) || !is_white_space(c)) return true;
  }
  return false;
}

bool is_event_id(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_command_name(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == '-' || ch == '/';
    if (!ok) return false;
  }
  return true;
}

bool is_dataref_name(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    // Undecodable bytes never refuse the name; only a decoded white-space code point does.
    if (next_code_point(s, pos, c) && is_white_space(c)) return false;
  }
  return true;
}

}  // namespace vantrel::mapping::text
