#include "navdata/navdata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "navdata/apt.hpp"
#include "navdata/files.hpp"
#include "protocol/json.hpp"

namespace vantrel::navdata {

namespace {

constexpr std::array<std::string_view, NAV_KIND_COUNT> KIND_NAMES = {"apt", "vor", "ndb", "dme",
                                                                     "int"};

constexpr double TWICE_EARTH_RADIUS_NM = 6880.13;
constexpr double DEG_TO_RAD = 0.017453292519943295;

// floor(value) as a 32-bit integer: saturated at the limits, NaN as 0. A raw
// cast of an out-of-range double is undefined.
std::int64_t floor_i32(double value) {
  if (std::isnan(value)) return 0;
  const double f = std::floor(value);
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(f);
}

// Calls f(line) for each line of `text`, split at LF, a CR before it removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

std::optional<char32_t> first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  char32_t c = 0;
  if (!protocol::next_code_point(text, pos, c)) return U'\uFFFD';
  return c;
}

void parse_aptmeta_rows(std::string_view text, std::vector<NavItem>& out) {
  std::vector<std::string_view> f;
  for_each_line(text, [&](std::string_view line) {
    split_fields(line, f);
    if (f.size() < 6) return true;
    auto lat = protocol::parse_float(f[2]);
    auto lon = protocol::parse_float(f[3]);
    if (!lat || !lon || std::fabs(*lat) > 90.0 || std::fabs(*lon) > 180.0) return true;
    NavItem item;
    item.kind = NavKind::Apt;
    item.id = f[0];
    item.region = f[1];
    item.lat = *lat;
    item.lon = *lon;
    if (auto e = protocol::parse_float(f[4])) item.elev_ft = round_elevation(*e);
    item.apt_type = first_code_point(f[5]);
    out.push_back(std::move(item));
    return true;
  });
}

struct NavRows {
  std::vector<NavItem> vors, ndbs, dmes;
};

NavRows parse_nav_rows(std::string_view text) {
  NavRows rows;
  std::vector<std::string_view> f;
  std::string scratch;
  for_each_line(text, [&](std::string_view line) {
    split_fields(detail::repaired_line(line, scratch), f);
    if (f.empty()) return true;
    if (f[0] == "99") return false;
    if (f.size() < 10) return true;
    std::vector<NavItem>* list = nullptr;
    NavKind kind;
    if (f[0] == "3") {
      kind = NavKind::Vor, list = &rows.vors;
    } else if (f[0] == "2") {
      kind = NavKind::Ndb, list = &rows.ndbs;
    } else if (f[0] == "12" || f[0] == "13") {
      kind = NavKind::Dme, list = &rows.dmes;
    } else {
      return true;
    }
    auto lat = protocol::parse_float(f[1]);
    auto lon = protocol::parse_float(f[2]);
    auto elev = protocol::parse_float(f[3]);
    auto freq = protocol::parse_float(f[4]);
    if (!lat || !lon || !elev || !freq) return true;
    // A row outside the world (latitude beyond 90, longitude beyond 180, not
    // finite) is no navaid: skipped as the airport readers skip theirs, it
    // also stays out of the DME filter, whose bound holds on the world only.
    if (!(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) return true;
    NavItem item;
    item.kind = kind;
    item.lat = *lat;
    item.lon = *lon;
    item.elev_ft = round_elevation(*elev);
    // The file gives VOR and DME frequencies in tens of kilohertz.
    item.freq = kind == NavKind::Ndb ? *freq : *freq / 100.0;
    item.id = f[7];
    item.region = f[9];
    item.name = detail::join_from(f, 10);
    list->push_back(std::move(item));
    return true;
  });
  return rows;
}

// A position as a point on the unit sphere, from the same angles in radians
// that distance_nm takes.
using Sphere = std::array<double, 3>;

Sphere on_sphere(double lat, double lon) {
  const double a = lat * DEG_TO_RAD, l = lon * DEG_TO_RAD;
  return {std::cos(a) * std::cos(l), std::cos(a) * std::sin(l), std::sin(a)};
}

double chord2(const Sphere& a, const Sphere& b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

// distance_nm is 6880.13 x asin(chord / 2) for the chord between the two
// sphere points, so it is below 1 nm only where the chord is below
// 2 sin(1 / 6880.13) = 2.9068e-4. On positions of the world (latitude within
// 90, longitude within 180) it and on_sphere each stray from the exact chord
// by less than 1e-14: a VOR whose chord from a DME is beyond that bound plus
// 1e-12 (about 6 micrometres) cannot pair with it, and every other one is
// measured with distance_nm itself.
const double PAIR_CHORD = 2.0 * std::sin(1.0 / TWICE_EARTH_RADIUS_NM) + 1e-12;
const double PAIR_CHORD2 = PAIR_CHORD * PAIR_CHORD;

// One identifier at one position, to the bit: rows there all get the same
// verdict, so a file repeating one row is measured once.
struct Spot {
  std::uint32_t id;
  std::uint64_t lat, lon;
  bool operator==(const Spot&) const = default;
};

Spot spot_of(std::uint32_t id, double lat, double lon) {
  return {id, std::bit_cast<std::uint64_t>(lat), std::bit_cast<std::uint64_t>(lon)};
}

std::size_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(h ^ (h >> 31));
}

struct SpotHash {
  std::size_t operator()(const Spot& s) const { return mix(mix(s.id, s.lat), s.lon); }
};

// Nearest-VOR searches are exact up to this much in the squared chord
// (about a nanometre at 1 nm, the size of the rounding in the chords
// themselves): a box no nearer than the best VOR so far by more is passed
// over. Without it, VORs of one identifier crowded within rounding of one
// distance from a DME would all tie with the best, and a search would look
// at every one of them.
constexpr double TIE2 = 1e-19;

// The VORs of every identifier as one k-d tree each over their sphere
// points. A DME looks for the VOR of its identifier nearest to it, nearer
// halves first, and measures with distance_nm only the VORs that come
// nearer than every one before, within PAIR_CHORD; it stops at the first
// below 1 nm. So a crowd of VORs of one identifier just out of reach costs a
// few boxes, and the verdict is the nearest VOR's.
class VorTrees {
 public:
  struct Point {
    Sphere u;
    std::uint32_t vor;
  };

  // Adds the tree of one identifier's VORs; gives its root.
  std::uint32_t add(std::vector<Point> points) {
    const auto first = static_cast<std::uint32_t>(points_.size());
    points_.insert(points_.end(), points.begin(), points.end());
    return build(first, static_cast<std::uint32_t>(points_.size()));
  }

  // Whether `near(vor)` holds for a VOR of the tree at `root` measured on
  // the way to the one nearest to u (each nearer than all before it, within
  // PAIR_CHORD); `looked` counts the VORs looked at.
  template <class Near>
  bool nearest(std::uint32_t root, const Sphere& u, Near&& near, std::uint64_t& looked) {
    std::vector<Open>& stack = stack_;
    stack.assign(1, Open{root, box_chord2(nodes_[root], u)});
    double best = PAIR_CHORD2;
    bool found = false;
    auto reach = [&] { return found ? best - TIE2 : PAIR_CHORD2; };
    while (!stack.empty()) {
      const Open open = stack.back();
      stack.pop_back();
      if (open.chord2 > reach()) continue;
      const Node& n = nodes_[open.node];
      if (n.leaf) {
        for (std::uint32_t i = n.begin; i < n.end; ++i) {
          ++looked;
          const double c = chord2(u, points_[i].u);
          if (c > reach()) continue;
          if (near(points_[i].vor)) return true;
          best = c;
          found = true;
        }
        continue;
      }
      const double a = box_chord2(nodes_[n.left], u), b = box_chord2(nodes_[n.right], u);
      // The nearer half goes last, so it is looked into first.
      const bool left_first = a <= b;
      const Open first{left_first ? n.left : n.right, left_first ? a : b};
      const Open second{left_first ? n.right : n.left, left_first ? b : a};
      if (second.chord2 <= reach()) stack.push_back(second);
      if (first.chord2 <= reach()) stack.push_back(first);
    }
    return false;
  }

 private:
  static constexpr std::uint32_t LEAF_SIZE = 8;

  struct Node {
    Sphere lo, hi;
    std::uint32_t begin = 0, end = 0;  // leaves: their points
    std::uint32_t left = 0, right = 0;
    bool leaf = true;
  };

  static double box_chord2(const Node& n, const Sphere& u) {
    double d = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const double out = std::max({n.lo[k] - u[k], u[k] - n.hi[k], 0.0});
      d += out * out;
    }
    return d;
  }

  std::uint32_t build(std::uint32_t begin, std::uint32_t end) {
    Node n;
    n.begin = begin, n.end = end;
    n.lo = {2, 2, 2}, n.hi = {-2, -2, -2};
    for (std::uint32_t i = begin; i < end; ++i)
      for (std::size_t k = 0; k < 3; ++k) {
        n.lo[k] = std::min(n.lo[k], points_[i].u[k]);
        n.hi[k] = std::max(n.hi[k], points_[i].u[k]);
      }
    const auto at = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(n);
    if (end - begin <= LEAF_SIZE) return at;
    std::size_t axis = 0;
    for (std::size_t k = 1; k < 3; ++k)
      if (n.hi[k] - n.lo[k] > n.hi[axis] - n.lo[axis]) axis = k;
    const std::uint32_t mid = begin + (end - begin) / 2;
    std::nth_element(points_.begin() + begin, points_.begin() + mid, points_.begin() + end,
                     [axis](const Point& a, const Point& b) { return a.u[axis] < b.u[axis]; });
    const std::uint32_t left = build(begin, mid);
    const std::uint32_t right = build(mid, end);
    nodes_[at].leaf = false;
    nodes_[at].left = left;
    nodes_[at].right = right;
    return at;
  }

  // A box still to look into, with its squared chord from the DME.
  struct Open {
    std::uint32_t node;
    double chord2;
  };

  std::vector<Point> points_;
  std::vector<Node> nodes_;
  std::vector<Open> stack_;  // kept between searches for its memory
};

}  // namespace

