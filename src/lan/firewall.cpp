/*
 * Checks, creates and removes the two inbound firewall rules that let a device on the local
 * network reach this program, and reports the result in plain words. check() runs netsh for each
 * rule and PowerShell for the network category, judges the answers and caches them in AppState.
 * fix_rules() and remove_rules() build netsh argument lists, wrap them in a base64-encoded
 * PowerShell script that relaunches itself elevated, map its exit code to an outcome, and clear
 * the cache before and after the run. doctor_lines() and doctor_report() turn a FirewallCheck plus
 * other DoctorFacts into status lines and a JSON summary.
 */
#include "lan/firewall.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cwctype>

#include "core/support.hpp"
#include "programs/simulators.hpp"
#include "protocol/json.hpp"
#include "protocol/text.hpp"

namespace vantrel::lan::firewall {

namespace {

using programs::runner::RunOutput;

// User-facing reasons, returned inside fail() results or RuleState::unknown() texts, so they are
// written as sentences a user can read.
constexpr std::string_view EMPTY_OR_LONG = "the program path is empty or too long";
constexpr std::string_view HIDDEN_CHAR = "the program path has a control or hidden character";
constexpr std::string_view BAD_CHAR = "the program path has a character that is not allowed";
constexpr std::string_view NOT_FULL =
    "the program path must be a full path such as C:\\Folder\\vantrel-core.exe";
constexpr std::string_view NO_FILE_NAME = "the program path must end with the file name";
constexpr std::string_view NOT_EXE = "the program must be an .exe file";
constexpr std::string_view DOT_PARTS = "the program path must not contain . or .. parts";

constexpr std::string_view NAME_SHAPE =
    "the rule name is empty, too long, or has spaces at its ends";
constexpr std::string_view NAME_ALL = "the rule name 'all' would match every rule on the PC";
constexpr std::string_view NAME_CHAR = "the rule name has a character that is not allowed";

constexpr std::string_view NOT_READ_ALL = "Vantrel could not read every part of its firewall rule";
constexpr std::string_view NOT_ENGLISH =
    "Vantrel cannot read this Windows' firewall answer (it may not be in English)";
constexpr std::string_view NO_ANSWER =
    "Windows gave no answer when Vantrel asked about its firewall rules";
constexpr std::string_view PLAIN_ENGLISH =
    "Vantrel cannot compare a program path with letters outside plain English";

constexpr std::string_view NET_NOT_ASKED = "Vantrel could not ask Windows about the network type";
constexpr std::string_view NET_NOT_READ = "Vantrel could not read the network type from Windows";
constexpr std::string_view NET_UNKNOWN_KIND = "Windows gave a network type Vantrel does not know";

// Asks PowerShell for every connection profile as compact JSON, keeping only the four fields that
// read_network() looks at.
constexpr std::string_view NETWORK_QUERY =
    "Get-NetConnectionProfile | Select-Object Name,InterfaceAlias,NetworkCategory,"
    "IPv4Connectivity | ConvertTo-Json -Compress";

// Appended to every failure sentence in fix_reply(), so each failure message starts with a
// space-free sentence and ends with this advice.
constexpr std::string_view ADVICE =
    " What you need to do: try again, and if it keeps failing, restart Vantrel.";
constexpr std::string_view DECLINED_MESSAGE =
    "Windows' permission box was declined, so nothing was changed. What you need to do: press "
    "Continue again and choose Yes in the Windows box.";

// Reads the whole text as code points; invalid bytes come back as nullopt.
template <class F>
void each_code_point(std::string_view s, F&& f) {
  // Invalid bytes are handed to f as nullopt, and the loop still ends because next_code_point
  // always moves pos forward.
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = 0;
    bool ok = protocol::next_code_point(s, pos, c);
    f(ok ? std::optional<char32_t>(c) : std::nullopt);
  }
}

// ASCII-only lowering, so the result never depends on the process locale; bytes of multi-byte
// UTF-8 sequences pass through unchanged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Case-insensitive suffix test, e.g. "C:\\A\\B.EXE" ends with ".exe".
bool ends_with_ci(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && iequals_ascii(s.substr(s.size() - tail.size()), tail);
}

// Full lower-casing by code point, independent of the process's locale.
std::string unicode_lower(std::string_view s) {
  // Created once; if "C.UTF-8" cannot be made, newlocale returns 0 and the loop below falls back
  // to lowering ASCII only.
  static const locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  each_code_point(s, [&](std::optional<char32_t> c) {
    // Invalid bytes become U+FFFD, which judge_record() later treats as a sign that the comparison
    // cannot be trusted.
    char32_t v = c.value_or(U'\uFFFD');
    if (utf8 != static_cast<locale_t>(0))
      v = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(v), utf8));
    else if (v < 0x80)
      v = static_cast<char32_t>(ascii_lower(static_cast<char>(v)));
    protocol::append_code_point(out, v);
  });
  return out;
}

// True for C0 and C1 control codes, DEL, and invisible format characters such as zero-width
// spaces, bidirectional marks and isolates, line and paragraph separators, the byte-order mark and
// interlinear annotation marks.
bool is_hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB);
}

// Rejects the double quote, percent, wildcard and redirection characters, and the four curly quote
// marks; colon and backslash stay allowed because full paths need them.
bool is_forbidden(char32_t c) {
  switch (c) {
    case U'"':
    case U'%':
    case U'*':
    case U'<':
    case U'>':
    case U'?':
    case U'|':
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
      return true;
    default:
      return false;
  }
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Accepts a drive path such as "C:\\x" (at least four bytes) or a UNC path "\\\\server..." of at
// least five bytes, but not the "\\\\?\\" and "\\\\.\\" device prefixes.
bool is_full_path(std::string_view p) {
  if (p.size() >= 4 && is_ascii_letter(p[0]) && p[1] == ':' && p[2] == '\\') return true;
  return p.size() >= 5 && p.starts_with("\\\\") && !p.starts_with("\\\\?\\") &&
         !p.starts_with("\\\\.\\");
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// One to five ASCII digits, so "47810" passes and "", "123456" or "8a" do not; the numeric value
// itself is not limited here.
bool digits_1_to_5(std::string_view s) {
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), is_digit);
}

