// File reading shared by the navigation-data readers. Internal to navdata.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::navdata::detail {

// A file's raw bytes. The buffer is not zero-filled first: for the large
// data files that is a pass over fresh memory the read overwrites anyway.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// The whole file, or "could not read {path}: {error}".
Result<Bytes> read_bytes(const std::filesystem::path& path);
Result<std::string> read_whole(const std::filesystem::path& path);

// `line` itself when it is valid UTF-8, else its repaired copy in `scratch`.
// Bytes that are invalid never span a line feed, so lines repaired one by one
// read as the whole text repaired.
std::string_view repaired_line(std::string_view line, std::string& scratch);

// "could not read {path}: {error}" for an errno value.
std::string read_error(const std::filesystem::path& path, int error);

// An open file descriptor, closed on destruction.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// read(2) retried on EINTR; -1 with errno set on failure.
long read_some(int fd, char* buf, std::size_t size);

// fields[first..] joined by single blanks (a name that held blanks); none
// when there is no such field.
std::optional<std::string> join_from(const std::vector<std::string_view>& fields,
                                     std::size_t first);

}  // namespace vantrel::navdata::detail
