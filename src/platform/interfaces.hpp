// The interface lister: the IPv4 addresses of this machine's network
// interfaces, with their netmasks.
//
// Thread-safety: safe from any thread; nothing is shared.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::platform {

// Four octets in network order, so comparing arrays compares addresses.
using Ipv4 = std::array<std::uint8_t, 4>;

struct Ipv4Interface {
  std::string name;  // the kernel's interface name (wlp2s0, eth0, docker0)
  Ipv4 address{};
  Ipv4 netmask{};
  bool operator==(const Ipv4Interface&) const = default;
};

// Every IPv4 address of every interface, also of interfaces that are down,
// in the system's order. The error is the system's text.
Result<std::vector<Ipv4Interface>> list_ipv4_interfaces();

// "a.b.c.d".
std::string ipv4_text(const Ipv4& address);

}  // namespace vantrel::platform
