// A client connection from a loopback source address (127.0.0.N), which a
// server's peer hook takes for another machine: plain requests, a WebSocket
// opened by hand, and the misbehaviour a hostile device shows (never reading,
// never answering a close). Blocking calls with a time limit each.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::testing {

class SourcedClient {
 public:
  // `receive_buffer` > 0: the socket's receive buffer, set before the
  // connect so the window the peer offers stays that small.
  SourcedClient(const std::string& source, std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SourcedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourcedClient(const SourcedClient&) = delete;
  SourcedClient& operator=(const SourcedClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Our end's port, which the server sees as the peer's.
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  // Ends the connection with a reset, as a device that drops off does.
  void abort() {
    if (fd_ < 0) return;
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(fd_);
    fd_ = -1;
  }
  // How the server ended the connection within `wait`, reading (and
  // dropping) what it sent before: 0 for an orderly end, the error (such as
  // ECONNRESET) for a reset; none when it did not end.
  std::optional<int> ended_with(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (fd_ < 0 || left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return 0;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    }
  }

  bool send(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }

  // Whether the server ends the connection (end of stream or reset) within
  // `wait`; bytes it sent before are read and dropped.
  bool closed_within(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
    }
  }

  // Whether some bytes of a reply have come (left unread).
  bool has_bytes(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
  }

  // Reads up to the end of a header block; its first line, or "" when the
  // connection ended first or nothing came within `wait`. What follows the
  // block stays in `rest_`.
  std::string read_head(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (rest_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(until)) return "";
    }
    const auto end = rest_.find("\r\n\r\n");
    std::string head = rest_.substr(0, end);
    rest_.erase(0, end + 4);
    return head.substr(0, head.find("\r\n"));
  }

  // One request and its reply: the reply's status line ("" as above). The
  // reply's body is read as far as Content-Length says.
  std::string ask(const std::string& request, std::chrono::milliseconds wait) {
    if (!send(request)) return "";
    return read_reply(wait);
  }

  // The next reply, as ask() reads it.
  std::string read_reply(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (rest_.find("\r\n\r\n") == std::string::npos)
      if (!fill(until)) return "";
    const auto end = rest_.find("\r\n\r\n");
    const std::string head = rest_.substr(0, end);
    rest_.erase(0, end + 4);
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      auto at = head.find(name);
      if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    }
    while (rest_.size() < length)
      if (!fill(until)) return "";
    rest_.erase(0, length);
    return head.substr(0, head.find("\r\n"));
  }

  // A WebSocket upgrade of `path` with `host`; the status line of the reply.
  std::string upgrade(const std::string& path, const std::string& host,
                      std::chrono::milliseconds wait) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                            "dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (!send(req)) return "";
    return read_head(wait);
  }

  // One text frame from the client (masked with a zero key, which leaves
  // the payload as it is).
  bool send_text(const std::string& text) {
    std::string frame;
    frame += static_cast<char>(0x81);
    if (text.size() < 126) {
      frame += static_cast<char>(0x80 | text.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>((text.size() >> 8) & 0xff);
      frame += static_cast<char>(text.size() & 0xff);
    }
    frame += std::string(4, '\0');
    frame += text;
    return send(frame);
  }

  // The next frame from the server: its payload, with the opcode in
  // `opcode`; none when the connection ended or nothing came within `wait`.
  std::optional<std::string> next_frame(std::chrono::milliseconds wait, int* opcode = nullptr) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (rest_.size() < 2)
      if (!fill(until)) return std::nullopt;
    std::size_t length = static_cast<unsigned char>(rest_[1]) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      while (rest_.size() < 4)
        if (!fill(until)) return std::nullopt;
      length = (static_cast<unsigned char>(rest_[2]) << 8) | static_cast<unsigned char>(rest_[3]);
      header = 4;
    } else if (length == 127) {
      while (rest_.size() < 10)
        if (!fill(until)) return std::nullopt;
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(rest_[i]);
      header = 10;
    }
    while (rest_.size() < header + length)
      if (!fill(until)) return std::nullopt;
    if (opcode) *opcode = static_cast<unsigned char>(rest_[0]) & 0x0f;
    std::string payload = rest_.substr(header, length);
    rest_.erase(0, header + length);
    return payload;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    rest_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string rest_;
};

}  // namespace vantrel::testing