std::string_view trim(std::string_view s) {
  return protocol::trim_white(s);
}

// Without a runner in AppState, returns a RunOutput whose error is set and whose exit code is left
// unset, so callers see it as a failed start.
RunOutput run_tool(const AppState& app, const std::string& program,
                   const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto runner = command_runner(app);
  if (!runner) {
    RunOutput out;
    out.error = fmt::format("could not start {}: no program runner", program);
    return out;
  }
  return runner->run(program, args, timeout);
}

// Each argument becomes a single-quoted base64 string, e.g. {"a","bc"} gives 'YQ==','YmM='; base64
// text has no quote, so no argument can break out of its PowerShell string.
std::string quoted_b64_list(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ',';
    out += '\'';
    out += base64(args[i]);
    out += '\'';
  }
  return out;
}

// PowerShell helper D that turns a base64 string back into UTF-8 text; both generated scripts
// start with it.
constexpr std::string_view DECODER =
    "function D([string]$x) { [System.Text.Encoding]::UTF8.GetString("
    "[System.Convert]::FromBase64String($x)) }\n";

}  // namespace

// --- rule states --------------------------------------------------------------

std::string_view RuleState::word() const {
  // Unknown and any value outside the listed cases fall through to "unknown".
  switch (kind) {
    case RuleStateKind::Ok:
      return "ok";
    case RuleStateKind::Missing:
      return "missing";
    case RuleStateKind::Disabled:
      return "disabled";
    case RuleStateKind::OtherProgram:
      return "other_program";
    case RuleStateKind::WrongPorts:
      return "wrong_ports";
    case RuleStateKind::WrongProfiles:
      return "wrong_profiles";
    case RuleStateKind::WrongScope:
      return "wrong_scope";
    case RuleStateKind::WrongAction:
      return "wrong_action";
    case RuleStateKind::Unknown:
      break;
  }
  return "unknown";
}

bool RuleState::failing() const {
  // Goes by the enum's underlying number: values 1 through 7 count as failing, all others do not.
  auto n = static_cast<std::uint8_t>(kind);
  return n >= 1 && n <= 7;
}

// --- paths and names ------------------------------------------------------------

std::array<std::string, 3> system_tools(const std::optional<std::string>& system_root) {
  // Used unless system_root passes the checks below; the array order (PowerShell, netsh, Explorer)
  // is what the tools[0], tools[1] and tools[2] lookups elsewhere rely on.
  std::string windows = "C:\\Windows";
  if (system_root) {
    std::string root = *system_root;
    while (!root.empty() && root.back() == '\\') root.pop_back();
    // The root is tested by appending a dummy file name, so it must be a full drive path; UNC
    // roots and two-byte roots such as "C:" are rejected. Example: "D:\\Win\\" is trimmed to
    // "D:\\Win" and kept.
    if (check_program_path(root + "\\x.exe") && root.size() > 2 && !root.starts_with("\\\\"))
      windows = root;
  }
  return {windows + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
          windows + "\\System32\\netsh.exe", windows + "\\explorer.exe"};
}

// Removes only the "\\\\?\\" prefix; other text is returned unchanged.
std::string strip_verbatim_prefix(std::string path) {
  if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  return path;
}

