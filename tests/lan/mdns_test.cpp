// The name responder's pure parts: reading queries, encoding answers, the
// per-address send rules and the on-link test. The socket side runs in
// network namespaces (mdns_netns_test.py).
#include "lan/mdns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace vantrel::lan::mdns;
using vantrel::platform::Ipv4;
using vantrel::platform::Ipv4Interface;

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

const std::string NAME = "vantrel-0a9f.local";
const std::string HDR1 = "1234 0000 0001 0000 0000 0000 ";
const std::string HDR2 = "1234 0000 0002 0000 0000 0000 ";
const std::string QNAME = "0c 76616e7472656c2d30613966 05 6c6f63616c 00 ";
const std::string A_IN = "0001 0001 ";

std::vector<std::uint8_t> padded(std::string_view text, std::size_t size) {
  auto out = hex(text);
  out.resize(size, 0);
  return out;
}

TEST(Mdns, ReadQueryTable) {
  struct Case {
    std::string label;
    std::vector<std::uint8_t> datagram;
    ReplyKind kind;
    std::uint16_t port = PORT;
  };
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += "3f" + std::string(126, '6');  // 5 labels of 63 'f'
  const std::vector<Case> cases = {
      {"QM", hex(HDR1 + QNAME + A_IN), ReplyKind::Multicast},
      {"QU", hex(HDR1 + QNAME + "0001 8001"), ReplyKind::Unicast},
      {"mixed case", hex(HDR1 + "0c 56614e7452654c2d30413946 05 4c4f43414c 00" + A_IN),
       ReplyKind::Multicast},
      {"AAAA", hex(HDR1 + QNAME + "001c 0001"), ReplyKind::None},
      {"class CH", hex(HDR1 + QNAME + "0001 0003"), ReplyKind::None},
      {"type ANY", hex(HDR1 + QNAME + "00ff 0001"), ReplyKind::Multicast},
      {"class ANY with QU", hex(HDR1 + QNAME + "0001 80ff"), ReplyKind::Unicast},
      {"other name", hex(HDR1 + "0c 76616e7472656c2d30613965 05 6c6f63616c 00" + A_IN),
       ReplyKind::None},
      {"pointer to an earlier name", hex(HDR2 + QNAME + "001c 0001 c00c 0001 8001"),
       ReplyKind::Unicast},
      {"pointer into the header", hex(HDR2 + "c00b" + A_IN + QNAME + A_IN), ReplyKind::Multicast},
      {"8 jumps", hex(HDR1 + "c012" + A_IN + "c014 c016 c018 c01a c01c c01e c020" + QNAME),
       ReplyKind::Multicast},
      {"9 jumps", hex(HDR1 + "c012" + A_IN + "c014 c016 c018 c01a c01c c01e c020 c022" + QNAME),
       ReplyKind::None},
      {"pointer loop", hex(HDR1 + "c00c" + A_IN), ReplyKind::None},
      {"pointer past the end", hex(HDR1 + "c0ff" + A_IN), ReplyKind::None},
      {"pointer cut short", hex(HDR1 + "c0"), ReplyKind::None},
      {"response", hex("1234 8400 0001 0000 0000 0000 " + QNAME + A_IN), ReplyKind::None},
      {"two counted, one present", hex(HDR2 + QNAME + A_IN), ReplyKind::None},
      {"no question", hex("1234 0000 0000 0000 0000 0000 " + QNAME + A_IN), ReplyKind::None},
      {"shorter than a header", hex("1234 0000 0001 0000 0000 00"), ReplyKind::None},
      {"truncated label", hex(HDR1 + "0c 76616e74"), ReplyKind::None},
      {"label at the very end", hex(HDR1 + "0c 76616e7472656c2d30613966"), ReplyKind::None},
      {"label type 01", hex(HDR1 + "40 00" + A_IN), ReplyKind::None},
      {"label type 10", hex(HDR1 + "80 00" + A_IN), ReplyKind::None},
      {"type and class cut", hex(HDR1 + QNAME + "0001"), ReplyKind::None},
      {"name over 255 bytes", hex(HDR1 + long_name + "00" + A_IN), ReplyKind::None},
      {"first match decides", hex(HDR2 + QNAME + "0001 8001" + QNAME + A_IN), ReplyKind::Unicast},
      {"a later error spoils all", hex(HDR2 + QNAME + A_IN + "c0ff" + A_IN), ReplyKind::None},
      {"invalid UTF-8 label", hex(HDR1 + "02 ff41 00" + A_IN), ReplyKind::None},
      {"1500 bytes", padded(HDR1 + QNAME + A_IN, 1500), ReplyKind::Multicast},
      {"1501 bytes", padded(HDR1 + QNAME + A_IN, 1501), ReplyKind::None},
      {"plain DNS client", hex(HDR1 + QNAME + A_IN), ReplyKind::Legacy, 40000},
      {"plain DNS client asking QU", hex(HDR1 + QNAME + "0001 8001"), ReplyKind::Legacy, 53},
      {"plain DNS client, other name", hex(HDR1 + QNAME + "001c 0001"), ReplyKind::None, 40000},
      {"empty", {}, ReplyKind::None},
  };
  for (const auto& c : cases) {
    auto r = read_query(c.datagram, NAME, c.port);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << c.label;
    if (c.kind == ReplyKind::Legacy) {
      EXPECT_EQ(r.id, 0x1234) << c.label;
    }
  }
}

