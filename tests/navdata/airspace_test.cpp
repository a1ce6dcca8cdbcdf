#include "navdata/airspace.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "navdata/navdata.hpp"
#include "protocol/text.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::navdata::airspace {
namespace {

TEST(ParseDms, PiecesAndHemispheres) {
  struct Case {
    const char* part;
    const char* hemi;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"47", "N", 47.0},
      {"47:30", "N", 47.5},
      {"47:30:36", "S", -(47 + 30 / 60.0 + 36 / 3600.0)},
      {"008:20.5", "E", 8 + 20.5 / 60},
      {"8:0:0:36", "W", -(8 + 36 / 216000.0)},  // any number of pieces
      {"47", "E", 47.0},                        // any letter fits either coordinate
      {"47", "n", std::nullopt},
      {"47", "NE", std::nullopt},
      {"47::", "N", std::nullopt},
      {"4x", "N", std::nullopt},
      {"+47", "N", 47.0},
  };
  for (const auto& c : cases) {
    auto v = parse_dms(c.part, c.hemi);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.part << c.hemi;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.part << c.hemi;
    }
  }
}

TEST(ParsePosition, FourFieldsInRange) {
  EXPECT_EQ(parse_position("47:30 N 008:30 E"), (Point{47.5, 8.5}));
  EXPECT_EQ(parse_position("47:30 N 008:30 E extra"), (Point{47.5, 8.5}));
  EXPECT_EQ(parse_position("47:30N 008:30E"), std::nullopt);  // letters joined: 2 fields
  EXPECT_EQ(parse_position("91 N 8 E"), std::nullopt);
  EXPECT_EQ(parse_position("90 S 180 W"), (Point{-90, -180}));
  EXPECT_EQ(parse_position("nan N 8 E"), std::nullopt);
  EXPECT_EQ(parse_position("47 N 181 E"), std::nullopt);
}

TEST(ParseOpenair, PartCases) {
  // A circle: V X= and DC; with three DP points the points win.
  auto circle = parse_openair("AC C\nAN Circle\nV X=47:00 N 008:00 E\nDC 5\n");
  ASSERT_EQ(circle.size(), 1u);
  ASSERT_EQ(circle[0].points.size(), 48u);
  EXPECT_NEAR(circle[0].points[0].lat, 47 + 5 / 60.0, 1e-12);  // point 0 due north
  EXPECT_NEAR(circle[0].points[0].lon, 8.0, 1e-12);
  EXPECT_NEAR(circle[0].points[12].lat, 47.0, 1e-12);  // point 12 due east
  EXPECT_NEAR(circle[0].points[12].lon, 8 + 5 / 60.0 / std::cos(47 * M_PI / 180), 1e-9);
  EXPECT_NEAR(circle[0].max_lat - circle[0].min_lat, 10 / 60.0, 1e-12);

  auto points =
      parse_openair("AC C\nV X=47:00 N 008:00 E\nDC 5\nDP 1 N 1 E\nDP 2 N 1 E\nDP 2 N 2 E\n");
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].points.size(), 3u);

  EXPECT_TRUE(parse_openair("AC C\nDP 1 N 1 E\nDP 2 N 1 E\n").empty());  // 2 points, no centre
  EXPECT_TRUE(parse_openair("AC\nDP 1 N 1 E\nDP 2 N 1 E\nDP 2 N 2 E\n").empty());  // no class
  EXPECT_TRUE(parse_openair("AC C\nV X=1 N 1 E\nDC inf\n").empty());
  EXPECT_TRUE(parse_openair("AC C\nV X=1 N 1 E\nDC nan\n").empty());
  EXPECT_TRUE(
      parse_openair("AC C\nV X=89:54 N 1 E\nDC 1.7e308\n").empty());  // overflows the circle

  auto closed = parse_openair(
      "AC A\nDP 1 N 1 E\nDP 2 N 1 E\nDP 2 N 2 E\nDP 1 N 2 E\nDP 1 N 1 E\n"
      "AC B\nDP 1 N 1 E\nDP 2 N 1 E\nDP 1 N 1 E\n");
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].points.size(), 4u);
  EXPECT_EQ(closed[1].points.size(), 3u);  // too short to drop the closing point

  auto spaced =
      parse_openair("AC C\nV X = 47:00 N 008:00 E\nDC 5\nAC D\nV X= 47:00 N 008:00 E\nDC 5\n");
  ASSERT_EQ(spaced.size(), 2u);
  EXPECT_EQ(spaced[0].points, spaced[1].points);

  auto wrap = parse_openair("AC C\nV X=0 N 179.9 E\nDC 30\n");
  ASSERT_EQ(wrap.size(), 1u);
  EXPECT_LT(wrap[0].points[12].lon, -179.0);  // east of the antimeridian
  EXPECT_GE(wrap[0].min_lon, -180.0);
  EXPECT_GT(wrap[0].max_lon, 179.9);

  auto before = parse_openair("AN Early\nAL GND\nAC C\nDP 1 N 1 E\nDP 2 N 1 E\nDP 2 N 2 E\n");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].name, "");
  EXPECT_EQ(before[0].low, "");
}

// The "V" argument rewritten in place, one replacement after the other, as
// the reader once did: the reference the one-pass rewrite must match.
std::optional<Point> centre_by_reference(std::string v) {
  for (auto [from, to] : {std::pair{" =", "="}, std::pair{"= ", "="}}) {
    std::size_t pos = 0;
    while ((pos = v.find(from, pos)) != std::string::npos) {
      v.replace(pos, 2, to);
      pos += 1;
    }
  }
  if (v.size() > 1 && v.starts_with("X=")) return parse_position(std::string_view(v).substr(2));
  return std::nullopt;
}