Status check_program_path(std::string_view path) {
  // The limit counts bytes, not characters, so a non-ASCII path reaches it sooner.
  if (path.empty() || path.size() > 260) return fail(std::string(EMPTY_OR_LONG));
  bool hidden = false, forbidden = false;
  each_code_point(path, [&](std::optional<char32_t> c) {
    if (!c)
      forbidden = true;  // not text at all: never name it in a rule
    else if (is_hidden(*c))
      hidden = true;
    else if (is_forbidden(*c))
      forbidden = true;
  });
  // Hidden characters are reported ahead of forbidden ones when a path has both.
  if (hidden) return fail(std::string(HIDDEN_CHAR));
  if (forbidden) return fail(std::string(BAD_CHAR));
  // The shape checks run only after every code point has been accepted.
  if (!is_full_path(path)) return fail(std::string(NOT_FULL));
  char last = path.back();
  // A final space, dot or backslash means the path does not end in a file name.
  if (last == ' ' || last == '.' || last == '\\') return fail(std::string(NO_FILE_NAME));
  if (!ends_with_ci(path, ".exe")) return fail(std::string(NOT_EXE));
  // Walks each backslash-separated part; "C:\\a\\..\\b.exe" fails at the ".." part, while
  // "C:\\a..b\\c.exe" passes.
  std::string_view rest = path;
  while (true) {
    auto cut = rest.find('\\');
    auto piece = rest.substr(0, cut);
    if (piece == "." || piece == "..") return fail(std::string(DOT_PARTS));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return {};
}

Status validate_rule_name(std::string_view name) {
  bool white_end = false;
  // Any leading or trailing white space makes the trimmed length differ from the original.
  if (!name.empty()) white_end = protocol::trim_white(name).size() != name.size();
  if (name.empty() || name.size() > 100 || white_end) return fail(std::string(NAME_SHAPE));
  // Compared case-insensitively, so "ALL" and "All" are refused too.
  if (iequals_ascii(name, "all")) return fail(std::string(NAME_ALL));
  // Byte by byte, so any non-ASCII byte fails the allowed-character test.
  for (char c : name) {
    bool ok = is_ascii_letter(c) || is_digit(c) || c == ' ' || c == '(' || c == ')' || c == ',' ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return fail(std::string(NAME_CHAR));
  }
  return {};
}

// --- netsh's answer ------------------------------------------------------------

std::vector<RuleRecord> parse_rule_records(std::string_view output) {
  // Carriage returns are dropped so Windows line ends leave no "\r" at the end of values.
  std::string text;
  text.reserve(output.size());
  for (char c : output)
    if (c != '\r') text += c;
  std::vector<RuleRecord> records;
  std::string_view rest = text;
  while (auto line = programs::simulators::split_next(rest)) {
    // Splits at the first colon only, so "Program: C:\\x.exe" gives key "program" and value
    // "C:\\x.exe" with its own colon kept.
    auto colon = line->find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = ascii_lower(trim(line->substr(0, colon)));
    std::string value(trim(line->substr(colon + 1)));
    // Each "Rule Name" line starts a new record; the lines after it fill that record until the
    // next one.
    if (key == "rule name") {
      records.push_back(RuleRecord{});
      records.back().name = std::move(value);
      continue;
    }
    // Lines before the first rule name have no record to go into and are skipped.
    if (records.empty()) continue;
    auto& r = records.back();
    // Only "yes" and "no" set the flag; any other word leaves it unset, which judge_record() reads
    // as unreadable.
    if (key == "enabled") {
      auto v = ascii_lower(value);
      if (v == "yes")
        r.enabled = true;
      else if (v == "no")
        r.enabled = false;
    } else if (key == "direction") {
      r.direction = std::move(value);
    } else if (key == "action") {
      r.action = std::move(value);
    } else if (key == "localport") {
      r.local_port = std::move(value);
    } else if (key == "program") {
      r.program = std::move(value);
    } else if (key == "remoteip") {
      r.remote_ip = std::move(value);
    } else if (key == "protocol") {
      r.protocol = std::move(value);
    } else if (key == "profiles") {
      // Split on commas into a lower-cased set, e.g. "Private,Public" becomes
      // {"private","public"}; empty pieces are dropped.
      r.profiles.clear();
      std::string_view v = value;
      while (true) {
        auto comma = v.find(',');
        auto piece = ascii_lower(trim(v.substr(0, comma)));
        if (!piece.empty()) r.profiles.insert(std::move(piece));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  return records;
}

namespace {

RuleState judge_record(const RuleRecord& r, std::string_view protocol, std::string_view ports,
                       std::string_view program) {
  // A field that netsh did not print, or an enabled word that was not yes or no, means the rule
  // cannot be judged at all.
  if (!r.enabled || r.program.empty() || r.protocol.empty() || r.local_port.empty() ||
      r.profiles.empty() || r.remote_ip.empty() || r.action.empty())
    return RuleState::unknown(std::string(NOT_READ_ALL));
  if (!*r.enabled) return RuleState::of(RuleStateKind::Disabled);
  // A rule for the other direction is reported with the same WrongAction state as a block rule.
  if (!iequals_ascii(r.direction, "in")) return RuleState::of(RuleStateKind::WrongAction);
  if (!iequals_ascii(r.action, "allow")) return RuleState::of(RuleStateKind::WrongAction);
  // Program paths are compared after full lower-casing by code point.
  if (unicode_lower(r.program) != unicode_lower(program)) {
    // When either path has non-ASCII letters, a '?' or a U+FFFD replacement, a mismatch may only
    // come from text encoding, so the answer is unknown rather than OtherProgram.
    if (has_non_ascii(program) || r.program.find('?') != std::string::npos ||
        r.program.find("\xEF\xBF\xBD") != std::string::npos)
      return RuleState::unknown(std::string(PLAIN_ENGLISH));
    return RuleState{RuleStateKind::OtherProgram, r.program};
  }
  if (!iequals_ascii(r.protocol, protocol)) return RuleState::of(RuleStateKind::WrongPorts);
  std::string local;
  // Spaces are removed before comparing, so "47810, 47811" becomes "47810,47811"; the text must
  // then equal the wanted ports exactly.
  for (char c : r.local_port)
    if (c != ' ') local += c;
  if (local != ports) return RuleState::of(RuleStateKind::WrongPorts);
  // The rule must cover both the private and the public profile, either by naming both or through
  // "all"; a domain-only rule is WrongProfiles.
  bool both = r.profiles.count("private") && r.profiles.count("public");
  if (!both && !r.profiles.count("all")) return RuleState::of(RuleStateKind::WrongProfiles);
  // Only the LocalSubnet scope counts as right; a rule open to any address is WrongScope.
  if (!iequals_ascii(r.remote_ip, "LocalSubnet")) return RuleState::of(RuleStateKind::WrongScope);
  return RuleState::of(RuleStateKind::Ok);
}

}  // namespace

RuleState judge_rule_answer(std::string_view output, std::string_view protocol,
                            std::string_view ports, std::string_view program) {
  auto records = parse_rule_records(output);
  // With no parsed record, the text decides: the "no rules match" phrase means Missing, other text
  // means a format this parser cannot read, and empty text means no answer.
  if (records.empty()) {
    if (ascii_lower(output).find("no rules match") != std::string::npos)
      return RuleState::of(RuleStateKind::Missing);
    if (!trim(output).empty()) return RuleState::unknown(std::string(NOT_ENGLISH));
    return RuleState::unknown(std::string(NO_ANSWER));
  }
  std::optional<RuleState> first;
  // Several rules can share one name; any Ok rule wins, otherwise the first record's state is
  // returned.
  for (const auto& r : records) {
    auto s = judge_record(r, protocol, ports, program);
    if (s.kind == RuleStateKind::Ok) return s;
    if (!first) first = std::move(s);
  }
  return *first;
}

// --- PowerShell's answer ---------------------------------------------------------

namespace {

// A JSON number that is a whole number, as an integer.
std::optional<double> whole_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  // Integers pass as they are; a float must be finite and whole, so 1.0 is accepted and 1.5 or
  // infinity is not.
  if (v.is_number_float() && (!std::isfinite(d) || std::floor(d) != d)) return std::nullopt;
  return d;
}

}  // namespace

Network read_network(const RunOutput& run) {
  // A start error, a missing exit code or a non-zero code all give the same error string instead
  // of a profile list.
  if (run.error || !run.code || *run.code != 0) return std::string(NET_NOT_ASKED);
  std::string_view text = trim(run.stdout_text);
  // Empty output means PowerShell listed no profiles, which becomes an empty list rather than an
  // error.
  if (text.empty()) return std::vector<NetworkProfile>{};
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto doc = core::support::parse_json(text);
  if (!doc) return std::string(NET_NOT_READ);
  std::vector<const nlohmann::json*> items;
  // ConvertTo-Json prints null, a single object or an array depending on how many profiles there
  // are, so all three shapes are accepted.
  if (doc->is_null()) return std::vector<NetworkProfile>{};
  if (doc->is_object()) {
    items.push_back(&*doc);
  } else if (doc->is_array()) {
    for (const auto& e : *doc) items.push_back(&e);
  } else {
    return std::string(NET_NOT_READ);
  }
  std::vector<NetworkProfile> out;
  // A single malformed element makes the whole answer unreadable instead of being skipped.
  for (const auto* e : items) {
    if (!e->is_object()) return std::string(NET_NOT_READ);
    auto cat = e->find("NetworkCategory");
    if (cat == e->end() || !(cat->is_number() || cat->is_string()))
      return std::string(NET_NOT_READ);
    Category category{};
    // The numbers 0, 1 and 2 and the matching words map to the three categories; anything else is
    // an unknown network type.
    if (cat->is_number()) {
      auto n = whole_number(*cat);
      if (n && *n == 0)
        category = Category::Public;
      else if (n && *n == 1)
        category = Category::Private;
      else if (n && *n == 2)
        category = Category::Domain;
      else
        return std::string(NET_UNKNOWN_KIND);
    } else {
      auto word = ascii_lower(cat->get_ref<const std::string&>());
      if (word == "public")
        category = Category::Public;
      else if (word == "private")
        category = Category::Private;
      else if (word == "domain" || word == "domainauthenticated")
        category = Category::Domain;
      else
        return std::string(NET_UNKNOWN_KIND);
    }
    // Profiles whose IPv4 connectivity is "Disconnected" or "NoTraffic", or the numbers 0 or 1,
    // are left out; a missing field keeps the profile.
    auto conn = e->find("IPv4Connectivity");
    if (conn != e->end()) {
      if (conn->is_string()) {
        auto w = ascii_lower(conn->get_ref<const std::string&>());
        if (w == "disconnected" || w == "notraffic") continue;
      } else if (auto n = whole_number(*conn); n && (*n == 0 || *n == 1)) {
        continue;
      }
    }
    NetworkProfile p;
    auto name = e->find("Name");
    if (name != e->end() && name->is_string()) p.name = name->get<std::string>();
    auto alias = e->find("InterfaceAlias");
    if (alias != e->end() && alias->is_string()) p.interface_alias = alias->get<std::string>();
    p.category = category;
    out.push_back(std::move(p));
  }
  return out;
}

// Summarises the profiles as one word: "unknown" for an error string, "none" for an empty list,
// otherwise a word chosen from the category counts.
std::string_view network_kind(const Network& network) {
  const auto* list = std::get_if<std::vector<NetworkProfile>>(&network);
  if (!list) return "unknown";
  if (list->empty()) return "none";
  std::size_t pub = 0, priv = 0, dom = 0;
  for (const auto& p : *list) {
    if (p.category == Category::Public) ++pub;
    if (p.category == Category::Private) ++priv;
    if (p.category == Category::Domain) ++dom;
  }
  // A public profile next to any private or domain one gives "mixed", e.g. one public and one
  // domain profile.
  if (pub && (priv || dom)) return "mixed";
  if (pub) return "public";
  // "domain" only when no private profile exists; one private and one domain profile still give
  // "private".
  if (!priv && dom) return "domain";
  return "private";
}

// --- the elevated run ------------------------------------------------------------

Result<std::vector<std::string>> delete_rule_args(std::string_view name) {
  // Each netsh token is a separate argument, so the name is passed as "name=..." without quoting;
  // validation keeps it to the allowed characters.
  if (auto ok = validate_rule_name(name); !ok) return fail(ok.error().message);
  return std::vector<std::string>{"advfirewall", "firewall", "delete", "rule",
                                  fmt::format("name={}", name)};
}

Result<std::vector<std::string>> add_rule_args(std::string_view name, std::string_view program,
                                               std::string_view protocol, std::string_view ports) {
  if (auto ok = validate_rule_name(name); !ok) return fail(ok.error().message);
  if (auto ok = check_program_path(program); !ok) return fail(ok.error().message);
  if (protocol != "TCP" && protocol != "UDP") return fail("the protocol must be TCP or UDP");
  bool ports_ok;
  // A single dash splits a range and both sides need one to five digits; "47810-47819" passes,
  // while "-80" or "1-2-3" fail.
  if (auto dash = ports.find('-'); dash != std::string_view::npos)
    ports_ok = digits_1_to_5(ports.substr(0, dash)) && digits_1_to_5(ports.substr(dash + 1));
  else
    ports_ok = digits_1_to_5(ports);
  if (!ports_ok) return fail("the ports must be a number or a range such as 47810-47819");
  return std::vector<std::string>{"advfirewall",
                                  "firewall",
                                  "add",
                                  "rule",
                                  fmt::format("name={}", name),
                                  "dir=in",
                                  "action=allow",
                                  fmt::format("program={}", program),
                                  fmt::format("protocol={}", protocol),
                                  fmt::format("localport={}", ports),
                                  "remoteip=LocalSubnet",
                                  "profile=private,public"};
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 bytes per 3 input bytes plus a terminating NUL; 5 bytes need
  // 4*((5+2)/3)+1 = 9 bytes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  // The returned count excludes the NUL, so resizing drops it; 5 input bytes leave 8 characters.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](std::uint16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  each_code_point(text, [&](std::optional<char32_t> c) {
    char32_t v = c.value_or(U'\uFFFD');
    // Code points above U+FFFF become a surrogate pair; U+1F600 gives 0xF600 after the
    // subtraction, then 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
    if (v >= 0x10000) {
      v -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(v));
    }
  });
  return out;
}

