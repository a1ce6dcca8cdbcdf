// A simulator the service starts must not keep the service's outputs open:
// the desktop shell reads them until their end, which must come when the
// service stops, not when the simulator quits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vantrel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

TEST(LaunchedSimulator, ServiceOutputsEndAtShutdownWhileItRuns) {
  testing::TempDir dir;
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "XP12");
  fs::path pidfile = dir / "sim.pid";
  fs::path exe = dir / "XP12" / "X-Plane.exe";
  // The pid goes to a .tmp file and is then moved into place, so the polling loop never reads half
  // a number; exec keeps that pid for the sleep.
  testing::put(exe, "#!/bin/sh\necho $$ > '" + pidfile.string() + ".tmp'\nmv '" + pidfile.string() +
                        ".tmp' '" + pidfile.string() +
                        "'\necho simulator says hi\nexec sleep 30\n");
  fs::permissions(exe, fs::perms::owner_all);
  testing::put(dir / "local" / "x-plane_install_12.txt", (dir / "XP12").string() + "\n");

  // The test's own environment is kept except for the three variables set here, so the service
  // finds the XP12 folder through this LOCALAPPDATA.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("LOCALAPPDATA=") || kv.starts_with("HOME=") ||
        kv.starts_with("VANTREL_SIMS="))
      continue;
    env_text.push_back(kv);
  }
  env_text.push_back("LOCALAPPDATA=" + (dir / "local").string());
  env_text.push_back("HOME=" + dir.path().string());
  std::vector<std::string> args = {
      VANTREL_BINARY, "--sims", "", "--port-base", "0", "--data-dir", (dir / "data").string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the test's pipe ends out of the child, while adddup2 gives fds 1 and 2 without
  // that flag. Closing out[1] and err[1] afterwards means the pipes end only once every process
  // holding them has closed them.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, VANTREL_BINARY, &fa, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);

  // Reads both pipes until both end or the deadline passes.
  std::string got[2];
  bool open[2] = {true, true};
  // poll skips entries whose fd is -1, so a pipe that has ended is not watched again. A read of 0
  // or an error marks it closed; until_ready stops at the first newline on standard output.
  auto pump = [&](Clock::time_point deadline, bool until_ready) {
    while ((open[0] || open[1]) && Clock::now() < deadline) {
      if (until_ready && got[0].find('\n') != std::string::npos) return;
      pollfd p[2] = {{open[0] ? out[0] : -1, POLLIN, 0}, {open[1] ? err[0] : -1, POLLIN, 0}};
      ::poll(p, 2, 100);
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = ::read(i == 0 ? out[0] : err[0], buf, sizeof buf);
        if (n <= 0)
          open[i] = false;
        else
          got[i].append(buf, static_cast<std::size_t>(n));
      }
    }
  };
  pump(Clock::now() + 20s, true);
  ASSERT_TRUE(got[0].starts_with("VANTREL_READY ")) << got[0] << got[1];
  auto ready = nlohmann::json::parse(got[0].substr(14, got[0].find('\n') - 14));
  std::string base =
      "curl -s -H 'Expect:' -H 'x-vantrel-token: " + ready["token"].get<std::string>() +
      "' http://127.0.0.1:" + std::to_string(ready["port"].get<int>());

  std::string started = testing::shell_output(
      base + "/start -H 'Content-Type: application/json' -d " + "'{\"sim\":\"xplane\"}'");
  EXPECT_NE(started.find("\"started\":true"), std::string::npos) << started;
  // Waits up to 10 seconds, in 1000 steps of 10 ms, for the pid file.
  for (int i = 0; i < 1000 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(10ms);
  pid_t sim = static_cast<pid_t>(std::atoi(testing::slurp(pidfile).c_str()));
  ASSERT_GT(sim, 0);

  (void)testing::shell_output(base + "/shutdown -X POST");
  // Both pipes must end within 10 seconds of shutdown, although the simulator's sleep still runs.
  pump(Clock::now() + 10s, false);
  EXPECT_FALSE(open[0]) << "standard output still open";
  EXPECT_FALSE(open[1]) << "standard error still open";
  // kill with signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(sim, 0), 0) << "the simulator should still run";
  EXPECT_EQ(got[0].find("simulator says hi"), std::string::npos);
  EXPECT_EQ(got[1].find("simulator says hi"), std::string::npos);

  ::kill(sim, SIGKILL);
  // Reaps the service process after the simulator has been killed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ::close(err[0]);
}

}  // namespace
}  // namespace vantrel::app
