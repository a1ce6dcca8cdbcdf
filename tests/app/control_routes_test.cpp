/*
 * Tests the control HTTP routes two ways: first by calling the handler coroutines directly on an
 * in-process AppState, then by launching the built service as a child process and driving it with
 * curl. The Service helper starts the child with no sims and a temporary data folder, reads its
 * ready line for the port and token, and gets each reply's body, headers and status back through
 * files and curl's output. Shell scripts stand in for the simulators and the system opener,
 * recording their working folder and arguments so each start can be checked without opening
 * anything real.
 */
#include "app/control_routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/state.hpp"
#include "protocol/json.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::app {
namespace {

using namespace vantrel::core;

using namespace std::chrono_literals;
using nlohmann::json;
using protocol::SimKind;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Handlers on their own

class Handlers : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 2};
  std::shared_ptr<AppState> app;

  // The 48-character token lets tests send a matching X-Vantrel-Token header to get the long
  // health form.
  Handlers() {
    AppStateParts parts;
    parts.token = std::string(48, 'a');
    app = std::make_shared<AppState>(std::move(parts));
  }
  template <class T>
  T run(rt::Task<T> t) {
    return testing::run(std::move(t));
  }
};

TEST_F(Handlers, HealthShortAndLong) {
  Request req;
  req.target = "/health";
  // Without the token header only the short form comes back.
  Response shortform = run(get_health(app, req));
  EXPECT_EQ(shortform.status, 200U);
  EXPECT_EQ(shortform.body_view(), R"({"app":"vantrel-core","ok":true})");
  EXPECT_EQ(shortform.header("Cache-Control"), "no-store");

  req.headers = {{"X-Vantrel-Token", std::string(48, 'a')}};
  json j = json::parse(run(get_health(app, req)).body_view());
  // The long form has exactly eleven members; an empty state gives null source and last_sim and
  // "auto" for default_sim.
  EXPECT_EQ(j.size(), 11U);
  EXPECT_EQ(j["source"], nullptr);
  EXPECT_EQ(j["last_sim"], nullptr);
  EXPECT_EQ(j["default_sim"], "auto");
  EXPECT_EQ(j["sims"], json::object());
  EXPECT_EQ(j["build"], "9504b73ef8-dirty");
  EXPECT_EQ(j["version"], "0.2.0");
  EXPECT_EQ(j["last_scan_ms"], 0);

  // As the checks below show, last_sim 1 reads as "msfs" and default_sim 0 as "xplane"; the hub
  // view makes demo the active, connected source.
  app->last_sim.set(1);
  app->default_sim.send(0);
  app->hub_view.with([](state::HubView& v) {
    v.active = SimKind::Demo;
    v.sims[SimKind::Demo].state = protocol::LinkState::Connected;
  });
  j = json::parse(run(get_health(app, req)).body_view());
  EXPECT_EQ(j["source"], "demo");
  EXPECT_EQ(j["last_sim"], "msfs");
  EXPECT_EQ(j["default_sim"], "xplane");
  EXPECT_EQ(j["sims"]["demo"]["state"], "connected");
}

// The wake-up reaches a connector waiting at that moment; the answer comes
// after the wait and carries the stored scan time.
TEST_F(Handlers, ScanWakesWaitersAndWaits) {
  auto body = [](std::shared_ptr<AppState> app) -> rt::Task<std::pair<bool, Response>> {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    auto waiter = [](std::shared_ptr<rt::Notify> n,
                     std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
      co_await n->wait();
      flag->store(true);
    };
    // The waiter is spawned and given 50 ms to reach its wait before the scan raises the notify,
    // so the wake-up has someone to reach.
    auto task = waiter(app->wake, woken);
    auto handle = rt::spawn(std::move(task));
    co_await rt::sleep(50ms);
    auto scan = post_scan_after(app, 200ms);
    Response r = co_await std::move(scan);
    co_return std::make_pair(woken->load(), std::move(r));
  };
  auto t0 = Clock::now();
  auto [woken, r] = run(body(app));
  // 50 ms of lead plus the 200 ms scan delay give the 250 ms lower bound.
  EXPECT_GE(Clock::now() - t0, 250ms);
  EXPECT_TRUE(woken);
  json j = json::parse(r.body_view());
  EXPECT_EQ(j["scanned_ms"], app->last_scan_ms.load());
  EXPECT_EQ(j["source"], nullptr);
  EXPECT_EQ(j["sims"], json::object());
}