std::string encode_command(std::string_view script) {
  // PowerShell's -EncodedCommand expects base64 of UTF-16LE text, hence the two steps.
  return base64(utf16le(script));
}

std::string inner_script(std::string_view netsh_path, const std::vector<ElevatedCommand>& cmds) {
  // 'Stop' makes any PowerShell error end the script instead of moving on to the next command.
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += DECODER;
  s += fmt::format("$netsh = D '{}'\n", base64(netsh_path));
  // Run decodes each argument, calls netsh with them, discards its output, and exits with 2 only
  // when the command must succeed and netsh's exit code is not zero.
  s += "function Run([string[]]$enc, [bool]$must) { $a = @($enc | ForEach-Object { D $_ }); & "
       "$netsh @a | Out-Null; if ($must -and $LASTEXITCODE -ne 0) { exit 2 } }\n";
  // One line per command, e.g. "Run @('...','...') $true"; all text from the caller arrives as
  // base64 only.
  for (const auto& c : cmds)
    s += fmt::format("Run @({}) ${}\n", quoted_b64_list(c.args), c.must_succeed ? "true" : "false");
  s += "exit 0\n";
  return s;
}

std::string outer_script(std::string_view powershell_path, std::string_view inner) {
  std::string s = "$ErrorActionPreference = 'Stop'\n";
  s += DECODER;
  s += "try {\n";
  // Start-Process with -Verb RunAs asks Windows for elevation and starts a second PowerShell with
  // the inner script; -Wait and -PassThru let the outer script return its exit code.
  s += fmt::format(
      "  $p = Start-Process -FilePath (D '{}') -ArgumentList "
      "@('-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-EncodedCommand','{}') "
      "-Verb RunAs -Wait -PassThru -WindowStyle Hidden\n",
      base64(powershell_path), encode_command(inner));
  s += "  exit $p.ExitCode\n";
  s += "} catch {\n";
  s += "  $e = $_.Exception\n";
  // Searches the exception and its inner exceptions for a Win32Exception with code 1223, which
  // map_elevated() treats as a declined permission box.
  s += "  while ($e -ne $null) { if ($e -is [System.ComponentModel.Win32Exception] -and "
       "$e.NativeErrorCode -eq 1223) { exit 1223 }; $e = $e.InnerException }\n";
  // Any other failure to start the elevated process ends with 1224.
  s += "  exit 1224\n";
  s += "}\n";
  return s;
}

