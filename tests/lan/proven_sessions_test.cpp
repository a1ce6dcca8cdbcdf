// When a proven session counts as silent, judged from the kernel's figures
// of its socket.
#include "lan/proven_sessions.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/listener.hpp"
#include "support/eventually.hpp"

namespace {

using namespace vantrel;
using namespace std::chrono_literals;
using vantrel::testing::eventually;

// The production rule: pinged after 5 s of nothing, silent 2 s later.
const lan::YieldRule RULE{5s, 2s};

TEST(PeerSilence, FromTheKernelsFigures) {
  struct Case {
    const char* what;
    lan::PeerQuiet quiet;
    bool silent;
  } cases[] = {
      {"a live peer with nothing of ours in flight", {1s, 1s, false, 0, 204ms, 1s}, false},
      // The peer acknowledged nothing for 4 s only because we sent nothing.
      {"one send after a quiet spell, its ACK on the way",
       {1s, 4024ms, true, 0, 204ms, 0ms},
       false},
      {"in flight, no retransmission yet, however long since the last ACK",
       {3s, 10s, true, 0, 204ms, 150ms},
       false},
      // 204 + 408 + 816 + 1632 ms of time-outs have passed since the head went.
      {"the head retransmitted four times", {1s, 3100ms, true, 4, 3264ms, 10ms}, true},
      // The peer still sends (its ACKs do not move), so the time since its
      // last ACK says nothing.
      {"the downlink stalls while the peer still sends",
       {100ms, 100ms, true, 4, 3264ms, 200ms},
       true},
      {"three time-outs and 600 ms since the last retransmission",
       {100ms, 100ms, true, 3, 1632ms, 600ms},
       true},
      {"three time-outs and 572 ms: 2 s to the millisecond",
       {100ms, 100ms, true, 3, 1632ms, 572ms},
       true},
      {"three time-outs and 500 ms since the last retransmission",
       {100ms, 100ms, true, 3, 1632ms, 500ms},
       false},
      {"two time-outs", {100ms, 100ms, true, 2, 816ms, 700ms}, false},
      {"the time-out at its cap", {100ms, 100ms, true, 20, 120s, 0ms}, true},
      {"retransmissions counted, nothing in flight", {100ms, 100ms, false, 4, 3264ms, 10ms}, false},
      {"nothing from the peer for the ping point and 2 s", {7s, 1s, false, 0, 204ms, 1s}, true},
      {"a millisecond short of it", {6999ms, 1s, false, 0, 204ms, 1s}, false},
      {"nothing from the peer, our data acknowledged at once",
       {9s, 0ms, true, 0, 204ms, 0ms},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lan::is_silent(c.quiet, RULE), c.silent);
  }
}

// A connected pair on loopback: {ours, the peer's}.
std::pair<int, int> loopback_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(peer);
    ::close(listener);
    return {-1, -1};
  }
  const int ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return {ours, peer};
}

