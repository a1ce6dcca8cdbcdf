#pragma once

#include <string_view>

namespace vantrel::core {

inline constexpr std::string_view PROGRAM = "vantrel-core";
inline constexpr std::string_view VERSION = "0.2.0";

}  // namespace vantrel::core