ElevatedOutcome map_elevated(const RunOutput& run) {
  // A run that could not start at all is a failure carrying the runner's own message.
  if (run.error)
    return ElevatedOutcome::failure(
        fmt::format("Vantrel could not start Windows' permission box ({}).", *run.error));
  if (!run.code)
    return ElevatedOutcome::failure("Windows stopped before the rules were written (code none).");
  // 0 is success, 2 comes from Run when netsh refused a must-succeed command, and 1223 and 1224
  // come from the outer script's catch block.
  switch (*run.code) {
    case 0:
      return ElevatedOutcome::success();
    case 2:
      return ElevatedOutcome::failure("Windows did not accept the firewall rule.");
    case 1223:
      return ElevatedOutcome::declined();
    case 1224:
      return ElevatedOutcome::failure("Windows' permission box could not be opened.");
    default:
      return ElevatedOutcome::failure(
          fmt::format("Windows stopped before the rules were written (code {}).", *run.code));
  }
}

// Success returns the caller's JSON body; a declined box answers 409 and any failure 500, both
// with an error word and a message.
Reply fix_reply(const ElevatedOutcome& outcome, std::string success_body) {
  switch (outcome.kind) {
    case ElevatedOutcome::Kind::Success:
      return Reply::json(std::move(success_body));
    case ElevatedOutcome::Kind::Declined: {
      nlohmann::json doc = {{"error", "declined"}, {"message", DECLINED_MESSAGE}};
      return Reply{409, std::string(core::CONTENT_JSON), protocol::write_compact(doc), false};
    }
    case ElevatedOutcome::Kind::Failure:
      break;
  }
  // The failure sentence is followed by the fixed advice sentence.
  nlohmann::json doc = {{"error", "failed"}, {"message", outcome.sentence + std::string(ADVICE)}};
  return Reply{500, std::string(core::CONTENT_JSON), protocol::write_compact(doc), false};
}

// --- shared state -----------------------------------------------------------------

std::array<std::string, 3> system_tools(const AppState& app) {
  return system_tools(app.system_root.get());
}

