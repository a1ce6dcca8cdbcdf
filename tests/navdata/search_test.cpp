/*
 * Tests the nearest-item and nearby-airspace searches on small NavData sets built in the test.
 * Fixed tables cover the antimeridian, the poles, the inclusive radius, kind filters, non-finite
 * positions and the caps. reference() repeats the search in plain steps. The random tests then
 * require nearest_items to return exactly its items, in its order, with exact distances. The
 * airspace tests check the distance order, the cap of 40, the flag that asks for airspaces and the
 * box prefilter.
 */
#include "navdata/search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace vantrel::navdata {
namespace {

// Only kind, id and position are set; every other field keeps its default.
NavItem item(NavKind kind, std::string id, double lat, double lon) {
  NavItem i;
  i.kind = kind;
  i.id = std::move(id);
  i.lat = lat;
  i.lon = lon;
  return i;
}

// index() runs last, after items and airspaces are in place, because the cells that reference()
// walks hold indices into d.items.
NavData make(std::vector<NavItem> items, std::vector<airspace::Airspace> airspaces = {}) {
  NavData d;
  // Items in kind order, as the loader lists them.
  std::stable_sort(items.begin(), items.end(),
                   [](const NavItem& a, const NavItem& b) { return a.kind < b.kind; });
  d.items = std::move(items);
  d.airspaces = std::move(airspaces);
  d.index();
  return d;
}

// The last flag asks for airspaces; airspaces_near returns nothing without it.
NearQuery query(double lat, double lon, double nm, std::vector<NavKind> kinds, bool air = false) {
  return NearQuery{lat, lon, nm, std::move(kinds), air};
}

const std::vector<NavKind> ALL = {NavKind::Apt, NavKind::Vor, NavKind::Ndb, NavKind::Dme,
                                  NavKind::Int};

std::vector<std::string> hit_ids(const std::vector<ItemHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.item->id);
  return out;
}

// Crossing the antimeridian eastward from 179.9 E to 179.9 W is still due east. A target a hair
// west of due north must still give a bearing within 0 to 360.
TEST(Bearing, CardinalDirectionsAndRange) {
  EXPECT_NEAR(bearing_deg(0, 0, 1, 0), 0.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 0, 0, 1), 90.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 0, -1, 0), 180.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 0, 0, -1), 270.0, 1e-9);
  EXPECT_NEAR(bearing_deg(0, 179.9, 0, -179.9), 90.0, 1e-9);
  const double b = bearing_deg(0, 0, 1, -1e-13);
  EXPECT_GE(b, 0.0);
  EXPECT_LE(b, 360.0);
}

TEST(NearestItems, GeometryTable) {
  struct Case {
    const char* what;
    std::vector<NavItem> items;
    NearQuery q;
    std::vector<std::string> expected;
  };
  // The radius is built to equal the distance to AT, one degree due north of the query. AT
  // therefore tests the inclusive bound, and OUT lies just beyond it.
  const double one_deg_nm = 6880.13 * std::asin(std::sin(0.5 * M_PI / 180));
  const std::vector<Case> cases = {
      {"across the antimeridian",
       {item(NavKind::Apt, "W", 0, -179.9), item(NavKind::Apt, "E", 0, 179.95),
        item(NavKind::Apt, "FAR", 0, 178)},
       query(0, 179.9, 60, ALL),
       {"E", "W"}},
      {"near the pole every column is visited",
       {item(NavKind::Int, "A", 89.5, 0), item(NavKind::Int, "B", 89.5, 180),
        item(NavKind::Int, "C", 89.5, -90), item(NavKind::Int, "POLE", 90, 0)},
       query(89.9, 0, 60, ALL),
       {"A", "C", "B"}},  // the item at exactly 90 N lies in row 90, never visited
      {"an item exactly at the radius is in",
       {item(NavKind::Vor, "AT", 1, 0), item(NavKind::Vor, "OUT", 1.0001, 0)},
       query(0, 0, one_deg_nm, ALL),
       {"AT"}},
      {"only the asked kinds",
       {item(NavKind::Apt, "APT", 0, 0.1), item(NavKind::Dme, "DME", 0, 0.2),
        item(NavKind::Int, "FIX", 0, 0.3)},
       query(0, 0, 60, {NavKind::Dme, NavKind::Int}),
       {"DME", "FIX"}},
      {"equal distances keep the visit order (south to north, west to east)",
       {item(NavKind::Ndb, "N", 0.5, 0), item(NavKind::Apt, "S", -0.5, 0),
        item(NavKind::Vor, "E", 0, 0.5), item(NavKind::Int, "W", 0, -0.5)},
       query(0, 0, 60, ALL),
       {"S", "W", "E", "N"}},
      {"no kinds, no items", {item(NavKind::Apt, "A", 0, 0)}, query(0, 0, 60, {}), {}},
      {"a non-finite position finds nothing",
       {item(NavKind::Apt, "A", 0, 0)},
       query(std::nan(""), 0, 60, ALL),
       {}},
  };
  // Each case builds its own NavData, so items from one case never appear in another.
  for (const auto& c : cases) {
    NavData d = make(c.items);
    EXPECT_EQ(hit_ids(nearest_items(d, c.q)), c.expected) << c.what;
  }
}

