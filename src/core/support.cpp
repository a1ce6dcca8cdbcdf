/*
 * Implements the shared helpers over POSIX calls, OpenSSL and the protocol's text routines. The
 * file helpers call the system directly and turn errno into strerror text. write_replacing writes
 * a staging file, syncs it, closes it and then renames it over the target. parse_json screens the
 * text for a byte-order mark, NUL bytes and deep nesting before running nlohmann's parser, whose
 * callback flags non-finite floats. escape_for_log repairs UTF-8 first, so the private decoder
 * only sees well-formed sequences.
 */
#include "core/support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/json.hpp"
#include "protocol/text.hpp"
#include "rt/panic.hpp"

namespace vantrel::core::support {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 or an errno value. It tries mkdir first and recurses only on ENOENT. Example: with
// only "/a" present, making "/a/b/c" fails with ENOENT, so the function makes "/a/b" and then
// retries "c".
int make_dirs(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  // EEXIST counts as success only when the existing entry is a folder; a file with that name gives
  // ENOTDIR.
  if (err == EEXIST) return is_dir(dir) ? 0 : ENOTDIR;
  if (err != ENOENT) return err;
  fs::path parent = dir.parent_path();
  // Stops at an empty parent or at the root, whose parent is itself, so the recursion always ends.
  if (parent.empty() || parent == dir) return err;
  if (int perr = make_dirs(parent); perr != 0) return perr;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  err = errno;
  // The retry can still meet EEXIST, for instance when another creator made the folder in between;
  // the same folder test applies.
  if (err == EEXIST) return is_dir(dir) ? 0 : ENOTDIR;
  return err;
}

// Decodes the code point at `i` of valid UTF-8; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // The lead byte gives the length: 0xF0 and up is 4 bytes, 0xE0 and up is 3, otherwise 2.
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Clamps the length at the end of the text, so a cut-off sequence never reads past it.
  if (i + n > s.size()) n = s.size() - i;
  // Keeps the lead byte's payload bits, and each continuation byte adds 6 more. Example: "é" is C3
  // A9, and (0x03 << 6) | 0x29 gives U+00E9.
  char32_t cp = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  len = n;
  return cp;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Status ensure_data_dir(const fs::path& dir) {
  // An empty folder name stands for the working folder, which exists.
  if (dir.empty()) return {};
  // make_dirs returns an errno number, so its text comes from strerror here.
  if (int err = make_dirs(dir); err != 0) return fail(errno_text(err));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried, not reported.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path staging_path(const fs::path& path) {
  fs::path tmp = path;
  // Appends to the full name: "a.json" stages as "a.json.tmp".
  tmp += ".tmp";
  return tmp;
}

Status write_replacing(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write_replacing(path, bytes, staging_path(path), mode);
}

Status write_replacing(const fs::path& path, std::string_view bytes, const fs::path& tmp,
                       mode_t mode) {
  // open(O_CREAT) keeps the mode of a file that already exists; start afresh.
  // Its failure does not matter here: the open below reports what is wrong.
  (void)::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    // write may take only part of the bytes, so the loop continues from the count actually
    // written.
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the name points at it, or a power
  // cut could leave an empty file under the real name.
  if (::fdatasync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(errno_text(err));
  }
  if (::close(fd) != 0) return fail(errno_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // A UTF-8 byte-order mark at the start makes the text not JSON here, whatever follows it.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser takes a NUL byte for the end of the text and would accept
  // whatever came before it; no JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Our writer and the value walks are recursive: refuse deep nesting here.
  if (nesting_depth(text) > MAX_JSON_DEPTH) return std::nullopt;
  bool out_of_range = false;
  nlohmann::json::parser_callback_t check = [&out_of_range](int, nlohmann::json::parse_event_t ev,
                                                            nlohmann::json& value) {
    if (ev == nlohmann::json::parse_event_t::value && value.is_number_float() &&
        !std::isfinite(value.get<double>()))
      out_of_range = true;
    // Returning true keeps every value; the callback only records a non-finite float.
    return true;
  };
  // With exceptions turned off, a syntax error yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), check, false);
  if (doc.is_discarded() || out_of_range) return std::nullopt;
  return doc;
}

std::string_view trim_white(std::string_view text) {
  return protocol::trim_white(text);
}

std::string escape_for_log(std::string_view text, std::size_t cap) {
  // decode_at assumes valid UTF-8, so the text is repaired before it is walked.
  std::string repaired = protocol::utf8_repair(text);
  std::string_view s = repaired;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t c = decode_at(s, i, len);
    std::string piece;
    if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c == '\\') {
      piece = "\\\\";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      piece = buf;
    } else {
      piece.assign(s.substr(i, len));
    }
    // The cap is checked before each whole piece, so an escape is never split. The result may
    // exceed the cap by the three bytes of "…". Example: at 199 bytes with cap 200, a newline's
    // two-byte "\n" ends the text with "…".
    if (out.size() + piece.size() > cap) {
      out += "…";
      return out;
    }
    out += piece;
    i += len;
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // A zero count skips the generator and returns an empty vector.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    rt::panic("the system random generator failed");
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA5 becomes "a5".
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) {
  // The buffer fits any digest; for SHA-256, len comes back as 32, giving 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    rt::panic("SHA-256 failed");
  return hex_lower(std::span<const std::uint8_t>(digest, len));
}

std::string_view cut_code_points(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) never start a code point.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Returns at the lead byte of code point n+1. Example: "aéb" with n = 2 skips A9 as a
    // continuation byte and returns "aé", 3 bytes. n = 0 gives an empty view.
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view value(v);
  // A value that is not valid UTF-8 is treated like an unset variable.
  if (!protocol::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool env_present(const char* name) {
  return std::getenv(name) != nullptr;
}

}  // namespace vantrel::core::support
