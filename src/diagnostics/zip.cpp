/*
 * Writes an uncompressed ZIP archive in one pass. Each entry's local header, name and data go to
 * out, while its central directory record, pointing back at that header's offset, collects in a
 * separate string. After the last entry the directory and the end record are appended. Each count,
 * size and offset is checked against its field width first; anything too large throws length_error
 * rather than writing a cut-down field.
 */
#include "diagnostics/zip.hpp"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vantrel::diagnostics {

namespace {

constexpr std::uint16_t VERSION_20 = 20;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
// DOS date: day 1 in the low bits plus month 1 shifted left by 5, with year 0 meaning 1980, gives
// 0x21.
constexpr std::uint16_t DATE_1980_01_01 = 0x0021;
constexpr std::uint64_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t MAX_MEMBERS = std::numeric_limits<std::uint16_t>::max();

void put16(std::string& out, std::uint16_t v) {
  // Little-endian, as ZIP fields are: put16(0x0800) writes 0x00 then 0x08.
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint32_t fits32(std::uint64_t v, const char* what) {
  if (v > MAX_U32) throw std::length_error(std::string("zip: ") + what + " needs ZIP64");
  return static_cast<std::uint32_t>(v);
}

std::uint32_t crc_of(const std::string& data) {
  // crc32_z with no data returns the initial CRC, which the member bytes then extend.
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::string write_zip(const std::vector<ZipEntry>& entries) {
  if (entries.size() > MAX_MEMBERS) throw std::length_error("zip: too many members for ZIP");
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    const std::uint32_t offset = fits32(out.size(), "an offset");
    const std::uint32_t crc = crc_of(e.data);
    const std::uint32_t size = fits32(e.data.size(), "a member size");
    // Entries on this disk and in total; the two counts are the same because the archive is
    // written as one disk.
    if (e.name.size() > std::numeric_limits<std::uint16_t>::max())
      throw std::length_error("zip: member name too long");
    const auto name_len = static_cast<std::uint16_t>(e.name.size());

    put32(out, 0x04034B50);
    put16(out, VERSION_20);
    put16(out, FLAG_UTF8);
    put16(out, 0);  // stored
    put16(out, 0);  // time 00:00:00
    put16(out, DATE_1980_01_01);
    put32(out, crc);
    put32(out, size);
    // Stored members have equal compressed and uncompressed sizes.
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);  // no extra field
    out += e.name;
    out += e.data;

    put32(central, 0x02014B50);
    put16(central, VERSION_20);  // made by
    put16(central, VERSION_20);  // needed
    put16(central, FLAG_UTF8);
    put16(central, 0);
    put16(central, 0);
    put16(central, DATE_1980_01_01);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t dir_offset = fits32(out.size(), "the directory offset");
  const std::uint32_t dir_size = fits32(central.size(), "the directory size");
  out += central;
  // Cannot overflow, since entries.size() was checked against 65,535 at the start.
  const auto count = static_cast<std::uint16_t>(entries.size());
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, dir_size);
  put32(out, dir_offset);
  put16(out, 0);
  return out;
}

}  // namespace vantrel::diagnostics
