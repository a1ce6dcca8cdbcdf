/*
 * Tests the builders of outgoing protocol messages and read_panel_frame, which parses frames
 * coming in from a panel. golden_batch builds a fixed set of messages with one timestamp, and
 * GoldenTexts pins their exact text. The same batch is also written to a file and read by a Python
 * process that rejects NaN and Infinity tokens and checks that keys are sorted. The frame tests
 * cover which texts are answered, which fields come out, and the nesting limit applied before
 * parsing.
 */
#include "protocol/messages.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <limits>

namespace vantrel::protocol::messages {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// A fixed timestamp so that every golden text is stable.
constexpr std::int64_t TS = 1700000000123;

std::vector<std::string> golden_batch() {
  StatusMap statuses;
  statuses[SimKind::XPlane] = {LinkState::Connected, "Cessna 172", "X-Plane 12"};
  // An out-of-range LinkState; the expected text shows it as not_running.
  statuses[SimKind::Msfs] = {static_cast<LinkState>(7), std::nullopt, std::nullopt};
  // The detail holds an invalid byte, which the expected text shows repaired.
  statuses[SimKind::Demo] = {LinkState::NotRunning, std::string("Cessna \xE9 172"), std::nullopt};
  // A non-finite value comes out as v 0.0 with validity unavailable, whatever validity was passed,
  // as the expected text shows.
  std::vector<ValueUpdate> updates = {{"ind.ias_kt", 118.25, Validity::Ok},
                                      {"eng.rpm[1]", NaN, Validity::Ok},
                                      {"ind.alt_ft", -Inf, Validity::Failed},
                                      {"sw.bat_bool", 1.0, Validity::Unpowered},
                                      {"gps.wpt_id37", 3512479453920.0, Validity::Failed},
                                      {"ap.fail_enum", 0.0, static_cast<Validity>(9)},
                                      {"gps.lat_deg", 0.0, Validity::Unavailable}};
  // GoldenTexts compares index by index, so this order must match its expected array.
  return {
      pong(TS),
      welcome(std::nullopt, TS),
      welcome(SimKind::Msfs, 0),
      heartbeat(SimKind::XPlane, TS),
      heartbeat(std::nullopt, TS),
      status(std::nullopt, statuses, TS),
      status(SimKind::XPlane, {}, TS),
      command_result(Json::parse(R"({"b":1,"a":2})"), true, std::nullopt, TS),
      command_result(Json(nullptr), false, "that value is not a number", TS),
      command_result(Json(7), false, "the simulator is busy", TS),
      values(SimKind::Demo, updates, TS),
      gps_key("gps.clr_hold", 42, SimKind::XPlane, TS),
      gps_replay(std::vector<std::string>{"gps.clr", "gps.ent"}, 2, SimKind::XPlane, TS),
      gps_replay(std::deque<std::string>{}, 0, SimKind::Msfs, TS),
  };
}

TEST(Messages, GoldenTexts) {
  // Keys are sorted at every level, ts and seq are integers, whole floats keep ".0", and a missing
  // source or detail is written as null.
  const std::string_view expected[] = {
      R"({"ts":1700000000123,"type":"pong"})",
      R"({"app":"vantrel-core","source":null,"ts":1700000000123,"type":"welcome","v":1,"version":"0.2.0"})",
      R"({"app":"vantrel-core","source":"msfs","ts":0,"type":"welcome","v":1,"version":"0.2.0"})",
      R"({"source":"xplane","ts":1700000000123,"type":"heartbeat"})",
      R"({"source":null,"ts":1700000000123,"type":"heartbeat"})",
      "{\"sims\":{\"demo\":{\"detail\":\"Cessna \xEF\xBF\xBD 172\",\"state\":\"not_running\"},"
      "\"msfs\":{\"detail\":null,\"state\":\"not_running\"},"
      "\"xplane\":{\"detail\":\"Cessna 172\",\"sim_version\":\"X-Plane "
      "12\",\"state\":\"connected\"}},"
      "\"source\":null,\"ts\":1700000000123,\"type\":\"status\"}",
      R"({"sims":{},"source":"xplane","ts":1700000000123,"type":"status"})",
      R"({"ok":true,"reason":null,"ref":{"a":2,"b":1},"ts":1700000000123,"type":"command_result"})",
      R"({"ok":false,"reason":"that value is not a number","ref":null,"ts":1700000000123,"type":"command_result"})",
      R"({"ok":false,"reason":"the simulator is busy","ref":7,"ts":1700000000123,"type":"command_result"})",
      R"({"source":"demo","ts":1700000000123,"type":"values","values":{)"
      R"("ap.fail_enum":{"v":0.0,"validity":"ok"},)"
      R"("eng.rpm[1]":{"v":0.0,"validity":"unavailable"},)"
      R"("gps.lat_deg":{"v":0.0,"validity":"unavailable"},)"
      R"("gps.wpt_id37":{"v":3512479453920.0,"validity":"failed"},)"
      R"("ind.alt_ft":{"v":0.0,"validity":"unavailable"},)"
      R"("ind.ias_kt":{"v":118.25,"validity":"ok"},)"
      R"("sw.bat_bool":{"v":1.0,"validity":"unpowered"}}})",
      R"({"command":"gps.clr_hold","seq":42,"source":"xplane","ts":1700000000123,"type":"gps_key"})",
      R"({"commands":["gps.clr","gps.ent"],"seq":2,"source":"xplane","ts":1700000000123,"type":"gps_replay"})",
      R"({"commands":[],"seq":0,"source":"msfs","ts":1700000000123,"type":"gps_replay"})",
  };
  auto batch = golden_batch();
  // Equal sizes make a builder case added without an expected text fail.
  ASSERT_EQ(batch.size(), std::size(expected));
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i], expected[i]) << i;
}

