/*
 * Tests the option parsing of the app: the helpers that read source lists, whole numbers and the
 * demo start, then parse_command_line and the environment readers built on them.
 * parse_command_line takes the argument list, the StartDefaults and a TokenLineReader callback,
 * and returns either Options or an EarlyExit holding an exit code, standard output text and error
 * text. Later flags override earlier ones, and the token reader is called only when --token-stdin
 * is given. The environment tests set and unset process variables and unset them again at the end,
 * so later tests see them unset.
 */
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/version.hpp"

namespace {

using namespace vantrel::app;
using vantrel::Result;
using K = vantrel::protocol::SimKind;

// Entries are split at commas and trimmed; empty entries are skipped and a repeat keeps only its
// first place, so "demo, xplane ,demo" gives Demo then XPlane. An unknown entry fails, and the
// message names it trimmed ("X-Plane", not "X-Plane ").
TEST(ParseSources, TrimsSkipsAndKeepsFirstOccurrence) {
  auto r = parse_sources("demo, xplane ,demo");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::vector<K>{K::Demo, K::XPlane}));
  r = parse_sources(" , ,");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  r = parse_sources("");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().empty());
  r = parse_sources("msfs, X-Plane ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "unknown source X-Plane; use xplane, msfs or demo");
}

// Both parsers take at most one leading plus and then decimal digits only, with no spaces, minus,
// exponent or hex. They differ only in the limit: 65536 is refused by the 16-bit one but taken by
// the 64-bit one, and 18446744073709551616 (one past the 64-bit maximum) is refused by both.
TEST(WholeNumbers, OnePlusThenDigitsThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> u16;
    std::optional<std::uint64_t> u64;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0},
      {"+80", 80, 80},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u16(c.text), c.u16) << c.text;
    EXPECT_EQ(parse_u64(c.text), c.u64) << c.text;
  }
}

// Unlike the whole-number parsers, the demo start takes a minus, a leading dot, exponents and the
// infinity names; out-of-range values become infinity or zero rather than being refused, while
// hex, spaces and doubled signs are refused.
TEST(DemoStart, StandardFloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"0", 0.0},           {"90.5", 90.5},     {"+90", 90.0},          {"-1.5e2", -150.0},
      {".5", 0.5},          {"inf", inf},       {"-Infinity", -inf},    {"1e400", inf},
      {"-1e400", -inf},     {"1e-400", 0.0},    {"0x10", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"", std::nullopt}, {"+-1", std::nullopt},  {"++1", std::nullopt},
      {"e5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_demo_start(c.text), c.value) << c.text;
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
  // match it.
  auto nan = parse_demo_start("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  // Underflow keeps the sign: -1e-400 gives a negative zero, which == 0.0 alone would not tell
  // apart from positive zero.
  auto neg_zero = parse_demo_start("-1e-400");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(*neg_zero == 0.0 && std::signbit(*neg_zero));
}

// Token reader for tests that must not read a token; any call returns a failure, so a stray
// --token-stdin read would show up as an error instead of Options.
Result<std::string> no_stdin() {
  return vantrel::fail("stdin was not expected");
}

TEST(CommandLine, DefaultsAndLaterOptionsWin) {
  StartDefaults d{"/data", {K::XPlane, K::Msfs}};
  // With no arguments, data_dir and sims come from the defaults and the rest from built-in values:
  // port base 47800, X-Plane port 8086, the real MSFS link, no port count and no token.
  auto parsed = parse_command_line({}, d, no_stdin);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  auto o = std::get<Options>(parsed);
  EXPECT_EQ(o.data_dir, "/data");
  EXPECT_EQ(o.sims, (std::vector<K>{K::XPlane, K::Msfs}));
  EXPECT_EQ(o.port_base, 47800);
  EXPECT_FALSE(o.port_count.has_value());
  EXPECT_EQ(o.xplane_port, 8086);
  EXPECT_EQ(o.msfs_link, MsfsLink::Real);
  EXPECT_FALSE(o.token.has_value());

  // Counts reader calls to show --token-stdin reads exactly one line.
  int reads = 0;
  TokenLineReader reader = [&reads]() -> Result<std::string> {
    ++reads;
    // Surrounding spaces and the CRLF are stripped, which is why the token below is the bare 32
    // characters.
    return std::string("  0123456789abcdef0123456789ABCDEF\r\n");
  };
  // --token-stdin replaces the earlier --token; an empty --sims gives an empty list; the second
  // --port-base (+2) wins; --web-dir takes the next argument as its value even though it looks
  // like a flag.
  parsed = parse_command_line(
      {"--token", "aa", "--token-stdin", "--sims", "", "--port-base", "1", "--port-base", "+2",
       "--msfs-link", "absent", "--web-dir", "--export-dir", "--exit-on-stdin-close"},
      d, reader);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  o = std::get<Options>(parsed);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(o.token, "0123456789abcdef0123456789ABCDEF");
  EXPECT_TRUE(o.sims.empty());
  EXPECT_EQ(o.port_base, 2);
  EXPECT_EQ(o.msfs_link, MsfsLink::Absent);
  EXPECT_EQ(o.web_dir, std::filesystem::path("--export-dir"));
  EXPECT_TRUE(o.exit_on_stdin_close);

  // --token after --token-stdin wins as well.
  parsed = parse_command_line({"--token-stdin", "--token", "bb"}, d, reader);
  EXPECT_EQ(std::get<Options>(parsed).token, "bb");
}

TEST(CommandLine, TokenReaderErrors) {
  StartDefaults d{"/data", {}};
  TokenLineReader failing = []() -> Result<std::string> {
    return vantrel::fail("Bad file descriptor");
  };
  // A failing reader becomes exit code 2, with the error naming the flag and carrying the reader's
  // message.
  auto parsed = parse_command_line({"--token-stdin"}, d, failing);
  EXPECT_EQ(std::get<EarlyExit>(parsed),
            (EarlyExit{2, "",
                       "vantrel-core: --token-stdin: could not read the token: Bad file "
                       "descriptor\n"}));
  // Options after --version are not looked at.
  parsed = parse_command_line({"--version", "--token-stdin"}, d, failing);
  // --version prints the program and version to standard output and exits 0 at once.
  EXPECT_EQ(std::get<EarlyExit>(parsed), (EarlyExit{0, "vantrel-core 0.2.0\n", ""}));
}

}  // namespace

