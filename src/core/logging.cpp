/*
 * Sets up the process's logging: a filter built from directives, a line format with a UTC
 * timestamp and a padded level word, a standard-error sink and a file sink, plus the crash log for
 * panics. The file sink formats each line on the logging thread and pushes it onto a bounded
 * LineQueue. A single writer thread drains that queue into a CappedDailyWriter, which counts each
 * UTC day's bytes. It in turn writes through a DailyFileWriter, which switches to a new file at
 * midnight and prunes old ones. WriterGuard owns that thread, and destroying it drains the queue
 * and closes the facility.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/version.hpp"
#include "protocol/json.hpp"
#include "rt/log.hpp"
#include "rt/panic.hpp"
#include "rt/runtime.hpp"

namespace vantrel::core::logging {
namespace {

using spdlog::level::level_enum;

// Only these exact lowercase words parse; "critical" is not among them, and an unknown word makes
// the whole Filter::parse fail.
std::optional<level_enum> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, level_enum> LEVELS[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (auto& [w, l] : LEVELS)
    if (w == word) return l;
  return std::nullopt;
}

// Only spaces and tabs are stripped, so "a = debug" parses but a newline inside the text does not.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty target is rejected, so "=debug" fails the parse.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-';
  });
}

// The five-character level word, right-aligned.
class LevelWord : public spdlog::custom_flag_formatter {
 public:
  // The array follows spdlog's level order; critical shares "ERROR" with err, and the min keeps
  // any larger value on "  OFF".
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view WORDS[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                 "ERROR", "ERROR", "  OFF"};
    auto w = WORDS[std::min<int>(msg.level, 6)];
    dest.append(w.data(), w.data() + w.size());
  }
  // The flag holds no state, so a fresh instance is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelWord>();
  }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  // Shifts the count so each year starts in March, which leaves the leap day last; 146097 is the
  // number of days in a 400-year Gregorian cycle. Worked: z=0 gives era 4, doe 135080, yoe 369,
  // doy 306, mp 10, hence d=1, m=1, y=1969+1, that is 1970-01-01.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

// Lines waiting for the writer thread. Producers never wait.
struct LineQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<std::string> lines;
  // Lines beyond this count are refused, not waited for.
  std::size_t capacity;
  // Set by the guard; once set, no further lines are accepted, but those already queued are still
  // written.
  bool closing = false;
  // Set by the writer thread after the last queued line, and waited on through done_cv.
  bool done = false;
  explicit LineQueue(std::size_t cap) : capacity(cap) {}

  // Notifies after releasing the lock, so the woken writer does not block on it straight away.
  bool try_push(std::string line) {
    {
      std::lock_guard lk(mu);
      if (closing || lines.size() >= capacity) return false;
      lines.push_back(std::move(line));
    }
    cv.notify_one();
    return true;
  }
};

// Formats on the emitting thread and hands the line to the queue.
class QueueSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<LineQueue> q) : queue_(std::move(q)) {}

 protected:
  // base_sink calls this under its own mutex, so lines from different threads are formatted one at
  // a time.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    queue_->try_push(std::string(buf.data(), buf.size()));  // full: the line is dropped
  }
  // The writer thread owns the file, so there is nothing here to flush.
  void flush_() override {}

 private:
  std::shared_ptr<LineQueue> queue_;
};

class WriterGuard : public Guard {
 public:
  using LevelFor = std::function<level_enum(std::string_view)>;
  WriterGuard(std::shared_ptr<LineQueue> q, std::thread t, spdlog::sink_ptr file_sink,
              LevelFor level_for)
      : queue_(std::move(q)),
        thread_(std::move(t)),
        file_sink_(std::move(file_sink)),
        level_for_(std::move(level_for)) {}

  // Builds a temporary logger whose only sink is the file sink, so the line skips standard error
  // but still goes through the queue and the cap.
  void file_only(level_enum level, std::string_view target, std::string_view text) override {
    spdlog::logger lg(std::string(target), file_sink_);
    lg.set_level(level_for_(target));
    lg.log(level, spdlog::string_view_t(text.data(), text.size()));
  }

  // The wait lets the writer drain every queued line; the destructor returns after at most about 1
  // s either way.
  ~WriterGuard() override {
    bool finished;
    {
      std::unique_lock lk(queue_->mu);
      queue_->closing = true;
      queue_->cv.notify_all();
      finished =
          queue_->done_cv.wait_for(lk, std::chrono::seconds(1), [&] { return queue_->done; });
    }
    // A writer stuck on the disk must not hold the process: leave it behind.
    if (finished)
      thread_.join();
    else
      thread_.detach();
    // Runs after the writer is joined or abandoned, so nothing logged here reaches the file.
    spdlog::shutdown();
  }

 private:
  std::shared_ptr<LineQueue> queue_;
  std::thread thread_;
  spdlog::sink_ptr file_sink_;
  LevelFor level_for_;
};

// The lock is held only while taking a line, and the write happens unlocked, so producers are
// never blocked behind the disk.
void writer_loop(const std::shared_ptr<LineQueue>& q, CappedDailyWriter& writer) {
  std::unique_lock lk(q->mu);
  for (;;) {
    q->cv.wait(lk, [&] { return !q->lines.empty() || q->closing; });
    // Leaves only when the queue is empty and closing is set, so lines queued before the close are
    // still written.
    if (q->lines.empty()) break;
    // One line at a time, so the queue's bound is the bound on lines held.
    std::string line = std::move(q->lines.front());
    q->lines.pop_front();
    lk.unlock();
    (void)writer.write_all(line);  // a failed line is dropped
    lk.lock();
  }
  q->done = true;
  q->done_cv.notify_all();
}

// Day 1 gives 86400 s, the UTC midnight that ends day 0.
SystemClock::time_point start_of_day(std::uint64_t day) {
  return SystemClock::time_point(std::chrono::seconds(static_cast<std::int64_t>(day) * 86400));
}

// Uses the birth time when the filesystem reports one, else the modification time.
SystemClock::time_point created_or_modified(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    auto ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
  // A file that cannot be examined sorts as the oldest, so retention removes it first.
  return SystemClock::time_point::min();
}

}  // namespace

// ---------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // Using <= lets the last directive after the final comma be read, and empty text yields the
  // default "info" filter.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view directive = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    // Empty directives, such as those from ",," or a trailing comma, are skipped.
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      // A later bare level replaces an earlier one.
      f.default_ = *level;
      continue;
    }
    auto target = trim(directive.substr(0, eq));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.targets_.emplace_back(std::string(target), *level);
  }
  return f;
}

Filter Filter::from_env(const char* value) {
  // Null, text that is not UTF-8, and text that does not parse all fall back to the default "info"
  // filter.
  if (value == nullptr || !protocol::is_valid_utf8(value)) return Filter{};
  if (auto f = parse(value)) return *f;
  return Filter{};
}

// With "warn,a=info,a::b=debug": "a::b::c" gets debug (length 4 beats 1), "a::bc" gets info
// through "a", and "x" gets warn.
level_enum Filter::level_for(std::string_view target) const {
  level_enum level = default_;
  std::size_t best = 0;
  bool found = false;
  for (auto& [t, l] : targets_) {
    bool matches = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                   target.substr(t.size(), 2) == "::");
    // Using >= means that of two directives for the same target, the later one wins.
    if (matches && (!found || t.size() >= best)) {
      level = l;
      best = t.size();
      found = true;
    }
  }
  return level;
}

// ---------------------------------------------------------------------------
// Format and days

std::unique_ptr<spdlog::formatter> make_formatter() {
  // The "\n" ending and UTC time apply to both sinks; %^ and %$ mark the coloured span around the
  // level word.
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  f->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

std::uint64_t day_of(SystemClock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // 86399 s gives day 0 and 86400 s gives day 1; any time before the epoch counts as day 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 86400;
}

std::uint64_t today() {
  return day_of(SystemClock::now());
}

// Day 0 gives "core.1970-01-01.log".
std::string file_name_for_day(std::uint64_t day) {
  int y;
  unsigned m, d;
  civil_from_days(static_cast<std::int64_t>(day), y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "core.%04d-%02u-%02u.log", y, m, d);
  return buf;
}

// ---------------------------------------------------------------------------
// Daily file

void apply_retention(const fs::path& folder, std::size_t keep) {
  std::error_code ec;
  std::vector<std::pair<SystemClock::time_point, fs::path>> files;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code tec;
    if (!it->is_regular_file(tec)) continue;
    // Only names that start with "core" and end in "log" count, so crash.log is never removed
    // here.
    if (name.rfind("core", 0) != 0 || name.size() < 3 || name.substr(name.size() - 3) != "log")
      continue;
    files.emplace_back(created_or_modified(it->path()), it->path());
  }
  // Returns when fewer than keep files exist, leaving room for today's file.
  if (files.size() < keep) return;
  std::sort(files.begin(), files.end());
  // Removes the oldest files down to keep-1, so one more file fits. For example, with 3 files and
  // keep 3, the oldest is removed and 2 remain.
  std::size_t excess = files.size() - (keep - 1);
  for (std::size_t i = 0; i < excess; ++i) fs::remove(files[i].second, ec);
}

DailyFileWriter::DailyFileWriter(fs::path folder, ClockFn clock)
    : folder_(std::move(folder)), clock_(std::move(clock)) {
  // An empty clock falls back to the system clock.
  if (!clock_) clock_ = [] { return SystemClock::now(); };
}

DailyFileWriter::~DailyFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<DailyFileWriter>> DailyFileWriter::open(fs::path folder, ClockFn clock) {
  std::unique_ptr<DailyFileWriter> w(new DailyFileWriter(std::move(folder), std::move(clock)));
  apply_retention(w->folder_);
  auto st = w->open_for(w->clock_());
  if (!st) return fail(st.error().message);
  return w;
}

Status DailyFileWriter::open_for(SystemClock::time_point now) {
  // Closes the previous day's descriptor before opening the next one.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  auto day = day_of(now);
  auto path = folder_ / file_name_for_day(day);
  // When the first open fails, the folder is created and the open is tried once more; a second
  // failure returns an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) break;
    if (attempt == 0) {
      std::error_code ec;
      fs::create_directories(folder_, ec);
    }
  }
  if (fd_ < 0) return fail("could not open " + path.string() + ": " + std::strerror(errno));
  // The next UTC midnight; the first write at or after it opens a new file.
  next_roll_ = start_of_day(day + 1);
  return {};
}

Result<std::size_t> DailyFileWriter::write(std::string_view bytes) {
  auto now = clock_();
  // A descriptor that failed to open earlier is retried on every write, which also applies
  // retention each time.
  if (fd_ < 0 || now >= next_roll_) {
    apply_retention(folder_);
    auto st = open_for(now);
    if (!st) return fail(st.error().message);
  }
  for (;;) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    // May report a partial count; write_all in CappedDailyWriter sends the remainder.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(std::string("log write failed: ") + std::strerror(errno));
  }
}

// ---------------------------------------------------------------------------
// Cap

CappedDailyWriter::CappedDailyWriter(std::unique_ptr<ByteWriter> inner,
                                     std::function<std::uint64_t()> day_source, std::uint64_t cap,
                                     std::uint64_t written, std::uint64_t day)
    : inner_(std::move(inner)),
      day_source_(std::move(day_source)),
      cap_(cap),
      written_(written),
      day_(day) {}

Result<std::size_t> CappedDailyWriter::write(std::string_view bytes) {
  auto d = day_source_();
  // A new day resets both the byte count and the notice.
  if (d != day_) {
    day_ = d;
    written_ = 0;
    notice_written_ = false;
  }
  // The line that crosses the cap is still written whole, so the count can exceed the cap. For
  // example, a 100-byte line written at cap-10 leaves the count at cap+90.
  if (written_ < cap_) {
    auto r = inner_->write(bytes);
    if (r) written_ += *r;
    return r;
  }
  // Writes the notice once per day, in full unless the inner writer fails; its bytes are not
  // counted.
  if (!notice_written_) {
    notice_written_ = true;
    std::string_view rest = CAP_NOTICE;
    while (!rest.empty()) {
      auto r = inner_->write(rest);
      if (!r || *r == 0) break;
      rest.remove_prefix(*r);
    }
  }
  // Reports every byte as taken, so the caller treats the dropped line as written.
  return bytes.size();
}

Status CappedDailyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto r = write(bytes);
    if (!r) return fail(r.error().message);
    // Without this check, a writer that keeps taking 0 bytes would loop forever.
    if (*r == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(*r);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Set-up

std::unique_ptr<Guard> init(const fs::path& data_dir, Options options) {
  Filter filter = options.filter_value
                      ? Filter::from_env(options.filter_value->c_str())
                      : Filter::from_env(std::getenv(std::string(FILTER_VARIABLE).c_str()));
  bool colour;
  if (options.colour) {
    colour = *options.colour;
  } else {
    // Escapes are for a person at a terminal; in a pipe or a file they reach
    // whatever reads the lines (a shell's log, grep) as noise.
    const char* no_colour = std::getenv("NO_COLOR");
    // Colour requires standard error to be a terminal and NO_COLOR to be unset or empty.
    colour = ::isatty(STDERR_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
  }
  auto stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  stderr_sink->set_formatter(make_formatter());
  // The filter is copied into the lambda, so the sinks and the guard share one fixed filter.
  auto level_for = [filter](std::string_view target) { return filter.level_for(target); };

  auto day_source = options.day_source ? options.day_source : std::function<std::uint64_t()>(today);
  fs::path logs = data_dir / "logs";
  std::unique_ptr<ByteWriter> file = std::move(options.file_override);
  if (!file) {
    auto opened = DailyFileWriter::open(logs, options.clock);
    if (!opened) {
      rt::log::configure({stderr_sink}, level_for);
      // Without a file, only standard error is configured and the caller gets null.
      return nullptr;
    }
    file = std::move(opened.value());
  }

  // A restart on the same day continues that day's count.
  auto day = day_source();
  std::error_code ec;
  // Reads the size of today's file in DATA/logs, even when file_override is used; a missing file
  // counts as 0 bytes.
  auto size = fs::file_size(logs / file_name_for_day(day), ec);
  std::uint64_t written = ec ? 0 : size;

  auto writer =
      std::make_shared<CappedDailyWriter>(std::move(file), day_source, DAILY_CAP, written, day);
  auto queue = std::make_shared<LineQueue>(options.queue_lines);
  auto thread = rt::thread("log-writer", [queue, writer] { writer_loop(queue, *writer); });
  auto file_sink = std::make_shared<QueueSink>(queue);
  file_sink->set_formatter(make_formatter());
  rt::log::configure({file_sink, stderr_sink}, level_for);
  // The guard must outlive all logging, since destroying it stops the writer and shuts spdlog
  // down.
  return std::make_unique<WriterGuard>(queue, std::move(thread), file_sink, level_for);
}

// ---------------------------------------------------------------------------
// Crash log

std::string crash_record(std::uint64_t unix_seconds, std::string_view component,
                         std::string_view thread, std::string_view description) {
  // For example, at 12 s in component "core" and thread "main", the record reads "[unix 12] core
  // v", then VERSION, then " panic in thread main: ", then the description.
  std::string out = "[unix " + std::to_string(unix_seconds) + "] ";
  out += component;
  out += " v";
  out += VERSION;
  out += " panic in thread ";
  out += thread;
  out += ": ";
  out += description;
  out += "\n";
  return out;
}

void install_crash_log(const fs::path& data_dir, std::string component) {
  fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(logs, ec);
  fs::path crash = logs / "crash.log";
  auto size = fs::file_size(crash, ec);
  // The size is checked only here, at set-up; records appended during the run are not limited.
  if (!ec && size > CRASH_LOG_LIMIT) fs::remove(crash, ec);

  // The hook captures this pointer before replace_panic_hook fills it in, so the hook can call the
  // hook it replaced.
  auto previous = std::make_shared<rt::PanicHook>();
  auto hook = [previous, component = std::move(component),
               path = crash.string()](const rt::PanicInfo& info) {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch())
            .count();
    std::string record = crash_record(secs < 0 ? 0 : static_cast<std::uint64_t>(secs), component,
                                      info.thread, rt::describe(info));
    // The file is opened anew for each record and synced, so the record reaches disk before the
    // previous hook runs.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, record.data(), record.size());
      ::fsync(fd);
      ::close(fd);
    }
    // Chains to the report that was installed before this one.
    if (*previous) (*previous)(info);
  };
  *previous = rt::replace_panic_hook(hook);
  rt::install_terminate_handler();
}

}  // namespace vantrel::core::logging
