// The connection table's bounds: who makes room for a newcomer, and who is
// refused. Places are taken without tasks, so every step is exact.
#include "server/connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/tcp.hpp"
#include "support/eventually.hpp"

namespace {

using namespace vantrel;
using server::ConnectionBounds;
using server::ConnectionTable;
using server::IpAddress;

// Peer letters: 'a'..'z' an idle connection of that address, 'A'..'Z' a busy
// one (a request being answered, or an upgraded session: neither may be
// closed).
IpAddress address_of(char c) {
  const char lower = static_cast<char>(c | 0x20);
  return IpAddress::v4(192, 168, 1, static_cast<std::uint8_t>(lower - 'a' + 1));
}

// Connected socket pairs: our end of each is what a connection's place looks
// at; the peer's end may have sent the start of a request we have not read.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }
  // Our end of a new pair; `sent`: the peer has sent a request's first line.
  int ours(bool sent) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    fds_.push_back(pair[0]);
    fds_.push_back(pair[1]);
    if (sent && !send_line(pair[1])) return -1;
    return pair[0];
  }

  // A TCP connection on loopback, accepted: our end and the peer's.
  struct Tcp {
    int ours = -1;
    int peer = -1;
  };
  Tcp tcp() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return {};
    fds_.push_back(listener);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return {};
    Tcp t;
    t.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t.peer < 0) return {};
    fds_.push_back(t.peer);
    if (::connect(t.peer, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
    t.ours = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (t.ours >= 0) fds_.push_back(t.ours);
    return t;
  }

  // The peer sends a request's first line and we take it from the socket, as
  // a connection's task does before it gets its turn to read it through.
  static bool came_and_taken(const Tcp& t) {
    char scratch[256];
    return send_line(t.peer) && ::read(t.ours, scratch, sizeof scratch) > 0;
  }

 private:
  static bool send_line(int fd) {
    static constexpr char LINE[] = "GET /lan/hello HTTP/1.1\r\n";
    return ::write(fd, LINE, sizeof LINE - 1) == sizeof LINE - 1;
  }
  std::vector<int> fds_;
};

// The kernel tells how long ago a connection's peer last sent (since it
// connected, when it has not) only to its own tick, a few milliseconds: a
// step on either side of such a time waits until the kernel shows `fd`'s
// figure grown well past one tick.
bool kernel_ticks_by(int fd) {
  const auto before = platform::tcp_received(fd);
  if (!before) return false;
  return vantrel::testing::eventually([&] {
    const auto now = platform::tcp_received(fd);
    return now && now->since_last >= before->since_last + std::chrono::milliseconds(40);
  });
}

