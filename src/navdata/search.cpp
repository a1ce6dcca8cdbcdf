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

// A hit. `order` is the place in the grid walk (cell rank, then place in
// the cell), so (dist, order) is the order of one stable sort by distance.
struct Candidate {
  double dist;
  std::uint64_t order;
  std::uint32_t index;
};

bool nearer(const Candidate& a, const Candidate& b) {
  return std::tie(a.dist, a.order) < std::tie(b.dist, b.order);
}

struct CellVisit {
  double least_nm;  // no item of the cell is nearer than this
  std::uint32_t rank;
  std::int32_t key;
};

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
  const bool regular_known = data.cell_regular.size() == static_cast<std::size_t>(GRID_CELLS);

  // The cells in the walk's order, then sorted by the least distance any of
  // their items can have. Nearest cells first lets a kind stop once it has
  // its 50 and the next cell lies beyond the 50th: in a dense area that is
  // a few cells for fixes instead of hundreds.
  std::vector<CellVisit> cells;
  cells.reserve(static_cast<std::size_t>((last_row - first_row + 1) * columns));
  std::uint32_t rank = 0;
  for (std::int64_t row = first_row; row <= last_row; ++row) {
    const double lat_low = static_cast<double>(row), lat_high = lat_low + 1.0;
    const double dlat =
        q.lat < lat_low ? lat_low - q.lat : (q.lat > lat_high ? q.lat - lat_high : 0.0);
    // cos over the row is least at its poleward edge (never below 0 here).
    const double cos_far =
        std::max(0.0, std::min(std::cos(lat_low * DEG_TO_RAD), std::cos(lat_high * DEG_TO_RAD)));
    const double s1 = std::sin(dlat * DEG_TO_RAD / 2.0);
    for (std::int64_t i = 0; i < columns; ++i, ++rank) {
      const std::int64_t col = ((first_col + 180 + i) % GRID_COLUMNS + GRID_COLUMNS) % GRID_COLUMNS;
      const auto key = static_cast<std::int32_t>((row + 90) * GRID_COLUMNS + col);
      if (data.cell(key).empty()) continue;
      double least = 0.0;
      if (regular_known && data.cell_regular[key]) {
        // The column's west edge relative to the query, wrapped into -180..180.
        double west = std::fmod(static_cast<double>(col - 180) - q.lon + 540.0, 360.0) - 180.0;
        const double east = west + 1.0;
        const double dlon = west > 0 ? west : (east < 0 ? -east : 0.0);
        const double s2 = std::sin(std::min(dlon, 180.0) * DEG_TO_RAD / 2.0);
        const double h = s1 * s1 + cos_lat * cos_far * s2 * s2;
        least = TWICE_EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h))) * (1 - 1e-9);
      }
      cells.push_back({least, rank, key});
    }
  }
  std::sort(cells.begin(), cells.end(), [](const CellVisit& a, const CellVisit& b) {
    return std::tie(a.least_nm, a.rank) < std::tie(b.least_nm, b.rank);
  });

  // The nearest 50 of each kind so far, as max-heaps on (dist, order).
  std::array<std::vector<Candidate>, NAV_KIND_COUNT> best;
  std::array<bool, NAV_KIND_COUNT> open{};
  std::size_t still_open = 0;
  for (std::size_t k = 0; k < NAV_KIND_COUNT; ++k) {
    open[k] = wanted[k];
    if (open[k]) ++still_open;
  }
  for (const CellVisit& cell : cells) {
    for (std::size_t k = 0; k < NAV_KIND_COUNT; ++k) {
      if (open[k] && best[k].size() == ITEMS_PER_KIND && best[k].front().dist < cell.least_nm) {
        open[k] = false;
        --still_open;
      }
    }
    if (still_open == 0) break;
    const auto list = data.cell(cell.key);
    for (std::size_t pos = 0; pos < list.size(); ++pos) {
      const std::uint32_t index = list[pos];
      // Checked: a broken index throws instead of reading past the list.
      const NavItem& item = data.items.at(index);
      const auto kind = static_cast<std::size_t>(item.kind);
      if (!open[kind]) continue;
      if (std::fabs(item.lat - q.lat) > lat_limit) continue;
      // The haversine of distance_nm with both cosines computed once.
      const double p2 = item.lat * DEG_TO_RAD;
      const double s1 = std::sin((p2 - p1) / 2.0);
      const double s2 = std::sin((item.lon - q.lon) * DEG_TO_RAD / 2.0);
      const double cos2 = exact_cos ? data.cos_lat[index] : std::cos(p2);
      const double h = s1 * s1 + cos_lat * cos2 * s2 * s2;
      if (h > h_limit) continue;
      const double dist = TWICE_EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h)));
      if (!(dist <= q.nm)) continue;
      const Candidate c{dist, (std::uint64_t{cell.rank} << 32) | pos, index};
      auto& heap = best[kind];
      if (heap.size() < ITEMS_PER_KIND) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), nearer);
      } else if (nearer(c, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), nearer);
        heap.back() = c;
        std::push_heap(heap.begin(), heap.end(), nearer);
      }
    }
  }

  std::vector<Candidate> kept;
  for (const auto& heap : best) kept.insert(kept.end(), heap.begin(), heap.end());
  std::sort(kept.begin(), kept.end(), nearer);
  const std::size_t n = std::min(kept.size(), ITEMS_IN_ALL);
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