// A live peer after a long quiet spell: our next send waits for its
// (delayed) acknowledgement, as a tablet's may, and is not taken for silence.
TEST(PeerSilence, ALivePeerAfterAQuietSpellIsNotSilent) {
  const lan::YieldRule rule{10s, 300ms};
  auto [ours, peer] = loopback_pair();
  ASSERT_GE(ours, 0);
  ASSERT_GE(peer, 0);
  bool seen_in_flight = false;
  for (int attempt = 0; attempt < 20 && !seen_in_flight; ++attempt) {
    // The peer speaks (so it is not silent for want of data), then the
    // quiet spell: nothing either way until the peer's last ACK is old.
    char c;
    ASSERT_EQ(::send(peer, "p", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(::recv(ours, &c, 1, 0), 1);
    ASSERT_TRUE(eventually([&] {
      auto q = lan::peer_quiet(ours);
      return q && q->since_ack >= 1s;
    }));
    // The peer acknowledges late (a delayed ACK), as a busy tablet does.
    const int off = 0;
    ::setsockopt(peer, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
    ASSERT_EQ(::send(ours, "x", 1, MSG_NOSIGNAL), 1);
    auto sent = lan::peer_quiet(ours);
    ASSERT_TRUE(sent);
    ASSERT_EQ(::recv(peer, &c, 1, 0), 1);
    if (!sent->in_flight) continue;  // acknowledged before we looked: again
    seen_in_flight = true;
    EXPECT_GE(sent->since_ack, 1s);
    EXPECT_FALSE(lan::is_silent(*sent, rule));
    // Then acknowledged, and still not silent.
    ASSERT_TRUE(eventually([&] {
      auto q = lan::peer_quiet(ours);
      return q && !q->in_flight;
    }));
    EXPECT_FALSE(lan::is_silent(*lan::peer_quiet(ours), rule));
  }
  EXPECT_TRUE(seen_in_flight) << "every send was acknowledged before it could be looked at";
  ::close(ours);
  ::close(peer);
}

// A closed connection is never judged: its session is ending anyway.
TEST(PeerSilence, OnlyEstablishedSocketsAreJudged) {
  auto [ours, peer] = loopback_pair();
  ASSERT_GE(ours, 0);
  EXPECT_TRUE(lan::peer_quiet(ours));
  ::close(peer);
  EXPECT_TRUE(eventually([&] { return !lan::peer_quiet(ours); }));
  ::close(ours);
  EXPECT_FALSE(lan::peer_quiet(-1));
}

// Who gets a place given back: each case fills the places (device letter,
// address digit), then runs its steps on a clock of its own.
TEST(RoutePlaces, APlaceGivenBackWaitsForItsDeviceAtItsOwnAddress) {
  using Clock = std::chrono::steady_clock;
  constexpr auto HOLD = 3s;
  struct Step {
    char op;          // '+' take (expect `ok`), '-' the session `index` leaves, '>' the clock moves
    const char* who;  // "A1": device A at address 1
    bool ok = true;
    int index = 0;
    std::chrono::milliseconds by{0};
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"its own address takes it at once",
       {{'+', "A1"}, {'+', "B1"}, {'+', "B1"}, {'+', "B1"}, {'-', "", true, 0}, {'+', "A1"}}},
      {"its device's other addresses wait out the hold",
       {{'+', "A1"},
        {'+', "B1"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 0},
        {'+', "A2", false},
        {'>', "", true, 0, 2999ms},
        {'+', "A2", false},
        {'>', "", true, 0, 1ms},
        {'+', "A2"}}},
      {"another device is not held back",
       {{'+', "A1"},
        {'+', "B1"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 0},
        {'+', "B2"},
        {'+', "A1", false}}},
      {"a place nobody is kept from goes first",
       {{'+', "A1"},
        {'+', "B1"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 1},
        {'>', "", true, 0, 3s},
        {'-', "", true, 0},
        {'+', "C1"},
        {'+', "A2", false},
        {'+', "A1"}}},
      {"the device's other address takes a place nobody is kept from",
       {{'+', "A1"},
        {'+', "B1"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 0},
        {'-', "", true, 1},
        {'+', "A2"},
        {'+', "A1"},
        {'+', "B1", false}}},
      {"each address of a device keeps its own place",
       {{'+', "A1"},
        {'+', "A2"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 0},
        {'-', "", true, 1},
        {'+', "A3", false},
        {'+', "A2"},
        {'+', "A1"},
        {'+', "A3", false}}},
      {"a place given back twice is kept for the last to leave",
       {{'+', "A1"},
        {'+', "B1"},
        {'+', "B1"},
        {'+', "B1"},
        {'-', "", true, 0},
        {'+', "A1"},
        {'>', "", true, 0, 2s},
        {'-', "", true, 4},
        {'>', "", true, 0, 2s},
        {'+', "A2", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    auto places = std::make_shared<lan::Places>(4, [now] { return *now; });
    std::vector<std::optional<lan::Places::Seat>> seats;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == '>') {
        *now += s.by;
      } else if (s.op == '-') {
        ASSERT_TRUE(seats.at(s.index));
        seats.at(s.index).reset();
      } else {
        lan::Places::Claim claim;
        claim.device_id = std::string(1, s.who[0]);
        claim.peer = server::IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(s.who[1]));
        claim.rule = {5s, 2s};
        claim.hold_freed = HOLD;
        auto seat = lan::Places::take(places, std::move(claim));
        EXPECT_EQ(seat.has_value(), s.ok) << s.who;
        seats.push_back(std::move(seat));
      }
    }
    std::uint64_t held = 0;
    for (auto& s : seats) held += s.has_value();
    EXPECT_EQ(places->size(), held);
    seats.clear();
    EXPECT_EQ(places->size(), 0u);
  }
}

// The production hold (PeerLimits' default, as a listener's state has it):
// a place given back is kept from its device's other addresses for 3 s,
// while the page that gave it up reconnects (3 s without a message, then
// every 0.5 s from its own address), and no longer.
TEST(RoutePlaces, TheProductionHoldKeepsAFreedPlaceThreeSeconds) {
  using Clock = std::chrono::steady_clock;
  const lan::PeerLimits limits = lan::LanState{}.peer_limits;
  auto now = std::make_shared<Clock::time_point>(Clock::now());
  auto places = std::make_shared<lan::Places>(1, [now] { return *now; });
  auto claim = [&](std::uint8_t address) {
    lan::Places::Claim c;
    c.device_id = "A";
    c.peer = server::IpAddress::v4(192, 168, 1, address);
    c.rule = RULE;
    c.hold_freed = limits.hold_freed;
    return c;
  };
  auto held = lan::Places::take(places, claim(1));
  ASSERT_TRUE(held);
  held.reset();
  EXPECT_FALSE(lan::Places::take(places, claim(2))) << "just after it was given back";
  *now += 2999ms;
  EXPECT_FALSE(lan::Places::take(places, claim(2))) << "within the hold";
  *now += 1ms;
  EXPECT_TRUE(lan::Places::take(places, claim(2))) << "once the hold is over";
}

// Full means every place is held; a socket is refused before its hello
// only while that holds and no session of its address is silent.
TEST(RoutePlaces, FullAndWhoIsRefusedBeforeTheHello) {
  auto [ours, peer] = loopback_pair();
  ASSERT_GE(ours, 0);
  // The reset is awaited below: without it, the wait ends in seconds.
  const timeval bound{5, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  auto silent = std::make_shared<std::atomic<bool>>(false);
  auto places = std::make_shared<lan::Places>(2);
  const auto one = server::IpAddress::v4(192, 168, 1, 1);
  const auto two = server::IpAddress::v4(192, 168, 1, 2);
  auto claim = [&](const server::IpAddress& at, int fd) {
    lan::Places::Claim c;
    c.device_id = "A";
    c.peer = at;
    c.fd = fd;
    c.rule = {5s, 2s};
    c.quiet = [silent](int) -> std::optional<lan::PeerQuiet> {
      lan::PeerQuiet q;
      q.since_data = *silent ? std::chrono::hours(1) : 0ms;
      return q;
    };
    return c;
  };
  auto first = lan::Places::take(places, claim(one, ours));
  ASSERT_TRUE(first);
  EXPECT_FALSE(places->full());
  EXPECT_FALSE(places->refuses(two));
  auto second = lan::Places::take(places, claim(two, -1));
  ASSERT_TRUE(second);
  EXPECT_TRUE(places->full());
  EXPECT_TRUE(places->refuses(one));
  EXPECT_TRUE(places->refuses(two));
  *silent = true;
  EXPECT_FALSE(places->refuses(one));
  EXPECT_TRUE(places->refuses(two));
  // Only its own address takes the silent session's place; the session's
  // socket is reset.
  EXPECT_FALSE(lan::Places::take(places, claim(two, -1)));
  auto third = lan::Places::take(places, claim(one, -1));
  ASSERT_TRUE(third);
  EXPECT_EQ(places->size(), 2u);
  char c;
  EXPECT_EQ(::recv(peer, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  // The cut session leaving gives nothing back: its place is the third's.
  first.reset();
  EXPECT_TRUE(places->full());
  third.reset();
  EXPECT_FALSE(places->full());
  ::close(ours);
  ::close(peer);
}

// What a device kept out by its own earlier sessions at another address is
// told: how many places they keep, and within how long the first is free for
// it (a silent session ends at the idle limit after its peer last sent
// anything, then its place is held for its own address).
TEST(RoutePlaces, HowLongADevicesEarlierSessionsKeepItsPlaces) {
  using Clock = std::chrono::steady_clock;
  constexpr auto IDLE = 10s;
  const auto one = server::IpAddress::v4(192, 168, 1, 1);
  const auto two = server::IpAddress::v4(192, 168, 1, 2);
  auto [ours, peer] = loopback_pair();
  ASSERT_GE(ours, 0);
  // Each session's time since its peer last sent anything; silent from 7 s
  // (ping point 5 s + 2 s). ENDED: its socket is no longer established, so
  // the kernel gives no figures.
  static constexpr std::chrono::milliseconds ENDED{-1};
  const auto heard = [](std::chrono::milliseconds since) {
    return [since](int) -> std::optional<lan::PeerQuiet> {
      if (since == ENDED) return std::nullopt;
      lan::PeerQuiet q;
      q.since_data = since;
      return q;
    };
  };
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> sessions;  // of device A at address one
    int leaves = -1;                                  // this session ends, then the clock moves 1 s
    std::string asker;                                // device
    server::IpAddress at;
    std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> told;
  } cases[] = {
      {"both silent: the sooner one's idle limit, then the hold",
       {7s, 9s},
       -1,
       "A",
       two,
       std::pair{2u, 1s + 3s}},
      {"past its idle limit: only the hold", {7s, 12s}, -1, "A", two, std::pair{2u, 3s}},
      {"one that answers is not counted", {7s, 1s}, -1, "A", two, std::pair{1u, 3s + 3s}},
      {"sessions that answer keep their places", {1s, 2s}, -1, "A", two, std::nullopt},
      // Its session is ending on its own: only the hold is left.
      {"one no longer established is counted", {ENDED, 1s}, -1, "A", two, std::pair{1u, 3s}},
      {"its own address takes a silent one over", {7s, 9s}, -1, "A", one, std::nullopt},
      {"another device", {7s, 9s}, -1, "B", two, std::nullopt},
      {"one ended: its place is held for its address", {7s, 9s}, 0, "A", two, std::pair{2u, 2s}},
      {"one ended that answered: held all the same", {1s, 9s}, 0, "A", two, std::pair{2u, 2s}},
      {"one ended, asked from its address: free", {7s, 9s}, 0, "A", one, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    auto places = std::make_shared<lan::Places>(2, [now] { return *now; });
    std::vector<std::optional<lan::Places::Seat>> seats;
    for (auto since : c.sessions) {
      lan::Places::Claim claim{"A", one, ours, {5s, 2s}, 3s, heard(since)};
      seats.push_back(lan::Places::take(places, std::move(claim)));
      ASSERT_TRUE(seats.back());
    }
    if (c.leaves >= 0) {
      seats[c.leaves].reset();
      *now += 1s;
    }
    auto hold = places->held_by_own(c.asker, c.at, IDLE);
    ASSERT_EQ(hold.has_value(), c.told.has_value());
    if (hold) {
      EXPECT_EQ(hold->places, c.told->first);
      EXPECT_EQ(hold->free_within, c.told->second);
    }
  }
  ::close(ours);
  ::close(peer);
}

}  // namespace
