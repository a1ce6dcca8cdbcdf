// The interface lister: the IPv4 addresses of this machine's network
// interfaces, with their netmasks and what the system says each interface
// is (a radio, a wired card, a bridge, a tunnel or a purely virtual link).
//
// Thread-safety: safe from any thread; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::platform {

// Four octets in network order, so comparing arrays compares addresses.
using Ipv4 = std::array<std::uint8_t, 4>;

// What an interface is, as far as the system tells. Names cannot be trusted
// for this on Linux (wlp3s0, enp0s31f6, virbr0 and tun0 say little), the
// kernel's own description can.
enum class LinkKind : std::uint8_t {
  Unknown,   // the system says nothing we can use (also: not Linux)
  Wireless,  // a Wi-Fi radio
  Wired,     // a physical card, or a bridge with one among its ports
  Bridge,    // a bridge of virtual links only (virtual machines, containers)
  Tunnel,    // tun/tap, WireGuard and other links without a hardware address
  Virtual,   // a software link with no device behind it (veth, dummy)
};

struct Ipv4Interface {
  std::string name;  // the kernel's interface name (wlp2s0, eth0, docker0)
  Ipv4 address{};
  Ipv4 netmask{};
  LinkKind kind = LinkKind::Unknown;
  bool operator==(const Ipv4Interface&) const = default;
};

// Where the kernel describes its network interfaces, one folder each.
inline constexpr std::string_view SYS_CLASS_NET = "/sys/class/net";

// What the folder `class_net`/`name` says the interface is. A missing folder
// or a name that is not a plain file name gives Unknown.
LinkKind link_kind(const std::filesystem::path& class_net, std::string_view name);

// Every IPv4 address of every interface, also of interfaces that are down,
// in the system's order, each with its kind read under SYS_CLASS_NET. The
// error is the system's text.
Result<std::vector<Ipv4Interface>> list_ipv4_interfaces();

// The same with the kinds read under `class_net` (fixture trees in tests).
Result<std::vector<Ipv4Interface>> list_ipv4_interfaces_under(
    const std::filesystem::path& class_net);

// "a.b.c.d".
std::string ipv4_text(const Ipv4& address);

}  // namespace vantrel::platform
