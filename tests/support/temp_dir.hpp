// A fresh folder under /tmp, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrel::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so the template must be a writable array rather than
    // a string literal.
    char tmpl[] = "/tmp/vantrel-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads the whole file as bytes; a file that cannot be opened gives "".
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream truncates any existing file and is flushed and closed at the end of this
  // statement.
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace vantrel::testing