// 60 airports sit at 0.001° steps and 10 VORs start 0.5° east. The per-kind cap of 50 keeps
// A0..A49, then the 10 VORs follow: 60 hits, with hits[50] being V0.
TEST(NearestItems, CapsPerKindAndInAll) {
  std::vector<NavItem> items;
  for (int i = 0; i < 60; ++i)
    items.push_back(item(NavKind::Apt, "A" + std::to_string(i), 0, 0.001 * (i + 1)));
  for (int i = 0; i < 10; ++i)
    items.push_back(item(NavKind::Vor, "V" + std::to_string(i), 0, 0.5 + 0.001 * i));
  NavData d = make(items);
  auto hits = nearest_items(d, query(0, 0, 60, ALL));
  ASSERT_EQ(hits.size(), 60u);
  EXPECT_EQ(hits[49].item->id, "A49");
  EXPECT_EQ(hits[50].item->id, "V0");

  // This time there are 60 items of each of the five kinds, spaced by a step that depends on the
  // kind. Each kind is cut to 50, giving 250, and the overall cap then leaves 200, still in
  // distance order.
  items.clear();
  for (NavKind k : ALL)
    for (int i = 0; i < 60; ++i)
      items.push_back(item(k, std::to_string(i), 0.001 * (i + 1) * (1 + static_cast<int>(k)), 0));
  NavData five = make(items);
  auto capped = nearest_items(five, query(0, 0, 60, ALL));
  ASSERT_EQ(capped.size(), 200u);
  std::map<NavKind, int> per_kind;
  for (const auto& h : capped) ++per_kind[h.item->kind];
  for (auto [k, n] : per_kind) EXPECT_LE(n, 50);
  for (std::size_t i = 1; i < capped.size(); ++i)
    EXPECT_LE(capped[i - 1].dist_nm, capped[i].dist_nm);
}

// The Part's own steps: walk the cells, stable sort by distance, then the
// per-kind and overall caps.
std::vector<const NavItem*> reference(const NavData& d, const NearQuery& q) {
  struct Hit {
    const NavItem* item;
    double dist;
  };
  std::vector<Hit> hits;
  std::array<bool, NAV_KIND_COUNT> wanted{};
  for (NavKind k : q.kinds) wanted[static_cast<std::size_t>(k)] = true;
  // The span is in degrees of latitude at 60 nm a degree, so a 60 nm radius reaches one row either
  // side. Rows are clamped to -90..89, the first and last rows of the grid.
  const double span = q.nm / 60;
  const int first_row = std::max(static_cast<int>(std::floor(q.lat - span)), -90);
  const int last_row = std::min(static_cast<int>(std::floor(q.lat + span)), 89);
  // The cosine of the latitude (degrees to radians) widens the longitude span. Below 0.02, or when
  // the span reaches 180°, all 360 columns are walked, starting at lon - 180.
  const double c = std::cos(q.lat * 0.017453292519943295);
  const double lon_span = span / c;
  int first_col = static_cast<int>(std::floor(q.lon - 180));
  int cols = 360;
  // For example, at lat 0, lon 179.9 and 60 nm: lon_span is 1, first_col is floor(178.9) = 178,
  // and cols is floor(180.9) - 178 + 1 = 3.
  if (c >= 0.02 && lon_span < 180) {
    first_col = static_cast<int>(std::floor(q.lon - lon_span));
    cols = std::min(360, static_cast<int>(std::floor(q.lon + lon_span)) - first_col + 1);
  }
  for (int row = first_row; row <= last_row; ++row)
    for (int i = 0; i < cols; ++i) {
      // This maps to 0..359 with wrap-around. The three columns above become 358, 359 and 0, so
      // the walk crosses into the -180 column. The second modulo turns negative remainders
      // positive.
      const int col = ((first_col + 180 + i) % 360 + 360) % 360;
      // Cells are row-major, 360 columns a row, with row 0 at latitude -90.
      for (auto idx : d.cell((row + 90) * 360 + col)) {
        const NavItem& it = d.items[idx];
        if (!wanted[static_cast<std::size_t>(it.kind)]) continue;
        const double dist = distance_nm(q.lat, q.lon, it.lat, it.lon);
        // The bound is inclusive, as the case "an item exactly at the radius is in" requires.
        if (dist <= q.nm) hits.push_back({&it, dist});
      }
    }
  // The sort is stable, so equal distances keep the walk order: southern rows first, then columns
  // west to east.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.dist < b.dist; });
  std::vector<const NavItem*> out;
  std::map<NavKind, std::size_t> count;
  // The count is read before it is incremented, so an item is taken while fewer than 50 of its
  // kind have been taken. The overall cut to 200 comes after.
  for (const auto& h : hits)
    if (count[h.item->kind]++ < 50) out.push_back(h.item);
  if (out.size() > 200) out.resize(200);
  return out;
}