// The circle a "V" line gives, against the one its centre gives written
// plainly (or no airspace when the reference finds no centre).
void expect_same_centre(const std::string& arg) {
  auto got = parse_openair("AC C\nV " + arg + "\nDC 5\n");
  auto want = centre_by_reference(arg);
  if (!want) {
    EXPECT_TRUE(got.empty()) << arg;
    return;
  }
  auto plain = parse_openair(fmt::format("AC C\nV X={} N {} E\nDC 5\n", want->lat, want->lon));
  ASSERT_EQ(got.size(), 1u) << arg;
  ASSERT_EQ(plain.size(), 1u) << arg;
  EXPECT_EQ(got[0].points, plain[0].points) << arg;
}

TEST(ParseOpenair, VLineSpellings) {
  struct Case {
    std::string arg;
    bool centre;
  } cases[] = {
      {"X=47:00 N 008:00 E", true},
      {"X = 47:00 N 008:00 E", true},
      {"X =47:00 N 008:00 E", true},
      {"X= 47:00 N 008:00 E", true},
      {"X  =  47:00 N 008:00 E", false},  // one blank at a time goes
      {"X\t=47:00 N 008:00 E", false},
      {"X = = 47 N 8 E", false},
      {"X= =47 N 8 E", false},
      {"x=47 N 8 E", false},
      {"D=+", false},
      {"X=", false},
      {"X=47 N 8 E =", false},
      {"X = 47 N 8 E extra", true},
      {"X=47 = N = 8 = E", false},
  };
  for (const auto& c : cases) {
    expect_same_centre(c.arg);
    EXPECT_EQ(centre_by_reference(c.arg).has_value(), c.centre) << c.arg;
  }
}

TEST(ParseOpenair, VLineSameAsReferenceOnRandomLines) {
  const char* pieces[] = {" ", "=", " =", "= ", "X", "X=", "x",    "47", ":30",
                          "8", "N", "E",  "S",  "W", "\t", "-1.5", "D"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int trial = 0; trial < 2000; ++trial) {
    std::string arg;
    for (int n = std::uniform_int_distribution<int>(1, 14)(rng); n > 0; --n)
      arg += pieces[pick(rng)];
    arg = std::string(protocol::trim_white(arg));
    if (arg.empty()) continue;
    expect_same_centre(arg);
  }
}

TEST(ParseOpenair, FixtureFile) {
  const auto text = testing::slurp(std::filesystem::path(VANTREL_NAVDATA_FIXTURES) /
                                   "xp12/Resources/default data/airspaces/airspace.txt");
  auto list = parse_openair(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].cls, "D");
  EXPECT_EQ(list[0].name, "ZURICH CTR");
  EXPECT_EQ(list[0].low, "GND");
  EXPECT_EQ(list[0].high, "2000ft MSL");
  EXPECT_EQ(list[0].points.size(), 4u);
  EXPECT_DOUBLE_EQ(list[0].min_lat, 47 + 20 / 60.0);
  EXPECT_DOUBLE_EQ(list[0].max_lon, 8.75);
  EXPECT_EQ(list[1].name, "ZURICH TMA CIRCLE");
  EXPECT_EQ(list[1].points.size(), 48u);
  EXPECT_EQ(list[1].high, "FL195");
  // The arc airspace (two points, a centre, no radius) and the one with
  // "DC inf" are dropped; the joined "47:50:00N" point is rejected.
  EXPECT_EQ(list[2].name, "GLIDER SECTOR");
  ASSERT_EQ(list[2].points.size(), 3u);
  EXPECT_EQ(list[2].points[0], (Point{47.75, 8.5}));
}

TEST(AirspacesNear, InsideEdgeAndPrefilter) {
  // A 1-degree square from (10, 10) to (11, 11).
  auto list = parse_openair("AC C\nDP 10 N 10 E\nDP 11 N 10 E\nDP 11 N 11 E\nDP 10 N 11 E\n");
  ASSERT_EQ(list.size(), 1u);
  auto first = [&](double lat, double lon, double nm) {
    AirspacesNear walk(list, lat, lon, nm);
    return walk.next();
  };
  auto inside = first(10.5, 10.5, 1);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->dist_nm, 0.0);

  // Just south: the flat distance to the bottom edge.
  auto south = first(9.9, 10.5, 10);
  ASSERT_TRUE(south);
  EXPECT_NEAR(south->dist_nm, 6.0, 1e-9);
  EXPECT_FALSE(first(9.9, 10.5, 5.9));

  // Flat east distance shrinks with cos(lat): 0.1 deg east at lat 10.5.
  auto east = first(10.5, 11.1, 10);
  ASSERT_TRUE(east);
  EXPECT_NEAR(east->dist_nm, 6.0 * std::cos(10.5 * M_PI / 180), 1e-9);

  // Query longitude 190 is brought to -170: far away.
  EXPECT_FALSE(first(10.5, 190.5, 50));
}

TEST(AirspacesNear, EmptyBoxNeverFails) {
  // A record whose box has its minimum above its maximum (never built by
  // the parser) is passed over without a fault.
  Airspace odd;
  odd.cls = "X";
  odd.points = {{1, 1}, {2, 1}, {2, 2}};
  std::vector<Airspace> list{odd};
  AirspacesNear walk(list, 1.5, 1.5, 250);
  auto hit = walk.next();
  EXPECT_FALSE(hit && hit->dist_nm == 0.0);
}

}  // namespace
}  // namespace vantrel::navdata::airspace
