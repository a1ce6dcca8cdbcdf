// Process-level tests: the built vantrel-core binary with its options,
// environment, files, ready line, stop triggers and exit codes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/options.hpp"
#include "lan/listener.hpp"
#include "lan/mdns.hpp"
#include "server/listener.hpp"
#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::Child;
using vantrel::testing::Stdin;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr auto START = 10s;  // generous for a sanitized build on a busy machine

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A socket listening on 127.0.0.1:port (0: any free port); closed on destruction.
class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A port P that is free now with P+1 free as well. Taken below the system's
// range for port 0, so tests running beside this one never get it by chance.
std::uint16_t free_pair() {
  std::srand(static_cast<unsigned>(::getpid()) ^
             static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int i = 0; i < 200; ++i) {
    auto p = static_cast<std::uint16_t>(20000 + std::rand() % 10000);
    Listener a(p);
    Listener b(static_cast<std::uint16_t>(p + 1));
    if (a.ok() && b.ok()) return p;
  }
  throw std::runtime_error("no pair of free ports");
}

std::size_t times_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel-main-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ / "data";
    env_ = {{"HOME", (root_ / "home").string()}, {"LOCALAPPDATA", (root_ / "local").string()}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::unique_ptr<Child> start(std::vector<std::string> args, Stdin in = Stdin::Pipe,
                               Env extra = {}) {
    Env env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    ++children_;
    return std::make_unique<Child>(args, env, in,
                                   root_ / ("stderr-" + std::to_string(children_) + ".txt"));
  }

  struct Ended {
    int code;
    std::string out;
    std::string err;
  };
  // Runs to the end with standard input on /dev/null.
  Ended run(std::vector<std::string> args, Env extra = {}) {
    auto c = start(std::move(args), Stdin::DevNull, std::move(extra));
    auto code = c->wait(START);
    EXPECT_TRUE(code.has_value()) << "the process did not end";
    std::string out = c->rest_of_stdout();
    return {code.value_or(-1), out, c->stderr_text()};
  }

  // The ready line's JSON; fails the test when it does not come.
  nlohmann::json ready(Child& c) {
    auto line = c.read_line(START);
    EXPECT_TRUE(line.has_value()) << c.stderr_text();
    if (!line) return nullptr;
    EXPECT_EQ(line->rfind("VANTREL_READY ", 0), 0u) << *line;
    EXPECT_EQ(line->back(), '\n');
    return nlohmann::json::parse(line->substr(14));
  }

  // What the daily log files of the data folder hold.
  std::string logged_text() {
    std::string logged;
    std::error_code ec;
    for (auto& f : fs::directory_iterator(data_ / "logs", ec))
      if (f.path().filename().string().rfind("core.", 0) == 0) logged += read_text(f.path());
    return logged;
  }

  std::vector<std::string> base_args() {
    return {"--data-dir", data_.string(), "--port-base", "0"};
  }

  fs::path root_;
  fs::path data_;
  Env env_;
  int children_ = 0;
};

// The second line of an unknown flag's message: the flag table's list.
std::string flags_line() {
  std::string line = "vantrel-core: the flags are ";
  for (std::size_t i = 0; i < std::size(vantrel::app::FLAGS); ++i) {
    const auto& f = vantrel::app::FLAGS[i];
    line +=
        (i ? ", " : "") + std::string(f.name) + (f.value.empty() ? "" : " " + std::string(f.value));
  }
  return line + "\n";
}
const std::string FLAGS_LINE = flags_line();

