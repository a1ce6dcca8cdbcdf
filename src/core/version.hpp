#pragma once

#include <string_view>

#include "protocol/messages.hpp"

namespace vantrel::core {

// One definition, shared with the welcome message.
inline constexpr std::string_view PROGRAM = protocol::messages::APP_NAME;
inline constexpr std::string_view VERSION = protocol::messages::APP_VERSION;

}  // namespace vantrel::core
