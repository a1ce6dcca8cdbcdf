// Load for the running program, measured from outside: a fake X-Plane that
// changes every mapped dataref at 10 Hz, and panels that read every frame.
// Reports the program's CPU (user + system, all its threads) as a share of
// one core over the run.
//
//   vantrel-core --sims xplane --xplane-port 18086 --port-base 18100 --token T &
//   program_load --pid $! --xplane-port 18086 --service-port 18100 --token T
//
// --xplane-port 0 runs no fake X-Plane (the idle demo: --panels 0).
// --rss-every S prints the program's resident memory every S seconds, and at
// the end each panel's frame count is compared with the others' (the soak:
// --sims demo, 32 panels, --seconds 120: every panel gets every frame).
//
// --idle-windows N measures the program at rest instead: N windows of
// --seconds each, with CPU and wake-ups (voluntary and involuntary context
// switches) per thread, then the median window. The service beside an absent
// simulator, with no panel:
//   vantrel-core --sims xplane,msfs,demo ... &
//   program_load --pid $! --xplane-port 0 --panels 0 --idle-windows 3 --seconds 10
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mapping/loader.hpp"
#include "mapping/tables.hpp"
#include "rt/io.hpp"
#include "support/fake_xplane.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Socket = websocket::stream<beast::tcp_stream>;
using vantrel::rt::AWAIT;