TEST_F(ServiceProcess, OptionAndEnvironmentErrors) {
  std::string d = (root_ / "d").string();
  struct Case {
    std::vector<std::string> args;
    Env env;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--port-base=1"}, {}, 2, "", "vantrel-core: unknown flag --port-base=1\n" + FLAGS_LINE},
      {{"--help"}, {}, 2, "", "vantrel-core: unknown flag --help\n" + FLAGS_LINE},
      {{"--msfs-link", "Real"},
       {},
       2,
       "",
       "vantrel-core: --msfs-link must be real or absent, not Real\n"},
      {{"--msfs-link"}, {}, 2, "", "vantrel-core: --msfs-link needs real or absent\n"},
      {{"--sims", "demo"},
       {{"VANTREL_SIMS", "demo,bogus"}},
       2,
       "",
       "vantrel-core: unknown source bogus; use xplane, msfs or demo\n"},
      {{"--sims", "xplane, Demo"},
       {},
       2,
       "",
       "vantrel-core: unknown source Demo; use xplane, msfs or demo\n"},
      {{"--version", "--bogus"}, {}, 0, "vantrel-core 0.2.0\n", ""},
      {{"--bogus", "--version"}, {}, 2, "", "vantrel-core: unknown flag --bogus\n" + FLAGS_LINE},
      {{"--port-base", "70000"},
       {},
       2,
       "",
       "vantrel-core: --port-base must be a number from 0 to 65535\n"},
      {{"--port-count", "-1"},
       {},
       2,
       "",
       "vantrel-core: --port-count must be a number from 0 to 65535\n"},
      {{"--bind-wait-ms", "18446744073709551616"},
       {},
       2,
       "",
       "vantrel-core: --bind-wait-ms must be a number from 0 to 18446744073709551615\n"},
      {{"--xplane-port", "+80", "--version"}, {}, 0, "vantrel-core 0.2.0\n", ""},
      {{"--demo-start", "inf", "--version"}, {}, 0, "vantrel-core 0.2.0\n", ""},
      {{"--demo-start", "1e400", "--version"}, {}, 0, "vantrel-core 0.2.0\n", ""},
      {{"--demo-start", "0x10"}, {}, 2, "", "vantrel-core: --demo-start must be a number\n"},
      {{"--demo-start", " 1"}, {}, 2, "", "vantrel-core: --demo-start must be a number\n"},
      {{"--data-dir"}, {}, 2, "", "vantrel-core: --data-dir needs a value\n"},
      {{"--token"}, {}, 2, "", "vantrel-core: --token needs a value\n"},
      // An option's value is taken as it stands, also when it looks like an option.
      {{"--web-dir", "--version", "--data-dir"},
       {},
       2,
       "",
       "vantrel-core: --data-dir needs a value\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto ended = run(c.args, c.env);
    EXPECT_EQ(ended.code, c.code) << "case " << i;
    EXPECT_EQ(ended.out, c.out) << "case " << i;
    EXPECT_EQ(ended.err, c.err) << "case " << i;
    EXPECT_FALSE(fs::exists(root_ / "local")) << "case " << i << " created the data folder";
  }
}

TEST_F(ServiceProcess, StartFailuresExitWithOne) {
  // A token of 31 hex digits: refused after binding, said once on standard
  // error and logged to the file.
  auto e = run({"--data-dir", data_.string(), "--port-base", "0", "--token", std::string(31, 'a')});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "vantrel-core: cannot start: token must be 32 to 128 hex characters\n");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(times_in(logged_text(),
                     "ERROR vantrel_core: cannot start: token must be 32 to 128 hex "
                     "characters\n"),
            1u)
      << logged_text();
  EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));

  // A range of no ports binds nothing.
  e = run({"--data-dir", data_.string(), "--port-base", "47800", "--port-count", "0"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err,
            "vantrel-core: cannot start: no ports to try; --port-base and --port-count choose "
            "other ports\n");

  // A data folder that is a file; nothing is logged anywhere.
  fs::path file = root_ / "plain-file";
  std::ofstream(file) << "x";
  e = run({"--data-dir", file.string(), "--port-base", "0"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "vantrel-core: cannot create " + file.string() + ": Not a directory\n");
  fs::path below = file / "sub";
  e = run({"--data-dir", below.string(), "--port-base", "0"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "vantrel-core: cannot create " + below.string() + ": Not a directory\n");
}

TEST_F(ServiceProcess, ReadyLineMatchesEndpointFileAndModes) {
  // A fresh nested folder is made private; the token is generated.
  fs::path nested = root_ / "a" / "b" / "data";
  auto c = start({"--data-dir", nested.string(), "--port-base", "0", "--exit-on-stdin-close"});
  auto r = ready(*c);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["pid"], c->pid());
  std::string token = r["token"];
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::uint16_t port = r["port"];
  EXPECT_NE(port, 0);
  std::string endpoint = read_text(nested / "endpoint.json");
  EXPECT_EQ(endpoint, "{\"build\":\"9504b73ef8-dirty\",\"pid\":" + std::to_string(c->pid()) +
                          ",\"port\":" + std::to_string(port) + ",\"token\":\"" + token +
                          "\",\"version\":\"0.2.0\"}");
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(nested / "endpoint.json"), 0600u);
  c->close_stdin();
  EXPECT_EQ(c->wait(START), 0);
  EXPECT_FALSE(fs::exists(nested / "endpoint.json"));
  EXPECT_EQ(c->rest_of_stdout(), "");  // nothing but the ready line

  // An existing folder keeps its mode; a stale 0644 staging file does not
  // leak its mode into endpoint.json.
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms(0755));
  std::ofstream(data_ / "endpoint.json.tmp") << "old";
  fs::permissions(data_ / "endpoint.json.tmp", fs::perms(0644));
  auto upper = std::string(128, 'A');
  c = start({"--data-dir", data_.string(), "--port-base", "0", "--token", upper,
             "--exit-on-stdin-close"});
  r = ready(*c);
  EXPECT_EQ(r["token"], upper);  // taken as given, letter case kept
  EXPECT_EQ(mode_of(data_), 0755u);
  EXPECT_EQ(mode_of(data_ / "endpoint.json"), 0600u);
  EXPECT_FALSE(fs::exists(data_ / "endpoint.json.tmp"));
  c->close_stdin();
  EXPECT_EQ(c->wait(START), 0);
}