TEST(Messages, SourceAndEntryHelpers) {
  // Out-of-range kinds give null, the same as nullopt.
  EXPECT_EQ(source_json(static_cast<SimKind>(255)), Json(nullptr));
  EXPECT_EQ(source_json(static_cast<SimKind>(3)), Json(nullptr));
  EXPECT_EQ(source_json(std::nullopt), Json(nullptr));
  EXPECT_EQ(source_json(SimKind::Demo), Json("demo"));
  // Infinity gives 0.0 and unavailable even though Ok was passed.
  EXPECT_EQ(write_compact(value_entry(Inf, Validity::Ok)), R"({"v":0.0,"validity":"unavailable"})");
  // Negative zero is finite, so it keeps its sign and the Ok validity.
  EXPECT_EQ(write_compact(value_entry(-0.0, Validity::Ok)), R"({"v":-0.0,"validity":"ok"})");
  // The full-set form takes ready entries; "ts" below zero is written as 0.
  Json entries = Json::object();
  entries["ind.ias_kt"] = value_entry(1e21, Validity::Ok);
  EXPECT_EQ(
      values(SimKind::XPlane, entries, -5),
      R"({"source":"xplane","ts":0,"type":"values","values":{"ind.ias_kt":{"v":1e21,"validity":"ok"}}})");
}

