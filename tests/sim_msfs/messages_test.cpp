/*
 * Tests the SimConnect message reader on buffers held by ExactBytes, so a read past a message's
 * end shows under ASan. The tests cover bounds on fixed-width fields and text, replacement of
 * invalid text bytes, the version named from an open message, listing pages whose counts overstate
 * their contents, and the hex text of result codes. The msg:: builders produce the input bytes.
 */
#include "sim_msfs/simconnect/messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "sim_msfs/helpers.hpp"
#include "sim_msfs/simconnect/api.hpp"

namespace vantrel::testing {
namespace {

namespace m = sim_msfs::simconnect::messages;

Bytes counting_bytes(std::size_t n) {
  Bytes out(n);
  // Byte i holds i + 1, so a value shows where it was read: the little-endian u32 at 24 is bytes
  // 25 to 28, 0x1C1B1A19.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(i + 1);
  return out;
}

TEST(MessageReader, FieldsAreReadOnlyWhollyInsideTheMessage) {
  ExactBytes bytes(counting_bytes(28));
  m::Reader r(bytes.span());
  // Misaligned on purpose: the double of a read answer sits at 20.
  ASSERT_TRUE(r.f64(20));
  EXPECT_FALSE(r.f64(21));
  ASSERT_TRUE(r.u32(24));
  EXPECT_EQ(*r.u32(24), 0x1C1B1A19u);
  EXPECT_FALSE(r.u32(25));
  ASSERT_TRUE(r.u64(12));
  EXPECT_EQ(*r.u64(12), 0x14131211100F0E0Dull);
  EXPECT_FALSE(r.u64(21));
  // An offset near the size_t maximum must fail rather than wrap the end check.
  EXPECT_FALSE(r.u32(std::numeric_limits<std::size_t>::max() - 1));
  EXPECT_FALSE(r.text(29, 10));
  // Text may start exactly at the end and is then empty; one byte further it fails.
  EXPECT_EQ(r.text(28, 10), "");
}

TEST(MessageReader, TextEndsAtNulAtItsLimitOrAtTheMessageEnd) {
  Bytes bytes(20, std::byte{'a'});
  bytes[15] = std::byte{0};
  ExactBytes exact(bytes);
  m::Reader r(exact.span());
  EXPECT_EQ(r.text(12, 256), "aaa");   // up to the NUL
  EXPECT_EQ(r.text(0, 4), "aaaa");     // at most `max` bytes
  EXPECT_EQ(r.text(16, 256), "aaaa");  // not past the end
  Bytes bad = {std::byte{'o'}, std::byte{'k'}, std::byte{0xFF}, std::byte{0xC3}};
  ExactBytes exact_bad(bad);
  // The bytes 0xFF and 0xC3 each become U+FFFD (EF BF BD).
  EXPECT_EQ(m::Reader(exact_bad.span()).text(0, 256), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(MessageReader, VersionFollowsTheNameFirstThenTheMajorVersion) {
  struct Row {
    std::uint32_t major;
    const char* name;
    std::optional<std::string> version;
  };
  // The rows map major 12 to MSFS 2024 for both names tried. Major 11 gives 2024 for SunRise and
  // 2020 otherwise. Major 10 gives 2020 only for KittyHawk.
  const Row rows[] = {
      {11, "SunRise", "MSFS 2024"},   {12, "x", "MSFS 2024"},      {11, "y", "MSFS 2020"},
      {10, "KittyHawk", "MSFS 2020"}, {10, "Other", std::nullopt}, {12, "KittyHawk", "MSFS 2024"},
  };
  for (const auto& row : rows) {
    ExactBytes open(msg::open(row.name, row.major));
    auto info = m::read_open(open.span());
    ASSERT_TRUE(info) << row.name;
    EXPECT_EQ(info->application, row.name);
    EXPECT_EQ(m::version_text(*info), row.version) << row.major << " " << row.name;
  }
}

TEST(MessageReader, ListingPagesThatClaimMoreThanTheyHoldAreRefused) {
  std::vector<msg::PageEntry> two = {{"A", 1, 0}, {"B", 2, 1}};
  struct Row {
    const char* what;
    Bytes page;
    bool read;
  };
  // A page is a 28-byte header followed by 76 bytes per entry; the third argument, when given,
  // overrides the count the header claims.
  const Row rows[] = {
      {"honest", msg::input_page(two, 2), true},
      {"empty", msg::input_page({}, 0), true},
      {"one too many", msg::input_page(two, 2, 3), false},
      {"cut short", resized(msg::input_page(two, 2), 28 + 76 + 75), false},
      {"all ones", msg::input_page(two, 2, 0xFFFFFFFFu), false},
      // 76 times this count wraps to 32 in 32 bits.
      {"wrapping count", msg::input_page(two, 2, 56512728u), false},
      {"header only, claims one", msg::input_page({}, 1, 1), false},
      {"below the header", resized(msg::input_page({}, 0), 27), false},
  };
  for (const auto& row : rows) {
    ExactBytes exact(row.page);
    auto page = m::read_input_page(exact.span());
    EXPECT_EQ(page.has_value(), row.read) << row.what;
  }
  ExactBytes exact(msg::input_page(two, 7));
  auto page = m::read_input_page(exact.span());
  ASSERT_TRUE(page);
  // out_of is the second argument, independent of the entries held.
  EXPECT_EQ(page->out_of, 7u);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[1].name, "B");
  EXPECT_EQ(page->entries[1].hash, 2u);
  EXPECT_EQ(page->entries[1].type, 1u);
}

TEST(MessageReader, ListingNamesStopAtSixtyFourBytes) {
  std::string long_name(64, 'N');
  // A 64-byte name fills its field with no NUL and is still read in full, and the hash after it is
  // read intact.
  ExactBytes exact(msg::input_page({{long_name, 0x1234567890ABCDEFull, 0}}, 1));
  auto page = m::read_input_page(exact.span());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries[0].name, long_name);
  EXPECT_EQ(page->entries[0].hash, 0x1234567890ABCDEFull);
}

TEST(ResultCodes, AreWrittenAsThirtyTwoBitHex) {
  EXPECT_EQ(sc::code_text(sc::kFail), "0x80004005");
  EXPECT_EQ(sc::code_text(static_cast<sc::HResult>(0xC000014Bu)), "0xc000014b");
  EXPECT_EQ(sc::code_text(0), "0x0");
  // Negative codes print as 32-bit two's complement, lowercase and without padding.
  EXPECT_EQ(sc::code_text(-1), "0xffffffff");
  EXPECT_EQ(sc::code_text(0x7FFFFFFF), "0x7fffffff");
}

}  // namespace
}  // namespace vantrel::testing
