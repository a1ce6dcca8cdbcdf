// The command line and the environment of the service process.
//
// parse_command_line reads the arguments strictly, left to right, and stops
// at the first error; it never touches the disk. What the process must do
// instead of starting (print the version, or an error line and exit code 2)
// comes back as an EarlyExit value; the caller prints and exits.
//
// Pure apart from the token reader it is given; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/catalogue.hpp"
#include "rt/result.hpp"

namespace vantrel::app {

namespace fs = std::filesystem;
using protocol::SimKind;

enum class MsfsLink { Real, Absent };

struct Options {
  fs::path data_dir;
  std::vector<SimKind> sims;  // no repeats, in the given order
  std::optional<std::string> token;
  std::optional<fs::path> web_dir;
  std::optional<fs::path> export_dir;
  std::uint64_t bind_wait_ms = 0;
  double demo_start = 0.0;
  std::optional<std::uint16_t> port_count;
  std::uint16_t port_base = 47800;
  std::uint16_t xplane_port = 8086;
  MsfsLink msfs_link = MsfsLink::Real;
  bool exit_on_stdin_close = false;
};

// The process ends before start-up: `out` goes to standard output, `err` to
// standard error (each already holds its line feed), then exit with `code`.
struct EarlyExit {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const EarlyExit&) const = default;
};

// Reads the first line of standard input for --token-stdin: the bytes up to
// and including the first line feed, or to the end of input. The error is
// the reader's own text.
using TokenLineReader = std::function<Result<std::string>()>;

// The default data folder: LOCALAPPDATA/app.vantrel.desktop, else
// HOME/.local/share/app.vantrel.desktop, else .vantrel. A variable counts when
// it is set at all, also to an empty value.
fs::path default_data_dir();

// "xplane, demo" -> [XPlane, Demo]; pieces are trimmed, empty ones skipped,
// repeats dropped (the first keeps its place). An unknown word fails with
// "unknown source {}; use xplane, msfs or demo".
Result<std::vector<SimKind>> parse_sources(std::string_view text);

// A whole number for an option: one optional leading "+", then decimal
// digits only, fitting T. No sign, blank, exponent or prefix otherwise.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
// A decimal floating-point number (optional sign, fraction, exponent, or an
// infinity or NaN word). Out-of-range values become +-inf or +-0.
std::optional<double> parse_demo_start(std::string_view text);

// The start-up defaults that come from the environment.
struct StartDefaults {
  fs::path data_dir;
  std::vector<SimKind> sims{SimKind::XPlane, SimKind::Msfs};
};

// Works out the defaults: the data folder rule and VANTREL_SIMS (set but not
// valid UTF-8 counts as unset; one that does not parse is an EarlyExit 2).
std::variant<StartDefaults, EarlyExit> read_environment();

// Reads `args` (without the program path). An unknown flag's error is two
// lines: "unknown flag {}" and the list of the flags the program takes. A
// port or port count out of range says its range ("0 to 65535").
std::variant<Options, EarlyExit> parse_command_line(const std::vector<std::string>& args,
                                                    StartDefaults defaults,
                                                    const TokenLineReader& read_token_line);

// Reads the token line from file descriptor 0, one byte at a time so that no
// buffered byte is hidden from a later reader of standard input.
Result<std::string> read_token_line_from_stdin();

// The X-Plane connector's GPS sync hold from VANTREL_XPLANE_GPS_SYNC: none
// when the value, trimmed, is exactly "0"; else 2.5 s.
std::optional<std::chrono::milliseconds> xplane_gps_sync_hold();

}  // namespace vantrel::app
