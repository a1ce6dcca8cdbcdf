#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace vantrel::platform {

namespace {
Ipv4 octets(const sockaddr* sa) {
  Ipv4 out{};
  if (sa == nullptr || sa->sa_family != AF_INET) return out;
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &in->sin_addr.s_addr, 4);
  return out;
}
}  // namespace

Result<std::vector<Ipv4Interface>> list_ipv4_interfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(std::strerror(errno));
  std::vector<Ipv4Interface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // An entry may come without an address (an interface with none).
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    out.push_back({it->ifa_name != nullptr ? it->ifa_name : "", octets(it->ifa_addr),
                   octets(it->ifa_netmask)});
  }
  ::freeifaddrs(head);
  return out;
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace vantrel::platform
