#include "core/scrub.hpp"

#include <cstdlib>
#include <optional>

#include "protocol/json.hpp"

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

// A user name in a Linux path: ASCII letters, digits, ".", "_", "-" and any
// character outside ASCII.
bool is_linux_name_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return is_alpha(c) || is_digit(c) || c == '.' || c == '_' || c == '-' || b >= 0x80;
}

std::size_t linux_name_end(std::string_view t, std::size_t from) {
  while (from < t.size() && is_linux_name_byte(t[from])) ++from;
  return from;
}

// The home folder split into the part before its last folder (with the
// trailing "/") and that folder's name; empty when it does not qualify.
struct Home {
  std::string parent;
  std::string name;
};

Home split_home(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home[0] != '/' || !protocol::is_valid_utf8(home)) return {};
  std::size_t slash = home.rfind('/');
  std::string_view name = home.substr(slash + 1);
  std::string_view parent = home.substr(0, slash + 1);
  // Two folders at least: "/x/name".
  if (name.empty() || parent.size() < 3) return {};
  if (linux_name_end(name, 0) != name.size()) return {};
  return {std::string(parent), std::string(name)};
}

const Home& process_home() {
  static const Home home = [] {
    const char* h = std::getenv("HOME");
    return h == nullptr ? Home{} : split_home(h);
  }();
  return home;
}

std::string scrub_linux_homes(std::string_view t, const Home& home) {
  constexpr std::string_view HOME_ROOT = "/home/";
  if (t.find(HOME_ROOT) == std::string_view::npos &&
      (home.name.empty() || t.find(home.parent) == std::string_view::npos))
    return std::string(t);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '/') {
      if (t.substr(i, HOME_ROOT.size()) == HOME_ROOT) {
        std::size_t start = i + HOME_ROOT.size();
        std::size_t end = linux_name_end(t, start);
        if (end > start) {
          out.append(HOME_ROOT);
          out += "<user>";
          i = end;
          continue;
        }
      }
      if (!home.name.empty() && t.substr(i, home.parent.size()) == home.parent) {
        std::size_t start = i + home.parent.size();
        std::size_t end = linux_name_end(t, start);
        if (t.substr(start, end - start) == home.name) {
          out.append(home.parent);
          out += "<user>";
          i = end;
          continue;
        }
      }
    }
    out += t[i++];
  }
  return out;
}

std::string scrub_with(std::string_view text, const Home& home) {
  std::string pass1 = scrub_linux_homes(scrub_profiles(text), home);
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
  return scrub_with(text, process_home());
}

std::string scrub(std::string_view text, std::string_view home) {
  return scrub_with(text, split_home(home));
}

}  // namespace vantrel::core::diagnostics
