// The panel sessions' cost against a plain broadcast, as users run them: 32
// panels on loopback, one "values" text put on the hub's broadcast per round,
// timed until the last panel has read its frame. The reference, in the same
// run, is a one-thread Beast broadcast of the same shared text to 32 clients.
//
// Two texts (the demo's 13 keys, all 206 keys) and two paces (10 Hz, as the
// hub sends, and back to back). CPU is counted per thread and only for the
// server's threads (the client thread and the timing thread are left out);
// latency is median and p99 from the send to the last panel's frame.
//
//   panel_bench [--workers N] [--rounds N] [--fast-rounds N]
//
// --fast-rounds 0 leaves out the back-to-back pace.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "core/state.hpp"
#include "protocol/catalogue.hpp"
#include "protocol/json.hpp"
#include "protocol/messages.hpp"
#include "rt/io.hpp"
#include "rt/runtime.hpp"
#include "server/server.hpp"
#include "sim_mock/demo.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace vantrel;
using Clock = std::chrono::steady_clock;
using rt::AWAIT;

constexpr int PANELS = 32;
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";
using Socket = websocket::stream<beast::tcp_stream>;

// Ten seconds of the demo flight at its 10 Hz rate, as the hub would send it.
std::vector<std::string> demo_texts() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    auto values = sim_mock::demo_values(i * 0.1);
    out.push_back(protocol::messages::values(protocol::SimKind::Demo, values, protocol::now_ms()));
  }
  return out;
}

// Every canonical key changing each round.
std::vector<std::string> all_key_texts() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    std::vector<protocol::ValueUpdate> values;
    auto add = [&](const auto& table) {
      for (const auto& spec : table) {
        const double span = spec.max - spec.min;
        values.push_back(
            {std::string(spec.name), spec.min + span * (0.25 + 0.005 * i), protocol::Validity::Ok});
      }
    };
    add(protocol::KEYS);
    add(protocol::G1000_PFD_KEYS);
    add(protocol::G1000_MFD_KEYS);
    add(protocol::G1000_PANEL_KEYS);
    out.push_back(
        protocol::messages::values(protocol::SimKind::XPlane, values, protocol::now_ms()));
  }
  return out;
}

pid_t this_tid() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

std::set<pid_t> thread_ids() {
  std::set<pid_t> out;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
    ::closedir(d);
  }
  return out;
}