TEST(Mdns, AnswerBytes) {
  const std::string RNAME = "0c76616e7472656c2d30613966056c6f63616c00";
  std::vector<Ipv4> one = {{192, 168, 1, 20}};
  EXPECT_EQ(encode_answer(NAME, one, {ReplyKind::Multicast, 0x1234, 1}),
            hex("0000 8400 0000 0001 0000 0000" + RNAME + "0001 8001 00000078 0004 c0a80114"));
  EXPECT_EQ(encode_answer(NAME, one, {ReplyKind::Unicast, 0x1234, 1}),
            encode_answer(NAME, one, {ReplyKind::Multicast, 0, 1}));
  // A plain DNS client gets its ID, the question, class IN and a short TTL.
  EXPECT_EQ(encode_answer(NAME, one, {ReplyKind::Legacy, 0x1234, 255}),
            hex("1234 8400 0001 0001 0000 0000" + RNAME + "00ff 0001" + RNAME +
                "0001 0001 0000000a 0004 c0a80114"));
  std::vector<Ipv4> twenty;
  for (std::uint8_t i = 0; i < 20; ++i) twenty.push_back({10, 0, 0, i});
  auto many = encode_answer(NAME, twenty, {ReplyKind::Multicast, 0, 1});
  EXPECT_EQ(many[7], 16);
  EXPECT_EQ(many.size(), 12u + 16u * (RNAME.size() / 2 + 14));
  EXPECT_EQ(std::vector<std::uint8_t>(many.end() - 4, many.end()),
            (std::vector<std::uint8_t>{10, 0, 0, 15}));
  // Pieces longer than 63 bytes are cut; empty pieces are left out.
  std::string c63;
  for (int i = 0; i < 63; ++i) c63 += "63";
  EXPECT_EQ(encode_answer("a..b." + std::string(70, 'c'), one, {ReplyKind::Multicast, 0, 1}),
            hex("0000 8400 0000 0001 0000 0000 0161 0162 3f" + c63 +
                "00 0001 8001 00000078 0004 c0a80114"));
}

class FakeTransmitter final : public Transmitter {
 public:
  std::vector<Ipv4> refuse;
  std::vector<std::string> calls;
  std::size_t records = 0;
  std::vector<std::uint8_t> bytes;
  bool set_interface(const Ipv4& a) override {
    bool ok = std::find(refuse.begin(), refuse.end(), a) == refuse.end();
    calls.push_back("if " + vantrel::platform::ipv4_text(a) + (ok ? "" : " refused"));
    return ok;
  }
  void send(std::span<const std::uint8_t> bytes, const Endpoint& to) override {
    records = bytes[7];
    this->bytes.assign(bytes.begin(), bytes.end());
    calls.push_back("send " + vantrel::platform::ipv4_text(to.address) + ":" +
                    std::to_string(to.port));
  }
};