// A DME beside a VOR of the same identifier is the VOR's own: listing it
// again would only repeat the VOR. Each DME is measured against the VOR of its
// identifier nearest to it (and those its search meets on the way there), so
// a crowd of VORs the same hair beyond 1 nm costs a few measurements, not one
// each; the verdict is distance_nm's own. The rows are positions of the world
// (the reader skips the others), which the tree's bound relies on.
std::vector<NavItem> detail::drop_paired_dmes(const std::vector<NavItem>& vors,
                                              std::vector<NavItem> dmes, std::uint64_t* looked) {
  std::unordered_map<std::string_view, std::uint32_t> id_numbers;
  std::vector<std::vector<VorTrees::Point>> by_id;
  std::unordered_set<Spot, SpotHash> placed;
  for (std::uint32_t i = 0; i < vors.size(); ++i) {
    const NavItem& v = vors[i];
    auto [it, added] = id_numbers.try_emplace(v.id, static_cast<std::uint32_t>(by_id.size()));
    if (added) by_id.emplace_back();
    if (placed.insert(spot_of(it->second, v.lat, v.lon)).second)
      by_id[it->second].push_back({on_sphere(v.lat, v.lon), i});
  }
  placed = {};
  VorTrees trees;
  std::vector<std::uint32_t> roots;
  roots.reserve(by_id.size());
  for (auto& points : by_id) roots.push_back(trees.add(std::move(points)));
  by_id = {};

  std::uint64_t count = 0;
  std::unordered_map<Spot, bool, SpotHash> verdicts;
  std::vector<NavItem> kept;
  kept.reserve(dmes.size());
  for (auto& d : dmes) {
    auto it = id_numbers.find(d.id);
    if (it == id_numbers.end()) {
      kept.push_back(std::move(d));
      continue;
    }
    auto [verdict, added] = verdicts.try_emplace(spot_of(it->second, d.lat, d.lon), false);
    if (added) {
      auto below_1_nm = [&](std::uint32_t vor) {
        return distance_nm(d.lat, d.lon, vors[vor].lat, vors[vor].lon) < 1.0;
      };
      verdict->second =
          trees.nearest(roots[it->second], on_sphere(d.lat, d.lon), below_1_nm, count);
    }
    if (!verdict->second) kept.push_back(std::move(d));
  }
  if (looked) *looked = count;
  return kept;
}

