#include "navdata/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vantrel::navdata::detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string read_error(const std::filesystem::path& path, int error) {
  return fmt::format("could not read {}: {}", path.string(),
                     std::error_code(error, std::generic_category()).message());
}

long read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(read_error(path, errno));
  struct stat st {};
  // The size is only a hint: files under /proc report 0 and still have data.
  // One byte more than the size lets the end show without growing.
  std::size_t size = 1 << 20;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    size = static_cast<std::size_t>(st.st_size) + 1;
  std::string out(size, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const long n = read_some(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      const int error = errno;
      return fail(read_error(path, error));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace vantrel::navdata::detail