TEST(Mdns, SendRules) {
  std::vector<Ipv4> twenty;
  for (std::uint8_t i = 0; i < 20; ++i) twenty.push_back({10, 0, 0, i});
  FakeTransmitter tx;
  tx.refuse = {{10, 0, 0, 3}};
  send_answer(tx, NAME, twenty, {ReplyKind::Multicast, 0, 1}, {});
  EXPECT_EQ(tx.records, 16u);
  std::vector<std::string> expected;
  for (std::uint8_t i = 0; i < 20; ++i) {
    std::string a = "10.0.0." + std::to_string(i);
    if (i == 3) {
      expected.push_back("if " + a + " refused");  // and no send on the old interface
      continue;
    }
    expected.push_back("if " + a);
    expected.push_back("send 224.0.0.251:5353");
  }
  EXPECT_EQ(tx.calls, expected);

  FakeTransmitter direct;
  Endpoint source{{192, 168, 1, 7}, 5353};
  send_answer(direct, NAME, twenty, {ReplyKind::Unicast, 0, 1}, source);
  send_answer(direct, NAME, twenty, {ReplyKind::Legacy, 9, 1}, {{192, 168, 1, 7}, 40000});
  EXPECT_EQ(direct.calls,
            (std::vector<std::string>{"send 192.168.1.7:5353", "send 192.168.1.7:40000"}));

  FakeTransmitter silent;
  send_answer(silent, NAME, {}, {ReplyKind::Multicast, 0, 1}, source);
  send_answer(silent, NAME, twenty, {ReplyKind::None, 0, 1}, source);
  EXPECT_TRUE(silent.calls.empty());
}

// The interface lister as the answerer sees it, counting how often it is asked.
struct FakeNet {
  std::vector<Ipv4> usable = {{192, 168, 1, 20}};
  std::vector<Ipv4Interface> links = {{"wlan0", {192, 168, 1, 20}, {255, 255, 255, 0}}};
  int asked = 0;
  Sources sources() {
    return {[this] {
              ++asked;
              return usable;
            },
            [this] {
              ++asked;
              return links;
            }};
  }
};

using namespace std::chrono_literals;
using Time = Answerer::TimePoint;
const Time T0 = Time{} + 100s;
const Endpoint TABLET{{192, 168, 1, 7}, 5353};
const Endpoint PHONE{{192, 168, 1, 8}, 5353};
const std::string GROUP_SEND = "send 224.0.0.251:5353";

// What the responder task's timer does: the owed answers up to `until`.
void run_until(Answerer& a, Transmitter& tx, Time until) {
  while (auto due = a.next_due()) {
    if (*due > until) break;
    a.on_due(tx, *due);
  }
}

std::size_t group_sends(const FakeTransmitter& tx) {
  return static_cast<std::size_t>(std::count(tx.calls.begin(), tx.calls.end(), GROUP_SEND));
}

TEST(MdnsPacing, MulticastQuestionsShareOneAnswerASecond) {
  FakeNet net;
  Answerer answerer(NAME, net.sources());
  FakeTransmitter tx;
  const auto qm = hex(HDR1 + QNAME + A_IN);
  const auto qu = hex(HDR1 + QNAME + "0001 8001");
  for (int i = 0; i < 50; ++i) {
    Time now = T0 + i * 20ms;
    run_until(answerer, tx, now);
    answerer.on_datagram(tx, qm, TABLET, now);
    if (i == 25) {
      // Another device asking for a direct answer in the same second gets it
      // at once, whatever the multicast pace.
      answerer.on_datagram(tx, qu, PHONE, now);
      EXPECT_EQ(tx.calls.back(), "send 192.168.1.8:5353");
    }
  }
  run_until(answerer, tx, T0 + 999ms);
  EXPECT_EQ(group_sends(tx), 1u);  // the first question's answer
  // The questions of that second are owed the next answer, one second on.
  ASSERT_EQ(answerer.next_due(), T0 + 1s);
  run_until(answerer, tx, T0 + 1s);
  EXPECT_EQ(group_sends(tx), 2u);
  EXPECT_EQ(answerer.next_due(), std::nullopt);
  // A flood of owed questions is dropped without listing the interfaces.
  EXPECT_LE(net.asked, 8);
  // A question after a quiet second is answered at once again.
  answerer.on_datagram(tx, qm, TABLET, T0 + 2500ms);
  EXPECT_EQ(group_sends(tx), 3u);
}