TEST_F(Handlers, ShutdownRaisesTheSignal) {
  Response r = run(post_shutdown(app, Request{}));
  EXPECT_EQ(r.status, 202U);
  EXPECT_EQ(r.body_view(), "stopping");
  EXPECT_TRUE(app->shutdown.is_raised());
}

TEST_F(Handlers, JobsThatFailToFinish) {
  // A detect job that throws is answered with a 500 and a fixed text instead of the exception
  // escaping.
  DetectJob detect = []() -> json { throw std::runtime_error("boom"); };
  Response r = run(get_simulators_with(detect));
  EXPECT_EQ(r.status, 500U);
  EXPECT_EQ(r.body_view(), "could not look for the simulators");

  LaunchJob launch = [](SimKind, const std::optional<std::string>&) -> simulators::LaunchReply {
    throw std::runtime_error("boom");
  };
  // A throwing launch job gives a JSON reply with reason "failed" and started false.
  r = run(post_start_with(R"({"sim":"xplane"})", launch));
  EXPECT_EQ(r.status, 500U);
  EXPECT_EQ(r.body_view(), R"({"reason":"failed","started":false})");
}

TEST_F(Handlers, StartBodies) {
  struct Seen {
    std::optional<SimKind> kind;
    std::optional<std::string> edition;
  };
  // Shared so each job records the kind and edition it was called with; cleared before each case,
  // it stays empty when the body is rejected before the job runs.
  auto seen = std::make_shared<Seen>();
  auto job_with = [seen](unsigned status) {
    return LaunchJob([seen, status](SimKind k, const std::optional<std::string>& e) {
      seen->kind = k;
      seen->edition = e;
      return simulators::LaunchReply{status, json{{"started", true}}};
    });
  };
  std::string at_limit = R"({"sim":"msfs"})";
  // Padded with blanks to exactly START_BODY_LIMIT bytes, which is still accepted, while one more
  // byte gives 413.
  at_limit += std::string(START_BODY_LIMIT - at_limit.size(), ' ');
  // Only the lowercase texts "xplane" and "msfs" pass; a non-text "version" reaches the job as no
  // edition, and job statuses 99 and 1000 are answered as 500 while 404 passes through.
  struct Case {
    std::string body;
    unsigned job_status;
    unsigned status;
    std::string reply;
    std::optional<SimKind> kind;
    std::optional<std::string> edition;
  } cases[] = {
      {R"({"sim":"demo"})", 200, 400, "sim must be xplane or msfs", {}, {}},
      {"", 200, 400, "sim must be xplane or msfs", {}, {}},
      {"[1]", 200, 400, "sim must be xplane or msfs", {}, {}},
      {R"({"sim":"XPlane"})", 200, 400, "sim must be xplane or msfs", {}, {}},
      {R"({"sim":1})", 200, 400, "sim must be xplane or msfs", {}, {}},
      {R"({"sim":"xplane","version":"X-Plane 11"})", 200, 200, R"({"started":true})",
       SimKind::XPlane, "X-Plane 11"},
      {R"({"sim":"msfs","version":2024})", 404, 404, R"({"started":true})", SimKind::Msfs, {}},
      {R"({"sim":"msfs"})", 1000, 500, R"({"started":true})", SimKind::Msfs, {}},
      {R"({"sim":"msfs"})", 99, 500, R"({"started":true})", SimKind::Msfs, {}},
      {at_limit, 200, 200, R"({"started":true})", SimKind::Msfs, {}},
      {at_limit + " ", 200, 413, "too large", {}, {}},
  };
  for (const auto& c : cases) {
    *seen = {};
    Response r = run(post_start_with(c.body, job_with(c.job_status)));
    // The first 40 bytes label each failure without printing the padded bodies in full.
    std::string name = c.body.substr(0, 40);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.body_view(), c.reply) << name;
    EXPECT_EQ(seen->kind, c.kind) << name;
    EXPECT_EQ(seen->edition, c.edition) << name;
  }
}