TEST(ConnectionTable, WhoMakesRoomForANewcomer) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    ConnectionBounds bounds;
    std::string opens;  // one connection per letter, in this order
    // Per connection: '.' open at the end, 'x' closed to make room, 'r'
    // refused, '?' either of '.' and 'x'.
    std::string fate;
    // Addresses (letters) that go first.
    std::string first = "";
    // Per connection: 'w' it writes a reply its peer has not taken (for
    // bounds.stalled_write, which is 0 or an hour here).
    std::string writes = "";
    // Per connection: 's' its peer has sent a request we have not read yet;
    // 'p' it was answered once and its peer has sent the next request (as a
    // pipelining peer keeps it); 'f' as 's', but its task forgot the socket
    // (it is closing it). Over TCP, what came taken from the socket: 't' its
    // first request; 'q' once answered, its next request, which came after
    // its wait began; 'o' once answered, the next request of a batch that
    // came before.
    std::string sent = "";
  } cases[] = {
      {"no bounds", {0, 0}, "aaaaaaaaaa", ".........."},
      {"past its bound an address closes its own oldest idle", {3, 0}, "aaaab", "x...."},
      {"and again, oldest first", {3, 0}, "aaaaab", "xx...."},
      {"an address with nothing idle is refused past its bound", {3, 0}, "AAAab", "...r."},
      {"its busy ones are never closed", {3, 0}, "AaAaa", ".x.x."},
      {"the total bound closes the longest waiting", {4, 6}, "aaaabbc", "x......"},
      {"busy ones are passed over", {4, 6}, "AAAAbbc", "....x.."},
      {"the longest waiting goes, whoever holds more", {4, 4}, "bbaaa", "x...."},
      {"nothing idle anywhere: refused", {0, 3}, "AAAb", "...r"},
      // Nothing here has waited an hour: an address's own idle connections
      // are too fresh to make room, another address's are not.
      {"too fresh to make room: the newcomer past its bound is refused",
       {3, 0, std::chrono::hours(1)},
       "aaaab",
       "...r."},
      {"its own too fresh are passed over for another's",
       {4, 3, std::chrono::hours(1)},
       "aaba",
       "..x."},
      {"with only its own too fresh: refused", {4, 3, std::chrono::hours(1)}, "aaaa", "...r"},
      {"another address is not held to it", {4, 6, std::chrono::hours(1)}, "aaaabbc", "x......"},
      // A page that is loading opens its connections last: they outlast
      // the idle ones of others however few each of those holds.
      {"a page of six beside idle connections spread one per address",
       {32, 8},
       "abcdefghtttttt",
       "xxxxxx........"},
      {"a page of six beside addresses holding five each",
       {32, 10},
       "aaaaabbbbbtttttt",
       "xxxxxx.........."},
      {"busy ones and sessions never yield", {0, 6}, "AAAabbc", "...x..."},
      // A reply its peer does not take.
      {"a stalled write makes room as an idle connection does",
       {0, 4, 0ms, 0ms},
       "AAAAb",
       "...x.",
       "",
       "...w."},
      {"a write not yet stalled does not", {0, 4, 0ms, 1h}, "AAAAb", "....r", "", "...w."},
      {"past its own bound, its own stalled write goes", {2, 0, 0ms, 0ms}, "AAA", "x..", "", "w.."},
      {"a write stalled before another waits goes first",
       {0, 2, 0ms, 0ms},
       "Abc",
       "x..",
       "",
       "w.."},
      // Addresses that go first.
      {"their idle connections are never closed for others", {0, 4}, "ttabc", "..x..", "t"},
      {"nothing but theirs to close: refused", {0, 3}, "tttb", "...r", "t"},
      {"nor their stalled writes", {0, 2, 0ms, 0ms}, "TTb", "..r", "t", ".w."},
      {"they take an unproven place however fresh", {0, 3, 1h}, "aaat", "x...", "t"},
      {"and an unproven write at once", {0, 4, 0ms, 1h}, "AAAAt", "...x.", "t", "...w."},
      {"a tablet's session and page of six beside one idle connection each",
       {32, 8, 1h},
       "Tabcdefgtttttt",
       ".xxxxxx.......",
       "t"},
      {"with nothing of others to close, the longest waiting of theirs goes",
       {0, 3},
       "sttt",
       "x...",
       "st"},
      {"their own too fresh are passed over there too", {0, 3, 1h}, "tsst", ".x..", "st"},
      {"past their own bound they are held to it as any", {3, 0, 1h}, "tttt", "...r", "t"},
      // A request that came in before its connection's task could read it
      // waits for us, not for its peer: the connection keeps its place.
      {"the longest waiting with its request in is passed over",
       {0, 3},
       "abcd",
       ".x..",
       "",
       "",
       "s..."},
      {"all waiting with their requests in: refused", {0, 2}, "abc", "..r", "", "", "ss."},
      {"past its own bound too", {2, 0}, "aaa", ".x.", "", "", "s.."},
      {"a newcomer that goes first passes it over too", {0, 2, 1h}, "abt", ".x.", "t", "", "s.."},
      // What unread bytes earn is bounded: a peer that pipelines keeps
      // bytes waiting on every connection it holds.
      {"once answered, its next request waiting does not keep it",
       {0, 2},
       "abc",
       "x..",
       "",
       "",
       "p.."},
      {"nor past its own bound", {2, 0}, "aaa", "x..", "", "", "p.."},
      {"an address holding more is not passed over for one holding fewer",
       {0, 2},
       "aab",
       "x..",
       "",
       "",
       "ss."},
      {"nor for a newcomer that goes first", {0, 3, 1h}, "aaat", "x...", "t", "", "sss."},
      {"a forgotten socket is not asked", {0, 2}, "abc", "x..", "", "", "f.."},
      // Its request may lie whole in our buffer while its task waits its turn.
      {"a first request taken from the socket is passed over for a while",
       {0, 2},
       "abc",
       ".x.",
       "",
       "",
       "t.."},
      {"past that while, it waits for its peer", {0, 2, 0ms, 1s, 0ms}, "abc", "x..", "", "", "t.."},
      {"so is a young one's next request come during its wait",
       {0, 2},
       "abc",
       ".x.",
       "",
       "",
       "q.."},
      {"but not one of a batch sent ahead", {0, 2}, "abc", "x..", "", "", "o.."},
      {"nor an old one's", {0, 2, 0ms, 1s, 0ms}, "abc", "x..", "", "", "q.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.opens.size(), c.fate.size());
    ConnectionBounds bounds = c.bounds;
    const std::string first = c.first;
    bounds.goes_first = [first](const IpAddress& a) {
      for (char l : first)
        if (address_of(l) == a) return true;
      return false;
    };
    auto table = ConnectionTable::make(bounds);
    Sockets sockets;
    std::vector<std::optional<ConnectionTable::Place>> places;
    std::string fate;
    for (std::size_t i = 0; i < c.opens.size(); ++i) {
      const char who = c.opens[i];
      const char sent = i < c.sent.size() ? c.sent[i] : '.';
      const bool tcp = sent == 't' || sent == 'q' || sent == 'o';
      const Sockets::Tcp pair = tcp ? sockets.tcp() : Sockets::Tcp{};
      const int socket = tcp ? pair.ours : sockets.ours(sent != '.');
      ASSERT_GE(socket, 0);
      if (sent == 't' || sent == 'o') {
        ASSERT_TRUE(Sockets::came_and_taken(pair));
      }
      if (sent == 'o') {
        ASSERT_TRUE(kernel_ticks_by(socket));
      }
      auto place = table->admit(address_of(who), socket);
      if (place && (sent == 'p' || sent == 'q' || sent == 'o')) {
        ASSERT_TRUE(place->busy());
        place->writing();
        ASSERT_TRUE(place->busy());
        ASSERT_TRUE(place->next_request());
      }
      if (sent == 'q') {
        ASSERT_TRUE(kernel_ticks_by(socket));
        ASSERT_TRUE(Sockets::came_and_taken(pair));
      }
      if (place && sent == 'f') place->forget_socket();
      const bool busy = who >= 'A' && who <= 'Z';
      if (place && busy) {
        EXPECT_TRUE(place->busy());
      }
      if (place && i < c.writes.size() && c.writes[i] == 'w') place->writing();
      fate += place ? '.' : 'r';
      places.push_back(std::move(place));
      if (c.bounds.total > 0) {
        EXPECT_LE(table->size(), c.bounds.total);
      }
      if (c.bounds.per_peer > 0) {
        EXPECT_LE(table->size_of(address_of(who)), c.bounds.per_peer);
      }
    }
    // A connection whose place was taken back learns it when it next has
    // work: busy() says it is to end.
    std::size_t open = 0;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (!places[i]) continue;
      if (!places[i]->busy())
        fate[i] = 'x';
      else
        ++open;
    }
    for (std::size_t i = 0; i < fate.size(); ++i)
      if (c.fate[i] == '?' && fate[i] != 'r') fate[i] = '?';
    EXPECT_EQ(fate, c.fate);
    EXPECT_EQ(table->size(), open);
  }
}