TEST(MdnsPacing, EachInterfaceKeepsItsOwnGap) {
  FakeNet net;
  net.usable = {{192, 168, 1, 20}};
  Answerer answerer(NAME, net.sources());
  FakeTransmitter tx;
  const auto qm = hex(HDR1 + QNAME + A_IN);
  answerer.on_datagram(tx, qm, TABLET, T0);
  // An address that appears is answered on at once; the old one waits.
  net.usable = {{192, 168, 1, 20}, {10, 0, 0, 5}};
  tx.calls.clear();
  answerer.on_datagram(tx, qm, TABLET, T0 + 300ms);
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"if 10.0.0.5", GROUP_SEND}));
  tx.calls.clear();
  run_until(answerer, tx, T0 + 1300ms);
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"if 192.168.1.20", GROUP_SEND}));
  EXPECT_EQ(answerer.next_due(), std::nullopt);
}

TEST(MdnsPacing, AnnouncementUnchangedAndCountedAsAnAnswer) {
  FakeNet net;
  net.usable = {{192, 168, 1, 20}, {10, 0, 0, 5}};
  Answerer answerer(NAME, net.sources());
  FakeTransmitter tx;
  answerer.announce(tx, T0);
  EXPECT_EQ(tx.calls,
            (std::vector<std::string>{"if 192.168.1.20", GROUP_SEND, "if 10.0.0.5", GROUP_SEND}));
  EXPECT_EQ(tx.bytes, encode_answer(NAME, net.usable, {ReplyKind::Multicast, 0, 1}));
  tx.calls.clear();
  answerer.on_datagram(tx, hex(HDR1 + QNAME + A_IN), TABLET, T0 + 100ms);
  EXPECT_TRUE(tx.calls.empty());
  EXPECT_EQ(answerer.next_due(), T0 + 1s);
}

TEST(MdnsPacing, DirectAnswersBoundedPerSource) {
  FakeNet net;
  MdnsConfig config;
  config.direct_sources = 2;
  Answerer answerer(NAME, net.sources(), config);
  FakeTransmitter tx;
  const auto qu = hex(HDR1 + QNAME + "0001 8001");
  const auto plain = hex(HDR1 + QNAME + A_IN);
  const Endpoint tablet_dns{TABLET.address, 40000};
  auto sends_to = [&](const std::string& to) {
    return std::count(tx.calls.begin(), tx.calls.end(), "send " + to);
  };
  // QU and plain DNS questions of one address count together, whatever port.
  for (int i = 0; i < 10; ++i) {
    answerer.on_datagram(tx, i % 2 ? qu : plain, i % 2 ? TABLET : tablet_dns, T0 + i * 50ms);
  }
  EXPECT_EQ(sends_to("192.168.1.7:5353") + sends_to("192.168.1.7:40000"),
            static_cast<long>(config.direct_per_source));
  answerer.on_datagram(tx, qu, PHONE, T0 + 600ms);
  EXPECT_EQ(sends_to("192.168.1.8:5353"), 1);
  // A counted source's window ends and it is answered again.
  answerer.on_datagram(tx, qu, TABLET, T0 + 1100ms);
  EXPECT_EQ(sends_to("192.168.1.7:5353"), static_cast<long>(config.direct_per_source / 2 + 1));
  // Both counts are taken: a third source takes the one that started
  // longest ago (the phone's) and is answered at once ...
  const Endpoint third{{192, 168, 1, 9}, 5353};
  answerer.on_datagram(tx, qu, third, T0 + 1200ms);
  EXPECT_EQ(sends_to("192.168.1.9:5353"), 1);
  // ... while the tablet keeps its own count.
  for (int i = 0; i < 5; ++i) answerer.on_datagram(tx, qu, TABLET, T0 + 1250ms + i * 50ms);
  EXPECT_EQ(sends_to("192.168.1.7:5353"),
            static_cast<long>(config.direct_per_source / 2 + config.direct_per_source));
}

