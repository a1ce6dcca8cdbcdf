/*
 * Tests the JSON writer and its helpers: float layout, plain number text, string escaping, key
 * order, UTF-8 repair and the millisecond clock. write_compact is checked byte for byte against
 * the library's dump wherever both produce text, meaning documents without floats and with valid
 * UTF-8. Floats are pinned by tables and by a million random bit patterns read back through
 * strtod. UTF-8 repair is compared with a fixture of decoder results and with the library's
 * replacing error handler.
 */
#include "protocol/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace vantrel::protocol {
namespace {

// Wraps append_float so each call returns only the text appended to an empty string.
std::string float_text(double v) {
  std::string out;
  json_detail::append_float(out, v);
  return out;
}

// JSON's number grammar, plus our own rule that a float always shows a
// fraction or an exponent.
bool is_json_float(std::string_view s) {
  // One pass with i as the cursor: an optional minus, then a lone 0 or a non-zero digit and its
  // run, so "01" fails.
  std::size_t i = 0;
  // Consumes a run of ASCII digits and reports whether it found at least one.
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (i < s.size() && s[i] >= '1' && s[i] <= '9') {
    digits();
  } else {
    return false;
  }
  // A number like "1" meets the grammar but is refused here, while "1.0" and "1e5" pass.
  bool fraction_or_exponent = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A point with no digits after it, as in "1.", is refused.
    if (!digits()) return false;
    fraction_or_exponent = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
    fraction_or_exponent = true;
  }
  // Trailing text leaves i short of the end; for "1.0x" it stops at 3 of 4.
  return i == s.size() && fraction_or_exponent;
}

TEST(JsonWriter, FloatLayoutTable) {
  // Whole numbers keep ".0" through 9999999999999998, and from 1e16 up an exponent is used. Small
  // values stay plain down to 0.00001, while 9.99e-6 and below use an exponent. Exponents carry no
  // "+" and no leading zeros.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {118.25, "118.25"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {9.99e-6, "9.99e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.2345e17, "1.2345e17"},
      {1e21, "1e21"},
      {-1e21, "-1e21"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {3512479453920.0, "3512479453920.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.1, "0.1"},
      {29.92, "29.92"},
      {-273.15, "-273.15"},
      {123456.789, "123456.789"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(float_text(v), text) << text;
}

TEST(JsonWriter, RandomFloatsRoundTripBitForBit) {
  // Fixed seed 7, so the same million bit patterns are tried on every run.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1'000'000; ++i) {
    auto bits = rng();
    double v = std::bit_cast<double>(bits);
    // NaN and infinities are skipped because they are written as null and cannot round-trip.
    if (!std::isfinite(v)) continue;
    std::string text = float_text(v);
    ASSERT_TRUE(is_json_float(text)) << text;
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bits rather than values also requires -0.0 to come back with its sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), bits) << text;
  }
}

TEST(JsonWriter, NonFiniteFloatIsNullNeverNaN) {
  // The document-level writer asserts on this in debug builds; the
  // formatter itself must still give valid JSON.
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "null");
}

