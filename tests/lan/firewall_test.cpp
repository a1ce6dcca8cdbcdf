// The firewall rule check, repair and removal, and the doctor: the pure
// readers and builders by tables, the blocking work through stub runners and
// through the fake Windows programs of tests/support/fake_windows.
#include "lan/firewall.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "protocol/json.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::lan::firewall {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using programs::runner::RunOutput;
namespace fs = std::filesystem;

// Turns success into an empty string and failure into its message, so the tables can compare one
// string per case.
std::string check_path(std::string_view p) {
  auto r = check_program_path(p);
  return r ? "" : r.error().message;
}
std::string check_name(std::string_view n) {
  auto r = validate_rule_name(n);
  return r ? "" : r.error().message;
}

// Message used whenever a path is neither drive-rooted nor a UNC path with something after the
// root.
const std::string NOT_FULL =
    "the program path must be a full path such as C:\\Folder\\vantrel-core.exe";

// Table of paths and the message each must give. Lengths are counted in bytes: 260 bytes pass and
// 261 fail, even when a two-byte letter keeps the character count at 259. Each case ends in a file
// name with .exe, so only the one property under test differs.
TEST(FirewallPaths, ProgramPathChecks) {
  const std::string hidden = "the program path has a control or hidden character";
  const std::string bad = "the program path has a character that is not allowed";
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"C:\\Program Files\\Vantrel\\vantrel-core.exe", ""},
      {"\\\\server\\share\\v.exe", ""},
      {"c:\\V.EXE", ""},
      {"", "the program path is empty or too long"},
      {"C:\\" + std::string(253, 'a') + ".exe", ""},  // 260 bytes
      {"C:\\" + std::string(254, 'a') + ".exe", "the program path is empty or too long"},
      {"C:\\\xC3\xA4" + std::string(251, 'a') + ".exe", ""},  // 260 bytes, 259 characters
      {"C:\\\xC3\xA4" + std::string(252, 'a') + ".exe", "the program path is empty or too long"},
      {"C:\\a\x01.exe", hidden},
      {"C:\\a\x1F.exe", hidden},
      {"C:\\a .exe", ""},
      {"C:\\a\x7F.exe", hidden},
      {"C:\\a\xC2\x9F.exe", hidden},
      {"C:\\a\xC2\xA0.exe", ""},
      {"C:\\a\xE2\x80\x8A.exe", ""},  // U+200A
      {"C:\\a\xE2\x80\x8B.exe", hidden},
      {"C:\\a\xE2\x80\x8F.exe", hidden},
      {"C:\\a\xE2\x80\x90.exe", ""},  // U+2010
      {"C:\\a\xE2\x80\xA8.exe", hidden},
      {"C:\\a\xE2\x80\xAE.exe", hidden},
      {"C:\\a\xE2\x81\xA0.exe", hidden},
      {"C:\\a\xE2\x81\xA9.exe", hidden},
      {"C:\\a\xE2\x81\xAA.exe", ""},  // U+206A
      {"C:\\a\xEF\xBB\xBF.exe", hidden},
      {"C:\\a\xEF\xBF\xB9.exe", hidden},
      {"C:\\a\xEF\xBF\xBB.exe", hidden},
      {"C:\\a\xEF\xBF\xBC.exe", ""},  // U+FFFC
      {"C:\\a\".exe", bad},
      {"C:\\a%.exe", bad},
      {"C:\\a*.exe", bad},
      {"C:\\a<.exe", bad},
      {"C:\\a>.exe", bad},
      {"C:\\a?.exe", bad},
      {"C:\\a|.exe", bad},
      {"C:\\a\xE2\x80\x98.exe", bad},
      {"C:\\a\xE2\x80\x99.exe", bad},
      {"C:\\a\xE2\x80\x9C.exe", bad},
      {"C:\\a\xE2\x80\x9D.exe", bad},
      {"C:\\a\xFF.exe", bad},     // not text at all
      {"\\\\?\\C:\\v.exe", bad},  // the "?" comes first
      {"\\\\.\\C:\\v.exe", NOT_FULL},
      {"v.exe", NOT_FULL},
      {"C:v.exe", NOT_FULL},
      {"1:\\v.exe", NOT_FULL},
      {"C:\\", NOT_FULL},
      {"\\\\a\\", NOT_FULL},  // 4 bytes
      {"C:\\v.exe ", "the program path must end with the file name"},
      {"C:\\v.exe.", "the program path must end with the file name"},
      {"C:\\dir\\", "the program path must end with the file name"},
      {"C:\\v.com", "the program must be an .exe file"},
      {"C:\\a\\..\\v.exe", "the program path must not contain . or .. parts"},
      {"C:\\.\\v.exe", "the program path must not contain . or .. parts"},
      {"C:\\a..b\\v.exe", ""},
  };
  // Streams the path on failure, so the failing row shows in the output.
  for (const auto& c : cases) EXPECT_EQ(check_path(c.path), c.want) << c.path;
}

// Rule names are at most 100 bytes and may not begin or end with whitespace, and that includes a
// non-ASCII space. "all" in any letter case is refused, as are quotes, semicolons, "=" and
// non-ASCII letters.
TEST(FirewallPaths, RuleNameChecks) {
  const std::string shape = "the rule name is empty, too long, or has spaces at its ends";
  const std::string chr = "the rule name has a character that is not allowed";
  struct Case {
    std::string name;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Vantrel iPad (TCP)", ""},
      {"Vantrel iPad (name lookup)", ""},
      {"a,b-c.d_e", ""},
      {"", shape},
      {std::string(100, 'a'), ""},
      {std::string(101, 'a'), shape},
      {" a", shape},
      {"a\t", shape},
      {"a\xC2\xA0", shape},
      {"\xC2\xA0"
       "a",
       shape},
      {"ALL", "the rule name 'all' would match every rule on the PC"},
      {"aLl", "the rule name 'all' would match every rule on the PC"},
      {"a'b", chr},
      {"a;b", chr},
      {"a\"b", chr},
      {"V\xC3\xA4ntrel", chr},
      {"a=b", chr},
  };
  // The name is streamed so that a failing row is identified.
  for (const auto& c : cases) EXPECT_EQ(check_name(c.name), c.want) << c.name;
}

