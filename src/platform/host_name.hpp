// The system's host name, the name the PC was given on this machine.
//
// Thread-safety: safe from any thread.
#pragma once

#include <string>

#include "rt/result.hpp"

namespace vantrel::platform {

// The host name as the kernel holds it, untrimmed and unchecked; the error is
// the system's text.
Result<std::string> host_name();

}  // namespace vantrel::platform
