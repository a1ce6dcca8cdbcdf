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

enum class FlagId {
  DataDir,
  PortBase,
  PortCount,
  BindWaitMs,
  Token,
  TokenStdin,
  Sims,
  XplanePort,
  MsfsLink,
  DemoStart,
  WebDir,
  ExportDir,
  ExitOnStdinClose,
  Version,
};

// One flag the program takes. `value` is the form of its value as the
// unknown-flag message and the README show it (empty: the flag takes none);
// `help` is the README's description of it, in the README's own markup.
struct Flag {
  FlagId id;
  std::string_view name;
  std::string_view value;
  std::string_view help;
};

// Every flag the program takes, in the order the unknown-flag message and
// the README list them. The parser knows a flag only from here.
inline constexpr Flag FLAGS[] = {
    {FlagId::DataDir, "--data-dir", "FOLDER",
     "the data folder (default below, under \"Where the service keeps its files\")"},
    {FlagId::PortBase, "--port-base", "PORT",
     "first local port to try, 0 to 65535 (default 47800; 0: any free port the system gives)"},
    {FlagId::PortCount, "--port-count", "COUNT",
     "how many ports from `--port-base` on to try, 0 to 65535, ending at port 65535 at the "
     "latest (default 10; not used with `--port-base 0`; 0 tries no port, so the service does "
     "not start)"},
    {FlagId::BindWaitMs, "--bind-wait-ms", "MS",
     "keep trying the ports for this many milliseconds when all are taken, 0 to "
     "18446744073709551615 (default 0: one try)"},
    {FlagId::Token, "--token", "HEX",
     "the access token to use, 32 to 128 hex digits (default: a new one at every start); "
     "case-sensitive: a request must give it in the same case, as the ready line shows it"},
    {FlagId::TokenStdin, "--token-stdin", "",
     "read the token from the first line of standard input"},
    {FlagId::Sims, "--sims", "xplane,msfs,demo",
     "the simulator sources in order, from `xplane`, `msfs`, `demo` (default "
     "`VANTREL_SIMS`, else `xplane,msfs`)"},
    {FlagId::XplanePort, "--xplane-port", "PORT",
     "the port of X-Plane's web API on 127.0.0.1, 0 to 65535 (default 8086)"},
    {FlagId::MsfsLink, "--msfs-link", "real|absent",
     "`absent` gives the MSFS source a link that always reports MSFS as not running (default "
     "`real`)"},
    {FlagId::DemoStart, "--demo-start", "SECONDS",
     "where the demo flight starts, in seconds into it (default 0)"},
    {FlagId::WebDir, "--web-dir", "FOLDER",
     "serve the web client from this folder instead of the copy built into the program"},
    {FlagId::ExportDir, "--export-dir", "FOLDER", "where diagnostics archives go"},
    {FlagId::ExitOnStdinClose, "--exit-on-stdin-close", "",
     "stop when standard input ends (for a desktop shell that starts the service)"},
    {FlagId::Version, "--version", "", "print `vantrel-core 0.2.0` and exit"},
};

// Reads `args` (without the program path). An unknown flag's error is two
// lines: "unknown flag {}" and the list of the flags the program takes (each
// with the form of its value). A whole-number flag whose value it cannot
// take, out of range or no whole number at all, says its range: "0 to 65535"
// for a port and a port count (0 is read here and refused by the start-up,
// which has no port to try), "0 to 18446744073709551615" for --bind-wait-ms.
// --demo-start has no range: a number too large for a double is infinite.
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
