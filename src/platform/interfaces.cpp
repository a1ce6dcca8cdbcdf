#include "platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vantrel::platform {

namespace fs = std::filesystem;

namespace {

Ipv4 octets(const sockaddr* sa) {
  Ipv4 out{};
  if (sa == nullptr || sa->sa_family != AF_INET) return out;
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  std::memcpy(out.data(), &in->sin_addr.s_addr, 4);
  return out;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The first line of a small attribute file; empty when it cannot be read.
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string devtype(const fs::path& dir) {
  std::ifstream in(dir / "uevent");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  return {};
}

// A bridge that holds a physical card is how the PC itself sits on that
// network (a bridge made for bridged virtual machines), not a virtual one.
bool has_physical_port(const fs::path& class_net, const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir / "brif", ec), end; !ec && it != end; it.increment(ec))
    if (present(class_net / it->path().filename() / "device")) return true;
  return false;
}

// The kernel's link type of interfaces without a hardware address: tun
// devices and WireGuard.
constexpr std::string_view ARPHRD_NONE = "65534";
constexpr std::string_view ARPHRD_ETHER = "1";

}  // namespace

LinkKind link_kind(const fs::path& class_net, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return LinkKind::Unknown;
  const fs::path dir = class_net / std::string(name);
  if (!present(dir)) return LinkKind::Unknown;
  const std::string dev = devtype(dir);
  const std::string type = first_line(dir / "type");
  if (dev == "wlan" || present(dir / "wireless") || present(dir / "phy80211"))
    return LinkKind::Wireless;
  if (dev == "wireguard" || present(dir / "tun_flags") || type == ARPHRD_NONE)
    return LinkKind::Tunnel;
  if (dev == "bridge" || present(dir / "bridge"))
    return has_physical_port(class_net, dir) ? LinkKind::Wired : LinkKind::Bridge;
  if (present(dir / "device")) return LinkKind::Wired;
  // Links stacked on others (vlan, bond, macvlan) carry a device type and may
  // well be the PC's own network: they stay Unknown. A plain Ethernet-type
  // link with none and no device is a software one such as a veth.
  if (dev.empty() && type == ARPHRD_ETHER) return LinkKind::Virtual;
  return LinkKind::Unknown;
}

Result<std::vector<Ipv4Interface>> list_ipv4_interfaces_under(const fs::path& class_net) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(std::strerror(errno));
  std::vector<Ipv4Interface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    // An entry may come without an address (an interface with none).
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    std::string name = it->ifa_name != nullptr ? it->ifa_name : "";
    // An address label such as eth0:1 names its interface before the colon.
    LinkKind kind = link_kind(class_net, std::string_view(name).substr(0, name.find(':')));
    out.push_back({std::move(name), octets(it->ifa_addr), octets(it->ifa_netmask), kind});
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::vector<Ipv4Interface>> list_ipv4_interfaces() {
  return list_ipv4_interfaces_under(fs::path(SYS_CLASS_NET));
}

std::string ipv4_text(const Ipv4& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

}  // namespace vantrel::platform