std::string own_program_path(const AppState& app) {
  // An override set in AppState replaces the path of the running executable.
  if (auto hook = app.firewall.program_path_override.get()) return *hook;
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink does not add a NUL; a result that fills the whole buffer may be cut short, so it is
  // dropped and the empty path later fails check_program_path().
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  // Invalid UTF-8 is repaired before the verbatim prefix is removed.
  return strip_verbatim_prefix(protocol::utf8_repair(buf));
}

std::array<std::string, 2> rule_names(const AppState& app) {
  return app.firewall.rule_names;
}

std::shared_ptr<programs::runner::CommandRunner> command_runner(const AppState& app) {
  return app.runner.get();
}

// Clearing the cache makes the next check() query Windows again.
void forget_check(AppState& app) {
  app.firewall.check_cache.set(std::nullopt);
}

// --- blocking ------------------------------------------------------------------------

RuleState check_rule(const AppState& app, std::string_view name, std::string_view protocol,
                     std::string_view ports, std::string_view program,
                     const FirewallConfig& config) {
  // An invalid name is never passed to netsh; the validation message becomes the unknown state's
  // text.
  if (auto ok = validate_rule_name(name); !ok) return RuleState::unknown(ok.error().message);
  auto tools = system_tools(app);
  std::vector<std::string> args = {
      "advfirewall", "firewall", "show", "rule", fmt::format("name={}", name), "verbose"};
  // Only a failed start is handled here; netsh's exit code is ignored and its text is judged by
  // judge_rule_answer().
  auto out = run_tool(app, tools[1], args, config.query_timeout);
  if (out.error)
    return RuleState::unknown(
        fmt::format("Vantrel could not ask Windows about its firewall rules ({})", *out.error));
  return judge_rule_answer(out.stdout_text, protocol, ports, program);
}

FirewallCheck check(AppState& app, const FirewallConfig& config) {
  auto lifetime = app.firewall.cache_lifetime.get();
  // A cached result younger than the configured lifetime is returned without running any tool.
  if (auto cached = app.firewall.check_cache.get(); cached && cached->check) {
    auto age = std::chrono::steady_clock::now() - cached->made;
    // A negative age is counted as zero, so such an entry still counts as fresh.
    if (age < std::chrono::steady_clock::duration::zero())
      age = std::chrono::steady_clock::duration::zero();
    if (age < lifetime) return *cached->check;
  }
  auto program = own_program_path(app);
  auto names = rule_names(app);
  FirewallCheck result;
  // The rules are only asked about when the own path could be written into a rule; otherwise both
  // states are unknown with the same reason.
  if (auto ok = check_program_path(program); ok) {
    result.tcp = check_rule(app, names[RULE_TCP.name_index], RULE_TCP.protocol, RULE_TCP.ports,
                            program, config);
    result.name_lookup =
        check_rule(app, names[RULE_NAME_LOOKUP.name_index], RULE_NAME_LOOKUP.protocol,
                   RULE_NAME_LOOKUP.ports, program, config);
  } else {
    auto why =
        fmt::format("Vantrel's own location cannot be used in a rule ({})", ok.error().message);
    result.tcp = RuleState::unknown(why);
    result.name_lookup = RuleState::unknown(why);
  }
  auto tools = system_tools(app);
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-Command",
                                   std::string(NETWORK_QUERY)};
  // The network type is queried even when the rule checks were skipped.
  result.network = read_network(run_tool(app, tools[0], args, config.query_timeout));
  auto made = std::chrono::steady_clock::now();
  // The result is cached with the time it was made; the copy returned is the same value.
  app.firewall.check_cache.set(
      core::state::FirewallState::CachedCheck{std::make_shared<const FirewallCheck>(result), made});
  return result;
}

ElevatedOutcome run_elevated(const AppState& app, const std::vector<ElevatedCommand>& cmds,
                             const FirewallConfig& config) {
  auto tools = system_tools(app);
  // netsh's path goes into the inner, elevated script and PowerShell's into the outer one; the
  // outer script runs without elevation and starts the elevated copy itself.
  auto inner = inner_script(tools[1], cmds);
  auto outer = outer_script(tools[0], inner);
  // The outer script also travels base64-encoded, so no text from paths or names is parsed on the
  // command line.
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                   "Bypass",     "-EncodedCommand", encode_command(outer)};
  return map_elevated(run_tool(app, tools[0], args, config.elevated_timeout));
}

ElevatedOutcome fix_rules(AppState& app, const FirewallConfig& config) {
  auto program = own_program_path(app);
  auto names = rule_names(app);
  std::vector<ElevatedCommand> cmds;
  // For each rule, the old rule by that name is deleted first and then added again, so a changed
  // path or port list replaces the old rule.
  for (const auto* def : {&RULE_TCP, &RULE_NAME_LOOKUP}) {
    const auto& name = names[def->name_index];
    auto del = delete_rule_args(name);
    auto add = add_rule_args(name, program, def->protocol, def->ports);
    // Every argument list is built before anything runs; one invalid name or path returns a
    // failure without opening the permission box.
    const auto* bad = !del ? &del.error() : !add ? &add.error() : nullptr;
    if (bad)
      return ElevatedOutcome::failure(
          fmt::format("Vantrel's own location cannot be used in a rule ({}).", bad->message));
    // The delete may fail, e.g. when no rule exists yet; only the add must succeed.
    cmds.push_back({std::move(del.value()), false});
    cmds.push_back({std::move(add.value()), true});
  }
  // Cleared before running so a cached answer from before the change is not used, and again after
  // success so the re-check below queries Windows.
  forget_check(app);
  auto outcome = run_elevated(app, cmds, config);
  if (outcome.kind != ElevatedOutcome::Kind::Success) return outcome;
  forget_check(app);
  // Windows accepting the commands is not taken as proof; the rules are read back, and any state
  // whose failing() is true turns success into failure.
  auto after = check(app, config);
  for (auto [state, def] :
       {std::pair{&after.tcp, &RULE_TCP}, std::pair{&after.name_lookup, &RULE_NAME_LOOKUP}}) {
    if (state->failing())
      return ElevatedOutcome::failure(
          fmt::format("Windows said yes, but the {} rule is not there afterwards ({}).", def->label,
                      state->word()));
  }
  // Set only after the read-back; doctor_report() uses it when the rules cannot be read.
  app.firewall.rules_fixed = true;
  return ElevatedOutcome::success();
}

