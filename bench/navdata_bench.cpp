// Navigation data on the world-sized tree of scripts/navdata-tree.sh, named
// by VANTREL_NAVDATA_TREE (each benchmark skips with a message without it).
//
// Load: gather_files plus load_files against the raw floor: the same files
// read through the same 1 MiB buffer, cut into lines, apt.dat's first tokens
// filtered and the kept lines (every line of the other files) split into
// fields, with no numbers parsed and no items built. Target: ratio <= 3.
//
// Memory: resident growth with the world held (VmRSS, target <= 64 MiB) and
// the load's peak over the start (VmHWM after writing 5 to
// /proc/self/clear_refs, target <= 128 MiB).
//
// Query: the search job as the route runs it (both searches and the reply
// body), 250 nm, all six kinds, over 5,000 points: half uniform over the
// globe, half in central Europe and the US north-east. Target: p99 < 1 ms.
// The reference is a brute-force scan of every item and airspace.
//
// Crafted files (no tree needed), each at two sizes against a reference of
// the same size (CPU time of the running thread) that the crafted rows' slow path does not touch;
// the ratio stays flat from the smaller size to the larger one when the cost grows with the file's
// size only:
// - nav lattice: N VORs and N DMEs sharing one identifier on a 2 nm lattice,
//   half of the DMEs within 1 nm of a VOR; reference: every row its own
//   identifier (as for the two below).
// - nav cluster: N VORs of one identifier a hair apart in one spot, N DMEs
//   of it in a row just over 1 nm north of them: every DME is near all VORs
//   and paired with none.
// - nav far: N VORs and N DMEs of one identifier with latitudes beyond a
//   million degrees, which no place on earth has.
// - V line: one OpenAir "V" line of " =" pieces; reference: the same line
//   with "x=" pieces (no blank next to "=": nothing to replace).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/navdata.hpp"
#include "navdata/airspace.hpp"
#include "navdata/navdata.hpp"
#include "navdata/search.hpp"
#include "protocol/text.hpp"
#include "support/one_nm.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vantrel;
namespace nd = vantrel::navdata;
using Clock = std::chrono::steady_clock;

const char* tree() {
  const char* t = std::getenv("VANTREL_NAVDATA_TREE");
  return t && *t ? t : nullptr;
}

constexpr const char* NO_TREE =
    "VANTREL_NAVDATA_TREE is not set; build a tree with scripts/navdata-tree.sh";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Reads `path` through a 1 MiB buffer and calls line(bytes) for each line.
template <class F>
void each_line(const std::filesystem::path& path, F&& line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf.get();
    const char* end = p + n;
    while (p < end) {
      const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!lf) {
        carry.append(p, end);
        break;
      }
      if (carry.empty()) {
        line(std::string_view(p, lf - p));
      } else {
        carry.append(p, lf);
        line(std::string_view(carry));
        carry.clear();
      }
      p = lf + 1;
    }
  }
  if (!carry.empty()) line(std::string_view(carry));
  ::close(fd);
}

std::size_t floor_pass(const nd::NavFiles& files) {
  std::size_t total = 0;
  std::vector<std::string_view> fields;
  auto split = [&](std::string_view l) {
    protocol::split_fields(l, fields);
    total += fields.size();
  };
  for (const auto& apt : files.apt_files)
    each_line(apt, [&](std::string_view l) {
      std::size_t n = 0;
      while (n < l.size() && l[n] != ' ' && l[n] != '\t' && l[n] != '\f' && l[n] != '\r') ++n;
      const std::string_view tok = l.substr(0, n);
      if (tok == "1" || tok == "16" || tok == "17" || tok == "100" || tok == "1302") split(l);
    });
  for (const auto* p : {&files.aptmeta, &files.nav, &files.fix, &files.airspace})
    if (*p) each_line(**p, split);
  return total;
}

long proc_status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

