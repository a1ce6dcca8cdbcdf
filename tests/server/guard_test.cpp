/*
 * Tests the request guards as plain functions: a byte-for-byte string comparison, finding the
 * token in a header or the query, checking Host and Origin against the local port, choosing a
 * refusal status for a whole request, and a time-windowed log of refusals. Each test walks a table
 * of cases, so a new edge case is one more row.
 */
#include "server/guard.hpp"

#include <gtest/gtest.h>

#include "core/state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vantrel::core;
using namespace vantrel::server;

// 48 characters, matched by every case that expects acceptance.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Equal only when both lengths and every byte match, so a prefix ("ab") or a difference in the
// first byte both fail, while two empty strings are equal.
TEST(SameBytes, LengthAndEveryByte) {
  EXPECT_TRUE(same_bytes("", ""));
  EXPECT_TRUE(same_bytes("abc", "abc"));
  EXPECT_FALSE(same_bytes("abc", "abd"));
  EXPECT_FALSE(same_bytes("abc", "ab"));
  EXPECT_FALSE(same_bytes("xbc", "abc"));
}

// A present header decides alone, even when wrong or empty, unless its value holds a high or
// control byte; then the query is used. A tab counts as a usable value. In the query, the first
// piece named exactly "t" decides. The value is compared raw, with no percent-decoding, so "%30"
// never matches.
TEST(RequestHasToken, HeaderThenFirstQueryPiece) {
  // The token followed by two non-ASCII bytes, used as a header value that is passed over.
  const std::string high = std::string(TOKEN) + "\xC3\xA9";
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> header;
    bool expected;
  } cases[] = {
      {"header right", "/sends", TOKEN, true},
      {"header name any case", "/sends", TOKEN, true},
      {"header wrong, query right", "/sends?t=" + TOKEN, "nope", false},
      {"header empty, query right", "/sends?t=" + TOKEN, "", false},
      {"header with high byte, query right", "/sends?t=" + TOKEN, high, true},
      {"header with control byte, query right", "/sends?t=" + TOKEN, "a\x01", true},
      {"header with tab is taken", "/sends?t=" + TOKEN, "a\tb", false},
      {"no header, no query", "/sends", std::nullopt, false},
      {"query only", "/sends?t=" + TOKEN, std::nullopt, true},
      {"second piece decides", "/sends?x=1&t=" + TOKEN + "&t=zz", std::nullopt, true},
      {"first t= piece decides", "/sends?t=zz&t=" + TOKEN, std::nullopt, false},
      {"empty pieces skipped", "/sends?&&t=" + TOKEN, std::nullopt, true},
      {"tt and T do not count", "/sends?tt=" + TOKEN + "&T=" + TOKEN, std::nullopt, false},
      {"empty t= value", "/sends?t=", std::nullopt, false},
      {"percent-encoded token", "/sends?t=%30" + TOKEN.substr(1), std::nullopt, false},
      {"token with trailing byte", "/sends?t=" + TOKEN + "x", std::nullopt, false},
      {"t alone", "/sends?t", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers{{"Accept", "*/*"}};
    // Only the "header name any case" row sends the name in mixed case, which shows the field name
    // is matched without regard to case.
    if (c.header)
      headers.emplace_back(
          c.name == std::string("header name any case") ? "X-Vantrel-TOKEN" : "x-vantrel-token",
          *c.header);
    EXPECT_EQ(request_has_token(TOKEN, c.target, headers), c.expected);
  }
  // The first header field decides; a later one is not looked at.
  Headers two{{"x-vantrel-token", "wrong"}, {"x-vantrel-token", TOKEN}};
  // Expected false even though the second field holds the right token.
  EXPECT_FALSE(request_has_token(TOKEN, "/", two));
  // An empty token is matched only by an empty value.
  EXPECT_TRUE(request_has_token("", "/", Headers{{"x-vantrel-token", ""}}));
  // "t=" with nothing after it yields an empty value, and that equals the empty token.
  EXPECT_TRUE(request_has_token("", "/?t=", Headers{}));
  // A plus sign is not a blank.
  EXPECT_TRUE(request_has_token("a+b", "/?t=a+b", Headers{}));
  EXPECT_FALSE(request_has_token("a b", "/?t=a+b", Headers{}));
}

