// File reading shared by the navigation-data readers. Internal to navdata.
#pragma once

#include <filesystem>
#include <string>

#include "rt/result.hpp"

namespace vantrel::navdata::detail {

// The whole file as raw bytes, or "could not read {path}: {error}".
Result<std::string> read_whole(const std::filesystem::path& path);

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

}  // namespace vantrel::navdata::detail
