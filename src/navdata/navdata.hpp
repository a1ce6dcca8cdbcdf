// Navigation data of an X-Plane installation: finding the data files,
// loading airports, navaids, fixes and airspaces into one immutable NavData
// with a 1-degree grid index, and the row parsers behind it.
//
// load_files is blocking (it reads up to a few hundred megabytes) and runs
// on the blocking pool. Its result is never changed afterwards; share it as
// shared_ptr<const NavData> between any number of concurrent searches.
//
//   auto files = navdata::gather_files(root);
//   auto data = navdata::load_files(files);  // Result<NavData>
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "navdata/airspace.hpp"
#include "protocol/text.hpp"
#include "rt/result.hpp"

namespace vantrel::navdata {

namespace fs = std::filesystem;

enum class NavKind : std::uint8_t { Apt = 0, Vor = 1, Ndb = 2, Dme = 3, Int = 4 };
inline constexpr std::size_t NAV_KIND_COUNT = 5;

// The kind named exactly "apt", "vor", "ndb", "dme" or "int"; else none.
std::optional<NavKind> nav_kind_from_name(std::string_view name);
std::string_view nav_kind_name(NavKind kind);

struct NavItem {
  NavKind kind = NavKind::Apt;
  std::string id;
  std::string region;               // empty when the file gives none
  std::optional<std::string> name;  // the file's fields joined by single blanks
  double lat = 0.0, lon = 0.0;
  std::optional<std::int32_t> elev_ft;
  std::optional<double> freq;  // VOR and DME: MHz; NDB: kHz
  std::optional<std::uint32_t> rwy_ft;
  std::optional<std::uint8_t> rwy_surface;
  std::optional<char32_t> apt_type;  // earth_aptmeta.dat airports only
};

struct NavFiles {
  std::vector<fs::path> apt_files;  // priority order
  std::optional<fs::path> aptmeta, nav, fix, airspace;
};

// Grid rows run from -90 to 90 (row 90 holds only the pole), columns from
// -180 to 179.
inline constexpr int GRID_ROWS = 181;
inline constexpr int GRID_COLUMNS = 360;
inline constexpr int GRID_CELLS = GRID_ROWS * GRID_COLUMNS;

// The cell of a position: floor of each coordinate saturated to 32 bits (a
// NaN gives 0), the row clamped to -90..90, the column wrapped into 0..359.
std::int32_t cell_key(double lat, double lon);

struct NavData {
  std::uint64_t load_ms = 0;
  std::uint64_t airports = 0, vors = 0, ndbs = 0, dmes = 0, fixes = 0;
  std::uint64_t airspace_count = 0;
  std::optional<std::string> cycle;
  std::vector<NavItem> items;  // airports, VORs, NDBs, DMEs, fixes
  std::vector<airspace::Airspace> airspaces;
  // The grid as offsets into one index array: the items of cell k are
  // cell_items[cell_start[k] .. cell_start[k + 1]), in increasing order.
  std::vector<std::uint32_t> cell_start;
  std::vector<std::uint32_t> cell_items;
  // cos(lat) of each item, in radians as the distance formula takes it:
  // computed once here instead of once per search candidate.
  std::vector<double> cos_lat;
  // Per cell: every item lies inside the cell's own degree square (finite,
  // latitude in the row, longitude in the column up to whole turns), so a
  // search may bound the cell's distance by its edges.
  std::vector<std::uint8_t> cell_regular;

  std::span<const std::uint32_t> cell(std::int32_t key) const;
  // Builds the grid, cos_lat and the counts from `items` and `airspaces`.
  void index();
};

// root/"Custom Data"/name when that is a file, else
// root/"Resources"/"default data"/name when that is, else none.
std::optional<fs::path> find_data_file(const fs::path& root, std::string_view name);

// The data files of an X-Plane folder: pack airports in scenery_packs.ini
// order, the global airports at their marker (or last), and the other files
// from Custom Data before default data. Never fails; missing files are absent.
NavFiles gather_files(const fs::path& root);

// Loads everything `files` names. Fails with "no navigation data files
// found" when it names nothing, or "could not read {path}: {error}" when any
// present file cannot be read (nothing is loaded then). Blocking.
Result<NavData> load_files(const NavFiles& files);

// None for no path; else the whole file as text, invalid UTF-8 replaced.
Result<std::optional<std::string>> read_data_file(const std::optional<fs::path>& path);

// The digits after "data cycle " in the first 4 lines of `text`, or none.
std::optional<std::string> data_cycle(std::string_view text);

using protocol::split_fields;

// Whole feet: rounded half away from zero, saturated to 32 bits, NaN as 0.
std::int32_t round_elevation(double feet);

// Great-circle distance in nautical miles.
double distance_nm(double lat1, double lon1, double lat2, double lon2);

namespace detail {

// `dmes` without those whose nearest VOR of their identifier in `vors` lies
// below 1 nm (distance_nm), in their order; positions must lie in the world.
// VORs within rounding (about a nanometre) of the same distance count as
// equally near. `looked`, when given, is set to the number of VORs looked at.
std::vector<NavItem> drop_paired_dmes(const std::vector<NavItem>& vors, std::vector<NavItem> dmes,
                                      std::uint64_t* looked = nullptr);

}  // namespace detail

}  // namespace vantrel::navdata
