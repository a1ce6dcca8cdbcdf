#include "core/scrub.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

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

// The end of a run of separators at `i` (npos when `t[i]` is none). "." folders
// inside the run belong to it: "C:\\Users\\ann" (the JSON text of a
// path), "C:\Users\\ann", "/home//ann" and "/home/./ann" name the same folder
// as their plain spelling.
std::size_t skip_separators(std::string_view t, std::size_t i, bool (*sep)(char)) {
  if (i >= t.size() || !sep(t[i])) return std::string_view::npos;
  for (;;) {
    while (i < t.size() && sep(t[i])) ++i;
    if (i + 1 < t.size() && t[i] == '.' && sep(t[i + 1])) {
      ++i;
      continue;
    }
    return i;
  }
}

// Where the user name starts when "X:\Users\" begins at p (any drive letter,
// "users" in any case, each separator a run as above); npos otherwise.
std::size_t profile_name_start(std::string_view t, std::size_t p) {
  if (!is_alpha(t[p]) || t[p + 1] != ':') return std::string_view::npos;
  std::size_t i = skip_separators(t, p + 2, is_sep);
  constexpr std::string_view USERS = "users";
  if (i == std::string_view::npos || t.size() - i < USERS.size()) return std::string_view::npos;
  for (std::size_t k = 0; k < USERS.size(); ++k)
    if (lower(t[i + k]) != USERS[k]) return std::string_view::npos;
  return skip_separators(t, i + USERS.size(), is_sep);
}

std::string scrub_profiles(std::string_view t) {
  // "X:\Users\" is the shortest spelling.
  constexpr std::size_t PREFIX = 9;
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (t.size() - i >= PREFIX) {
    std::size_t p = i;
    std::size_t start = std::string_view::npos;
    for (; p + PREFIX <= t.size(); ++p)
      if ((start = profile_name_start(t, p)) != std::string_view::npos) break;
    if (start == std::string_view::npos) break;
    out.append(t.substr(i, start - i));
    std::size_t end = start;
    while (end < t.size() && !ends_name(t[end])) ++end;
    if (end > start) out += "<user>";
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

bool is_slash(char c) {
  return c == '/';
}

// The end of `folders` spelled from `i` on, each behind a separator run, and
// of the run after the last one; npos when `t` does not spell them there.
std::size_t folders_end(std::string_view t, std::size_t i,
                        const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    i = skip_separators(t, i, is_slash);
    if (i == std::string_view::npos || t.substr(i, f.size()) != f) return std::string_view::npos;
    i += f.size();
  }
  return skip_separators(t, i, is_slash);
}

// The home folder as the folders above its last one ("." and empty ones left
// out, so any spelling of them matches) and that folder's name; empty when it
// does not qualify.
struct Home {
  std::vector<std::string> parent;
  std::string name;
};

Home split_home(std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.empty() || home[0] != '/' || !protocol::is_valid_utf8(home)) return {};
  std::size_t slash = home.rfind('/');
  std::string_view name = home.substr(slash + 1);
  if (name.empty() || linux_name_end(name, 0) != name.size()) return {};
  Home out;
  for (std::size_t i = 0; i < slash;) {
    std::size_t next = home.find('/', i);
    if (next > slash) next = slash;
    std::string_view folder = home.substr(i, next - i);
    if (!folder.empty() && folder != ".") out.parent.emplace_back(folder);
    i = next + 1;
  }
  // Two folders at least: "/x/name".
  if (out.parent.empty()) return {};
  out.name = std::string(name);
  return out;
}

const Home& process_home() {
  static const Home home = [] {
    const char* h = std::getenv("HOME");
    return h == nullptr ? Home{} : split_home(h);
  }();
  return home;
}

std::string scrub_linux_homes(std::string_view t, const Home& home) {
  static const std::vector<std::string> HOME_ROOT = {"home"};
  // Every match holds "/home" or the home folder's own name.
  if (t.find("/home") == std::string_view::npos &&
      (home.name.empty() || t.find(home.name) == std::string_view::npos))
    return std::string(t);
  std::string out;
  out.reserve(t.size());
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '/') {
      std::size_t start = folders_end(t, i, HOME_ROOT);
      if (start != std::string_view::npos) {
        std::size_t end = linux_name_end(t, start);
        if (end > start) {
          out.append(t.substr(i, start - i));
          out += "<user>";
          i = end;
          continue;
        }
      }
      start = home.name.empty() ? std::string_view::npos : folders_end(t, i, home.parent);
      if (start != std::string_view::npos) {
        std::size_t end = linux_name_end(t, start);
        if (t.substr(start, end - start) == home.name) {
          out.append(t.substr(i, start - i));
          out += "<user>";
          i = end;
          continue;
        }
      }
      // No match begins anywhere in this run of separators either: each of
      // its slashes spells the same run. Passing it whole keeps a long run
      // from being walked again from each of its slashes.
      const std::size_t end = skip_separators(t, i, is_slash);
      out.append(t.substr(i, end - i));
      i = end;
      continue;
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