TEST_F(ServiceProcess, TwoCopiesOnOneFolderLeaveTheRunningOnesEndpoint) {
  auto args = base_args();
  args.push_back("--exit-on-stdin-close");
  auto first = start(args);
  auto first_ready = ready(*first);
  auto second = start(args);
  auto second_ready = ready(*second);
  ASSERT_TRUE(second_ready.is_object());
  auto named = [&] { return nlohmann::json::parse(read_text(data_ / "endpoint.json"))["pid"]; };
  EXPECT_EQ(named(), second->pid());
  // The first stops while the file names the second, which still runs.
  first->close_stdin();
  EXPECT_EQ(first->wait(START), 0);
  ASSERT_TRUE(fs::exists(data_ / "endpoint.json"));
  EXPECT_EQ(named(), second->pid());
  EXPECT_EQ(nlohmann::json::parse(read_text(data_ / "endpoint.json"))["token"],
            second_ready["token"]);
  second->close_stdin();
  EXPECT_EQ(second->wait(START), 0);
  EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));

  // Stopped in the other order: the second removes its file, and the first,
  // whose file is gone, has nothing to remove.
  first = start(args);
  ready(*first);
  second = start(args);
  ready(*second);
  second->close_stdin();
  EXPECT_EQ(second->wait(START), 0);
  EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));
  first->close_stdin();
  EXPECT_EQ(first->wait(START), 0);
  EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));
}

