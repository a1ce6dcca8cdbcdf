/*
 * Tests the JSON parser by feeding it text and checking either success or the exact ErrorKind it
 * refuses with. A parameterised table covers whitespace, number grammar, overflow, string escapes,
 * UTF-8 validity and nesting depth. Separate tests pin what a parsed node keeps: member order with
 * repeated names, a number's literal text and integer flag, decoded escapes, and 1-based line and
 * column counted at LF only. A last test checks the describe() wording used in type errors.
 */
#include "mapping/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace vantrel::mapping::json {
namespace {

// An empty refused means the text must parse. name becomes the instance name through the lambda
// below.
struct Case {
  const char* name;
  std::string text;
  std::optional<ErrorKind> refused;  // none: parses
};

class ParseTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTable, AcceptsOrRefuses) {
  const Case& c = GetParam();
  auto result = parse(c.text);
  if (!c.refused) {
    EXPECT_TRUE(result.ok()) << result.error().message();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, *c.refused) << result.error().message();
  }
}

// Builds depth levels of nested arrays; for example, nested(3) gives "[[[]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Instance names come from Case::name, so each must be unique and a valid test identifier. The
// kind depends on where parsing stops: input running out gives Eof ("nul", "1."), while a wrong
// character gives Syntax ("nulx", "[1.]"). "0x10" reads 0 and leaves the rest as trailing text.
// Objects count toward the same depth limit as arrays, so 127 arrays around one object reach 128.
INSTANTIATE_TEST_SUITE_P(
    Json, ParseTable,
    ::testing::Values(
        Case{"object", "{\"a\": [1, -2.5e3, true, false, null, \"x\"]}", {}},
        Case{"surrounding_whitespace", " \t\r\n{}\r\n ", {}}, Case{"empty", "", ErrorKind::Eof},
        Case{"only_spaces", "   ", ErrorKind::Eof},
        Case{"bom", "\xEF\xBB\xBF{}", ErrorKind::Syntax},
        Case{"form_feed_is_not_whitespace", "\f{}", ErrorKind::Syntax},
        Case{"trailing_text", "{} x", ErrorKind::TrailingCharacters},
        Case{"two_documents", "{}{}", ErrorKind::TrailingCharacters},
        Case{"comment", "{} // note", ErrorKind::TrailingCharacters},
        Case{"trailing_comma", "[1,]", ErrorKind::Syntax},
        Case{"single_quotes", "{'a': 1}", ErrorKind::Syntax},
        Case{"unterminated_object", "{\"a\": 1", ErrorKind::Eof},
        Case{"bare_word", "nul", ErrorKind::Eof}, Case{"bad_word", "nulx", ErrorKind::Syntax},
        // Number grammar: what from_chars would take but JSON forbids.
        Case{"leading_zero", "01", ErrorKind::Syntax}, Case{"negative_zero", "-0", {}},
        Case{"no_fraction_digits", "1.", ErrorKind::Eof},
        Case{"no_fraction_digits_in_array", "[1.]", ErrorKind::Syntax},
        Case{"no_integer_part", ".5", ErrorKind::Syntax},
        Case{"plus_sign", "+1", ErrorKind::Syntax}, Case{"lone_minus", "[-]", ErrorKind::Syntax},
        Case{"no_exponent_digits", "[1e]", ErrorKind::Syntax},
        Case{"signed_no_exponent_digits", "[1e+]", ErrorKind::Syntax},
        Case{"nan", "nan", ErrorKind::Syntax}, Case{"infinity", "[Infinity]", ErrorKind::Syntax},
        Case{"hex", "0x10", ErrorKind::TrailingCharacters},
        Case{"overflow", "1e400", ErrorKind::NumberOutOfRange},
        Case{"overflow_negative", "-1.8e308", ErrorKind::NumberOutOfRange},
        Case{"huge_exponent", "1e99999999999999999999", ErrorKind::NumberOutOfRange},
        Case{"underflow_reads_as_zero", "1e-400", {}},
        Case{"tiny_exponent", "1e-99999999999999999999", {}},
        // Strings.
        Case{"raw_tab_in_string", "\"a\tb\"", ErrorKind::InvalidString},
        Case{"raw_newline_in_string", "\"a\nb\"", ErrorKind::InvalidString},
        Case{"bad_escape", "\"\\x\"", ErrorKind::InvalidString},
        Case{"short_unicode_escape", "\"\\u12\"", ErrorKind::InvalidString},
        Case{"lone_high_surrogate", "\"\\ud800\"", ErrorKind::InvalidString},
        Case{"high_then_letter", "\"\\ud800x\"", ErrorKind::InvalidString},
        Case{"high_then_high", "\"\\ud800\\ud800\"", ErrorKind::InvalidString},
        Case{"lone_low_surrogate", "\"\\udc00\"", ErrorKind::InvalidString},
        Case{"overlong_utf8", "\"\xC0\x80\"", ErrorKind::InvalidString},
        Case{"encoded_surrogate", "\"\xED\xA0\x80\"", ErrorKind::InvalidString},
        Case{"beyond_unicode", "\"\xF4\x90\x80\x80\"", ErrorKind::InvalidString},
        Case{"cut_sequence", "\"\xE2\x82\"", ErrorKind::InvalidString},
        Case{"stray_continuation", "\"\x80\"", ErrorKind::InvalidString},
        Case{"valid_multibyte", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", {}},
        Case{"unterminated_string", "\"abc", ErrorKind::Eof},
        Case{"number_key", "{1: 2}", ErrorKind::Syntax},
        // Nesting: 127 levels are read, 128 are refused.
        Case{"depth_127", nested(127), {}},
        Case{"depth_128", nested(128), ErrorKind::RecursionLimit},
        Case{"depth_128_objects", std::string(127, '[') + "{\"a\":1}" + std::string(127, ']'),
             ErrorKind::RecursionLimit}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, KeepsMembersInOrderWithDuplicates) {
  // A repeated name is kept as its own member in source order, not merged with the earlier one.
  auto node = parse("{\"b\": 1, \"a\": 2, \"b\": 3}");
  ASSERT_TRUE(node.ok());
  ASSERT_EQ(node.value().kind, Kind::Object);
  const auto& m = node.value().members;
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].name, "b");
  EXPECT_EQ(m[1].name, "a");
  EXPECT_EQ(m[2].name, "b");
  EXPECT_EQ(m[2].value.number, 3.0);
}