TEST(HostAllowed, HostAndOriginTable) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool expected;
  } cases[] = {
      {"127.0.0.1:4500", std::nullopt, true},
      {"localhost:4500", std::nullopt, true},
      {"LOCALHOST:4500", std::nullopt, true},
      {"localhost", std::nullopt, false},
      {"127.0.0.1.:4500", std::nullopt, false},
      {"127.0.0.1:4501", std::nullopt, false},
      {"127.0.0.1:04500", std::nullopt, false},
      {"127.0.0.1:4500 ", std::nullopt, false},
      {"evil.example:4500", std::nullopt, false},
      {"localhost\xC3\xA9:4500", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"127.0.0.1:4500", "http://127.0.0.1:4500", true},
      {"127.0.0.1:4500", "HTTP://LocalHost:4500", true},
      {"127.0.0.1:4500", "http://127.0.0.1", false},
      {"127.0.0.1:4500", "https://127.0.0.1:4500", false},
      {"127.0.0.1:4500", "http://evil.example:4500", false},
      {"127.0.0.1:4500", "null", false},
      {"127.0.0.1:4500", "", false},
      {"127.0.0.1:4500", "http://127.0.0.1:4500/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + " / " + c.origin.value_or("(none)"));
    // The views point into the case's own strings, which outlive the call.
    std::optional<std::string_view> h, o;
    if (c.host) h = *c.host;
    if (c.origin) o = *c.origin;
    EXPECT_EQ(host_allowed(4500, h, o), c.expected);
  }
}

// nullopt lets the request through. A foreign or missing Host gives 403. A second Host field,
// matched in any case, gives 400. Two Origins give 403 even when one is ours. An absolute target
// must be http with our host and port and no user part. A target with no scheme that does not
// start with "/" gives 403.
TEST(HostRefusal, RepeatedFieldsAndAbsoluteTargets) {
  const std::string ours = "127.0.0.1:4500";
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    std::optional<unsigned> expected;
  } cases[] = {
      {"ours", "/settings", {{"Host", ours}}, std::nullopt},
      {"ours with origin",
       "/",
       {{"Host", ours}, {"Origin", "http://localhost:4500"}},
       std::nullopt},
      {"foreign", "/", {{"Host", "evil.example"}}, 403},
      {"no host", "/", {}, 403},
      // Whichever comes first, two Hosts are a malformed request.
      {"ours then foreign", "/", {{"Host", ours}, {"host", "evil.example"}}, 400},
      {"foreign then ours", "/", {{"HOST", "evil.example"}, {"Host", ours}}, 400},
      {"ours twice", "/", {{"Host", ours}, {"Host", ours}}, 400},
      {"ours then foreign origin",
       "/",
       {{"Host", ours}, {"Origin", "http://127.0.0.1:4500"}, {"origin", "http://evil.example"}},
       403},
      {"foreign then ours origin",
       "/",
       {{"Host", ours}, {"Origin", "http://evil.example"}, {"Origin", "http://127.0.0.1:4500"}},
       403},
      {"absolute ours", "http://127.0.0.1:4500/settings", {{"Host", ours}}, std::nullopt},
      {"absolute ours with query", "HTTP://localhost:4500?x=1", {{"Host", ours}}, std::nullopt},
      {"absolute ours bare", "http://127.0.0.1:4500", {{"Host", ours}}, std::nullopt},
      {"absolute foreign", "http://evil.example/settings", {{"Host", ours}}, 403},
      {"absolute foreign port", "http://127.0.0.1:4501/settings", {{"Host", ours}}, 403},
      {"absolute with user", "http://x@127.0.0.1:4500/", {{"Host", ours}}, 403},
      {"absolute https", "https://127.0.0.1:4500/", {{"Host", ours}}, 403},
      {"no scheme", "evil.example/settings", {{"Host", ours}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_refusal(4500, c.target, c.headers), c.expected);
  }
}

// The threshold is 30 refusals inside a 10 s window, and the log keeps at most 60 instants.
TEST(RefusalLog, ThresholdWindowEdgeAndCap) {
  state::Locked<state::RefusalLog> log;
  // An hour past the clock's zero.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i < 29; ++i) record_refusal(log, t0);
  // 29 recent refusals: the 30th refusal is still a plain 401.
  EXPECT_FALSE(refusals_over(log, t0));
  record_refusal(log, t0);
  // The 30th instant crosses the threshold.
  EXPECT_TRUE(refusals_over(log, t0));
  // Exactly at the window's edge the instants stay; a moment later they go.
  EXPECT_TRUE(refusals_over(log, t0 + 10s));
  EXPECT_FALSE(refusals_over(log, t0 + 10s + 1ns));
  // Checking at the later time pruned every stale instant, so refusals_over also trims the log.
  EXPECT_TRUE(log.with([](auto& l) { return l.instants.empty(); }));

  // 200 instants 1 ms apart; only the newest 60 stay, those with i from 140 to 199.
  for (int i = 0; i < 200; ++i) record_refusal(log, t0 + 20s + std::chrono::milliseconds(i));
  EXPECT_EQ(log.with([](auto& l) { return l.instants.size(); }), 60u);
  // The newest are the ones kept.
  EXPECT_EQ(log.with([](auto& l) { return l.instants.front(); }), t0 + 20s + 140ms);
}

}  // namespace
