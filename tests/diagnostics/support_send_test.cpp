/*
 * Tests the diagnostics export and support-message handlers. Export tests run
 * post_diagnostics_export_with over a temporary data folder with an ExportWorld whose clock and
 * environment lookup are replaced, then check the reply, the chosen folder and the archive left on
 * disk. Shrink tests drive shrink_to_fit with a build callback that counts calls and keeps the
 * last member list. Support tests post bodies through post_send_with to a python3 HTTPS server
 * started once per suite with a self-signed loopback certificate; it appends one JSON line per
 * request to a record file the tests read back, and a path suffix on support_base picks its reply.
 */
#include "diagnostics/support_send.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/state.hpp"
#include "diagnostics/collect.hpp"
#include "diagnostics/tools.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

// Passed to posix_spawn so the server inherits this process's environment.
extern char** environ;

namespace vantrel::diagnostics {
namespace {

namespace fs = std::filesystem;
using core::Reply;
using nlohmann::json;
using namespace support_send;

// timegm reads the fields as UTC, so expected stamps do not depend on the machine's time zone.
std::chrono::system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// directory_iterator order is unspecified, so names are sorted before comparison.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Export

class Export : public ::testing::Test {
 protected:
  rt::Runtime runtime{2, 2};
  testing::TempDir tmp;
  // data sits inside tmp, so sibling folders under tmp can serve as export targets.
  fs::path data = tmp / "data";
  std::shared_ptr<core::AppState> app;
  std::map<std::string, std::string> env;
  ExportWorld world;