ElevatedOutcome remove_rules(AppState& app, const FirewallConfig& config) {
  auto names = rule_names(app);
  std::vector<ElevatedCommand> cmds;
  // Each configured name is deleted, and no delete must succeed, so removing rules that are
  // already gone still succeeds.
  for (const auto& name : names) {
    auto del = delete_rule_args(name);
    if (!del) return ElevatedOutcome::failure(del.error().message);
    cmds.push_back({std::move(del.value()), false});
  }
  forget_check(app);
  auto outcome = run_elevated(app, cmds, config);
  if (outcome.kind != ElevatedOutcome::Kind::Success) return outcome;
  forget_check(app);
  // Cleared only after the elevated run succeeded.
  app.firewall.rules_fixed = false;
  return outcome;
}

Status open_network_settings(const AppState& app, const FirewallConfig& config) {
  auto tools = system_tools(app);
  // Explorer opens the settings URI; only a failure to start counts as an error, and the exit code
  // is not checked.
  auto out = run_tool(app, tools[2], {"ms-settings:network-status"}, config.settings_timeout);
  if (out.error)
    return fail(fmt::format("Vantrel could not open the Windows network page ({})", *out.error));
  return {};
}

// --- the doctor ----------------------------------------------------------------------

namespace {

constexpr std::string_view NOTHING = "What you need to do: nothing.";
constexpr std::string_view PRESS_FIX =
    "What you need to do: press Fix it. Windows will ask for permission once.";

// Copies its views into owned strings for doctor_line().
DoctorLine line(std::string_view id, std::string_view status, std::string_view title,
                std::string_view todo) {
  return doctor_line(std::string(id), std::string(status), std::string(title), std::string(todo));
}

std::optional<std::uint64_t> ago_secs(const DoctorFacts& f) {
  if (!f.last_contact_ms) return std::nullopt;
  // A contact time later than now gives zero seconds instead of wrapping around.
  std::uint64_t diff = f.now_ms > *f.last_contact_ms ? f.now_ms - *f.last_contact_ms : 0;
  return diff / 1000;
}

bool recent(const DoctorFacts& f) {
  auto ago = ago_secs(f);
  // Counts as recent for up to 120 whole seconds; last contact at 5000 ms and now at 130000 ms
  // gives 125 seconds, which is not recent.
  return ago && *ago < 121;
}

}  // namespace

// Each of the five sections below (listener, firewall, network, address, device) adds exactly one
// line, in that order.
DoctorLine doctor_line(std::string id, std::string status, std::string title, std::string todo) {
  return DoctorLine{std::move(id), std::move(status), std::move(title), std::move(todo)};
}

