// What the interface lister reads from the kernel's interface folders, over
// small fixture trees shaped like /sys/class/net.
#include "platform/interfaces.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// One interface folder: "x/" makes a folder, "x=text" a file, "x->y" a link
// to the interface folder y (as bridge ports and devices are).
void make_interface(const fs::path& root, const std::string& name,
                    const std::vector<std::string>& entries) {
  fs::create_directories(root / name);
  for (const auto& e : entries) {
    if (auto eq = e.find('='); eq != std::string::npos) {
      fs::create_directories((root / name / e.substr(0, eq)).parent_path());
      std::ofstream(root / name / e.substr(0, eq)) << e.substr(eq + 1);
    } else if (auto arrow = e.find("->"); arrow != std::string::npos) {
      fs::create_directories((root / name / e.substr(0, arrow)).parent_path());
      fs::create_directory_symlink(root / e.substr(arrow + 2), root / name / e.substr(0, arrow));
    } else {
      fs::create_directories(root / name / e);
    }
  }
}

TEST(Interfaces, LinkKindTable) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    LinkKind kind;
  };
  const std::vector<Case> cases = {
      {"wlp3s0",
       {"device/", "wireless/", "phy80211/", "type=1\n", "uevent=DEVTYPE=wlan\nINTERFACE=wlp3s0\n"},
       LinkKind::Wireless},
      // Some drivers give no DEVTYPE: the radio's folders still tell.
      {"wlan0",
       {"device/", "phy80211/", "type=1\n", "uevent=INTERFACE=wlan0\n"},
       LinkKind::Wireless},
      {"enp0s31f6",
       {"device/", "type=1\n", "uevent=INTERFACE=enp0s31f6\nIFINDEX=2\n"},
       LinkKind::Wired},
      {"vnet0", {"tun_flags=0x1002\n", "type=1\n", "uevent=INTERFACE=vnet0\n"}, LinkKind::Tunnel},
      {"tun0", {"tun_flags=0x1001\n", "type=65534\n", "uevent=INTERFACE=tun0\n"}, LinkKind::Tunnel},
      {"wg0", {"type=65534\n", "uevent=DEVTYPE=wireguard\nINTERFACE=wg0\n"}, LinkKind::Tunnel},
      {"veth1a2b3c", {"type=1\n", "uevent=INTERFACE=veth1a2b3c\n"}, LinkKind::Virtual},
      {"virbr0",
       {"bridge/", "brif/vnet0->vnet0", "type=1\n", "uevent=DEVTYPE=bridge\n"},
       LinkKind::Bridge},
      {"br-1a2b3c4d5e6f",
       {"bridge/", "brif/veth1a2b3c->veth1a2b3c", "type=1\n", "uevent=DEVTYPE=bridge\n"},
       LinkKind::Bridge},
      {"lxcbr0", {"bridge/", "brif/", "type=1\n", "uevent=DEVTYPE=bridge\n"}, LinkKind::Bridge},
      // A bridge holding a physical card carries the PC's own network.
      {"br0",
       {"bridge/", "brif/enp0s31f6->enp0s31f6", "type=1\n", "uevent=DEVTYPE=bridge\n"},
       LinkKind::Wired},
      // Links stacked on others may be the PC's own network: no verdict.
      {"bond0", {"bonding/", "type=1\n", "uevent=DEVTYPE=bond\n"}, LinkKind::Unknown},
      {"eth0.100", {"type=1\n", "uevent=DEVTYPE=vlan\n"}, LinkKind::Unknown},
      {"lo", {"type=772\n", "uevent=INTERFACE=lo\n"}, LinkKind::Unknown},
      {"empty", {}, LinkKind::Unknown},
  };
  for (const auto& c : cases) make_interface(root, c.name, c.entries);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(link_kind(root, c.name), c.kind);
  }
  for (std::string name : {"missing", "", ".", "..", "../wlp3s0", "brif/vnet0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(link_kind(root, name), LinkKind::Unknown);
  }
}

TEST(Interfaces, ListerReadsKindsUnderItsRoot) {
  // The loopback interface exists everywhere; the fixture says it is a
  // tunnel, and the lister reports what the fixture says.
  testing::TempDir dir;
  make_interface(dir.path(), "lo", {"type=65534\n"});
  auto listed = list_ipv4_interfaces_under(dir.path());
  ASSERT_TRUE(listed.ok());
  bool seen = false;
  for (const auto& i : *listed) {
    if (i.name != "lo") continue;
    seen = true;
    EXPECT_EQ(i.kind, LinkKind::Tunnel);
    EXPECT_EQ(i.address, (Ipv4{127, 0, 0, 1}));
  }
  EXPECT_TRUE(seen);
  // Without a fixture folder for an interface, nothing is known of it.
  auto bare = list_ipv4_interfaces_under(dir.path() / "nowhere");
  ASSERT_TRUE(bare.ok());
  for (const auto& i : *bare) EXPECT_EQ(i.kind, LinkKind::Unknown) << i.name;
}

}  // namespace
}  // namespace vantrel::platform
