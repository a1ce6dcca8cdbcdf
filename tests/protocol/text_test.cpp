/*
 * Pins down the protocol text helpers: which code points count as white space, how trimming and
 * field splitting treat multi-byte and malformed UTF-8, and which float and byte-sized integer
 * spellings parse. The tests are table-driven, and each row streams its input into the failure
 * message so a failing case names itself.
 */
#include "protocol/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::protocol {
namespace {

// Every code point up to 0x10FFFF is scanned, so adding or dropping any single code point from
// is_white_space changes the total of 25 and fails here.
TEST(WhiteSpace, ExactlyTheUnicodeSet) {
  int white = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c)
    if (is_white_space(c)) ++white;
  EXPECT_EQ(white, 25);
  EXPECT_FALSE(is_white_space(0x1C));    // information separators are not White_Space
  EXPECT_FALSE(is_white_space(0x200B));  // zero-width space
}

// White space is only stripped where it forms a whole sequence at an end; malformed or truncated
// bytes stay in the result, so trimming never cuts a character in half.
TEST(TrimWhite, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const std::vector<Case> cases = {
      {" \t\r\n x y \r\n", "x y"},
      {"\xC2\xA0"
       "demo"
       "\xE3\x80\x80",
       "demo"},  // NBSP, ideographic space
      {"   ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // stray continuation bytes are not white
      {"x\xE3\x80", "x\xE3\x80"},  // a cut-off sequence is not white
      {"\x0B"
       "x"
       "\x0C",
       "x"},  // VT and FF are white
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white(c.in), c.out) << c.in;
}

// Any run of white space, single- or multi-byte, separates fields, and leading or trailing runs
// yield no empty fields; a non-white code point between fields keeps them joined.
TEST(SplitFields, RunsOfWhiteSpaceSeparate) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_fields("1  2\t3\r\n"), (V{"1", "2", "3"}));
  EXPECT_EQ(split_fields("  "), V{});
  EXPECT_EQ(split_fields(""), V{});
  EXPECT_EQ(split_fields("a\xC2\xA0"
                         "b\xE2\x80\x83"
                         "c"),
            (V{"a", "b", "c"}));
  EXPECT_EQ(split_fields("Z\xC3\xBCrich \xEF\xBF\xBD"), (V{"Z\xC3\xBCrich", "\xEF\xBF\xBD"}));
  EXPECT_EQ(split_fields("a\xE2\x80\x8B"
                         "b"),
            V{"a\xE2\x80\x8B"
              "b"});  // zero-width space joins
  // The vector starts with a stale entry; the overload taking an output vector must clear it
  // first, so only "x" remains.
  std::vector<std::string_view> reused{"stale"};
  split_fields(" x ", reused);
  EXPECT_EQ(reused, V{"x"});
}

// The table fixes the accepted grammar: at most one sign, an optional digit on either side of the
// point, infinities in any case, overflow to infinity, and underflow to zero. Hex, surrounding
// spaces, commas, percent escapes and NaN payloads are refused.
TEST(ParseFloat, StandardFormsOneSignNoNanPayload) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"0", 0.0},
      {"90.5", 90.5},
      {"+90", 90.0},
      {"-1.5e2", -150.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e400", inf},
      {"-1e400", -inf},
      {"1e-400", 0.0},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"-+1", std::nullopt},
      {"e5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"NaN(x)", std::nullopt},
      {"1,5", std::nullopt},
      {"4%2E5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
  // NaN compares unequal to itself, so these rows cannot sit in the table above and are checked
  // with isnan instead.
  for (const char* text : {"nan", "NaN", "+nan", "-NAN"}) {
    auto v = parse_float(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(std::isnan(*v)) << text;
  }
  // Underflow keeps the sign; since -0.0 == 0.0, only signbit tells the two zeros apart.
  auto neg_zero = parse_float("-1e-400");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(*neg_zero == 0.0 && std::signbit(*neg_zero));
}

// Only digits with an optional plus are accepted: "-0" is refused although its value fits, "256"
// is one past the range, and a long digit string must fail rather than wrap.
TEST(ParseU8, DecimalWithOptionalPlus) {
  struct Case {
    const char* text;
    std::optional<std::uint8_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"13", 13},
      {"+2", 2},
      {"255", 255},
      {"007", 7},
      {"256", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1.0", std::nullopt},
      {"++1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u8(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace vantrel::protocol