// Only a SystemRoot such as D:\Win is used. A missing or empty root, a UNC root, a bare drive or
// one containing a quote falls back to the standard C:\Windows tools, and trailing backslashes are
// trimmed first, so "C:\Windows\\\" counts like "C:\Windows".
TEST(FirewallPaths, SystemTools) {
  using Tools = std::array<std::string, 3>;
  const Tools standard = {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                          "C:\\Windows\\System32\\netsh.exe", "C:\\Windows\\explorer.exe"};
  EXPECT_EQ(system_tools(std::nullopt), standard);
  EXPECT_EQ(system_tools(std::string("C:\\Windows\\")), standard);
  EXPECT_EQ(system_tools(std::string("C:\\Windows\\\\\\")), standard);
  EXPECT_EQ(system_tools(std::string("\\\\server\\Windows")), standard);
  EXPECT_EQ(system_tools(std::string("D:")), standard);
  EXPECT_EQ(system_tools(std::string("D:\\")), standard);  // two bytes once the "\" goes
  EXPECT_EQ(system_tools(std::string("")), standard);
  EXPECT_EQ(system_tools(std::string("D:\\W\"in")), standard);
  EXPECT_EQ(system_tools(std::string("D:\\Win")),
            (Tools{"D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                   "D:\\Win\\System32\\netsh.exe", "D:\\Win\\explorer.exe"}));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\v.exe"), "C:\\v.exe");
  EXPECT_EQ(strip_verbatim_prefix("C:\\v.exe"), "C:\\v.exe");
}

// --- netsh's answer ---------------------------------------------------------------

const std::string OWN = "C:\\Program Files\\Vantrel\\vantrel-core.exe";
// Same layout as OWN but with a non-ASCII letter in the folder name, which changes how paths can
// be compared.
const std::string OWN_WIDE = "C:\\Program Files\\V\xC3\xA4ntrel\\vantrel-core.exe";

// One rule record laid out the way the parser expects netsh to print it. The defaults describe a
// rule that matches the expected TCP rule exactly, so each Judge case changes a single field.
struct Block {
  std::string enabled = "Yes";
  std::string direction = "In";
  std::string profiles = "Private,Public";
  std::string remote = "LocalSubnet";
  std::string protocol = "TCP";
  std::string ports = "47810-47819";
  std::string program = OWN;
  std::string action = "Allow";
  // Builds the header line, a line of 70 dashes and one key line per field, all ending in CRLF.
  std::string text() const {
    auto l = [](std::string k, std::string v) {
      // Pads each key with spaces so every value starts in the same column; every key used is
      // shorter than 38 characters.
      return k + ":" + std::string(38 - k.size(), ' ') + v + "\r\n";
    };
    return "\r\n" + l("Rule Name", "Vantrel iPad (TCP)") + std::string(70, '-') + "\r\n" +
           l("Enabled", enabled) + l("Direction", direction) + l("Profiles", profiles) +
           l("Grouping", "") + l("LocalIP", "Any") + l("RemoteIP", remote) +
           l("Protocol", protocol) + l("LocalPort", ports) + l("RemotePort", "Any") +
           l("Program", program) + l("Action", action);
  }
};

// Joins the records and ends with the closing "Ok." line and a blank line.
std::string answer(const std::vector<Block>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b.text();
  return out + "Ok.\r\n\r\n";
}

TEST(FirewallRules, ParseRecords) {
  Block b;
  // Spaces, an empty entry and upper case, which the parser turns into a lowercase set without
  // empties.
  b.profiles = " Domain , ,PRIVATE";
  // Adds a line before the record, a repeated Program key and a line without a colon after it, to
  // show how each is treated.
  auto recs = parse_rule_records("Direction: Out\n" + b.text() + "Program: C:\\b.exe\nno colon");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "Vantrel iPad (TCP)");
  EXPECT_EQ(recs[0].direction, "In");       // the line before the record is ignored
  EXPECT_EQ(recs[0].program, "C:\\b.exe");  // a repeated key replaces
  EXPECT_EQ(recs[0].profiles, (std::set<std::string>{"domain", "private"}));
  EXPECT_EQ(recs[0].enabled, std::optional<bool>(true));
  EXPECT_EQ(recs[0].local_port, "47810-47819");
}

