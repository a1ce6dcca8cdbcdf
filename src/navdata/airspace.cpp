#include "navdata/airspace.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "navdata/navdata.hpp"
#include "protocol/text.hpp"

namespace vantrel::navdata::airspace {

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr int CIRCLE_POINTS = 48;
constexpr double PREFILTER = 0.98;
constexpr double FLAT_FLOOR = 0.01;
constexpr double TWICE_EARTH_RADIUS_NM = 6880.13;
constexpr double NM_PER_DEGREE = TWICE_EARTH_RADIUS_NM / 2 * DEG_TO_RAD;

// Into -180..180; a result of -180 from a value above 0 is written as 180.
double wrap_lon(double lon) {
  double r = lon + 180.0;
  // fmod returns a value already in 0..360 unchanged: skip the division then.
  if (!(r >= 0.0 && r < 360.0)) r = std::fmod(r, 360.0);
  if (r < 0) r += 360.0;
  r -= 180.0;
  if (r == -180.0 && lon > 0) r = 180.0;
  return r;
}

// `s` with every `from` replaced by `to`, left to right, each search going on
// after the last replacement. Built in one pass: replacing in place moves the
// rest of the text each time, which a long line of them makes quadratic.
std::string replaced_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::optional<double> parse_dms(std::string_view part, std::string_view hemisphere) {
  double value = 0.0;
  double scale = 1.0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = part.find(':', start);
    const std::string_view piece = protocol::trim_white(part.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    auto v = protocol::parse_float(piece);
    if (!v) return std::nullopt;
    value += *v / scale;
    scale *= 60.0;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hemisphere == "N" || hemisphere == "E") return value;
  if (hemisphere == "S" || hemisphere == "W") return -value;
  return std::nullopt;
}

std::optional<Point> parse_position(std::string_view text) {
  const auto f = protocol::split_fields(text);
  if (f.size() < 4) return std::nullopt;
  auto lat = parse_dms(f[0], f[1]);
  auto lon = parse_dms(f[2], f[3]);
  // The comparisons are false for NaN, which is refused with them.
  if (!lat || !lon || !(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0))
    return std::nullopt;
  return Point{*lat, *lon};
}

void AirspaceBuilder::finish(std::vector<Airspace>& out) && {
  if (points.size() <= 2) {
    if (!centre || !radius) return;
    const double r = *radius / 60.0;
    const double lon_scale = std::max(std::cos(centre->lat * DEG_TO_RAD), FLAT_FLOOR);
    points.clear();
    for (int i = 0; i < CIRCLE_POINTS; ++i) {
      const double a = i * 2.0 * PI / CIRCLE_POINTS;
      const double lat = std::min(std::max(centre->lat + std::cos(a) * r, -90.0), 90.0);
      const double raw_lon = centre->lon + std::sin(a) * r / lon_scale;
      points.push_back({lat, wrap_lon(raw_lon)});
    }
  }
  if (cls.empty()) return;
  // A radius of inf or nan (the float syntax takes both) or one so large the
  // circle overflows leaves no outline to search.
  for (const auto& p : points)
    if (!std::isfinite(p.lat) || !std::isfinite(p.lon)) return;
  if (points.size() >= 4 && points.front() == points.back()) points.pop_back();
  Airspace a;
  for (const auto& p : points) {
    a.min_lat = std::min(a.min_lat, p.lat);
    a.max_lat = std::max(a.max_lat, p.lat);
    a.min_lon = std::min(a.min_lon, p.lon);
    a.max_lon = std::max(a.max_lon, p.lon);
  }
  a.cls = std::move(cls);
  a.name = std::move(name);
  a.low = std::move(low);
  a.high = std::move(high);
  a.points = std::move(points);
  out.push_back(std::move(a));
}

std::vector<Airspace> parse_openair(std::string_view text) {
  std::vector<Airspace> out;
  std::optional<AirspaceBuilder> current;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = protocol::trim_white(line);
    if (line.empty() || line.front() == '*') continue;

    // The keyword ends at the first white-space character.
    std::string_view keyword = line, arg;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t next = i;
      char32_t c = 0;
      const bool ok = protocol::next_code_point(line, next, c);
      if (ok && protocol::is_white_space(c)) {
        keyword = line.substr(0, i);
        arg = protocol::trim_white(line.substr(next));
        break;
      }
      i = next;
    }