TEST(MdnsPacing, OffLinkAndForeignQuestionsOweNothing) {
  FakeNet net;
  Answerer answerer(NAME, net.sources());
  FakeTransmitter tx;
  answerer.on_datagram(tx, hex(HDR1 + QNAME + A_IN), {{8, 8, 8, 8}, 5353}, T0);
  answerer.on_datagram(tx, hex(HDR1 + QNAME + "0001 8001"), {{8, 8, 8, 8}, 5353}, T0);
  answerer.on_datagram(tx, hex(HDR1 + QNAME + "001c 0001"), TABLET, T0);
  EXPECT_TRUE(tx.calls.empty());
  EXPECT_EQ(answerer.next_due(), std::nullopt);
  // ... and leave the next on-link question its answer at once.
  answerer.on_datagram(tx, hex(HDR1 + QNAME + A_IN), TABLET, T0 + 10ms);
  EXPECT_EQ(group_sends(tx), 1u);
}

// Direct questions from many made-up source addresses, with the tablet
// asking beside them: once a second as a plain DNS client and once as a
// multicast DNS peer wanting a direct answer, and 50 multicast questions in
// one second of its own.
struct ForgedFlood {
  std::string label;
  bool on_link = false;  // the made-up addresses lie in the PC's subnet
  int sources = 0;
  int per_source = 0;  // questions a second from each
  int legacy_answered = 0;
  int qu_answered = 0;
};

struct FloodSeen {
  int legacy = 0;
  int qu = 0;
  int qu_by_group = 0;  // QU questions refused a direct answer but owed a multicast one
  std::size_t multicast = 0;
  std::size_t direct = 0;  // to any address
  int listings = 0;        // of the usable addresses or the interfaces
};

FloodSeen run_forged_flood(const ForgedFlood& c, const MdnsConfig& config, int seconds) {
  FakeNet net;
  net.usable = {{10, 1, 0, 20}};
  net.links = {{"wlan0", {10, 1, 0, 20}, {255, 255, 0, 0}}};
  Answerer answerer(NAME, net.sources(), config);
  FakeTransmitter tx;
  const auto qu = hex(HDR1 + QNAME + "0001 8001");
  const auto plain = hex(HDR1 + QNAME + A_IN);
  const Endpoint tablet{{10, 1, 0, 7}, 5353};
  const Endpoint tablet_dns{{10, 1, 0, 7}, 40000};
  auto forged = [&](int i) -> Endpoint {
    auto hi = static_cast<std::uint8_t>(i / 250);
    auto lo = static_cast<std::uint8_t>(i % 250 + 1);
    Ipv4 a = c.on_link ? Ipv4{10, 1, static_cast<std::uint8_t>(hi + 1), lo} : Ipv4{100, 64, hi, lo};
    return {a, static_cast<std::uint16_t>(i % 2 ? 5353 : 40000)};
  };
  FloodSeen seen;
  auto sends = [&] { return tx.calls.size(); };
  auto ask = [&](const std::vector<std::uint8_t>& q, const Endpoint& from, Time at) {
    run_until(answerer, tx, at);
    std::size_t before = sends();
    answerer.on_datagram(tx, q, from, at);
    return sends() > before && tx.calls.back() == "send " +
                                                      vantrel::platform::ipv4_text(from.address) +
                                                      ":" + std::to_string(from.port);
  };
  const int per_second = c.sources * c.per_source;
  for (int s = 0; s < seconds; ++s) {
    const Time second = T0 + s * 1s;
    // The tablet's questions fall between the flood's, at its own moments,
    // never the same within the second.
    std::vector<std::pair<Time, int>> own = {{second + ((s * 97 + 31) % 1000) * 1ms, 0},
                                             {second + ((s * 211 + 503) % 1000) * 1ms, 1}};
    if (s == 2)
      for (int i = 0; i < 50; ++i) own.push_back({second + 5ms + i * 20ms, 2});
    std::sort(own.begin(), own.end());
    std::size_t next_own = 0;
    for (int k = 0; k <= per_second; ++k) {
      const Time at = second + std::chrono::microseconds(1'000'000LL * k / (per_second + 1));
      for (; next_own < own.size() && own[next_own].first <= at; ++next_own) {
        const auto [when, what] = own[next_own];
        if (what == 0) seen.legacy += ask(plain, tablet_dns, when) ? 1 : 0;
        if (what == 1) {
          const std::size_t before = group_sends(tx);
          if (ask(qu, tablet, when)) {
            ++seen.qu;
          } else {
            const auto due = answerer.next_due();
            if (group_sends(tx) > before || (due && *due <= when + config.multicast_gap))
              ++seen.qu_by_group;
          }
        }
        if (what == 2) ask(plain, tablet, when);
      }
      if (k == per_second) break;
      const Endpoint from = forged(k % c.sources);
      run_until(answerer, tx, at);
      answerer.on_datagram(tx, from.port == PORT ? qu : plain, from, at);
    }
  }
  run_until(answerer, tx, T0 + seconds * 1s + 5s);
  seen.multicast = group_sends(tx);
  seen.listings = net.asked;
  for (const auto& call : tx.calls)
    if (call.rfind("send ", 0) == 0 && call != GROUP_SEND) ++seen.direct;
  return seen;
}