namespace {

void parse_fix_rows(std::string_view text, std::vector<NavItem>& out) {
  std::vector<std::string_view> f;
  std::string scratch;
  for_each_line(text, [&](std::string_view line) {
    split_fields(detail::repaired_line(line, scratch), f);
    if (f.empty()) return true;
    if (f[0] == "99") return false;
    if (f.size() < 5 || f[3] != "ENRT") return true;
    auto lat = protocol::parse_float(f[0]);
    auto lon = protocol::parse_float(f[1]);
    if (!lat || !lon) return true;
    NavItem item;
    item.kind = NavKind::Int;
    item.lat = *lat;
    item.lon = *lon;
    item.id = f[2];
    item.region = f[4];
    out.push_back(std::move(item));
    return true;
  });
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<NavKind> nav_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i)
    if (KIND_NAMES[i] == name) return static_cast<NavKind>(i);
  return std::nullopt;
}

std::string_view nav_kind_name(NavKind kind) {
  return KIND_NAMES[static_cast<std::size_t>(kind)];
}

std::int32_t cell_key(double lat, double lon) {
  // 64-bit throughout: a saturated column plus 180 overflows 32 bits.
  std::int64_t row = std::min<std::int64_t>(std::max<std::int64_t>(floor_i32(lat), -90), 90);
  std::int64_t col = ((floor_i32(lon) + 180) % 360 + 360) % 360;
  return static_cast<std::int32_t>((row + 90) * GRID_COLUMNS + col);
}

