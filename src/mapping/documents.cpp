/*
 * Exposes the four mapping documents as string views over byte arrays and sizes that are defined
 * with C linkage elsewhere in the build. Each accessor pairs one array with its size symbol and
 * wraps them unchanged.
 */
#include "mapping/documents.hpp"

#include <cstddef>

// Defined in the source file generated at build time by embed.cmake.
extern "C" {
extern const unsigned char vantrel_mapping_xplane_main[];
extern const std::size_t vantrel_mapping_xplane_main_size;
extern const unsigned char vantrel_mapping_xplane_g1000[];
extern const std::size_t vantrel_mapping_xplane_g1000_size;
extern const unsigned char vantrel_mapping_msfs_main[];
extern const std::size_t vantrel_mapping_msfs_main_size;
extern const unsigned char vantrel_mapping_msfs_g1000[];
extern const std::size_t vantrel_mapping_msfs_g1000_size;
}

namespace vantrel::mapping::documents {

namespace {
// The length comes from the size symbol, not from a search for a NUL, so the arrays need no
// terminator; the cast only reinterprets the same bytes as char.
std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

std::string_view xplane_main() {
  return view(vantrel_mapping_xplane_main, vantrel_mapping_xplane_main_size);
}
std::string_view xplane_g1000() {
  return view(vantrel_mapping_xplane_g1000, vantrel_mapping_xplane_g1000_size);
}
std::string_view msfs_main() {
  return view(vantrel_mapping_msfs_main, vantrel_mapping_msfs_main_size);
}
std::string_view msfs_g1000() {
  return view(vantrel_mapping_msfs_g1000, vantrel_mapping_msfs_g1000_size);
}

}  // namespace vantrel::mapping::documents
