#include "sim_xplane/process.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::sim_xplane {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// At most `cap` bytes of a small /proc file; empty when it cannot be read
// (the process is gone, or its files are hidden from us).
std::string read_small(const fs::path& file, std::size_t cap) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string out(cap, '\0');
  in.read(out.data(), static_cast<std::streamsize>(cap));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

bool is_pid(const std::string& name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool matches(const fs::path& pid_dir) {
  if (lower(trim_ascii(read_small(pid_dir / "comm", 64))) == XPLANE_IMAGE) return true;
  // The kernel cuts comm at 15 bytes and a compatibility layer may show its
  // own name there, so the first argument counts as well. Kernel threads and
  // zombies have an empty cmdline.
  const std::string cmdline = read_small(pid_dir / "cmdline", 4096);
  std::string_view argv0(cmdline.data(), std::min(cmdline.find('\0'), cmdline.size()));
  if (argv0.empty()) return false;
  const auto cut = argv0.find_last_of("/\\");
  if (cut != std::string_view::npos) argv0.remove_prefix(cut + 1);
  return lower(trim_ascii(argv0)) == XPLANE_IMAGE;
}

}  // namespace

bool xplane_process_running(const fs::path& proc_root, std::chrono::steady_clock::duration limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return false;
  // A read error ends the walk (the iterator becomes the end): nothing seen.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    const auto& entry = *it;
    if (!is_pid(entry.path().filename().string())) continue;
    if (matches(entry.path())) return true;
  }
  return false;
}

}  // namespace vantrel::sim_xplane
