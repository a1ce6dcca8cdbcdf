#include "lan/mdns.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <random>

#include "lan/addresses.hpp"
#include "protocol/text.hpp"
#include "rt/io.hpp"

namespace vantrel::lan::mdns {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t HEADER = 12;
// Datagrams taken per readiness, so a flood cannot keep the stop waiting.
constexpr int RECEIVES_PER_PASS = 32;

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// Appends one label, decoded as UTF-8 (invalid bytes replaced) and lowered.
void append_label(std::string& name, std::string_view label) {
  if (!name.empty()) name += '.';
  std::size_t pos = 0;
  while (pos < label.size()) {
    std::size_t start = pos;
    char32_t cp = 0;
    if (!protocol::next_code_point(label, pos, cp)) {
      name += "\xEF\xBF\xBD";
      continue;
    }
    if (cp >= 'A' && cp <= 'Z') {
      name += static_cast<char>(cp - 'A' + 'a');
    } else {
      name.append(label.substr(start, pos - start));
    }
  }
}

// Reads the name at `pos`; `after` is where the question goes on.
bool read_name(std::span<const std::uint8_t> d, std::size_t pos, std::string& name,
               std::size_t& after) {
  name.clear();
  std::optional<std::size_t> resume;
  std::size_t jumps = 0;
  std::size_t p = pos;
  for (;;) {
    if (p >= d.size()) return false;
    std::uint8_t b = d[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= d.size()) return false;
      std::size_t target = (static_cast<std::size_t>(b & 0x3F) << 8) | d[p + 1];
      if (++jumps > MAX_JUMPS || target >= d.size()) return false;
      if (!resume) resume = p + 2;
      p = target;
      continue;
    }
    if ((b & 0xC0) != 0) return false;
    if (b == 0) {
      if (!resume) resume = p + 1;
      break;
    }
    // The label must lie inside the datagram with a byte after it.
    if (p + 1 + b >= d.size()) return false;
    append_label(name, std::string_view(reinterpret_cast<const char*>(d.data() + p + 1), b));
    if (name.size() > MAX_NAME) return false;
    p += 1 + b;
  }
  after = *resume;
  return true;
}

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view piece = name.substr(start, dot - start);
    if (!piece.empty()) {
      piece = piece.substr(0, 63);
      out.push_back(static_cast<std::uint8_t>(piece.size()));
      out.insert(out.end(), piece.begin(), piece.end());
    }
    start = dot + 1;
  }
  out.push_back(0);
}

asio::ip::address_v4 to_asio(const Ipv4& a) {
  return asio::ip::address_v4(a);
}

class SocketTransmitter final : public Transmitter {
 public:
  explicit SocketTransmitter(udp::socket& socket) : socket_(socket) {}
  bool set_interface(const Ipv4& address) override {
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::outbound_interface(to_asio(address)), ec);
    return !ec;
  }
  void send(std::span<const std::uint8_t> bytes, const Endpoint& to) override {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()),
                    udp::endpoint(to_asio(to.address), to.port), 0, ec);
  }

 private:
  udp::socket& socket_;
};

void join_all(udp::socket& socket, const std::vector<Ipv4>& addresses) {
  for (const auto& a : addresses) {
    // A second join on one interface fails (already a member): expected.
    boost::system::error_code ec;
    socket.set_option(asio::ip::multicast::join_group(to_asio(GROUP), to_asio(a)), ec);
  }
}