// A connection waits from our last reply to it, not from its accept: an
// address whose connections were just answered keeps them beside one that
// has sent nothing since.
TEST(ConnectionTable, AConnectionWaitsFromItsLastReply) {
  auto table = ConnectionTable::make({0, 3});
  std::optional<ConnectionTable::Place> first = table->admit(address_of('a'));
  std::optional<ConnectionTable::Place> second = table->admit(address_of('a'));
  std::optional<ConnectionTable::Place> quiet = table->admit(address_of('b'));
  ASSERT_TRUE(quiet && first && second);
  for (auto* answered : {&first, &second}) {
    ASSERT_TRUE((*answered)->busy());
    (*answered)->writing();
    ASSERT_TRUE((*answered)->busy());
    ASSERT_TRUE((*answered)->next_request());
  }
  ASSERT_TRUE(table->admit(address_of('c')));
  EXPECT_FALSE(quiet->busy());
  EXPECT_TRUE(first->busy());
  EXPECT_TRUE(second->busy());
}

TEST(ConnectionTable, PlacesGoBackAsTheyEnd) {
  auto table = ConnectionTable::make({2, 3});
  const IpAddress a = IpAddress::v4(10, 0, 0, 5);
  const IpAddress mapped = *IpAddress::parse("::ffff:10.0.0.5");
  std::optional<ConnectionTable::Place> first = table->admit(a);
  std::optional<ConnectionTable::Place> second = table->admit(mapped);  // the same address
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->busy());
  EXPECT_TRUE(second->busy());
  EXPECT_EQ(table->size_of(a), 2u);
  // Both busy: a third from the address is refused until one ends.
  EXPECT_FALSE(table->admit(a));
  first.reset();
  EXPECT_EQ(table->size_of(a), 1u);
  EXPECT_TRUE(table->admit(a));  // taken and given back at once
  EXPECT_EQ(table->size(), 1u);
  // A closed table admits nothing.
  table->close();
  EXPECT_FALSE(table->admit(IpAddress::v4(10, 0, 0, 6)));
  second.reset();
  EXPECT_EQ(table->size(), 0u);
}

