// The diagnostics archive's container: a ZIP file whose members are stored
// without compression, built in memory. Every member carries the date
// 1 January 1980 00:00 and the UTF-8 name flag, so the same members always
// give the same bytes.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace vantrel::diagnostics {

// One archive member: its path inside the archive ("/" separated, UTF-8) and
// its bytes.
struct ZipEntry {
  std::string name;
  std::string data;
  bool operator==(const ZipEntry&) const = default;
};

// The whole archive for `entries`, in their order. The archive has no ZIP64
// records: more than 65,535 members, or a size or offset of 4 GiB or more,
// throws std::length_error (callers treat that as their job failing).
std::string write_zip(const std::vector<ZipEntry>& entries);

}  // namespace vantrel::diagnostics
