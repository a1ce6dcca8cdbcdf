#include "platform/host_name.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vantrel::platform {

Result<std::string> host_name() {
  // 255 bytes is the longest host name a system allows; one more for the end.
  std::array<char, 257> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return fail(std::strerror(errno));
  return std::string(buffer.data());
}

}  // namespace vantrel::platform
