/*
 * Tests spawn: how it finds bare names, drive-letter paths and working folders, what text its
 * failures carry, and what a child inherits (descriptors, signal dispositions and mask, standard
 * input). Folder gives a test a scratch folder that is removed at scope exit. finish drains the
 * captured output to its end before reaping, so the child never blocks on a full pipe. The last
 * test checks that the pidfd from spawn can kill the child.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// mkdtemp rewrites the X's in place, so the template must be a writable array. Removal on
// destruction ignores errors.
struct Folder {
  fs::path path;
  Folder() {
    char tmpl[] = "/tmp/vantrel-spawn-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Reads the child's standard output to its end and reaps it.
std::string finish(Spawned& s, int* status = nullptr) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(s.out.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      ::usleep(5000);
    } else {
      break;
    }
  }
  // Reaping happens only after end of output. The status stays 0 if waitpid fails.
  int st = 0;
  ::waitpid(s.pid, &st, 0);
  if (status) *status = st;
  return out;
}

// The messages are the system's error texts. noexec.sh is readable but not executable. noshebang
// is executable but has no "#!" line, and it is not handed to a shell. A missing working folder
// fails like a missing program.
TEST(Spawn, FailuresGiveTheSystemText) {
  Folder dir;
  write_file(dir.path / "noexec.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_read);
  write_file(dir.path / "noshebang", "echo hi\n", fs::perms::owner_all);
  struct Case {
    std::string program;
    std::optional<fs::path> workdir;
    std::string error;
  } cases[] = {
      {"vantrel-no-such-program", {}, "No such file or directory"},
      {(dir.path / "missing").string(), {}, "No such file or directory"},
      {"/bin/true", dir.path / "no-folder", "No such file or directory"},
      {(dir.path / "noexec.sh").string(), {}, "Permission denied"},
      {(dir.path / "noshebang").string(), {}, "Exec format error"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.capture = true;
    o.workdir = c.workdir;
    auto r = spawn(c.program, {}, o);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message, c.error) << c.program;
  }
}

TEST(Spawn, BareNamesUsePathAndArgumentsStayWhole) {
  SpawnOptions o;
  o.capture = true;
  // The script prints $0 and $1 between bars. "a b" and c"d arrive as two whole arguments, not
  // split at the space or the quote.
  auto r = spawn("sh", {"-c", "printf '%s|' \"$0\" \"$1\"", "a b", "c\"d"}, o);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(finish(r.value()), "a b|c\"d|");
}

// A Windows drive path never runs a file of that literal name from the
// working folder or PATH; it runs only under a registered drive root.
TEST(Spawn, DrivePathsRunOnlyUnderARegisteredRoot) {
  Folder dir;
  const std::string program = "C:\\Win\\tool.exe";
  // A file literally named by the backslash path sits in the working folder; the first spawn must
  // not run it.
  write_file(dir.path / program, "#!/bin/sh\necho literal\n", fs::perms::owner_all);
  fs::create_directories(dir.path / "C/Win");
  write_file(dir.path / "C/Win/tool.exe", "#!/bin/sh\nprintf 'mapped %s' \"$1\"\n",
             fs::perms::owner_all);
  SpawnOptions o;
  o.capture = true;
  o.workdir = dir.path;
  auto missing = spawn(program, {}, o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
  // Lower-case 'c' is registered and upper-case 'C' cleared. The third call then fails again, so
  // drive letters match regardless of case.
  set_drive_root('c', dir.path / "C");
  auto found = spawn(program, {"x"}, o);
  set_drive_root('C', std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(finish(found.value()), "mapped x");
  EXPECT_FALSE(spawn(program, {}, o).ok());
  // Only a letter, a colon and a backslash make a drive path; forward slashes and a leading double
  // backslash do not.
  EXPECT_TRUE(is_drive_path("d:\\a"));
  EXPECT_FALSE(is_drive_path("d:/a"));
  EXPECT_FALSE(is_drive_path("\\\\s\\a"));
}

TEST(Spawn, RunsInTheGivenFolder) {
  Folder dir;
  SpawnOptions o;
  o.capture = true;
  o.workdir = dir.path;
  auto r = spawn("/bin/sh", {"-c", "pwd"}, o);
  ASSERT_TRUE(r.ok());
  // Only the prefix is compared because pwd ends its output with a newline.
  EXPECT_EQ(fs::path(finish(r.value()).substr(0, dir.path.string().size())), dir.path);
}

// The child must not inherit a listening socket, the ignored SIGPIPE or a
// blocked signal mask of the service.
TEST(Spawn, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  ::signal(SIGPIPE, SIG_IGN);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without CLOEXEC
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);

  SpawnOptions o;
  o.capture = true;
  // ls lists the shell's own descriptors through $$. The parent's mask is restored and the
  // listener closed right after spawn, so later tests see the usual state.
  auto r = spawn("sh", {"-c", "ls /proc/$$/fd; exec grep -E 'SigIgn|SigBlk' /proc/self/status"}, o);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(listener);
  ASSERT_TRUE(r.ok());
  std::string out = finish(r.value());
  // Everything before the first "Sig" is the descriptor listing; only 0, 1 and 2 may be open.
  EXPECT_EQ(out.substr(0, out.find("Sig")), "0\n1\n2\n") << out;
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  // SIGPIPE (13) is bit 0x1000.
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // The 16 hex digits follow the 8-character "SigIgn:\t" label.
  unsigned long long mask = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ULL, 0U) << out;
}

TEST(Spawn, StandardInputReadsNothing) {
  SpawnOptions o;
  o.capture = true;
  // wc -c counts the bytes read from standard input. 0 means it met end of input at once, rather
  // than blocking or reading anything.
  auto r = spawn("sh", {"-c", "wc -c"}, o);
  ASSERT_TRUE(r.ok());
  std::string out = finish(r.value());
  EXPECT_EQ(std::stoi(out), 0);
}

TEST(Spawn, PidfdKillsTheChild) {
  SpawnOptions o;
  auto r = spawn("sleep", {"30"}, o);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->pidfd);
  // The child is reaped with waitpid and must have died of SIGKILL.
  EXPECT_TRUE(kill_by_pidfd(r->pidfd));
  int st = 0;
  ASSERT_EQ(::waitpid(r->pid, &st, 0), r->pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

}  // namespace
}  // namespace vantrel::platform
