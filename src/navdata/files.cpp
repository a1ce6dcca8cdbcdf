/*
 * Implements the shared file helpers: an owning descriptor, a read retried on EINTR, a whole-file
 * reader that sizes its buffer from fstat and doubles it when full, and a per-line UTF-8 repair.
 * read_bytes and read_whole report the same error text, which read_error builds from errno.
 */
#include "navdata/files.hpp"

#include "protocol/json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vantrel::navdata::detail {

Fd::~Fd() {
  // A negative value, such as a failed open's -1, is never closed.
  if (fd_ >= 0) ::close(fd_);
}

std::string read_error(const std::filesystem::path& path, int error) {
  return fmt::format("could not read {}: {}", path.string(),
                     std::error_code(error, std::generic_category()).message());
}

long read_some(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, size);
    // End of file (0) or any byte count returns at once; only an interrupted call is retried.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

Result<Bytes> read_bytes(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(read_error(path, errno));
  struct stat st {};
  // The size is only a hint: files under /proc report 0 and still have data.
  // One byte more than the size lets the end show without growing.
  std::size_t capacity = 1 << 20;
  // A 1000-byte file gets 1001 bytes, so after reading 1000 there is still room, and the next read
  // returns 0 without a resize.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0)
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  Bytes out;
  out.data.reset(new char[capacity]);
  for (;;) {
    // Doubling keeps the total copying linear in the file size.
    if (out.size == capacity) {
      std::unique_ptr<char[]> bigger(new char[capacity * 2]);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
      capacity *= 2;
    }
    const long n = read_some(fd.get(), out.data.get() + out.size, capacity - out.size);
    if (n < 0) {
      // errno is saved before read_error runs, because its formatting could change errno.
      const int error = errno;
      return fail(read_error(path, error));
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return fail(bytes.error().message);
  return std::string(bytes->view());
}

std::string_view repaired_line(std::string_view line, std::string& scratch) {
  bool ascii = true;
  // A line of pure ASCII skips the full UTF-8 validation.
  for (char c : line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || protocol::is_valid_utf8(line)) return line;
  scratch = protocol::utf8_repair(line);
  return scratch;
}

std::optional<std::string> join_from(const std::vector<std::string_view>& fields,
                                     std::size_t first) {
  // first at or past the end gives none; an empty field at first still gives an empty string.
  if (fields.size() <= first) return std::nullopt;
  std::string out(fields[first]);
  for (std::size_t i = first + 1; i < fields.size(); ++i) {
    out += ' ';
    out.append(fields[i]);
  }
  return out;
}

}  // namespace vantrel::navdata::detail
