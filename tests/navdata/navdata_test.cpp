#include "navdata/navdata.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "navdata/apt.hpp"
#include "support/one_nm.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::navdata {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

const fs::path FIXTURE = fs::path(VANTREL_NAVDATA_FIXTURES) / "xp12";

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  put(p, text);
}

std::map<std::string, const NavItem*> by_id(const NavData& d, NavKind kind) {
  std::map<std::string, const NavItem*> out;
  for (const auto& item : d.items)
    if (item.kind == kind) out[item.id] = &item;
  return out;
}

std::vector<std::string> ids(const NavData& d, NavKind kind) {
  std::vector<std::string> out;
  for (const auto& item : d.items)
    if (item.kind == kind) out.push_back(item.id);
  return out;
}

std::string rwy(const std::string& surface, double lat1, double lon1, double lat2, double lon2) {
  return fmt::format("100 45.00 {} 0 0.25 1 2 1 10 {} {} 0 0 3 12 1 1 28 {} {} 0 0 3 0 1 1",
                     surface, lat1, lon1, lat2, lon2);
}

TEST(NavKind, ExactNamesOnly) {
  EXPECT_EQ(nav_kind_from_name("apt"), NavKind::Apt);
  EXPECT_EQ(nav_kind_from_name("int"), NavKind::Int);
  EXPECT_EQ(nav_kind_from_name("dme"), NavKind::Dme);
  for (const char* bad : {"APT", " apt", "air", "fix", ""})
    EXPECT_EQ(nav_kind_from_name(bad), std::nullopt) << bad;
  EXPECT_EQ(nav_kind_name(NavKind::Ndb), "ndb");
}

TEST(CellKey, RowsColumnsAndSaturation) {
  struct Case {
    double lat, lon;
    std::int32_t key;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0.5, 0.5, 90 * 360 + 180},
      {-90.0, -180.0, 0},
      {90.0, 179.5, 180 * 360 + 359},
      {47.5, 180.0, 137 * 360 + 0},  // 180 shares the column of -180
      {-0.5, -0.5, 89 * 360 + 179},
      {1e300, 1e300, 180 * 360 + (2147483647LL + 180) % 360},  // saturated, no overflow
      {-1e300, -1e300, 0 * 360 + ((-2147483648LL + 180) % 360 + 360) % 360},
      {std::nan(""), inf, 90 * 360 + (2147483647LL + 180) % 360},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_key(c.lat, c.lon), c.key) << c.lat << " " << c.lon;
}

TEST(RoundElevation, HalfAwayFromZeroSaturatedNanZero) {
  EXPECT_EQ(round_elevation(400.5), 401);
  EXPECT_EQ(round_elevation(-400.5), -401);
  EXPECT_EQ(round_elevation(1e12), INT32_MAX);
  EXPECT_EQ(round_elevation(-1e12), INT32_MIN);
  EXPECT_EQ(round_elevation(std::nan("")), 0);
}