  // core.log gives every export a log member; the clock is pinned so the archive name is known in
  // advance.
  Export() {
    fs::create_directories(data / "logs");
    testing::put(data / "logs" / "core.log", "hello\n");
    app = testing::state_with(data);
    world = default_export_world();
    world.now = [] { return utc(2024, 3, 5, 9, 15, 2); };
    // Only names in the env map resolve, so the machine's real HOME and USERPROFILE never affect a
    // test.
    world.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  Reply export_now() { return testing::run(post_diagnostics_export_with(app, world)); }
};

TEST(ExportName, StampInUtc) {
  // The stamp is year-month-day then hour, minute and second, all in UTC.
  EXPECT_EQ(export_file_name(utc(2024, 3, 5, 9, 15, 2)),
            "Vantrel-diagnostics-2024-03-05-091502.zip");
  // A time 5 s before the epoch gives an all-zero time stamp, so earlier times are clamped rather
  // than rolled back a day.
  EXPECT_EQ(export_file_name(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "Vantrel-diagnostics-1970-01-01-000000.zip");
}

TEST_F(Export, ReplyAndArchiveInTheDataFolder) {
  Reply r = export_now();
  ASSERT_EQ(r.status, 200U) << r.body;
  // The reply must not be cached.
  EXPECT_TRUE(r.no_store);
  auto j = json::parse(r.body);
  const std::string name = "Vantrel-diagnostics-2024-03-05-091502.zip";
  fs::path file = data / "diagnostics" / name;
  EXPECT_EQ(j["name"], name);
  EXPECT_EQ(j["path"], file.string());
  // files lists member names in archive order.
  EXPECT_EQ(j["files"], json::parse(R"(["versions.json","sims.json","logs/core.log"])"));
  EXPECT_EQ(j["bytes"].get<std::uint64_t>(), fs::file_size(file));
  // Only the final file remains, so no staging file is left behind.
  EXPECT_EQ(listing(data / "diagnostics"), std::vector<std::string>{name});
  // unzip -t checks every member's integrity; this needs unzip on the machine.
  auto t = testing::run_shell("unzip -t " + file.string() + " 2>&1");
  EXPECT_EQ(t.code, 0) << t.out;
}

// Precedence: a set export_dir, created with any missing parents; then USERPROFILE/Desktop if it
// exists; then HOME/Desktop; otherwise diagnostics under the data folder.
TEST_F(Export, FolderChoice) {
  fs::create_directories(tmp / "profile" / "Desktop");
  fs::create_directories(tmp / "home" / "Desktop");
  fs::create_directories(tmp / "bare");
  const std::string name = "Vantrel-diagnostics-2024-03-05-091502.zip";
  struct Case {
    std::optional<fs::path> export_dir;
    std::map<std::string, std::string> env;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {tmp / "x" / "y" / "z", {{"USERPROFILE", (tmp / "profile").string()}}, tmp / "x" / "y" / "z"},
      {std::nullopt,
       {{"USERPROFILE", (tmp / "profile").string()}, {"HOME", (tmp / "home").string()}},
       tmp / "profile" / "Desktop"},
      {std::nullopt,
       {{"USERPROFILE", (tmp / "bare").string()}, {"HOME", (tmp / "home").string()}},
       tmp / "home" / "Desktop"},
      {std::nullopt, {{"HOME", (tmp / "bare").string()}}, data / "diagnostics"},
      {std::nullopt, {}, data / "diagnostics"},
  };
  // app and env are reused across rows; each row sets both before exporting.
  for (const auto& c : cases) {
    app->export_dir.set(c.export_dir);
    env = c.env;
    Reply r = export_now();
    ASSERT_EQ(r.status, 200U) << r.body;
    EXPECT_EQ(json::parse(r.body)["path"], (c.want / name).string());
    EXPECT_TRUE(fs::is_regular_file(c.want / name)) << c.want;
  }
}

TEST_F(Export, Failures) {
  auto none = testing::state_with(std::nullopt);
  EXPECT_EQ(testing::run(post_diagnostics_export_with(none, world)),
            Reply::text(500, "there is no folder to save into"));

  testing::put(tmp / "file", "x");
  app->export_dir.set(tmp / "file" / "sub");
  // Creating a folder under a regular file fails, and the system error text is appended to the
  // reply.
  EXPECT_EQ(export_now(), Reply::text(500, "could not make the folder: Not a directory"));

  // A folder under the final name: refused, and no staging file is left.
  app->export_dir.set(tmp / "out");
  // A directory sits at the exact final name, so only the last step of saving can fail.
  fs::create_directories(tmp / "out" / "Vantrel-diagnostics-2024-03-05-091502.zip");
  EXPECT_EQ(export_now(), Reply::text(500, "could not save the file: Is a directory"));
  EXPECT_EQ(listing(tmp / "out"),
            std::vector<std::string>{"Vantrel-diagnostics-2024-03-05-091502.zip"});
}

// An export that fails leaves an earlier archive of the same name whole; a
// later one replaces it whole.
TEST_F(Export, EarlierArchiveSurvives) {
  app->export_dir.set(tmp / "out");
  ASSERT_EQ(export_now().status, 200U);
  fs::path file = tmp / "out" / "Vantrel-diagnostics-2024-03-05-091502.zip";
  const std::string first = testing::slurp(file);

  // A failing member source gives the generic text, not the exception message.
  world.members = [](const core::AppState&) -> std::vector<ZipEntry> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(export_now(), Reply::text(500, "export failed"));
  world.members = [](const core::AppState&) {
    // 65,536 members, one more than the ZIP format's 16-bit entry count holds, also fail.
    return std::vector<ZipEntry>(65'536, ZipEntry{"e", ""});
  };
  EXPECT_EQ(export_now(), Reply::text(500, "export failed"));
  // Neither failure touched the archive already saved under this name.
  EXPECT_EQ(testing::slurp(file), first);

  world.members = [](const core::AppState&) { return std::vector<ZipEntry>{{"a", "b"}}; };
  ASSERT_EQ(export_now().status, 200U);
  // A successful export replaces the earlier file whole: its bytes equal write_zip of the new
  // members alone.
  EXPECT_EQ(testing::slurp(file), write_zip({{"a", "b"}}));
  EXPECT_EQ(listing(tmp / "out"),
            std::vector<std::string>{"Vantrel-diagnostics-2024-03-05-091502.zip"});
}

// ---------------------------------------------------------------------------
// Shrinking the support archive

TEST(Shrink, BigLogsFitAfterFewBuilds) {
  // Three full-cap logs push the first build over ARCHIVE_LIMIT; the second build cuts each to
  // FIRST_BUDGET behind SHRINK_MARKER and fits.
  std::vector<ZipEntry> members = {{"versions.json", "{}"}};
  for (int i = 0; i < 3; ++i)
    members.push_back({"logs/" + std::to_string(i) + ".log", std::string(LOG_CAP, 'x')});
  members.push_back({"logs/small.log", "tiny\n"});
  int builds = 0;
  std::vector<ZipEntry> last;
  std::string z = shrink_to_fit(members, [&](const std::vector<ZipEntry>& m) {
    ++builds;
    last = m;
    return write_zip(m);
  });
  EXPECT_LT(z.size(), ARCHIVE_LIMIT);
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(last[1].data, std::string(SHRINK_MARKER) + std::string(FIRST_BUDGET, 'x'));
  // A log already shorter than the budget is left as it was.
  EXPECT_EQ(last[4].data, "tiny\n");
}

TEST(Shrink, OversizedSettingsStillAttachedAfterElevenBuilds) {
  // Settings are never cut, so the 2,000,000-byte member keeps the archive over the limit whatever
  // the log budget.
  std::vector<ZipEntry> members = {{"settings/lan.json", std::string(2'000'000, ' ')},
                                   {"logs/a.log", "\xE2\x82\xAC" + std::string(5'000, 'x')}};
  int builds = 0;
  std::vector<ZipEntry> last;
  std::string z = shrink_to_fit(members, [&](const std::vector<ZipEntry>& m) {
    ++builds;
    last = m;
    return write_zip(m);
  });
  // After 11 builds the function stops and returns the last, still oversized archive.
  EXPECT_EQ(builds, 11);
  EXPECT_GE(z.size(), ARCHIVE_LIMIT);
  EXPECT_EQ(last[0].data.size(), 2'000'000U);
  // The log is cut to LAST_BUDGET, and the leading multibyte character is dropped whole rather
  // than split.
  EXPECT_EQ(last[1].data, std::string(SHRINK_MARKER) + std::string(LAST_BUDGET, 'x'));
}

// ---------------------------------------------------------------------------
// Support message against a local HTTPS stand-in

class PyServer {
 public:
  // Starts python3 on SUPPORT_SERVER with the cert, key and record paths, then reads the first
  // line of its stdout as the listening port.
  PyServer(const fs::path& cert, const fs::path& key, const fs::path& record) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    ::posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> args = {"/usr/bin/python3", SUPPORT_SERVER, cert.string(),
                                     key.string(), record.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    // An empty line, meaning the server never reported, leaves port 0, which PartsHeadersAndFile
    // asserts against.
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  // SIGKILL then waitpid, so no zombie process outlives the suite.
  ~PyServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port that accepts connections (the kernel completes them) and never speaks.
class SilentPort {
 public:
  // Binding port 0 lets the kernel pick a free loopback port; after listen, connections complete
  // in the backlog of 8 but nothing is ever accepted, read or written.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The listener closes on return, so connecting to this port is refused unless something else binds
// it meanwhile.
int closed_port() {
  SilentPort p;
  return p.port();  // closed again when p goes
}

class Support : public ::testing::Test {
 protected:
  // Shared by the whole suite: created in SetUpTestSuite, deleted in TearDownTestSuite.
  static inline testing::TempDir* certs = nullptr;
  static inline PyServer* server = nullptr;

  static void SetUpTestSuite() {
    certs = new testing::TempDir();
    for (const char* n : {"good", "other"}) {
      std::string base = (*certs / n).string();
      auto r = testing::run_shell(
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + "-key.pem -out " + base +
          "-cert.pem -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1");
      ASSERT_EQ(r.code, 0) << r.out;
    }
    // The record file starts absent; the server creates it when it logs a request.
    server = new PyServer(*certs / "good-cert.pem", *certs / "good-key.pem", *certs / "record");
  }
  static void TearDownTestSuite() {
    delete server;
    delete certs;
  }

  rt::Runtime runtime{2, 4};
  std::shared_ptr<core::AppState> app = testing::state_with(std::nullopt);
  SendSeams seams;

  // Removing the record makes records() see only this test's requests; the fixed 8-byte bundle is
  // what the size check in PartsHeadersAndFile expects.
  Support() {
    fs::remove(*certs / "record");
    seams.bundle = [] { return std::string("ZIPBYTES"); };
    // The client trusts only the server's own certificate, skips any proxy and allows 20 s.
    seams.client.ca_file = (*certs / "good-cert.pem").string();
    seams.client.no_proxy = true;
    seams.client.timeout = std::chrono::seconds(20);
    base("");
  }
  // An empty mode gives the bare base; otherwise the mode becomes a path segment the server reads
  // to choose its reply.
  void base(const std::string& mode) {
    app->support_base.set("https://127.0.0.1:" + std::to_string(server->port()) +
                          (mode.empty() ? "" : "/" + mode));
  }
  Reply send(const std::string& body) { return testing::run(post_send_with(app, body, seams)); }
  // The record holds one JSON object per line; a missing file yields an empty list.
  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream f(*certs / "record");
    std::string line;
    while (std::getline(f, line)) out.push_back(json::parse(line));
    return out;
  }
};

const Reply OK = Reply::json(R"({"ok":true})");
// Builds an expected error reply; service-side failures keep status 200, so only body checks pass
// another status.
Reply failure(std::string_view text, unsigned status = 200) {
  Reply r = error_reply(text);
  r.status = status;
  return r;
}

TEST_F(Support, PartsHeadersAndFile) {
  ASSERT_GT(server->port(), 0);
  EXPECT_EQ(send(R"({"email":"ann@example.org","message":"It broke","include_diagnostics":true})"),
            OK);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1U);
  const json& r = recs[0];
  EXPECT_EQ(r["path"], "/v1/support/app");
  EXPECT_EQ(r["headers"]["x-vantrel-app"], "1");
  EXPECT_FALSE(r["headers"].contains("expect"));
  // rfind with position 0 is a prefix test, since a boundary parameter follows the media type.
  EXPECT_EQ(r["headers"]["content-type"].get<std::string>().rfind("multipart/form-data", 0), 0U);
  auto parts = r["parts"];
  // Parts arrive in a fixed order: email, message, version, os, then the archive.
  ASSERT_EQ(parts.size(), 5U);
  EXPECT_EQ(parts[0]["name"], "email");
  EXPECT_EQ(parts[0]["text"], "ann@example.org");
  EXPECT_EQ(parts[1]["name"], "message");
  EXPECT_EQ(parts[1]["text"], "It broke");
  EXPECT_EQ(parts[2]["name"], "version");
  EXPECT_EQ(parts[2]["text"], "0.2.0");
  EXPECT_EQ(parts[3]["name"], "os");
  EXPECT_EQ(parts[3]["text"], "linux");
  EXPECT_EQ(parts[4]["name"], "diagnostics");
  EXPECT_EQ(parts[4]["filename"], "vantrel-support.zip");
  EXPECT_EQ(parts[4]["type"], "application/zip");
  // The size equals the eight bytes the bundle seam returns.
  EXPECT_EQ(parts[4]["size"], 8);
}

// Only the boolean true adds the archive; the string "true", an absent field and false each give
// four parts, and empty texts are accepted.
TEST_F(Support, NoArchiveUnlessTrueAndEmptyTextsPass) {
  for (const char* body :
       {R"({"email":"","message":"","include_diagnostics":"true"})", R"({"email":"","message":""})",
        R"({"email":"","message":"","include_diagnostics":false})"})
    EXPECT_EQ(send(body), OK) << body;
  auto recs = records();
  ASSERT_EQ(recs.size(), 3U);
  for (const auto& r : recs) {
    ASSERT_EQ(r["parts"].size(), 4U);
    EXPECT_EQ(r["parts"][0]["text"], "");
    EXPECT_EQ(r["parts"][1]["text"], "");
  }
}

TEST_F(Support, BodyChecks) {
  std::string exact = R"({"email":"a","message":")";
  // The padding subtracts the prefix and 2 bytes for the closing quote and brace, making the body
  // exactly 65,536 bytes.
  exact += std::string(65'536 - exact.size() - 2, 'm') + "\"}";
  ASSERT_EQ(exact.size(), 65'536U);
  EXPECT_EQ(send(exact), OK);
  std::string over = R"({"email":"a","message":")";
  over += std::string(65'537 - over.size() - 2, 'm') + "\"}";
  // One byte over the limit gives 413, and the request is never sent.
  EXPECT_EQ(send(over), failure(UNREADABLE, 413));
  EXPECT_EQ(send("not json"), failure(UNREADABLE, 400));
  EXPECT_EQ(send(R"({"email":1,"message":"x"})"), failure(UNREADABLE, 400));
  EXPECT_EQ(send(R"({"email":"a"})"), failure(UNREADABLE, 400));
  // Only the exact-size body reached the server.
  EXPECT_EQ(records().size(), 1U);
}

TEST_F(Support, ServiceReplies) {
  // Only the "ok" mode succeeds; the 422 mode passes the service's error text through, and every
  // other reply, including an unknown mode, becomes NOT_TAKEN.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"ok", OK},
      {"okfalse", failure(NOT_TAKEN)},
      {"500ok", failure(NOT_TAKEN)},
      {"422", failure("That address looks wrong.")},
      {"emptyerror", failure(NOT_TAKEN)},
      {"notjson", failure(NOT_TAKEN)},
      {"big", failure(NOT_TAKEN)},
      {"nosuchmode", failure(NOT_TAKEN)},
  };
  for (const auto& [mode, want] : cases) {
    base(mode);
    EXPECT_EQ(send(R"({"email":"a","message":"b"})"), want) << mode;
  }
}

// Any run of trailing slashes on the base is dropped, so the request path never gains an extra
// slash.
TEST_F(Support, TrailingSlashesOnTheBase) {
  for (const char* tail : {"/", "//", "///"}) {
    app->support_base.set("https://127.0.0.1:" + std::to_string(server->port()) + tail);
    EXPECT_EQ(send(R"({"email":"a","message":"b"})"), OK);
  }
  auto recs = records();
  ASSERT_EQ(recs.size(), 3U);
  for (const auto& r : recs) EXPECT_EQ(r["path"], "/v1/support/app");
}

TEST_F(Support, UnreachableCases) {
  // A short timeout keeps the silent-port case fast.
  seams.client.timeout = std::chrono::seconds(1);
  // A certificate the client does not trust.
  seams.client.ca_file = (*certs / "other-cert.pem").string();
  EXPECT_EQ(send(R"({"email":"a","message":"b"})"), failure(UNREACHABLE));
  seams.client.ca_file = (*certs / "good-cert.pem").string();
  // A refused port, and one that never speaks.
  app->support_base.set("https://127.0.0.1:" + std::to_string(closed_port()));
  // A refused connection counts as unreachable, as does a failed TLS handshake.
  EXPECT_EQ(send(R"({"email":"a","message":"b"})"), failure(UNREACHABLE));
  SilentPort silent;
  app->support_base.set("https://127.0.0.1:" + std::to_string(silent.port()));
  EXPECT_EQ(send(R"({"email":"a","message":"b"})"), failure(UNREACHABLE));
  // Plain http is never spoken.
  app->support_base.set("http://127.0.0.1:" + std::to_string(server->port()));
  // An http base is refused as unreachable even though the port is live.
  EXPECT_EQ(send(R"({"email":"a","message":"b"})"), failure(UNREACHABLE));
}

// A failure after connecting, here a timeout while the slow mode holds the body, counts as not
// taken rather than unreachable.
TEST_F(Support, TimeOutMidBodyIsNotTaken) {
  seams.client.timeout = std::chrono::seconds(2);
  base("slow");
  EXPECT_EQ(send(R"({"email":"a","message":"b"})"), failure(NOT_TAKEN));
}

TEST_F(Support, BundleFailure) {
  seams.bundle = []() -> std::string { throw std::runtime_error("no"); };
  EXPECT_EQ(send(R"({"email":"a","message":"b","include_diagnostics":true})"),
            failure(BUNDLE_FAILED));
  // When the bundle fails nothing is sent.
  EXPECT_TRUE(records().empty());
}

// The real bundle of a data folder with big logs arrives below the limit.
TEST_F(Support, BigLogsAreShrunkBeforeTheUpload) {
  // A separate data folder with three logs over LOG_CAP feeds the real bundle_job instead of the
  // fixed bytes.
  testing::TempDir data;
  fs::create_directories(data / "logs");
  for (int i = 0; i < 3; ++i)
    testing::put(data / "logs" / ("core." + std::to_string(i) + ".log"),
                 std::string(LOG_CAP + 10, 'x'));
  // The app is replaced before base(""), so the new state gets the server address.
  app = testing::state_with(data.path());
  base("");
  // The lambda holds its own copy of the shared pointer, keeping the state alive for the job.
  seams.bundle = [a = app] { return bundle_job(*a); };
  EXPECT_EQ(send(R"({"email":"a","message":"b","include_diagnostics":true})"), OK);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1U);
  auto size = recs[0]["parts"][4]["size"].get<std::size_t>();
  EXPECT_LT(size, ARCHIVE_LIMIT);
  // Over 1,000,000 bytes shows the logs were cut, not left out.
  EXPECT_GT(size, 1'000'000U);
}

}  // namespace
}  // namespace vantrel::diagnostics
