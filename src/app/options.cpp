/*
 * Turns the process arguments and a few environment variables into start-up Options, or into an
 * EarlyExit that holds what to print and the exit code. read_environment runs first, and its
 * StartDefaults seed parse_command_line. That parser walks the arguments once and looks each one
 * up in FLAGS. When the flag has a value form it takes the next argument as the value, then
 * overwrites the matching Options field, so a repeated flag keeps its last value. Every refusal
 * goes through bad and gives code 2, while --version returns code 0 at once.
 */
#include "app/options.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/support.hpp"
#include "core/version.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace vantrel::app {

namespace {

// Every refusal of the options leads here: exit code 2, nothing on standard output, and one line
// on standard error after the program name, e.g. "PROGRAM: --port-base needs a value".
EarlyExit bad(std::string_view message) {
  return EarlyExit{2, "", std::string(core::PROGRAM) + ": " + std::string(message) + "\n"};
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  // Only one "+" is dropped, so "++5" still begins with "+" at the digit check and fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars alone would take "-0" for nothing and leave the rest unread.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A range error and trailing bytes both fail: for uint16_t, "70000" gives result_out_of_range,
  // and "80x" stops short of the "x".
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole-number flag refuses any value it cannot take with its range, so
// that whoever typed it learns the bounds without trying.
template <class T>
std::string_view must_be_in_range() {
  // The text is built once per T and kept static, so the returned view stays valid after the call;
  // for uint16_t it reads "must be a number from 0 to 65535".
  static const std::string words =
      "must be a number from 0 to " + std::to_string(std::numeric_limits<T>::max());
  return words;
}

// What an argument looks like in a message: always valid text.
std::string shown(std::string_view arg) {
  return protocol::utf8_repair(arg);
}

// Someone who typed a flag we do not know (--help, most often) learns the
// real ones here: "--data-dir FOLDER, --port-base PORT, ...".
std::string flag_list() {
  std::string out;
  for (const Flag& f : FLAGS) {
    if (!out.empty()) out += ", ";
    out += f.name;
    if (!f.value.empty()) out += " " + std::string(f.value);
  }
  return out;
}

EarlyExit unknown_flag(std::string_view arg) {
  EarlyExit e = bad("unknown flag " + shown(arg));
  // This adds a second line, so an unknown flag prints two lines, each ending in a line feed.
  e.err += std::string(core::PROGRAM) + ": the flags are " + flag_list() + "\n";
  return e;
}

const Flag* find_flag(std::string_view arg) {
  // Only an exact match counts, so "--port-base=5" or a prefix such as "--port" is an unknown
  // flag.
  for (const Flag& f : FLAGS)
    if (f.name == arg) return &f;
  return nullptr;
}

}  // namespace

// getenv is non-null for a set but empty variable, so an empty LOCALAPPDATA gives the relative
// path "app.vantrel.desktop" and HOME is not looked at.
fs::path default_data_dir() {
  if (const char* local = std::getenv("LOCALAPPDATA"))
    return fs::path(local) / "app.vantrel.desktop";
  if (const char* home = std::getenv("HOME"))
    return fs::path(home) / ".local" / "share" / "app.vantrel.desktop";
  return fs::path(".vantrel");
}

Result<std::vector<SimKind>> parse_sources(std::string_view text) {
  std::vector<SimKind> out;
  std::size_t start = 0;
  // Each pass takes the text up to the next comma, and the last piece is whatever follows the
  // final comma. Trace "xplane, ,demo,xplane": the pieces "xplane", "", "demo" and "xplane" give
  // [XPlane, Demo]. An empty text is one empty piece, so it succeeds with an empty list.
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = core::support::trim_white(piece);
    if (!piece.empty()) {
      auto kind = protocol::sim_kind_from_str(piece);
      if (!kind) return fail("unknown source " + std::string(piece) + "; use xplane, msfs or demo");
      bool seen = false;
      // Repeats are dropped, not refused, so each source keeps its first position.
      for (SimKind k : out) seen = seen || k == *kind;
      if (!seen) out.push_back(*kind);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return parse_whole<std::uint16_t>(text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_whole<std::uint64_t>(text);
}

std::optional<double> parse_demo_start(std::string_view text) {
  return protocol::parse_float(text);
}

std::variant<StartDefaults, EarlyExit> read_environment() {
  StartDefaults defaults;
  defaults.data_dir = default_data_dir();
  if (auto sims = core::support::env_text("VANTREL_SIMS")) {
    auto parsed = parse_sources(*sims);
    // A VANTREL_SIMS that does not parse stops start-up with code 2 before any argument is read.
    if (!parsed) return bad(parsed.error().message);
    defaults.sims = std::move(parsed.value());
  }
  return defaults;
}

std::variant<Options, EarlyExit> parse_command_line(const std::vector<std::string>& args,
                                                    StartDefaults defaults,
                                                    const TokenLineReader& read_token_line) {
  Options o;
  o.data_dir = std::move(defaults.data_dir);
  o.sims = std::move(defaults.sims);

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Flag* flag = find_flag(arg);
    if (!flag) return unknown_flag(arg);
    // The message starts with the flag as typed, e.g. "--port-count must be a number from 0 to
    // 65535".
    auto needs = [&](std::string_view what) { return bad(arg + " " + std::string(what)); };
    std::string value;
    if (!flag->value.empty()) {
      // The next argument is always the value, even if it starts with "--": "--data-dir --version"
      // sets the data folder to "--version".
      if (i + 1 >= args.size())
        return needs(flag->id == FlagId::MsfsLink ? "needs real or absent" : "needs a value");
      value = args[++i];
    }

    switch (flag->id) {
      case FlagId::DataDir:
        o.data_dir = value;
        break;
      case FlagId::WebDir:
        o.web_dir = fs::path(value);
        break;
      case FlagId::ExportDir:
        o.export_dir = fs::path(value);
        break;
      case FlagId::Token:
        o.token = value;
        break;
      case FlagId::PortBase:
      case FlagId::XplanePort: {
        auto n = parse_u16(value);
        if (!n) return needs(must_be_in_range<std::uint16_t>());
        (flag->id == FlagId::PortBase ? o.port_base : o.xplane_port) = *n;
        break;
      }
      case FlagId::PortCount: {
        auto n = parse_u16(value);
        // 0 is a range of no ports: the start-up says so ("no ports to try").
        if (!n) return needs(must_be_in_range<std::uint16_t>());
        o.port_count = *n;
        break;
      }
      case FlagId::BindWaitMs: {
        auto n = parse_u64(value);
        if (!n) return needs(must_be_in_range<std::uint64_t>());
        o.bind_wait_ms = *n;
        break;
      }
      case FlagId::DemoStart: {
        auto d = parse_demo_start(value);
        if (!d) return needs("must be a number");
        o.demo_start = *d;
        break;
      }
      case FlagId::Sims: {
        // The value is repaired to valid UTF-8 first, so an unknown piece quoted in the error is
        // valid text.
        auto sims = parse_sources(shown(value));
        if (!sims) return bad(sims.error().message);
        o.sims = std::move(sims.value());
        break;
      }
      case FlagId::MsfsLink:
        // The match is exact and case-sensitive, so "Real" is refused.
        if (value == "real")
          o.msfs_link = MsfsLink::Real;
        else if (value == "absent")
          o.msfs_link = MsfsLink::Absent;
        else
          return bad("--msfs-link must be real or absent, not " + shown(value));
        break;
      case FlagId::TokenStdin: {
        // Each --token-stdin calls the reader again; together with --token, whichever of the two
        // comes last sets o.token.
        auto line = read_token_line();
        if (!line) return bad("--token-stdin: could not read the token: " + line.error().message);
        if (!protocol::is_valid_utf8(*line))
          return bad("--token-stdin: could not read the token: stream did not contain valid UTF-8");
        // Trimming removes the line feed the reader keeps. A line of only blanks, or empty input,
        // ends as "stdin gave no token".
        auto token = core::support::trim_white(*line);
        if (token.empty()) return bad("--token-stdin: stdin gave no token");
        o.token = std::string(token);
        break;
      }
      case FlagId::ExitOnStdinClose:
        o.exit_on_stdin_close = true;
        break;
      case FlagId::Version:
        // This returns at once with code 0. Later arguments are never checked, but an error in an
        // earlier argument has already returned.
        return EarlyExit{0, std::string(core::PROGRAM) + " " + std::string(core::VERSION) + "\n",
                         ""};
    }
  }
  return o;
}

Result<std::string> read_token_line_from_stdin() {
  std::string line;
  for (;;) {
    char c;
    // Reading one byte per call consumes nothing past the line feed; EINTR retries instead of
    // failing.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // End of input ends the line without a line feed; if no byte was read, the result is the empty
    // string.
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::optional<std::chrono::milliseconds> xplane_gps_sync_hold() {
  // Only exactly "0" after trimming turns the hold off; "00", "false" or an unset variable keep
  // 2500 ms.
  if (auto v = core::support::env_text("VANTREL_XPLANE_GPS_SYNC");
      v && core::support::trim_white(*v) == "0")
    return std::nullopt;
  return std::chrono::milliseconds(2500);
}

}  // namespace vantrel::app