rt::Task<void> run_responder(udp::socket socket, std::string name, Sources sources,
                             MdnsConfig config, rt::WatchReceiver<bool> stop) {
  auto ex = co_await asio::this_coro::executor;
  Answerer answerer(std::move(name), std::move(sources), config);
  SocketTransmitter tx(socket);
  rt::Interval renewal(ex, config.renewal);
  // The first tick is due at once; taking it puts the first renewal a full
  // period after the start (the joins were just made).
  renewal.try_tick();
  std::optional<rt::Clock::time_point> announce_at = rt::Clock::now() + config.announce_delay;
  asio::steady_timer timer(ex);
  std::array<std::uint8_t, RECEIVE_BUFFER> buffer{};
  std::minstd_rand pick(std::random_device{}());

  for (;;) {
    rt::Clock::time_point due = renewal.next_deadline();
    if (announce_at && *announce_at < due) due = *announce_at;
    if (auto owed = answerer.next_due(); owed && *owed < due) due = *owed;
    timer.expires_at(due);
    auto changed = stop.changed();
    auto timer_wait = timer.async_wait(rt::AWAIT);
    auto readable = socket.async_wait(udp::socket::wait_read, rt::AWAIT);
    auto race = std::move(changed) || std::move(timer_wait) || std::move(readable);
    co_await std::move(race);

    // Every source is taken synchronously, starting at a random one, so a
    // busy source cannot starve the others and a lost race loses nothing.
    int first = static_cast<int>(pick() % 5);
    for (int k = 0; k < 5; ++k) {
      switch ((first + k) % 5) {
        case 0:
          if (stop.has_changed() || !stop.sender_alive()) co_return;
          break;
        case 1:
          if (renewal.try_tick()) join_all(socket, answerer.usable());
          break;
        case 2:
          if (announce_at && rt::Clock::now() >= *announce_at) {
            announce_at.reset();
            answerer.announce(tx, rt::Clock::now());
          }
          break;
        case 4:
          if (auto owed = answerer.next_due(); owed && rt::Clock::now() >= *owed)
            answerer.on_due(tx, rt::Clock::now());
          break;
        case 3:
          for (int n = 0; n < RECEIVES_PER_PASS; ++n) {
            udp::endpoint from;
            boost::system::error_code ec;
            std::size_t got = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) continue;  // a receive error is not the end
            if (!from.address().is_v4()) continue;
            Endpoint source{from.address().to_v4().to_bytes(), from.port()};
            answerer.on_datagram(tx, std::span(buffer.data(), got), source, rt::Clock::now());
          }
          break;
      }
    }
  }
}

}  // namespace

std::string name_for(std::string_view host_id) {
  std::string out = "vantrel-";
  for (char c : host_id) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out + ".local";
}

Sources sources_of(const LanControl& lan) {
  Sources s;
  s.usable = addresses::usable_source(lan);
  s.links = [lister = lan.lister]() -> std::vector<platform::Ipv4Interface> {
    auto listed = lister();
    if (!listed) return {};
    return std::move(*listed);
  };
  return s;
}

bool on_link(const Ipv4& source, const std::vector<platform::Ipv4Interface>& links) {
  if (source[0] == 169 && source[1] == 254) return true;
  for (const auto& link : links) {
    if (link.netmask == Ipv4{}) continue;  // no subnet to speak of
    bool inside = true;
    for (int i = 0; i < 4; ++i)
      if ((source[i] & link.netmask[i]) != (link.address[i] & link.netmask[i])) inside = false;
    if (inside) return true;
  }
  return false;
}

Reply read_query(std::span<const std::uint8_t> d, std::string_view name,
                 std::uint16_t source_port) {
  // A datagram that filled the whole buffer may have been cut.
  if (d.size() >= RECEIVE_BUFFER || d.size() < HEADER) return {};
  if ((d[2] & 0x80) != 0) return {};  // a response
  std::size_t count = std::min<std::size_t>(be16(d, 4), MAX_QUESTIONS);
  std::optional<Reply> chosen;
  std::size_t pos = HEADER;
  std::string qname;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t after = 0;
    if (!read_name(d, pos, qname, after)) return {};
    if (after + 4 > d.size()) return {};
    std::uint16_t qtype = be16(d, after);
    std::uint16_t qclass = be16(d, after + 2);
    pos = after + 4;
    std::uint16_t cls = qclass & 0x7FFF;
    if (!chosen && qname == name && (qtype == 1 || qtype == 255) && (cls == 1 || cls == 255)) {
      ReplyKind kind = (qclass & 0x8000) != 0 ? ReplyKind::Unicast : ReplyKind::Multicast;
      chosen = Reply{kind, be16(d, 0), qtype};
    }
  }
  if (!chosen) return {};
  // A querier on another port is a plain DNS client: it only hears a direct
  // reply carrying its ID.
  if (source_port != PORT) chosen->kind = ReplyKind::Legacy;
  return *chosen;
}

