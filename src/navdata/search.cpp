#include "navdata/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace vantrel::navdata {

namespace {

constexpr double TWICE_EARTH_RADIUS_NM = 6880.13;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double RAD_TO_DEG = 57.29577951308232;
constexpr double POLE_GUARD = 0.02;
constexpr double PI = 3.14159265358979323846;
// The least distance one degree of latitude can span.
constexpr double NM_PER_DEGREE = TWICE_EARTH_RADIUS_NM / 2 * DEG_TO_RAD;

// A hit before the sort: the order found breaks ties so that the per-kind
// partial sorts give what one stable sort by distance gives.
struct Candidate {
  double dist;
  std::uint32_t order;
  std::uint32_t index;
};

bool nearer(const Candidate& a, const Candidate& b) {
  return std::tie(a.dist, a.order) < std::tie(b.dist, b.order);
}

std::int32_t floor_i32(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f <= -2147483648.0) return INT32_MIN;
  if (f >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(f);
}

}  // namespace

double bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * DEG_TO_RAD, p2 = lat2 * DEG_TO_RAD;
  const double dl = (lon2 - lon1) * DEG_TO_RAD;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return std::fmod(std::atan2(y, x) * RAD_TO_DEG + 360.0, 360.0);
}

std::vector<ItemHit> nearest_items(const NavData& data, const NearQuery& q) {
  std::vector<ItemHit> out;
  if (!std::isfinite(q.lat) || !std::isfinite(q.lon) || q.kinds.empty()) return out;
  std::array<bool, NAV_KIND_COUNT> wanted{};
  for (NavKind k : q.kinds) wanted[static_cast<std::size_t>(k)] = true;

  const double span = q.nm / 60.0;
  const std::int64_t first_row = std::max<std::int64_t>(floor_i32(q.lat - span), -90);
  const std::int64_t last_row = std::min<std::int64_t>(floor_i32(q.lat + span), 89);
  const double p1 = q.lat * DEG_TO_RAD;
  const double cos_lat = std::cos(p1);
  const double lon_span = span / cos_lat;
  std::int64_t first_col = 0;
  std::int64_t columns = GRID_COLUMNS;
  if (cos_lat < POLE_GUARD || lon_span >= 180.0) {
    first_col = floor_i32(q.lon - 180.0);
  } else {
    first_col = floor_i32(q.lon - lon_span);
    columns = std::min<std::int64_t>(std::int64_t{floor_i32(q.lon + lon_span)} - first_col + 1,
                                     GRID_COLUMNS);
  }

  // Two cheap bounds pass over most items that cannot be hits before the
  // arc sine: the distance is at least the latitude difference, and it grows
  // with the haversine term. Both keep a margin far above rounding, so
  // every item that the full formula puts within nm still reaches it.
  const double lat_limit = q.nm / NM_PER_DEGREE * (1 + 1e-9);
  const double s_limit = std::sin(std::min(q.nm / TWICE_EARTH_RADIUS_NM, PI / 2));
  const double h_limit = s_limit * s_limit * (1 + 1e-9);
  const bool exact_cos = data.cos_lat.size() == data.items.size();

  std::array<std::vector<Candidate>, NAV_KIND_COUNT> hits;
  std::uint32_t order = 0;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    for (std::int64_t i = 0; i < columns; ++i) {
      const std::int64_t col = ((first_col + 180 + i) % GRID_COLUMNS + GRID_COLUMNS) % GRID_COLUMNS;
      const auto key = static_cast<std::int32_t>((row + 90) * GRID_COLUMNS + col);
      for (std::uint32_t index : data.cell(key)) {
        // Checked: a broken index throws instead of reading past the list.
        const NavItem& item = data.items.at(index);
        const auto kind = static_cast<std::size_t>(item.kind);
        if (!wanted[kind]) continue;
        if (std::fabs(item.lat - q.lat) > lat_limit) continue;
        // The haversine of distance_nm with both cosines computed once.
        const double p2 = item.lat * DEG_TO_RAD;
        const double s1 = std::sin((p2 - p1) / 2.0);
        const double s2 = std::sin((item.lon - q.lon) * DEG_TO_RAD / 2.0);
        const double cos2 = exact_cos ? data.cos_lat[index] : std::cos(p2);
        const double h = s1 * s1 + cos_lat * cos2 * s2 * s2;
        if (h > h_limit) continue;
        const double dist = TWICE_EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h)));
        if (dist <= q.nm) hits[kind].push_back({dist, order++, index});
      }
    }
  }

  std::vector<Candidate> kept;
  for (auto& list : hits) {
    const std::size_t n = std::min(list.size(), ITEMS_PER_KIND);
    std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(),
                      nearer);
    kept.insert(kept.end(), list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const std::size_t n = std::min(kept.size(), ITEMS_IN_ALL);
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(),
                    nearer);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const NavItem& item = data.items[kept[i].index];
    out.push_back({&item, kept[i].dist, bearing_deg(q.lat, q.lon, item.lat, item.lon)});
  }
  return out;
}

std::vector<airspace::AirspaceHit> airspaces_near(const NavData& data, const NearQuery& q) {
  std::vector<airspace::AirspaceHit> out;
  if (!q.airspaces || !std::isfinite(q.lat) || !std::isfinite(q.lon)) return out;
  airspace::AirspacesNear walk(data.airspaces, q.lat, q.lon, q.nm);
  while (auto hit = walk.next()) out.push_back(*hit);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.dist_nm < b.dist_nm; });
  if (out.size() > AIRSPACES_IN_ALL) out.resize(AIRSPACES_IN_ALL);
  return out;
}

}  // namespace vantrel::navdata