std::int32_t round_elevation(double feet) {
  if (std::isnan(feet)) return 0;
  const double r = std::round(feet);
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

double distance_nm(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * DEG_TO_RAD, p2 = lat2 * DEG_TO_RAD;
  const double s1 = std::sin((p2 - p1) / 2.0);
  const double s2 = std::sin((lon2 - lon1) * DEG_TO_RAD / 2.0);
  const double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return TWICE_EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h)));
}

std::span<const std::uint32_t> NavData::cell(std::int32_t key) const {
  if (key < 0 || key >= GRID_CELLS || cell_start.size() != GRID_CELLS + 1) return {};
  return std::span<const std::uint32_t>(cell_items)
      .subspan(cell_start[key], cell_start[key + 1] - cell_start[key]);
}

void NavData::index() {
  airports = vors = ndbs = dmes = fixes = 0;
  cell_start.assign(GRID_CELLS + 1, 0);
  std::vector<std::int32_t> keys(items.size());
  cos_lat.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keys[i] = cell_key(items[i].lat, items[i].lon);
    cos_lat[i] = std::cos(items[i].lat * DEG_TO_RAD);
    ++cell_start[keys[i] + 1];
    switch (items[i].kind) {
      case NavKind::Apt:
        ++airports;
        break;
      case NavKind::Vor:
        ++vors;
        break;
      case NavKind::Ndb:
        ++ndbs;
        break;
      case NavKind::Dme:
        ++dmes;
        break;
      case NavKind::Int:
        ++fixes;
        break;
    }
  }
  for (int k = 0; k < GRID_CELLS; ++k) cell_start[k + 1] += cell_start[k];
  // Filling in item order leaves each cell's indices increasing.
  cell_regular.assign(GRID_CELLS, 1);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const double lat = items[i].lat, lon = items[i].lon;
    const bool regular = lat >= -90.0 && lat < 90.0 && std::fabs(lon) < 1e9;
    if (!regular) cell_regular[keys[i]] = 0;
  }
  std::vector<std::uint32_t> next(cell_start.begin(), cell_start.end() - 1);
  cell_items.assign(items.size(), 0);
  for (std::size_t i = 0; i < items.size(); ++i)
    cell_items[next[keys[i]]++] = static_cast<std::uint32_t>(i);
  airspace_count = airspaces.size();
}

std::optional<fs::path> find_data_file(const fs::path& root, std::string_view name) {
  fs::path custom = root / "Custom Data" / fs::path(name);
  if (is_file(custom)) return custom;
  fs::path fallback = root / "Resources" / "default data" / fs::path(name);
  if (is_file(fallback)) return fallback;
  return std::nullopt;
}

NavFiles gather_files(const fs::path& root) {
  NavFiles files;
  files.aptmeta = find_data_file(root, "earth_aptmeta.dat");
  const fs::path global =
      root / "Global Scenery" / "Global Airports" / "Earth nav data" / "apt.dat";
  bool marker_seen = false;
  auto ini = detail::read_whole(root / "Custom Scenery" / "scenery_packs.ini");
  if (ini) {
    const std::string text = protocol::utf8_repair(*ini);
    for_each_line(text, [&](std::string_view raw) {
      std::string_view line = protocol::trim_white(raw);
      constexpr std::string_view KEY = "SCENERY_PACK ";
      if (line.size() <= 12 || !line.starts_with(KEY)) return true;
      std::string_view rest = protocol::trim_white(line.substr(KEY.size()));
      if (rest == "*GLOBAL_AIRPORTS*") {
        if (!marker_seen && is_file(global)) files.apt_files.push_back(global);
        marker_seen = true;
        return true;
      }
      if (rest.starts_with('*')) return true;
      fs::path pack(rest);
      if (!pack.is_absolute()) pack = root / pack;
      fs::path apt = pack / "Earth nav data" / "apt.dat";
      if (is_file(apt)) files.apt_files.push_back(std::move(apt));
      return true;
    });
  }
  if (!marker_seen && is_file(global)) files.apt_files.push_back(global);
  files.nav = find_data_file(root, "earth_nav.dat");
  files.fix = find_data_file(root, "earth_fix.dat");
  files.airspace = find_data_file(root, "airspaces/airspace.txt");
  return files;
}

