/*
 * Tests the logging setup: the level filter read from an environment-style value, the line
 * formatter, UTC day numbers and file names, the per-day byte cap, the rolling day file and how
 * many files it keeps, and the guard returned by init, which sends each line to both standard
 * error and the day file. StderrCapture points fd 2 at a file or a pseudo-terminal, so tests can
 * read what reached standard error and whether it carried colour escapes. FakeWriter and
 * HeldWriter stand in for the file, so tests can record writes or stall them. The crash-log tests
 * spawn a separate child program and read the crash.log it leaves in the data folder.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "rt/log.hpp"

namespace vantrel::core::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

// Makes a new private directory under /tmp on each call. mkdtemp overwrites the six X's in place,
// so the template must be a writable local array and not a string literal.
fs::path temp_dir() {
  char tmpl[] = "/tmp/vantrel-log-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a UTC time point from calendar fields. timegm reads the tm as UTC, unlike mktime, so the
// result does not depend on the machine's time zone. tm_year counts from 1900 and tm_mon from 0:
// 2025-03-07 becomes tm_year 125, tm_mon 2, tm_mday 7.
SystemClock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(m) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return SystemClock::from_time_t(::timegm(&tm));
}

// Redirects fd 2 into a file for the life of the object.
// Standard error redirected for the life of the capture: into a file (as
// under a service manager or a pipe), or into a terminal (a pseudo-terminal
// the test reads from its other side).
class StderrCapture {
 public:
  enum class Kind { File, Terminal };
  // Saves the current fd 2 with dup so restore() can put it back, then points fd 2 at the new
  // target. The flush first sends any buffered stdio output to the old destination, so it does not
  // land in the capture.
  explicit StderrCapture(Kind kind = Kind::File) : path_(temp_dir() / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = -1;
    if (kind == Kind::Terminal) {
      // posix_openpt, grantpt and unlockpt must all succeed before the slave side named by ptsname
      // can be opened. O_NOCTTY keeps the test process from gaining a controlling terminal. If any
      // step fails, fd stays -1 and ok() reports false.
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
        fd = ::open(::ptsname(master_), O_WRONLY | O_NOCTTY);
    } else {
      fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ok_ = fd >= 0;
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores fd 2 if text() has not already done so, then closes the master side of the
  // pseudo-terminal.
  ~StderrCapture() {
    restore();
    if (master_ >= 0) ::close(master_);
  }
  bool ok() const { return ok_; }
  // Everything written so far; from a terminal, read until `last` has come.
  std::string text(std::string_view last = {}) {
    // For a file capture, fd 2 is restored before reading, so later output no longer goes into the
    // file. A pseudo-terminal never signals end of input while fd 2 still holds its slave side, so
    // reading polls in 100 ms slices until `last` appears or 10 s pass. With the default empty
    // `last`, find returns 0 at once and nothing is read.
    std::fflush(stderr);
    if (master_ < 0) {
      restore();
      return read_file(path_);
    }
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find(last) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    restore();
    return got;
  }

 private:
  // Can be called more than once: after the first call saved_ is -1, so both text() and the
  // destructor may call it.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path path_;
  int saved_ = -1;
  int master_ = -1;
  bool ok_ = false;
};

// Each case parses one value and asks for the level of one target. A directive covers its target
// and names below it after "::", but not names that only share a prefix: hubx keeps warn. A bare
// level is the default for targets that no directive names. Unset, or any malformed piece (unknown
// level word, empty target, space in a target, the last case), makes the whole value fall back to
// info.
TEST(LogFilter, DirectivesAndFallbacks) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      {nullptr, "vantrel_core", spdlog::level::info},
      {"vantrel_core=warn,vantrel_core::hub=trace", "vantrel_core", spdlog::level::warn},
      {"vantrel_core=warn,vantrel_core::hub=trace", "vantrel_core::hub", spdlog::level::trace},
      {"vantrel_core=warn,vantrel_core::hub=trace", "vantrel_core::hub::x", spdlog::level::trace},
      {"vantrel_core=warn,vantrel_core::hub=trace", "vantrel_core::hubx", spdlog::level::warn},
      {"vantrel_core=warn,vantrel_core::hub=trace", "vantrel_sim_xplane", spdlog::level::info},
      {"debug", "anything", spdlog::level::debug},
      {"error,vantrel_core::lan=off", "vantrel_core::lan", spdlog::level::off},
      {"error,vantrel_core::lan=off", "vantrel_core", spdlog::level::err},
      // One bad directive spoils the whole value.
      {"vantrel_core=debug,vantrel_core::hub=loud", "vantrel_core", spdlog::level::info},
      {"warning", "vantrel_core", spdlog::level::info},
      {"=debug", "vantrel_core", spdlog::level::info},
      {"vantrel core=debug", "vantrel_core", spdlog::level::info},
      {"\xff\xfe", "vantrel_core", spdlog::level::info},
  };
  for (const auto& c : cases) {
    auto filter = Filter::from_env(c.value);
    EXPECT_EQ(filter.level_for(c.target), c.expected)
        << (c.value ? c.value : "(unset)") << " / " << c.target;
  }
}

// Fixes the exact line layout: the UTC time with six fractional digits and a Z, the level padded
// to five characters (" INFO" against "ERROR"), the target, a colon, the message and a newline.
TEST(LogFormat, GoldenLine) {
  auto t = utc(2025, 3, 7, 14, 5, 9) + std::chrono::microseconds(123456);
  spdlog::details::log_msg msg(t, spdlog::source_loc{}, "vantrel_core::hub", spdlog::level::info,
                               "text k=v");
  spdlog::memory_buf_t out;
  make_formatter()->format(msg, out);
  EXPECT_EQ(std::string(out.data(), out.size()),
            "2025-03-07T14:05:09.123456Z  INFO vantrel_core::hub: text k=v\n");

  spdlog::details::log_msg err(t, spdlog::source_loc{}, "vantrel_sim_xplane", spdlog::level::err,
                               "x");
  spdlog::memory_buf_t out2;
  make_formatter()->format(err, out2);
  EXPECT_EQ(std::string(out2.data(), out2.size()),
            "2025-03-07T14:05:09.123456Z ERROR vantrel_sim_xplane: x\n");
}

// Day numbers count whole UTC days since the epoch. A time 5 s before the epoch still gives day 0.
// 23:59:59 on one day and 00:00:00 on the next differ by one, and the leap day 2000-02-29 gets its
// own correct name.
TEST(LogFiles, DayNumbersAndNames) {
  EXPECT_EQ(day_of(utc(1970, 1, 1, 0, 0, 0)), 0u);
  EXPECT_EQ(day_of(SystemClock::from_time_t(-5)), 0u);
  auto day = day_of(utc(2025, 3, 7, 23, 59, 59));
  EXPECT_EQ(file_name_for_day(day), "core.2025-03-07.log");
  EXPECT_EQ(day_of(utc(2025, 3, 8, 0, 0, 0)), day + 1);
  EXPECT_EQ(file_name_for_day(day_of(utc(2000, 2, 29, 12, 0, 0))), "core.2000-02-29.log");
}

// Records what reaches the "file".
class FakeWriter : public ByteWriter {
 public:
  // The sink is not owned and must outlive the writer. Every byte is appended and reported as
  // written, so the string shows exactly what the capped writer passed down.
  explicit FakeWriter(std::string* sink) : sink_(sink) {}
  Result<std::size_t> write(std::string_view bytes) override {
    sink_->append(bytes);
    return bytes.size();
  }

 private:
  std::string* sink_;
};

TEST(CappedWriter, CrossingLineIsWholeThenOneNoticeThenNothingUntilTomorrow) {
  std::string file;
  std::uint64_t day = 100;
  // Cap of 10 bytes on day 100. The fourth and fifth arguments act as the count already written
  // and the day that count belongs to, as the restart test shows. "12345678\n" is 9 bytes, under
  // the cap. "crossing\n" brings the total to 18 and is still written whole. After that, the
  // notice is written once and every later line of that day is dropped, while write_all still
  // returns true.
  CappedDailyWriter w(
      std::make_unique<FakeWriter>(&file), [&] { return day; }, 10, 0, 100);
  ASSERT_TRUE(w.write_all("12345678\n"));
  ASSERT_TRUE(w.write_all("crossing\n"));  // written whole though it passes the cap
  ASSERT_TRUE(w.write_all("dropped\n"));
  ASSERT_TRUE(w.write_all("dropped\n"));
  EXPECT_EQ(file, "12345678\ncrossing\n" + std::string(CAP_NOTICE));
  EXPECT_EQ(CAP_NOTICE.size(), 60u);

  file.clear();
  day = 101;  // a new day starts from zero and may write its own notice
  // These 11 bytes cross the cap of 10 in one line and are written whole. The following "over\n"
  // is replaced by the notice.
  ASSERT_TRUE(w.write_all("0123456789\n"));
  ASSERT_TRUE(w.write_all("over\n"));
  EXPECT_EQ(file, "0123456789\n" + std::string(CAP_NOTICE));
}

// The run starts with today's count already at the cap and the same day number. Its first line
// therefore turns into the notice and the second is dropped, so a restarted process records once
// that it is capped.
TEST(CappedWriter, RestartAtTheCapWritesTheNoticeAgain) {
  std::string file;
  CappedDailyWriter w(
      std::make_unique<FakeWriter>(&file), [] { return 5; }, DAILY_CAP, DAILY_CAP, 5);
  ASSERT_TRUE(w.write_all("first line of the run\n"));
  ASSERT_TRUE(w.write_all("second\n"));
  EXPECT_EQ(file, std::string(CAP_NOTICE));
}

void touch(const fs::path& p, std::string_view text = "x\n") {
  // The temporary stream is flushed and closed at the end of this statement, before the sleep.
  std::ofstream(p, std::ios::binary) << text;
  std::this_thread::sleep_for(15ms);  // distinct creation times
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted, so comparisons do not depend on the order of directory iteration.
  std::sort(out.begin(), out.end());
  return out;
}

// Day files for the 4th to the 6th exist and the clock reads 23:59:59 on the 7th. The first write
// creates the 7th's file and removes the 4th, leaving three day files; crash.log is left alone.
// The clock lambda captures `now` by reference, so reassigning `now` is what moves time for the
// writer. The next write then rolls to the 8th and drops the 5th.
TEST(DailyFile, RollsAtUtcMidnightAndKeepsThreeFiles) {
  auto dir = temp_dir();
  touch(dir / "core.2025-03-04.log");
  touch(dir / "core.2025-03-05.log");
  touch(dir / "core.2025-03-06.log");
  touch(dir / "crash.log");
  auto now = utc(2025, 3, 7, 23, 59, 59);
  auto opened = DailyFileWriter::open(dir, [&] { return now; });
  ASSERT_TRUE(opened) << opened.error().message;
  auto& w = *opened.value();
  // Retention at start: two older files stay besides today's.
  ASSERT_TRUE(w.write("late\n"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"core.2025-03-05.log", "core.2025-03-06.log",
                                                     "core.2025-03-07.log", "crash.log"}));
  // Keeps the 8th's file from sharing a creation time with the 7th's.
  std::this_thread::sleep_for(15ms);
  now = utc(2025, 3, 8, 0, 0, 1);
  ASSERT_TRUE(w.write("early\n"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"core.2025-03-06.log", "core.2025-03-07.log",
                                                     "core.2025-03-08.log", "crash.log"}));
  EXPECT_EQ(read_file(dir / "core.2025-03-07.log"), "late\n");
  EXPECT_EQ(read_file(dir / "core.2025-03-08.log"), "early\n");
  EXPECT_EQ(read_file(dir / "crash.log"), "x\n");
  fs::remove_all(dir);
}

// open creates a missing "logs" folder, but fails when a plain file already sits at that path.
TEST(DailyFile, CreatesAMissingFolderAndFailsWhereAFileIsInTheWay) {
  auto dir = temp_dir();
  EXPECT_TRUE(DailyFileWriter::open(dir / "logs"));
  EXPECT_TRUE(fs::is_directory(dir / "logs"));
  touch(dir / "blocked");
  EXPECT_FALSE(DailyFileWriter::open(dir / "blocked"));
  fs::remove_all(dir);
}

// A writer that blocks until released, to stand for a stuck disk.
struct HeldWriter : ByteWriter {
  // Shared through shared_ptr: the writer itself is moved into the logging system, and the test
  // keeps its own handle to open the gate. Each write waits until open is true, then counts one
  // line.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> lines{0};
  };
  std::shared_ptr<Gate> gate;
  explicit HeldWriter(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  Result<std::size_t> write(std::string_view bytes) override {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    ++gate->lines;
    return bytes.size();
  }
};

// With the file writer held, one line blocks inside write and at most queue_lines (4) more wait in
// the queue. The rest are dropped instead of blocking the caller, so 1000 calls finish well under
// 2 s. The gate is opened before guard.reset, so shutdown can drain the queue. The file then has
// seen between 1 and 5 lines, while standard error got every one.
TEST(LoggingInit, AFullQueueDropsLinesWithoutBlocking) {
  auto dir = temp_dir();
  auto gate = std::make_shared<HeldWriter::Gate>();
  Options opts;
  opts.queue_lines = 4;
  opts.file_override = std::make_unique<HeldWriter>(gate);
  opts.filter_value = "info";
  opts.colour = false;
  StderrCapture capture;
  auto guard = init(dir, std::move(opts));
  ASSERT_TRUE(guard);
  auto lg = rt::log::get("vantrel_core");
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) lg->info("line {}", i);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  guard.reset();
  EXPECT_LE(gate->lines.load(), 5);  // the one being written plus the 4 queued
  EXPECT_GE(gate->lines.load(), 1);
  auto err = capture.text();
  EXPECT_NE(err.find("line 999"), std::string::npos);  // stderr still has every line
  fs::remove_all(dir);
}

// Shutting down must not wait on a writer that never returns: with the gate still closed, reset
// comes back within the 1.5 s bound. Only afterwards is the gate opened, so the blocked writer can
// finish before the directory is removed.
TEST(LoggingInit, AStuckWriterStillLetsTheGuardReturnWithinASecond) {
  auto dir = temp_dir();
  auto gate = std::make_shared<HeldWriter::Gate>();
  Options opts;
  opts.file_override = std::make_unique<HeldWriter>(gate);
  opts.colour = false;
  StderrCapture capture;
  auto guard = init(dir, std::move(opts));
  rt::log::get("vantrel_core")->info("stuck");
  auto t0 = std::chrono::steady_clock::now();
  guard.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  fs::remove_all(dir);
}

// Escapes appear on standard error only when it is a terminal and NO_COLOR is unset or empty. Any
// non-empty NO_COLOR turns them off. A file never gets them, and neither does the day file. An
// empty filter value acts as unset, so info and above pass while debug and trace are hidden in
// both outputs. The day file sits under dir/logs, named for today's UTC day.
TEST(LoggingInit, LinesGoToTheDayFileAndStderrColouredOnlyOnATerminal) {
  using Kind = StderrCapture::Kind;
  struct Case {
    Kind stderr_is;
    const char* no_color;  // nullptr: unset
    bool escapes;
  };
  const std::vector<Case> cases = {
      {Kind::Terminal, nullptr, true},
      {Kind::Terminal, "", true},
      {Kind::Terminal, "1", false},
      // A pipe or a file: a program reading the lines wants no escapes.
      {Kind::File, nullptr, false},
      {Kind::File, "", false},
      {Kind::File, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.stderr_is == Kind::Terminal ? "terminal" : "file")
                                      << " NO_COLOR=" << (c.no_color ? c.no_color : "(unset)"));
    auto dir = temp_dir();
    if (c.no_color)
      ::setenv("NO_COLOR", c.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    Options opts;
    opts.filter_value = std::string();  // as if unset
    StderrCapture capture(c.stderr_is);
    ASSERT_TRUE(capture.ok());
    auto guard = init(dir, std::move(opts));
    ASSERT_TRUE(guard);
    auto lg = rt::log::get("vantrel_core::test");
    lg->info("shown info");
    lg->warn("shown warn");
    lg->error("shown error");
    lg->debug("hidden debug");
    lg->trace("hidden trace");
    guard.reset();
    // On a terminal, reading waits until the last expected line has arrived; a file capture reads
    // at once.
    auto err = capture.text("shown error");
    auto file = read_file(dir / "logs" / file_name_for_day(today()));
    for (const auto* text : {"shown info", "shown warn", "shown error"}) {
      EXPECT_NE(err.find(text), std::string::npos) << text;
      EXPECT_NE(file.find(text), std::string::npos) << text;
    }
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x1b') != std::string::npos, c.escapes) << err;
    fs::remove_all(dir);
  }
  ::unsetenv("NO_COLOR");
}

// A line the caller prints to standard error in its own words goes to the
// file alone, under the same filter as every line.
TEST(LoggingInit, AFileOnlyLineStaysOffStandardError) {
  struct Case {
    const char* filter;
    bool kept;
  };
  // file_only writes one line to the day file and not to standard error, yet it still passes
  // through the filter. Under "info" it shows with the ERROR layout; under "vantrel_core=off" it
  // is dropped. The error from another target shows that the file and standard error were both
  // working.
  for (const Case& c : std::vector<Case>{{"info", true}, {"vantrel_core=off", false}}) {
    SCOPED_TRACE(c.filter);
    auto dir = temp_dir();
    Options opts;
    opts.filter_value = c.filter;
    opts.colour = false;
    StderrCapture capture;
    auto guard = init(dir, std::move(opts));
    ASSERT_TRUE(guard);
    guard->file_only(spdlog::level::err, "vantrel_core", "said once");
    rt::log::get("vantrel_other")->error("said twice");
    guard.reset();
    // "said twice" is the last line sent to standard error, so the terminal-style wait can stop on
    // it.
    auto err = capture.text("said twice");
    auto file = read_file(dir / "logs" / file_name_for_day(today()));
    EXPECT_EQ(err.find("said once"), std::string::npos) << err;
    EXPECT_EQ(file.find(" ERROR vantrel_core: said once\n") != std::string::npos, c.kept) << file;
    EXPECT_NE(file.find("said twice"), std::string::npos) << file;
    fs::remove_all(dir);
  }
}

// A plain file named "logs" stops the day file from opening, so init yields an empty guard. Lines
// still reach standard error.
TEST(LoggingInit, ALogsFileInTheWayLeavesStderrOnly) {
  auto dir = temp_dir();
  touch(dir / "logs");
  Options opts;
  opts.colour = false;
  StderrCapture capture;
  auto guard = init(dir, std::move(opts));
  EXPECT_FALSE(guard);
  rt::log::get("vantrel_core")->info("still on stderr");
  EXPECT_NE(capture.text().find("still on stderr"), std::string::npos);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Crash log, through a real child process.

struct ChildResult {
  // Raw status from waitpid, or -1 when the spawn itself failed.
  int status;
  std::string crash_log;
};

// Runs the child with the data folder and a mode word. All three standard streams go to /dev/null,
// so its output cannot mix with the test's. The child gets the test's environment. Once it exits,
// the crash log it left under data_dir/logs is read.
ChildResult run_child(const fs::path& data_dir, const char* mode) {
  const char* argv[] = {CRASH_CHILD, data_dir.c_str(), mode, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, CRASH_CHILD, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {status, read_file(data_dir / "logs" / "crash.log")};
}

// Each mode makes the child fail in a different place. regex_match must match the whole log, so
// exactly one record is allowed: a Unix time, the version and the thread name, then the location
// and the message, which "no-text" leaves out. Failures on a named thread or in a task still let
// the child exit 0. Failures on main, on an unnamed thread or through std::terminate end it
// otherwise.
TEST(CrashLog, EachPanicLeavesOneRecord) {
  struct Case {
    const char* mode;
    bool survives;
    const char* pattern;
  };
  const std::string head = R"(\[unix \d+\] core v0\.2\.0 panic in thread )";
  const Case cases[] = {
      {"named-thread", true,
       "mirror-gps-small: panicked at \\S*crash_child\\.cpp:\\d+:\\d+:\ncapture failed\n"},
      {"no-text", true, "mirror-pfd: panicked at \\S+:\\d+:\\d+\n"},
      {"unnamed-thread", false, "unnamed: panicked at \\S+:\\d+:\\d+:\nplain thread failed\n"},
      {"main", false, "main: panicked at \\S*crash_child\\.cpp:\\d+:\\d+:\nmain gave up\n"},
      {"terminate", false, "main: panicked at \\S+:\\d+:\\d+:\nstd::terminate called\n"},
      {"task", true, "worker-\\d: panicked at \\S+:\\d+:\\d+:\ntask failed\n"},
  };
  for (const auto& c : cases) {
    auto dir = temp_dir();
    auto r = run_child(dir, c.mode);
    EXPECT_EQ(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0, c.survives) << c.mode;
    EXPECT_TRUE(std::regex_match(r.crash_log, std::regex(head + c.pattern)))
        << c.mode << ": " << r.crash_log;
    fs::remove_all(dir);
  }
}

TEST(CrashLog, AnOversizedCrashLogIsDeletedAtStart) {
  // The limit is inclusive: a crash log of exactly CRASH_LOG_LIMIT bytes survives the child's
  // start-up, while one byte more gets it deleted. "setup-only" runs just the start-up.
  for (std::size_t size : {CRASH_LOG_LIMIT, CRASH_LOG_LIMIT + 1}) {
    auto dir = temp_dir();
    fs::create_directories(dir / "logs");
    touch(dir / "logs" / "crash.log", std::string(size, 'x'));
    auto r = run_child(dir, "setup-only");
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(fs::exists(dir / "logs" / "crash.log"), size == CRASH_LOG_LIMIT) << size;
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vantrel::core::logging
