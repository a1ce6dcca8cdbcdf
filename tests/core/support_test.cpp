/*
 * These tests cover file and text helpers. ensure_data_dir makes missing folders private and
 * reports a file in the path as an error. write_replacing writes a staging .tmp file and swaps it
 * in, so a reader never sees a partial file. Also covered are strict JSON parsing, Unicode
 * trimming, cutting by code points, hashing and random bytes, and escaping text onto one bounded
 * log line.
 */
#include "core/support.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace {

namespace support = vantrel::core::support;
namespace fs = std::filesystem;
using vantrel::testing::put;
using vantrel::testing::slurp;
using vantrel::testing::TempDir;

// Returns only the permission bits. If stat fails, the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EnsureDataDir, MakesPrivateFoldersAndReportsFiles) {
  TempDir t;
  fs::path deep = t / "a";
  deep /= "b";
  // Both missing levels, a and a/b, are created with mode 0700.
  ASSERT_TRUE(support::ensure_data_dir(deep).ok());
  EXPECT_EQ(mode_of(t / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);

  fs::create_directory(t / "open");
  fs::permissions(t / "open", fs::perms(0755));
  ASSERT_TRUE(support::ensure_data_dir(t / "open").ok());
  EXPECT_EQ(mode_of(t / "open"), 0755u);  // an existing folder is left as it is

  put(t / "file", "x");
  // A regular file where a folder should be gives the ENOTDIR text, and so does a path that runs
  // under that file.
  auto as_file = support::ensure_data_dir(t / "file");
  ASSERT_FALSE(as_file.ok());
  EXPECT_EQ(as_file.error().message, "Not a directory");
  auto under_file = support::ensure_data_dir(t / "file" / "sub");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message, "Not a directory");
}

TEST(WriteReplacing, ReplacesWholeWithTheAskedMode) {
  TempDir t;
  fs::path target = t / "endpoint.json";
  put(target, "old");
  // A stale staging file with wider permissions is already there; the result must still be 0600
  // and the .tmp must be gone.
  put(t / "endpoint.json.tmp", "stale");
  fs::permissions(t / "endpoint.json.tmp", fs::perms(0644));
  ASSERT_TRUE(support::write_replacing(target, "new", 0600).ok());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(t / "endpoint.json.tmp"));

  // A folder in the staging file's place: the error, and the old file stays.
  fs::create_directory(t / "prefs.json.tmp");
  put(t / "prefs.json", "kept");
  auto blocked = support::write_replacing(t / "prefs.json", "lost");
  ASSERT_FALSE(blocked.ok());
  // The error carries the system's text for EISDIR, and the target is not touched.
  EXPECT_EQ(blocked.error().message, "Is a directory");
  EXPECT_EQ(slurp(t / "prefs.json"), "kept");
}

// A forked child rewrites a 1 MiB file with one letter in an endless loop and is killed partway
// through. After each kill the file must still be full size and all one letter.
TEST(WriteReplacing, KilledWriterNeverLeavesAPartialFile) {
  TempDir t;
  fs::path target = t / "settings.json";
  const std::size_t size = 1 << 20;
  put(target, std::string(size, 'a'));
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // c runs from b to y and then wraps back to b, so each write differs from the one before.
      for (char c = 'b';; c = c == 'y' ? 'b' : static_cast<char>(c + 1))
        (void)support::write_replacing(target, std::string(size, c));
    }
    // The delay grows by 3 ms each round, from 2 ms in round 0 to 35 ms in round 11, so kills land
    // at different points in a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round * 3));
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    std::string text = slurp(target);
    ASSERT_EQ(text.size(), size) << "round " << round;
    // All bytes equal the first, so the file is one whole write and not a mix of two.
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "round " << round;
  }
}

TEST(ParseJson, RefusesWhatTheWriterCouldNotRoundTrip) {
  // nested(n) is n opening brackets followed by n closing ones, a depth of n.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    bool ok;
  };
  // Nesting up to 128 passes and 129 fails, but brackets inside a string do not count. Numbers
  // beyond double range, a byte-order mark, trailing text, invalid UTF-8 and empty input are all
  // refused.
  const std::vector<Case> cases = {
      {R"({"a":[1,2.5,"x"]})", true},
      {"\xEF\xBB\xBF{}", false},  // a byte-order mark
      {nested(128), true},
      {nested(129), false},
      {R"(["[[[[ not nesting ]"])", true},
      {"[1e400]", false},
      {"[-1e400]", false},
      {"{} x", false},
      {"\"\xff\"", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::parse_json(c.text).has_value(), c.ok) << c.text.substr(0, 40);
}

TEST(TrimWhite, TrimsUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(support::trim_white(" \t\r\n x y \r\n"), "x y");
  // Non-ASCII white space, U+00A0 and U+3000, is trimmed as well as ASCII.
  EXPECT_EQ(support::trim_white("\xC2\xA0"
                                "demo"
                                "\xE3\x80\x80"),
            "demo");  // NBSP, ideographic
  EXPECT_EQ(support::trim_white("   "), "");
  // A multibyte letter that is not white space is kept.
  EXPECT_EQ(support::trim_white("é"), "é");
}

TEST(CutCodePoints, CutsBeforeALeadByte) {
  // The code points take 1, 2, 3 and 4 bytes in turn.
  const std::string mixed = "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80z";  // a é ✓ 😀 z
  // n counts code points, not bytes. n = 2 keeps 3 bytes and n = 4 keeps 1+2+3+4 = 10 bytes. An n
  // beyond the count returns the whole text.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""},
      {1, "a"},
      {2, "a\xC3\xA9"},
      {3, "a\xC3\xA9\xE2\x9C\x93"},
      {4, "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80"},
      {5, mixed},
      {99, mixed},
  };
  for (const auto& [n, expected] : cases)
    EXPECT_EQ(support::cut_code_points(mixed, n), expected) << n;
  EXPECT_EQ(support::cut_code_points("", 3), "");
}

TEST(Crypto, RandomHexAndDigest) {
  // This is the standard SHA-256 digest of empty input.
  EXPECT_EQ(support::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(support::hex_lower(std::string_view("\x00\x7f\xff", 3)), "007fff");
  auto a = support::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two 32-byte draws must differ, and zero bytes gives an empty result.
  EXPECT_NE(a, support::random_bytes(32));
  EXPECT_TRUE(support::random_bytes(0).empty());
}

TEST(EscapeForLog, OneBoundedLine) {
  EXPECT_EQ(support::escape_for_log("a\nb\r\tc\\d\x01"
                                    "e"),
            "a\\nb\\r\\tc\\\\d\\u0001e");
  // U+2028, a Unicode line separator, is escaped too.
  EXPECT_EQ(support::escape_for_log("x\xE2\x80\xA8y"), "x\\u2028y");
  EXPECT_EQ(support::escape_for_log("ap.hdg_bug_deg"), "ap.hdg_bug_deg");

  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";  // 300 bytes
  // With a cap of 201 bytes, the 201st byte would split an é, so the cut falls back to 200 bytes
  // (100 é) and adds the ellipsis.
  std::string cut = support::escape_for_log(accents, 201);
  EXPECT_EQ(cut, accents.substr(0, 200) + "…");

  std::string lines(10000, '\n');
  std::string escaped = support::escape_for_log(lines);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  // 10,000 newlines would escape to 20,000 bytes. The output stays within the cap plus the 3 UTF-8
  // bytes of the ellipsis.
  EXPECT_LE(escaped.size(), support::LOG_TEXT_CAP + 3);
}

}  // namespace