// utime + stime of a process in seconds.
double process_cpu(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB.
long process_rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One thread's counters at one moment.
struct ThreadSample {
  std::string name;
  double cpu = 0;              // utime + stime, seconds
  std::uint64_t switches = 0;  // voluntary + nonvoluntary context switches
};

// Every thread of a process by thread id. A thread that ends between the
// listing and the reads is left out.
std::map<int, ThreadSample> sample_threads(int pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(base, ec)) {
    const std::string dir = task.path().string();
    const int tid = std::atoi(task.path().filename().c_str());
    ThreadSample t;
    std::ifstream status(dir + "/status");
    std::string line;
    bool seen = false;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) {
        t.name = line.substr(5);
        t.name.erase(0, t.name.find_first_not_of(" \t"));
      } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                 line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        t.switches += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        seen = true;
      }
    }
    // Time on a CPU in nanoseconds: the clock-tick counts of "stat" are too
    // coarse for a thread that runs a few milliseconds a second.
    std::ifstream schedstat(dir + "/schedstat");
    double ns = -1;
    if (!(schedstat >> ns) || !seen) continue;
    t.cpu = ns / 1e9;
    out[tid] = std::move(t);
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The idle measurement: per window, each thread's share of one core and its
// wake-ups a second, then the medians over the windows.
void measure_idle(int pid, int windows, int seconds) {
  struct Row {
    std::string name;
    std::vector<double> cpu, wakes;
  };
  std::map<int, Row> rows;
  std::vector<double> total_cpu, total_wakes;
  for (int w = 0; w < windows; ++w) {
    const auto before = sample_threads(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = sample_threads(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = 0, wakes = 0;
    int quiet = 0;
    std::printf("window %d (%.1f s):\n", w + 1, wall);
    for (const auto& [tid, now] : after) {
      // A thread started inside the window counts from zero.
      const auto was = before.find(tid);
      const double dcpu = now.cpu - (was != before.end() ? was->second.cpu : 0);
      const double dsw =
          static_cast<double>(now.switches - (was != before.end() ? was->second.switches : 0));
      auto& row = rows[tid];
      row.name = now.name;
      row.cpu.push_back(100.0 * dcpu / wall);
      row.wakes.push_back(dsw / wall);
      cpu += dcpu;
      wakes += dsw / wall;
      if (dsw == 0) {
        ++quiet;
        continue;
      }
      std::printf("  %6d %-16s cpu %6.3f%%  wake-ups %7.2f/s\n", tid, now.name.c_str(),
                  100.0 * dcpu / wall, dsw / wall);
    }
    total_cpu.push_back(100.0 * cpu / wall);
    total_wakes.push_back(wakes);
    std::printf("  (%d more threads without a wake-up)\n", quiet);
    std::printf("  process             cpu %6.3f%%  wake-ups %7.2f/s\n", 100.0 * cpu / wall, wakes);
    std::fflush(stdout);
  }
  std::printf("median of %d windows of %d s, per thread:\n", windows, seconds);
  int quiet = 0;
  for (auto& [tid, row] : rows) {
    // A thread missing from some windows counts as idle there.
    row.cpu.resize(static_cast<std::size_t>(windows), 0.0);
    row.wakes.resize(static_cast<std::size_t>(windows), 0.0);
    if (median(row.wakes) == 0 && median(row.cpu) == 0) {
      ++quiet;
      continue;
    }
    std::printf("  %6d %-16s cpu %6.3f%%  wake-ups %7.2f/s\n", tid, row.name.c_str(),
                median(row.cpu), median(row.wakes));
  }
  std::printf("  (%d more threads idle)\n", quiet);
  std::printf("idle: process CPU %.3f%% of one core, %.2f wake-ups a second (medians)\n",
              median(total_cpu), median(total_wakes));
}

class Panels {
 public:
  Panels(int count, std::uint16_t port, const std::string& token) {
    for (int i = 0; i < count; ++i) {
      auto ws = std::make_unique<Socket>(io_);
      for (int attempt = 0;; ++attempt) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().close(ec);
        beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) ws->handshake("127.0.0.1:" + std::to_string(port), "/ws?t=" + token, ec);
        if (!ec) break;
        if (attempt > 300) {
          std::fprintf(stderr, "panel %d: %s\n", i, ec.message().c_str());
          std::exit(1);
        }
        ws = std::make_unique<Socket>(io_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      socks_.push_back(std::move(ws));
    }
    counts_ = std::vector<std::atomic<std::uint64_t>>(socks_.size());
    for (std::size_t i = 0; i < socks_.size(); ++i)
      asio::co_spawn(io_, read_loop(*socks_[i], counts_[i]), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Panels() {
    asio::post(io_, [this] {
      for (auto& ws : socks_) beast::get_lowest_layer(*ws).close();
    });
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(); }
  // Frames read by each panel so far.
  std::vector<std::uint64_t> counts() const {
    std::vector<std::uint64_t> out;
    for (const auto& c : counts_) out.push_back(c.load());
    return out;
  }

 private:
  asio::awaitable<void> read_loop(Socket& ws, std::atomic<std::uint64_t>& count) {
    beast::flat_buffer buf;
    for (;;) {
      auto read = ws.async_read(buf, AWAIT);
      auto [ec, n] = co_await std::move(read);
      if (ec) co_return;
      buf.consume(buf.size());
      received_.fetch_add(1);
      count.fetch_add(1);
    }
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Socket>> socks_;
  std::atomic<std::uint64_t> received_{0};
  std::vector<std::atomic<std::uint64_t>> counts_;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int pid = 0, panels = 32, seconds = 60, warm = 10, rss_every = 0, idle_windows = 0;
  std::uint16_t xplane_port = 18086, service_port = 18100;
  std::string token;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const char* value = argv[i + 1];
    if (arg == "--pid") pid = std::atoi(value);
    if (arg == "--panels") panels = std::atoi(value);
    if (arg == "--seconds") seconds = std::atoi(value);
    if (arg == "--warm") warm = std::atoi(value);
    if (arg == "--rss-every") rss_every = std::atoi(value);
    if (arg == "--idle-windows") idle_windows = std::atoi(value);
    if (arg == "--xplane-port") xplane_port = static_cast<std::uint16_t>(std::atoi(value));
    if (arg == "--service-port") service_port = static_cast<std::uint16_t>(std::atoi(value));
    if (arg == "--token") token = value;
  }
  if (pid == 0) {
    std::fprintf(stderr, "--pid is required\n");
    return 2;
  }

  std::unique_ptr<vantrel::testing::FakeXPlane> fake;
  std::vector<std::pair<std::string, nlohmann::json>> datarefs;
  if (xplane_port != 0) {
    auto loaded = vantrel::mapping::load_mappings(vantrel::protocol::SimKind::XPlane);
    if (!loaded.ok()) {
      std::fprintf(stderr, "mapping: %s\n", loaded.error().message.c_str());
      return 1;
    }
    fake = std::make_unique<vantrel::testing::FakeXPlane>(xplane_port);
    fake->load_mapping(loaded.value());
    fake->set_push_period(std::chrono::hours(1));  // pushed by flush() only
    std::map<std::string, bool> seen;
    for (const auto& entry : loaded.value().keys) {
      const auto* source = std::get_if<vantrel::mapping::read_source::Dataref>(&entry.read);
      if (!source || seen[source->dataref]) continue;
      seen[source->dataref] = true;
      datarefs.emplace_back(source->dataref, fake->value(source->dataref));
    }
    std::printf("fake X-Plane on %u with %zu datarefs for %zu keys\n", xplane_port, datarefs.size(),
                loaded.value().keys.size());
  }

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    if (!fake) return;
    auto next = Clock::now();
    for (std::uint64_t tick = 0; feeding; ++tick) {
      // Every value moves each round: a small step up, then back.
      const double step = tick % 2 ? 0.001 : 0.0;
      for (const auto& [name, initial] : datarefs) {
        nlohmann::json value = initial;
        if (value.is_array())
          for (auto& element : value) element = element.get<double>() + step;
        else
          value = value.get<double>() + step;
        fake->set_value(name, std::move(value));
      }
      fake->flush();
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });

  std::unique_ptr<Panels> clients;
  if (panels > 0) clients = std::make_unique<Panels>(panels, service_port, token);
  std::this_thread::sleep_for(std::chrono::seconds(warm));
  if (idle_windows > 0) {
    measure_idle(pid, idle_windows, seconds);
    feeding = false;
    feeder.join();
    return 0;
  }
  const double cpu0 = process_cpu(pid);
  const std::uint64_t got0 = clients ? clients->received() : 0;
  const auto counts0 = clients ? clients->counts() : std::vector<std::uint64_t>{};
  const auto t0 = Clock::now();
  if (rss_every > 0) {
    for (int t = 0; t < seconds; t += rss_every) {
      std::printf("t=%3d s  rss %ld KiB\n", t, process_rss_kib(pid));
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(std::min(rss_every, seconds - t)));
    }
    std::printf("t=%3d s  rss %ld KiB\n", seconds, process_rss_kib(pid));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  const double cpu = process_cpu(pid) - cpu0;
  const std::uint64_t got = (clients ? clients->received() : 0) - got0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("program CPU %.3f%% of one core over %.0f s; %.1f frames per panel per second\n",
              100.0 * cpu / wall, wall, panels ? got / wall / panels : 0.0);
  if (clients) {
    // Every panel should have read the same: the demo's values, the heartbeats. A panel that lagged
    // would start over from a snapshot and differ; one in the middle of a read when counted may
    // differ by one.
    auto counts = clients->counts();
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] -= counts0[i];
    const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
    std::printf("frames per panel after the warm-up: min %llu, max %llu\n",
                static_cast<unsigned long long>(*lo), static_cast<unsigned long long>(*hi));
  }
  feeding = false;
  feeder.join();
  clients.reset();
  return 0;
}
