// Address ranking: one table of inputs and the reports they give.
#include "lan/addresses.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vantrel::lan::addresses;
using vantrel::platform::Ipv4;
using vantrel::platform::LinkKind;

// One expected ranked row. The note is not stored here; note_for derives it from the rank.
struct Ranked {
  std::string adapter;
  Ipv4 address;
  std::uint8_t rank;
};
// One expected hidden row, with the reason constant that caused it.
struct Hidden {
  std::string adapter;
  Ipv4 address;
  std::string_view reason;
};
struct Case {
  std::string label;
  std::vector<AdapterAddress> input;
  std::vector<Ranked> ranked;
  std::vector<Hidden> hidden;
  std::vector<Ipv4> usable;
  // Set where no rank 0 or 1 address exists and usable falls back to every ranked address.
  bool only_virtual = false;
  // Set where the only address left is link-local, which then appears in usable although it is
  // hidden.
  bool link_local_only = false;
};

// Rank 8 rows carry VPN_NOTE and rank 5 rows carry VIRTUAL_NOTE; ranks 0 and 1 carry none.
std::string note_for(std::uint8_t rank) {
  if (rank == 8) return std::string(VPN_NOTE);
  if (rank == 5) return std::string(VIRTUAL_NOTE);
  return "";
}

TEST(Addresses, ClassifyTable) {
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}, {}},
      {"wifi and wsl",
       {{"Wi-Fi", {192, 168, 1, 20}}, {"vEthernet (WSL)", {172, 20, 16, 1}}},
       {{"Wi-Fi", {192, 168, 1, 20}, 0}, {"vEthernet (WSL)", {172, 20, 16, 1}, 5}},
       {},
       {{192, 168, 1, 20}}},
      {"tailscale range",
       {{"Tailscale", {100, 101, 102, 103}}},
       {},
       {{"Tailscale", {100, 101, 102, 103}, VPN_RANGE_REASON}},
       {}},
      {"vpn only",
       {{"NordLynx", {10, 5, 0, 2}}},
       {{"NordLynx", {10, 5, 0, 2}, 8}},
       {},
       {{10, 5, 0, 2}},
       true},
      {"tap whole word, tun inside a word",
       {{"TAP-Windows Adapter V9", {10, 0, 0, 1}}, {"Tunnel", {10, 0, 0, 2}}},
       {{"Tunnel", {10, 0, 0, 2}, 1}, {"TAP-Windows Adapter V9", {10, 0, 0, 1}, 8}},
       {},
       {{10, 0, 0, 2}}},
      {"vpn before virtual, virtual before preferred",
       {{"OpenVPN Wireless", {10, 1, 0, 1}}, {"vEthernet (Default)", {10, 2, 0, 1}}},
       {{"vEthernet (Default)", {10, 2, 0, 1}, 5}, {"OpenVPN Wireless", {10, 1, 0, 1}, 8}},
       {},
       {{10, 2, 0, 1}, {10, 1, 0, 1}},
       true},
      {"link local alone",
       {{"Ethernet", {169, 254, 10, 5}}},
       {},
       {{"Ethernet", {169, 254, 10, 5}, LINK_LOCAL_REASON}},
       {{169, 254, 10, 5}},
       false,
       true},
      {"link local beside a virtual adapter",
       {{"Ethernet", {169, 254, 10, 5}}, {"Hyper-V", {172, 17, 0, 1}}},
       {{"Hyper-V", {172, 17, 0, 1}, 5}},
       {{"Ethernet", {169, 254, 10, 5}, LINK_LOCAL_REASON}},
       {{172, 17, 0, 1}},
       true},
      {"loopback, zero and public edges",
       {{"lo", {127, 0, 0, 1}},
        {"x", {0, 0, 0, 0}},
        {"a", {100, 63, 0, 1}},
        {"b", {172, 32, 0, 1}},
        {"c", {172, 15, 0, 1}},
        {"d", {192, 169, 0, 1}},
        {"e", {8, 8, 8, 8}},
        {"f", {224, 0, 0, 251}},
        {"g", {100, 128, 0, 1}}},
       {},
       {{"a", {100, 63, 0, 1}, PUBLIC_REASON},
        {"b", {172, 32, 0, 1}, PUBLIC_REASON},
        {"c", {172, 15, 0, 1}, PUBLIC_REASON},
        {"d", {192, 169, 0, 1}, PUBLIC_REASON},
        {"e", {8, 8, 8, 8}, PUBLIC_REASON},
        {"f", {224, 0, 0, 251}, PUBLIC_REASON},
        {"g", {100, 128, 0, 1}, PUBLIC_REASON}},
       {}},
      {"byte order of names",
       {{"Wi-Fi", {10, 0, 0, 3}}, {"ethernet 2", {10, 0, 0, 2}}, {"Ethernet", {10, 0, 0, 1}}},
       {{"Ethernet", {10, 0, 0, 1}, 0},
        {"Wi-Fi", {10, 0, 0, 3}, 0},
        {"ethernet 2", {10, 0, 0, 2}, 0}},
       {},
       {{10, 0, 0, 1}, {10, 0, 0, 3}, {10, 0, 0, 2}}},
      {"same name and address twice",
       {{"Wi-Fi", {192, 168, 1, 20}}, {"Wi-Fi", {192, 168, 1, 20}}},
       {{"Wi-Fi", {192, 168, 1, 20}, 0}, {"Wi-Fi", {192, 168, 1, 20}, 0}},
       {},
       {{192, 168, 1, 20}}},
      {"same address apart stays twice",
       {{"a", {10, 0, 0, 1}}, {"b", {10, 0, 0, 2}}, {"c", {10, 0, 0, 1}}},
       {{"a", {10, 0, 0, 1}, 1}, {"b", {10, 0, 0, 2}, 1}, {"c", {10, 0, 0, 1}, 1}},
       {},
       {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 1}}},
      // Linux names alone, with nothing known of the adapters: tun0 and
      // wg0 have no whole word in the tables, so they rank as ordinary.
      {"linux names",
       {{"wlp2s0", {192, 168, 0, 5}},
        {"docker0", {172, 17, 0, 1}},
        {"tun0", {10, 8, 0, 2}},
        {"wg0", {10, 9, 0, 2}},
        {"eth0", {192, 168, 0, 6}},
        {"virbr0", {192, 168, 122, 1}},
        {"tun", {10, 7, 0, 1}},
        {"ppp0", {10, 6, 0, 1}}},
       {{"eth0", {192, 168, 0, 6}, 0},
        {"tun0", {10, 8, 0, 2}, 1},
        {"virbr0", {192, 168, 122, 1}, 1},
        {"wg0", {10, 9, 0, 2}, 1},
        {"wlp2s0", {192, 168, 0, 5}, 1},
        {"docker0", {172, 17, 0, 1}, 5},
        {"ppp0", {10, 6, 0, 1}, 8},
        {"tun", {10, 7, 0, 1}, 8}},
       {},
       {{192, 168, 0, 6}, {10, 8, 0, 2}, {192, 168, 122, 1}, {10, 9, 0, 2}, {192, 168, 0, 5}}},
      // The same kind of PC with what the lister knows of each adapter: a
      // name no table matches ranks by its kind; a matching name keeps the
      // table's rank (eth0 below, although the lister calls it virtual).
      {"linux adapters by kind",
       {{"virbr0", {192, 168, 122, 1}, LinkKind::Bridge},
        {"br-1a2b3c4d5e6f", {172, 18, 0, 1}, LinkKind::Bridge},
        {"wlp3s0", {192, 168, 1, 20}, LinkKind::Wireless},
        {"tun0", {10, 8, 0, 2}, LinkKind::Tunnel},
        {"wg0", {10, 9, 0, 2}, LinkKind::Tunnel},
        {"enp0s31f6", {192, 168, 1, 21}, LinkKind::Wired},
        {"veth1a2b3c", {10, 200, 0, 1}, LinkKind::Virtual},
        {"docker0", {172, 17, 0, 1}, LinkKind::Bridge},
        {"eth0", {10, 1, 0, 1}, LinkKind::Virtual},
        {"bond0", {192, 168, 1, 22}, LinkKind::Unknown}},
       {{"enp0s31f6", {192, 168, 1, 21}, 0},
        {"eth0", {10, 1, 0, 1}, 0},
        {"wlp3s0", {192, 168, 1, 20}, 0},
        {"bond0", {192, 168, 1, 22}, 1},
        {"br-1a2b3c4d5e6f", {172, 18, 0, 1}, 5},
        {"docker0", {172, 17, 0, 1}, 5},
        {"veth1a2b3c", {10, 200, 0, 1}, 5},
        {"virbr0", {192, 168, 122, 1}, 5},
        {"tun0", {10, 8, 0, 2}, 8},
        {"wg0", {10, 9, 0, 2}, 8}},
       {},
       {{192, 168, 1, 21}, {10, 1, 0, 1}, {192, 168, 1, 20}, {192, 168, 1, 22}}},
      {"a wifi adapter ahead of bridges whose names sort first",
       {{"br-1a2b3c4d5e6f", {172, 18, 0, 1}, LinkKind::Bridge},
        {"lxcbr0", {10, 0, 3, 1}, LinkKind::Bridge},
        {"cni0", {10, 88, 0, 1}, LinkKind::Bridge},
        {"wlp3s0", {192, 168, 1, 20}, LinkKind::Wireless}},
       {{"wlp3s0", {192, 168, 1, 20}, 0},
        {"br-1a2b3c4d5e6f", {172, 18, 0, 1}, 5},
        {"cni0", {10, 88, 0, 1}, 5},
        {"lxcbr0", {10, 0, 3, 1}, 5}},
       {},
       {{192, 168, 1, 20}}},
      {"only virtual links: every address, bridges and veth before the tunnel",
       {{"vt1234a", {10, 100, 5, 1}, LinkKind::Virtual},
        {"tun0", {10, 8, 0, 2}, LinkKind::Tunnel},
        {"virbr0", {192, 168, 122, 1}, LinkKind::Bridge}},
       {{"virbr0", {192, 168, 122, 1}, 5},
        {"vt1234a", {10, 100, 5, 1}, 5},
        {"tun0", {10, 8, 0, 2}, 8}},
       {},
       {{192, 168, 122, 1}, {10, 100, 5, 1}, {10, 8, 0, 2}},
       true},
  };
  // SCOPED_TRACE puts the case label into every failure inside this pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = classify(c.input);
    std::vector<RankedAddress> ranked;
    for (const auto& x : c.ranked)
      ranked.push_back({x.adapter, x.address, note_for(x.rank), x.rank});
    std::vector<HiddenAddress> hidden;
    for (const auto& x : c.hidden) hidden.push_back({x.adapter, x.address, std::string(x.reason)});
    EXPECT_EQ(r.ranked, ranked);
    EXPECT_EQ(r.hidden, hidden);
    // Usable drops a repeat only when the same address comes straight after itself in ranked
    // order: a, b, c with a and c sharing an address keeps it twice.
    EXPECT_EQ(r.usable, c.usable);
    EXPECT_EQ(r.only_virtual, c.only_virtual);
    EXPECT_EQ(r.link_local_only, c.link_local_only);
    // none is checked as exactly usable being empty, for every case.
    EXPECT_EQ(r.none, c.usable.empty());
  }
}