TEST(MdnsPacing, ForgedSourcesDoNotStarveARealQuerier) {
  const int seconds = 10;
  const MdnsConfig config;
  const std::vector<ForgedFlood> cases = {
      // Off-link addresses never reach the per-source counts.
      {"300 off-link sources, 4 a second each", false, 300, 4, seconds, seconds},
      {"2000 off-link sources, 4 a second each", false, 2000, 4, seconds, seconds},
      // Forged on-link addresses the counts can hold are each held to their
      // own bound; the tablet's count is its own.
      {"200 on-link sources, 4 a second each", true, 200, 4, seconds, seconds},
      // More than the counts can hold: each newcomer takes the oldest count,
      // so every question is a first one, and only the bound on all direct
      // answers is left. Below it the tablet is still answered every time;
      // above it, most of the time.
      {"1000 on-link sources, 1 a second each", true, 1000, 1, seconds, seconds},
      {"300 on-link sources, 4 a second each", true, 300, 4, 7, 7},
  };
  for (const auto& c : cases) {
    auto seen = run_forged_flood(c, config, seconds);
    EXPECT_GE(seen.legacy, c.legacy_answered) << c.label;
    EXPECT_GE(seen.qu, c.qu_answered) << c.label;
    // A QU question the bound refuses is answered by multicast instead.
    EXPECT_EQ(seen.qu + seen.qu_by_group, seconds) << c.label;
    // The 50 multicast questions of one second draw the first answer and the
    // one owed a second later; a flood of QU questions past the bound on all
    // direct answers draws at most the multicast pace, one a second.
    const bool past_bound =
        c.on_link && static_cast<std::size_t>(c.sources * c.per_source) > config.direct_total;
    EXPECT_LE(seen.multicast, past_bound ? static_cast<std::size_t>(seconds) + 2 : 2u) << c.label;
    EXPECT_GE(seen.multicast, 1u) << c.label;
    // However many sources, direct answers stay within the bound.
    EXPECT_LE(seen.direct, config.direct_total * (seconds + 1)) << c.label;
    // Questions that are dropped cost no interface listing each.
    if (!c.on_link) {
      EXPECT_LE(seen.listings, 5 * seconds) << c.label;
    }
  }
}

TEST(MdnsPacing, DirectAnswersBoundedInAll) {
  // A flood far beyond the bound, from on-link addresses: the direct answers
  // stay at the bound, and each new window gives out its answers again.
  MdnsConfig config;
  config.direct_total = 100;
  ForgedFlood c{"2000 a second", true, 500, 4, 0, 0};
  auto seen = run_forged_flood(c, config, 5);
  EXPECT_LE(seen.direct, 100u * 6u);
  EXPECT_GE(seen.direct, 100u * 4u);
}

