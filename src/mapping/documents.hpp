// The four mapping documents carried inside the program, byte for byte as
// they stand in src/mapping/documents/ (UTF-8, CRLF line ends).
//
// The views refer to constant data with static lifetime; there is no NUL
// after the last byte. Safe from any thread.
#pragma once

#include <string_view>

namespace vantrel::mapping::documents {

std::string_view xplane_main();
std::string_view xplane_g1000();
std::string_view msfs_main();
std::string_view msfs_g1000();

}  // namespace vantrel::mapping::documents