namespace {

// Only a value that is 0 after trimming spaces and tabs turns the hold off; unset, empty, "00" and
// "false" all keep the 2500 ms hold.
TEST(Environment, GpsSyncHoldAndSources) {
  struct Case {
    const char* value;
    bool hold;
  };
  for (const Case& c : std::vector<Case>{{nullptr, true},
                                         {"0", false},
                                         {" 0\t", false},
                                         {"00", true},
                                         {"false", true},
                                         {"", true}}) {
    if (c.value)
      ::setenv("VANTREL_XPLANE_GPS_SYNC", c.value, 1);
    else
      ::unsetenv("VANTREL_XPLANE_GPS_SYNC");
    EXPECT_EQ(xplane_gps_sync_hold(),
              c.hold ? std::optional(std::chrono::milliseconds(2500)) : std::nullopt)
        << (c.value ? c.value : "unset");
  }
  ::unsetenv("VANTREL_XPLANE_GPS_SYNC");

  ::setenv("VANTREL_SIMS", "demo, msfs", 1);
  // VANTREL_SIMS is read with the same rules as parse_sources.
  auto d = read_environment();
  EXPECT_EQ(std::get<StartDefaults>(d).sims, (std::vector<K>{K::Demo, K::Msfs}));
  ::setenv("VANTREL_SIMS", "\xff", 1);  // not text: as if unset
  d = read_environment();
  // The fallback when VANTREL_SIMS is not text is XPlane then MSFS.
  EXPECT_EQ(std::get<StartDefaults>(d).sims, (std::vector<K>{K::XPlane, K::Msfs}));
  ::unsetenv("VANTREL_SIMS");
}

}  // namespace