TEST(Json, KeepsNumberLiteralsAndTheirForm) {
  // integer_literal follows the written form, not the value: "2" and "-0" are integer literals,
  // while "2.0" and "1e3" are not. -1e-400 underflows to zero but keeps its minus sign.
  auto node = parse("[2, 2.0, 1e3, -0, 0.016666666666666666, 5e-324, -1e-400]");
  ASSERT_TRUE(node.ok()) << node.error().message();
  const auto& items = node.value().items;
  EXPECT_EQ(items[0].text, "2");
  EXPECT_TRUE(items[0].integer_literal);
  EXPECT_EQ(items[1].text, "2.0");
  EXPECT_FALSE(items[1].integer_literal);
  EXPECT_FALSE(items[2].integer_literal);
  EXPECT_EQ(items[2].number, 1000.0);
  EXPECT_TRUE(items[3].integer_literal);
  EXPECT_EQ(items[4].number, 0.016666666666666666);
  EXPECT_EQ(items[5].number, 5e-324);  // a subnormal reads normally
  EXPECT_EQ(items[6].number, 0.0);
  EXPECT_TRUE(std::signbit(items[6].number));
}

TEST(Json, DecodesEscapes) {
  auto node = parse("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node.value().text, "\"\\/\b\f\n\r\tA\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Json, CountsLinesAtLineFeedsOnly) {
  // CRLF line ends: the CR must not start a line of its own.
  const std::string text = "{\r\n  \"a\": 1,\r\n  \"bb\": [true,\r\n    x]\r\n}";
  auto node = parse(text);
  ASSERT_FALSE(node.ok());
  EXPECT_EQ(node.error().line, 4u);
  EXPECT_EQ(node.error().column, 5u);
  EXPECT_EQ(node.error().message(), "expected value at line 4 column 5");

  auto ok = parse("{\r\n  \"a\": 1,\r\n  \"bb\": 2\r\n}");
  ASSERT_TRUE(ok.ok());
  // A member's position is where its key's quote starts (column 3). Its value's position is the 2,
  // at column 9 after `"bb": `.
  const auto& bb = ok.value().members[1];
  EXPECT_EQ(bb.line, 3u);
  EXPECT_EQ(bb.column, 3u);
  EXPECT_EQ(bb.value.line, 3u);
  EXPECT_EQ(bb.value.column, 9u);
}

TEST(Json, DescribesNodesForTypeErrors) {
  auto node = parse("[null, true, 5, 1.5, \"a\\u0001\", [], {}]");
  ASSERT_TRUE(node.ok());
  const auto& i = node.value().items;
  EXPECT_EQ(describe(i[0]), "null");
  EXPECT_EQ(describe(i[1]), "boolean `true`");
  EXPECT_EQ(describe(i[2]), "integer `5`");
  EXPECT_EQ(describe(i[3]), "floating point `1.5`");
  EXPECT_EQ(describe(i[4]), "string \"a\\u{1}\"");
  EXPECT_EQ(describe(i[5]), "sequence");
  EXPECT_EQ(describe(i[6]), "map");
}

}  // namespace
}  // namespace vantrel::mapping::json