std::vector<std::uint8_t> encode_answer(std::string_view name, std::span<const Ipv4> addresses,
                                        const Reply& reply) {
  bool legacy = reply.kind == ReplyKind::Legacy;
  std::size_t count = std::min(addresses.size(), MAX_RECORDS);
  std::vector<std::uint8_t> out;
  put16(out, legacy ? reply.id : 0);
  put16(out, 0x8400);
  put16(out, legacy ? 1 : 0);
  put16(out, static_cast<std::uint16_t>(count));
  put16(out, 0);
  put16(out, 0);
  if (legacy) {
    put_name(out, name);
    put16(out, reply.qtype);
    put16(out, 1);
  }
  for (std::size_t i = 0; i < count; ++i) {
    put_name(out, name);
    put16(out, 1);
    // Legacy resolvers do not know the cache-flush bit (it reads as a class).
    put16(out, legacy ? 0x0001 : 0x8001);
    put32(out, legacy ? LEGACY_TTL : TTL);
    put16(out, 4);
    out.insert(out.end(), addresses[i].begin(), addresses[i].end());
  }
  return out;
}

void send_answer(Transmitter& tx, std::string_view name, std::span<const Ipv4> addresses,
                 const Reply& reply, const Endpoint& to) {
  if (addresses.empty() || reply.kind == ReplyKind::None) return;
  if (reply.kind == ReplyKind::Multicast) {
    send_multicast(tx, name, addresses, addresses);
    return;
  }
  tx.send(encode_answer(name, addresses, reply), to);
}

std::vector<Ipv4> send_multicast(Transmitter& tx, std::string_view name,
                                 std::span<const Ipv4> addresses,
                                 std::span<const Ipv4> interfaces) {
  std::vector<Ipv4> sent;
  if (addresses.empty() || interfaces.empty()) return sent;
  auto bytes = encode_answer(name, addresses, Reply{ReplyKind::Multicast, 0, 1});
  for (const auto& address : interfaces) {
    // A failed set keeps the previous interface: skip rather than send there.
    if (!tx.set_interface(address)) continue;
    tx.send(bytes, Endpoint{GROUP, PORT});
    sent.push_back(address);
  }
  return sent;
}

Answerer::Answerer(std::string name, Sources sources, MdnsConfig config)
    : name_(std::move(name)), sources_(std::move(sources)), config_(config) {}

std::vector<Ipv4> Answerer::usable() const {
  return sources_.usable();
}

void Answerer::on_datagram(Transmitter& tx, std::span<const std::uint8_t> datagram,
                           const Endpoint& from, TimePoint now) {
  // Reading the question costs no system call; the address sources do, so
  // they are asked only once an answer may follow.
  Reply reply = read_query(datagram, name_, from.port);
  if (reply.kind == ReplyKind::None) return;
  if (reply.kind == ReplyKind::Multicast && owed_to_all(now)) return;
  // Answering a spoofed off-link source would aim our replies at anyone; and
  // counting it would let made-up addresses crowd out real queriers.
  if (!on_link(from.address, links(now))) return;
  if (reply.kind != ReplyKind::Multicast) {
    if (direct_allowed(from.address, now)) {
      auto addresses = sources_.usable();
      send_answer(tx, name_, addresses, reply, from);
      return;
    }
    // A multicast DNS peer that asked for a direct answer hears the group
    // too: once the direct answers are spent it is answered there, at the
    // multicast pace, so a flood of direct questions cannot leave it without
    // one. A plain DNS client hears nothing but a direct reply.
    if (reply.kind == ReplyKind::Legacy || owed_to_all(now)) return;
  }
  asked_ = now;
  send_owed(tx, now);
}

bool Answerer::owed_to_all(TimePoint now) {
  // Every interface already owes an answer that goes after this question:
  // that answer is this question's too.
  bool covered = asked_ && std::all_of(last_.begin(), last_.end(),
                                       [&](const auto& l) { return l.second < *asked_; });
  if (covered) asked_ = now;
  return covered;
}

void Answerer::announce(Transmitter& tx, TimePoint now) {
  auto addresses = sources_.usable();
  auto sent = send_multicast(tx, name_, addresses, addresses);
  for (const auto& a : sent) {
    auto it = std::find_if(last_.begin(), last_.end(), [&](const auto& l) { return l.first == a; });
    if (it == last_.end())
      last_.emplace_back(a, now);
    else
      it->second = now;
  }
}

void Answerer::on_due(Transmitter& tx, TimePoint now) {
  if (asked_) send_owed(tx, now);
}

