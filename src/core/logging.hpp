// Logging and the crash log.
//
// init() installs the process-wide filter and two line writers: standard
// error (coloured only when it is a terminal and NO_COLOR is unset or empty)
// and one file a UTC day in DATA/logs, written by one background thread behind a bounded queue that
// drops new lines when full, so a logging thread never waits for the disk.
// A day's file takes at most 20 MiB; then one notice is written and the rest
// of that day is dropped.
//
// install_crash_log() makes every panic (see rt/panic.hpp) append one record
// to DATA/logs/crash.log before the previous panic report runs.
//
// Thread-safety: init() and install_crash_log() run once at start-up, before
// other threads log; everything else is safe from any thread.
#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/result.hpp"

namespace vantrel::core::logging {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

inline constexpr std::string_view FILTER_VARIABLE = "SPDLOG_LEVEL";
inline constexpr std::uint64_t DAILY_CAP = 20'971'520;
inline constexpr std::string_view CAP_NOTICE =
    "log size cap reached: the rest of this day's log is dropped\n";
inline constexpr std::size_t QUEUE_LINES = 128'000;
inline constexpr std::size_t KEPT_FILES = 3;
inline constexpr std::uintmax_t CRASH_LOG_LIMIT = 524'288;

// ---------------------------------------------------------------------------
// Filter: comma-separated directives, each LEVEL or TARGET=LEVEL, with the
// levels error, warn, info, debug, trace and off. A target directive applies
// to that target and to targets below it ("a::b" covers "a::b::c", not
// "a::bc"); the longest match wins. A bare level sets the default.
class Filter {
 public:
  Filter() = default;
  // None when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The filter for the variable's value: "info" when unset, not UTF-8 or invalid.
  static Filter from_env(const char* value);

  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_ = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets_;
};

// ---------------------------------------------------------------------------
// Line format: "2025-03-07T14:05:09.123456Z  INFO vantrel_core::hub: text k=v"
std::unique_ptr<spdlog::formatter> make_formatter();

// Whole days since 1970-01-01 UTC; 0 before 1970.
std::uint64_t day_of(SystemClock::time_point t);
std::uint64_t today();
// "core.YYYY-MM-DD.log" for a day number.
std::string file_name_for_day(std::uint64_t day);

// ---------------------------------------------------------------------------
// Writers behind the background thread.

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes some or all of `bytes`; returns how many.
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
};

// Appends to core.YYYY-MM-DD.log in `folder`, changing file at UTC midnight
// and keeping at most KEPT_FILES daily files.
class DailyFileWriter : public ByteWriter {
 public:
  using ClockFn = std::function<SystemClock::time_point()>;
  // Applies retention, then opens today's file (creating the folder if needed).
  static Result<std::unique_ptr<DailyFileWriter>> open(fs::path folder, ClockFn clock = {});
  ~DailyFileWriter() override;

  Result<std::size_t> write(std::string_view bytes) override;

 private:
  DailyFileWriter(fs::path folder, ClockFn clock);
  Status open_for(SystemClock::time_point now);

  fs::path folder_;
  ClockFn clock_;
  int fd_ = -1;
  SystemClock::time_point next_roll_;
};

// Deletes the oldest daily files until fewer than `keep` remain.
void apply_retention(const fs::path& folder, std::size_t keep = KEPT_FILES);

class CappedDailyWriter {
 public:
  CappedDailyWriter(std::unique_ptr<ByteWriter> inner, std::function<std::uint64_t()> day_source,
                    std::uint64_t cap, std::uint64_t written, std::uint64_t day);

  Result<std::size_t> write(std::string_view bytes);
  // Repeats write() until every byte is taken; a write that takes 0 bytes is an error.
  Status write_all(std::string_view bytes);

 private:
  std::unique_ptr<ByteWriter> inner_;
  std::function<std::uint64_t()> day_source_;
  std::uint64_t cap_;
  std::uint64_t written_;
  std::uint64_t day_;
  bool notice_written_ = false;
};

// ---------------------------------------------------------------------------
// Set-up

// Keeps the background writer alive. Releasing it writes every queued line,
// stops the thread (waiting at most 1 s) and shuts the facility down.
class Guard {
 public:
  virtual ~Guard() = default;
  // Writes one line of `target` to the log file only (the filter applies),
  // for a message the caller prints to standard error in its own words: a
  // person at the terminal reads it once, the file keeps it with the rest.
  virtual void file_only(spdlog::level::level_enum level, std::string_view target,
                         std::string_view text) = 0;
};

struct Options {
  std::size_t queue_lines = QUEUE_LINES;
  DailyFileWriter::ClockFn clock;             // default: the system clock
  std::function<std::uint64_t()> day_source;  // default: today()
  std::optional<std::string> filter_value;    // default: the environment variable
  std::optional<bool> colour;                 // default: a terminal and no NO_COLOR
  std::unique_ptr<ByteWriter> file_override;  // tests: replaces the daily file
};

// Null when today's file could not be opened: then only standard error is written.
std::unique_ptr<Guard> init(const fs::path& data_dir, Options options = {});

// Prepares DATA/logs and crash.log and installs the crash handler.
void install_crash_log(const fs::path& data_dir, std::string component = "core");

// The crash record for a panic at `unix_seconds`.
std::string crash_record(std::uint64_t unix_seconds, std::string_view component,
                         std::string_view thread, std::string_view description);

}  // namespace vantrel::core::logging