TEST_F(ServiceProcess, LogLinesOnAPipeCarryNoColour) {
  // Standard error here is a file, as it is a pipe under a shell or a service
  // manager: no terminal, so no colour escapes, whatever NO_COLOR says.
  auto args = base_args();
  args.push_back("--exit-on-stdin-close");
  for (std::optional<std::string> no_color :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto c = start(args, Stdin::Pipe, {{"NO_COLOR", no_color}});
    ready(*c);
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 0);
    std::string err = c->stderr_text();
    EXPECT_NE(err.find(" INFO vantrel_core: stopped\n"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  }
}

// The README's part between `heading` and the next heading of any level.
std::string readme_section(const std::string& heading) {
  std::string readme = read_text(fs::path(VANTREL_SOURCE_DIR) / "README.md");
  auto at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  auto end = readme.find("\n#", at + heading.size() + 2);
  return readme.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(ServiceProcess, TheReadmeNamesEveryFlagAndPort) {
  // The README's flags table is the program's flag table, row for row: each
  // flag with the form of its value and its words, in the program's order.
  auto cell = [](std::string_view text) {
    std::string out;
    for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
    return out;
  };
  std::vector<std::string> expected;
  for (const auto& f : vantrel::app::FLAGS)
    expected.push_back("| `" + std::string(f.name) + (f.value.empty() ? "" : " " + cell(f.value)) +
                       "` | " + cell(f.help) + " |");
  std::vector<std::string> rows;
  std::istringstream table(readme_section("### Flags"));
  for (std::string line; std::getline(table, line);)
    if (line.rfind("| `-", 0) == 0) rows.push_back(line);
  EXPECT_EQ(rows, expected);

  // The ports the program uses, from its own defaults.
  std::string ports = readme_section("### Ports");
  using vantrel::server::ports_to_try;
  const vantrel::app::Options defaults;
  const auto local = ports_to_try(defaults.port_base, defaults.port_count);
  const auto lan = vantrel::lan::port_candidates(vantrel::lan::DEFAULT_PORT);
  for (unsigned port : {local.first, local.end - 1, unsigned{lan.front()}, unsigned{lan.back()},
                        unsigned{vantrel::lan::mdns::PORT}, unsigned{defaults.xplane_port}})
    EXPECT_NE(ports.find(std::to_string(port)), std::string::npos) << port << "\n" << ports;
  for (const char* flag : {"--port-base", "--port-count", "--xplane-port"})
    EXPECT_NE(ports.find(flag), std::string::npos) << flag;
  EXPECT_NE(readme_section("## What this build does not do yet").find("plain HTTP"),
            std::string::npos);
}

TEST_F(ServiceProcess, DataFolderRule) {
  // LOCALAPPDATA first (also when HOME is set).
  auto e = run({"--port-base", "0", "--exit-on-stdin-close"});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(fs::is_directory(root_ / "local" / "app.vantrel.desktop" / "logs"));
  // Else HOME/.local/share.
  e = run({"--port-base", "0", "--exit-on-stdin-close"}, {{"LOCALAPPDATA", std::nullopt}});
  EXPECT_EQ(e.code, 0) << e.err;
  EXPECT_TRUE(fs::is_directory(root_ / "home" / ".local" / "share" / "app.vantrel.desktop"));
  EXPECT_EQ(e.out.rfind("VANTREL_READY ", 0), 0u);
}

TEST_F(ServiceProcess, StopSignalsEndInOrder) {
  for (int sig : {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    auto args = base_args();
    args.push_back("--exit-on-stdin-close");
    auto c = start(args);  // stdin stays open: the watcher sits in its read
    ready(*c);
    ASSERT_TRUE(fs::exists(data_ / "endpoint.json"));
    c->signal(sig);
    if (sig == SIGTERM) {
      // A second stop during the orderly one does not cut it short.
      std::this_thread::sleep_for(20ms);
      c->signal(SIGINT);
    }
    EXPECT_EQ(c->wait(START), 0) << "signal " << sig;
    EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));
    std::string err = c->stderr_text();
    EXPECT_EQ(err.find("stdin closed"), std::string::npos) << err;
    EXPECT_NE(err.find("INFO vantrel_core: stopped\n"), std::string::npos) << err;
  }
}

TEST_F(ServiceProcess, EndOfStandardInput) {
  auto args = base_args();
  args.push_back("--exit-on-stdin-close");
  {
    auto c = start(args);
    ready(*c);
    c->write_stdin("anything\nat all\n");
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 0);
    EXPECT_NE(c->stderr_text().find("INFO vantrel_core: stdin closed: shutting down\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(data_ / "endpoint.json"));
  }
  {
    // No standard input at all: reopened on /dev/null, which ends at once.
    auto c = start(args, Stdin::Closed);
    ready(*c);
    EXPECT_EQ(c->wait(START), 0);
  }
  {
    // Without the option, the end of standard input changes nothing.
    auto c = start(base_args());
    ready(*c);
    c->close_stdin();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(c->running());
    c->signal(SIGTERM);
    EXPECT_EQ(c->wait(START), 0);
  }
}

TEST_F(ServiceProcess, TokenFromStandardInput) {
  std::string token = "0123456789abcdefABCDEF0123456789";
  {
    auto args = base_args();
    args.insert(args.end(), {"--token-stdin", "--exit-on-stdin-close"});
    auto c = start(args);
    c->write_stdin(" \t" + token + " \r\nthe rest is discarded\n");
    auto r = ready(*c);
    EXPECT_EQ(r["token"], token);
    c->write_stdin("more\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c->running());
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 0);
  }
  struct Case {
    std::string input;
    std::string err;
  };
  for (const Case& k :
       std::vector<Case>{{"", "vantrel-core: --token-stdin: stdin gave no token\n"},
                         {"  \r\n", "vantrel-core: --token-stdin: stdin gave no token\n"},
                         {"\xff\xfe\n",
                          "vantrel-core: --token-stdin: could not read the token: stream did not "
                          "contain valid UTF-8\n"}}) {
    auto c = start({"--token-stdin", "--data-dir", data_.string()});
    c->write_stdin(k.input);
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 2);
    EXPECT_EQ(c->stderr_text(), k.err);
  }
}

TEST_F(ServiceProcess, PortFallbackAndBindWait) {
  // P taken gives P+1.
  std::uint16_t p = free_pair();
  {
    Listener taken(p);
    ASSERT_TRUE(taken.ok());
    auto c = start(
        {"--data-dir", data_.string(), "--port-base", std::to_string(p), "--exit-on-stdin-close"});
    EXPECT_EQ(ready(*c)["port"], p + 1);
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 0);
  }
  // All busy with a wait: a port freed after 200 ms is taken.
  for (std::string wait : {"1000", "18446744073709551615"}) {
    p = free_pair();
    auto taken = std::make_unique<Listener>(p);
    ASSERT_TRUE(taken->ok());
    auto c = start({"--data-dir", data_.string(), "--port-base", std::to_string(p), "--port-count",
                    "1", "--bind-wait-ms", wait, "--exit-on-stdin-close"});
    std::this_thread::sleep_for(wait == "1000" ? 200ms : 300ms);
    EXPECT_TRUE(c->running()) << "gave up at once with --bind-wait-ms " << wait;
    taken.reset();
    EXPECT_EQ(ready(*c)["port"], p) << c->stderr_text();
    c->close_stdin();
    EXPECT_EQ(c->wait(START), 0);
  }
  // Without a wait, one pass only. The failure names the ports tried and
  // the flags that choose others, on standard error and in the log.
  p = free_pair();
  Listener taken(p);
  Listener next(static_cast<std::uint16_t>(p + 1));
  struct Case {
    std::string count;
    std::string tried;
  };
  for (const Case& c :
       std::vector<Case>{{"1", "port " + std::to_string(p)},
                         {"2", "ports " + std::to_string(p) + " to " + std::to_string(p + 1)}}) {
    auto e = run(
        {"--data-dir", data_.string(), "--port-base", std::to_string(p), "--port-count", c.count});
    EXPECT_EQ(e.code, 1);
    const std::string why = "cannot start: Address already in use on 127.0.0.1 " + c.tried +
                            "; --port-base and --port-count choose other ports\n";
    // Once on standard error in the program's words, once in the log file.
    EXPECT_EQ(e.err, "vantrel-core: " + why);
    EXPECT_EQ(times_in(logged_text(), "ERROR vantrel_core: " + why), 1u) << logged_text();
  }
}