Result<std::optional<std::string>> read_data_file(const std::optional<fs::path>& path) {
  if (!path) return std::optional<std::string>();
  auto bytes = detail::read_bytes(*path);
  if (!bytes) return fail(bytes.error().message);
  if (protocol::is_valid_utf8(bytes->view())) return std::optional<std::string>(bytes->view());
  return std::optional<std::string>(protocol::utf8_repair(bytes->view()));
}

std::optional<std::string> data_cycle(std::string_view text) {
  constexpr std::string_view MARKER = "data cycle ";
  std::optional<std::string> found;
  int lines = 0;
  for_each_line(text, [&](std::string_view line) {
    if (++lines > 4) return false;
    auto at = line.find(MARKER);
    if (at == std::string_view::npos) return true;
    std::string_view after = line.substr(at + MARKER.size());
    std::size_t n = 0;
    while (n < after.size() && after[n] >= '0' && after[n] <= '9') ++n;
    if (n == 0) return true;
    found = std::string(after.substr(0, n));
    return false;
  });
  return found;
}

Result<NavData> load_files(const NavFiles& files) {
  if (files.apt_files.empty() && !files.aptmeta && !files.nav && !files.fix && !files.airspace)
    return fail("no navigation data files found");
  const auto start = std::chrono::steady_clock::now();
  NavData data;

  auto aptmeta = read_data_file(files.aptmeta);
  if (!aptmeta) return fail(aptmeta.error().message);
  if (*aptmeta) {
    data.cycle = data_cycle(**aptmeta);
    if (files.apt_files.empty()) parse_aptmeta_rows(**aptmeta, data.items);
  }
  aptmeta = std::optional<std::string>();

  std::unordered_set<std::string> taken;
  taken.reserve(1 << 16);  // the world has some 30,000 airports
  for (const auto& path : files.apt_files) {
    auto read = apt::read_apt_file(path, taken, data.items);
    if (!read) return fail(read.error().message);
  }
  taken = {};

  // The navaid and fix files are the large ones: read raw and repaired line
  // by line, which reads as the whole text repaired without copying it.
  NavRows rows;
  std::vector<NavItem> dmes;
  if (files.nav) {
    auto nav = detail::read_bytes(*files.nav);
    if (!nav) return fail(nav.error().message);
    if (auto c = data_cycle(nav->view())) data.cycle = std::move(c);
    rows = parse_nav_rows(nav->view());
    dmes = detail::drop_paired_dmes(rows.vors, std::move(rows.dmes));
  }
  Result<detail::Bytes> fix = detail::Bytes{};
  std::size_t fix_lines = 0;
  if (files.fix) {
    fix = detail::read_bytes(*files.fix);
    if (!fix) return fail(fix.error().message);
    if (auto c = data_cycle(fix->view())) data.cycle = std::move(c);
    const std::string_view text = fix->view();
    fix_lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  }
  // Fixes are most of the items (about one a line): one allocation for all
  // items instead of a doubling list that moves every item again.
  data.items.reserve(data.items.size() + rows.vors.size() + rows.ndbs.size() + dmes.size() +
                     fix_lines);
  for (auto* list : {&rows.vors, &rows.ndbs, &dmes})
    for (auto& item : *list) data.items.push_back(std::move(item));
  rows = {};
  dmes = {};
  if (files.fix) parse_fix_rows(fix->view(), data.items);
  fix = detail::Bytes{};

  auto air = read_data_file(files.airspace);
  if (!air) return fail(air.error().message);
  if (*air) data.airspaces = airspace::parse_openair(**air);

  data.index();
  const auto took = std::chrono::steady_clock::now() - start;
  data.load_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  return data;
}

}  // namespace vantrel::navdata
