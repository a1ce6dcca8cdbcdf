// What the kernel tells of a connection's socket, over loopback.
#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "support/eventually.hpp"

namespace vantrel::platform {
namespace {

// One accepted loopback connection: our end and the peer's.
struct Pair {
  Pair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0) {
      peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(peer, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0)
        ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (listener >= 0) ::close(listener);
  }
  ~Pair() {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  int ours = -1;
  int peer = -1;
};

// Whether `fd` has seen its peer's FIN.
bool peer_fin_seen(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 20'000) == 1;
}

// The count is of the data alone, however the connection has closed.
TEST(Tcp, TheBytesReceivedAreTheDataAlone) {
  constexpr std::string_view data = "GET / HTTP/1.1\r\n\r\n";
  enum class End { Open, PeerClosed, BothClosedOursFirst, PeerClosedThenOurs };
  for (End end : {End::Open, End::PeerClosed, End::BothClosedOursFirst, End::PeerClosedThenOurs}) {
    SCOPED_TRACE(static_cast<int>(end));
    Pair p;
    ASSERT_GE(p.ours, 0);
    ASSERT_EQ(::write(p.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (end == End::BothClosedOursFirst) {
      ASSERT_EQ(::shutdown(p.ours, SHUT_WR), 0);
    }
    if (end != End::Open) {
      ASSERT_EQ(::shutdown(p.peer, SHUT_WR), 0);
      ASSERT_TRUE(peer_fin_seen(p.ours));
    }
    if (end == End::PeerClosedThenOurs) {
      ASSERT_EQ(::shutdown(p.ours, SHUT_WR), 0);
    }
    // Our FIN acknowledged, where we sent one: the socket has reached the
    // state it stays in.
    ASSERT_TRUE(testing::eventually([&] {
      const auto s = tcp_sending(p.ours);
      return s && !s->unacknowledged;
    }));
    const auto got = tcp_received(p.ours);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, data.size());
  }
}

// An urgent byte is counted by the kernel; made in line, a read takes it.
TEST(Tcp, AnUrgentByteMadeInLineIsRead) {
  Pair p;
  ASSERT_GE(p.ours, 0);
  ASSERT_TRUE(urgent_in_line(p.ours));
  ASSERT_EQ(::send(p.peer, "GET", 3, 0), 3);
  ASSERT_EQ(::send(p.peer, "!", 1, MSG_OOB), 1);
  ASSERT_TRUE(testing::eventually([&] {
    const auto got = tcp_received(p.ours);
    return got && got->bytes == 4;
  }));
  std::string read;
  ASSERT_TRUE(testing::eventually([&] {
    char buf[16];
    const ssize_t n = ::recv(p.ours, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) read.append(buf, static_cast<std::size_t>(n));
    return read.size() >= 4;
  }));
  EXPECT_EQ(read, "GET!");
  EXPECT_FALSE(urgent_in_line(-1));
}

// A peer that reads nothing shuts its window, and the kernel, probing it,
// backs off; once the peer has read it all, the window is open and nothing
// is backed off.
TEST(Tcp, AShutWindowIsBackedOffOnceProbedUntilThePeerReads) {
  Pair p;
  ASSERT_GE(p.ours, 0);
  const std::string chunk(64 * 1024, 'x');
  ASSERT_TRUE(testing::eventually([&] {
    while (::send(p.ours, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    const auto s = tcp_sending(p.ours);
    return s && s->unsent > 0 && s->window < s->segment;
  }));
  ASSERT_TRUE(testing::eventually([&] {
    const auto s = tcp_sending(p.ours);
    return s && s->backed_off > 0;
  }));
  ASSERT_TRUE(testing::eventually([&] {
    char buf[64 * 1024];
    while (::recv(p.peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    const auto s = tcp_sending(p.ours);
    return s && s->unsent == 0 && !s->unacknowledged && s->window >= s->segment;
  }));
  const auto s = tcp_sending(p.ours);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->backed_off, 0u);
  EXPECT_FALSE(tcp_sending(-1));
}

}  // namespace
}  // namespace vantrel::platform
