// Airports from apt.dat: the streaming reader and the per-airport builder.
// Not thread-safe per reader; readers of different files are independent.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "navdata/navdata.hpp"
#include "rt/result.hpp"

namespace vantrel::navdata::apt {

// The airport in progress between one airport row and the next.
struct AirportBuilder {
  NavItem item;
  std::optional<double> datum_lat, datum_lon;
  std::optional<airspace::Point> first_runway_mid;
  double longest_ft = 0.0;
  std::optional<std::uint8_t> longest_surface;
  bool runway_seen = false;

  // The finished airport, or none when it has no usable position (no datum
  // pair and no runway, or a latitude or longitude out of range). An airport
  // whose id is already in `taken` is dropped too; an accepted one adds its
  // id, so an airport dropped for its position never blocks a later one.
  std::optional<NavItem> finish(std::unordered_set<std::string>& taken) &&;
};

// Streams one apt.dat through a 1 MiB buffer, appending its accepted
// airports to `out`. Only airport, seaplane, heliport, runway and metadata
// rows are decoded. Fails with "could not read {path}: {error}".
Status read_apt_file(const std::filesystem::path& path, std::unordered_set<std::string>& taken,
                     std::vector<NavItem>& out);

}  // namespace vantrel::navdata::apt