TEST(DataCycle, MarkerDigitsFirstFourLines) {
  struct Case {
    std::string text;
    std::optional<std::string> cycle;
  };
  const std::vector<Case> cases = {
      {"I\n1150 Version - data cycle 2403, build 2024\n", "2403"},
      {"I\r\n1150 - data cycle 2403\r\n", "2403"},
      {"data cycle x\ndata cycle 1\n", "1"},            // no digit: the next line is tried
      {"data cycle  2403\n", std::nullopt},             // a second blank is not a digit
      {"a\nb\nc\nd\ndata cycle 2403\n", std::nullopt},  // line 5 is not searched
      {"a\nb\nc\ndata cycle 2403", "2403"},
      {"data cycle 24data cycle 03\n", "24"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_cycle(c.text), c.cycle) << c.text;
}

// The hand-written tree: packs, global airports (CRLF, Latin-1 header and
// name), Custom Data over default data, navaids, fixes and airspaces.
TEST(LoadFiles, FixtureTree) {
  NavFiles files = gather_files(FIXTURE);
  ASSERT_EQ(files.apt_files.size(), 3u);
  EXPECT_EQ(files.apt_files[0], FIXTURE / "Custom Scenery/LSZH Pack/Earth nav data/apt.dat");
  EXPECT_EQ(files.apt_files[1], FIXTURE / "Global Scenery/Global Airports/Earth nav data/apt.dat");
  EXPECT_EQ(files.apt_files[2], FIXTURE / "Custom Scenery/Late Pack/Earth nav data/apt.dat");
  EXPECT_EQ(files.nav, FIXTURE / "Custom Data/earth_nav.dat");
  EXPECT_EQ(files.fix, FIXTURE / "Resources/default data/earth_fix.dat");
  EXPECT_EQ(files.airspace, FIXTURE / "Resources/default data/airspaces/airspace.txt");

  auto loaded = load_files(files);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const NavData& d = *loaded;
  EXPECT_EQ(d.cycle, "2404");  // the fix file's cycle wins over the nav file's
  EXPECT_THAT(ids(d, NavKind::Apt), ::testing::ElementsAre("LSZH", "LSZB", "NONM", "DUPE", "EQUL",
                                                           "DLAT", "BOTH", "NOEL", "LAST", "LATE"));
  EXPECT_THAT(ids(d, NavKind::Vor), ::testing::ElementsAre("KLO", "TST"));
  EXPECT_THAT(ids(d, NavKind::Ndb), ::testing::ElementsAre("ZH"));
  EXPECT_THAT(ids(d, NavKind::Dme), ::testing::ElementsAre("TST", "OTH", "ABC"));
  EXPECT_THAT(ids(d, NavKind::Int), ::testing::ElementsAre("RILAX", "AMIKI", "POLE1"));
  EXPECT_EQ(d.airports, 10u);
  EXPECT_EQ(d.vors, 2u);
  EXPECT_EQ(d.ndbs, 1u);
  EXPECT_EQ(d.dmes, 3u);
  EXPECT_EQ(d.fixes, 3u);
  EXPECT_EQ(d.airspace_count, 3u);
  // Items come kind by kind: airports, VORs, NDBs, DMEs, fixes.
  for (std::size_t i = 1; i < d.items.size(); ++i) EXPECT_LE(d.items[i - 1].kind, d.items[i].kind);

  auto apt = by_id(d, NavKind::Apt);
  const NavItem& zh = *apt["LSZH"];  // the pack's copy, listed before the global airports
  EXPECT_EQ(zh.name, "Zurich");
  EXPECT_EQ(zh.region, "LS");
  EXPECT_DOUBLE_EQ(zh.lat, 47.458056);
  EXPECT_EQ(zh.elev_ft, 1416);

  const NavItem& be = *apt["LSZB"];
  EXPECT_EQ(be.name, "Bern-Belp \xEF\xBF\xBDt\xEF\xBF\xBD");  // Latin-1 bytes replaced
  EXPECT_EQ(be.region, "LS");  // a later region row without a value changes nothing
  EXPECT_DOUBLE_EQ(be.lat, (46.91 + 46.916) / 2);  // no datum: the first runway's midpoint
  EXPECT_DOUBLE_EQ(be.lon, (7.49 + 7.51) / 2);
  EXPECT_EQ(be.rwy_surface, 2);  // the longer of the two runways
  EXPECT_EQ(be.rwy_ft, static_cast<std::uint32_t>(
                           std::round(distance_nm(46.91, 7.49, 46.916, 7.51) * 6076.11549)));

  EXPECT_EQ(apt["NONM"]->name, std::nullopt);  // exactly 5 fields
  EXPECT_EQ(apt["NONM"]->rwy_surface, 3);
  EXPECT_EQ(apt["NONM"]->rwy_ft, static_cast<std::uint32_t>(
                                     std::round(distance_nm(46.0, 7.0, 46.02, 7.0) * 6076.11549)));
  // A runway after a 4-field airport row, a seaplane base or a heliport
  // lands on no airport.
  EXPECT_DOUBLE_EQ(apt["NONM"]->lat, 46.01);

  const NavItem& dupe = *apt["DUPE"];  // the first DUPE had no position
  EXPECT_EQ(dupe.name, "Kept later");
  EXPECT_DOUBLE_EQ(dupe.lat, 44.005);  // the water runway set neither position
  EXPECT_EQ(dupe.rwy_surface, 2);      // surface "+2"

  const NavItem& equl = *apt["EQUL"];
  EXPECT_EQ(equl.rwy_surface, 5);         // equal lengths: the first runway stays
  EXPECT_EQ(equl.elev_ft, 2);             // elevation "+2"
  EXPECT_EQ(equl.name, "Equal runways");  // the global copy, not the late pack's

  EXPECT_DOUBLE_EQ(apt["DLAT"]->lat, 42.01);  // datum_lat alone is not a position
  EXPECT_DOUBLE_EQ(apt["BOTH"]->lat, 40.5);
  EXPECT_DOUBLE_EQ(apt["BOTH"]->lon, -70.5);  // the later datum_lon row wins
  EXPECT_EQ(apt["BOTH"]->elev_ft, 401);
  EXPECT_EQ(apt["NOEL"]->elev_ft, std::nullopt);
  EXPECT_EQ(apt["NOEL"]->rwy_surface, 99);
  EXPECT_EQ(apt["LAST"]->elev_ft, -401);
  EXPECT_DOUBLE_EQ(apt["LAST"]->lat, 39.005);  // the last line has no line feed
  EXPECT_EQ(apt["LATE"]->apt_type, std::nullopt);

  auto vor = by_id(d, NavKind::Vor);
  EXPECT_DOUBLE_EQ(*vor["KLO"]->freq, 116.3);
  EXPECT_EQ(vor["KLO"]->name, "KLOTEN VOR-DME");
  EXPECT_EQ(vor["KLO"]->elev_ft, 1404);
  EXPECT_EQ(vor["KLO"]->region, "LS");
  EXPECT_DOUBLE_EQ(*by_id(d, NavKind::Ndb)["ZH"]->freq, 344.0);
  auto dme = by_id(d, NavKind::Dme);
  EXPECT_EQ(dme["TST"]->name, "TEST DME ONE");  // 1.0 nm from its VOR; the 0.5 nm one is gone
  EXPECT_EQ(dme["OTH"]->name, std::nullopt);    // type 13, exactly 10 fields
  auto fix = by_id(d, NavKind::Int);
  EXPECT_EQ(fix["RILAX"]->region, "LS");
  EXPECT_EQ(fix["RILAX"]->name, std::nullopt);
  EXPECT_EQ(fix["RILAX"]->elev_ft, std::nullopt);

  // Every item sits in exactly one cell, indices increasing.
  std::size_t total = 0;
  for (std::int32_t k = 0; k < GRID_CELLS; ++k) {
    auto cell = d.cell(k);
    total += cell.size();
    for (std::size_t i = 0; i < cell.size(); ++i) {
      EXPECT_EQ(cell_key(d.items[cell[i]].lat, d.items[cell[i]].lon), k);
      if (i > 0) {
        EXPECT_LT(cell[i - 1], cell[i]);
      }
    }
  }
  EXPECT_EQ(total, d.items.size());
  // The fix at exactly 90 north lies in row 90.
  EXPECT_EQ(cell_key(90.0, 0.0), 180 * 360 + 180);
  EXPECT_EQ(d.cell(cell_key(90.0, 0.0)).size(), 1u);
}

TEST(GatherFiles, SceneryPacksTable) {
  struct Case {
    const char* what;
    std::optional<std::string> ini;  // none: no scenery_packs.ini
    std::vector<std::string> expected;
  };
  TempDir outside;
  const std::string abs_pack = (outside / "Abs Pack").string();
  write(outside / "Abs Pack" / "Earth nav data" / "apt.dat", "");
  const std::vector<Case> cases = {
      {"no ini: the global file alone", std::nullopt, {"global"}},
      {"pack, marker twice, other, disabled",
       "SCENERY_PACK Custom Scenery/A/\nSCENERY_PACK *GLOBAL_AIRPORTS*\n"
       "SCENERY_PACK_DISABLED Custom Scenery/B/\nSCENERY_PACK *OTHER*\n"
       "SCENERY_PACK *GLOBAL_AIRPORTS*\nSCENERY_PACK Custom Scenery/B/\n",
       {"A", "global", "B"}},
      {"no marker: the global file last",
       "SCENERY_PACK Custom Scenery/B/\r\nSCENERY_PACK Custom Scenery/A/\r\n",
       {"B", "A", "global"}},
      {"absolute path, trims, short lines",
       "  SCENERY_PACK   " + abs_pack +
           "/ \t\nSCENERY_PACK\nSCENERY_PACK \n"
           "SCENERY_PACK *GLOBAL_AIRPORTS*\xC2\xA0\n",
       {"Abs", "global"}},
      {"a pack without apt.dat and a missing pack",
       "SCENERY_PACK Custom Scenery/C/\nSCENERY_PACK Custom Scenery/Missing/\n",
       {"global"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path global =
        root / "Global Scenery" / "Global Airports" / "Earth nav data" / "apt.dat";
    write(global, "");
    write(root / "Custom Scenery" / "A" / "Earth nav data" / "apt.dat", "");
    write(root / "Custom Scenery" / "B" / "Earth nav data" / "apt.dat", "");
    fs::create_directories(root / "Custom Scenery" / "C");
    if (c.ini) write(root / "Custom Scenery" / "scenery_packs.ini", *c.ini);
    std::vector<std::string> got;
    for (const auto& p : gather_files(root.path()).apt_files) {
      if (p == global)
        got.push_back("global");
      else if (p.string().starts_with(abs_pack))
        got.push_back("Abs");
      else
        got.push_back(p.parent_path().parent_path().filename().string());
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(GatherFiles, CustomDataOverDefaultDataFileByFile) {
  TempDir root;
  write(root / "Custom Data" / "earth_fix.dat", "");
  write(root / "Resources" / "default data" / "earth_fix.dat", "");
  write(root / "Resources" / "default data" / "earth_nav.dat", "");
  fs::create_directories(root / "Custom Data" / "earth_nav.dat");  // a folder is no file
  NavFiles f = gather_files(root.path());
  EXPECT_EQ(f.fix, root / "Custom Data" / "earth_fix.dat");
  EXPECT_EQ(f.nav, root / "Resources" / "default data" / "earth_nav.dat");
  EXPECT_EQ(f.aptmeta, std::nullopt);
  EXPECT_EQ(f.airspace, std::nullopt);
  EXPECT_TRUE(f.apt_files.empty());
}

TEST(LoadFiles, NavOnlyAndAptmetaAirports) {
  TempDir root;
  write(root / "Resources" / "default data" / "earth_nav.dat",
        "I\n1150 Version - data cycle 2313\n\n3 47 8 1500 11000 130 0 ONE ENRT LS ONE\n99\n");
  auto only_nav = load_files(gather_files(root.path()));
  ASSERT_TRUE(only_nav) << only_nav.error().message;
  EXPECT_EQ(only_nav->airports, 0u);
  EXPECT_EQ(only_nav->vors, 1u);
  EXPECT_EQ(only_nav->cycle, "2313");

  // Without apt.dat the metadata file's rows are the airports.
  write(root / "Resources" / "default data" / "earth_aptmeta.dat",
        "I\n1100 Version - data cycle 2201\n\n"
        "LSZH LS 47.458 8.548 1416.5 L 1 0\n"
        "LSZB LS 46.91 7.49 abc S\n"
        "SHRT LS 1 1 1\n"
        "FAR LS 91 1 1 L\n"
        "NOLT LS x 1 1 L\n");
  auto meta = load_files(gather_files(root.path()));
  ASSERT_TRUE(meta) << meta.error().message;
  EXPECT_EQ(meta->cycle, "2313");  // the nav file is read later and wins
  auto apt = by_id(*meta, NavKind::Apt);
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_EQ(apt["LSZH"]->apt_type, U'L');
  EXPECT_EQ(apt["LSZH"]->elev_ft, 1417);
  EXPECT_EQ(apt["LSZH"]->region, "LS");
  EXPECT_EQ(apt["LSZB"]->elev_ft, std::nullopt);
  EXPECT_EQ(apt["LSZB"]->name, std::nullopt);

  // With an apt.dat the metadata file gives only the cycle.
  write(root / "Global Scenery" / "Global Airports" / "Earth nav data" / "apt.dat",
        "1 10 0 0 XXXX\n1302 datum_lat 1\n1302 datum_lon 2\n");
  auto both = load_files(gather_files(root.path()));
  ASSERT_TRUE(both);
  EXPECT_THAT(ids(*both, NavKind::Apt), ::testing::ElementsAre("XXXX"));
}

TEST(LoadFiles, Failures) {
  EXPECT_EQ(load_files(NavFiles{}).error().message, "no navigation data files found");

  TempDir root;
  NavFiles dir;
  dir.fix = root.path();
  EXPECT_EQ(load_files(dir).error().message,
            "could not read " + root.path().string() + ": Is a directory");
  NavFiles apt_dir;
  apt_dir.apt_files.push_back(root.path());
  EXPECT_EQ(load_files(apt_dir).error().message,
            "could not read " + root.path().string() + ": Is a directory");
  NavFiles missing;
  missing.nav = root / "gone.dat";
  EXPECT_EQ(load_files(missing).error().message,
            "could not read " + (root / "gone.dat").string() + ": No such file or directory");

  // Through gathering: a data file whose read fails part-way in the kernel.
  fs::create_directories(root / "Custom Data");
  fs::create_symlink("/proc/self/mem", root / "Custom Data" / "earth_fix.dat");
  write(root / "Resources" / "default data" / "earth_nav.dat", "3 47 8 1 11000 1 0 A ENRT LS\n");
  auto failed = load_files(gather_files(root.path()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "could not read " +
                                        (root / "Custom Data" / "earth_fix.dat").string() +
                                        ": Input/output error");
}

TEST(LoadFiles, AptKeptLineAcrossTheBufferBoundary) {
  // Lines whose first token is not kept are skipped unread; a kept line cut
  // by the 1 MiB buffer is joined in the carry, also when the cut falls
  // inside its first token.
  constexpr std::size_t MIB = 1 << 20;
  for (std::size_t cut : {0u, 1u, 2u, 3u, 5u, 30u}) {
    TempDir root;
    std::string text = "1 10 0 0 AAAA First\n1302 datum_lat 1\n1302 datum_lon 2\n";
    const std::string kept = "1302 region_code XY\n";
    // Pad with skipped lines so that `kept` starts `cut` bytes before the
    // boundary; the padding ends with a line feed just before it.
    const std::size_t target = MIB - cut;
    while (text.size() + 100 < target) text += "110 2 0.25 150.00 A2 Taxiway padding\n";
    const std::size_t fill = target - text.size() - 1;
    text += std::string(fill, 'x').replace(0, 4, "111 ") + "\n";
    ASSERT_EQ(text.size(), target);
    text += kept;
    text += "1 20 0 0 BBBB\n" + rwy("1", 3, 4, 3.1, 4);  // no final line feed
    write(root / "apt.dat", text);
    NavFiles f;
    f.apt_files.push_back(root / "apt.dat");
    auto d = load_files(f);
    ASSERT_TRUE(d) << d.error().message;
    auto apt = by_id(*d, NavKind::Apt);
    ASSERT_EQ(apt.size(), 2u) << cut;
    EXPECT_EQ(apt["AAAA"]->region, "XY") << cut;
    EXPECT_DOUBLE_EQ(apt["BBBB"]->lat, 3.05) << cut;
  }
}

TEST(LoadFiles, LongTokensAndUnterminatedLines) {
  TempDir root;
  // A skipped line longer than the buffer, then a kept one.
  std::string text = "1000 " + std::string(3 << 20, 'y') + "\n";
  text += std::string(2 << 20, 'z') + "\n";  // one token longer than the buffer
  text += "1 5 0 0 CCCC\n1302 datum_lat 5\n1302 datum_lon 6\n1";  // a last "1" row of 1 field
  write(root / "apt.dat", text);
  NavFiles f;
  f.apt_files.push_back(root / "apt.dat");
  auto d = load_files(f);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_THAT(ids(*d, NavKind::Apt), ::testing::ElementsAre("CCCC"));
}

TEST(AirportBuilder, FinishRules) {
  std::unordered_set<std::string> taken;
  apt::AirportBuilder none;
  none.item.id = "NONE";
  EXPECT_FALSE(std::move(none).finish(taken));
  EXPECT_FALSE(taken.contains("NONE"));  // a dropped airport takes no id

  apt::AirportBuilder far;
  far.item.id = "FAR";
  far.datum_lat = 10.0;
  far.datum_lon = 180.5;
  EXPECT_FALSE(std::move(far).finish(taken));

  apt::AirportBuilder huge;
  huge.item.id = "HUGE";
  huge.first_runway_mid = airspace::Point{1, 2};
  huge.longest_ft = 1e20;
  huge.longest_surface = 1;
  auto item = std::move(huge).finish(taken);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->rwy_ft, UINT32_MAX);
  EXPECT_EQ(item->rwy_surface, 1);
  EXPECT_TRUE(taken.contains("HUGE"));

  apt::AirportBuilder again;
  again.item.id = "HUGE";
  again.first_runway_mid = airspace::Point{1, 2};
  EXPECT_FALSE(std::move(again).finish(taken));
}

// earth_nav.dat rows outside the world are no navaids; fixes are taken as
// written, whatever their position.
TEST(LoadFiles, NavRowsOutsideTheWorldSkippedFixRowsKept) {
  TempDir root;
  write(root / "earth_nav.dat",
        "3 90 180 1e300 11000 1 0 N180 ENRT XX\n"
        "2 -90 -180 0 344 1 0 S180 ENRT XX\n"
        "12 0 0 0 11000 1 0 ZERO ENRT XX\n"
        "3 1e300 -1e300 0 11000 1 0 BIG ENRT XX\n"
        "3 90.000000000001 0 0 11000 1 0 LAT ENRT XX\n"
        "2 0 -180.00000000001 0 344 1 0 LON ENRT XX\n"
        "12 100 0 0 11000 1 0 PAST ENRT XX\n"
        "13 0 540 0 11000 1 0 TURN ENRT XX\n"
        "3 nan 0 0 11000 1 0 NAN ENRT XX\n"
        "12 0 -inf 0 11000 1 0 INF ENRT XX\n");
  write(root / "earth_fix.dat", "nan inf NANF ENRT XX\n1e300 540 BIGF ENRT XX\n");
  NavFiles f;
  f.nav = root / "earth_nav.dat";
  f.fix = root / "earth_fix.dat";
  auto d = load_files(f);
  ASSERT_TRUE(d) << d.error().message;
  std::vector<std::string> all;
  for (const auto& item : d->items) all.push_back(item.id);
  EXPECT_THAT(all, ::testing::ElementsAre("N180", "S180", "ZERO", "NANF", "BIGF"));
  EXPECT_EQ(d->items[0].elev_ft, INT32_MAX);
}

// One VOR or DME row of a crafted earth_nav.dat, its position written so it
// reads back as the same double; rows are named "R" and their place.
struct NavRow {
  bool vor;
  std::string id;
  double lat, lon;
};

std::vector<std::string> kept_dmes(const std::vector<NavRow>& rows) {
  TempDir root;
  std::string text = "I\n1100 Version\n";
  for (std::size_t i = 0; i < rows.size(); ++i)
    text += fmt::format("{} {} {} 0 11000 130 0.000 {} ENRT XX R{}\n", rows[i].vor ? 3 : 12,
                        rows[i].lat, rows[i].lon, rows[i].id, i);
  write(root / "earth_nav.dat", text + "99\n");
  NavFiles f;
  f.nav = root / "earth_nav.dat";
  auto d = load_files(f);
  std::vector<std::string> out;
  if (!d) {
    ADD_FAILURE() << d.error().message;
    return out;
  }
  for (const auto& item : d->items)
    if (item.kind == NavKind::Dme) out.push_back(item.name.value_or(""));
  return out;
}

bool in_world(const NavRow& r) {
  return std::fabs(r.lat) <= 90 && std::fabs(r.lon) <= 180;
}

// The rule measured on every pair: rows outside the world are no navaids;
// of the others, a DME goes when a VOR of its identifier lies below 1 nm of
// it.
std::vector<std::string> kept_by_every_pair(const std::vector<NavRow>& rows) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].vor || !in_world(rows[i])) continue;
    bool paired = false;
    for (const auto& v : rows)
      if (v.vor && in_world(v) && v.id == rows[i].id &&
          distance_nm(rows[i].lat, rows[i].lon, v.lat, v.lon) < 1.0)
        paired = true;
    if (!paired) out.push_back(fmt::format("R{}", i));
  }
  return out;
}

using testing::one_nm_north;

TEST(DmeFilter, PairsBelowOneNauticalMile) {
  const double nan = std::nan(""), inf = HUGE_VAL;
  const double edge = one_nm_north(47.2, 8.2);
  struct Case {
    const char* what;
    std::vector<NavRow> rows;
    std::vector<std::string> kept;
  } cases[] = {
      {"0.5 nm goes, the 1 nm edge is strict",
       {{true, "A", 47.2, 8.2},
        {false, "A", 47.2 + 0.5 / 60, 8.2},
        {false, "A", edge, 8.2},
        {false, "A", std::nextafter(edge, 90.0), 8.2}},
       {"R3"}},
      {"several VORs of one identifier; another identifier's VOR does not count",
       {{true, "B", 10, 10},
        {true, "B", 50, 50},
        {true, "C", 30, 30},
        {false, "B", 50.005, 50},
        {false, "B", 30, 30},
        {false, "C", 10, 10}},
       {"R4", "R5"}},
      {"file order kept; DMEs on the VOR and on each other",
       {{false, "E", 1, 1},
        {false, "E", 0, 0},
        {false, "E", 1, 1},
        {false, "E", 0, 0},
        {true, "E", 0, 0},
        {true, "E", 0, 0}},
       {"R0", "R2"}},
      {"rows repeated to the bit",
       {{true, "T", 47.2, 8.2},
        {true, "T", 47.2, 8.2},
        {false, "T", 47.217, 8.2},
        {false, "T", 47.2 + 0.5 / 60, 8.2},
        {false, "T", 47.217, 8.2},
        {false, "T", 47.2 + 0.5 / 60, 8.2},
        {true, "T", 47.2, 8.2}},
       {"R2", "R4"}},
      {"at the poles",
       {{true, "P", 90, 0},
        {false, "P", 89.995, 137},
        {false, "P", 89.98, -20},
        {true, "S", -90, 10},
        {false, "S", -89.999, -170}},
       {"R2"}},
      {"across the antimeridian; 180 and -180 are one meridian",
       {{true, "Q", 0, 179.999},
        {false, "Q", 0, -179.9995},
        {true, "W", 10, 180},
        {false, "W", 10, -180},
        {false, "W", 10, 179.98},
        {false, "W", 10.01, -179.999}},
       {"R4"}},
      {"rows outside the world are no navaids and pair with nothing",
       {{true, "R", 100, 0},
        {false, "R", 80, 180},
        {false, "R", 100, 0},
        {true, "F", 2e6, 5},
        {false, "F", 2e6, 5.001},
        {true, "G", 1, 1},
        {false, "G", 1, 1 + 360 * 1e7},
        {false, "G", 1, 1}},
       {"R1"}},
      {"a coordinate that is not finite is no navaid",
       {{true, "N", nan, 0},
        {false, "N", nan, 0},
        {true, "M", 0, 0},
        {false, "M", 0, inf},
        {false, "M", -inf, 0},
        {false, "M", 0, 0},
        {false, "M", 0, 0.02}},
       {"R6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kept_dmes(c.rows), c.kept) << c.what;
    EXPECT_EQ(kept_by_every_pair(c.rows), c.kept) << c.what;
  }
}

// Random small files near the places where the filter could go wrong (edges
// of 1 nm, poles, the antimeridian, the edges of the world and far beyond
// them, non-finite coordinates, crowds of VORs of one identifier a hair
// apart): the same DMEs as measuring every pair.
TEST(DmeFilter, SameAsEveryPairOnRandomFiles) {
  std::mt19937_64 rng(20261213);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<>(a, b)(rng); };
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::vector<std::pair<double, double>> bases = {
      {47.2, 8.2},     {89.9999, 0},   {-90, 45},         {0, 180},      {0, -179.9999},
      {100, 30},       {-271, -10},    {45, 900},         {45, -1e5},    {1e7, 3},
      {3, 2e6},        {1e300, 1},     {std::nan(""), 1}, {1, HUGE_VAL}, {60, 10},
      {-9.9e5, 9.9e5}, {-33.9, 151.2}, {90, 180},         {-90, -180},   {89.97, -179.97}};
  const char* ids[] = {"A", "B", "C"};
  for (int trial = 0; trial < 300; ++trial) {
    const auto [blat, blon] = bases[pick(bases.size())];
    // One trial in three is a crowd: many VORs within a millionth of a
    // degree, so every DME near one is near all of them.
    const bool crowd = pick(3) == 0;
    const double spread = crowd ? 1e-6 : 0.05;
    std::vector<NavRow> vors;
    for (std::size_t i = pick(crowd ? 40 : 8); i > 0; --i)
      vors.push_back(
          {true, ids[pick(3)], blat + uniform(-spread, spread), blon + uniform(-spread, spread)});
    std::vector<NavRow> rows = vors;
    for (std::size_t i = 1 + pick(10); i > 0; --i) {
      NavRow d{false, ids[pick(3)], blat + uniform(-0.05, 0.05), blon + uniform(-0.05, 0.05)};
      if (!vors.empty() && pick(3) != 0) {
        // Beside a VOR: on it, on the 1 nm edge to its north (either side),
        // just over 1 nm away, or a short way off in any direction.
        const NavRow& v = vors[pick(vors.size())];
        d.id = v.id;
        d.lat = v.lat, d.lon = v.lon;
        switch (pick(5)) {
          case 0:
            break;
          case 1:
            d.lat = one_nm_north(v.lat, v.lon);
            break;
          case 2:
            d.lat = std::nextafter(one_nm_north(v.lat, v.lon), HUGE_VAL);
            break;
          case 3:
            d.lat = one_nm_north(v.lat, v.lon) + uniform(0, 1e-5);
            d.lon += uniform(-1e-5, 1e-5);
            break;
          default:
            d.lat += uniform(-0.03, 0.03), d.lon += uniform(-0.03, 0.03);
        }
      }
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(pick(rows.size() + 1)), d);
    }
    ASSERT_EQ(kept_dmes(rows), kept_by_every_pair(rows)) << "trial " << trial;
  }
}

std::vector<NavItem> navaids(NavKind kind, const std::vector<std::pair<double, double>>& at) {
  std::vector<NavItem> out;
  for (const auto& [lat, lon] : at) {
    NavItem item;
    item.kind = kind;
    item.id = "SHR";
    item.lat = lat, item.lon = lon;
    out.push_back(std::move(item));
  }
  return out;
}

// However the VORs of one identifier crowd around its DMEs, each DME looks at
// a few of them, not at all of them.
TEST(DmeFilter, EachDmeLooksAtAFewVors) {
  constexpr int N = 3000;
  constexpr double NM = 1.0 / 60;
  constexpr double PI = 3.141592653589793;
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> vors, dmes;
    std::size_t kept;
  } cases[] = {
      {"a crowd of VORs, DMEs in a row just over 1 nm north", {}, {}, N},
      {"a crowd of VORs, DMEs among them", {}, {}, 0},
      {"a ring of VORs 1.01 nm around the DMEs", {}, {}, N},
      {"a 2 nm lattice, DMEs in its squares and beside its VORs", {}, {}, N / 2},
      // Every VOR within the bound's margin of every DME, none below 1 nm.
      {"VORs a hair apart, DMEs 1 nm + 2 micrometres north of them", {}, {}, N},
      {"VORs a hair apart, DMEs just past the 1 nm edge north of them", {}, {}, N},
      {"VORs a hair apart, DMEs 1 nm - 2 micrometres north of them", {}, {}, 0},
  };
  // 2 micrometres in degrees of latitude.
  const double UM2 = 2e-6 / 1852 / 60;
  const double edge = one_nm_north(40, 5);
  for (int i = 0; i < N; ++i) {
    cases[0].vors.emplace_back(40 + i * 1e-9, 5 + (i % 7) * 1e-9);
    cases[0].dmes.emplace_back(40 + N * 1e-9 + 1.001 * NM, 5 + i * 1e-7);
    cases[1].vors = cases[0].vors;
    cases[1].dmes.emplace_back(40 + (N - i) * 1e-9, 5 + (i % 5) * 1e-9);
    const double a = 2 * PI * i / N;
    cases[2].vors.emplace_back(40 + 1.01 * NM * std::sin(a),
                               5 + 1.01 * NM * std::cos(a) / std::cos(40 * PI / 180));
    cases[2].dmes.emplace_back(40 + i * 1e-9, 5 - i * 1e-9);
    cases[3].vors.emplace_back(40 + (i / 60) * 2 * NM, 5 + (i % 60) * 2 * NM);
    cases[3].dmes.emplace_back(40 + ((i / 60) * 2 + (i % 2 ? 1.0 : 0.3)) * NM,
                               5 + ((i % 60) * 2 + i % 2) * NM);
    for (auto& c : {&cases[4], &cases[5], &cases[6]}) c->vors.emplace_back(40, 5 + i * 1e-15);
    cases[4].dmes.emplace_back(edge + UM2, 5 + i * 1e-15);
    cases[5].dmes.emplace_back(std::nextafter(edge, 90.0), 5 + i * 1e-15);
    cases[6].dmes.emplace_back(edge - UM2, 5 + i * 1e-15);
  }
  for (const auto& c : cases) {
    std::uint64_t looked = 0;
    auto kept = detail::drop_paired_dmes(navaids(NavKind::Vor, c.vors),
                                         navaids(NavKind::Dme, c.dmes), &looked);
    EXPECT_EQ(kept.size(), c.kept) << c.what;
    EXPECT_LE(looked, 64u * N) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::navdata