// ---------------------------------------------------------------------------
// Against the running service

struct CurlReply {
  // Stays 0 when curl cannot be run or prints no code.
  int status = 0;
  std::string body;
  std::string headers;  // the raw header block, lower-cased
};

// A fake program that records its working folder and arguments, one a line.
fs::path recorder(const fs::path& file, const fs::path& record) {
  // The script writes a .tmp file and renames it, so wait_for_file never reads a half-written
  // record; the first line is the working folder, then one argument per line.
  fs::create_directories(file.parent_path());
  testing::put(file, "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                         record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" +
                         record.string() + "'\n");
  // owner_all makes the script executable; a later test drops the execute bit to make a start
  // fail.
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// Polls every 10 ms until the file exists or the limit passes, then reads it either way, so a
// timeout shows up as a mismatch in the caller's check.
std::string wait_for_file(const fs::path& p, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!fs::exists(p) && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return testing::slurp(p);
}

// Children of `pid`: all of them, or only those that are zombies.
int children(pid_t pid, bool zombies_only) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string stat = testing::slurp(e.path() / "stat");
    // The state letter and parent pid follow the last ')', since the command name in parentheses
    // may itself hold ')' or blanks; the state sits two bytes after it and the ppid four.
    auto close = stat.rfind(')');
    // Entries that are not processes, or that vanish while being read, give no usable stat text
    // and are skipped.
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    int ppid = std::atoi(stat.c_str() + close + 4);
    if (ppid == pid && (state == 'Z' || !zombies_only)) ++count;
  }
  return count;
}

class Service {
 public:
  testing::TempDir dir;
  fs::path data = dir / "data";
  std::map<std::string, std::optional<std::string>> env;
  std::unique_ptr<testing::Child> child;
  std::uint16_t port = 0;
  std::string token;

  // HOME points into the temporary folder and the three install-folder variables get no value, so
  // detection sees no installs unless a test sets them.
  Service() {
    fs::create_directories(data);
    env["HOME"] = dir.path().string();
    env["LOCALAPPDATA"] = std::nullopt;
    env["ProgramFiles(x86)"] = std::nullopt;
    env["ProgramFiles"] = std::nullopt;
  }
  // A service still running is sent SIGTERM and given up to 10 s, so a failed test does not leave
  // the child behind.
  ~Service() {
    if (child && child->running()) {
      child->signal(SIGTERM);
      child->wait(10s);
    }
  }

  void start() {
    // An empty --sims builds no connectors, port base 0 leaves the port to the service, and stdin
    // is /dev/null with stderr kept in a file for failure messages.
    child = std::make_unique<testing::Child>(
        std::vector<std::string>{"--sims", "", "--port-base", "0", "--data-dir", data.string()},
        env, testing::Stdin::DevNull, dir / "stderr.txt");
    auto line = child->read_line(20s);
    ASSERT_TRUE(line) << child->stderr_text();
    ASSERT_TRUE(line->starts_with("VANTREL_READY "));
    // Skips the 14-byte "VANTREL_READY " prefix; the rest is JSON with the port and token that
    // later requests need.
    json ready = json::parse(line->substr(14));
    port = ready["port"].get<std::uint16_t>();
    token = ready["token"].get<std::string>();
  }