TEST(FirewallRules, Judge) {
  const std::string not_all = "Vantrel could not read every part of its firewall rule";
  const std::string english =
      "Vantrel cannot read this Windows' firewall answer (it may not be in English)";
  const std::string plain =
      "Vantrel cannot compare a program path with letters outside plain English";
  // Copies a default Block and applies one change, so a case states only its difference.
  auto with = [](auto f) {
    Block b;
    f(b);
    return b;
  };
  struct Case {
    std::string label;
    std::string output;
    std::string own;
    RuleState want;
  };
  // Each record with the right name is judged, and a fully matching enabled one is enough for Ok.
  // Lossy output with "?" or a replacement character cannot be compared and gives unknown. Letter
  // case is ignored even for non-ASCII letters. When the own path is non-ASCII, a different
  // program path gives unknown rather than OtherProgram. A wrong protocol reports WrongPorts, a
  // wrong direction reports WrongAction, and all three profiles or "All" count as correct.
  std::vector<Case> cases = {
      {"english ok", answer({Block{}}), OWN, RuleState::of(RuleStateKind::Ok)},
      {"disabled then ok", answer({with([](Block& b) { b.enabled = "No"; }), Block{}}), OWN,
       RuleState::of(RuleStateKind::Ok)},
      {"disabled then other program",
       answer({with([](Block& b) { b.enabled = "No"; }),
               with([](Block& b) { b.program = "C:\\other.exe"; })}),
       OWN, RuleState::of(RuleStateKind::Disabled)},
      {"no rules match", "\r\nNO RULES MATCH the specified criteria.\r\n", OWN,
       RuleState::of(RuleStateKind::Missing)},
      {"german enabled", answer({with([](Block& b) { b.enabled = "Ja"; })}), OWN,
       RuleState::unknown(not_all)},
      {"german keys", "\r\nRegelname: Vantrel iPad (TCP)\r\nAktiviert: Ja\r\nOK.\r\n", OWN,
       RuleState::unknown(english)},
      {"question mark",
       answer({with([](Block& b) { b.program = "C:\\Program Files\\V?ntrel\\vantrel-core.exe"; })}),
       OWN_WIDE, RuleState::unknown(plain)},
      {"question mark, plain own", answer({with([](Block& b) { b.program = "C:\\V?.exe"; })}), OWN,
       RuleState::unknown(plain)},
      {"replacement character",
       answer({with([](Block& b) { b.program = "C:\\V\xEF\xBF\xBD.exe"; })}), OWN,
       RuleState::unknown(plain)},
      {"other letter case",
       answer({with([](Block& b) { b.program = "c:\\PROGRAM FILES\\vantrel\\VANTREL-CORE.EXE"; })}),
       OWN, RuleState::of(RuleStateKind::Ok)},
      {"non-ascii other letter case", answer({with([](Block& b) {
         b.program = "C:\\PROGRAM FILES\\V\xC3\x84NTREL\\vantrel-core.exe";
       })}),
       OWN_WIDE, RuleState::of(RuleStateKind::Ok)},
      {"non-ascii own, other path", answer({with([](Block& b) { b.program = "C:\\other.exe"; })}),
       OWN_WIDE, RuleState::unknown(plain)},
      {"other program", answer({with([](Block& b) { b.program = "C:\\other.exe"; })}), OWN,
       RuleState{RuleStateKind::OtherProgram, "C:\\other.exe"}},
      {"ports with spaces", answer({with([](Block& b) { b.ports = "47810 - 47819"; })}), OWN,
       RuleState::of(RuleStateKind::Ok)},
      {"wrong ports", answer({with([](Block& b) { b.ports = "47810-47820"; })}), OWN,
       RuleState::of(RuleStateKind::WrongPorts)},
      {"wrong protocol", answer({with([](Block& b) { b.protocol = "UDP"; })}), OWN,
       RuleState::of(RuleStateKind::WrongPorts)},
      {"three profiles", answer({with([](Block& b) { b.profiles = "Domain,Private,Public"; })}),
       OWN, RuleState::of(RuleStateKind::Ok)},
      {"private only", answer({with([](Block& b) { b.profiles = "Private"; })}), OWN,
       RuleState::of(RuleStateKind::WrongProfiles)},
      {"all profiles", answer({with([](Block& b) { b.profiles = "All"; })}), OWN,
       RuleState::of(RuleStateKind::Ok)},
      {"scope", answer({with([](Block& b) { b.remote = "Any"; })}), OWN,
       RuleState::of(RuleStateKind::WrongScope)},
      {"direction", answer({with([](Block& b) { b.direction = "Out"; })}), OWN,
       RuleState::of(RuleStateKind::WrongAction)},
      {"action", answer({with([](Block& b) { b.action = "Block"; })}), OWN,
       RuleState::of(RuleStateKind::WrongAction)},
      {"blank field", answer({with([](Block& b) { b.remote = ""; })}), OWN,
       RuleState::unknown(not_all)},
      {"empty output", "", OWN,
       RuleState::unknown("Windows gave no answer when Vantrel asked about its firewall rules")},
      {"white output", " \r\n\r\n", OWN,
       RuleState::unknown("Windows gave no answer when Vantrel asked about its firewall rules")},
  };
  // Protocol and ports are passed explicitly, so the same judge serves both rules.
  for (const auto& c : cases)
    EXPECT_EQ(judge_rule_answer(c.output, "TCP", "47810-47819", c.own), c.want) << c.label;
  // A huge answer of one line is read without trouble.
  EXPECT_EQ(judge_rule_answer(std::string(4'000'000, 'x'), "TCP", "47810-47819", OWN),
            RuleState::unknown(english));
}

// --- PowerShell's answer ------------------------------------------------------------

RunOutput printed(std::string text, std::int32_t code = 0) {
  // Builds a run that printed text and exited with code, which defaults to 0.
  RunOutput r;
  r.stdout_text = std::move(text);
  r.code = code;
  return r;
}