void BM_Load(benchmark::State& state) {
  if (!tree()) {
    state.SkipWithError(NO_TREE);
    return;
  }
  // The first load of a process also pays for every fresh page it touches
  // (about 13,000 here, and page faults are slow in a virtual machine): it
  // is reported on its own, and the timed rounds run after it.
  auto t0 = Clock::now();
  auto first = nd::load_files(nd::gather_files(tree()));
  const double first_ms = ms_since(t0);
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  first = nd::NavData{};
  double floor_ms = 0, load_ms = 0;
  for (auto _ : state) {
    t0 = Clock::now();
    benchmark::DoNotOptimize(floor_pass(nd::gather_files(tree())));
    floor_ms += ms_since(t0);
    t0 = Clock::now();
    auto data = nd::load_files(nd::gather_files(tree()));
    load_ms += ms_since(t0);
    if (!data) {
      state.SkipWithError(data.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(data->items.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_load_ms"] = first_ms;
  state.counters["floor_ms"] = floor_ms / n;
  state.counters["load_ms"] = load_ms / n;
  state.counters["ratio_to_floor"] = load_ms / floor_ms;  // target <= 3
}

void BM_Memory(benchmark::State& state) {
  if (!tree()) {
    state.SkipWithError(NO_TREE);
    return;
  }
  double rss_mib = 0, peak_mib = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss0 = proc_status_kib("VmRSS:");
    const long hwm0 = proc_status_kib("VmHWM:");
    auto data = nd::load_files(nd::gather_files(tree()));
    const long rss1 = proc_status_kib("VmRSS:");
    const long hwm1 = proc_status_kib("VmHWM:");
    benchmark::DoNotOptimize(data->items.data());
    rss_mib = (rss1 - rss0) / 1024.0;
    peak_mib = (hwm1 - hwm0) / 1024.0;
  }
  state.counters["rss_growth_mib"] = rss_mib;    // target <= 64
  state.counters["peak_growth_mib"] = peak_mib;  // target <= 128
}

struct World {
  std::shared_ptr<const nd::NavData> data;
  std::vector<nd::NearQuery> points;
};

const World& world() {
  static const World w = [] {
    World out;
    auto data = nd::load_files(nd::gather_files(tree()));
    if (!data) return out;
    out.data = std::make_shared<const nd::NavData>(std::move(data).value());
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> u(0, 1);
    auto query = [](double lat, double lon) {
      auto q = core::navdata::parse_query("lat=0&lon=0&nm=250&kinds=apt,vor,ndb,dme,int,air");
      q->lat = lat;
      q->lon = lon;
      return *q;
    };
    for (int i = 0; i < 2500; ++i)  // uniform over the sphere's area
      out.points.push_back(
          query(std::asin(2 * u(rng) - 1) * 57.29577951308232, u(rng) * 360 - 180));
    for (int i = 0; i < 1250; ++i) out.points.push_back(query(45 + u(rng) * 10, u(rng) * 20));
    for (int i = 0; i < 1250; ++i) out.points.push_back(query(38 + u(rng) * 7, -80 + u(rng) * 10));
    return out;
  }();
  return w;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// Every item and airspace, the same caps and the same body: what the grid saves.
std::string brute_force(const nd::NearQuery& q, const nd::NavData& d) {
  std::vector<std::pair<double, std::uint32_t>> hits;
  for (std::uint32_t i = 0; i < d.items.size(); ++i) {
    const double dist = nd::distance_nm(q.lat, q.lon, d.items[i].lat, d.items[i].lon);
    if (dist <= q.nm) hits.emplace_back(dist, i);
  }
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto air = nd::airspaces_near(d, q);
  benchmark::DoNotOptimize(air.data());
  return std::to_string(hits.size());
}

void BM_Query(benchmark::State& state) {
  if (!tree()) {
    state.SkipWithError(NO_TREE);
    return;
  }
  const World& w = world();
  if (!w.data) {
    state.SkipWithError("the tree did not load");
    return;
  }
  std::vector<double> grid_us, brute_us;
  for (auto _ : state) {
    grid_us.clear();
    brute_us.clear();
    for (const auto& q : w.points) {
      auto t0 = Clock::now();
      auto body = core::navdata::search_job(q, *w.data, "X-Plane 12");
      grid_us.push_back(ms_since(t0) * 1000);
      benchmark::DoNotOptimize(body.data());
    }
    // A full scan costs tens of milliseconds: a sample of the points does.
    for (std::size_t i = 0; i < w.points.size(); i += 25) {
      auto t0 = Clock::now();
      auto body = brute_force(w.points[i], *w.data);
      brute_us.push_back(ms_since(t0) * 1000);
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.counters["p50_us"] = percentile(grid_us, 0.5);
  state.counters["p99_us"] = percentile(grid_us, 0.99);  // target < 1000
  state.counters["brute_p50_us"] = percentile(brute_us, 0.5);
  state.counters["ratio_p50_to_brute"] = percentile(grid_us, 0.5) / percentile(brute_us, 0.5);
}

// This thread's CPU time in milliseconds: on a busy machine the crafted
// inputs' ratios would otherwise measure the neighbours.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Writes `text` to `name` in `dir` and gives its path.
std::filesystem::path write_file(const vantrel::testing::TempDir& dir, const std::string& name,
                                 const std::string& text) {
  std::ofstream(dir / name, std::ios::binary) << text;
  return dir / name;
}

enum class Craft { Lattice, Cluster, Far, Margin };

using vantrel::testing::one_nm_north;

std::string crafted_nav(Craft craft, int n, bool shared) {
  std::string out = "I\n1100 Version - data cycle 2403\n\n";
  auto row = [&](int type, double lat, double lon, const std::string& id) {
    out += fmt::format("{} {} {} 1500 11470 130 0.000 {} ENRT XX CRAFTED\n", type, lat, lon, id);
  };
  auto id = [&](char kind, int i) {
    return shared ? std::string("SHR") : kind + std::to_string(i);
  };
  constexpr double NM = 1.0 / 60;  // about 1 nm of latitude
  switch (craft) {
    case Craft::Lattice:
      // VORs 2 nm apart; a DME 0.3 nm north of every other one, the rest in
      // the middle of a square of four (1.26 nm from each).
      for (int i = 0; i < n; ++i)
        row(3, 40 + (i / 200) * 2 * NM, 5 + (i % 200) * 2 * NM, id('V', i));
      for (int i = 0; i < n; ++i)
        row(12, 40 + ((i / 200) * 2 + (i % 2 ? 1.0 : 0.3)) * NM, 5 + ((i % 200) * 2 + i % 2) * NM,
            id('D', i));
      break;
    case Craft::Cluster:
      // VORs 1e-9 degrees apart (well under a millimetre), DMEs 1e-7 degrees
      // apart on a line 1.001 nm north of the cluster's northern end.
      for (int i = 0; i < n; ++i) row(3, 40 + i * 1e-9, 5 + (i % 7) * 1e-9, id('V', i));
      for (int i = 0; i < n; ++i) row(12, 40 + n * 1e-9 + 1.001 * NM, 5 + i * 1e-7, id('D', i));
      break;
    case Craft::Far:
      for (int i = 0; i < n; ++i) row(3, 2e6 + i * 1e-3, 5, id('V', i));
      for (int i = 0; i < n; ++i) row(12, 2e6 + i * 1e-3 + 0.5, 5, id('D', i));
      break;
    case Craft::Margin: {
      // VORs a hair apart (1e-15 degrees), DMEs 1 nm + 2 micrometres north
      // of them: each VOR is within rounding's margin of every DME, none
      // below 1 nm.
      const double north = one_nm_north(40, 5) + 2e-6 / 1852 * NM;
      for (int i = 0; i < n; ++i) row(3, 40, 5 + i * 1e-15, id('V', i));
      for (int i = 0; i < n; ++i) row(12, north, 5 + i * 1e-15, id('D', i));
      break;
    }
  }
  return out + "99\n";
}

std::string crafted_v_line(std::size_t bytes, std::string_view piece) {
  std::string out = "AC C\nV X=47:00 N 008:00 E";
  out.reserve(bytes + 16);
  while (out.size() < bytes) out += piece;
  return out + "\nDC 5\n";
}

// The DMEs each crafted file keeps when its rows share one identifier.
std::optional<std::uint64_t> kept_dmes(Craft craft, int n) {
  switch (craft) {
    case Craft::Lattice:
      return static_cast<std::uint64_t>(n / 2);
    case Craft::Cluster:
    case Craft::Margin:
      return static_cast<std::uint64_t>(n);
    case Craft::Far:
      return 0;  // no row of it is a place of the world
  }
  return std::nullopt;
}

void crafted_nav_bench(benchmark::State& state, Craft craft) {
  const int n = static_cast<int>(state.range(0));
  vantrel::testing::TempDir dir;
  nd::NavFiles crafted, reference;
  crafted.nav = write_file(dir, "crafted.dat", crafted_nav(craft, n, true));
  reference.nav = write_file(dir, "reference.dat", crafted_nav(craft, n, false));
  double crafted_ms = 0, reference_ms = 0;
  for (auto _ : state) {
    double t0 = cpu_ms();
    auto c = nd::load_files(crafted);
    crafted_ms += cpu_ms() - t0;
    t0 = cpu_ms();
    auto r = nd::load_files(reference);
    reference_ms += cpu_ms() - t0;
    if (!c || !r || (kept_dmes(craft, n) && c->dmes != *kept_dmes(craft, n))) {
      state.SkipWithError("the crafted file did not load as planned");
      return;
    }
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["crafted_ms"] = crafted_ms / iters;
  state.counters["reference_ms"] = reference_ms / iters;
  state.counters["crafted_us_per_row"] = crafted_ms * 1000 / iters / (2.0 * n);
  state.counters["ratio"] = crafted_ms / reference_ms;  // flat across sizes
}

void BM_CraftedNav(benchmark::State& state) {
  crafted_nav_bench(state, Craft::Lattice);
}
void BM_CraftedNavCluster(benchmark::State& state) {
  crafted_nav_bench(state, Craft::Cluster);
}
void BM_CraftedNavFar(benchmark::State& state) {
  crafted_nav_bench(state, Craft::Far);
}
void BM_CraftedNavMargin(benchmark::State& state) {
  crafted_nav_bench(state, Craft::Margin);
}

void BM_CraftedVLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string crafted = crafted_v_line(bytes, " =");
  const std::string reference = crafted_v_line(bytes, "x=");
  double crafted_ms = 0, reference_ms = 0;
  for (auto _ : state) {
    double t0 = cpu_ms();
    auto c = nd::airspace::parse_openair(crafted);
    crafted_ms += cpu_ms() - t0;
    t0 = cpu_ms();
    auto r = nd::airspace::parse_openair(reference);
    reference_ms += cpu_ms() - t0;
    benchmark::DoNotOptimize(c.data());
    benchmark::DoNotOptimize(r.data());
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["crafted_ms"] = crafted_ms / iters;
  state.counters["reference_ms"] = reference_ms / iters;
  state.counters["crafted_us_per_kb"] = crafted_ms * 1000 / iters / (bytes / 1000.0);
  state.counters["ratio"] = crafted_ms / reference_ms;  // flat across sizes
}

// Memory first, in a process that has loaded nothing yet.
BENCHMARK(BM_Memory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CraftedNav)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(8000)->Arg(32000);
BENCHMARK(BM_CraftedNavCluster)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(8000)
    ->Arg(16000);
BENCHMARK(BM_CraftedNavFar)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(8000)->Arg(16000);
BENCHMARK(BM_CraftedNavMargin)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(8000)->Arg(16000);
BENCHMARK(BM_CraftedVLine)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Arg(800'000)
    ->Arg(3'200'000);

}  // namespace

BENCHMARK_MAIN();