// A connection passed over for what its peer sent is not kept for good: its
// wait starts anew, and once its task has read what came it goes in its turn,
// however little came.
TEST(ConnectionTable, AConnectionPassedOverForItsRequestGoesInItsTurnOnceRead) {
  Sockets sockets;
  auto table = ConnectionTable::make({0, 2});
  const int sent = sockets.ours(true);
  std::optional<ConnectionTable::Place> asked = table->admit(address_of('a'), sent);
  std::optional<ConnectionTable::Place> quiet = table->admit(address_of('b'), sockets.ours(false));
  std::optional<ConnectionTable::Place> newcomer =
      table->admit(address_of('c'), sockets.ours(false));
  ASSERT_TRUE(asked && quiet && newcomer);
  EXPECT_FALSE(quiet->busy());
  // Its task reads what came and waits for the rest, which trickles: it
  // waits for its peer again, from when it was passed over.
  char scratch[256];
  ASSERT_GT(::read(sent, scratch, sizeof scratch), 0);
  ASSERT_TRUE(table->admit(address_of('d'), sockets.ours(false)));
  EXPECT_FALSE(asked->busy());
  EXPECT_TRUE(newcomer->busy());
}

// A connection may hand over to its session before its own spawn() has
// stored the connection's handle. The session is the one that holds the place
// from then on, and the one the stop must find and end.
TEST(ConnectionTable, ASessionHandedOverBeforeItsConnectionIsStoredIsFoundByTheStop) {
  rt::Runtime runtime{2, 1};
  std::promise<void> handed;
  std::shared_future<void> handed_over = handed.get_future().share();
  std::atomic<int> starts{0};
  // The connection's own start returns only once its body has handed over:
  // its spawn() takes the lock the second time after the session's spawn()
  // has finished.
  ConnectionTable::Starter start = [&starts, handed_over](rt::Task<void> body) {
    const bool connection = starts++ == 0;
    auto task = rt::spawn(std::move(body));
    if (connection) handed_over.wait();
    return task;
  };
  auto table = ConnectionTable::make({}, start);
  std::optional<ConnectionTable::Place> place = table->admit(address_of('t'));
  ASSERT_TRUE(place);
  const ConnectionTable::Id id = place->id();

  auto session = [](ConnectionTable::Place held) -> rt::Task<void> {
    auto wait = rt::sleep(std::chrono::hours(1));
    co_await std::move(wait);
  };
  auto connection = [](std::shared_ptr<ConnectionTable> table, ConnectionTable::Place mine,
                       decltype(session) session, std::promise<void>& handed) -> rt::Task<void> {
    const auto id = mine.id();
    table->spawn(id, session(std::move(mine)), ConnectionTable::Kind::Session);
    handed.set_value();
    co_return;
  };
  ASSERT_TRUE(table->spawn(id, connection(table, std::move(*place), session, handed)));
  ASSERT_EQ(starts.load(), 2);

  std::vector<rt::JoinHandle<void>> sessions = table->tasks(ConnectionTable::Kind::Session);
  ASSERT_EQ(sessions.size(), 1u);
  table->close();
  // The session was stopped. Had the connection's handle been stored over
  // the session's, this would be the connection's, which simply returned.
  auto ended = sessions.front().wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the stop did not reach the session";
  EXPECT_EQ(ended->outcome, rt::Outcome::Cancelled);
}

}  // namespace
