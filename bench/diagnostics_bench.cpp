// The diagnostics archive's cost: collect + write_zip over three 1 MiB daily
// logs and a crash log, and the support bundle's worst case (settings too
// big to ever fit, so the archive is built eleven times). The reference is
// reading the same files and taking their CRC-32 in the same run, the least
// any archive of them must do; the ratios show what scrubbing, name
// replacement and the copies add.
#include <stdlib.h>
#include <zlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/state.hpp"
#include "core/support.hpp"
#include "diagnostics/collect.hpp"
#include "diagnostics/support_send.hpp"
#include "diagnostics/zip.hpp"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

// One day of log lines, about `bytes` long: paths, hex ids, tablet names.
std::string log_text(std::size_t bytes, int seed) {
  std::string out;
  int i = seed;
  // Whole lines are appended until the text reaches `bytes`, so the loop overshoots by up to one
  // line.
  while (out.size() < bytes) {
    char line[256];
    // The counter `i` feeds the minutes, seconds, milliseconds, count and id suffix, so
    // consecutive lines differ in their text.
    std::snprintf(line, sizeof line,
                  "2025-01-02T10:%02d:%02d.%03dZ  INFO vantrel_core::hub: source demo sent %d "
                  "values (C:\\Users\\Ann\\AppData\\x.log, /home/ann/x, Kitchen iPad, "
                  "id 0123456789abcdef0123456789abcdef%04x)\n",
                  (i / 60) % 60, i % 60, i % 1000, i % 97, i & 0xffff);
    out += line;
    ++i;
  }
  // Trims the overshoot so each file is exactly `bytes` long, usually cutting the last line
  // mid-way.
  out.resize(bytes);
  return out;
}

// A temporary data folder holding seven files: three daily logs, a crash log and three settings
// files. `files` lists them in the order written, and that list is what read_and_crc reads.
struct Folder {
  fs::path dir;
  std::vector<fs::path> files;
  std::shared_ptr<core::AppState> app;
  nlohmann::json devices = nlohmann::json::parse(R"([{"name":"Kitchen iPad"},{"name":"Pad"}])");

  explicit Folder(bool huge_settings) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/vantrel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // ofstream does not create directories, so logs/ must exist before the log files are written.
    fs::create_directories(dir / "logs");
    for (int d = 1; d <= 3; ++d)
      add("logs/core.2025-01-0" + std::to_string(d) + ".log", log_text(1 << 20, d * 1000));
    add("logs/crash.log", log_text(20'000, 7));
    add("core-prefs.json", R"({"default_sim":"auto","last_sim":"xplane","schema":1})");
    add("user-settings.json", R"({"start_default_sim":false})");
    std::string lan =
        R"({"enabled":true,"note":")" + std::string(huge_settings ? 2'000'000 : 100, 'n') + R"("})";
    add("lan.json", lan);
    core::AppStateParts parts;
    // AppState is built only after every file is on disk, with this folder as its data_dir.
    parts.data_dir = dir;
    app = std::make_shared<core::AppState>(std::move(parts));
  }
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(dir, ec);
  }
  void add(const std::string& rel, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next add.
    std::ofstream(dir / rel, std::ios::binary) << text;
    files.push_back(dir / rel);
  }
};

// A function-local static is built on first use and removed by its destructor at exit, so each
// folder is written once per process.
Folder& normal() {
  static Folder f(false);
  return f;
}
Folder& worst() {
  static Folder f(true);
  return f;
}

void read_and_crc(const Folder& f) {
  // The per-file CRCs are XORed only so that all the work feeds one value kept alive by
  // DoNotOptimize.
  uLong crc = 0;
  for (const auto& p : f.files) {
    auto bytes = core::support::read_file(p);
    crc ^= crc32_z(0L, reinterpret_cast<const Bytef*>(bytes->data()), bytes->size());
  }
  benchmark::DoNotOptimize(crc);
}

void BM_ReadAndCrc(benchmark::State& st) {
  for (auto _ : st) read_and_crc(normal());
}
BENCHMARK(BM_ReadAndCrc)->Unit(benchmark::kMillisecond);

void BM_CollectAndZip(benchmark::State& st) {
  Folder& f = normal();
  for (auto _ : st) {
    std::string z = diagnostics::write_zip(diagnostics::collect(*f.app, f.devices));
    benchmark::DoNotOptimize(z.data());
  }
}
BENCHMARK(BM_CollectAndZip)->Unit(benchmark::kMillisecond);

void BM_ReadAndCrcWorst(benchmark::State& st) {
  for (auto _ : st) read_and_crc(worst());
}
BENCHMARK(BM_ReadAndCrcWorst)->Unit(benchmark::kMillisecond);

void BM_BundleWorstCase(benchmark::State& st) {
  Folder& f = worst();
  int builds = 0;
  for (auto _ : st) {
    // builds is reset every iteration, so the counter shows the build count of the last iteration.
    builds = 0;
    auto members = diagnostics::collect(*f.app, f.devices);
    std::string z = diagnostics::support_send::shrink_to_fit(
        std::move(members), [&](const std::vector<diagnostics::ZipEntry>& m) {
          // Counts each archive shrink_to_fit asks for.
          ++builds;
          return diagnostics::write_zip(m);
        });
    benchmark::DoNotOptimize(z.data());
  }
  st.counters["builds"] = builds;
}
BENCHMARK(BM_BundleWorstCase)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      // A median aggregate replaces the iteration time for its name. Once a median is seen, later
      // plain runs of that name no longer overwrite it.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !medians_.count(name)))
        time_[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    // The base table is finished first so the ratios print below it.
    ConsoleReporter::Finalize();
    ratio("collect+zip / read+crc", "BM_CollectAndZip", "BM_ReadAndCrc");
    ratio("worst-case bundle / read+crc", "BM_BundleWorstCase", "BM_ReadAndCrcWorst");
    auto w = time_.find("BM_BundleWorstCase");
    // The 1000 ms limit is only printed, never checked.
    if (w != time_.end()) std::printf("worst-case bundle: %.1f ms (limit 1000 ms)\n", w->second);
  }

 private:
  void ratio(const char* label, const char* a, const char* b) {
    auto x = time_.find(a), y = time_.find(b);
    // A missing or errored benchmark, or a zero reference time, leaves this ratio unprinted
    // instead of dividing by zero.
    if (x != time_.end() && y != time_.end() && y->second > 0)
      std::printf("%s: %.2f\n", label, x->second / y->second);
  }
  std::map<std::string, double> time_;  // ms for all four
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 on unknown flags before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
