// The panel socket's cost for the demo's values: 32 panels on loopback, one
// "values" text of the demo flight put on the hub's broadcast, timed until
// the last panel has read it. The reference is a plain Beast WebSocket echo
// of the same texts over 32 sockets in the same run (each client sends the
// text, the round is over when the last echo is read), so the ratio shows
// what the panel session adds around moving the bytes. Latency is reported
// as median and p99; CPU as process CPU time per round (clients included,
// which do more work in the echo round).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "core/state.hpp"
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

constexpr int PANELS = 32;
using rt::AWAIT;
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

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 32 client sockets read on one thread of their own; every message read
// counts once.
class Clients {
 public:
  Clients(std::uint16_t port, const std::string& target) {
    for (int i = 0; i < PANELS; ++i) {
      auto ws = std::make_unique<Socket>(io_);
      beast::get_lowest_layer(*ws).connect({asio::ip::make_address("127.0.0.1"), port});
      ws->handshake("127.0.0.1:" + std::to_string(port), target);
      socks_.push_back(std::move(ws));
    }
    for (auto& ws : socks_) asio::co_spawn(io_, read_loop(*ws), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
    // Whatever the server sends first (a welcome) is not part of a round.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    received_ = 0;
  }
  ~Clients() {
    asio::post(io_, [this] {
      for (auto& ws : socks_) beast::get_lowest_layer(*ws).close();
    });
    thread_.join();
  }
  std::uint64_t received() const { return received_.load(std::memory_order_acquire); }
  // Each client sends `text` once (the echo round).
  void send_all(const std::string& text) {
    asio::post(io_, [this, &text] {
      for (auto& ws : socks_) {
        ws->text(true);
        ws->async_write(asio::buffer(text), [](beast::error_code, std::size_t) {});
      }
    });
  }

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

// A plain Beast echo server on one thread.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, listen(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> listen() {
    for (;;) {
      auto accept = acceptor_.async_accept(AWAIT);
      auto [ec, sock] = co_await std::move(accept);
      if (ec) co_return;
      asio::co_spawn(io_, session(Socket(std::move(sock))), [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> session(Socket ws) {
    auto accept = ws.async_accept(AWAIT);
    auto [aec] = co_await std::move(accept);
    if (aec) co_return;
    beast::flat_buffer buf;
    for (;;) {
      auto read = ws.async_read(buf, AWAIT);
      auto [ec, n] = co_await std::move(read);
      if (ec) co_return;
      ws.text(ws.got_text());
      auto write = ws.async_write(buf.data(), AWAIT);
      auto [wec, m] = co_await std::move(write);
      if (wec) co_return;
      buf.consume(buf.size());
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// The local server with its real panel route; no hub runs, so the rounds'
// texts are the only broadcasts.
struct PanelServer {
  rt::Runtime runtime;
  std::shared_ptr<core::AppState> app;
  rt::JoinHandle<Status> task;
  std::uint16_t port = 0;

  PanelServer() {
    auto listener = server::bind_local(0, std::nullopt, 0);
    port = listener->port();
    core::AppStateParts parts;
    parts.token = TOKEN;
    parts.port = port;
    app = std::make_shared<core::AppState>(std::move(parts));
    auto router = std::make_shared<const server::Router>(app::build_control_router(app));
    task = rt::spawn(server::serve_task(std::move(listener.value()), router, app));
  }
  ~PanelServer() {
    app->shutdown.raise();
    task.wait_for(std::chrono::seconds(10));
    runtime.shutdown();
  }
};

struct Summary {
  double median_us = 0, p99_us = 0, cpu_us = 0;
};
Summary g_panel, g_echo;

// One timed round per iteration: `start` begins it, the round ends when the
// clients have read 32 more messages.
template <class Start>
void rounds(benchmark::State& state, Clients& clients, Start start, Summary& out) {
  auto texts = demo_texts();
  std::vector<double> lat;
  std::size_t i = 0;
  const double cpu0 = cpu_seconds();
  for (auto _ : state) {
    const std::uint64_t target = clients.received() + PANELS;
    const auto t0 = Clock::now();
    start(texts[i++ % texts.size()]);
    while (clients.received() < target) std::this_thread::yield();
    const std::chrono::duration<double> took = Clock::now() - t0;
    state.SetIterationTime(took.count());
    lat.push_back(took.count() * 1e6);
  }
  const double cpu = cpu_seconds() - cpu0;
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) return;
  out.median_us = lat[lat.size() / 2];
  out.p99_us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  out.cpu_us = cpu * 1e6 / static_cast<double>(lat.size());
  state.counters["median_us"] = out.median_us;
  state.counters["p99_us"] = out.p99_us;
  state.counters["cpu_us"] = out.cpu_us;
}

void BM_PanelBroadcast(benchmark::State& state) {
  PanelServer server;
  Clients clients(server.port, "/ws?t=" + TOKEN);
  auto send = [&](const std::string& text) {
    server.app->hub_tx.send(core::state::make_text(text));
  };
  rounds(state, clients, send, g_panel);
}

void BM_EchoReference(benchmark::State& state) {
  EchoServer server;
  Clients clients(server.port(), "/");
  auto send = [&](const std::string& text) { clients.send_all(text); };
  rounds(state, clients, send, g_echo);
}

BENCHMARK(BM_PanelBroadcast)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EchoReference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_echo.median_us > 0 && g_echo.cpu_us > 0)
    std::printf("panel broadcast / echo: median %.2f, p99 %.2f, cpu %.2f\n",
                g_panel.median_us / g_echo.median_us, g_panel.p99_us / g_echo.p99_us,
                g_panel.cpu_us / g_echo.cpu_us);
  return 0;
}
