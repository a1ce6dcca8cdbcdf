/*
 * Sorts the PC's IPv4 addresses into ranked private ones and hidden ones, each hidden one with a
 * reason. classify drops 0.x and 127.x outright. It ranks each 10/8, 172.16/12 and 192.168/16
 * address through rank, which checks the lower-cased adapter name against the word tables in a
 * fixed order and falls back to the lister's link kind. It hides 100.64/10, 169.254/16 and every
 * other address, then sorts the ranked list and picks the usable list from it, flagging any
 * fallback in the report. list_ipv4, usable_ipv4 and usable_source only feed classify from an
 * InterfaceLister, called anew each time.
 */
#include "lan/addresses.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vantrel::lan::addresses {

namespace {

// Matched anywhere in the lower-cased name, as are the virtual and preferred words.
constexpr std::array<std::string_view, 12> VPN_WORDS = {
    "vpn",    "tailscale", "zerotier", "hamachi",    "wireguard", "nord",
    "proton", "openvpn",   "cisco",    "anyconnect", "utun",      "ppp"};
// Matched only as whole words, unlike the other tables: "tap" counts in "tap-windows", but "tun"
// does not count in "tunnel" or "tun0", since letters and digits are word bytes.
constexpr std::array<std::string_view, 2> TUNNEL_WORDS = {"tap", "tun"};
constexpr std::array<std::string_view, 15> VIRTUAL_WORDS = {
    "vethernet", "hyper-v",   "wsl",   "virtualbox", "vbox",   "vmware", "vmnet", "docker",
    "loopback",  "bluetooth", "npcap", "pseudo",     "isatap", "teredo", "6to4"};
constexpr std::array<std::string_view, 8> PREFERRED_WORDS = {
    "wi-fi", "wifi", "wlan", "wireless", "en0", "ethernet", "eth0", "lan"};

// Only A to Z change, so the bytes of non-ASCII UTF-8 names pass through untouched; the word
// tables are lower-case, which makes matching ignore ASCII case.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

template <std::size_t N>
bool any_substring(std::string_view name, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool has_whole_word(std::string_view name, std::string_view word) {
  // Every occurrence is tried, stepping one byte past the last, until one is bounded on both
  // sides; e.g. "my tap" finds "tap" at 3, after a space and ending at the text's end.
  for (std::size_t at = name.find(word); at != std::string_view::npos;
       at = name.find(word, at + 1)) {
    bool start_ok = at == 0 || !is_word_byte(name[at - 1]);
    std::size_t end = at + word.size();
    bool end_ok = end == name.size() || !is_word_byte(name[end]);
    if (start_ok && end_ok) return true;
  }
  return false;
}

// The rank a name matching no word table takes from what the adapter is.
void rank_by_kind(platform::LinkKind kind, RankedAddress& out) {
  using platform::LinkKind;
  switch (kind) {
    case LinkKind::Wireless:
    case LinkKind::Wired:
      out.rank = 0;
      break;
    case LinkKind::Bridge:
    case LinkKind::Virtual:
      out.rank = 5;
      out.note = VIRTUAL_NOTE;
      break;
    case LinkKind::Tunnel:
      out.rank = 8;
      out.note = VPN_NOTE;
      break;
    // Unknown keeps rank 1 and the empty note that rank() starts from.
    case LinkKind::Unknown:
      break;
  }
}

RankedAddress rank(const AdapterAddress& pair) {
  std::string name = ascii_lower(pair.adapter);
  RankedAddress out{pair.adapter, pair.address, "", 1};
  bool tunnel = std::any_of(TUNNEL_WORDS.begin(), TUNNEL_WORDS.end(),
                            [&](std::string_view w) { return has_whole_word(name, w); });
  // The order of the tests decides overlaps: "Ethernet (VPN)" contains both "ethernet" and "vpn"
  // and ranks 8, not 0.
  if (any_substring(name, VPN_WORDS) || tunnel) {
    out.rank = 8;
    out.note = VPN_NOTE;
  } else if (any_substring(name, VIRTUAL_WORDS)) {
    out.rank = 5;
    out.note = VIRTUAL_NOTE;
  } else if (any_substring(name, PREFERRED_WORDS)) {
    out.rank = 0;
  } else {
    rank_by_kind(pair.kind, out);
  }
  return out;
}

}  // namespace

AddressReport classify(const std::vector<AdapterAddress>& input) {
  AddressReport report;
  std::vector<AdapterAddress> link_local;
  for (const auto& pair : input) {
    const Ipv4& a = pair.address;
    // 0.x and 127.x addresses appear nowhere in the report, neither ranked nor hidden.
    if (a[0] == 0 || a[0] == 127) continue;
    bool is_private =
        a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
    if (is_private) {
      report.ranked.push_back(rank(pair));
    } else if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) {
      report.hidden.push_back({pair.adapter, a, std::string(VPN_RANGE_REASON)});
    } else if (a[0] == 169 && a[1] == 254) {
      report.hidden.push_back({pair.adapter, a, std::string(LINK_LOCAL_REASON)});
      link_local.push_back(pair);
    } else {
      report.hidden.push_back({pair.adapter, a, std::string(PUBLIC_REASON)});
    }
  }
  // std::string compares as unsigned bytes, which is the order wanted here.
  std::stable_sort(report.ranked.begin(), report.ranked.end(), [](const auto& x, const auto& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.adapter != y.adapter) return x.adapter < y.adapter;
    return x.address < y.address;
  });
  std::stable_sort(link_local.begin(), link_local.end(), [](const auto& x, const auto& y) {
    if (x.adapter != y.adapter) return x.adapter < y.adapter;
    return x.address < y.address;
  });

  for (const auto& r : report.ranked)
    if (r.rank <= 1) report.usable.push_back(r.address);
  // When every private address sits on a virtual or VPN adapter, all of them are offered, still
  // best first, and only_virtual says so.
  if (report.usable.empty() && !report.ranked.empty()) {
    for (const auto& r : report.ranked) report.usable.push_back(r.address);
    report.only_virtual = true;
  } else if (report.ranked.empty() && !link_local.empty()) {
    for (const auto& p : link_local) report.usable.push_back(p.address);
    report.link_local_only = true;
  }
  // std::unique removes only adjacent repeats, such as one adapter listing the same address twice.
  report.usable.erase(std::unique(report.usable.begin(), report.usable.end()), report.usable.end());
  report.none = report.usable.empty();
  return report;
}

std::vector<AdapterAddress> list_ipv4(const InterfaceLister& lister) {
  std::vector<AdapterAddress> out;
  auto listed = lister();
  // A lister result that tests false gives an empty list, which classify reports as none.
  if (!listed) return out;
  for (auto& i : *listed) out.push_back({i.name, i.address, i.kind});
  return out;
}

std::vector<Ipv4> usable_ipv4(const InterfaceLister& lister) {
  return classify(list_ipv4(lister)).usable;
}

std::function<std::vector<Ipv4>()> usable_source(const LanControl& lan) {
  // The lister is copied into the closure, so each call lists interfaces afresh without touching
  // lan.
  return [lister = lan.lister] { return usable_ipv4(lister); };
}

}  // namespace vantrel::lan::addresses