// Unlike append_float, format_plain never uses an exponent and writes no ".0" on whole numbers.
// 1e21 comes out with 21 zeros, and 5e-324 as "0." followed by 323 zeros and a 5.
TEST(JsonWriter, FormatPlainTable) {
  const std::pair<double, std::string> cases[] = {
      {1289, "1289"},
      {27.89, "27.89"},
      {2.5, "2.5"},
      {-1, "-1"},
      {0, "0"},
      {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {5e-324, "0." + std::string(323, '0') + "5"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_plain(v), text);
  // Huge values come out in full and read back exactly.
  for (double v : {1e300, -1.7976931348623157e308, 1.2345678901234567e23}) {
    std::string text = format_plain(v);
    EXPECT_EQ(text.find_first_of("e."), std::string::npos) << text;
    // Exact equality after strtod shows the full digit string reads back as the same double.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(JsonWriter, StringsAreEscapedLikeTheLibrary) {
  Json doc = Json::object();
  doc["s"] = std::string("q\" b\\ \b\f\n\r\t \x01\x1f\x7f / \xC3\xA9 \xF0\x9F\x98\x80");
  doc["nul"] = std::string("a\0b", 3);
  EXPECT_EQ(write_compact(doc),
            "{\"nul\":\"a\\u0000b\",\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f / "
            "\xC3\xA9 \xF0\x9F\x98\x80\"}");
  // For this valid UTF-8 input the output is identical to the library's dump.
  EXPECT_EQ(write_compact(doc), doc.dump());
}

TEST(JsonWriter, KeysComeOutInByteOrderAndOrderedJsonKeepsItsOrder) {
  Json doc = Json::object();
  doc["z"] = 1;
  doc["\xC3\xA9"] = 2;  // é sorts after z: bytes compare unsigned
  doc["a"] = Json::object({{"y", true}, {"b", nullptr}});
  // The largest uint64 must print digit for digit, without a sign or a float conversion.
  doc["A"] = Json::array({1, -2, std::uint64_t{18446744073709551615u}});
  // Keys come out in byte order at each level: "A", then "a", then "z", then the multibyte key.
  EXPECT_EQ(write_compact(doc),
            "{\"A\":[1,-2,18446744073709551615],\"a\":{\"b\":null,\"y\":true},\"z\":1,"
            "\"\xC3\xA9\":2}");

  nlohmann::ordered_json ordered;
  ordered["z"] = 1.5;
  ordered["a"] = "x";
  // ordered_json keeps insertion order, and write_compact writes it as it stands rather than
  // sorting.
  EXPECT_EQ(write_compact(ordered), "{\"z\":1.5,\"a\":\"x\"}");
}

TEST(JsonWriter, InvalidUtf8IsRepairedWhereDumpWouldThrow) {
  Json doc = Json::object();
  doc["detail"] = std::string("Cessna \xE9 172");
  doc["\xFFkey"] = 1;
  // dump throws on invalid UTF-8, while write_compact repairs both the value and the key.
  EXPECT_THROW((void)doc.dump(), nlohmann::json::type_error);
  EXPECT_EQ(write_compact(doc), "{\"detail\":\"Cessna \xEF\xBF\xBD 172\",\"\xEF\xBF\xBDkey\":1}");
}

// Random documents without floats: our writer and dump() must agree byte for
// byte (floats are where they differ on purpose).
Json random_doc(std::mt19937_64& rng, int depth) {
  // Kinds 6 and 7 (array and object) can only be drawn above depth 0, so recursion stops after the
  // given depth.
  std::uniform_int_distribution<int> kind(0, depth > 0 ? 7 : 5);
  // Each entry is at most five bytes plus the terminator, which fits the char[6] rows.
  const char pieces[][6] = {
      "a", "\x01", "\n", "\"",   "\\", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "/", "Z",    " ",  "\x1f", "\t"};
  auto random_text = [&] {
    std::string s;
    // Draws 0 to 5 pieces, so empty strings and empty keys also occur.
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      // Full-range signed and unsigned values exercise both integer paths; kind 4 gives values
      // from -100 to 99.
      return static_cast<std::int64_t>(rng());
    case 3:
      return static_cast<std::uint64_t>(rng());
    case 4:
      return static_cast<std::int64_t>(rng() % 200) - 100;
    case 5:
      return random_text();
    case 6: {
      Json a = Json::array();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i) a.push_back(random_doc(rng, depth - 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (int i = static_cast<int>(rng() % 4); i > 0; --i)
        o[random_text()] = random_doc(rng, depth - 1);
      return o;
    }
  }
}

TEST(JsonWriter, MatchesDumpOnRandomDocumentsWithoutFloats) {
  // Fixed seed 11 gives repeatable documents; depth 4 bounds nesting.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    Json doc = random_doc(rng, 4);
    ASSERT_EQ(write_compact(doc), doc.dump()) << i;
  }
}

std::string from_hex(std::string_view hex) {
  // "-" stands for an empty string, because the whitespace-split reader cannot read an empty
  // token.
  if (hex == "-") return {};
  std::string out;
  // Reads two hex digits per byte; an odd trailing digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Utf8Repair, KnownCases) {
  // Following the inline counts, a cut-off sequence becomes one replacement, while overlong,
  // surrogate and out-of-range forms get one replacement per byte. An already valid sequence is
  // left as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // cut off: one
      {"\xF0\x9F\x98"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                  // U+10FFFF itself
      {"\xE9", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (auto [in, out] : cases) {
    EXPECT_EQ(utf8_repair(in), out);
    // A string counts as valid exactly when repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

// Cases decoded by an outside decoder (see fixtures/make_utf8_cases.py).
TEST(Utf8Repair, AgreesWithPythonsDecoder) {
  // The path is built from VANTREL_SOURCE_DIR, so the fixture is read from the source tree
  // wherever the test binary runs.
  std::ifstream file(VANTREL_SOURCE_DIR "/tests/protocol/fixtures/utf8_cases.txt");
  ASSERT_TRUE(file) << "fixture missing";
  std::string in_hex, out_hex;
  int count = 0;
  // Each record is two whitespace-separated hex tokens: the input, then the expected output.
  while (file >> in_hex >> out_hex) {
    std::string in = from_hex(in_hex), expected = from_hex(out_hex);
    ASSERT_EQ(utf8_repair(in), expected) << in_hex;
    EXPECT_TRUE(is_valid_utf8(expected));
    ++count;
  }
  // Requires all 3000 records to be read, so a truncated fixture fails.
  EXPECT_EQ(count, 3000);
}

// The library's own replacing writer follows the same practice; it gives a
// larger in-process sample.
TEST(Utf8Repair, AgreesWithTheLibrarysReplacingWriter) {
  const unsigned char alphabet[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                    0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                    0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 50000; ++i) {
    std::string s;
    // Random strings of 0 to 9 bytes drawn from the alphabet above, fixed by seed 3.
    for (int n = static_cast<int>(rng() % 10); n > 0; --n)
      s += static_cast<char>(alphabet[rng() % std::size(alphabet)]);
    Json j = s;
    // No indent, no ASCII escaping, and the replace handler, so invalid bytes are swapped for
    // replacements instead of throwing.
    std::string theirs = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(write_compact(j), theirs);
  }
}

TEST(JsonWriter, NowIsWholeMillisecondsSince1970) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto now = now_ms();
  // now_ms is read after before, so on the same clock in whole milliseconds it cannot be smaller.
  EXPECT_GE(now, before);
  // A count in seconds would fall far below this bound, so the unit is checked as well.
  EXPECT_GT(now, 1'600'000'000'000);  // after 2020
}

}  // namespace
}  // namespace vantrel::protocol