namespace {

using namespace vantrel::app;
using vantrel::Result;

TEST(CommandLine, AnUnknownFlagListsTheFlagsTheProgramTakes) {
  StartDefaults d{"/data", {}};
  TokenLineReader token = []() -> Result<std::string> { return std::string(32, 'a'); };
  // The list is the flag table's, each flag with the form of its value.
  std::string list;
  // Builds the expected list: each name, plus a space and the value's form when it has one, joined
  // by ", ".
  for (const Flag& f : FLAGS) {
    if (!list.empty()) list += ", ";
    list += std::string(f.name) + (f.value.empty() ? "" : " " + std::string(f.value));
  }
  const std::string lead = "vantrel-core: the flags are ";
  // Pins the start of the table's order, so reordering FLAGS changes the help text and fails here.
  ASSERT_EQ(list.rfind("--data-dir FOLDER, --port-base PORT, --port-count COUNT, ", 0), 0u) << list;
  // No help flag exists, the name=value form is not taken and names match case-sensitively; even
  // an empty argument is reported as an unknown flag.
  for (std::string arg : {"--help", "-h", "--port-base=1", "help", "--Version", ""}) {
    SCOPED_TRACE(arg);
    auto parsed = parse_command_line({arg}, d, token);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    EXPECT_EQ(std::get<EarlyExit>(parsed),
              (EarlyExit{2, "", "vantrel-core: unknown flag " + arg + "\n" + lead + list + "\n"}));
  }
  // Each flag of the table is one the parser takes, with its value when it
  // has one.
  for (const Flag& f : FLAGS) {
    // Each flag gets a value it accepts: --msfs-link needs a link name, --sims a source name, and
    // the numeric ones take "1".
    std::vector<std::string> args{std::string(f.name)};
    if (f.id == FlagId::MsfsLink)
      args.push_back("absent");
    else if (f.id == FlagId::Sims)
      args.push_back("demo");
    else if (!f.value.empty())
      args.push_back("1");
    auto parsed = parse_command_line(args, d, token);
    // --version is the one flag that ends parsing with code 0 instead of giving Options.
    if (f.id == FlagId::Version) {
      EXPECT_EQ(std::get<EarlyExit>(parsed).code, 0);
      // Its words show what it prints.
      EXPECT_NE(f.help.find(std::string(vantrel::core::PROGRAM) + " " +
                            std::string(vantrel::core::VERSION)),
                std::string::npos);
    } else
      EXPECT_TRUE(std::holds_alternative<Options>(parsed))
          << f.name << ": " << std::get<EarlyExit>(parsed).err;
  }
}

TEST(CommandLine, PortsOutOfRangeSayTheRange) {
  StartDefaults d{"/data", {}};
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Signed, over-range and trailing-junk numbers all get the same range text, so the message does
  // not tell which fault it was.
  const std::vector<Case> cases = {
      {{"--port-base", "70000"}, "vantrel-core: --port-base must be a number from 0 to 65535\n"},
      {{"--port-base", "-1"}, "vantrel-core: --port-base must be a number from 0 to 65535\n"},
      {{"--port-count", "65536"}, "vantrel-core: --port-count must be a number from 0 to 65535\n"},
      {{"--xplane-port", "8086x"},
       "vantrel-core: --xplane-port must be a number from 0 to 65535\n"},
      // Missing values and the number with no range keep their texts.
      {{"--port-base"}, "vantrel-core: --port-base needs a value\n"},
      {{"--demo-start", "1e"}, "vantrel-core: --demo-start must be a number\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args, d, no_stdin);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed)) << c.args[0];
    EXPECT_EQ(std::get<EarlyExit>(parsed), (EarlyExit{2, "", c.err}));
  }
}

// Every whole-number flag at its limit, one past it, past any whole number
// the machine holds, and below 0: the limit is taken, the rest refused with
// the flag's range.
TEST(CommandLine, EveryWholeNumberFlagSaysItsRangeWhenOutOfIt) {
  StartDefaults d{"/data", {}};
  const std::string u16 = "must be a number from 0 to 65535";
  const std::string u64 = "must be a number from 0 to 18446744073709551615";
  struct Case {
    std::string flag;
    std::string value;
    std::optional<std::uint64_t> taken;  // none: refused with `range`
    std::string range;
  };
  std::vector<Case> cases;
  // Each 16-bit flag is tried at 65535, one past it, one past the 64-bit maximum, and below zero.
  for (const char* flag : {"--port-base", "--port-count", "--xplane-port"}) {
    cases.push_back({flag, "65535", 65535, u16});
    cases.push_back({flag, "65536", std::nullopt, u16});
    cases.push_back({flag, "18446744073709551616", std::nullopt, u16});
    cases.push_back({flag, "-1", std::nullopt, u16});
  }
  // --bind-wait-ms is the 64-bit flag: its limit is 18446744073709551615, and exponent forms such
  // as 1e3 are refused.
  cases.push_back({"--bind-wait-ms", "18446744073709551615", 18446744073709551615ull, u64});
  cases.push_back({"--bind-wait-ms", "18446744073709551616", std::nullopt, u64});
  cases.push_back({"--bind-wait-ms", "100000000000000000000000", std::nullopt, u64});
  cases.push_back({"--bind-wait-ms", "-1", std::nullopt, u64});
  cases.push_back({"--bind-wait-ms", "1e3", std::nullopt, u64});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    auto parsed = parse_command_line({c.flag, c.value}, d, no_stdin);
    if (!c.taken) {
      ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
      const EarlyExit& e = std::get<EarlyExit>(parsed);
      EXPECT_EQ(e.code, 2);
      EXPECT_EQ(e.out, "");
      EXPECT_EQ(e.err, "vantrel-core: " + c.flag + " " + c.range + "\n");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << std::get<EarlyExit>(parsed).err;
    const Options& o = std::get<Options>(parsed);
    // Picks the field each flag sets; port_count is optional, so an unset value reads as 0 here.
    const std::uint64_t got = c.flag == "--port-base"     ? o.port_base
                              : c.flag == "--port-count"  ? o.port_count.value_or(0)
                              : c.flag == "--xplane-port" ? o.xplane_port
                                                          : o.bind_wait_ms;
    EXPECT_EQ(got, *c.taken);
  }
  // The demo start has no range: past a double it is infinite.
  auto parsed = parse_command_line({"--demo-start", "1e400"}, d, no_stdin);
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).demo_start, std::numeric_limits<double>::infinity());
}

}  // namespace
