// Opt-in: the world-sized tree of scripts/navdata-tree.sh, named by
// VANTREL_NAVDATA_TREE. Counts and the cycle must equal those of an
// independent reader (count_navdata.py); a few items picked by hand from the
// raw files are checked field by field.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "navdata/navdata.hpp"
#include "support/shell.hpp"

namespace vantrel::navdata {
namespace {

const NavItem* find(const NavData& d, NavKind kind, std::string_view id) {
  for (const auto& item : d.items)
    if (item.kind == kind && item.id == id) return &item;
  return nullptr;
}

TEST(RealData, MatchesAnIndependentReader) {
  const char* tree = std::getenv("VANTREL_NAVDATA_TREE");
  if (!tree || !*tree)
    GTEST_SKIP() << "VANTREL_NAVDATA_TREE is not set; build a tree with scripts/navdata-tree.sh";
  auto loaded = load_files(gather_files(tree));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const NavData& d = *loaded;

  const std::string script = std::string(VANTREL_SOURCE_DIR) + "/tests/navdata/count_navdata.py";
  const std::string text =
      testing::shell_output("/usr/bin/python3 '" + script + "' '" + tree + "'");
  auto expected = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(expected.is_object()) << text;
  EXPECT_EQ(d.airports, expected["airports"].get<std::uint64_t>());
  EXPECT_EQ(d.vors, expected["vors"].get<std::uint64_t>());
  EXPECT_EQ(d.ndbs, expected["ndbs"].get<std::uint64_t>());
  EXPECT_EQ(d.dmes, expected["dmes"].get<std::uint64_t>());
  EXPECT_EQ(d.fixes, expected["fixes"].get<std::uint64_t>());
  EXPECT_EQ(d.airspace_count, expected["airspaces"].get<std::uint64_t>());
  if (expected["cycle"].is_null()) {
    EXPECT_EQ(d.cycle, std::nullopt);
  } else {
    EXPECT_EQ(d.cycle, expected["cycle"].get<std::string>());
  }

  // Picked by hand from the raw files.
  const NavItem* eddf = find(d, NavKind::Apt, "EDDF");
  ASSERT_TRUE(eddf);
  EXPECT_EQ(eddf->name, "Frankfurt am Main");
  EXPECT_EQ(eddf->region, "");
  EXPECT_EQ(eddf->elev_ft, 355);
  // Four runways; 07R/25L (13,090 ft) beats 07C/25C (13,088 ft) and the
  // position is 07C's midpoint, the first runway (no datum rows here).
  EXPECT_EQ(eddf->rwy_ft, 13090u);
  EXPECT_EQ(eddf->rwy_surface, 1);
  EXPECT_DOUBLE_EQ(eddf->lat, (50.03261700 + 50.04512800) / 2);
  EXPECT_DOUBLE_EQ(eddf->lon, (8.53463099 + 8.58698099) / 2);

  // The FRIANT VORTAC: a VOR row and a DME row of the same id 0.0003 nm apart.
  const NavItem* fra = find(d, NavKind::Vor, "FRA");
  ASSERT_TRUE(fra);
  EXPECT_EQ(fra->name, "FRIANT VORTAC");
  EXPECT_DOUBLE_EQ(*fra->freq, 115.6);
  EXPECT_EQ(fra->elev_ft, 2380);
  EXPECT_EQ(fra->region, "ZZ");
  EXPECT_EQ(find(d, NavKind::Dme, "FRA"), nullptr);

  // A Latin-1 byte in a name becomes U+FFFD.
  const NavItem* edrz = find(d, NavKind::Apt, "EDRZ");
  ASSERT_TRUE(edrz);
  EXPECT_EQ(edrz->name,
            "Zweibr\xEF\xBF\xBD"
            "cken");
  EXPECT_EQ(edrz->rwy_ft, 9667u);
  EXPECT_EQ(edrz->rwy_surface, 1);

  std::printf(
      "navdata: %llu airports, %llu VOR, %llu NDB, %llu DME, %llu fixes, %llu airspaces, "
      "cycle %s, %llu ms\n",
      static_cast<unsigned long long>(d.airports), static_cast<unsigned long long>(d.vors),
      static_cast<unsigned long long>(d.ndbs), static_cast<unsigned long long>(d.dmes),
      static_cast<unsigned long long>(d.fixes), static_cast<unsigned long long>(d.airspace_count),
      d.cycle ? d.cycle->c_str() : "none", static_cast<unsigned long long>(d.load_ms));
}

}  // namespace
}  // namespace vantrel::navdata
