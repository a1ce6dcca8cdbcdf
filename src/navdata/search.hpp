// Nearest items and airspaces around a point, over a loaded NavData. Reads
// shared immutable data only: any number of searches may run at once.
#pragma once

#include <vector>

#include "navdata/airspace.hpp"
#include "navdata/navdata.hpp"

namespace vantrel::navdata {

struct NearQuery {
  double lat = 0.0, lon = 0.0;  // finite, |lat| <= 90, |lon| <= 180
  double nm = 30.0;             // above 0, at most 250
  std::vector<NavKind> kinds;   // no repeats; may be empty
  bool airspaces = false;
};

struct ItemHit {
  const NavItem* item = nullptr;
  double dist_nm = 0.0;
  double brg_true = 0.0;  // degrees, 0 up to 360
};

inline constexpr std::size_t ITEMS_PER_KIND = 50;
inline constexpr std::size_t ITEMS_IN_ALL = 200;
inline constexpr std::size_t AIRSPACES_IN_ALL = 40;

// Items of the asked kinds within nm, nearest first (ties in grid visit
// order), at most 50 per kind and 200 in all. Hits point into `data`.
std::vector<ItemHit> nearest_items(const NavData& data, const NearQuery& query);

// Airspaces within nm or around the point, nearest first, at most 40; empty
// when the query asks for none.
std::vector<airspace::AirspaceHit> airspaces_near(const NavData& data, const NearQuery& query);

// True bearing in degrees from the first point to the second, 0 up to 360.
double bearing_deg(double lat1, double lon1, double lat2, double lon2);

}  // namespace vantrel::navdata