// The last port of all is a port like any other: a range binds it when it is
// free, also one that would run past it.
TEST_F(ServiceProcess, TheLastPortCanBeUsed) {
  std::vector<std::unique_ptr<Listener>> held;
  for (std::uint16_t p = 65532; p < 65535; ++p) {
    held.push_back(std::make_unique<Listener>(p));
    ASSERT_TRUE(held.back()->ok()) << p << " is taken by another program";
  }
  struct Case {
    std::vector<std::string> range;
  };
  const std::vector<Case> cases = {
      {{"--port-base", "65535", "--port-count", "1"}},
      {{"--port-base", "65535"}},
      {{"--port-base", "65532", "--port-count", "10"}},
      {{"--port-base", "65532", "--port-count", "4"}},
  };
  for (const auto& c : cases) {
    auto args = c.range;
    args.insert(args.end(), {"--data-dir", data_.string(), "--exit-on-stdin-close"});
    auto child = start(args);
    auto r = ready(*child);
    ASSERT_TRUE(r.is_object()) << c.range[1];
    EXPECT_EQ(r["port"], 65535) << c.range[1];
    child->close_stdin();
    EXPECT_EQ(child->wait(START), 0);
  }
  // Taken as well: the failure names the ports up to the last.
  Listener last(65535);
  ASSERT_TRUE(last.ok());
  auto e = run({"--data-dir", data_.string(), "--port-base", "65532", "--port-count", "10"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err,
            "vantrel-core: cannot start: Address already in use on 127.0.0.1 ports 65532 to "
            "65535; --port-base and --port-count choose other ports\n");
}

}  // namespace
