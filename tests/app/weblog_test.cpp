/*
 * Tests the web log intake. diagnostics::scrub replaces user folder names and long identifiers in
 * text, and clean_field turns one JSON field into a single scrubbed log line. ingest takes a batch
 * from a browser client, logs each entry as a "web" warning and limits each client per minute. The
 * Intake fixture shares one WebLogLimiter and one log capture across calls and passes explicit
 * time points, so the minute windows are exact without any waiting.
 */
#include "app/weblog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/scrub.hpp"
#include "core/state.hpp"
#include "protocol/json.hpp"
#include "support/log_capture.hpp"

namespace vantrel::app::weblog {
namespace {

using namespace vantrel::core;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

TEST(Scrub, ProfilePathsAndWords) {
  const std::string bs = "\\";
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(C:\Users\Ann Lee\AppData\x.log)", R"(C:\Users\<user>\AppData\x.log)"},
      {"d:/USERS/ann/", "d:/USERS/<user>/"},
      {R"(C:\Users\)", R"(C:\Users\)"},
      {R"(C:\Users\\x)", R"(C:\Users\\<user>)"},
      // The same paths as JSON text spells them, once or twice encoded.
      {R"({"path":"C:\\Users\\pilot\\X-Plane 12"})", R"({"path":"C:\\Users\\<user>\\X-Plane 12"})"},
      {R"(D:\\users\\José Núñez\\X-Plane 12\\Output)", R"(D:\\users\\<user>\\X-Plane 12\\Output)"},
      {R"("{\"detail\":\"C:\\\\Users\\\\ann\\\\x\"}")",
       R"("{\"detail\":\"C:\\\\Users\\\\<user>\\\\x\"}")"},
      {R"(C:\/Users\/ann\/x)", R"(C:\/Users\/<user>\/x)"},
      {R"("C:\\Users\\")", R"("C:\\Users\\")"},
      // Repeated separators and "." folders name the same folder.
      {R"(C:\Users\.\ann\x)", R"(C:\Users\.\<user>\x)"},
      {"C://Users//ann", "C://Users//<user>"},
      {R"(c:\.\users\\.\ann)", R"(c:\.\users\\.\<user>)"},
      {R"(C:\Users\..\x)", R"(C:\Users\<user>\x)"},
      {"x C:/Users/ann and e:\\users\\bob\\y", "x C:/Users/<user>\\users\\bob\\y"},
      {"C:/Users/ann\ne:\\users\\bob\\y", "C:/Users/<user>\ne:\\users\\<user>\\y"},
      {"C:/Users/ann\"q", "C:/Users/<user>\"q"},
      {"/home/ann/x", "/home/<user>/x"},
      {"open /home/ann: denied", "open /home/<user>: denied"},
      {"/homework/x", "/homework/x"},
      {"/home//x", "/home//<user>"},
      {"/home/./ann/x /home/.//./bob: //home/cy",
       "/home/./<user>/x /home/.//./<user>: //home/<user>"},
      {"/home/./", "/home/./"},
      {"/home/anna-b.c_d\xC3\xA9/x y", "/home/<user>/x y"},
      {"short", "short"},
      {std::string(48, 'a') + " " + std::string(23, 'F'), "[removed] " + std::string(23, 'F')},
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id [removed]"},
      {"assets/app-1234567890abcdefghij1234.js", "assets/app-1234567890abcdefghij1234.js"},
      {std::string(32, 'g'), std::string(32, 'g')},
      {std::string(32, 'f'), "[removed]"},
      {"Vantrel-diagnostics-20260102-030405.zip!", "[removed]!"},
      {"é" + std::string(24, 'a') + "€x", "é[removed]€x"},
      {"key=" + std::string(30, 'a') + "12", "key=[removed]"},
  };
  // An empty home leaves only the general patterns.
  for (const auto& c : cases) EXPECT_EQ(diagnostics::scrub(c.in, ""), c.out) << c.in;
}

// The running user's home folder, wherever it lies, by its exact name.
TEST(Scrub, OwnHomeFolder) {
  // The given home is matched by its exact path after folding "." parts and doubled separators in
  // both home and text, and a trailing slash on the home is ignored. A longer name (anna), another
  // parent, a one-folder home such as /root or /./ann, a relative home and an empty home all leave
  // the text alone.
  struct Case {
    std::string home, in, out;
  } cases[] = {
      {"/srv/people/ann", "/srv/people/ann/x.log", "/srv/people/<user>/x.log"},
      {"/srv/people/ann", "/srv/people/anna", "/srv/people/anna"},
      {"/srv/people/ann", "/srv//people/./ann/x /srv/people//ann",
       "/srv//people/./<user>/x /srv/people//<user>"},
      {"/srv//people/./ann", "/srv/people/ann/x", "/srv/people/<user>/x"},
      {"/srv/people/ann", "/srv/peoplex/ann /people/ann", "/srv/peoplex/ann /people/ann"},
      {"/./ann", "/ann/x", "/ann/x"},
      {"/srv/people/ann/", "at /srv/people/ann: x", "at /srv/people/<user>: x"},
      {"/root", "/root/x", "/root/x"},
      {"srv/people/ann", "srv/people/ann/x", "srv/people/ann/x"},
      {"", "/srv/people/ann/x", "/srv/people/ann/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::scrub(c.in, c.home), c.out) << c.home;
}

TEST(CleanField, ControlsCutAndScrub) {
  // Newline, tab, NUL, DEL and the C1 controls 0x85 and 0x9f each become a space; the no-break
  // space and other printable non-ASCII text stay.
  json j = json::parse(R"({"a":"line\nbreak\ttab\u0000nul\u007f\u0085\u009f|\u00a0é€"})");
  EXPECT_EQ(clean_field(&j["a"]), "line break tab nul   |\u00a0é€");
  // A null pointer and a non-string both give empty text.
  EXPECT_EQ(clean_field(nullptr), "");
  json n = 5;
  EXPECT_EQ(clean_field(&n), "");
  // Cut at 500 characters, also inside multi-byte text.
  std::string long_text;
  // 600 rounds alternating "é " (two characters) and "€" make 900 characters, so the 500 cap cuts
  // inside the text.
  for (int i = 0; i < 600; ++i) long_text += i % 2 ? "€" : "é ";
  json s = long_text;
  std::string cleaned = clean_field(&s);
  std::size_t chars = 0;
  // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx); together with the validity
  // check, this shows the cap is in characters and never splits one.
  for (unsigned char c : cleaned) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 500U);
  EXPECT_TRUE(protocol::is_valid_utf8(cleaned));
  EXPECT_TRUE(cleaned.starts_with("é €é €"));
  json user = R"(C:\Users\Ann\x)";
  EXPECT_EQ(clean_field(&user), R"(C:\Users\<user>\x)");
}

class Intake : public ::testing::Test {
 protected:
  // Shared by every ingest call in a test, so per-client windows carry over from one call to the
  // next.
  state::Locked<state::WebLogLimiter> limiter;
  testing::LogCapture logs;
  Clock::time_point t0 = Clock::now();

  static std::string batch(int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back({{"message", "m" + std::to_string(i)}});
    return a.dump();
  }
  // Keeps only "web" warnings and cuts their 13-character prefix "warning web: ".
  std::vector<std::string> web_lines() {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.starts_with("warning web: ")) out.push_back(l.substr(13));
    return out;
  }
};

// 16385 bytes is one past the 16384 limit and gets 413 before parsing; empty, malformed and
// invalid UTF-8 bodies get 400; valid JSON that is neither an object nor a list also gets 400.
TEST_F(Intake, Refusals) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {std::string(16'385, ' '), 413, "too much to log at once"},
      {"", 400, "the body must be JSON"},
      {"{", 400, "the body must be JSON"},
      {"\"\xff\"", 400, "the body must be JSON"},
      {"\"text\"", 400, "the body must be an object or a list of objects"},
      {"5", 400, "the body must be an object or a list of objects"},
  };
  for (const auto& c : cases) {
    Reply r = ingest(limiter, "panel", c.body, t0);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 20);
    EXPECT_EQ(r.body, c.text) << c.body.substr(0, 20);
  }
  // Refused bodies never open a client window.
  EXPECT_TRUE(limiter.get().clients.empty());
  // Exactly at the limit the body is read.
  std::string padded = "[]" + std::string(16'382, ' ');
  EXPECT_EQ(ingest(limiter, "panel", padded, t0).body, R"({"dropped":0,"logged":0})");
  EXPECT_EQ(limiter.get().clients.count("panel"), 1U);
}

TEST_F(Intake, EntriesAndFields) {
  std::string body =
      R"([{"message":"boom"},{"level":"info","message":"two\nlines","where":"app.js:3","page":"/panel","extra":1},7,{"message":"\u0000"}])";
  Reply r = ingest(limiter, "panel", body, t0);
  EXPECT_EQ(r.status, 200U);
  EXPECT_TRUE(r.no_store);
  EXPECT_EQ(r.body, R"({"dropped":0,"logged":4})");
  EXPECT_EQ(web_lines(), (std::vector<std::string>{
                             "[panel] error: boom (at , page )",
                             "[panel] info: two lines (at app.js:3, page /panel)",
                             "[panel] error:  (at , page )",
                             "[panel] error:   (at , page )",
                         }));
  // The client label is printed as given, and a single object is one entry.
  ingest(limiter, "ipad:0123456789ab", R"({"level":"warn","message":"one"})", t0);
  EXPECT_EQ(web_lines().back(), "[ipad:0123456789ab] warn: one (at , page )");
}

TEST_F(Intake, LimitPerClientAndMinute) {
  auto reply = [&](int n, Clock::time_point at) {
    return ingest(limiter, "panel", batch(n), at).body;
  };
  // 25 entries give logged 20 and dropped 0: the five beyond 20 in one batch are neither logged
  // nor counted.
  EXPECT_EQ(reply(25, t0), R"({"dropped":0,"logged":20})");
  // Ten of the first 20 fill the window to 30, and the other ten are dropped; the first drop in a
  // window adds one "so far" warning, making 20 + 10 + 1 = 31 lines.
  EXPECT_EQ(reply(25, t0 + 10s), R"({"dropped":10,"logged":10})");
  auto lines = web_lines();
  ASSERT_EQ(lines.size(), 31U);
  EXPECT_EQ(lines.back(), "web client panel: dropped 10 log entries so far (limit 30 a minute)");
  EXPECT_EQ(reply(5, t0 + 59s), R"({"dropped":5,"logged":0})");
  EXPECT_EQ(web_lines().size(), 31U);  // no second "so far" line
  // Another client has its own window.
  EXPECT_EQ(ingest(limiter, "other", batch(1), t0 + 59s).body, R"({"dropped":0,"logged":1})");
  // Sixty seconds after the window opened it restarts, first reporting the old window's drops (10
  // + 5 = 15) in one line, then logging the entry.
  EXPECT_EQ(reply(1, t0 + 60s), R"({"dropped":0,"logged":1})");
  lines = web_lines();
  ASSERT_EQ(lines.size(), 34U);
  EXPECT_EQ(lines[32],
            "web client panel: dropped 15 log entries in the last minute (limit 30 a minute)");
  EXPECT_EQ(lines[33], "[panel] error: m0 (at , page )");
}

TEST_F(Intake, PrunesOnlyAboveTwoHundredClients) {
  // Windows are pruned only when more than 200 clients are held, and only windows a full minute
  // old go.
  for (int i = 0; i < 201; ++i) ingest(limiter, "c" + std::to_string(i), "[]", t0);
  ingest(limiter, "fresh", "[]", t0 + 30s);
  // At 30 s there are 202 clients, but no window has aged a minute, so all stay.
  EXPECT_EQ(limiter.get().clients.size(), 202U);  // none expired yet
  ingest(limiter, "late", "[]", t0 + 60s);
  // The 201 old windows ran out; "fresh" and "late" remain.
  EXPECT_EQ(limiter.get().clients.size(), 2U);
}

}  // namespace
}  // namespace vantrel::app::weblog
