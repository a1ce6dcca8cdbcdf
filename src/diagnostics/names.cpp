/*
 * Hides paired-device names in archive text by replacing each whole-word occurrence with "device
 * N". The constructor orders the names longest first. replace_segment splits a segment into units:
 * UTF-8 characters, and inside JSON strings also escape sequences. It finds byte matches of each
 * name and keeps those that start and end on unit boundaries, cross no escape and have no letter
 * or digit beside them. It then splices the labels in. in_text treats the whole text as one
 * segment; in_json sends only string values, never keys, through replace_segment.
 */
#include "diagnostics/names.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "core/support.hpp"

namespace vantrel::diagnostics {

namespace {

// The word classes of one fixed locale, never the process's: the same text
// must give the same archive wherever the service runs.
locale_t utf8_ctype() {
  // Created once. If the locale cannot be made, the handle is null, and every non-ASCII character
  // then counts as not alphanumeric.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool is_alnum_cp(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Decodes the (valid) UTF-8 character at `i`; sets its length.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // n comes from the lead byte. A stray continuation byte counts as a one-byte character, and n is
  // cut short at the end of the text. Example: E2 82 AC gives n = 3 and (0x2<<12)|(0x02<<6)|0x2C =
  // 0x20AC.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = s.size() - i;
  char32_t cp = n == 1 ? b : b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of a segment: a UTF-8 character, or (inside a JSON string)
// one escape sequence, which a name never matches across.
struct Unit {
  std::uint32_t start;
  std::uint32_t len;
  char32_t cp;
  bool escape;
};

std::vector<Unit> units_of(std::string_view seg, bool json_escapes) {
  std::vector<Unit> out;
  out.reserve(seg.size());
  for (std::size_t i = 0; i < seg.size();) {
    if (json_escapes && seg[i] == '\\' && i + 1 < seg.size()) {
      std::size_t len = 2;
      char32_t cp = static_cast<unsigned char>(seg[i + 1]);
      if (seg[i + 1] == 'u' && i + 6 <= seg.size()) {
        int v = 0;
        bool ok = true;
        for (std::size_t k = 2; k < 6; ++k) {
          int h = hex_value(seg[i + k]);
          ok = ok && h >= 0;
          v = v * 16 + std::max(h, 0);
        }
        if (ok) {
          len = 6;
          cp = static_cast<char32_t>(v);
        }
      } else if (seg[i + 1] != '"' && seg[i + 1] != '\\' && seg[i + 1] != '/') {
        cp = ' ';  // \n, \t and the like: white space
      }
      out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(len), cp, true});
      i += len;
      continue;
    }
    std::size_t len;
    char32_t cp = decode_utf8(seg, i, len);
    out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(len), cp, false});
    i += len;
  }
  return out;
}

// A matched byte range [start, end) and the index in order_ whose label replaces it.
struct Span {
  std::size_t start, end;
  std::size_t label;
};

}  // namespace

// Names keep list order, so a device's number is its place among the entries that have a string
// name.
std::vector<std::string> device_names(const nlohmann::json& device_list) {
  std::vector<std::string> names;
  if (!device_list.is_array()) return names;
  for (const auto& d : device_list) {
    if (!d.is_object()) continue;
    auto it = d.find("name");
    if (it != d.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

NameReplacer::NameReplacer(const std::vector<std::string>& names) {
  std::vector<std::size_t> positions;
  for (std::size_t p = 0; p < names.size(); ++p)
    if (!core::support::trim_white(names[p]).empty()) positions.push_back(p);
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return names[a].size() > names[b].size(); });
  for (std::size_t p : positions)
    order_.push_back(
        {std::string(core::support::trim_white(names[p])), "device " + std::to_string(p + 1)});
}

std::string NameReplacer::replace_segment(std::string_view seg, bool json_escapes) const {
  // Cheap test first: most texts hold none of the names.
  bool any = false;
  for (const auto& c : order_) any = any || seg.find(c.needle) != std::string_view::npos;
  if (!any) return std::string(seg);

  std::vector<Unit> units = units_of(seg, json_escapes);
  // unit_at[b]: index of the unit starting at byte b, or -1 inside a unit.
  std::vector<std::int32_t> unit_at(seg.size() + 1, -1);
  for (std::size_t k = 0; k < units.size(); ++k)
    unit_at[units[k].start] = static_cast<std::int32_t>(k);
  // The end of the segment maps to one past the last unit, so a match ending there passes the
  // boundary test.
  unit_at[seg.size()] = static_cast<std::int32_t>(units.size());
  std::vector<bool> claimed(seg.size(), false);
  std::vector<Span> spans;

  for (std::size_t ci = 0; ci < order_.size(); ++ci) {
    const std::string& needle = order_[ci].needle;
    std::size_t from = 0;
    while (true) {
      std::size_t at = seg.find(needle, from);
      if (at == std::string_view::npos) break;
      std::size_t end = at + needle.size();
      std::int32_t first = unit_at[at];
      std::int32_t after = unit_at[end];
      bool ok = first >= 0 && after >= 0;
      for (std::int32_t k = first; ok && k < after; ++k) ok = !units[k].escape;
      // The units just before and after a match must not be letters or digits. With "Pad" as
      // device 1, "iPad Pad," becomes "iPad device 1,".
      if (ok && first > 0) ok = !is_alnum_cp(units[first - 1].cp);
      if (ok && static_cast<std::size_t>(after) < units.size()) ok = !is_alnum_cp(units[after].cp);
      for (std::size_t b = at; ok && b < end; ++b) ok = !claimed[b];
      if (!ok) {
        // A rejected match retries one byte later, so a valid occurrence that overlaps it is still
        // found.
        from = at + 1;
        continue;
      }
      std::fill(claimed.begin() + static_cast<std::ptrdiff_t>(at),
                claimed.begin() + static_cast<std::ptrdiff_t>(end), true);
      spans.push_back({at, end, ci});
      from = end;
    }
  }
  if (spans.empty()) return std::string(seg);
  // Spans are found name by name, so they are sorted by position before splicing; claimed keeps
  // them from overlapping.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::string out;
  out.reserve(seg.size());
  std::size_t pos = 0;
  for (const auto& s : spans) {
    out.append(seg.substr(pos, s.start - pos));
    out += order_[s.label].label;
    pos = s.end;
  }
  out.append(seg.substr(pos));
  return out;
}

std::string NameReplacer::in_text(std::string_view text) const {
  if (empty()) return std::string(text);
  return replace_segment(text, false);
}

std::string NameReplacer::in_json(std::string_view text) const {
  if (empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    // A string token: find its closing quote.
    std::size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    if (j >= text.size()) {
      // Unterminated: not a string value, left as it is.
      out.append(text.substr(i));
      break;
    }
    // A string is a key when the next byte that is not white space is a colon. Keys are copied as
    // they are, so member names never change.
    std::size_t k = j + 1;
    while (k < text.size() &&
           (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n'))
      ++k;
    bool is_key = k < text.size() && text[k] == ':';
    out += '"';
    std::string_view content = text.substr(i + 1, j - i - 1);
    if (is_key)
      out.append(content);
    else
      out += replace_segment(content, true);
    out += '"';
    i = j + 1;
  }
  return out;
}

}  // namespace vantrel::diagnostics
