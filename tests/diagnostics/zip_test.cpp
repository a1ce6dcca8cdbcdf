/*
 * Tests write_zip, which turns a list of named members into the bytes of a zip archive. One member
 * is compared byte for byte against a fixed archive. The empty list and a mixed list are written
 * to a temporary folder and read back by Python's zipfile and by unzip through run_shell. The last
 * test checks the member-count limit.
 */
#include "diagnostics/zip.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "diagnostics/tools.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::diagnostics {
namespace {

using testing::run_shell;

// Turns each pair of hex digits into one byte; the i + 1 < size bound drops a trailing lone digit.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(WriteZip, GoldenBytesForOneMember) {
  const std::string expected = from_hex(
      "504b030414000008000000002100ac2a93d8020000000200000005000000612e7478746869"
      "504b0102140014000008000000002100ac2a93d80200000002000000050000000000000000"
      "000000000000000000612e747874"
      "504b0506000000000100010033000000250000000000");
  // The whole archive for a two-byte member is compared, so any change to a header field or offset
  // fails here.
  EXPECT_EQ(write_zip({{"a.txt", "hi"}}), expected);
}

TEST(WriteZip, EmptyListIsTheEndRecordAlone) {
  std::string z = write_zip({});
  // The end record alone is a four-byte signature followed by 18 zero bytes, 22 bytes in all.
  EXPECT_EQ(z, from_hex("504b0506") + std::string(18, '\0'));
  testing::TempDir dir;
  testing::put(dir / "e.zip", z);
  // unzip -t calls an empty archive an error; Python reads it.
  auto r = run_shell(
      "/usr/bin/python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
      "print(len(z.infolist()), z.testzip())' " +
      (dir / "e.zip").string());
  EXPECT_EQ(r.code, 0);
  // zipfile lists 0 members, and testzip returns None because no member is damaged.
  EXPECT_EQ(r.out, "0 None\n");
}

// Python's zipfile and unzip read what we write: names, order, stored
// members, 1980-01-01 dates, the UTF-8 flag and zlib's CRC; an empty member
// has CRC 0.
TEST(WriteZip, ToolsReadSeveralMembers) {
  // One member is empty, one has a non-ASCII name in a subfolder, and one is larger than 65,535
  // bytes.
  std::vector<ZipEntry> members = {
      {"versions.json", R"({"core":"0.2.0"})"},
      {"empty.txt", ""},
      {"logs/caf\xC3\xA9.log", std::string(70'000, 'x') + "\xE2\x82\xAC\n"},
      {"settings/lan.json", "{}"},
  };
  testing::TempDir dir;
  testing::put(dir / "a.zip", write_zip(members));
  const char* script = R"PY(
import sys, zipfile, zlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    data = z.read(i)
    assert i.compress_type == zipfile.ZIP_STORED
    assert i.date_time == (1980, 1, 1, 0, 0, 0)
    assert i.flag_bits & 0x800
    assert i.CRC == zlib.crc32(data)
    print(i.filename, len(data), *(("crc", i.CRC) if not data else ()))
)PY";
  testing::put(dir / "check.py", script);
  // PYTHONIOENCODING makes the non-ASCII name print as the same UTF-8 bytes that the expected
  // string holds; 2>&1 puts any assertion traceback in r.out for the failure message.
  auto r = run_shell("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + (dir / "check.py").string() +
                     " " + (dir / "a.zip").string() + " 2>&1");
  EXPECT_EQ(r.code, 0) << r.out;
  // 70,000 x's plus a three-byte character and a newline give 70,004. Only the empty member prints
  // its CRC.
  EXPECT_EQ(r.out,
            "versions.json 16\nempty.txt 0 crc 0\nlogs/caf\xC3\xA9.log 70004\n"
            "settings/lan.json 2\n");
  auto t = run_shell("unzip -t " + (dir / "a.zip").string() + " 2>&1");
  EXPECT_EQ(t.code, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
}

// 65,535 is the largest count a 16-bit field holds; one member more must throw length_error
// instead of wrapping the count.
TEST(WriteZip, MoreMembersThanTheFieldHoldsThrow) {
  std::vector<ZipEntry> members(65'535, ZipEntry{"e", ""});
  EXPECT_NO_THROW((void)write_zip(members));
  members.push_back({"e", ""});
  EXPECT_THROW((void)write_zip(members), std::length_error);
}

}  // namespace
}  // namespace vantrel::diagnostics