// CPU seconds of one thread of this process, at the scheduler's resolution.
double thread_cpu(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double threads_cpu(const std::set<pid_t>& tids) {
  double sum = 0;
  for (pid_t t : tids) sum += thread_cpu(t);
  return sum;
}

// 32 client sockets read on one thread of their own; every message read
// counts once.
class Clients {
 public:
  Clients(std::uint16_t port, const std::string& target) {
    for (int i = 0; i < PANELS; ++i) {
      auto ws = std::make_unique<Socket>(io_);
      beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
      beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
      ws->handshake("127.0.0.1:" + std::to_string(port), target);
      socks_.push_back(std::move(ws));
    }
    for (auto& ws : socks_) asio::co_spawn(io_, read_loop(*ws), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
    // Whatever the server sends first (a welcome) is not part of a round.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Clients() {
    asio::post(io_, [this] {
      for (auto& ws : socks_) beast::get_lowest_layer(*ws).close();
    });
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }

 private:
  asio::awaitable<void> read_loop(Socket& ws) {
    beast::flat_buffer buf;
    for (;;) {
      auto read = ws.async_read(buf, AWAIT);
      auto [ec, n] = co_await std::move(read);
      if (ec) co_return;
      buf.consume(buf.size());
      received_.fetch_add(1, std::memory_order_release);
    }
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<Socket>> socks_;
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The reference: a plain Beast WebSocket server on one thread that writes
// each broadcast text, shared, to every session in turn.
class BroadcastServer {
 public:
  BroadcastServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, listen(), [](std::exception_ptr) {});
    thread_ = std::thread([this] {
      tid_ = this_tid();
      io_.run();
    });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~BroadcastServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::set<pid_t> threads() const { return {tid_.load()}; }

  void send(std::shared_ptr<const std::string> text) {
    asio::post(io_, [this, text = std::move(text)] {
      for (auto& s : sessions_) {
        s->queue.push_back(text);
        if (!s->writing) write_next(s);
      }
    });
  }

 private:
  struct Session {
    explicit Session(tcp::socket sock) : ws(std::move(sock)) {}
    Socket ws;
    std::deque<std::shared_ptr<const std::string>> queue;
    bool writing = false;
  };

  void write_next(const std::shared_ptr<Session>& s) {
    if (s->queue.empty()) {
      s->writing = false;
      return;
    }
    s->writing = true;
    s->ws.text(true);
    const auto& text = *s->queue.front();
    s->ws.async_write(asio::buffer(text), [this, s](beast::error_code ec, std::size_t) {
      s->queue.pop_front();
      if (!ec) write_next(s);
    });
  }

  asio::awaitable<void> listen() {
    for (;;) {
      auto accept = acceptor_.async_accept(AWAIT);
      auto [ec, sock] = co_await std::move(accept);
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      auto s = std::make_shared<Session>(std::move(sock));
      auto handshake = s->ws.async_accept(AWAIT);
      auto [aec] = co_await std::move(handshake);
      if (!aec) sessions_.push_back(s);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<Session>> sessions_;  // on the server thread only
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

// The local server with its real panel route; no hub runs, so the rounds'
// texts are the only broadcasts.
struct PanelServer {
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<core::AppState> app;
  rt::JoinHandle<Status> task;
  std::uint16_t port = 0;
  std::set<pid_t> tids;

  explicit PanelServer(unsigned workers) {
    const auto before = thread_ids();
    runtime = std::make_unique<rt::Runtime>(workers);
    auto listener = server::bind_local(0, std::nullopt, 0);
    port = listener->port();
    core::AppStateParts parts;
    parts.token = TOKEN;
    parts.port = port;
    app = std::make_shared<core::AppState>(std::move(parts));
    auto router = std::make_shared<const server::Router>(app::build_control_router(app));
    task = rt::spawn(server::serve_task(std::move(listener.value()), router, app));
    for (pid_t t : thread_ids())
      if (!before.count(t)) tids.insert(t);
  }
  ~PanelServer() {
    app->shutdown.raise();
    task.wait_for(std::chrono::seconds(10));
    runtime->shutdown();
  }
  // From a worker, as the hub's task sends: a send from a thread outside the
  // runtime would pay for Asio's per-thread caches it does not have.
  void send(std::shared_ptr<const std::string> text) {
    asio::post(runtime->io(), [app = app, text = std::move(text)]() mutable {
      app->hub_tx.send(core::state::SharedText(std::move(text)));
    });
  }
};

struct Summary {
  double median_us = 0, p99_us = 0, cpu_us = 0;
};

// `rounds` timed rounds after a warm-up, each `send` of the next text, paced
// at 10 Hz or back to back; a round ends when the clients read 32 more.
template <class Server>
Summary run_rounds(Server& server, Clients& clients, const std::vector<std::string>& texts,
                   int rounds, bool paced) {
  std::vector<std::shared_ptr<const std::string>> shared;
  for (const auto& t : texts) shared.push_back(std::make_shared<const std::string>(t));
  std::vector<double> lat;
  const int warm = 20;
  double cpu0 = 0;
  auto next = Clock::now();
  for (int i = 0; i < warm + rounds; ++i) {
    if (i == warm) cpu0 = threads_cpu(server.tids_or_threads());
    if (paced) {
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
    const std::uint64_t target = clients.received() + PANELS;
    const auto t0 = Clock::now();
    server.send(shared[static_cast<std::size_t>(i) % shared.size()]);
    while (clients.received() < target) std::this_thread::yield();
    const std::chrono::duration<double, std::micro> took = Clock::now() - t0;
    if (i >= warm) lat.push_back(took.count());
  }
  const double cpu = threads_cpu(server.tids_or_threads()) - cpu0;
  std::sort(lat.begin(), lat.end());
  Summary out;
  out.median_us = lat[lat.size() / 2];
  out.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  out.cpu_us = cpu * 1e6 / static_cast<double>(lat.size());
  return out;
}

struct PanelSide : PanelServer {
  using PanelServer::PanelServer;
  const std::set<pid_t>& tids_or_threads() const { return tids; }
};
struct ReferenceSide : BroadcastServer {
  std::set<pid_t> tids_or_threads() const { return threads(); }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = 0;
  int rounds = 300, fast_rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--workers") == 0) workers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--fast-rounds") == 0) fast_rounds = std::atoi(argv[i + 1]);
  }
  struct Texts {
    const char* name;
    std::vector<std::string> texts;
  } sets[] = {{"demo 13 keys", demo_texts()}, {"206 keys", all_key_texts()}};
  std::printf("32 panels, %s workers; CPU = server threads only, per round\n",
              workers ? std::to_string(workers).c_str() : "default");
  std::printf("%-13s %-13s %9s %9s %9s | %9s %9s %9s | %6s %6s %6s\n", "text", "pace", "cpu_us",
              "med_us", "p99_us", "ref_cpu", "ref_med", "ref_p99", "cpu×", "med×", "p99×");
  for (const auto& set : sets) {
    for (bool paced : {true, false}) {
      if (!paced && fast_rounds == 0) continue;
      Summary panel, ref;
      {
        PanelSide server(workers);
        Clients clients(server.port, "/ws?t=" + TOKEN);
        panel = run_rounds(server, clients, set.texts, paced ? rounds : fast_rounds, paced);
      }
      {
        ReferenceSide server;
        Clients clients(server.port(), "/");
        ref = run_rounds(server, clients, set.texts, paced ? rounds : fast_rounds, paced);
      }
      std::printf("%-13s %-13s %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6.2f %6.2f %6.2f\n",
                  set.name, paced ? "10 Hz" : "back to back", panel.cpu_us, panel.median_us,
                  panel.p99_us, ref.cpu_us, ref.median_us, ref.p99_us, panel.cpu_us / ref.cpu_us,
                  panel.median_us / ref.median_us, panel.p99_us / ref.p99_us);
      std::fflush(stdout);
    }
  }
  return 0;
}