  CurlReply curl(const std::string& method, const std::string& path, bool with_token = true,
                 const std::optional<std::string>& body = std::nullopt) {
    fs::path out = dir / "curl-body";
    fs::path head = dir / "curl-headers";
    // Old output files are removed so a failed curl cannot return the previous reply.
    fs::remove(out);
    fs::remove(head);
    // -w prints only the status code to stdout, read back through popen, and an empty "Expect:"
    // header stops curl from adding one.
    std::string cmd = "curl -s -o '" + out.string() + "' -D '" + head.string() +
                      "' -w '%{http_code}' -X " + method + " -H 'Expect:'";
    if (with_token) cmd += " -H 'x-vantrel-token: " + token + "'";
    if (body) {
      // The body goes through a file and --data-binary so quotes, backslashes and blanks reach the
      // service without shell quoting.
      testing::put(dir / "curl-request", *body);
      cmd += " -H 'Content-Type: application/json' --data-binary '@" +
             (dir / "curl-request").string() + "'";
    }
    cmd += " 'http://127.0.0.1:" + std::to_string(port) + path + "'";
    CurlReply r;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    if (p) {
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
      buf[n] = 0;
      ::pclose(p);
    }
    r.status = std::atoi(buf);
    r.body = testing::slurp(out);
    r.headers = testing::slurp(head);
    // Lower-casing lets tests find header names and values whatever case the service sends.
    for (char& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
  }

  // Joins every file in logs/ whose name starts with "core."; a missing folder sets ec and gives
  // an empty text.
  std::string log_text() {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "logs", ec))
      if (e.path().filename().string().starts_with("core.")) all += testing::slurp(e.path());
    return all;
  }
};

