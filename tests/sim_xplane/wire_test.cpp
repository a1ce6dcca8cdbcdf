/*
 * Checks the helpers that turn subscriptions, command requests and REST bodies into exact JSON or
 * query text, and that read incoming frames, id lists, dataref values and API versions back into
 * values. Builder output is compared byte for byte, so member order (alphabetical here), number
 * formatting and the fixed request ids of the two subscribe builders are part of what is tested.
 * Readers get malformed input and must return an empty result rather than throw. Each test calls
 * the wire functions directly and shares no state with the others.
 */
#include "sim_xplane/wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vantrel::sim_xplane {
namespace {

using nlohmann::json;

TEST(WireBuilders, ExactTexts) {
  // The index list sets the shape: an empty one omits "index", one element gives a scalar and
  // several give an array.
  const std::vector<DatarefSubscription> subs = {{5, {}}, {6, {2}}, {7, {0, 4}}};
  EXPECT_EQ(wire::subscribe_datarefs(subs),
            R"({"params":{"datarefs":[{"id":5},{"id":6,"index":2},{"id":7,"index":[0,4]}]},)"
            R"("req_id":1,"type":"dataref_subscribe_values"})");
  // An empty subscription list still writes an empty array rather than dropping the member.
  EXPECT_EQ(wire::subscribe_datarefs({}),
            R"({"params":{"datarefs":[]},"req_id":1,"type":"dataref_subscribe_values"})");

  const std::vector<std::uint64_t> commands = {7, 9};
  EXPECT_EQ(wire::subscribe_commands(commands),
            R"({"params":{"commands":[{"id":7},{"id":9}]},"req_id":2,)"
            R"("type":"command_subscribe_is_active"})");
  EXPECT_EQ(wire::subscribe_commands({}),
            R"({"params":{"commands":[]},"req_id":2,"type":"command_subscribe_is_active"})");

  // The first argument becomes req_id, and a zero duration is still written as 0.0.
  EXPECT_EQ(wire::set_command_active(12, 40, 0),
            R"({"params":{"commands":[{"duration":0.0,"id":40,"is_active":true}]},)"
            R"("req_id":12,"type":"command_set_is_active"})");
  // The largest id must print as all twenty digits, so it is not allowed to round through a
  // double.
  EXPECT_EQ(wire::set_command_active(3, std::numeric_limits<std::uint64_t>::max(), 2.5),
            R"({"params":{"commands":[{"duration":2.5,"id":18446744073709551615,)"
            R"("is_active":true}]},"req_id":3,"type":"command_set_is_active"})");
}

TEST(WireBuilders, RestBodies) {
  // value_body writes whole values without a fraction, -0.0 as 0 and 1e20 in exponent form, while
  // duration_body always keeps a ".0".
  const std::pair<double, std::string_view> values[] = {
      {1, R"({"data":1})"},       {-1, R"({"data":-1})"},       {-0.0, R"({"data":0})"},
      {0, R"({"data":0})"},       {29.92, R"({"data":29.92})"}, {7777, R"({"data":7777})"},
      {-0.5, R"({"data":-0.5})"}, {1e20, R"({"data":1e20})"},
  };
  for (const auto& [v, text] : values) EXPECT_EQ(wire::value_body(v), text) << v;
  EXPECT_EQ(wire::duration_body(0), R"({"duration":0.0})");
  EXPECT_EQ(wire::duration_body(2), R"({"duration":2.0})");
  EXPECT_EQ(wire::duration_body(2.5), R"({"duration":2.5})");
}

TEST(WireQuery, FormEncoding) {
  const std::vector<wire::QueryPair> one = {{"filter[name]", "sim/time/paused"}};
  // Brackets and slashes are percent-encoded with upper-case hex, so the server sees the literal
  // filter name.
  EXPECT_EQ(wire::encode_query(one), "?filter%5Bname%5D=sim%2Ftime%2Fpaused");
  // A repeated key is kept as two pairs in their given order.
  const std::vector<wire::QueryPair> two = {{"filter[name]", "sim/time/paused"},
                                            {"filter[name]", "sim/aircraft/view/acf_descrip"}};
  EXPECT_EQ(wire::encode_query(two),
            "?filter%5Bname%5D=sim%2Ftime%2Fpaused&filter%5Bname%5D=sim%2Faircraft%2Fview%2Facf_"
            "descrip");
  // A space becomes '+', and '*', '-', '.' and '_' pass through, but '~' is encoded. '+', '&' and
  // '=' are escaped so they cannot split pairs, and each UTF-8 byte is encoded on its own.
  const std::vector<wire::QueryPair> odd = {{"index", "3"}, {"k", "a b*-._~+&=\xc3\xa9"}};
  EXPECT_EQ(wire::encode_query(odd), "?index=3&k=a+b*-._%7E%2B%26%3D%C3%A9");
  // An empty list gives no '?' at all.
  EXPECT_EQ(wire::encode_query({}), "");
}

TEST(WireFrames, ResultFrames) {
  struct Case {
    std::string_view text;
    IncomingFrame::Result want;
  };
  // A req_id that is not a non-negative integer reads as 0, and only a boolean true counts as
  // success. The error text comes from error_message when that member is present, and a null there
  // gives none. Without it, the text comes from error_code, but only when that is a string.
  const Case cases[] = {
      {R"({"type":"result","req_id":1,"success":true})", {1, true, std::nullopt}},
      {R"({"type":"result","req_id":-3,"success":"yes"})", {0, false, std::nullopt}},
      {R"({"type":"result","req_id":2.5})", {0, false, std::nullopt}},
      {R"({"type":"result","req_id":4,"success":false,"error_message":"bad","error_code":"x"})",
       {4, false, "bad"}},
      {R"({"type":"result","req_id":4,"error_message":null,"error_code":"x"})",
       {4, false, std::nullopt}},
      {R"({"type":"result","req_id":4,"error_code":"x"})", {4, false, "x"}},
      {R"({"type":"result","req_id":4,"error_code":7})", {4, false, std::nullopt}},
      // A repeated member keeps its last value.
      {R"({"type":"result","req_id":4,"req_id":5,"success":true})", {5, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto frame = wire::read_frame(c.text);
    ASSERT_TRUE(frame) << c.text;
    EXPECT_EQ(*frame, IncomingFrame{c.want}) << c.text;
  }
}

TEST(WireFrames, UpdatesAndIgnoredFrames) {
  // Keys follow parse_id, so "x" is dropped and "+13" reads as 13. An array value is decoded
  // element by element. The expected order 13, 12, 9 is the sorted key order of the parsed object,
  // not the order in the text.
  auto frame = wire::read_frame(
      R"({"type":"dataref_update_values","data":{"12":1.5,"x":2,"+13":[0,true],"9":"QQ=="}})");
  ASSERT_TRUE(frame);
  using U = IncomingFrame::DatarefUpdates;
  EXPECT_EQ(*frame, (IncomingFrame{U{{{13, {0.0, std::nullopt}}, {12, {1.5}}, {9, {11.0}}}}}));

  // Only boolean values count for commands. The numeric 1 is skipped, which in the next frame
  // leaves an update that is present but empty.
  frame = wire::read_frame(R"({"type":"command_update_is_active","data":{"7":1,"8":true}})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (IncomingFrame{IncomingFrame::CommandUpdates{{{8, true}}}}));
  frame = wire::read_frame(R"({"type":"command_update_is_active","data":{"7":1}})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (IncomingFrame{IncomingFrame::CommandUpdates{}}));

  // Each gives no frame: text that does not parse or is not an object, a type that is missing, not
  // a string or unknown, and updates whose data is missing or not an object.
  for (std::string_view ignored : {
           "not json", "", "[1,2]", R"({"data":{}})", R"({"type":5})", R"({"type":"hello"})",
           R"({"type":"dataref_update_values","data":[1]})", R"({"type":"dataref_update_values"})",
           R"({"type":"command_update_is_active","data":"x"})",
           "{\"type\":\"result\",\"error_code\":\"\xff\"}",  // not UTF-8: not JSON
       }) {
    EXPECT_FALSE(wire::read_frame(ignored)) << ignored;
  }
}

TEST(WireIds, ParseId) {
  // One optional '+' followed by ASCII digits only. Values past 2^64-1 are rejected rather than
  // wrapped, and surrounding spaces, signs other than a single '+' and non-ASCII digits fail.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"+13", 13},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wire::parse_id(text), want) << text;
}

TEST(WireValues, DecodeNumbersAndOthers) {
  EXPECT_EQ(decode_dataref_value(json(3)), 3.0);
  EXPECT_EQ(decode_dataref_value(json(-3)), -3.0);
  EXPECT_EQ(decode_dataref_value(json(2.25)), 2.25);
  // The largest uint64 becomes the nearest double, 2^64.
  EXPECT_EQ(decode_dataref_value(json(std::numeric_limits<std::uint64_t>::max())),
            1.8446744073709552e19);
  EXPECT_EQ(decode_dataref_value(json(nullptr)), std::nullopt);
  EXPECT_EQ(decode_dataref_value(json(true)), std::nullopt);
  EXPECT_EQ(decode_dataref_value(json::parse("[1]")), std::nullopt);
  EXPECT_EQ(decode_dataref_value(json::parse("{}")), std::nullopt);

  // A nested array or a null element becomes an empty entry in its slot, so positions are kept. A
  // non-array input yields a one-element vector.
  EXPECT_EQ(decode_dataref_values(json::parse("[1,[2],\"QQ==\",null]")),
            (std::vector<RawValue>{1.0, std::nullopt, 11.0, std::nullopt}));
  EXPECT_EQ(decode_dataref_values(json::parse("[]")), std::vector<RawValue>{});
  EXPECT_EQ(decode_dataref_values(json(4.5)), std::vector<RawValue>{4.5});
}

TEST(WireValues, DecodeBase64Identifiers) {
  // The base64 must be standard and strict: padded to a multiple of four, padding only at the end,
  // and zero trailing bits. The decoded text is trimmed and cut at the first NUL. Lower case, more
  // than eight characters or invalid UTF-8 give none, while empty or NUL-only text gives 0.
  const std::pair<std::string_view, RawValue> cases[] = {
      {"QQ==", 11},                       // A
      {"MA==", 1},                        // 0
      {"QUJD", 15516},                    // ABC
      {"S1NFQQAAAAA=", 1103980},          // KSEA and four NULs
      {"WlpaWlpaWlo=", 3512479453920.0},  // eight Z, the largest
      {"ICBLU0VBCQ==", 1103980},          // "  KSEA\t": trimmed
      {"SwBTRUE=", 21},                   // "K\0SEA": cut at the NUL
      {"", 0},
      {"AAAA", 0},                     // three NULs
      {"IAAAIA==", 0},                 // a blank, then NULs
      {"IGtzZWEg", std::nullopt},      // " ksea ": lower case
      {"QUJDREVGR0hJ", std::nullopt},  // nine letters
      {"/w==", std::nullopt},          // not UTF-8
      {"QQ=", std::nullopt},           // wrong length
      {"QQ", std::nullopt},            // no padding
      {"Q===", std::nullopt},          // too much padding
      {"QQ=A", std::nullopt},          // padding inside
      {"=QQA", std::nullopt},
      {"QR==", std::nullopt},  // non-zero trailing bits
      {"QUI=", 419},           // AB
      {"QUJ=", std::nullopt},  // AB with non-zero trailing bits
      {"-_-_", std::nullopt},  // URL-safe alphabet
      {"QU JD", std::nullopt},
      {"not base64!", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(decode_dataref_value(json(text)), want) << '"' << text << '"';
  }
}

TEST(WireValues, TrimUnicode) {
  // Unicode white space, multibyte spaces included, is stripped at both ends only. Inner spaces
  // and non-space multibyte characters stay.
  EXPECT_EQ(trim_unicode(" \t\n a b \r"), "a b");
  EXPECT_EQ(trim_unicode("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim_unicode("\xc3\xa9"), "\xc3\xa9");
  EXPECT_EQ(trim_unicode("  "), "");
}

TEST(WireIdList, ReadingRules) {
  using Pairs = std::vector<std::pair<std::string, std::uint64_t>>;
  // An entry needs a non-negative integer id and a string name, and other entries are skipped. The
  // rejected id -1 does not block the later valid entry for the same name.
  EXPECT_EQ(parse_id_list(R"({"data":[{"id":-1,"name":"a/b"},{"id":9,"name":"a/b"}]})"),
            (Pairs{{"a/b", 9}}));
  EXPECT_EQ(parse_id_list(R"({"data":[{"id":8,"name":"a/b","x":1},{"id":1.5,"name":"c"},)"
                          R"({"id":2,"name":3},5,{"name":"d"},{"id":3,"name":"e"}]})"),
            (Pairs{{"a/b", 8}, {"e", 3}}));
  // Data that is not an array, or text that is not JSON, gives an empty list instead of throwing.
  EXPECT_EQ(parse_id_list(R"({"data":{"id":1,"name":"a"}})"), Pairs{});
  EXPECT_EQ(parse_id_list("not json"), Pairs{});
  EXPECT_EQ(parse_id_list("[]"), Pairs{});
  EXPECT_EQ(parse_id_list(""), Pairs{});
}

TEST(WireApiVersion, ParseAndMax) {
  // Only a JSON string made of a lower-case 'v' plus parse_id-style digits that fit in 32 bits is
  // accepted. Any other prefix, a space, a fraction or a non-string value gives none.
  const std::pair<json, std::optional<std::uint32_t>> cases[] = {
      {"v12", 12},
      {"v+3", 3},
      {"v007", 7},
      {"v4294967295", 4294967295u},
      {"v4294967296", {}},
      {"v", {}},
      {"v+", {}},
      {"v-1", {}},
      {"V2", {}},
      {"2", {}},
      {"v 2", {}},
      {"v2.1", {}},
      {12, {}},
      {nullptr, {}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_api_version(value), want) << value;

  const std::vector<std::uint32_t> rest = {4, 9, 2};
  // The result is the largest of the first argument and the list, so an empty list returns the
  // first argument.
  EXPECT_EQ(max_api_version(5, rest), 9u);
  EXPECT_EQ(max_api_version(5, {}), 5u);
}

}  // namespace
}  // namespace vantrel::sim_xplane
