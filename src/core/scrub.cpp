#include "core/scrub.hpp"

namespace vantrel::core::diagnostics {

namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_sep(char c) {
  return c == '/' || c == '\\';
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_word_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '/' || c == '_';
}
// Characters that end a user name in a profile path.
bool ends_name(char c) {
  switch (c) {
    case '\\':
    case '/':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '|':
    case '\r':
    case '\n':
      return true;
    default:
      return false;
  }
}

// "X:\Users\" (either separator, "users" in any case) at p; needs 9 bytes.
bool profile_prefix_at(std::string_view t, std::size_t p) {
  if (!is_alpha(t[p]) || t[p + 1] != ':' || !is_sep(t[p + 2]) || !is_sep(t[p + 8])) return false;
  constexpr std::string_view USERS = "users";
  for (std::size_t k = 0; k < USERS.size(); ++k)
    if (lower(t[p + 3 + k]) != USERS[k]) return false;
  return true;
}

std::string scrub_profiles(std::string_view t) {
  constexpr std::size_t PREFIX = 9;
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (t.size() - i >= PREFIX) {
    std::size_t p = i;
    while (p + PREFIX <= t.size() && !profile_prefix_at(t, p)) ++p;
    if (p + PREFIX > t.size()) break;
    out.append(t.substr(i, p + PREFIX - i));
    std::size_t end = p + PREFIX;
    while (end < t.size() && !ends_name(t[end])) ++end;
    if (end > p + PREFIX) out += "<user>";
    i = end;
  }
  out.append(t.substr(i));
  return out;
}

}  // namespace

std::string_view scrub_word(std::string_view w) {
  bool all_hex = true, digit = false, letter = false, slash = false;
  for (char c : w) {
    all_hex = all_hex && is_hex(c);
    digit = digit || is_digit(c);
    letter = letter || is_alpha(c);
    slash = slash || c == '/';
  }
  if (w.size() >= 24 && all_hex) return REMOVED;
  if (w.size() >= 32 && digit && letter && !slash) return REMOVED;
  return w;
}

std::string scrub(std::string_view text) {
  std::string pass1 = scrub_profiles(text);
  std::string out;
  out.reserve(pass1.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= pass1.size(); ++i) {
    if (i < pass1.size() && is_word_char(pass1[i])) continue;
    if (i > start) out.append(scrub_word(std::string_view(pass1).substr(start, i - start)));
    if (i < pass1.size()) out += pass1[i];
    start = i + 1;
  }
  return out;
}

}  // namespace vantrel::core::diagnostics