TEST(ServiceRoutes, HealthScanLogAndShutdown) {
  Service s;
  s.start();
  // Without a token /health still answers in the short form, while /scan refuses with 401.
  auto health = s.curl("GET", "/health", false);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"app":"vantrel-core","ok":true})");
  json full = json::parse(s.curl("GET", "/health").body);
  EXPECT_EQ(full.size(), 11U);
  EXPECT_EQ(full["pid"], s.child->pid());
  EXPECT_EQ(full["source"], nullptr);
  EXPECT_EQ(full["last_sim"], nullptr);
  EXPECT_EQ(full["default_sim"], "auto");
  EXPECT_EQ(s.curl("POST", "/scan", false).status, 401);

  auto t0 = Clock::now();
  auto scan = s.curl("POST", "/scan");
  // The scan answer is held back at least 1.5 s, and its scanned_ms must then match last_scan_ms
  // in the health answer.
  EXPECT_GE(Clock::now() - t0, 1500ms);
  EXPECT_EQ(scan.status, 200);
  json scanned = json::parse(scan.body);
  EXPECT_EQ(json::parse(s.curl("GET", "/health").body)["last_scan_ms"], scanned["scanned_ms"]);

  auto start = s.curl("POST", "/start", true, std::string(R"({"sim":"demo"})"));
  EXPECT_EQ(start.status, 400);
  EXPECT_EQ(start.body, "sim must be xplane or msfs");
  EXPECT_EQ(s.curl("POST", "/start", true, std::string()).status, 400);
  std::string big = R"({"sim":"xplane"})";
  big += std::string(START_BODY_LIMIT - big.size(), ' ');
  // Here the body is exactly at the limit, so the xplane start reaches detection, finds no install
  // and answers 404 not_installed.
  start = s.curl("POST", "/start", true, big);
  EXPECT_EQ(start.status, 404);
  EXPECT_EQ(start.body, R"({"reason":"not_installed","started":false})");
  start = s.curl("POST", "/start", true, big + " ");
  EXPECT_EQ(start.status, 413);
  EXPECT_EQ(start.body, "too large");

  auto sims = s.curl("GET", "/simulators");
  EXPECT_EQ(sims.status, 200);
  EXPECT_EQ(sims.body, R"({"simulators":[{"installed":false,"installs":[],"sim":"xplane"},)"
                       R"({"installed":false,"installs":[],"sim":"msfs"}]})");

  // The non-object element 7 still counts as logged, and the user folder in the message path is
  // written to the log as <user>.
  auto logged = s.curl("POST", "/log/web", true,
                       std::string(R"([{"message":"boom at C:\\Users\\ann\\x.js"},7])"));
  EXPECT_EQ(logged.status, 200);
  EXPECT_EQ(logged.body, R"({"dropped":0,"logged":2})");
  // A 16 385-byte body gives 413, and a JSON text that is not a list gives 400.
  EXPECT_EQ(s.curl("POST", "/log/web", true, std::string(16'385, ' ')).status, 413);
  EXPECT_EQ(s.curl("POST", "/log/web", true, std::string("\"x\"")).status, 400);

  auto stop = s.curl("POST", "/shutdown");
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "stopping");
  // After an HTTP shutdown the child must exit with 0 and remove endpoint.json.
  EXPECT_EQ(s.child->wait(15s), 0);
  EXPECT_FALSE(fs::exists(s.data / "endpoint.json"));
  std::string log = s.log_text();
  EXPECT_NE(log.find("shutdown requested over HTTP"), std::string::npos);
  EXPECT_NE(log.find("[panel] error: boom at C:\\Users\\<user>\\x.js (at , page )"),
            std::string::npos)
      << log;
  // Element 7 has no message, so its log line has empty text, location and page.
  EXPECT_NE(log.find("[panel] error:  (at , page )"), std::string::npos);
}

// Steam and store starts go through the opener found on PATH; a program file
// starts in its own folder. Nothing real is ever opened.
TEST(ServiceRoutes, StartThroughTheService) {
  Service s;
  fs::path bin = s.dir / "bin";
  fs::path opened = s.dir / "opened.txt";
  // A recorder named xdg-open in a folder put first on PATH catches the opener call.
  recorder(bin / "xdg-open", opened);
  fs::path pf = s.dir / "pf86";
  fs::path local = s.dir / "local";
  // A library folder with an app manifest whose installdir names an existing folder makes the msfs
  // install visible to detection.
  fs::create_directories(pf / "Steam/steamapps/common/FS2020");
  testing::put(pf / "Steam/steamapps/libraryfolders.vdf", "");
  testing::put(pf / "Steam/steamapps/appmanifest_1250410.acf", "\"installdir\" \"FS2020\"\n");
  fs::path xp = s.dir / "X Plane 12";
  fs::path xp_record = s.dir / "xplane.txt";
  recorder(xp / "X-Plane.exe", xp_record);
  fs::create_directories(local);
  // This file under LOCALAPPDATA names the xplane install folder, which holds the recorder as
  // X-Plane.exe.
  testing::put(local / "x-plane_install_12.txt", xp.string() + "\n");
  s.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
  s.env["ProgramFiles(x86)"] = pf.string();
  s.env["LOCALAPPDATA"] = local.string();
  s.start();

  auto r = s.curl("POST", "/start", true, std::string(R"({"sim":"msfs"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"sim":"msfs","started":true,"version":"MSFS 2020","via":"steam"})");
  std::string rec = wait_for_file(opened, 5s);
  // The record's first line is the working folder; the single argument after it is the launch
  // link.
  EXPECT_EQ(rec.substr(rec.find('\n') + 1), "steam://rungameid/1250410\n");

  // The lowercase version text still selects the install, which the reply names in its own
  // capitalisation.
  r = s.curl("POST", "/start", true, std::string(R"({"sim":"xplane","version":"x-plane 12"})"));
  EXPECT_EQ(r.body, R"({"sim":"xplane","started":true,"version":"X-Plane 12","via":"exe"})");
  // Only the working folder line and no arguments: the program ran in its install folder.
  EXPECT_EQ(wait_for_file(xp_record, 5s), xp.string() + "\n");

  auto sims = json::parse(s.curl("GET", "/simulators").body);
  EXPECT_EQ(sims["simulators"][0]["installs"][0]["via"], "exe");
  EXPECT_EQ(sims["simulators"][1]["installs"][0]["version"], "MSFS 2020");

  // Both fakes end once their records are written, and the service reaps
  // them: no child is left, not even a zombie.
  const pid_t service = s.child->pid();
  // eventually keeps checking; on failure the message prints how many children are zombies.
  EXPECT_TRUE(testing::eventually([&] { return children(service, false) == 0; }))
      << children(service, true) << " zombies";

  // Without the execute bit the next start fails with EACCES, reported as a 500 carrying the
  // system message.
  fs::permissions(xp / "X-Plane.exe", fs::perms::owner_read | fs::perms::owner_write);
  r = s.curl("POST", "/start", true, std::string(R"({"sim":"xplane"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"reason":"could not start it: Permission denied","started":false})");
}

TEST(ServiceRoutes, NoOpenerOnPath) {
  Service s;
  fs::path empty = s.dir / "empty-bin";
  fs::create_directories(empty);
  fs::path pf = s.dir / "pf86";
  fs::create_directories(pf / "Steam/steamapps/common/FS2020");
  testing::put(pf / "Steam/steamapps/libraryfolders.vdf", "");
  testing::put(pf / "Steam/steamapps/appmanifest_1250410.acf", "\"installdir\" \"FS2020\"\n");
  // PATH holds only an empty folder, so no opener is found and the start fails with ENOENT.
  s.env["PATH"] = empty.string();
  s.env["ProgramFiles(x86)"] = pf.string();
  s.start();
  auto r = s.curl("POST", "/start", true, std::string(R"({"sim":"msfs"})"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"reason":"could not start it: No such file or directory","started":false})");
  EXPECT_EQ(s.curl("POST", "/shutdown").status, 202);
  EXPECT_EQ(s.child->wait(15s), 0);
  // The warning names the install and carries the same reason as the reply.
  EXPECT_NE(s.log_text().find(" WARN vantrel_core::simulators: could not start MSFS 2020: "
                              "could not start it: No such file or directory"),
            std::string::npos)
      << s.log_text();
}

// With start_default_sim and X-Plane as the default, X-Plane starts about 4 s
// after the service; with the default left automatic nothing starts.
TEST(ServiceRoutes, AutoStart) {
  // Runs once with xplane chosen as default and once with the default left automatic, each against
  // a fresh service.
  for (bool chosen : {true, false}) {
    Service s;
    fs::path xp = s.dir / "XP12";
    fs::path rec = s.dir / "xplane.txt";
    recorder(xp / "X-Plane.exe", rec);
    fs::path local = s.dir / "local";
    fs::create_directories(local);
    testing::put(local / "x-plane_install_12.txt", xp.string() + "\n");
    s.env["LOCALAPPDATA"] = local.string();
    // start_default_sim is on in both runs; only core-prefs.json decides whether a sim starts.
    testing::put(s.data / "user-settings.json", R"({"schema":1,"start_default_sim":true})");
    if (chosen) testing::put(s.data / "core-prefs.json", R"({"default_sim":"xplane","schema":1})");
    s.start();
    auto t0 = Clock::now();
    if (chosen) {
      EXPECT_EQ(wait_for_file(rec, 10s), xp.string() + "\n");
      auto took = Clock::now() - t0;
      // The window from 3.5 s to 7 s allows for the delay of about 4 s after the ready line.
      EXPECT_GE(took, 3500ms);
      EXPECT_LT(took, 7000ms);
    } else {
      // 5.5 s is past the expected start delay, so a missing record shows nothing was started.
      std::this_thread::sleep_for(5500ms);
      EXPECT_FALSE(fs::exists(rec));
    }
  }
}

// The built program finds the hand-written X-Plane tree through detection
// and answers the near query from it.
TEST(ServiceRoutes, NavdataNearOnTheFixtureTree) {
  // VANTREL_SOURCE_DIR locates the checked-in fixture whatever the working folder is.
  const fs::path tree = fs::path(VANTREL_SOURCE_DIR) / "tests/navdata/fixtures/xp12";
  Service s;
  fs::path local = s.dir / "local";
  fs::create_directories(local);
  testing::put(local / "x-plane_install_12.txt", tree.string() + "\n");
  s.env["LOCALAPPDATA"] = local.string();
  s.start();

  const std::string query = "/navdata/near?lat=47.2&lon=8.2&nm=2&kinds=vor,dme";
  auto first = s.curl("GET", query);
  // The first query arrives while loading is still under way and gets 503 {"loading":true}, still
  // marked no-store.
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"loading":true})");
  EXPECT_NE(first.headers.find("cache-control: no-store"), std::string::npos);
  EXPECT_EQ(s.curl("GET", query, false).status, 401);

  CurlReply ready;
  const auto until = Clock::now() + 60s;
  // Polls without delay until the answer stops being 503 or 60 s pass.
  do {
    ready = s.curl("GET", query);
  } while (ready.status == 503 && Clock::now() < until);
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.body,
            R"({"airspaces":[],"center":{"lat":47.2,"lon":8.2},"cycle":"2404","items":[)"
            R"({"brgTrue":0.0,"distNm":0.0,"elevFt":1500,"freq":114.7,"id":"TST","kind":"vor",)"
            R"("lat":47.2,"lon":8.2,"name":"TEST","region":"LS"},)"
            R"({"brgTrue":0.0,"distNm":1.0,"elevFt":1500,"freq":114.7,"id":"TST","kind":"dme",)"
            R"("lat":47.216667,"lon":8.2,"name":"TEST DME ONE","region":"LS"}],)"
            R"("nm":2.0,"source":"X-Plane 12"})");
  EXPECT_NE(ready.headers.find("cache-control: no-store"), std::string::npos);
  EXPECT_NE(ready.headers.find("content-type: application/json"), std::string::npos);

  struct Bad {
    const char* query;
    const char* text;
  };
  // Percent escapes are not decoded, so lat=47%2E5 is no number and counts as missing; error
  // answers carry no cache-control header.
  for (const Bad& b :
       {Bad{"nm=x", "nm must be a number"}, Bad{"lat=47%2E5&lon=8.5", "lat and lon are required"},
        Bad{"lat=1&lon=2&nm=0", "nm must be above 0"},
        Bad{"lat=1&lon=2&kinds=apt,fix", "kinds are apt, vor, ndb, dme, int, air"}}) {
    auto r = s.curl("GET", std::string("/navdata/near?") + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(r.body, b.text) << b.query;
    EXPECT_EQ(r.headers.find("cache-control"), std::string::npos) << b.query;
  }
  // "+" is no blank and nothing is decoded: nm=+5 is 5.
  auto plus = json::parse(s.curl("GET", "/navdata/near?lat=47.2&lon=8.2&nm=+5&kinds=").body);
  EXPECT_EQ(plus["nm"], 5.0);

  EXPECT_EQ(s.curl("POST", "/shutdown").status, 202);
  EXPECT_EQ(s.child->wait(15s), 0);
  // The load summary is read from the log only after the service has exited.
  EXPECT_NE(s.log_text().find("INFO vantrel_core::navdata: navdata loaded in "), std::string::npos)
      << s.log_text();
  EXPECT_NE(s.log_text().find(" ms: 10 airports, 2 VOR, 1 NDB, 3 DME, 3 fixes, 3 airspaces"),
            std::string::npos);
}

TEST(ServiceRoutes, NavdataNearWithoutXPlane) {
  Service s;
  s.start();
  // Asked twice: without an xplane install the answer is 404 both times, never a 503 loading
  // state.
  for (int i = 0; i < 2; ++i) {
    auto r = s.curl("GET", "/navdata/near?lat=47.2&lon=8.2");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"no X-Plane data"})");
    EXPECT_NE(r.headers.find("cache-control: no-store"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::app