TEST(FirewallNetwork, ReadAndKind) {
  // The three network errors, in order: the query did not run or exited badly, its output could
  // not be read, and it named a category that is not known.
  const std::string not_asked = "Vantrel could not ask Windows about the network type";
  const std::string not_read = "Vantrel could not read the network type from Windows";
  const std::string strange = "Windows gave a network type Vantrel does not know";
  using List = std::vector<NetworkProfile>;
  NetworkProfile home{"Home", "Wi-Fi", Category::Private};
  struct Case {
    std::string label;
    RunOutput run;
    Network want;
    std::string kind;
  };
  // The runner could not start the program, so there is an error text and no exit code.
  RunOutput failed;
  failed.error = "could not start x: No such file or directory";
  // A default RunOutput has no exit code, which counts as not asked, the same as a runner error.
  RunOutput no_code;
  // A single object or an array is accepted. null and whitespace mean no profiles. Leading markers
  // before the JSON are skipped. Categories come as names in any case or as the numbers 0, 1 and 2
  // for public, private and domain. A fraction, 7 or a huge number is an unknown type. A missing
  // or null category, a non-object element or non-JSON text cannot be read. A connectivity of 0,
  // 1, "Disconnected" or "NoTraffic" drops that profile. Name fields that are not strings become
  // empty.
  std::vector<Case> cases = {
      {"object",
       printed(
           R"({"Name":"Home","InterfaceAlias":"Wi-Fi","NetworkCategory":1,"IPv4Connectivity":4})"),
       List{home}, "private"},
      {"array", printed(R"([{"Name":"Home","InterfaceAlias":"Wi-Fi","NetworkCategory":1}])"),
       List{home}, "private"},
      {"null", printed("null"), List{}, "none"},
      {"empty", printed(" \r\n"), List{}, "none"},
      {"bom", printed("\xEF\xBB\xBF\xEF\xBB\xBF{\"NetworkCategory\":0}"),
       List{{"", "", Category::Public}}, "public"},
      {"texts", printed(R"([{"NetworkCategory":"Public"},{"NetworkCategory":"PRIVATE"}])"),
       List{{"", "", Category::Public}, {"", "", Category::Private}}, "mixed"},
      {"domain authenticated", printed(R"({"NetworkCategory":"DomainAuthenticated"})"),
       List{{"", "", Category::Domain}}, "domain"},
      {"domain number", printed(R"({"NetworkCategory":2.0})"), List{{"", "", Category::Domain}},
       "domain"},
      {"unknown text", printed(R"({"NetworkCategory":"Guest"})"), strange, "unknown"},
      {"number 7", printed(R"({"NetworkCategory":7})"), strange, "unknown"},
      {"fraction", printed(R"({"NetworkCategory":1.5})"), strange, "unknown"},
      {"huge", printed(R"({"NetworkCategory":1e300,"IPv4Connectivity":-1e300})"), strange,
       "unknown"},
      {"huge connectivity", printed(R"({"NetworkCategory":1,"IPv4Connectivity":1e300})"),
       List{{"", "", Category::Private}}, "private"},
      {"missing category", printed(R"([{"NetworkCategory":1},{"Name":"x"}])"), not_read, "unknown"},
      {"category null", printed(R"({"NetworkCategory":null})"), not_read, "unknown"},
      {"non-object element", printed(R"([{"NetworkCategory":1},3])"), not_read, "unknown"},
      {"a number", printed("7"), not_read, "unknown"},
      {"not json", printed("Get-NetConnectionProfile : Zugriff verweigert"), not_read, "unknown"},
      {"invalid text", printed("\xEF\xBF\xBD\xEF\xBF\xBD"), not_read, "unknown"},
      {"connectivity 0 and 1",
       printed(
           R"([{"NetworkCategory":1,"IPv4Connectivity":0},{"NetworkCategory":0,"IPv4Connectivity":1}])"),
       List{}, "none"},
      {"connectivity texts",
       printed(
           R"([{"NetworkCategory":0,"IPv4Connectivity":"Disconnected"},{"NetworkCategory":0,"IPv4Connectivity":"NoTraffic"},{"NetworkCategory":2,"IPv4Connectivity":"Internet"}])"),
       List{{"", "", Category::Domain}}, "domain"},
      {"names not texts", printed(R"({"Name":5,"InterfaceAlias":null,"NetworkCategory":1})"),
       List{{"", "", Category::Private}}, "private"},
      {"runner error", failed, not_asked, "unknown"},
      {"no code", no_code, not_asked, "unknown"},
      {"exit 1", printed("{\"NetworkCategory\":1}", 1), not_asked, "unknown"},
  };
  // Checks the parsed network and the kind derived from it in one pass.
  for (const auto& c : cases) {
    auto got = read_network(c.run);
    EXPECT_EQ(got, c.want) << c.label;
    EXPECT_EQ(network_kind(got), c.kind) << c.label;
  }
  // A domain profile next to a private one still gives "private", but next to a public one it
  // gives "mixed", as public next to private does.
  EXPECT_EQ(network_kind(List{{"", "", Category::Private}, {"", "", Category::Domain}}), "private");
  EXPECT_EQ(network_kind(List{{"", "", Category::Domain}, {"", "", Category::Public}}), "mixed");
}

// --- building the elevated run ------------------------------------------------------

