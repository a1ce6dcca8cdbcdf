// A LAN server in the test process: an AppState whose LanControl binds
// 127.0.0.1 at ports the test chooses, sees one Wi-Fi address 192.168.1.10,
// takes every loopback peer for 192.168.1.20 (or for the address the test
// gives its loopback source) and starts a fake name responder.
// So a loopback client is served, peer filter and guard included, as a tablet
// on the home network would be.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/lan_routes.hpp"
#include "core/navdata.hpp"
#include "core/state.hpp"
#include "lan/devices.hpp"
#include "lan/listener.hpp"
#include "lan/mdns.hpp"
#include "lan/settings.hpp"
#include "rt/workers.hpp"
#include "support/raw_exchange.hpp"
#include "support/rt_testing.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::testing {

using namespace std::chrono_literals;

inline const std::string HOST_ID = "0a9f";
inline const platform::Ipv4 WIFI = {192, 168, 1, 10};

// A listening socket on 127.0.0.1, closed when this goes. Port 0: the system
// picks one.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  std::uint16_t port() const { return port_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  PortHolder h;
  return h.port();
}

struct FakeResponder {
  std::atomic<int> starts{0};
  bool fail = false;
};

struct HttpReply {
  int status = 0;
  std::string headers;
  std::string body;
  bool has(const std::string& line) const {
    return headers.find(line + "\r\n") != std::string::npos;
  }
};

struct LanOptions {
  bool enabled = false;
  std::vector<std::uint16_t> candidates;  // empty: one free port
  std::vector<platform::Ipv4Interface> interfaces{{"Wi-Fi", WIFI, {255, 255, 255, 0}}};
  server::IpAddress peer = server::IpAddress::v4(192, 168, 1, 20);
  // Loopback sources (127.0.0.2, ...) taken for other home addresses, so one
  // test can be several tablets.
  std::map<server::IpAddress, server::IpAddress> peers_by_source;
  std::optional<std::string> computer_name = std::string("DESK-PC");
  std::chrono::milliseconds hello_timeout{3000};
  lan::PeerLimits peer_limits;
  lan::RouterBuilder router = app::build_lan_router;
  std::shared_ptr<screen_mirror::MirrorContext> mirror;  // none: mirrors answer 503
  std::uint16_t local_port = 0;                          // a local server's, for its Host check
};

class LanFixture {
 public:
  using Options = LanOptions;

  explicit LanFixture(Options o = {}) : options_(std::move(o)) {
    if (options_.candidates.empty()) options_.candidates.push_back(free_port());
    lan::LanSettings settings{HOST_ID, 1, options_.candidates.front(), options_.enabled};
    auto interfaces = options_.interfaces;
    auto lan = std::make_shared<lan::LanControl>(
        dir.path(), settings,
        [interfaces]() -> Result<std::vector<platform::Ipv4Interface>> { return interfaces; });
    // The state of the latest listener, for tests that look at its counts.
    lan->router_builder = [this,
                           build = options_.router](const std::shared_ptr<lan::LanState>& state) {
      last_state = state;
      state->peer_limits = options_.peer_limits;
      return build(state);
    };
    // The listener runs on threads of its own, as in the service.
    lan->io = &lan_workers.io();
    lan->hooks.bind_address = {127, 0, 0, 1};
    lan->hooks.candidates = options_.candidates;
    lan->hooks.computer_name = options_.computer_name;
    auto peer = options_.peer;
    auto by_source = options_.peers_by_source;
    lan->hooks.peer_hook = [peer, by_source](const server::IpAddress& source) {
      auto it = by_source.find(source);
      return it == by_source.end() ? peer : it->second;
    };
    auto responder = responder_;
    lan->hooks.start_responder =
        [responder](const std::string&) -> Result<std::shared_ptr<lan::mdns::MdnsHandle>> {
      ++responder->starts;
      if (responder->fail) return fail("Address already in use");
      auto h = std::make_shared<lan::mdns::MdnsHandle>();
      h->task = rt::spawn(core::state::ShutdownSignal::wait(h->stop.subscribe()));
      return h;
    };
    core::AppStateParts parts;
    parts.token = std::string(48, 'a');
    parts.port = options_.local_port;
    parts.data_dir = dir.path();
    parts.web_dir = dir / "web";
    std::filesystem::create_directories(dir / "web");
    parts.devices = std::make_shared<lan::devices::DeviceStore>(
        dir.path(), std::vector<lan::devices::Device>{});
    parts.devices->set_hello_timeout(options_.hello_timeout);
    parts.lan = std::move(lan);
    parts.navdata = std::make_shared<core::navdata::NavdataSlot>();
    parts.mirror = options_.mirror;
    app = std::make_shared<core::AppState>(std::move(parts));
  }
  ~LanFixture() {
    if (app && app->lan->listener_status.get()) run(lan::stop_listener(app));
    app->shutdown.raise();
    lan_workers.shutdown();
    runtime.shutdown();
  }

  std::uint16_t port() const { return app->lan->listener_status.get().value_or(0); }
  std::string host() const { return "192.168.1.10:" + std::to_string(port()); }
  FakeResponder& responder() { return *responder_; }

  core::Reply enable() { return run(lan::post_enable(app)); }
  core::Reply disable() { return run(lan::post_disable(app)); }

  // curl against the listener with a Host naming this PC unless `args` sets
  // its own.
  HttpReply curl(const std::string& args, const std::string& path, bool own_host = false) {
    auto hdr = dir / "curl-headers";
    auto body = dir / "curl-body";
    std::filesystem::remove(hdr);
    std::filesystem::remove(body);
    std::string cmd = "curl -s --max-time 20 --path-as-is -o '" + body.string() + "' -D '" +
                      hdr.string() + "' -w '%{http_code}' " +
                      (own_host ? std::string() : "-H 'Host: " + host() + "' ") + args +
                      " 'http://127.0.0.1:" + std::to_string(port()) + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char code[16] = {};
    std::size_t n = std::fread(code, 1, sizeof code - 1, p);
    ::pclose(p);
    HttpReply r;
    r.status = std::atoi(std::string(code, n).c_str());
    r.headers = slurp(hdr);
    r.body = slurp(body);
    return r;
  }

  rt::Runtime runtime{2, 2};
  rt::Workers lan_workers{"lan", 2};
  TempDir dir;
  std::weak_ptr<lan::LanState> last_state;
  std::shared_ptr<core::AppState> app;

 private:
  Options options_;
  std::shared_ptr<FakeResponder> responder_ = std::make_shared<FakeResponder>();
};

}  // namespace vantrel::testing
