/*
 * Maps each unit code to its path and variant names by indexing two tables kept in Code order, and
 * finds a unit by exact path name.
 */
#include "screen_mirror/unit.hpp"

namespace vantrel::screen_mirror {
namespace {
constexpr std::string_view PATH_NAMES[] = {"pfd", "mfd", "gps", "gps-small"};
constexpr std::string_view VARIANT_NAMES[] = {"Pfd", "Mfd", "Gps", "GpsSmall"};
}  // namespace

std::optional<MirrorUnit> MirrorUnit::from_name(std::string_view name) {
  for (auto unit : ALL_UNITS)
    if (PATH_NAMES[unit.code()] == name) return unit;
  return std::nullopt;
}

std::string_view MirrorUnit::path_name() const {
  return PATH_NAMES[code_];
}
std::string_view MirrorUnit::fmt() const {
  return VARIANT_NAMES[code_];
}

}  // namespace vantrel::screen_mirror