TEST(FirewallScripts, Base64AndUtf16) {
  // Inputs of zero to six bytes, covering two, one and no "=" of padding.
  const std::vector<std::pair<std::string, std::string>> rfc = {{"", ""},
                                                                {"f", "Zg=="},
                                                                {"fo", "Zm8="},
                                                                {"foo", "Zm9v"},
                                                                {"foob", "Zm9vYg=="},
                                                                {"fooba", "Zm9vYmE="},
                                                                {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : rfc) EXPECT_EQ(base64(in), out) << in;
  // Long input stays on one line.
  EXPECT_EQ(base64(std::string(300, 'a')).find('\n'), std::string::npos);
  // A character outside the Basic Multilingual Plane becomes a surrogate pair of two little-endian
  // units. The expected string gives its length of 6 explicitly, so the embedded zero byte is
  // kept.
  EXPECT_EQ(utf16le("a\xF0\x9F\x9B\xA9"), std::string("a\0\x3D\xD8\xE9\xDE", 6));

  testing::TempDir dir;
  // The same hard characters as the fakes test: a non-ASCII letter, a symbol and a character
  // outside the Basic Multilingual Plane.
  const std::string text =
      "Start-Process 'C:\\Program Files\\V\xC3\xA4ntrel \xE2\x9C\x88 \xF0\x9F\x9B\xA9'\n";
  testing::put(dir / "in.txt", text);
  // python3 computes the reference independently: base64 of the file's text as UTF-16LE, printed
  // without a newline, which is the form PowerShell's -EncodedCommand takes.
  std::string cmd =
      "python3 -c \"import base64,sys; "
      "print(base64.b64encode(open(sys.argv[1],encoding='utf-8').read()"
      ".encode('utf-16-le')).decode(), end='')\" " +
      (dir / "in.txt").string();
  std::string want;
  // Reads everything python printed; the text sits in a file so the shell never has to quote it.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) want.append(buf, n);
  // A zero status from pclose means python ran and exited cleanly, so an empty reference cannot
  // pass unnoticed.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(encode_command(text), want);
}

TEST(FirewallScripts, RuleArguments) {
  // Each setting is its own argument of the form key=value, so a name containing a space stays a
  // single argument. The scope is always LocalSubnet and the profiles private and public.
  auto add = add_rule_args("R 1", "C:\\v.exe", "TCP", "47810-47819");
  ASSERT_TRUE(add);
  EXPECT_EQ(*add, (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=R 1",
                                            "dir=in", "action=allow", "program=C:\\v.exe",
                                            "protocol=TCP", "localport=47810-47819",
                                            "remoteip=LocalSubnet", "profile=private,public"}));
  auto del = delete_rule_args("R 1");
  ASSERT_TRUE(del);
  EXPECT_EQ(*del,
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=R 1"}));
  // Deleting checks the name with the same rules as adding.
  EXPECT_EQ(delete_rule_args("a'b").error().message,
            "the rule name has a character that is not allowed");

  const std::string ports = "the ports must be a number or a range such as 47810-47819";
  struct Case {
    std::string name, program, protocol, ports, want;
  };
  // The checks run in order: name, then program path, then protocol, then ports. That is why a bad
  // name wins over the bad ports of the first row. Lowercase "tcp" is refused. Ports are one
  // number up to 65535 or a range of two numbers, equal ends allowed, with no spaces.
  std::vector<Case> cases = {
      {"a;b", "v.exe", "tcp", "x", "the rule name has a character that is not allowed"},
      {"R", "v.exe", "tcp", "x", NOT_FULL},
      {"R", "C:\\v.exe", "tcp", "5353", "the protocol must be TCP or UDP"},
      {"R", "C:\\v.exe", "UDP", "5353", ""},
      {"R", "C:\\v.exe", "UDP", "65535", ""},
      {"R", "C:\\v.exe", "UDP", "123456", ports},
      {"R", "C:\\v.exe", "UDP", "", ports},
      {"R", "C:\\v.exe", "UDP", "1-", ports},
      {"R", "C:\\v.exe", "UDP", "-1", ports},
      {"R", "C:\\v.exe", "UDP", "1-2-3", ports},
      {"R", "C:\\v.exe", "UDP", "12345-12345", ""},
      {"R", "C:\\v.exe", "UDP", "1 2", ports},
  };
  // An empty want means the arguments must build.
  for (const auto& c : cases) {
    auto r = add_rule_args(c.name, c.program, c.protocol, c.ports);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.name << " " << c.ports;
  }
}

// Exact scripts. In the inner one every argument, and netsh's path itself, is base64 text decoded
// inside PowerShell, so nothing needs quoting. A command marked true makes the script exit with 2
// when netsh fails, and one marked false ignores netsh's exit code.
TEST(FirewallScripts, GoldenScripts) {
  std::vector<ElevatedCommand> cmds = {{{"advfirewall", "name=R 1"}, true},
                                       {{"advfirewall"}, false}};
  std::string inner = inner_script("C:\\Windows\\System32\\netsh.exe", cmds);
  EXPECT_EQ(inner,
            "$ErrorActionPreference = 'Stop'\n"
            "function D([string]$x) { "
            "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($x)) }\n"
            "$netsh = D 'QzpcV2luZG93c1xTeXN0ZW0zMlxuZXRzaC5leGU='\n"
            "function Run([string[]]$enc, [bool]$must) { $a = @($enc | ForEach-Object { D $_ }); & "
            "$netsh @a | Out-Null; if ($must -and $LASTEXITCODE -ne 0) { exit 2 } }\n"
            "Run @('YWR2ZmlyZXdhbGw=','bmFtZT1SIDE=') $true\n"
            "Run @('YWR2ZmlyZXdhbGw=') $false\n"
            "exit 0\n");
  // The outer script starts PowerShell elevated through -Verb RunAs and waits for it. It passes
  // the inner script only as an encoded command and exits with the child's code. If the start
  // throws, it exits with 1223 when a Win32Exception in the chain carries that native code, and
  // with 1224 otherwise.
  std::string outer =
      outer_script("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "x\n");
  EXPECT_EQ(
      outer,
      "$ErrorActionPreference = 'Stop'\n"
      "function D([string]$x) { "
      "[System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($x)) }\n"
      "try {\n"
      "  $p = Start-Process -FilePath (D "
      "'QzpcV2luZG93c1xTeXN0ZW0zMlxXaW5kb3dzUG93ZXJTaGVsbFx2MS4wXHBvd2Vyc2hlbGwuZXhl') "
      "-ArgumentList "
      "@('-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','eAAKAA==') "
      "-Verb RunAs -Wait -PassThru -WindowStyle Hidden\n"
      "  exit $p.ExitCode\n"
      "} catch {\n"
      "  $e = $_.Exception\n"
      "  while ($e -ne $null) { if ($e -is [System.ComponentModel.Win32Exception] -and "
      "$e.NativeErrorCode -eq 1223) { exit 1223 }; $e = $e.InnerException }\n"
      "  exit 1224\n"
      "}\n");
}

// --- stub runners -----------------------------------------------------------------------

struct Call {
  // What one run call received, recorded so tests can check the program, its arguments and its
  // time limit.
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout;
};

// Returns the same output for every run and records each call. The mutex guards the record because
// routes may call run from worker threads while the test reads it.
class StubRunner : public programs::runner::CommandRunner {
 public:
  explicit StubRunner(RunOutput out) : out_(std::move(out)) {}
  RunOutput run(const std::string& program, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout) const override {
    std::lock_guard lk(mu_);
    calls_.push_back({program, args, timeout});
    return out_;
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  RunOutput out_;
  mutable std::mutex mu_;
  // Mutable because run and calls are const.
  mutable std::vector<Call> calls_;
};

// Throws from every run, to check that the routes turn an exception into a reply and release the
// firewall lock.
class ThrowingRunner : public programs::runner::CommandRunner {
 public:
  RunOutput run(const std::string&, const std::vector<std::string>&,
                std::chrono::milliseconds) const override {
    throw std::runtime_error("boom");
  }
};

// Without a SystemRoot the standard C:\Windows tool paths are used, and the rules are built for
// OWN.
std::shared_ptr<AppState> make_state(std::shared_ptr<programs::runner::CommandRunner> runner,
                                     std::optional<std::string> system_root = std::nullopt) {
  core::AppStateParts parts;
  parts.token = std::string(48, 'a');
  parts.runner = std::move(runner);
  parts.system_root = std::move(system_root);
  auto app = std::make_shared<AppState>(std::move(parts));
  app->firewall.program_path_override.set(OWN);
  return app;
}

TEST(FirewallElevated, ExitCodes) {
  const std::string stopped = "Windows stopped before the rules were written (code {}).";
  // A run that reported only an exit code.
  auto code = [](std::int32_t c) {
    RunOutput r;
    r.code = c;
    return r;
  };
  RunOutput error;
  error.error = "it took too long and was stopped";
  struct Case {
    std::string label;
    RunOutput run;
    ElevatedOutcome want;
  };
  // 0 is success, 2 is refused by netsh, 1223 is declined and 1224 means the box could not open.
  // Any other code, and no code at all, is reported with the code in the message. A runner error
  // is reported as the box not starting, with the runner's text inside.
  std::vector<Case> cases = {
      {"error", error,
       ElevatedOutcome::failure(
           "Vantrel could not start Windows' permission box (it took too long and was stopped).")},
      {"no code", RunOutput{},
       ElevatedOutcome::failure("Windows stopped before the rules were written (code none).")},
      {"0", code(0), ElevatedOutcome::success()},
      {"2", code(2), ElevatedOutcome::failure("Windows did not accept the firewall rule.")},
      {"1223", code(1223), ElevatedOutcome::declined()},
      {"1224", code(1224),
       ElevatedOutcome::failure("Windows' permission box could not be opened.")},
      {"-1", code(-1),
       ElevatedOutcome::failure("Windows stopped before the rules were written (code -1).")},
      {"199", code(199),
       ElevatedOutcome::failure("Windows stopped before the rules were written (code 199).")},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<StubRunner>(c.run);
    auto app = make_state(runner);
    // One command that must succeed, so exit codes map as in the table.
    EXPECT_EQ(run_elevated(*app, {{{"advfirewall"}, true}}), c.want) << c.label;
    auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
    // Elevated runs get a three-minute limit, which leaves time to answer the permission box.
    EXPECT_EQ(calls[0].timeout, 180s);
    // Six arguments, with -EncodedCommand at index 4, so the outer script goes as encoded text and
    // never as a plain command.
    ASSERT_EQ(calls[0].args.size(), 6u);
    EXPECT_EQ(calls[0].args[4], "-EncodedCommand");
  }
}

TEST(FirewallElevated, Replies) {
  auto body = [](const Reply& r) { return json::parse(r.body); };
  // Success returns the given body unchanged as a JSON reply.
  auto ok = fix_reply(ElevatedOutcome::success(), R"({"added":true,"ok":true})");
  EXPECT_EQ(ok, Reply::json(R"({"added":true,"ok":true})"));
  auto declined = fix_reply(ElevatedOutcome::declined(), "");
  // Declining is a 409 with the "declined" error; other failures are 500 with "failed" and the
  // common advice appended.
  EXPECT_EQ(declined.status, 409u);
  EXPECT_FALSE(declined.no_store);
  EXPECT_EQ(declined.content_type, core::CONTENT_JSON);
  EXPECT_EQ(body(declined),
            json({{"error", "declined"},
                  {"message",
                   "Windows' permission box was declined, so nothing was changed. What you need "
                   "to do: press Continue again and choose Yes in the Windows box."}}));
  auto failed = fix_reply(ElevatedOutcome::failure("X."), "");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_FALSE(failed.no_store);
  EXPECT_EQ(
      body(failed),
      json({{"error", "failed"},
            {"message",
             "X. What you need to do: try again, and if it keeps failing, restart Vantrel."}}));
}

TEST(FirewallElevated, DeclinedChangesNothing) {
  RunOutput r;
  r.code = 1223;
  auto runner = std::make_shared<StubRunner>(r);
  auto app = make_state(runner);
  // Set beforehand, to show that a declined run leaves the flag as it was.
  app->firewall.rules_fixed = true;
  EXPECT_EQ(fix_rules(*app), ElevatedOutcome::declined());
  EXPECT_TRUE(app->firewall.rules_fixed);
  // A declined repair leaves the cache empty, so no check was stored.
  EXPECT_FALSE(app->firewall.check_cache.get().has_value());
  EXPECT_EQ(remove_rules(*app), ElevatedOutcome::declined());
  EXPECT_TRUE(app->firewall.rules_fixed);
}

TEST(FirewallElevated, BadNamesAndPathsRunNothing) {
  auto runner = std::make_shared<StubRunner>(RunOutput{});
  auto app = make_state(runner);
  // A name containing a semicolon and a command word, which the name check must refuse before
  // anything runs.
  app->firewall.rule_names[1] = "Vantrel iPad; Remove-Item";
  // The repair wraps the name error in the own-location message, while the removal returns the
  // bare message.
  EXPECT_EQ(fix_rules(*app),
            ElevatedOutcome::failure("Vantrel's own location cannot be used in a rule (the rule "
                                     "name has a character that is not allowed)."));
  EXPECT_EQ(remove_rules(*app),
            ElevatedOutcome::failure("the rule name has a character that is not allowed"));
  // Non-ASCII letters and quotes in the TCP name make the check report both rules as unknown
  // without asking netsh.
  app->firewall.rule_names[0] = "V\xC3\xA4ntrel 'x'";
  auto checked = check(*app);
  EXPECT_EQ(checked.tcp, RuleState::unknown("the rule name has a character that is not allowed"));
  EXPECT_EQ(checked.name_lookup, checked.tcp);
  // Only the network query ran.
  ASSERT_EQ(runner->calls().size(), 1u);
  // The one call left is the PowerShell profile query, which is passed with -Command.
  EXPECT_EQ(runner->calls()[0].args[2], "-Command");
  runner->clear();
  app->firewall.rule_names[0] = "Vantrel iPad (TCP)";
  app->firewall.rule_names[1] = "Vantrel iPad (name lookup)";
  // A Unix path fails the full-path check, so the repair starts nothing.
  app->firewall.program_path_override.set("/usr/bin/vantrel-core");
  EXPECT_EQ(fix_rules(*app),
            ElevatedOutcome::failure("Vantrel's own location cannot be used in a rule (" +
                                     NOT_FULL + ")."));
  EXPECT_TRUE(runner->calls().empty());
}

// --- routes through the runtime -----------------------------------------------------------

TEST(FirewallRoutes, JobsThatThrow) {
  // The routes need a running runtime while testing::run drives them.
  rt::Runtime runtime{2, 2};
  auto app = make_state(std::make_shared<ThrowingRunner>());
  Reply doctor = testing::run(get_doctor(app));
  // The doctor answers an exception with a plain-text 500 rather than JSON.
  EXPECT_EQ(doctor, Reply::text(500, "the check stopped unexpectedly"));
  const std::string helper =
      "The helper stopped unexpectedly. What you need to do: try again, and if it keeps "
      "failing, restart Vantrel.";
  // Both repair routes turn the exception into the same helper message.
  for (auto* route : {&post_fix, &post_remove}) {
    Reply r = testing::run(route(app, FirewallConfig{}));
    EXPECT_EQ(r.status, 500u);
    EXPECT_FALSE(r.no_store);
    EXPECT_EQ(json::parse(r.body)["message"], helper);
  }
  Reply page = testing::run(post_network_settings(app));
  EXPECT_EQ(page.status, 500u);
  // The network page answers a throwing job with a 500 and an empty body.
  EXPECT_EQ(page.body, "");
  // The lock was released each time: a later repair does not wait.
  EXPECT_TRUE(app->firewall.lock.try_lock().has_value());
}

// Every run blocks until the test lets it go.
class GateRunner : public programs::runner::CommandRunner {
 public:
  // Each call takes the next ticket number, counts itself in flight, records the highest count
  // seen, and then waits until more runs have been released than its ticket. Runs therefore end
  // strictly in start order, one per release_one.
  RunOutput run(const std::string&, const std::vector<std::string>&,
                std::chrono::milliseconds) const override {
    std::unique_lock lk(mu_);
    std::size_t mine = started_++;
    in_flight_++;
    most_ = std::max(most_, in_flight_);
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_ > mine; });
    in_flight_--;
    RunOutput out;
    out.code = 0;
    return out;
  }
  // Waits until n runs have started, bounded by a minute so a broken test fails instead of
  // hanging.
  bool wait_started(std::size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return started_ >= n; });
  }
  // Lets the oldest waiting run return.
  void release_one() {
    std::lock_guard lk(mu_);
    released_++;
    cv_.notify_all();
  }
  std::size_t started() const {
    std::lock_guard lk(mu_);
    return started_;
  }
  // The largest number of runs seen in flight at once.
  std::size_t most() const {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // started_ hands out tickets and released_ is compared with them; in_flight_ and most_ only
  // measure overlap.
  mutable std::size_t started_ = 0, in_flight_ = 0, most_ = 0, released_ = 0;
};

