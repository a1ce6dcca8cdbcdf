#include "sim_msfs/simconnect/api.hpp"

#include <fmt/format.h>

namespace vantrel::sim_msfs::simconnect {

std::string code_text(HResult code) {
  // fmt prints a negative signed value as -0x...; the code is a bit pattern.
  return fmt::format("{:#x}", static_cast<std::uint32_t>(code));
}

}  // namespace vantrel::sim_msfs::simconnect
