// Small helpers shared by the service's modules: the data folder, whole-file
// writes that never leave a half-written file behind, strict JSON reading,
// text trimming and escaping for log lines, and environment look-ups.
//
// Every function is safe from any thread; the file helpers do blocking I/O
// on the calling thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "rt/result.hpp"

namespace vantrel::core::support {

namespace fs = std::filesystem;

// Creates `dir` and every missing parent. Folders made here get mode 0700
// (the data folder holds the access token); an existing folder keeps its mode.
// The error is the system's text, e.g. "Not a directory".
Status ensure_data_dir(const fs::path& dir);

// The whole content of `path`; the error is the system's text.
Result<std::string> read_file(const fs::path& path);

// Writes `bytes` whole to `path` + ".tmp" (mode `mode`, also when a stale
// staging file with another mode was left behind), flushes it to the disk and
// renames it over `path`. A crash at any point leaves either the old or the
// new file under `path`, never a partial one; a failed rename leaves the
// staging file. The error is the system's text.
Status write_replacing(const fs::path& path, std::string_view bytes, mode_t mode = 0644);
// The same through the staging file `staging` (in the same folder as `path`),
// for callers whose writers could share one fixed staging name.
Status write_replacing(const fs::path& path, std::string_view bytes, const fs::path& staging,
                       mode_t mode = 0644);

// The staging name that write_replacing uses for `path`.
fs::path staging_path(const fs::path& path);

// Parses a JSON text the way the service reads documents from outside: the
// whole text must be one JSON value, with no byte-order mark, nesting no
// deeper than MAX_JSON_DEPTH and no number outside the range of a double.
// None for anything else (the caller decides what "not JSON" means for it).
inline constexpr std::size_t MAX_JSON_DEPTH = 128;
std::optional<nlohmann::json> parse_json(std::string_view text);

// `text` without white space (Unicode White_Space) at either end. `text`
// must be valid UTF-8.
std::string_view trim_white(std::string_view text);

// `text` made safe for one log line: control characters (and the Unicode line
// and paragraph separators) written as \n, \r, \t or \uXXXX, a backslash as
// \\, and the result cut at `cap` bytes on a character boundary with "…"
// appended when anything was cut. Invalid UTF-8 is repaired first.
inline constexpr std::size_t LOG_TEXT_CAP = 200;
std::string escape_for_log(std::string_view text, std::size_t cap = LOG_TEXT_CAP);

// `n` bytes from the system's secure generator; a failing generator is a
// panic (nothing secret may be made from weaker bytes).
std::vector<std::uint8_t> random_bytes(std::size_t n);
// Two lowercase hex digits a byte, most significant first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// The SHA-256 digest of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);
// The first `n` code points of `text`. `text` must be valid UTF-8: the cut
// falls before the lead byte of code point n+1.
std::string_view cut_code_points(std::string_view text, std::size_t n);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// True when the variable is set at all, also to an empty value.
bool env_present(const char* name);

}  // namespace vantrel::core::support
