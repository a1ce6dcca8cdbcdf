// Mirrors through the running program without a display: the session asks
// the fake X-Plane for the pop-out, logs failures once, and the program ends
// at SIGTERM without waiting for an open mirror.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/fake_xplane.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string CLIENT =
    std::string(VANTREL_SOURCE_DIR) + "/tests/screen_mirror/mirror_client.py";
constexpr const char* POPOUT_COMMANDS[] = {"sim/GPS/g1000n1_popout", "sim/GPS/g1000n3_popout",
                                           "sim/GPS/g430n1_popout", "sim/GPS/g430n2_popout"};

// The client script as a child whose output lines the test reads in turn.
class MirrorClient {
 public:
  MirrorClient(int port, const std::string& unit, double seconds) {
    std::string cmd = "timeout 120 /usr/bin/python3 " + CLIENT + " " + std::to_string(port) + " " +
                      TOKEN + " " + unit + " " + std::to_string(seconds);
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~MirrorClient() {
    if (pipe_) ::pclose(pipe_);
  }
  std::string line() {
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, pipe_)) return "<eof>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  FILE* pipe_ = nullptr;
};

struct Line {
  double at = 0;
  std::string text;
};
Line parse(const std::string& s) {
  Line l;
  const auto blank = s.find(' ');
  if (blank == std::string::npos) return {-1, s};
  l.at = std::atof(s.substr(0, blank).c_str());
  l.text = s.substr(blank + 1);
  return l;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class MirrorProgram : public ::testing::Test {
 protected:
  void start(std::uint16_t xplane_port) {
    child_.emplace(std::vector<std::string>{"--data-dir", dir_.path().string(), "--port-base", "0",
                                            "--token", TOKEN, "--sims", "demo", "--xplane-port",
                                            std::to_string(xplane_port)},
                   std::map<std::string, std::optional<std::string>>{{"DISPLAY", std::nullopt}},
                   Stdin::DevNull, dir_ / "stderr.txt");
    auto ready = child_->read_line(20s);
    ASSERT_TRUE(ready.has_value());
    auto at = ready->find("\"port\":");
    ASSERT_NE(at, std::string::npos) << *ready;
    port_ = std::atoi(ready->c_str() + at + 7);
  }
  std::string day_log() {
    std::string out;
    for (auto& f : std::filesystem::directory_iterator(dir_ / "logs")) {
      if (f.path().filename().string().rfind("core.", 0) != 0) continue;
      std::ifstream in(f.path());
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string stderr_text() {
    std::ifstream in(dir_ / "stderr.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  std::optional<Child> child_;
  int port_ = 0;
};

TEST_F(MirrorProgram, NoWindowOpensThePopoutThroughXPlane) {
  FakeXPlane fake;
  for (auto* c : POPOUT_COMMANDS) fake.add_command(c);
  start(fake.port());
  MirrorClient c(port_, "pfd", 14);
  ASSERT_EQ(c.line(), "open");
  const auto opened = Clock::now();
  const Line first = parse(c.line());
  EXPECT_EQ(first.text, R"({"mirror":"no-window"})");
  // The capture thread's next "no-window" (2 s on) may come first.
  Line second = parse(c.line());
  if (second.text == R"({"mirror":"no-window"})") second = parse(c.line());
  EXPECT_EQ(second.text, R"({"mirror":"opening"})");
  // The attempt came 1.5 to 2 s after the first "no-window" (with a margin
  // for a loaded machine), looked the command up, then activated it.
  EXPECT_GE(second.at - first.at, 1.4);
  EXPECT_LE(second.at - first.at, 3.5);
  // Nothing for 10 s after "opening"; then the next "no-window", or the
  // next "opening" once the rate limit lets X-Plane press it again (no
  // window appears here). The limit counts from the service's record, and
  // "opening" may reach us a few tenths later on a loaded machine: half a
  // second of margin, still far from the 2 s cadence of "no-window".
  std::vector<Line> rest;
  for (std::string l = c.line(); l != "done" && l != "<eof>"; l = c.line())
    rest.push_back(parse(l));
  for (const auto& l : rest) {
    EXPECT_TRUE(l.text == R"({"mirror":"no-window"})" || l.text == R"({"mirror":"opening"})")
        << l.text;
    EXPECT_GE(l.at - second.at, 9.5);
  }
  auto log = fake.requests();
  std::vector<FakeXPlane::Request> popouts;
  for (auto& r : log)
    if (r.path.find("/command") != std::string::npos) popouts.push_back(r);
  ASSERT_GE(popouts.size(), 2u);
  EXPECT_EQ(popouts[0].path, "/api/v3/commands");
  EXPECT_EQ(popouts[1].method, "POST");
  EXPECT_EQ(
      popouts[1].path,
      "/api/v3/command/" + std::to_string(*fake.id_of("sim/GPS/g1000n1_popout")) + "/activate");
  EXPECT_LT(popouts[0].at - opened, 4s);
  // Later attempts keep the 10 s limit. It counts from when the service
  // recorded each attempt; the fake sees the requests a little later, and
  // the first one may have been the slower to arrive.
  for (std::size_t i = 2; i < popouts.size(); ++i) {
    if (popouts[i].method == "GET") {
      EXPECT_GE(popouts[i].at - popouts[0].at, 9900ms);
    }
  }

  // One attempt through POST, without a cache header.
  auto post = [&](const std::string& unit) {
    std::string cmd = "curl -s -i -X POST -H 'x-vantrel-token: " + TOKEN +
                      "' http://127.0.0.1:" + std::to_string(port_) + "/mirror/" + unit + "/popout";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
  };
  std::string gps = post("gps");
  EXPECT_EQ(gps.rfind("HTTP/1.1 200", 0), 0u) << gps;
  EXPECT_NE(gps.find("\r\n\r\n{\"ok\":true,\"pressed\":true}"), std::string::npos) << gps;
  EXPECT_EQ(gps.find("Cache-Control"), std::string::npos) << gps;
  std::string again = post("gps");
  EXPECT_NE(again.find(R"({"ok":true,"pressed":false,"why":"cooling-down"})"), std::string::npos)
      << again;
  std::string caps = post("PFD");
  EXPECT_EQ(caps.rfind("HTTP/1.1 404", 0), 0u) << caps;
  EXPECT_NE(caps.find("unit is pfd, mfd, gps or gps-small"), std::string::npos) << caps;
}

TEST_F(MirrorProgram, FailuresLogOnceRecoveryOnceAndSigtermDoesNotWait) {
  const std::uint16_t xport = free_port();
  start(xport);
  MirrorClient c(port_, "pfd", 60);
  ASSERT_EQ(c.line(), "open");
  EXPECT_EQ(parse(c.line()).text, R"({"mirror":"no-window"})");
  // The first attempt fails; the one 10 s later fails with the same text.
  const std::string warn =
      "WARN vantrel_core::mirror: mirror Pfd: pop-out failed: X-Plane is not answering (is it "
      "running, with the Web API on?)";
  const auto t0 = Clock::now();
  while (count(day_log(), warn) == 0 && Clock::now() - t0 < 20s) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(count(day_log(), warn), 1) << day_log();
  std::this_thread::sleep_for(11s);
  // X-Plane comes up on the port; the next attempt works.
  FakeXPlane fake(xport);
  for (auto* cmd : POPOUT_COMMANDS) fake.add_command(cmd);
  const std::string info = "INFO vantrel_core::mirror: mirror Pfd: pop-out worked again";
  std::string line;
  do {
    line = c.line();
  } while (line != "<eof>" && parse(line).text != R"({"mirror":"opening"})");
  ASSERT_NE(line, "<eof>");
  const auto t1 = Clock::now();
  while (count(day_log(), info) == 0 && Clock::now() - t1 < 10s) std::this_thread::sleep_for(100ms);
  const std::string log = day_log();
  EXPECT_EQ(count(log, warn), 1) << log;
  EXPECT_EQ(count(log, info), 1) << log;

  // SIGTERM with the mirror open: the program ends at once and cleanly.
  const auto term = Clock::now();
  child_->signal(SIGTERM);
  EXPECT_EQ(child_->wait(10s), 0);
  EXPECT_LT(Clock::now() - term, 4s);
  const std::string err = stderr_text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace
}  // namespace vantrel::testing
