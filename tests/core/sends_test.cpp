/*
 * These tests cover the sends journal. record takes a panel request and an optional refusal,
 * writes one info log line and appends an entry to app.sends. The journal keeps the last 500
 * entries. get_sends and journal_json render the entries as a JSON array, oldest first. Panel text
 * is escaped and shortened in the log but kept whole in the journal.
 */
#include "core/sends.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/state.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace vantrel::core;
using vantrel::testing::LogCapture;

// Builds a request whose client is labelled "socket N", held in a shared const string.
PanelRequest request(decltype(PanelRequest::request) what, int socket) {
  PanelRequest r;
  r.request = std::move(what);
  r.client = std::make_shared<const std::string>("socket " + std::to_string(socket));
  return r;
}

TEST(Sends, RecordLogsTheLineAndKeepsTheEntry) {
  AppState app{AppStateParts{}};
  // An empty journal renders as an empty array.
  EXPECT_EQ(sends::get_sends(app), Reply::json("[]"));

  LogCapture logs;
  // A nullopt refusal records the request as accepted.
  sends::record(app, request(PanelRequest::Write{"ap.hdg_bug_deg", 270.0}, 2), std::nullopt);
  sends::record(app, request(PanelRequest::Command{"gps.clr"}, 1), "the simulator is busy");
  sends::record(app, request(PanelRequest::BadWrite{}, 1), "a write needs an id and a number");
  sends::record(app, request(PanelRequest::Command{std::nullopt}, 3), "a command needs an id");
  sends::record(app, request(PanelRequest::Write{"ap.vs_sel_fpm", -0.5}, 4), std::nullopt);
  // The format is "set id = value" or "command id", then "ok" or "refused: reason", then "by" and
  // the client. A missing id shows as "-". 270.0 prints as 270 and -0.5 as -0.5.
  EXPECT_EQ(
      logs.lines(),
      (std::vector<std::string>{
          "info vantrel_core::sends: set ap.hdg_bug_deg = 270 ok by socket 2",
          "info vantrel_core::sends: command gps.clr refused: the simulator is busy by socket 1",
          "info vantrel_core::sends: set - refused: a write needs an id and a number by socket 1",
          "info vantrel_core::sends: command - refused: a command needs an id by socket 3",
          "info vantrel_core::sends: set ap.vs_sel_fpm = -0.5 ok by socket 4",
      }));

  auto entries = app.sends.get().entries;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[0].ok);
  EXPECT_EQ(entries[0].value, 270.0);
  // Commands carry no value.
  EXPECT_FALSE(entries[1].value.has_value());
  EXPECT_EQ(entries[1].refusal, "the simulator is busy");
  EXPECT_EQ(entries[2].kind, "set");
  // A bad write keeps kind "set" but has neither id nor value.
  EXPECT_FALSE(entries[2].id.has_value());
  EXPECT_FALSE(entries[2].value.has_value());
  // at_ms must be wall-clock milliseconds since the Unix epoch, not zero or seconds.
  EXPECT_GT(entries[0].at_ms, 1'600'000'000'000u);
}

TEST(Sends, PanelTextsStayOnOneBoundedLine) {
  AppState app{AppStateParts{}};
  // The id holds a newline that could start a fake log line, plus 10,000 bytes of padding.
  std::string id = "evil\nINFO forged line" + std::string(10'000, 'x');
  LogCapture logs;
  sends::record(app, request(PanelRequest::Command{id}, 1), "unknown command\r\n");
  auto lines = logs.lines();
  // Despite the newline, the capture sees a single line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 600u);
  // The newline is written as the two characters backslash and n. rfind(..., 0) == 0 checks that
  // the line starts with this prefix.
  EXPECT_EQ(lines[0].rfind("info vantrel_core::sends: command evil\\nINFO forged linexxx", 0), 0u);
  // The long id is cut and ends with an ellipsis, and the refusal's CR LF is escaped too.
  EXPECT_NE(lines[0].find("… refused: unknown command\\r\\n by socket 1"), std::string::npos);
  EXPECT_EQ(app.sends.get().entries.back().id, id);  // the journal keeps it whole
}

TEST(Sends, JournalKeepsTheLast500) {
  AppState app{AppStateParts{}};
  LogCapture logs;  // keeps the 501 lines off standard error
  // 501 records are one more than the journal holds.
  for (int i = 0; i < 501; ++i)
    sends::record(app, request(PanelRequest::Command{"cmd." + std::to_string(i)}, 1), std::nullopt);
  auto entries = app.sends.get().entries;
  ASSERT_EQ(entries.size(), 500u);
  // The oldest entry, cmd.0, is dropped; the rest stay in order.
  EXPECT_EQ(entries.front().id, "cmd.1");
  EXPECT_EQ(entries.back().id, "cmd.500");
  auto body = sends::get_sends(app).body;
  EXPECT_EQ(body.find("\"id\":\"cmd.0\""), std::string::npos);
  // The JSON lists entries oldest first.
  EXPECT_LT(body.find("\"id\":\"cmd.1\""), body.find("\"id\":\"cmd.2\""));
}

// Key order is fixed: at_ms, kind, id, value, ok, refusal, client. 270.0 keeps its decimal point,
// infinity becomes null, embedded quotes are escaped and a missing id is null.
TEST(Sends, ExactJson) {
  sends::SendsJournal j;
  j.push({1700000000123, "set", "ap.hdg_bug_deg", 270.0, true, std::nullopt, "socket 2"});
  j.push({5, "command", "gps.clr", std::nullopt, false, "the \"simulator\" is busy", "socket 1"});
  j.push(
      {6, "set", "x", std::numeric_limits<double>::infinity(), false, "out of range", "socket 1"});
  j.push({7, "set", std::nullopt, std::nullopt, false, "a write needs an id and a number",
          "socket 1"});
  EXPECT_EQ(
      sends::journal_json(j),
      "["
      R"({"at_ms":1700000000123,"kind":"set","id":"ap.hdg_bug_deg","value":270.0,"ok":true,"refusal":null,"client":"socket 2"},)"
      R"({"at_ms":5,"kind":"command","id":"gps.clr","value":null,"ok":false,"refusal":"the \"simulator\" is busy","client":"socket 1"},)"
      R"({"at_ms":6,"kind":"set","id":"x","value":null,"ok":false,"refusal":"out of range","client":"socket 1"},)"
      R"({"at_ms":7,"kind":"set","id":null,"value":null,"ok":false,"refusal":"a write needs an id and a number","client":"socket 1"})"
      "]");
  EXPECT_EQ(sends::journal_json({}), "[]");
}

}  // namespace
