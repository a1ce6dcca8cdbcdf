// The connection table's bounds: who makes room for a newcomer, and who is
// refused. Places are taken without tasks, so every step is exact.
#include "server/connections.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp.hpp"
#include "rt/workers.hpp"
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

// TCP connections on loopback, accepted: our end of each is what a
// connection's place looks at, as on a server.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_) ::close(fd);
  }

  struct Tcp {
    int ours = -1;
    int peer = -1;
  };
  Tcp tcp() {
    if (listener_ < 0 && !listen()) return {};
    Tcp t;
    t.peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (t.peer < 0) return {};
    fds_.push_back(t.peer);
    if (::connect(t.peer, reinterpret_cast<const sockaddr*>(&at_), sizeof at_) != 0) return {};
    t.ours = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (t.ours >= 0) fds_.push_back(t.ours);
    return t;
  }

  // The peer sends a request's first line, or `text`.
  static bool send(const Tcp& t, std::string_view text = "GET /lan/hello HTTP/1.1\r\n") {
    return ::write(t.peer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The peer sends one urgent byte.
  static bool send_urgent(const Tcp& t) { return ::send(t.peer, "!", 1, MSG_OOB) == 1; }
  // We write to the peer, which reads nothing, until its window is shut
  // with bytes of ours still unsent.
  static bool fill(const Tcp& t) {
    static const std::string chunk(64 * 1024, 'x');
    return vantrel::testing::eventually([&] {
      while (::send(t.ours, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
      }
      const auto s = platform::tcp_sending(t.ours);
      return s && s->window < s->segment && s->unsent > 0;
    });
  }
  // As fill(), and the peer goes on reading nothing until the kernel has
  // probed its shut window.
  static bool fill_and_probe(const Tcp& t) {
    return fill(t) && vantrel::testing::eventually([&] {
             const auto s = platform::tcp_sending(t.ours);
             return s && s->backed_off > 0;
           });
  }
  // The peer takes all we wrote, and the kernel has sent it all.
  static bool drain(const Tcp& t) {
    return vantrel::testing::eventually([&] {
      char scratch[64 * 1024];
      while (::recv(t.peer, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
      const auto s = platform::tcp_sending(t.ours);
      return s && s->unsent == 0 && !s->unacknowledged && s->backed_off == 0;
    });
  }
  // We write a few bytes, and the peer takes them.
  static bool send_taken(const Tcp& t) {
    if (::write(t.ours, "HTTP/1.1 200 OK\r\n", 17) != 17) return false;
    char got[17];
    if (::read(t.peer, got, sizeof got) != 17) return false;
    return vantrel::testing::eventually([&] {
      const auto s = platform::tcp_sending(t.ours);
      return s && !s->unacknowledged && s->unsent == 0;
    });
  }
  // We take what has come, without waiting: the bytes taken.
  static std::size_t take_now(const Tcp& t) {
    if (!vantrel::testing::eventually([&] {
          const auto r = platform::tcp_received(t.ours);
          return r && r->bytes > 0;
        }))
      return 0;
    char scratch[256];
    const ssize_t n = ::recv(t.ours, scratch, sizeof scratch, MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // We take what came from the socket, as a read does before the
  // connection's task gets its turn to parse it: the bytes taken.
  static std::size_t take(const Tcp& t) {
    char scratch[256];
    const ssize_t n = ::read(t.ours, scratch, sizeof scratch);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // The peer closes its side, sending nothing else; true once our side has
  // seen it.
  static bool close_peer_side(const Tcp& t) {
    if (::shutdown(t.peer, SHUT_WR) != 0) return false;
    pollfd p{t.ours, POLLRDHUP, 0};
    return ::poll(&p, 1, 20'000) == 1;
  }
  // Our end closes, as a stream's own timer closes it.
  void close_ours(const Tcp& t) {
    ::close(t.ours);
    std::erase(fds_, t.ours);
  }
  // Our end closes, as a stream's own timer closes it, and a new connection
  // whose peer has sent a request takes its number.
  bool reuse_number(const Tcp& t) {
    Tcp other = tcp();
    if (other.ours < 0 || !send(other)) return false;
    return ::dup3(other.ours, t.ours, O_CLOEXEC) == t.ours;
  }

 private:
  bool listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    fds_.push_back(listener_);
    at_.sin_family = AF_INET;
    at_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at_;
    return ::bind(listener_, reinterpret_cast<sockaddr*>(&at_), sizeof at_) == 0 &&
           ::listen(listener_, 16) == 0 &&
           ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at_), &len) == 0;
  }
  int listener_ = -1;
  sockaddr_in at_{};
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
    // bounds.stalled_write, which is 0 or an hour here); 'z' as 'w', and the
    // peer reads nothing of what we send, its window shut with our bytes
    // unsent, until the kernel has probed it; 'p' as 'w', and the peer has
    // taken all we sent; 'g' as 'w', and our socket closed under it; 'n' as
    // 'g', and another socket took its number.
    std::string writes = "";
    // Per connection, what its peer sent: 's' a request, still in our
    // socket; 't' its first request, taken from the socket by a read whose
    // task has not parsed it yet; 'h' the start of a request, which its task
    // has parsed, reading on for the rest; 'k' as 'h', and then more, still
    // in the socket (a request that trickles in); 'm' a whole request, taken
    // by a read whose task handles it now; 'q' once answered, its next request, come during
    // its wait, still in the socket (its first came and was parsed before);
    // 'l' as 'q', but come while its task had yet to begin the wait, after
    // the reply's write began (the task's turn came late);
    // 'o' once answered, the rest of a batch
    // sent before its wait began, still in the socket; 'e' nothing but its
    // close; 'c' as 's', but our socket closed unbeknown to the table and a
    // new connection whose request waits took its number; 'u' one urgent
    // byte and nothing else, which a read takes as any byte once admitted.
    std::string sent = "";
  } cases[] = {
      {"no bounds", {}, "aaaaaaaaaa", ".........."},
      {"past its bound an address closes its own oldest idle", {.per_peer = 3}, "aaaab", "x...."},
      {"and again, oldest first", {.per_peer = 3}, "aaaaab", "xx...."},
      {"an address with nothing idle is refused past its bound", {.per_peer = 3}, "AAAab", "...r."},
      {"its busy ones are never closed", {.per_peer = 3}, "AaAaa", ".x.x."},
      {"the total bound closes the longest waiting",
       {.per_peer = 4, .total = 6},
       "aaaabbc",
       "x......"},
      {"busy ones are passed over", {.per_peer = 4, .total = 6}, "AAAAbbc", "....x.."},
      {"the longest waiting goes, whoever holds more",
       {.per_peer = 4, .total = 4},
       "bbaaa",
       "x...."},
      {"nothing idle anywhere: refused", {.total = 3}, "AAAb", "...r"},
      // Nothing here has waited an hour: an address's own idle connections
      // are too fresh to make room, another address's are not.
      {"too fresh to make room: the newcomer past its bound is refused",
       {.per_peer = 3, .settle = 1h},
       "aaaab",
       "...r."},
      {"its own too fresh are passed over for another's",
       {.per_peer = 4, .total = 3, .settle = 1h},
       "aaba",
       "..x."},
      {"with only its own too fresh: refused",
       {.per_peer = 4, .total = 3, .settle = 1h},
       "aaaa",
       "...r"},
      {"another address is not held to it",
       {.per_peer = 4, .total = 6, .settle = 1h},
       "aaaabbc",
       "x......"},
      // A page that is loading opens its connections last: they outlast
      // the idle ones of others however few each of those holds.
      {"a page of six beside idle connections spread one per address",
       {.per_peer = 32, .total = 8},
       "abcdefghtttttt",
       "xxxxxx........"},
      {"a page of six beside addresses holding five each",
       {.per_peer = 32, .total = 10},
       "aaaaabbbbbtttttt",
       "xxxxxx.........."},
      {"busy ones and sessions never yield", {.total = 6}, "AAAabbc", "...x..."},
      // A reply its peer does not take.
      {"a stalled write makes room as an idle connection does",
       {.total = 4, .stalled_write = 0ms},
       "AAAAb",
       "...x.",
       "",
       "...w."},
      {"a write not yet stalled does not",
       {.total = 4, .stalled_write = 1h},
       "ABCdf",
       "....r",
       "",
       "...w."},
      {"past its own bound, its own stalled write goes",
       {.per_peer = 2, .stalled_write = 0ms},
       "AAA",
       "x..",
       "",
       "w.."},
      {"a write stalled before another waits goes first",
       {.total = 2, .stalled_write = 0ms},
       "Abc",
       "x..",
       "",
       "w.."},
      // Addresses that go first.
      {"their idle connections are never closed for others", {.total = 4}, "ttabc", "..x..", "t"},
      {"nothing but theirs to close: refused", {.total = 3}, "tttb", "...r", "t"},
      {"nor their stalled writes", {.total = 2, .stalled_write = 0ms}, "TTb", "..r", "t", ".w."},
      {"they take an unproven place however fresh",
       {.total = 3, .settle = 1h},
       "aaat",
       "x...",
       "t"},
      {"and an unproven write at once",
       {.total = 4, .stalled_write = 1h},
       "AAAAt",
       "...x.",
       "t",
       "...w."},
      {"a tablet's session and page of six beside one idle connection each",
       {.per_peer = 32, .total = 8, .settle = 1h},
       "Tabcdefgtttttt",
       ".xxxxxx.......",
       "t"},
      {"with nothing of others to close, the longest waiting of theirs goes",
       {.total = 3},
       "sttt",
       "x...",
       "st"},
      {"their own too fresh are passed over there too",
       {.total = 3, .settle = 1h},
       "tsst",
       ".x..",
       "st"},
      {"past their own bound they are held to it as any",
       {.per_peer = 3, .settle = 1h},
       "tttt",
       "...r",
       "t"},
      // Bytes of its peer's that we have not handled: the connection waits
      // for us, not for its peer, and keeps its place.
      {"the longest waiting with its request in is passed over",
       {.total = 3},
       "abcd",
       ".x..",
       "",
       "",
       "s..."},
      // What its peer sends orders who goes; it never keeps a newcomer out.
      {"all waiting with their requests in: the one opened last goes",
       {.total = 2},
       "abc",
       ".x.",
       "",
       "",
       "ss."},
      {"but first the one answered most", {.total = 2}, "abc", "x..", "", "", "qs."},
      {"a connection not yet answered has its first moments for its request",
       {.total = 2, .first_request = 1h},
       "abc",
       ".x."},
      {"and goes after those answered",
       {.total = 2, .first_request = 1h},
       "abc",
       "x..",
       "",
       "",
       "q.."},
      {"not one of an address that goes first, for one that does not",
       {.total = 2},
       "ttb",
       "..r",
       "t",
       "",
       "ss."},
      // An address past its own bound holds itself back.
      {"past its own bound, its own are kept", {.per_peer = 2}, "aaa", ".x.", "", "", "s.."},
      {"and with all its own waiting for us, it is refused",
       {.per_peer = 2},
       "aaa",
       "..r",
       "",
       "",
       "ss."},
      {"so is a first request read but not yet parsed",
       {.total = 2, .first_read = 0ms},
       "abc",
       ".x.",
       "",
       "",
       "t.."},
      {"and a young one's next request come during its wait",
       {.total = 2},
       "abc",
       ".x.",
       "",
       "",
       "q.."},
      {"or come before its wait began, after its reply's write did",
       {.total = 2},
       "abc",
       ".x.",
       "",
       "",
       "l.."},
      {"a request its task took and handles now is not closed",
       {.total = 2},
       "abc",
       ".x.",
       "",
       "",
       "m.."},
      {"not even with nothing else to close", {.total = 2}, "Abc", "..r", "", "", ".m."},
      // What its peer could make true of every connection it holds earns
      // nothing.
      {"a request's start that we parsed earns nothing", {.total = 2}, "abc", "x..", "", "", "h.."},
      {"nor what trickles in after it", {.total = 2}, "abc", "x..", "", "", "k.."},
      {"nor a bare close", {.total = 2}, "abc", "x..", "", "", "e.."},
      {"nor the rest of a batch sent ahead", {.total = 2}, "abc", "x..", "", "", "o.."},
      {"nor an old one's next request",
       {.total = 2, .first_read = 0ms},
       "abc",
       "x..",
       "",
       "",
       "q.."},
      {"nor anything against a newcomer holding fewer", {.total = 2}, "aab", "x..", "", "", "ss."},
      {"but one holding no more than a few is not rich for it",
       {.total = 3, .few = 2},
       "aabc",
       "..x.",
       "",
       "",
       "ss.."},
      {"nor against one that goes first", {.total = 2, .settle = 1h}, "abt", "x..", "t", "", "t.."},
      {"nor the bytes of another socket that took its number",
       {.total = 2},
       "abc",
       "x..",
       "",
       "",
       "c.."},
      {"nor an urgent byte, which reads take as any", {.total = 2}, "abc", "x..", "", "", "u.."},
      // An admission asks the kernel about so many connections, and those
      // past them wait for their peer as far as it knows.
      {"the first one it cannot ask goes",
       {.total = 4, .kernel_looks = 2},
       "abcde",
       "..x..",
       "",
       "",
       "sss.."},
      // a's request is found waiting for us by the first admission, and
      // still is at the second, which spends its one look on c.
      {"a request found waiting for us costs no look again in its wait",
       {.total = 3, .kernel_looks = 1},
       "abcde",
       ".x.x.",
       "",
       "",
       "s.s.."},
      // A reply being written.
      {"a newcomer holding fewer closes a write of one holding more",
       {.total = 3, .stalled_write = 1h},
       "aaBc",
       "x...",
       "",
       "ww..",
       ""},
      {"not one of an address holding as many",
       {.total = 2, .stalled_write = 1h},
       "aBc",
       "..r",
       "",
       "w..",
       ""},
      {"nor one of an address holding no more than a few",
       {.total = 3, .stalled_write = 1h, .few = 2},
       "aaBc",
       "...r",
       "",
       "ww..",
       ""},
      {"a young write whose peer keeps its window shut through a probe goes",
       {.total = 2, .stalled_write = 1h},
       "ABc",
       "x..",
       "",
       "z.."},
      {"it waits from its start, before an idle one that came after",
       {.total = 2, .stalled_write = 1h},
       "Abc",
       "x..",
       "",
       "z.."},
      {"after one that came before", {.total = 2, .stalled_write = 1h}, "aBc", "x..", "", ".z."},
      {"not one its peer takes", {.total = 2, .stalled_write = 1h}, "ABc", "..r", "", "p.."},
      // c's request waits for us: the writes before it, which its peer
      // takes, leave it a look.
      {"young writes leave half the looks to idle ones",
       {.total = 4, .stalled_write = 1h, .kernel_looks = 2},
       "ABcde",
       "...x.",
       "",
       "pp",
       "..s"},
      {"past the last idle one, every look left is the writes'",
       {.total = 2, .stalled_write = 1h, .kernel_looks = 2},
       "ABc",
       ".x.",
       "",
       "pz"},
      {"nor one the admission has no look left for",
       {.total = 3, .stalled_write = 1h, .kernel_looks = 1},
       "ABCd",
       "...r",
       "",
       "pz.."},
      {"past its own bound, its own goes once settled",
       {.per_peer = 2, .stalled_write = 1h},
       "AAA",
       "x..",
       "",
       "z.."},
      {"but not before",
       {.per_peer = 2, .settle = 1h, .stalled_write = 1h},
       "AAA",
       "..r",
       "",
       "z.."},
      {"a young write whose socket closed goes",
       {.total = 2, .stalled_write = 1h},
       "ABc",
       "x..",
       "",
       "g.."},
      {"and one whose number another socket took",
       {.total = 2, .stalled_write = 1h},
       "ABc",
       "x..",
       "",
       "n.."},
      // Found gone by an admission that could not close it (too fresh for
      // its own address's newcomer), it is still gone for the next.
      {"once found gone, gone for every admission after",
       {.per_peer = 2, .total = 3, .settle = 1h, .stalled_write = 1h, .few = 2},
       "AAaBc",
       "x.r..",
       "",
       "g...."},
      {"past its own bound, an idle one goes before an older stalled write",
       {.per_peer = 2, .stalled_write = 0ms},
       "aaa",
       ".x.",
       "",
       "w..",
       ""},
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
      const Sockets::Tcp pair = sockets.tcp();
      ASSERT_GE(pair.ours, 0);
      switch (sent) {
        case 's':
        case 'c':
          ASSERT_TRUE(Sockets::send(pair));
          break;
        case 't':
          ASSERT_TRUE(Sockets::send(pair));
          ASSERT_GT(Sockets::take(pair), 0u);
          break;
        case 'e':
          ASSERT_TRUE(Sockets::close_peer_side(pair));
          break;
        case 'u':
          ASSERT_TRUE(Sockets::send_urgent(pair));
          break;
      }
      auto place = table->admit(address_of(who), pair.ours);
      ASSERT_TRUE(place || std::string_view("hkqom").find(sent) == std::string_view::npos);
      const bool next = sent == 'q' || sent == 'l';
      const bool whole = next || sent == 'm';
      if (sent == 'h' || sent == 'k' || sent == 'o' || whole) {
        ASSERT_TRUE(Sockets::send(pair, whole ? "GET / HTTP/1.1\r\n\r\n" : "GET /lan/he"));
        const std::size_t n = Sockets::take(pair);
        ASSERT_GT(n, 0u);
        place->took(n);
      }
      if (sent == 'h' || sent == 'k') place->wants_more();
      if (sent == 'k') {
        ASSERT_TRUE(Sockets::send(pair, "llo"));
      }
      if (sent == 'o') {
        ASSERT_TRUE(Sockets::send(pair, "llo HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n"));
        ASSERT_TRUE(kernel_ticks_by(pair.ours));
      }
      if (next || sent == 'o') {
        ASSERT_TRUE(place->busy());
        place->writing();
        if (sent == 'l') {
          ASSERT_TRUE(kernel_ticks_by(pair.ours));
          ASSERT_TRUE(Sockets::send(pair));
          ASSERT_TRUE(kernel_ticks_by(pair.ours));
        }
        ASSERT_TRUE(place->busy());
        ASSERT_TRUE(place->next_request());
      }
      if (sent == 'q') {
        ASSERT_TRUE(kernel_ticks_by(pair.ours));
        ASSERT_TRUE(Sockets::send(pair));
      }
      if (sent == 'c') {
        ASSERT_TRUE(sockets.reuse_number(pair));
      }
      if (sent == 'u') {
        const std::size_t n = Sockets::take_now(pair);
        ASSERT_EQ(n, 1u);
        place->took(n);
        place->wants_more();
      }
      const bool busy = who >= 'A' && who <= 'Z';
      if (place && busy) {
        EXPECT_TRUE(place->busy());
      }
      const char writes = i < c.writes.size() ? c.writes[i] : '.';
      if (place && writes != '.') place->writing();
      if (writes == 'z') {
        ASSERT_TRUE(Sockets::fill_and_probe(pair));
      }
      if (writes == 'g') {
        sockets.close_ours(pair);
      }
      if (writes == 'n') {
        ASSERT_TRUE(sockets.reuse_number(pair));
      }
      if (writes == 'p') {
        ASSERT_TRUE(Sockets::send_taken(pair));
      }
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
  auto table = ConnectionTable::make({.total = 3});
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
  auto table = ConnectionTable::make({.per_peer = 2, .total = 3});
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
  auto table = ConnectionTable::make({.total = 2});
  const Sockets::Tcp sent = sockets.tcp();
  ASSERT_TRUE(Sockets::send(sent));
  std::optional<ConnectionTable::Place> asked = table->admit(address_of('a'), sent.ours);
  std::optional<ConnectionTable::Place> quiet = table->admit(address_of('b'), sockets.tcp().ours);
  std::optional<ConnectionTable::Place> newcomer =
      table->admit(address_of('c'), sockets.tcp().ours);
  ASSERT_TRUE(asked && quiet && newcomer);
  EXPECT_FALSE(quiet->busy());
  // Its task reads what came and waits for the rest, which trickles: it
  // waits for its peer again, from when it was passed over.
  const std::size_t n = Sockets::take(sent);
  ASSERT_GT(n, 0u);
  asked->took(n);
  asked->wants_more();
  ASSERT_TRUE(table->admit(address_of('d'), sockets.tcp().ours));
  EXPECT_FALSE(asked->busy());
  EXPECT_TRUE(newcomer->busy());
}

// The two places one address may hold, on a clock of the test's own:
// `waiting`, whose peer has sent `request`, still in our socket, and one
// busy. A newcomer of the address may close only `waiting`, and is refused
// while it is passed over.
struct PassOverScene {
  explicit PassOverScene(std::string_view request, ConnectionBounds bounds) {
    bounds.per_peer = 2;
    bounds.clock = [now = now] { return *now; };
    table = ConnectionTable::make(bounds);
    sent = sockets.tcp();
    if (!Sockets::send(sent, request)) return;
    keep(waiting, table->admit(address_of('a'), sent.ours));
    keep(busy, table->admit(address_of('a'), sockets.tcp().ours));
  }
  static void keep(std::optional<ConnectionTable::Place>& into,
                   std::optional<ConnectionTable::Place> place) {
    if (place) into.emplace(std::move(*place));
  }
  bool ready() { return waiting && busy && busy->busy(); }
  // Whether a newcomer is refused `step` later.
  bool newcomer_refused_after(std::chrono::milliseconds step) {
    *now += step;
    return !table->admit(address_of('a'), sockets.tcp().ours);
  }
  // The waiting connection's task reads what came.
  bool task_reads() {
    const std::size_t n = Sockets::take(sent);
    waiting->took(n);
    return n > 0 && waiting->busy();
  }

  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::shared_ptr<ConnectionTable> table;
  Sockets sockets;
  Sockets::Tcp sent;
  std::optional<ConnectionTable::Place> waiting;
  std::optional<ConnectionTable::Place> busy;
};

// Bytes of its peer's that we have not handled keep a connection for one
// short window per request, whatever the kernel's count says after it; the
// next request earns a window of its own.
TEST(ConnectionTable, APassOverLastsOneShortWindowPerRequest) {
  using namespace std::chrono_literals;
  PassOverScene scene("GET / HTTP/1.1\r\n\r\n", {.first_read = 1h, .pass_over = 1s});
  ASSERT_TRUE(scene.ready());
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  EXPECT_TRUE(scene.newcomer_refused_after(999ms));
  // Its task reads the request, answers it and waits for the next, which
  // comes.
  ASSERT_TRUE(scene.task_reads());
  scene.waiting->writing();
  ASSERT_TRUE(scene.waiting->busy());
  ASSERT_TRUE(scene.waiting->next_request());
  ASSERT_TRUE(Sockets::send(scene.sent));
  EXPECT_TRUE(scene.newcomer_refused_after(501ms));
  EXPECT_TRUE(scene.newcomer_refused_after(999ms));
  // A second from this request's first pass-over: it still waits in its
  // socket, and the connection waits for its peer all the same.
  EXPECT_FALSE(scene.newcomer_refused_after(1ms));
  EXPECT_FALSE(scene.waiting->busy());
}

// A request is passed over for one window however many waits it takes to
// read: its header, then its body, which trickles in.
TEST(ConnectionTable, ARequestWithABodyEarnsOneWindow) {
  using namespace std::chrono_literals;
  PassOverScene scene("POST /claim HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
                      {.first_read = 1h, .pass_over = 1s});
  ASSERT_TRUE(scene.ready());
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  // Half a second on, its task reads the header and waits for the body,
  // which has come meanwhile.
  *scene.now += 500ms;
  ASSERT_TRUE(scene.task_reads());
  scene.waiting->idle();
  ASSERT_TRUE(Sockets::send(scene.sent, "body"));
  EXPECT_TRUE(scene.newcomer_refused_after(499ms));
  // A second from the request's first pass-over.
  EXPECT_FALSE(scene.newcomer_refused_after(1ms));
  EXPECT_FALSE(scene.waiting->busy());
}

// What the kernel said of the header's wait does not carry over to the
// body's: a body that has not come is waited for from its peer.
TEST(ConnectionTable, ABodyNotYetComeWaitsForItsPeer) {
  using namespace std::chrono_literals;
  PassOverScene scene("POST /claim HTTP/1.1\r\nContent-Length: 4\r\n\r\n",
                      {.first_read = 1h, .pass_over = 1s});
  ASSERT_TRUE(scene.ready());
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  ASSERT_TRUE(scene.task_reads());
  scene.waiting->idle();
  EXPECT_FALSE(scene.newcomer_refused_after(1ms));
  EXPECT_FALSE(scene.waiting->busy());
}

// The window is counted on the server's turns: a request that waits only
// because the server is behind keeps its place however long that takes, and
// goes once the server has had its turns for the window and not read it.
TEST(ConnectionTable, ARequestWaitingItsTurnIsNotClosedForIt) {
  using namespace std::chrono_literals;
  PassOverScene scene("GET / HTTP/1.1\r\n\r\n", {.pass_over = 1s});
  ASSERT_TRUE(scene.ready());
  const auto start = *scene.now;
  scene.table->served(start);
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  // 1.5 s on, the server has had its turns only up to 0.4 s.
  *scene.now = start + 1500ms;
  scene.table->served(start + 400ms);
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  scene.table->served(start + 999ms);
  EXPECT_TRUE(scene.newcomer_refused_after(0ms));
  scene.table->served(start + 1000ms);
  EXPECT_FALSE(scene.newcomer_refused_after(0ms));
  EXPECT_FALSE(scene.waiting->busy());
}

// The server counts its turns on its own worker: while that worker is kept
// busy, a request passed over keeps its place past its window; once the
// worker is free, its turns count, and a request they did not read goes at
// the window's end. The count, asleep before, wakes for the window that
// opens.
TEST(ConnectionTable, TheServersTurnsAreCountedWhileAWindowIsOpen) {
  using namespace std::chrono_literals;
  constexpr auto PASS_OVER = 200ms;
  // The two places of one address: `waiting`, whose request no task reads,
  // and one busy. A newcomer of the address may close only `waiting`.
  auto table = ConnectionTable::make({.per_peer = 2, .pass_over = PASS_OVER});
  Sockets sockets;
  const Sockets::Tcp sent = sockets.tcp();
  ASSERT_TRUE(Sockets::send(sent));
  std::optional<ConnectionTable::Place> waiting = table->admit(address_of('a'), sent.ours);
  std::optional<ConnectionTable::Place> busy = table->admit(address_of('a'), sockets.tcp().ours);
  ASSERT_TRUE(waiting && busy && busy->busy());
  rt::Workers server("server", 1);
  rt::JoinHandle<void> turns = rt::spawn_on(server.io(), ConnectionTable::count_turns(table));
  // Queued after the count's start: once it has run, the count sleeps.
  std::promise<void> asleep;
  boost::asio::post(server.io(), [&asleep] { asleep.set_value(); });
  asleep.get_future().wait();
  std::promise<void> free;
  boost::asio::post(server.io(), [done = free.get_future().share()] { done.wait(); });
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_FALSE(table->admit(address_of('a'), sockets.tcp().ours));
  // Twice the window on, the server has had no turn since the window opened.
  // The wait is for time itself, with the worker held: what follows expects
  // nothing to have moved, and a slower machine only makes it longer.
  std::this_thread::sleep_until(opened + 2 * PASS_OVER);
  EXPECT_FALSE(table->admit(address_of('a'), sockets.tcp().ours));
  free.set_value();
  std::optional<ConnectionTable::Place> newcomer;
  EXPECT_TRUE(vantrel::testing::eventually([&] {
    PassOverScene::keep(newcomer, table->admit(address_of('a'), sockets.tcp().ours));
    return newcomer.has_value();
  }));
  EXPECT_FALSE(waiting->busy());
  turns.abort();
  EXPECT_TRUE(turns.wait_for(10s).has_value());
}

// A young write whose peer's window has just shut, as a reader with a small
// buffer shuts it between reads, is kept while anything else can make room;
// with nothing else, it goes rather than the newcomer, the one whose peer
// has said nothing for longest first.
TEST(ConnectionTable, AYoungWriteJustShutGoesOnlyForANewcomerOtherwiseRefused) {
  using namespace std::chrono_literals;
  // The kernel probes a shut window a retransmission timeout after it
  // shut, which makes the write held up: a test thread that lost the
  // processor that long tries again.
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    auto table = ConnectionTable::make({.total = 4, .stalled_write = 1h});
    Sockets sockets;
    std::optional<ConnectionTable::Place> busy = table->admit(address_of('b'), sockets.tcp().ours);
    ASSERT_TRUE(busy && busy->busy());
    // `older` began its reply first; `silent`'s peer shut its window first.
    const Sockets::Tcp older_pair = sockets.tcp();
    const Sockets::Tcp silent_pair = sockets.tcp();
    std::optional<ConnectionTable::Place> older = table->admit(address_of('o'), older_pair.ours);
    std::optional<ConnectionTable::Place> silent = table->admit(address_of('s'), silent_pair.ours);
    ASSERT_TRUE(older && silent && older->busy() && silent->busy());
    older->writing();
    silent->writing();
    ASSERT_TRUE(Sockets::fill(silent_pair));
    const auto shut_at = platform::tcp_sending(silent_pair.ours);
    ASSERT_TRUE(shut_at);
    ASSERT_TRUE(vantrel::testing::eventually([&] {
      const auto s = platform::tcp_sending(silent_pair.ours);
      return s && s->since_ack >= shut_at->since_ack + 12ms;
    }));
    ASSERT_TRUE(Sockets::fill(older_pair));
    std::optional<ConnectionTable::Place> idle = table->admit(address_of('i'), sockets.tcp().ours);
    ASSERT_TRUE(idle);
    std::optional<ConnectionTable::Place> first = table->admit(address_of('f'), sockets.tcp().ours);
    std::optional<ConnectionTable::Place> second;
    if (first && first->busy())
      PassOverScene::keep(second, table->admit(address_of('g'), sockets.tcp().ours));
    const auto s = platform::tcp_sending(silent_pair.ours);
    ASSERT_TRUE(s);
    if (s->backed_off > 0) continue;  // probed already: the steps prove nothing
    judged = true;
    // The idle one went for the first newcomer, the write whose peer has
    // been silent longest for the second.
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_FALSE(idle->busy());
    EXPECT_FALSE(silent->busy());
    EXPECT_TRUE(older->busy());
  }
  ASSERT_TRUE(judged);
}

// What the kernel said of a write counts for the admission that asked:
// once its peer has taken it all, the write is held up no more.
TEST(ConnectionTable, AWriteHeldUpIsAskedAgainAtEachAdmission) {
  // An address holding two is not rich: only what the kernel says closes.
  ConnectionBounds bounds{.per_peer = 2,
                          .total = 3,
                          .settle = std::chrono::hours(1),
                          .stalled_write = std::chrono::hours(1),
                          .few = 2};
  auto table = ConnectionTable::make(bounds);
  Sockets sockets;
  const Sockets::Tcp pair = sockets.tcp();
  ASSERT_GE(pair.ours, 0);
  std::optional<ConnectionTable::Place> writing = table->admit(address_of('a'), pair.ours);
  std::optional<ConnectionTable::Place> own = table->admit(address_of('a'), sockets.tcp().ours);
  ASSERT_TRUE(writing && own && writing->busy() && own->busy());
  writing->writing();
  ASSERT_TRUE(Sockets::fill_and_probe(pair));
  // Its own address's newcomer finds it held up, but too fresh to close.
  EXPECT_FALSE(table->admit(address_of('a'), sockets.tcp().ours));
  ASSERT_TRUE(Sockets::drain(pair));
  std::optional<ConnectionTable::Place> other = table->admit(address_of('b'), sockets.tcp().ours);
  ASSERT_TRUE(other && other->busy());
  EXPECT_FALSE(table->admit(address_of('c'), sockets.tcp().ours));
  EXPECT_TRUE(writing->busy());
}

// What the kernel said of a write's window counts for the admission that
// asked: a window found shut by one admission, which its peer has opened
// since by reading, is not taken for shut by a later one that has no look
// left for it.
TEST(ConnectionTable, AWindowFoundShutCountsOnlyForTheAdmissionThatAsked) {
  using namespace std::chrono_literals;
  // The kernel's probe of the shut window would make the write held up and
  // closable at once: a test thread that lost the processor that long
  // tries again.
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    // The clock stands still: every connection waits from the same time, and
    // a walk meets the idle one before the write.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    ConnectionBounds bounds{
        .per_peer = 2, .total = 3, .stalled_write = 1h, .few = 2, .kernel_looks = 1};
    bounds.clock = [now] { return *now; };
    auto table = ConnectionTable::make(bounds);
    Sockets sockets;
    const Sockets::Tcp pair = sockets.tcp();
    std::optional<ConnectionTable::Place> writing = table->admit(address_of('a'), pair.ours);
    std::optional<ConnectionTable::Place> own = table->admit(address_of('a'), sockets.tcp().ours);
    ASSERT_TRUE(writing && own && writing->busy() && own->busy());
    writing->writing();
    ASSERT_TRUE(Sockets::fill(pair));
    const Sockets::Tcp asked = sockets.tcp();
    ASSERT_TRUE(Sockets::send(asked));
    std::optional<ConnectionTable::Place> waiting = table->admit(address_of('y'), asked.ours);
    ASSERT_TRUE(waiting);
    // A newcomer of the write's address asks about it: shut, but not yet
    // probed, so it is not held up, and the newcomer is refused.
    const bool refused = !table->admit(address_of('a'), sockets.tcp().ours);
    const auto s = platform::tcp_sending(pair.ours);
    ASSERT_TRUE(s);
    if (!refused || s->backed_off > 0) continue;  // probed already
    judged = true;
    ASSERT_TRUE(Sockets::drain(pair));
    // The next newcomer spends its one look on `waiting`, whose request
    // waits for us: with nothing else to close, that one goes, not the write
    // its peer now takes.
    ASSERT_TRUE(table->admit(address_of('z'), sockets.tcp().ours));
    EXPECT_TRUE(writing->busy());
    EXPECT_FALSE(waiting->busy());
  }
  ASSERT_TRUE(judged);
}

// A reply its peer does not take waits on its peer from when it stalled: a
// newcomer of its own address may close it once it has waited the settle
// time beyond that.
TEST(ConnectionTable, AStalledWriteSettlesFromItsStall) {
  using namespace std::chrono_literals;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  ConnectionBounds bounds{.per_peer = 2, .settle = 1s, .stalled_write = 1s};
  bounds.clock = [now] { return *now; };
  auto table = ConnectionTable::make(bounds);
  std::optional<ConnectionTable::Place> first = table->admit(address_of('a'));
  std::optional<ConnectionTable::Place> second = table->admit(address_of('a'));
  ASSERT_TRUE(first && second);
  for (auto* place : {&first, &second}) {
    ASSERT_TRUE((*place)->busy());
    (*place)->writing();
  }
  // Stalled for half a second: not settled, though it began 1.5 s ago.
  *now += 1500ms;
  EXPECT_FALSE(table->admit(address_of('a')));
  *now += 499ms;
  EXPECT_FALSE(table->admit(address_of('a')));
  // Settled from the settle time on.
  *now += 1ms;
  EXPECT_TRUE(table->admit(address_of('a')));
  EXPECT_FALSE(first->busy());
  EXPECT_TRUE(second->busy());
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