TEST(MdnsPacing, DirectQuestionsPastTheBoundAreAnsweredByMulticast) {
  FakeNet net;
  MdnsConfig config;
  config.direct_total = 10;
  Answerer answerer(NAME, net.sources(), config);
  FakeTransmitter tx;
  const auto qu = hex(HDR1 + QNAME + "0001 8001");
  const auto plain = hex(HDR1 + QNAME + A_IN);
  auto from = [](int i, std::uint16_t port = PORT) {
    return Endpoint{{192, 168, 1, static_cast<std::uint8_t>(100 + i)}, port};
  };
  for (int i = 0; i < 10; ++i) answerer.on_datagram(tx, qu, from(i), T0 + i * 1ms);
  ASSERT_EQ(tx.calls.size(), 10u);
  EXPECT_EQ(group_sends(tx), 0u);

  struct Case {
    const char* label;
    std::vector<std::uint8_t> question;
    Endpoint from;
    Time at;
    std::vector<std::string> sent_at_once;
    std::optional<Time> owed;
  };
  const std::vector<Case> cases = {
      // The interface has not answered in the last second: at once.
      {"QU past the bound", qu, TABLET, T0 + 100ms, {"if 192.168.1.20", GROUP_SEND}, {}},
      // Within the gap it is owed the next multicast answer.
      {"second QU past the bound", qu, PHONE, T0 + 300ms, {}, T0 + 1100ms},
      // A plain DNS client cannot hear the group: nothing, and nothing owed
      // beyond what the QU question above is owed.
      {"plain DNS past the bound", plain, from(20, 40000), T0 + 400ms, {}, T0 + 1100ms},
      // A querier past its own count falls back the same way.
      {"QU from a source past its count", qu, from(0), T0 + 500ms, {}, T0 + 1100ms},
  };
  for (const auto& c : cases) {
    tx.calls.clear();
    answerer.on_datagram(tx, c.question, c.from, c.at);
    EXPECT_EQ(tx.calls, c.sent_at_once) << c.label;
    EXPECT_EQ(answerer.next_due(), c.owed) << c.label;
  }
  tx.calls.clear();
  run_until(answerer, tx, T0 + 1100ms);
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"if 192.168.1.20", GROUP_SEND}));

  // A flood of QU questions past the bound: the multicast pace holds, one
  // answer a second, and the flood costs an interface listing per direct
  // answer and a few a second besides, not one per question.
  const int asked_before = net.asked;
  tx.calls.clear();
  for (int i = 0; i < 3000; ++i) {
    const Time at = T0 + 1150ms + i * 1ms;
    run_until(answerer, tx, at);
    answerer.on_datagram(tx, qu, from(i % 50), at);
  }
  run_until(answerer, tx, T0 + 10s);
  EXPECT_GE(group_sends(tx), 3u);
  EXPECT_LE(group_sends(tx), 5u);
  EXPECT_LE(net.asked - asked_before, 4 * (static_cast<int>(config.direct_total) + 5));

  // A new window answers directly again.
  tx.calls.clear();
  answerer.on_datagram(tx, qu, TABLET, T0 + 20s);
  EXPECT_EQ(tx.calls, (std::vector<std::string>{"send 192.168.1.7:5353"}));
}

TEST(Mdns, OnLinkTable) {
  std::vector<Ipv4Interface> links = {{"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
                                      {"eth0", {192, 168, 1, 20}, {255, 255, 255, 0}},
                                      {"odd", {10, 9, 9, 9}, {0, 0, 0, 0}}};
  const std::vector<std::pair<Ipv4, bool>> cases = {
      {{192, 168, 1, 7}, true}, {{192, 168, 2, 7}, false}, {{169, 254, 3, 4}, true},
      {{100, 64, 1, 2}, false}, {{8, 8, 8, 8}, false},     {{127, 1, 2, 3}, true},
      {{10, 9, 9, 9}, false},  // a zero netmask names no subnet
  };
  for (const auto& [source, expected] : cases)
    EXPECT_EQ(on_link(source, links), expected) << vantrel::platform::ipv4_text(source);
  EXPECT_FALSE(on_link({192, 168, 1, 7}, {}));
}

TEST(Mdns, NameIsLowerCase) {
  EXPECT_EQ(name_for("0A9F"), "vantrel-0a9f.local");
}

}  // namespace
