// Airspaces from an OpenAir text file: outlines (points, or a 48-point
// circle), class, name and the two limit texts, with a bounding box. Arcs,
// styles and labels draw nothing and are not kept.
//
// Pure functions over immutable data; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::navdata::airspace {

struct Point {
  double lat = 0.0;
  double lon = 0.0;
  bool operator==(const Point&) const = default;
};

struct Airspace {
  std::string cls;            // the text after "AC", never empty
  std::string name;           // "AN", empty when absent
  std::string low;            // "AL", as written
  std::string high;           // "AH", as written
  std::vector<Point> points;  // at least 3, file order; finite
  double min_lat = 90.0, min_lon = 180.0, max_lat = -90.0, max_lon = -180.0;
};

// The airspace in progress between one "AC" line and the next.
struct AirspaceBuilder {
  std::optional<Point> centre;   // "V X="
  std::optional<double> radius;  // "DC", nautical miles
  std::string cls, name, low, high;
  std::vector<Point> points;

  // Appends the finished airspace to `out`, or drops it: fewer than 3
  // points and no circle, an empty class, or an outline with a coordinate
  // that is not finite (a "DC" of inf or nan, or one so large the circle
  // overflows) is dropped.
  void finish(std::vector<Airspace>& out) &&;
};

// The airspaces of an OpenAir text (invalid UTF-8 already replaced), in file
// order. Never fails: lines that do not fit are passed over.
std::vector<Airspace> parse_openair(std::string_view text);

// "47:30:00 N 8:33 E" -> (47.5, 8.55): four or more fields, degrees with
// optional ":" minutes and seconds, then a hemisphere letter N/S/E/W.
std::optional<Point> parse_position(std::string_view text);

// One coordinate: "47:30:15" with "N"/"E" (positive) or "S"/"W" (negative).
std::optional<double> parse_dms(std::string_view part, std::string_view hemisphere);

struct AirspaceHit {
  const Airspace* airspace = nullptr;
  double dist_nm = 0.0;  // 0 when the point lies inside
};

// Walks `airspaces` in list order and yields those within `nm` of the point
// or around it. The point's longitude is brought into -180..180 first.
// Borrows `airspaces`, which must outlive it.
class AirspacesNear {
 public:
  AirspacesNear(std::span<const Airspace> airspaces, double lat, double lon, double nm);
  std::optional<AirspaceHit> next();

 private:
  std::span<const Airspace> airspaces_;
  std::size_t pos_ = 0;
  double lat_, lon_, nm_;
  double flat_scale_;  // max(cos(lat), 0.01) for the flat edge distances
  double cos_lat_;     // cos(lat) for the great-circle prefilter
  double lat_limit_;   // degrees of latitude beyond which the box is surely too far
  double h_limit_;     // haversine term beyond which the box is surely too far
};

}  // namespace vantrel::navdata::airspace
