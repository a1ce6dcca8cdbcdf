#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace vantrel::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string error_text(int err) {
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text;
}

namespace {

// posix_spawn's C structures, released on every path.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { ::posix_spawn_file_actions_init(&fa); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
};
struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { ::posix_spawnattr_init(&attr); }
  ~Attributes() { ::posix_spawnattr_destroy(&attr); }
  Attributes(const Attributes&) = delete;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_text(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  int flags = ::fcntl(p.read.get(), F_GETFL);
  ::fcntl(p.read.get(), F_SETFL, flags | O_NONBLOCK);
  return p;
}

struct DriveRoots {
  std::mutex mu;
  std::map<char, std::filesystem::path> roots;  // by lower-case letter
};
DriveRoots& drive_roots() {
  static DriveRoots roots;
  return roots;
}

char lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The file a drive path names under its registered root; none without one.
std::optional<std::string> drive_file(std::string_view program) {
  std::filesystem::path root;
  {
    auto& d = drive_roots();
    std::lock_guard lk(d.mu);
    auto it = d.roots.find(lower_ascii(program[0]));
    if (it == d.roots.end()) return std::nullopt;
    root = it->second;
  }
  std::string rest(program.substr(2));
  for (auto& c : rest)
    if (c == '\\') c = '/';
  return root.string() + rest;
}

}  // namespace

void set_drive_root(char letter, std::optional<std::filesystem::path> folder) {
  auto& d = drive_roots();
  std::lock_guard lk(d.mu);
  if (folder)
    d.roots[lower_ascii(letter)] = std::move(*folder);
  else
    d.roots.erase(lower_ascii(letter));
}

bool is_drive_path(std::string_view program) {
  return program.size() >= 3 &&
         ((program[0] >= 'A' && program[0] <= 'Z') || (program[0] >= 'a' && program[0] <= 'z')) &&
         program[1] == ':' && program[2] == '\\';
}

Result<Spawned> spawn(const std::string& program, const std::vector<std::string>& args,
                      const SpawnOptions& options) {
  // A Windows path would otherwise run a file of that literal name from the
  // working folder or PATH.
  std::optional<std::string> file;
  if (is_drive_path(program)) {
    file = drive_file(program);
    if (!file) return fail(error_text(ENOENT));
  }
  std::optional<Pipe> out, err;
  if (options.capture) {
    auto o = make_pipe();
    if (!o) return fail(o.error().message);
    auto e = make_pipe();
    if (!e) return fail(e.error().message);
    out = std::move(o.value());
    err = std::move(e.value());
  }

  FileActions fa;
  int rc = ::posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && out) rc = ::posix_spawn_file_actions_adddup2(&fa.fa, out->write.get(), 1);
  if (rc == 0 && err) rc = ::posix_spawn_file_actions_adddup2(&fa.fa, err->write.get(), 2);
  if (rc == 0 && !out && options.quiet) {
    rc = ::posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&fa.fa, 1, 2);
  }
  // Listening sockets, log files and every other descriptor of the service
  // stay with the service.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (rc == 0 && options.workdir)
    rc = ::posix_spawn_file_actions_addchdir_np(&fa.fa, options.workdir->c_str());
  if (rc != 0) return fail(error_text(rc));

  Attributes at;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  rc = ::posix_spawnattr_setsigdefault(&at.attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&at.attr, &empty);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return fail(error_text(rc));

  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (file) {
    rc = ::posix_spawn(&pid, file->c_str(), &fa.fa, &at.attr, argv.data(), environ);
  } else {
    bool bare = program.find('/') == std::string::npos;
    rc = bare ? ::posix_spawnp(&pid, program.c_str(), &fa.fa, &at.attr, argv.data(), environ)
              : ::posix_spawn(&pid, program.c_str(), &fa.fa, &at.attr, argv.data(), environ);
  }
  if (rc != 0) return fail(error_text(rc));

  Spawned s;
  s.pid = pid;
  // Taken before anyone can reap the child, so it names this process.
  s.pidfd = UniqueFd(::pidfd_open(pid, 0));
  if (out) {
    s.out = std::move(out->read);
    s.err = std::move(err->read);
  }
  // Our copies of the write ends close here, so the readers see the end of
  // file once the child (and whatever inherited them) is done.
  return s;
}

bool kill_by_pidfd(const UniqueFd& pidfd) {
  if (!pidfd) return false;
  return ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace vantrel::platform