// Pointers are compared, so the same items must come in the same order. Distances must match
// exactly, with no tolerance.
void expect_same_as_reference(const NavData& d, const NearQuery& q, const std::string& what) {
  auto got = nearest_items(d, q);
  auto expected = reference(d, q);
  ASSERT_EQ(got.size(), expected.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].item, expected[i]) << what << " at " << i;
    EXPECT_EQ(got[i].dist_nm, distance_nm(q.lat, q.lon, got[i].item->lat, got[i].item->lon));
  }
}

// The selection equals a plain stable sort by distance, then the per-kind
// and overall caps, on random data with many equal distances.
TEST(NearestItems, SameAsStableSortThenCaps) {
  // The fixed seed keeps the random cases repeatable.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> lat(44, 48), lon(5, 11), coarse(0, 1);
  std::uniform_int_distribution<int> kind(0, 4);
  for (int round = 0; round < 20; ++round) {
    std::vector<NavItem> items;
    for (int i = 0; i < 3000; ++i) {
      // Snap half of them to a coarse lattice so distances tie.
      double a = lat(rng), o = lon(rng);
      // Rounding to 0.1° puts many items on the same spots, so many distances are equal and their
      // order is tested.
      if (coarse(rng) < 0.5) a = std::round(a * 10) / 10, o = std::round(o * 10) / 10;
      items.push_back(item(static_cast<NavKind>(kind(rng)), std::to_string(i), a, o));
    }
    NavData d = make(items);
    // Over the 20 rounds the query moves north and the radius grows from 30 to 220 nm; NDBs are
    // never asked for.
    NearQuery q = query(46.0 + round * 0.05, 8.0, 30 + round * 10,
                        {NavKind::Apt, NavKind::Vor, NavKind::Int, NavKind::Dme});
    expect_same_as_reference(d, q, "round " + std::to_string(round));
  }
}

