#include "app/options.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/support.hpp"
#include "core/version.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace vantrel::app {

namespace {

EarlyExit bad(std::string_view message) {
  return EarlyExit{2, "", std::string(core::PROGRAM) + ": " + std::string(message) + "\n"};
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars alone would take "-0" for nothing and leave the rest unread.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// What an argument looks like in a message: always valid text.
std::string shown(std::string_view arg) {
  return protocol::utf8_repair(arg);
}

// Every flag the program takes with the form of its value. Someone who typed
// a flag we do not know (--help, most often) learns the real ones here.
constexpr std::string_view FLAG_LIST =
    "--data-dir FOLDER, --port-base PORT, --port-count COUNT, --bind-wait-ms MS, --token HEX, "
    "--token-stdin, --sims xplane,msfs,demo, --xplane-port PORT, --msfs-link real|absent, "
    "--demo-start SECONDS, --web-dir FOLDER, --export-dir FOLDER, --exit-on-stdin-close, "
    "--version";

EarlyExit unknown_flag(std::string_view arg) {
  EarlyExit e = bad("unknown flag " + shown(arg));
  e.err += std::string(core::PROGRAM) + ": the flags are " + std::string(FLAG_LIST) + "\n";
  return e;
}

}  // namespace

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
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = core::support::trim_white(piece);
    if (!piece.empty()) {
      auto kind = protocol::sim_kind_from_str(piece);
      if (!kind) return fail("unknown source " + std::string(piece) + "; use xplane, msfs or demo");
      bool seen = false;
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
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    auto needs = [&](std::string_view what) { return bad(arg + " " + std::string(what)); };

    if (arg == "--data-dir" || arg == "--web-dir" || arg == "--export-dir" || arg == "--token") {
      if (!value) return needs("needs a value");
      ++i;
      if (arg == "--data-dir")
        o.data_dir = *value;
      else if (arg == "--web-dir")
        o.web_dir = fs::path(*value);
      else if (arg == "--export-dir")
        o.export_dir = fs::path(*value);
      else
        o.token = *value;
    } else if (arg == "--port-base" || arg == "--port-count" || arg == "--xplane-port") {
      if (!value) return needs("needs a value");
      ++i;
      auto n = parse_u16(*value);
      if (!n) return needs("must be a number from 0 to 65535");
      if (arg == "--port-base")
        o.port_base = *n;
      else if (arg == "--port-count")
        o.port_count = *n;
      else
        o.xplane_port = *n;
    } else if (arg == "--bind-wait-ms") {
      if (!value) return needs("needs a value");
      ++i;
      auto n = parse_u64(*value);
      if (!n) return needs("must be a number");
      o.bind_wait_ms = *n;
    } else if (arg == "--demo-start") {
      if (!value) return needs("needs a value");
      ++i;
      auto d = parse_demo_start(*value);
      if (!d) return needs("must be a number");
      o.demo_start = *d;
    } else if (arg == "--sims") {
      if (!value) return needs("needs a value");
      ++i;
      auto sims = parse_sources(shown(*value));
      if (!sims) return bad(sims.error().message);
      o.sims = std::move(sims.value());
    } else if (arg == "--msfs-link") {
      if (!value) return needs("needs real or absent");
      ++i;
      if (*value == "real")
        o.msfs_link = MsfsLink::Real;
      else if (*value == "absent")
        o.msfs_link = MsfsLink::Absent;
      else
        return bad("--msfs-link must be real or absent, not " + shown(*value));
    } else if (arg == "--token-stdin") {
      auto line = read_token_line();
      if (!line) return bad("--token-stdin: could not read the token: " + line.error().message);
      if (!protocol::is_valid_utf8(*line))
        return bad("--token-stdin: could not read the token: stream did not contain valid UTF-8");
      auto token = core::support::trim_white(*line);
      if (token.empty()) return bad("--token-stdin: stdin gave no token");
      o.token = std::string(token);
    } else if (arg == "--exit-on-stdin-close") {
      o.exit_on_stdin_close = true;
    } else if (arg == "--version") {
      return EarlyExit{0, std::string(core::PROGRAM) + " " + std::string(core::VERSION) + "\n", ""};
    } else {
      return unknown_flag(arg);
    }
  }
  return o;
}

Result<std::string> read_token_line_from_stdin() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

std::optional<std::chrono::milliseconds> xplane_gps_sync_hold() {
  if (auto v = core::support::env_text("VANTREL_XPLANE_GPS_SYNC");
      v && core::support::trim_white(*v) == "0")
    return std::nullopt;
  return std::chrono::milliseconds(2500);
}

}  // namespace vantrel::app