    if (keyword == "AC") {
      if (current) std::move(*current).finish(out);
      current.emplace();
      current->cls = arg;
      continue;
    }
    if (!current) continue;
    if (keyword == "AN") {
      current->name = arg;
    } else if (keyword == "AL") {
      current->low = arg;
    } else if (keyword == "AH") {
      current->high = arg;
    } else if (keyword == "DP") {
      if (auto p = parse_position(arg)) current->points.push_back(*p);
    } else if (keyword == "DC") {
      current->radius = protocol::parse_float(arg);
    } else if (keyword == "V") {
      const std::string v = replaced_all(replaced_all(arg, " =", "="), "= ", "=");
      if (v.size() > 1 && v.starts_with("X=")) current->centre = parse_position(v.substr(2));
    }
  }
  if (current) std::move(*current).finish(out);
  return out;
}

AirspacesNear::AirspacesNear(std::span<const Airspace> airspaces, double lat, double lon, double nm)
    : airspaces_(airspaces),
      lat_(lat),
      lon_(wrap_lon(lon)),
      nm_(nm),
      flat_scale_(std::max(std::cos(lat * DEG_TO_RAD), FLAT_FLOOR)),
      cos_lat_(std::cos(lat * DEG_TO_RAD)) {
  // The prefilter passes over a box when nm < 0.98 x its distance. These
  // bounds say so early, with a margin far above rounding: the distance is
  // at least the latitude difference and grows with the haversine term.
  const double far = nm / PREFILTER;
  lat_limit_ = far / NM_PER_DEGREE * (1 + 1e-9);
  const double s = std::sin(std::min(far / TWICE_EARTH_RADIUS_NM, PI / 2));
  h_limit_ = s * s * (1 + 1e-9);
}

std::optional<AirspaceHit> AirspacesNear::next() {
  while (pos_ < airspaces_.size()) {
    const Airspace& a = airspaces_[pos_++];
    // std::clamp is undefined when the box is empty (min above max).
    const double near_lat = std::min(std::max(lat_, a.min_lat), a.max_lat);
    const double near_lon = std::min(std::max(lon_, a.min_lon), a.max_lon);
    if (std::fabs(near_lat - lat_) > lat_limit_) continue;
    const double p1 = lat_ * DEG_TO_RAD, p2 = near_lat * DEG_TO_RAD;
    const double s1 = std::sin((p2 - p1) / 2.0);
    const double s2 = std::sin((near_lon - lon_) * DEG_TO_RAD / 2.0);
    const double h = s1 * s1 + cos_lat_ * std::cos(p2) * s2 * s2;
    if (h > h_limit_) continue;
    if (nm_ < PREFILTER * (TWICE_EARTH_RADIUS_NM * std::asin(std::min(1.0, std::sqrt(h)))))
      continue;

    const auto& pts = a.points;
    bool inside = false;
    if (!pts.empty() && a.min_lat <= lat_ && lat_ <= a.max_lat && a.min_lon <= lon_ &&
        lon_ <= a.max_lon) {
      for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
        const Point& pi = pts[i];
        const Point& pj = pts[j];
        if ((lat_ < pi.lat) != (lat_ < pj.lat) &&
            lon_ < (lat_ - pi.lat) * (pj.lon - pi.lon) / (pj.lat - pi.lat) + pi.lon)
          inside = !inside;
      }
    }
    double dist = 0.0;
    if (!inside) {
      dist = std::numeric_limits<double>::infinity();
      auto offset = [&](const Point& p) {
        const double dlon = p.lon - lon_;
        double east = wrap_lon(dlon);
        return std::pair<double, double>{(p.lat - lat_) * 60.0, east * 60.0 * flat_scale_};
      };
      // Each point's offset once; edge k runs from point k to point k + 1.
      std::pair<double, double> next = offset(pts[0]);
      for (std::size_t k = 0; k < pts.size(); ++k) {
        const auto [an, ae] = next;
        next = offset(pts[(k + 1) % pts.size()]);
        const auto [bn, be] = next;
        const double en = bn - an, ee = be - ae;
        const double len2 = en * en + ee * ee;
        double t = 0.0;
        if (len2 != 0.0) t = std::min(std::max(-(an * en + ae * ee) / len2, 0.0), 1.0);
        const double dn = an + t * en, de = ae + t * ee;
        const double d = std::sqrt(dn * dn + de * de);
        if (!std::isnan(d)) dist = std::min(dist, d);
      }
    }
    if (dist <= nm_) return AirspaceHit{&a, dist};
  }
  return std::nullopt;
}

}  // namespace vantrel::navdata::airspace
