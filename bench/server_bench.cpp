// What one accept costs the local server while many connections are open.
// The server runs as the service runs it (serve_task, its Host guard, two
// workers); N idle keep-alive connections are held open beside it, and each
// iteration is one new connection: connect, one request, its reply, the
// server's close. With 100 and with 10,000 idle connections the figure must
// be the same: the accept loop must not look at the connections it already
// holds. The reference is the 100 case of the same run.
//
// The idle connections' client ends live in a child process; the server's
// ends need 10,100 descriptors here: the soft limit is raised to the hard
// one, and the hard one too where the process may. Otherwise that case says
// so and is skipped.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "rt/runtime.hpp"
#include "server/server.hpp"

namespace {

using namespace vantrel;

constexpr std::size_t MOST_IDLE = 10'000;

bool room_for_descriptors(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max < wanted) lim.rlim_max = wanted;  // root only
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  return ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= wanted;
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends `request` on a new connection and reads until the server closes it.
// False when no full reply came.
bool one_exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_to(port);
  if (fd < 0) return false;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  std::string got;
  char buf[1024];
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got.rfind("HTTP/1.1 204", 0) == 0;
}

// The server and its idle connections, kept across the runs of the program.
struct Served {
  rt::Runtime runtime{2, 2};
  std::shared_ptr<core::AppState> state;
  rt::JoinHandle<Status> task;
  std::uint16_t port = 0;
  std::string request;

  Served() {
    auto listener = server::bind_local(0, std::nullopt, 0);
    if (!listener) return;
    port = listener->port();
    core::AppStateParts parts;
    parts.token = std::string(48, 'a');
    parts.port = port;
    state = std::make_shared<core::AppState>(std::move(parts));
    server::Router r;
    server::Handler x = [](server::Request) -> rt::Task<server::Response> {
      co_return server::Response::empty(204);
    };
    r.route("/x", server::MethodRouter{}.get(x));
    auto router = std::make_shared<const server::Router>(std::move(r));
    task = rt::spawn(server::serve_task(std::move(*listener), router, state));
    request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n";
  }
  ~Served() {
    release_idle();
    if (state) state->shutdown.raise();
    if (task) task.wait_for(std::chrono::seconds(10));
    runtime.shutdown();
  }

  // Holds exactly n idle connections; false when they cannot be opened.
  // Their client ends live in a child process, so this one needs descriptors
  // for the server's ends only.
  bool hold(std::size_t n) {
    release_idle();
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // The child only opens sockets, reports and waits to be let go.
      ::close(up[0]);
      ::close(down[1]);
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = lim.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &lim);
      char ok = 1;
      for (std::size_t i = 0; i < n; ++i)
        if (connect_to(port) < 0) ok = 0;
      (void)::write(up[1], &ok, 1);
      char c;
      (void)::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    child = pid;
    release_fd = down[1];
    char ok = 0;
    const bool opened = ::read(up[0], &ok, 1) == 1 && ok == 1;
    ::close(up[0]);
    // Accepts are taken in order: once this one is answered, the server
    // holds every idle connection made before it.
    return opened && one_exchange(port, request);
  }

  void release_idle() {
    if (child <= 0) return;
    ::close(release_fd);
    ::waitpid(child, nullptr, 0);
    child = -1;
  }

  pid_t child = -1;
  int release_fd = -1;
};

Served& served() {
  static Served s;
  return s;
}

void BM_AcceptWithOpenConnections(benchmark::State& st) {
  const auto n = static_cast<std::size_t>(st.range(0));
  if (!room_for_descriptors(n + 200)) {
    st.SkipWithError("not enough descriptors for the idle connections");
    return;
  }
  Served& s = served();
  if (s.port == 0 || !s.hold(n)) {
    st.SkipWithError("could not open the idle connections");
    return;
  }
  for (auto _ : st) {
    if (!one_exchange(s.port, s.request)) {
      st.SkipWithError("a new connection was not answered");
      return;
    }
  }
  st.counters["open"] = static_cast<double>(n);
}
BENCHMARK(BM_AcceptWithOpenConnections)
    ->Arg(100)
    ->Arg(static_cast<std::int64_t>(MOST_IDLE))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Prints the usual table, then the 10,000 case against the 100 case.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const std::string base = run.run_name.args;  // the number of open connections
      if (median || (run.run_type == Run::RT_Iteration && !medians_.count(base)))
        time_[base] = run.GetAdjustedRealTime();
      if (median) medians_.insert(base);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto few = time_.find("100");
    auto many = time_.find("10000");
    if (few != time_.end() && many != time_.end() && few->second > 0)
      std::printf("accept with 10,000 open / with 100 open: %.2f\n", many->second / few->second);
  }

 private:
  std::map<std::string, double> time_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