TEST(FirewallRoutes, AbandonedRepairKeepsTheLockUntilItsRunEnds) {
  rt::Runtime runtime{2, 4};
  auto gate = std::make_shared<GateRunner>();
  auto app = make_state(gate);
  // The first removal blocks inside the gate while it holds the firewall lock.
  auto first = rt::spawn(post_remove(app));
  ASSERT_TRUE(gate->wait_started(1));
  // The second removal must wait for the lock.
  auto second = rt::spawn(post_remove(app));
  // Aborting ends the first task, but its blocking run goes on and still holds the lock.
  first.abort();
  auto ended = first.wait_for(60s);
  ASSERT_TRUE(ended.has_value());
  // The first run still holds the lock: the second has not started its own.
  std::this_thread::sleep_for(300ms);
  // Still one run, so the second removal is waiting on the lock.
  EXPECT_EQ(gate->started(), 1u);
  // Releasing the first run frees the lock, and only then does the second run start.
  gate->release_one();
  ASSERT_TRUE(gate->wait_started(2));
  gate->release_one();
  auto done = second.wait_for(60s);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->outcome, rt::Outcome::Returned);
  EXPECT_EQ(*done->value, Reply::json(R"({"ok":true,"removed":true})"));
  // At no point were two runs in flight together.
  EXPECT_EQ(gate->most(), 1u);
}