// The same anywhere on the globe: poles, the antimeridian, sparse and dense
// kinds, and items whose position lies outside the ranges (out-of-range
// latitudes, huge longitudes, NaN) that the files do not check.
TEST(NearestItems, SameAsStableSortThenCapsEverywhere) {
  std::mt19937 rng(19);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<NavItem> items;
  for (int i = 0; i < 40000; ++i) {
    // The arcsine of a uniform value in -1..1, in degrees, spreads latitudes evenly over the
    // sphere's area rather than crowding them at the poles.
    const double a = std::asin(2 * u(rng) - 1) * 57.29577951308232;
    const double o = u(rng) * 360 - 180;
    // Fixes are common, VORs rare, as in the files.
    const double r = u(rng);
    const NavKind k = r < 0.6    ? NavKind::Int
                      : r < 0.8  ? NavKind::Apt
                      : r < 0.9  ? NavKind::Ndb
                      : r < 0.95 ? NavKind::Vor
                                 : NavKind::Dme;
    items.push_back(item(k, std::to_string(i), a, o));
  }
  for (int i = 0; i < 3000; ++i)  // a dense patch around the antimeridian
    items.push_back(item(NavKind::Int, "p" + std::to_string(i), 60 + u(rng) * 4,
                         u(rng) < 0.5 ? 178 + u(rng) * 2 : -180 + u(rng) * 2));
  items.push_back(item(NavKind::Int, "south", -90.5, 0));      // row -90, outside its row
  items.push_back(item(NavKind::Int, "east", -89.5, 540.25));  // a whole turn east
  items.push_back(item(NavKind::Int, "huge", -89.5, 1e12));
  items.push_back(item(NavKind::Int, "nan", std::nan(""), 0));
  NavData d = make(items);
  const std::vector<std::vector<NavKind>> kind_sets = {
      ALL, {NavKind::Vor}, {NavKind::Int, NavKind::Dme}, {NavKind::Apt, NavKind::Ndb}};
  for (int round = 0; round < 300; ++round) {
    double a = std::asin(2 * u(rng) - 1) * 57.29577951308232, o = u(rng) * 360 - 180;
    // Every fifth round sits within 2° of a pole. Every seventh lands in the dense patch by the
    // antimeridian. Every eleventh is at -89.9, next to the out-of-range items. Later assignments
    // override earlier ones.
    if (round % 5 == 0) a = (u(rng) < 0.5 ? -1 : 1) * (88 + u(rng) * 2);
    if (round % 7 == 0) a = 62, o = 179.5 + u(rng);
    if (round % 11 == 0) a = -89.9, o = 0;
    // One round in three uses a random radius from 1 to 250 nm; the others use 250.
    const double nm = round % 3 == 0 ? 1 + u(rng) * 249 : 250;
    // Longitudes above 180, which only the round-7 cases produce, are folded back into -180..180.
    NearQuery q = query(a, o > 180 ? o - 360 : o, nm, kind_sets[round % kind_sets.size()]);
    expect_same_as_reference(d, q, "round " + std::to_string(round));
  }
}

// There are 45 triangles east of the meridian, and a higher index means a nearer one. There is
// also IN, a square around the query point. With the cap at 40, IN comes first at distance 0
// because the point lies inside, then S44 down to S6, 39 more.
TEST(AirspacesNear, SortedCappedAndOnlyWhenAsked) {
  std::vector<airspace::Airspace> list;
  for (int i = 0; i < 45; ++i) {
    const double d = 0.1 + 0.01 * (44 - i);  // later ones nearer
    auto parsed = airspace::parse_openair(fmt::format(
        "AC C\nAN S{}\nDP {} N 0 E\nDP {} N 1 E\nDP {} N 1 E\n", i, d, d + 0.1, d + 0.2));
    list.push_back(parsed.at(0));
  }
  auto inside =
      airspace::parse_openair("AC R\nAN IN\nDP 1 S 1 W\nDP 1 N 1 W\nDP 1 N 1 E\nDP 1 S 1 E\n");
  list.push_back(inside.at(0));
  NavData d = make({item(NavKind::Apt, "A", 0, 0)}, list);

  auto hits = airspaces_near(d, query(0, 0.5, 60, {}, true));
  ASSERT_EQ(hits.size(), 40u);
  EXPECT_EQ(hits[0].airspace->name, "IN");
  EXPECT_EQ(hits[0].dist_nm, 0.0);
  EXPECT_EQ(hits[1].airspace->name, "S44");
  EXPECT_EQ(hits[39].airspace->name, "S6");
  // Only airspaces were asked for; no items.
  EXPECT_TRUE(nearest_items(d, query(0, 0.5, 60, {}, true)).empty());
  // With the airspace flag off, no airspaces are returned, even when every item kind is asked for.
  EXPECT_TRUE(airspaces_near(d, query(0, 0.5, 60, ALL, false)).empty());
}

TEST(AirspacesNear, PrefilterPassesOverFarBoxes) {
  // Far north the flat edge distance is well below the great-circle distance
  // to the box: the box test alone decides.
  auto list = airspace::parse_openair("AC C\nDP 70 N 40 E\nDP 69 N 40 E\nDP 69 N 41 E\n");
  NavData d = make({}, list);
  // box_nm is the distance to one vertex. The airspace that is kept reports a distance under 0.97
  // of it. Yet a 0.97 radius finds nothing, so inclusion follows the box test, not the reported
  // distance.
  const double box_nm = distance_nm(80, 0, 70, 40);
  auto kept = airspaces_near(d, query(80, 0, box_nm * 0.99, {}, true));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_LT(kept[0].dist_nm, box_nm * 0.97);
  EXPECT_TRUE(airspaces_near(d, query(80, 0, box_nm * 0.97, {}, true)).empty());
}

}  // namespace
}  // namespace vantrel::navdata