void Answerer::send_owed(Transmitter& tx, TimePoint now) {
  auto addresses = sources_.usable();
  // Only the current addresses are remembered: one that went away and comes
  // back is answered on at once.
  std::erase_if(last_, [&](const auto& l) {
    return std::find(addresses.begin(), addresses.end(), l.first) == addresses.end();
  });
  std::vector<Ipv4> ready;
  bool waiting = false;
  for (const auto& a : addresses) {
    if (std::find(ready.begin(), ready.end(), a) != ready.end()) continue;
    auto it = std::find_if(last_.begin(), last_.end(), [&](const auto& l) { return l.first == a; });
    if (it == last_.end()) {
      ready.push_back(a);
      last_.emplace_back(a, now);
    } else if (it->second >= *asked_) {
      // Answered since the question came.
    } else if (now - it->second >= config_.multicast_gap) {
      ready.push_back(a);
      it->second = now;
    } else {
      waiting = true;
    }
  }
  // Recorded as sent also where the interface could not be set: trying it
  // again at once would fail the same way.
  send_multicast(tx, name_, addresses, ready);
  if (!waiting) asked_.reset();
}

std::optional<Answerer::TimePoint> Answerer::next_due() const {
  if (!asked_) return std::nullopt;
  std::optional<TimePoint> due;
  for (const auto& [address, at] : last_) {
    if (at >= *asked_) continue;
    TimePoint when = at + config_.multicast_gap;
    if (!due || when < *due) due = when;
  }
  return due;
}

bool Answerer::direct_allowed(const Ipv4& source, TimePoint now) {
  if (config_.direct_sources == 0) return false;
  auto it = std::find_if(direct_.begin(), direct_.end(),
                         [&](const auto& d) { return d.first == source; });
  if (it == direct_.end()) {
    if (direct_.size() < config_.direct_sources) {
      it = direct_.insert(direct_.end(), {source, Window{now, 0}});
    } else {
      it = std::min_element(direct_.begin(), direct_.end(), [](const auto& a, const auto& b) {
        return a.second.start < b.second.start;
      });
      *it = {source, Window{now, 0}};
    }
  } else if (now - it->second.start >= config_.direct_window) {
    it->second = Window{now, 0};
  }
  if (it->second.count >= config_.direct_per_source) return false;
  // A question the bound on all refuses is not counted against its source.
  if (!take_direct(now)) return false;
  ++it->second.count;
  return true;
}

bool Answerer::take_direct(TimePoint now) {
  // A window rather than a steady refill: a flood past the bound spends it
  // early in each window, and a question at any moment of a window has the
  // same chance as the flood's own, where a steady refill would hand each
  // token to the flood's next question.
  if (!direct_all_ || now - direct_all_->start >= config_.direct_window)
    direct_all_ = Window{now, 0};
  if (direct_all_->count >= config_.direct_total) return false;
  ++direct_all_->count;
  return true;
}

const std::vector<platform::Ipv4Interface>& Answerer::links(TimePoint now) {
  if (!links_at_ || now - *links_at_ >= config_.links_refresh || now < *links_at_) {
    links_ = sources_.links();
    links_at_ = now;
  }
  return links_;
}

Result<MdnsHandle> start(std::string_view host_id, Sources sources, MdnsConfig config) {
  auto& io = rt::Runtime::current().io();
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return fail(ec.message());
  // SO_REUSEADDR only: it shares the port with another responder that allows
  // it; SO_REUSEPORT would also let us take unicast traffic meant for it.
  socket.set_option(udp::socket::reuse_address(true), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), PORT), ec);
  if (ec) return fail(ec.message());
  join_all(socket, sources.usable());
  boost::system::error_code ignored;
  socket.set_option(asio::ip::multicast::enable_loopback(false), ignored);
  socket.non_blocking(true, ec);
  if (ec) return fail(ec.message());

  MdnsHandle handle;
  auto stop_rx = handle.stop.subscribe();
  handle.task = rt::spawn(run_responder(std::move(socket), name_for(host_id), std::move(sources),
                                        config, std::move(stop_rx)));
  return handle;
}

rt::Task<void> stop(MdnsHandle handle, MdnsConfig config) {
  handle.stop.raise();
  auto joined = handle.task.join();
  auto waited = rt::sleep(config.stop_wait);
  auto race = std::move(joined) || std::move(waited);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return;
  handle.task.abort();
  auto after_abort = handle.task.join();
  co_await std::move(after_abort);
}

}  // namespace vantrel::lan::mdns