// --- the doctor -----------------------------------------------------------------------------

TEST(FirewallDoctor, LinesFlagsAndCause) {
  const RuleState ok = RuleState::of(RuleStateKind::Ok);
  const RuleState missing = RuleState::of(RuleStateKind::Missing);
  const RuleState english = RuleState::unknown(
      "Vantrel cannot read this Windows' firewall answer (it may not be in English)");
  using List = std::vector<NetworkProfile>;
  // An address report with an address present, so the address line passes unless a case changes
  // it.
  auto home = [] {
    addresses::AddressReport a;
    a.none = false;
    return a;
  };
  // Common facts: a private network, a fixed clock of 1,000,000 ms and the rule states given.
  // Listening, LAN access, contact and the repair flag are left as the DoctorFacts defaults, which
  // give the "off" row, unless a case sets them.
  auto facts = [&](RuleState tcp, RuleState nl) {
    DoctorFacts f;
    f.check = {std::move(tcp), std::move(nl), List{{"Home", "Wi-Fi", Category::Private}}};
    f.address = home();
    f.now_ms = 1'000'000;
    f.program = OWN;
    return f;
  };
  struct Case {
    std::string label;
    DoctorFacts facts;
    std::vector<std::string> statuses;  // listener, firewall, network, address, ipad
    json likely;
    bool needs_admin, unreadable;
    json mismatch;
  };
  std::vector<Case> cases;
  {
    // Nothing listens, so missing rules are only a warning and the listener is the likely cause;
    // missing rules still need an administrator.
    auto f = facts(missing, missing);
    cases.push_back({"off, rules missing",
                     f,
                     {"warn", "warn", "ok", "ok", "unknown"},
                     "listener",
                     true,
                     false,
                     nullptr});
  }
  {
    // A disabled name lookup rule fails the firewall line even though the TCP rule is fine.
    auto f = facts(ok, RuleState::of(RuleStateKind::Disabled));
    f.listening = true;
    cases.push_back({"running, lookup disabled",
                     f,
                     {"ok", "fail", "ok", "ok", "unknown"},
                     "firewall",
                     true,
                     false,
                     nullptr});
  }
  {
    // A rule for another program reports that program's path as the mismatch.
    auto f = facts(RuleState{RuleStateKind::OtherProgram, "C:\\old\\vantrel-core.exe"}, missing);
    f.listening = true;
    cases.push_back({"other program",
                     f,
                     {"ok", "fail", "ok", "ok", "unknown"},
                     "firewall",
                     true,
                     false,
                     "C:\\old\\vantrel-core.exe"});
  }
  {
    // Unreadable rules give an unknown line and no likely cause; an administrator is needed until
    // a repair has been done.
    auto f = facts(english, english);
    f.listening = true;
    cases.push_back({"unreadable before repair",
                     f,
                     {"ok", "unknown", "ok", "ok", "unknown"},
                     nullptr,
                     true,
                     true,
                     nullptr});
    f.rules_fixed = true;
    cases.push_back({"unreadable after repair",
                     f,
                     {"ok", "unknown", "ok", "ok", "unknown"},
                     nullptr,
                     false,
                     true,
                     nullptr});
  }
  {
    auto f = facts(ok, ok);
    f.listening = true;
    f.lan_enabled = true;
    // 120,999 ms ago counts as contact, and 121,000 ms does not: the age is taken in whole seconds
    // and must be at most 120.
    f.last_contact_ms = f.now_ms - 120'999;
    cases.push_back(
        {"contact 120 s ago", f, {"ok", "ok", "ok", "ok", "ok"}, nullptr, false, false, nullptr});
    f.last_contact_ms = f.now_ms - 121'000;
    cases.push_back({"contact 121 s ago",
                     f,
                     {"ok", "ok", "ok", "ok", "unknown"},
                     nullptr,
                     false,
                     false,
                     nullptr});
    f.last_contact_ms = f.now_ms + 5'000;  // a clock step back counts as just now
    cases.push_back(
        {"contact ahead", f, {"ok", "ok", "ok", "ok", "ok"}, nullptr, false, false, nullptr});
  }
  {
    // LAN access on with nothing listening fails the listener line. A failed network query gives
    // unknown, and only virtual adapters give an address warning.
    auto f = facts(ok, ok);
    f.lan_enabled = true;
    f.check.network = std::string("Vantrel could not ask Windows about the network type");
    f.address.only_virtual = true;
    cases.push_back({"enabled, not listening",
                     f,
                     {"fail", "ok", "unknown", "warn", "unknown"},
                     "listener",
                     false,
                     false,
                     nullptr});
  }
  {
    auto f = facts(ok, ok);
    f.listening = true;
    // An empty profile list warns on the network line, and a link-local-only address fails the
    // address line, which becomes the likely cause.
    f.check.network = List{};
    f.address.link_local_only = true;
    cases.push_back({"no network, link-local",
                     f,
                     {"ok", "ok", "warn", "fail", "unknown"},
                     "address",
                     false,
                     false,
                     nullptr});
  }
  for (const auto& c : cases) {
    json doc = doctor_report(c.facts);
    std::vector<std::string> statuses, ids;
    for (const auto& l : doc["checks"]) {
      statuses.push_back(l["status"]);
      ids.push_back(l["id"]);
      EXPECT_EQ(l.size(), 4u);
      EXPECT_TRUE(l["todo"].get<std::string>().starts_with("What you need to do:")) << c.label;
    }
    // The lines always come in this order, whatever the facts.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"listener", "firewall", "network", "address", "ipad"}));
    EXPECT_EQ(statuses, c.statuses) << c.label;
    EXPECT_EQ(doc["likely_cause"], c.likely) << c.label;
    EXPECT_EQ(doc["firewall"]["needs_admin"], c.needs_admin) << c.label;
    EXPECT_EQ(doc["firewall"]["unreadable"], c.unreadable) << c.label;
    EXPECT_EQ(doc["firewall"]["program_mismatch"], c.mismatch) << c.label;
    EXPECT_EQ(doc["firewall"]["program"], OWN);
  }

  // The texts of a few lines, the raw facts and the wire form.
  auto f = facts(english, english);
  json doc = doctor_report(f);
  EXPECT_EQ(doc["checks"][1]["title"],
            "Vantrel cannot read this Windows' firewall answer (it may not be in English), so "
            "Vantrel cannot tell whether Windows lets your external device in.");
  EXPECT_EQ(doc["checks"][4]["title"],
            "Waiting for the external device to reach us. A test from this PC would not prove it.");
  EXPECT_EQ(doc["ipad_reached"],
            json({{"ever", false}, {"last_ago_secs", nullptr}, {"now", false}}));
  EXPECT_EQ(doc["network"], json({{"kind", "private"}, {"public", false}}));
  // 121,500 ms ago is reported as 121 seconds, outside the window, so contact happened but not
  // just now.
  f.last_contact_ms = f.now_ms - 121'500;
  // A public profile next to a private one gives the "mixed" kind, and public is true.
  f.check.network = List{{"", "", Category::Public}, {"", "", Category::Private}};
  doc = doctor_report(f);
  EXPECT_EQ(doc["ipad_reached"], json({{"ever", true}, {"last_ago_secs", 121}, {"now", false}}));
  EXPECT_EQ(doc["checks"][4]["title"],
            "An external device reached Vantrel earlier, but not just now.");
  EXPECT_EQ(doc["network"], json({{"kind", "mixed"}, {"public", true}}));
  EXPECT_EQ(doc["firewall"]["tcp"], "unknown");
  // The compact form writes keys in sorted order, so "checks" comes first and each line starts
  // with id, then status.
  std::string wire = protocol::write_compact(doc);
  EXPECT_TRUE(wire.starts_with(R"({"checks":[{"id":"listener","status":"warn",)")) << wire;
}

}  // namespace
}  // namespace vantrel::lan::firewall
