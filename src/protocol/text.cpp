#include "protocol/text.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace vantrel::protocol {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;  // the eleven spaces of the 2000 block
  }
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool next_code_point(std::string_view s, std::size_t& pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    out = b0;
    ++pos;
    return true;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return false;
  }
  if (pos + len > s.size()) {
    ++pos;
    return false;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return false;
  }
  out = cp;
  pos += len;
  return true;
}

namespace {

bool is_ascii_white(unsigned char b) {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20;
}

// Length of the white-space code point at `pos`, or 0 when there is none.
std::size_t white_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) return is_ascii_white(b) ? 1 : 0;
  std::size_t next = pos;
  char32_t c = 0;
  if (!next_code_point(s, next, c) || !is_white_space(c)) return 0;
  return next - pos;
}

// Length of the white-space code point that ends just before `end`, or 0.
std::size_t white_before(std::string_view s, std::size_t end) {
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return is_ascii_white(last) ? 1 : 0;
  // White space outside ASCII is two or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    std::size_t pos = end - len;
    char32_t c = 0;
    if (next_code_point(s, pos, c) && pos == end) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = white_at(text, start);
    if (n == 0) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    const std::size_t n = white_before(text.substr(start), end - start);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(start, end - start);
}

void split_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t pos = 0;
  std::size_t field = std::string_view::npos;  // start of the open field
  while (pos < line.size()) {
    const auto b = static_cast<unsigned char>(line[pos]);
    std::size_t white = 0;
    if (b < 0x80) {
      // Data files are almost all ASCII: no decoding on this path.
      white = is_ascii_white(b) ? 1 : 0;
    } else {
      white = white_at(line, pos);
    }
    if (white != 0) {
      if (field != std::string_view::npos) {
        out.push_back(line.substr(field, pos - field));
        field = std::string_view::npos;
      }
      pos += white;
    } else {
      if (field == std::string_view::npos) field = pos;
      ++pos;
    }
  }
  if (field != std::string_view::npos) out.push_back(line.substr(field));
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  split_fields(line, out);
  return out;
}

std::optional<double> parse_float(std::string_view text) {
  // from_chars takes a "-" but not a "+": allow one sign of either kind.
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // from_chars reads "nan(chars)" as a NaN; no other float form has a "(".
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtod gives the inf or 0 with
    // its sign that a standard parser reads (the text is already checked).
    std::string copy(body);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc{}) return std::nullopt;
  return value;
}

std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace vantrel::protocol
