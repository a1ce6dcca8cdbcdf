/*
 * Tests for the update relay, which holds at most one offered update plus a flag that an install
 * was asked for. post_available sets or refuses the offer. post_install raises the flag and
 * post_take reports and clears it. get_update and status_json read the state. One test walks the
 * states in order, one shows that every refusal leaves status_json unchanged, and one probes the
 * accepted version forms, notes and body sizes.
 */
#include "diagnostics/update.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"
#include "diagnostics/tools.hpp"

namespace vantrel::diagnostics::update {
namespace {

using core::Reply;

// Forwards to post_available unchanged, so each case reads as offering a body.
Reply offer(core::AppState& app, std::string_view body) {
  return post_available(app, body);
}

TEST(UpdateRelay, StateTable) {
  auto app = testing::state_with(std::nullopt);
  // A fresh state has no update; installing with nothing offered is a 409 text, and taking reports
  // known false.
  EXPECT_EQ(get_update(*app), Reply::json(R"({"available":null,"requested":false})"));
  EXPECT_EQ(post_install(*app), Reply::text(409, "no update is waiting"));
  EXPECT_EQ(post_take(*app), Reply::json(R"({"known":false,"requested":false})"));

  // Replies carry the whole state, with the keys sorted alphabetically: notes before version,
  // available before requested.
  EXPECT_EQ(offer(*app, R"({"version":"1.2.3","notes":"fixes"})"),
            Reply::json(R"({"available":{"notes":"fixes","version":"1.2.3"},"requested":false})"));
  // A successful install returns the state with requested true, not a plain text.
  EXPECT_EQ(post_install(*app),
            Reply::json(R"({"available":{"notes":"fixes","version":"1.2.3"},"requested":true})"));
  // The same version again: new notes, the request stays.
  EXPECT_EQ(offer(*app, R"({"version":"1.2.3","notes":"more"})"),
            Reply::json(R"({"available":{"notes":"more","version":"1.2.3"},"requested":true})"));
  // Another version clears it.
  EXPECT_EQ(offer(*app, R"({"version":"1.2.4"})"),
            Reply::json(R"({"available":{"notes":"","version":"1.2.4"},"requested":false})"));
  (void)post_install(*app);
  // Taking clears the request, so the second take below reports requested false while known stays
  // true because the offer remains.
  EXPECT_EQ(post_take(*app), Reply::json(R"({"known":true,"requested":true})"));
  EXPECT_EQ(post_take(*app), Reply::json(R"({"known":true,"requested":false})"));
  EXPECT_TRUE(get_update(*app).no_store);
}

TEST(UpdateRelay, RefusalsChangeNothing) {
  struct Case {
    std::string body;
    Reply want;
  };
  const std::string padded_ok = R"({"version":"9.9"})";
  const std::vector<Case> cases = {
      {R"({"version":"1.2.3 beta"})", Reply::text(400, "not a version")},
      {R"({"version":"1,2"})", Reply::text(400, "not a version")},
      {R"({"version":""})", Reply::text(400, "not a version")},
      {R"({"version":")" + std::string(65, '1') + R"("})", Reply::text(400, "not a version")},
      {"{\"version\":\"1.\xC3\xA9\"}", Reply::text(400, "not a version")},
      {R"({"version":123})", Reply::text(400, "version is required")},
      {R"({"notes":"x"})", Reply::text(400, "version is required")},
      {"not json", Reply::text(400, "version is required")},
      {"{\"version\":\"1.0\",\"notes\":\"\xff\"}", Reply::text(400, "version is required")},
      {padded_ok + std::string(16'385 - padded_ok.size(), ' '), Reply::text(413, "too large")},
  };
  auto app = testing::state_with(std::nullopt);
  // An accepted offer plus an install request gives a state with requested true, so the loop also
  // shows refusals do not clear the request.
  ASSERT_EQ(offer(*app, R"({"version":"1.0"})").status, 200U);
  (void)post_install(*app);
  const std::string before = status_json(*app);
  for (const auto& c : cases) {
    // Only the first 60 bytes of the body go into a failure message, because one case is over 16
    // KB.
    EXPECT_EQ(offer(*app, c.body), c.want) << c.body.substr(0, 60);
    // The state must match the snapshot after every refusal, not just after the last one.
    EXPECT_EQ(status_json(*app), before);
  }
  EXPECT_FALSE(offer(*app, "{}").no_store);
}

TEST(UpdateRelay, AcceptedVersionsNotesAndSizes) {
  auto app = testing::state_with(std::nullopt);
  // Pre-release and build suffixes and a bare word are accepted; the refused cases above show that
  // spaces, commas, an empty string, non-ASCII and 65 characters are not.
  for (const char* v : {"1.2.3", "1.2.3-beta.2+build.7", "rc"}) {
    auto r = offer(*app, std::string(R"({"version":")") + v + R"("})");
    EXPECT_EQ(r.status, 200U) << v;
  }
  // 64 characters is the longest accepted version, one less than the refused case.
  EXPECT_EQ(offer(*app, R"({"version":")" + std::string(64, '7') + R"("})").status, 200U);

  // Notes as a number are empty notes.
  EXPECT_EQ(offer(*app, R"({"version":"2.0","notes":5})").body,
            R"({"available":{"notes":"","version":"2.0"},"requested":false})");

  // 5,000 two-byte characters keep their first 4,000.
  std::string notes;
  // Each pass adds two bytes, so the notes are 10,000 bytes and the body stays under the 16,384
  // limit.
  for (int i = 0; i < 5000; ++i) notes += "\xC3\xA9";
  auto r = offer(*app, R"({"version":"2.1","notes":")" + notes + R"("})");
  ASSERT_EQ(r.status, 200U);
  auto j = nlohmann::json::parse(r.body);
  // 4,000 two-byte characters are 8,000 bytes, so the cut falls on a character boundary.
  EXPECT_EQ(j["available"]["notes"].get<std::string>(), notes.substr(0, 8000));

  // A body of exactly 16,384 bytes is read.
  std::string body = R"({"version":"3.0"})";
  // Trailing spaces after the JSON still parse, so padding to exactly 16,384 bytes tests the size
  // limit alone.
  body += std::string(16'384 - body.size(), ' ');
  EXPECT_EQ(offer(*app, body).status, 200U);
}

}  // namespace
}  // namespace vantrel::diagnostics::update
