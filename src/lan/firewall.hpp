// The two inbound Windows firewall rules that let tablets in, the network
// category Windows gives the PC, their repair and removal, and the LAN doctor
// that explains in plain words why a tablet may not reach the PC.
//
// Windows is asked through netsh.exe and powershell.exe, run by the shared
// CommandRunner; their text is parsed here. Repair and removal put every
// netsh call into one script that a second PowerShell runs elevated, behind
// one permission box. Every variable text (paths, rule names) reaches
// PowerShell only as Base64, so no quote or semicolon in them can change what
// the script does.
//
// Windows paths stay texts end to end; only the spawn layer maps them to
// files (and only when a test registered a drive root).
//
// Thread-safety: the pure functions are safe from any thread. check(),
// fix_rules(), remove_rules() and open_network_settings() block (they run
// programs): call them on the blocking pool. Each shared field they touch has
// its own lock, held only to copy or replace a value, never while a program
// runs. firewall_lock (AppState::firewall.lock) admits one repair or removal
// at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/reply.hpp"
#include "core/state.hpp"
#include "lan/addresses.hpp"
#include "programs/runner.hpp"
#include "rt/result.hpp"

namespace vantrel::lan::firewall {

using core::AppState;
using core::Reply;

// Time limits of the programs run here. Shorter values are for tests only.
struct FirewallConfig {
  // Each netsh and PowerShell query. A full check runs three, one after another.
  std::chrono::milliseconds query_timeout{15'000};
  // The elevated run; the user may leave the permission box open that long.
  std::chrono::milliseconds elevated_timeout{180'000};
  // Opening the Windows network page.
  std::chrono::milliseconds settings_timeout{5'000};
};

// One of the two rules. The name comes from AppState::firewall.rule_names.
struct RuleDef {
  std::size_t name_index;     // into rule_names
  std::string_view protocol;  // "TCP" or "UDP"
  std::string_view ports;     // as netsh shows it, without spaces
  std::string_view label;     // in messages
};
inline constexpr RuleDef RULE_TCP{0, "TCP", "47810-47819", "TCP"};
inline constexpr RuleDef RULE_NAME_LOOKUP{1, "UDP", "5353", "name lookup"};

// The verdict on one rule; the numbers are part of the contract.
enum class RuleStateKind : std::uint8_t {
  Ok = 0,
  Missing = 1,
  Disabled = 2,
  OtherProgram = 3,
  WrongPorts = 4,
  WrongProfiles = 5,
  WrongScope = 6,
  WrongAction = 7,
  Unknown = 8,
};

struct RuleState {
  RuleStateKind kind = RuleStateKind::Unknown;
  // OtherProgram: the rule's program as Windows showed it. Unknown: why.
  std::string text;

  static RuleState of(RuleStateKind k) { return {k, {}}; }
  static RuleState unknown(std::string why) { return {RuleStateKind::Unknown, std::move(why)}; }
  // "ok", "missing", ..., "unknown".
  std::string_view word() const;
  // Missing to WrongAction: the rule is there to be fixed.
  bool failing() const;
  bool operator==(const RuleState&) const = default;
};

enum class Category : std::uint8_t { Public = 0, Private = 1, Domain = 2 };

struct NetworkProfile {
  std::string name;             // may be empty
  std::string interface_alias;  // may be empty
  Category category = Category::Public;
  bool operator==(const NetworkProfile&) const = default;
};

// The connected networks, or the sentence saying why they are not known.
using Network = std::variant<std::vector<NetworkProfile>, std::string>;

struct FirewallCheck {
  RuleState tcp;
  RuleState name_lookup;
  Network network;
  bool operator==(const FirewallCheck&) const = default;
};

// One rule block of netsh's answer; texts are empty until seen.
struct RuleRecord {
  std::string name, direction, action, remote_ip, protocol, local_port, program;
  std::set<std::string> profiles;  // lower-cased
  std::optional<bool> enabled;     // not read until a "yes" or "no"
};

// --- pure functions -------------------------------------------------------

// The full paths of powershell.exe, netsh.exe and explorer.exe, in that
// order, under `system_root` when it is usable, else under "C:\Windows".
std::array<std::string, 3> system_tools(const std::optional<std::string>& system_root);
// An executable path as the system gives it: "\\?\" at the start removed.
std::string strip_verbatim_prefix(std::string path);

// Success, or the sentence that says why the path cannot be named in a rule.
Status check_program_path(std::string_view path);
// Success, or the sentence that says why the name cannot be given to netsh.
Status validate_rule_name(std::string_view name);

// netsh's "show rule ... verbose" answer read into records.
std::vector<RuleRecord> parse_rule_records(std::string_view output);
// The verdict on netsh's answer for a rule with `protocol` and `ports` that
// must name `program` (the own path).
RuleState judge_rule_answer(std::string_view output, std::string_view protocol,
                            std::string_view ports, std::string_view program);

// The network part of a check from PowerShell's run.
Network read_network(const programs::runner::RunOutput& run);
// "unknown", "none", "public", "private", "domain" or "mixed".
std::string_view network_kind(const Network& network);

// The netsh argument lists, or the sentence of the first check that fails.
Result<std::vector<std::string>> delete_rule_args(std::string_view name);
Result<std::vector<std::string>> add_rule_args(std::string_view name, std::string_view program,
                                               std::string_view protocol, std::string_view ports);

// Standard Base64 (RFC 4648) in one line.
std::string base64(std::string_view bytes);
// UTF-16LE bytes of valid UTF-8 text, without a byte-order mark.
std::string utf16le(std::string_view text);
// What PowerShell's -EncodedCommand takes: Base64 of the UTF-16LE script.
std::string encode_command(std::string_view script);

struct ElevatedCommand {
  std::vector<std::string> args;  // netsh's arguments
  bool must_succeed = false;
};

// The script run elevated, and the script that starts it behind the
// permission box.
std::string inner_script(std::string_view netsh_path, const std::vector<ElevatedCommand>& cmds);
std::string outer_script(std::string_view powershell_path, std::string_view inner);

struct ElevatedOutcome {
  enum class Kind { Success, Declined, Failure } kind = Kind::Success;
  std::string sentence;  // Failure only
  static ElevatedOutcome success() { return {}; }
  static ElevatedOutcome declined() { return {Kind::Declined, {}}; }
  static ElevatedOutcome failure(std::string s) { return {Kind::Failure, std::move(s)}; }
  bool operator==(const ElevatedOutcome&) const = default;
};

// The outcome of the outer PowerShell's run.
ElevatedOutcome map_elevated(const programs::runner::RunOutput& run);

// The reply of the add and remove routes for `outcome`; `success_body` on
// success.
Reply fix_reply(const ElevatedOutcome& outcome, std::string success_body);

// --- shared state -----------------------------------------------------------

std::array<std::string, 3> system_tools(const AppState& app);
// The running program's path (the test hook's value when set); empty when it
// cannot be read.
std::string own_program_path(const AppState& app);
std::array<std::string, 2> rule_names(const AppState& app);
std::shared_ptr<programs::runner::CommandRunner> command_runner(const AppState& app);
void forget_check(AppState& app);

// --- blocking -----------------------------------------------------------------

// Never fails: problems become "unknown" states or a network sentence. A
// result younger than the cache lifetime is returned without running anything.
FirewallCheck check(AppState& app, const FirewallConfig& config = {});
RuleState check_rule(const AppState& app, std::string_view name, std::string_view protocol,
                     std::string_view ports, std::string_view program,
                     const FirewallConfig& config = {});
ElevatedOutcome run_elevated(const AppState& app, const std::vector<ElevatedCommand>& cmds,
                             const FirewallConfig& config = {});
ElevatedOutcome fix_rules(AppState& app, const FirewallConfig& config = {});
ElevatedOutcome remove_rules(AppState& app, const FirewallConfig& config = {});
Status open_network_settings(const AppState& app, const FirewallConfig& config = {});

// --- the doctor -----------------------------------------------------------------

struct DoctorLine {
  std::string id, status, title, todo;
  bool operator==(const DoctorLine&) const = default;
};
DoctorLine doctor_line(std::string id, std::string status, std::string title, std::string todo);

// What the doctor reads after the firewall check, each under its own lock.
struct DoctorFacts {
  FirewallCheck check;
  addresses::AddressReport address;
  std::uint64_t now_ms = 0;
  std::optional<std::uint64_t> last_contact_ms;
  bool lan_enabled = false;
  bool listening = false;
  bool rules_fixed = false;
  std::string program;
};

// The five lines in their order.
std::vector<DoctorLine> doctor_lines(const DoctorFacts& facts);
// The whole reply document.
nlohmann::json doctor_report(const DoctorFacts& facts);

// --- routes -------------------------------------------------------------------------

// GET /lan/doctor: the five lines, or 500 "the check stopped unexpectedly".
rt::Task<Reply> get_doctor(std::shared_ptr<AppState> app, FirewallConfig config = {});
// POST /lan/firewall/add, /remove and /network-settings.
rt::Task<Reply> post_fix(std::shared_ptr<AppState> app, FirewallConfig config = {});
rt::Task<Reply> post_remove(std::shared_ptr<AppState> app, FirewallConfig config = {});
rt::Task<Reply> post_network_settings(std::shared_ptr<AppState> app, FirewallConfig config = {});

}  // namespace vantrel::lan::firewall