std::vector<DoctorLine> doctor_lines(const DoctorFacts& f) {
  std::vector<DoctorLine> lines;
  if (f.listening)
    lines.push_back(
        line("listener", "ok", "Vantrel is listening for your external device.", NOTHING));
  else if (f.lan_enabled)
    lines.push_back(line("listener", "fail",
                         "Vantrel could not start the external device connection.",
                         "What you need to do: switch Use with an external device off, then on "
                         "again."));
  else
    lines.push_back(line("listener", "warn", "Use with an external device is switched off.",
                         "What you need to do: switch it on above."));

  const auto& tcp = f.check.tcp;
  const auto& nl = f.check.name_lookup;
  // Rule problems are only a failure while the listener runs; otherwise they are shown as a
  // warning.
  std::string_view fail_status = f.listening ? "fail" : "warn";
  auto is = [](const RuleState& s, RuleStateKind k) { return s.kind == k; };
  // Order matters: both Ok first, then any OtherProgram, then a mix of Ok and Unknown, and every
  // other mix (missing, disabled or wrong rules) last.
  if (is(tcp, RuleStateKind::Ok) && is(nl, RuleStateKind::Ok)) {
    lines.push_back(
        line("firewall", "ok", "Windows lets your external device reach Vantrel.", NOTHING));
  } else if (is(tcp, RuleStateKind::OtherProgram) || is(nl, RuleStateKind::OtherProgram)) {
    lines.push_back(line("firewall", fail_status,
                         "The Windows rule points to another file, so it does not cover this "
                         "copy of Vantrel.",
                         PRESS_FIX));
  } else if ((is(tcp, RuleStateKind::Ok) || is(tcp, RuleStateKind::Unknown)) &&
             (is(nl, RuleStateKind::Ok) || is(nl, RuleStateKind::Unknown))) {
    // Takes the text of the TCP state when it is unknown, otherwise the name lookup's; that text
    // starts the title sentence.
    const auto& first = is(tcp, RuleStateKind::Unknown) ? tcp : nl;
    lines.push_back(
        line("firewall", "unknown",
             fmt::format("{}, so Vantrel cannot tell whether Windows lets your external device in.",
                         first.text),
             "What you need to do: if your external device cannot connect, press Fix it. Windows "
             "will ask for permission once."));
  } else {
    lines.push_back(line("firewall", fail_status,
                         "Windows is not letting your external device reach Vantrel yet: the "
                         "Vantrel rules are missing or switched off.",
                         PRESS_FIX));
  }

  // Public and mixed networks are ok because the rules cover the public profile; a domain network
  // is a warning because they do not.
  auto kind = network_kind(f.check.network);
  if (kind == "private") {
    lines.push_back(line("network", "ok", "This PC's network is set to Private.", NOTHING));
  } else if (kind == "public") {
    lines.push_back(line("network", "ok",
                         "Windows calls this Wi-Fi public. That is fine: Vantrel works on it, and "
                         "only devices on this Wi-Fi that you pair can connect.",
                         NOTHING));
  } else if (kind == "mixed") {
    lines.push_back(line("network", "ok",
                         "Windows calls one of this PC's networks public. That is fine: Vantrel "
                         "works on it, and only devices on that Wi-Fi that you pair can connect.",
                         NOTHING));
  } else if (kind == "domain") {
    lines.push_back(line("network", "warn",
                         "This PC is on a work network (a domain). Vantrel's Windows rule does "
                         "not cover work networks.",
                         "What you need to do: connect this PC to your home Wi-Fi, or ask the "
                         "person who looks after the work network."));
  } else if (kind == "none") {
    lines.push_back(line("network", "warn", "Windows reports no connected network.",
                         "What you need to do: connect this PC to your home Wi-Fi, then look "
                         "again."));
  } else {
    lines.push_back(line("network", "unknown",
                         "Vantrel could not read whether Windows calls this network private or "
                         "public.",
                         "What you need to do: nothing yet. If the device cannot connect, check "
                         "the other lines first."));
  }

  // The first matching address case wins: no address, then link-local only, then only virtual
  // adapters.
  if (f.address.none)
    lines.push_back(line("address", "fail", "This PC is not on a home network.",
                         "What you need to do: connect it to your Wi-Fi or plug in a network "
                         "cable, then look again."));
  else if (f.address.link_local_only)
    lines.push_back(line("address", "fail",
                         "This PC has not received an address from your router, so an external "
                         "device cannot find it.",
                         "What you need to do: reconnect to your Wi-Fi or restart your router."));
  else if (f.address.only_virtual)
    lines.push_back(line("address", "warn",
                         "This PC only has virtual network adapters (for example a VPN, WSL or a "
                         "virtual machine), and an external device cannot reach those.",
                         "What you need to do: connect this PC to your home Wi-Fi."));
  else
    lines.push_back(line("address", "ok", "This PC has a home network address.", NOTHING));

  // Recent contact is ok; an older contact or no contact at all is unknown, never a failure.
  if (recent(f))
    lines.push_back(line("ipad", "ok", "An external device reached Vantrel.", NOTHING));
  else if (f.last_contact_ms)
    lines.push_back(line("ipad", "unknown",
                         "An external device reached Vantrel earlier, but not just now.",
                         "What you need to do: open Vantrel on the device."));
  else
    lines.push_back(line("ipad", "unknown",
                         "Waiting for the external device to reach us. A test from this PC would "
                         "not prove it.",
                         "What you need to do: make sure the device is on the same Wi-Fi as this "
                         "PC (not mobile data, not a guest network), then scan the code or open "
                         "the address shown above on it."));
  // The line order is fixed, which doctor_report() relies on when it picks the first failing line.
  return lines;
}

nlohmann::json doctor_report(const DoctorFacts& f) {
  auto lines = doctor_lines(f);
  nlohmann::json checks = nlohmann::json::array();
  for (const auto& l : lines)
    checks.push_back({{"id", l.id}, {"status", l.status}, {"title", l.title}, {"todo", l.todo}});
  nlohmann::json likely = nullptr;
  // likely_cause is the id of the first "fail" line, otherwise of the first "warn" line, otherwise
  // null.
  for (std::string_view wanted : {"fail", "warn"}) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const DoctorLine& l) { return l.status == wanted; });
    if (it != lines.end()) {
      likely = it->id;
      break;
    }
  }
  const auto& tcp = f.check.tcp;
  const auto& nl = f.check.name_lookup;
  bool both_ok = tcp.kind == RuleStateKind::Ok && nl.kind == RuleStateKind::Ok;
  bool any_failing = tcp.failing() || nl.failing();
  bool unreadable = !both_ok && !any_failing;
  // Rules that are both Ok need no admin and a failing rule does; when they cannot be read, admin
  // is needed unless fix_rules() has already succeeded.
  bool needs_admin = both_ok ? false : any_failing ? true : !f.rules_fixed;
  nlohmann::json mismatch = nullptr;
  // For an OtherProgram state, the state's text holds the program path found in the Windows rule,
  // and TCP is reported ahead of the name lookup.
  if (tcp.kind == RuleStateKind::OtherProgram)
    mismatch = tcp.text;
  else if (nl.kind == RuleStateKind::OtherProgram)
    mismatch = nl.text;
  auto kind = network_kind(f.check.network);
  auto ago = ago_secs(f);
  nlohmann::json doc;
  doc["checks"] = std::move(checks);
  doc["likely_cause"] = std::move(likely);
  doc["firewall"] = {{"tcp", tcp.word()},
                     {"name", nl.word()},
                     {"needs_admin", needs_admin},
                     {"unreadable", unreadable},
                     {"program_mismatch", std::move(mismatch)},
                     {"program", f.program}};
  // "public" is true for both public and mixed networks.
  doc["network"] = {{"kind", kind}, {"public", kind == "public" || kind == "mixed"}};
  doc["ipad_reached"] = {{"ever", f.last_contact_ms.has_value()},
                         {"last_ago_secs", ago ? nlohmann::json(*ago) : nlohmann::json(nullptr)},
                         {"now", recent(f)}};
  return doc;
}

}  // namespace vantrel::lan::firewall