TEST(Addresses, ListerFailureGivesNoAddress) {
  // A lister that fails gives empty lists instead of an error reaching the caller.
  vantrel::lan::InterfaceLister failing = [] {
    return vantrel::Result<std::vector<vantrel::platform::Ipv4Interface>>(
        vantrel::fail("Too many open files"));
  };
  EXPECT_TRUE(list_ipv4(failing).empty());
  EXPECT_TRUE(usable_ipv4(failing).empty());
  // lo is dropped. virbr0 is a bridge at rank 5 and is left out because preferred addresses exist.
  // eth0 ranks by name and wlp3s0 by its Wireless kind, and byte order puts eth0 first.
  vantrel::lan::InterfaceLister fixed = [] {
    return vantrel::Result<std::vector<vantrel::platform::Ipv4Interface>>(
        std::vector<vantrel::platform::Ipv4Interface>{
            {"lo", {127, 0, 0, 1}, {255, 0, 0, 0}},
            {"eth0", {10, 1, 2, 3}, {255, 0, 0, 0}},
            {"virbr0", {192, 168, 122, 1}, {255, 255, 255, 0}, LinkKind::Bridge},
            {"wlp3s0", {192, 168, 1, 20}, {255, 255, 255, 0}, LinkKind::Wireless}});
  };
  // The lister's kinds reach the ranking.
  EXPECT_EQ(usable_ipv4(fixed), (std::vector<Ipv4>{{10, 1, 2, 3}, {192, 168, 1, 20}}));
  // The real lister answers on this machine (loopback at least).
  auto real = vantrel::platform::list_ipv4_interfaces();
  // Runs against the host's own interfaces, so only success and a non-empty list are checked.
  ASSERT_TRUE(real.ok());
  EXPECT_FALSE(real->empty());
}

}  // namespace
