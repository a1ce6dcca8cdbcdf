// Ranking of the PC's IPv4 addresses for tablets: which address to show,
// which are on VPN or virtual adapters, and a plain reason for each one left
// out.
//
// Pure functions over the interface list; nothing is cached, every call
// classifies afresh. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lan/settings.hpp"
#include "platform/interfaces.hpp"

namespace vantrel::lan::addresses {

using platform::Ipv4;

inline constexpr std::string_view VIRTUAL_NOTE =
    "virtual adapter (Hyper-V, WSL, VirtualBox, Docker...)";
inline constexpr std::string_view VPN_NOTE = "VPN adapter";
inline constexpr std::string_view VPN_RANGE_REASON = "looks like a VPN or Tailscale address";
inline constexpr std::string_view LINK_LOCAL_REASON =
    "self-assigned address (169.254): the adapter has no network";
inline constexpr std::string_view PUBLIC_REASON = "public address: not a home network";

struct RankedAddress {
  std::string adapter;  // as the lister gave it, not lower-cased
  Ipv4 address{};
  std::string note;
  std::uint8_t rank = 1;  // 0 preferred, 1 ordinary, 5 virtual, 8 VPN
  bool operator==(const RankedAddress&) const = default;
};

struct HiddenAddress {
  std::string adapter;
  Ipv4 address{};
  std::string reason;
  bool operator==(const HiddenAddress&) const = default;
};

struct AddressReport {
  std::vector<Ipv4> usable;  // best first
  std::vector<RankedAddress> ranked;
  std::vector<HiddenAddress> hidden;  // in input order
  bool only_virtual = false;
  bool link_local_only = false;
  bool none = true;
};

// One address of one adapter, with what the lister knows the adapter is.
struct AdapterAddress {
  std::string adapter;  // the display name the lister gives
  Ipv4 address{};
  platform::LinkKind kind = platform::LinkKind::Unknown;
  bool operator==(const AdapterAddress&) const = default;
};

// The name decides first: an adapter whose name matches a word table ranks
// by it. Only a name matching none ranks by the lister's kind: Wi-Fi and
// wired cards preferred, bridges and software links virtual, tunnels as VPN
// adapters; an Unknown kind stays ordinary.
AddressReport classify(const std::vector<AdapterAddress>& input);

// The lister's IPv4 addresses in its order; empty when the lister fails.
std::vector<AdapterAddress> list_ipv4(const InterfaceLister& lister);

// classify(list_ipv4(lister)).usable.
std::vector<Ipv4> usable_ipv4(const InterfaceLister& lister);

// The address source handed to the name responder: usable_ipv4 over the
// lister of `lan`, asked afresh at every call.
std::function<std::vector<Ipv4>()> usable_source(const LanControl& lan);

}  // namespace vantrel::lan::addresses
