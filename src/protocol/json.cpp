/*
 * Checks and repairs UTF-8 and writes JSON pieces by appending to a caller's string.
 * sequence_length is the one decoder: is_valid_utf8 stops at the first ill-formed sequence,
 * utf8_repair swaps each maximal ill-formed subpart for one U+FFFD, and append_string picks
 * between them before escaping. Numbers go through std::to_chars; non-finite floats become null,
 * and now_ms gives 0 for clock times before the epoch.
 */
#include "protocol/json.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>

namespace vantrel::protocol {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at the start of `s`, or 0 when the
// sequence is ill-formed; `consumed` is then the length of its maximal
// ill-formed subpart (at least 1), the bytes one U+FFFD stands for.
std::size_t sequence_length(std::string_view s, std::size_t& consumed) {
  // Needs a non-empty `s`; both callers pass text.substr(pos) only while pos < size.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // Lead bytes 0xC0, 0xC1, continuation bytes 0x80..0xBF and 0xF5 and above fall to the else
  // branch and count as one bad byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < need; ++i) {
    if (i >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    // Only the second byte has a narrowed range; later bytes take the plain continuation range.
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (i == need) return need;
  // For "\xE2\x82" at the end of the text the loop stops at i == 2, so both bytes become one
  // U+FFFD. For "\xE2A" it stops at i == 1, and 'A' is decoded on the next pass.
  consumed = i;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t consumed = 0;
    std::size_t n = sequence_length(text.substr(pos), consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t consumed = 0;
    std::size_t n = sequence_length(text.substr(pos), consumed);
    if (n) {
      out.append(text.substr(pos, n));
      pos += n;
    } else {
      out.append(REPLACEMENT);
      // consumed is at least 1 here, so the loop always moves forward.
      pos += consumed;
    }
  }
  return out;
}

std::string format_plain(double value) {
  // Fixed notation of 5e-324 takes 326 characters.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "nan";  // unreachable with this buffer
  return std::string(buf, res.ptr);
}

std::int64_t now_ms() {
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch gives 0, not a negative time.
  return since.count() < 0 ? 0 : static_cast<std::int64_t>(since.count());
}

void append_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Keeps the sign of zero and a ".0" so the value still reads as a float.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    // Fixed notation without a precision is the shortest round-trip digits
    // placed around the point: one call, no reassembly (large reply bodies
    // write thousands of coordinates).
    char fixed[64];
    auto res = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
    std::string_view text(fixed, static_cast<std::size_t>(res.ptr - fixed));
    out += text;
    // For 2.0, to_chars writes "2" and ".0" is added, giving "2.0".
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Scientific form gives the shortest round-trip digits: d[.ddd]e±XX.
  char buf[64];
  // For 1.5e-7 to_chars gives "1.5e-07"; the digits "15" and the exponent -7 are written back as
  // "1.5e-7". For 1e20 the "+" and zeros go, giving "1e20".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  append_int(out, exp);
}

void append_int(std::string& out, std::int64_t value) {
  // 24 bytes hold the longest 64-bit value, 20 characters with a sign.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

namespace {
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
          out += "\\u00";
          out += HEX[b >> 4];
          out += HEX[b & 0xF];
        } else {
          out += c;
        }
      }
    }
  }
}
}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Repairing before escaping keeps the quoted text valid UTF-8 even when the input is not.
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_repair(text));
  }
  out += '"';
}

}  // namespace vantrel::protocol