// An outside reader accepts every built message, finds no NaN or Infinity
// constant, and sees the keys of every object in sorted order.
TEST(Messages, PythonReadsEveryMessage) {
  std::string path = ::testing::TempDir() + "protocol_messages.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    // One message per line, so the script's count must be the 14 golden texts plus the 2 added
    // below.
    for (const auto& text : golden_batch()) out << text << '\n';
    // Extreme floats: the smallest subnormal, the largest double, a small negative written with an
    // exponent, and 1e16, where exponent form begins.
    std::vector<ValueUpdate> tricky = {{"a", 5e-324, Validity::Ok},
                                       {"b", 1.7976931348623157e308, Validity::Ok},
                                       {"c", -1.5e-7, Validity::Ok},
                                       {"d", 1e16, Validity::Ok}};
    out << values(SimKind::XPlane, tricky, TS) << '\n';
    // Nested objects, a non-ASCII key and a control character check key order at depth and the
    // escapes as another reader sees them.
    out << command_result(Json::parse(R"([{"z":[{"y":1,"x":2}],"\u00e9":0.5,"A":"\u0001"}])"), true,
                          std::nullopt, TS)
        << '\n';
  }
  // Python's json calls parse_constant for NaN, Infinity and -Infinity tokens, so raising there
  // fails on any of them.
  std::string script =
      "import json,sys\n"
      "def no_constant(c): raise ValueError('constant ' + c)\n"
      "def check(v):\n"
      "  if isinstance(v, dict):\n"
      "    assert list(v) == sorted(v), list(v)\n"
      "    for x in v.values(): check(x)\n"
      "  elif isinstance(v, list):\n"
      "    for x in v: check(x)\n"
      "n = 0\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "  check(json.loads(line, parse_constant=no_constant)); n += 1\n"
      "assert n == 16, n\n";
  std::string script_path = ::testing::TempDir() + "protocol_check.py";
  std::ofstream(script_path) << script;
  std::string command = "/usr/bin/python3 " + script_path + " " + path;
  // Exit status 0 means every line parsed and every assertion in the script held.
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Messages, ReadPanelFrameTable) {
  // The defaults describe a frame without those fields: Ping type, no id, no value, and a null
  // ref.
  struct Case {
    std::string text;
    bool answered;
    FrameType type = FrameType::Ping;
    std::optional<std::string> id = std::nullopt;
    std::optional<double> value = std::nullopt;
    std::string ref = "null";  // the echoed ref, written by our writer
  };
  // Only an object whose "type" is exactly a lowercase known string is answered. A set whose value
  // is not a number, or whose id is not a string, is still answered with that field left empty.
  const Case cases[] = {
      {R"({"type":"ping"})", true, FrameType::Ping},
      {R"({"type":"PING"})", false},
      {R"({"type":"ping "})", false},
      {R"({"type":1})", false},
      {R"({"kind":"ping"})", false},
      {R"(["ping"])", false},
      {R"("ping")", false},
      {"PING", false},
      {"", false},
      {R"({"type":"ping")", false},
      {"{\"type\":\"set\",\"id\":\"\xFF\"}", false},  // invalid UTF-8 is not JSON
      {R"({"type":"set","id":"sw.bat_bool","value":1,"ref":"r1"})", true, FrameType::Set,
       "sw.bat_bool", 1.0, R"("r1")"},
      {R"({"type":"set","id":"sw.bat_bool","value":"5"})", true, FrameType::Set, "sw.bat_bool"},
      {R"({"type":"set","id":"xpdr.code_sqk","value":5})", true, FrameType::Set, "xpdr.code_sqk",
       5.0},
      {R"({"type":"set","value":18446744073709551615})", true, FrameType::Set, std::nullopt,
       18446744073709551615.0},
      {R"({"type":"set","value":-7})", true, FrameType::Set, std::nullopt, -7.0},
      // The parser refuses numbers beyond a double's range as not JSON.
      {R"({"type":"set","value":1e999})", false},
      {R"({"type":"set","id":5,"value":null})", true, FrameType::Set},
      {R"({"type":"command","id":"gps.clr","value":3,"ref":7})", true, FrameType::Command,
       "gps.clr", std::nullopt, "7"},
      {R"({"type":"command","id":"ap.hdg","ref":1.50})", true, FrameType::Command, "ap.hdg",
       std::nullopt, "1.5"},
      {R"({"type":"command","ref":1e2})", true, FrameType::Command, std::nullopt, std::nullopt,
       "100.0"},
      {R"({"type":"command","ref":[-1e999]})", false},
      {R"({"ref":{"b":1,"a":{"d":[],"c":"x"}},"type":"command","extra":true})", true,
       FrameType::Command, std::nullopt, std::nullopt, R"({"a":{"c":"x","d":[]},"b":1})"},
  };
  for (const auto& c : cases) {
    // frame is empty whenever the text is refused.
    auto frame = read_panel_frame(c.text);
    ASSERT_EQ(frame.has_value(), c.answered) << c.text;
    if (!frame) continue;
    EXPECT_EQ(frame->type, c.type) << c.text;
    EXPECT_EQ(frame->id, c.id) << c.text;
    EXPECT_EQ(frame->value, c.value) << c.text;
    EXPECT_EQ(write_compact(frame->ref), c.ref) << c.text;
  }
}

TEST(Messages, DeepFramesAreRefusedBeforeParsing) {
  // The ref nests levels-1 arrays, so together with the frame object the depth is levels.
  auto nested = [](std::size_t levels, char open, char close) {
    std::string inner(levels - 1, open);
    inner += std::string(levels - 1, close);
    return R"({"type":"command","ref":)" + inner + "}";
  };
  // The frame object itself is one level.
  EXPECT_TRUE(read_panel_frame(nested(MAX_FRAME_DEPTH, '[', ']')));
  // One level over MAX_FRAME_DEPTH is refused.
  EXPECT_FALSE(read_panel_frame(nested(MAX_FRAME_DEPTH + 1, '[', ']')));
  EXPECT_FALSE(read_panel_frame(nested(200, '[', ']')));
  // 100000 unclosed brackets are refused by the depth check without a parse.
  EXPECT_FALSE(read_panel_frame(std::string(100000, '[')));
  // Brackets inside strings, escaped quotes included, do not count.
  std::string in_string = R"({"type":"command","ref":"\")" + std::string(300, '[') + "\"}";
  auto frame = read_panel_frame(in_string);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->ref.get<std::string>(), "\"" + std::string(300, '['));
  // At the limit the echo is written in full.
  auto deep = read_panel_frame(nested(MAX_FRAME_DEPTH, '[', ']'));
  ASSERT_TRUE(deep);
  // Each of the MAX_FRAME_DEPTH-1 arrays writes one "[" and one "]", giving 2*(MAX_FRAME_DEPTH-1)
  // characters.
  EXPECT_EQ(write_compact(deep->ref).size(), 2 * (MAX_FRAME_DEPTH - 1));
}

}  // namespace
}  // namespace vantrel::protocol::messages
