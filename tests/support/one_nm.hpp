// Where the DME filter's 1 nm edge lies, to the last bit, for the navigation
// data tests and benchmark that place rows on either side of it.
#pragma once

#include "navdata/navdata.hpp"

namespace vantrel::testing {

// The last latitude north of (lat, lon) that distance_nm puts below 1 nm
// from it; the next double up is 1 nm or more away.
inline double one_nm_north(double lat, double lon) {
  double lo = lat, hi = lat + 0.1;
  if (!(lo < hi)) return lo;  // not finite, or too large to move
  for (;;) {
    const double mid = lo + (hi - lo) / 2;
    if (mid <= lo || mid >= hi) return lo;
    (navdata::distance_nm(mid, lon, lat, lon) < 1.0 ? lo : hi) = mid;
  }
}

}  // namespace vantrel::testing
