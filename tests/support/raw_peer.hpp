// A raw TCP peer on 127.0.0.1 for tests of small HTTP clients: it records
// each connection's request bytes (the header and a Content-Length body),
// then hands the socket to a scripted answer, which may trickle, flood or
// never close until the peer is destroyed. Every connection runs on its
// own thread; the destructor stops and joins them all.
//
//   testing::RawPeer peer([](testing::RawPeer::Conn& c) { c.write("HTTP/1.1 200 OK\r\n\r\n"); });
//   ... peer.port(), peer.requests()
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

class RawPeer {
 public:
  class Conn {
   public:
    Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
    // False once the client is gone or the peer stops.
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        if (stop_) return false;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    bool stopping() const { return stop_; }
    // Sleeps up to `d`, shorter when the peer stops.
    void pause(std::chrono::milliseconds d) {
      const auto until = std::chrono::steady_clock::now() + d;
      while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Holds the connection open until the peer stops.
    void hold() {
      while (!stop_) pause(std::chrono::milliseconds(50));
    }

   private:
    int fd_;
    const std::atomic<bool>& stop_;
  };
  using Answer = std::function<void(Conn&)>;

  explicit RawPeer(Answer answer) : answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)::listen(listen_fd_, 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RawPeer() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    for (;;) {
      const auto end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + length) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (stop_ || ::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    Conn c(fd, stop_);
    answer_(c);
    ::close(fd);
  }

  Answer answer_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched only by the acceptor, then the destructor
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace vantrel::testing
