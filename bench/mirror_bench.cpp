// The mirror's cost per picture at the G1000 screen size (1212 x 873, from
// BGRA, quality 82, 4:2:0), as two ratios:
//   encode:  our encoder's time per frame / tjCompress2's with the settings
//            tjbench times (-bgrx -subsamp 420: accurate DCT, a tjBufSize
//            buffer), measured in the same run; goal at most 1.05.
//   compare: the full compare of two equal, freshly written frames (the
//            still-screen case) / 1 ms; goal under 1.
// Also the whole pass per changed frame (row copy from a pitched surface,
// compare, encode) and the bytes per frame. Medians of repetitions: single
// runs vary by 5-10 %.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "screen_mirror/jpeg.hpp"

namespace {

using namespace vantrel::screen_mirror;

constexpr std::uint32_t W = 1212;
constexpr std::uint32_t H = 873;
constexpr std::size_t PITCH = W * 4 + 256;  // a staging surface's wider rows

// An instrument-like picture: dark sky and ground halves, a horizon, tapes
// and lines of text-sized blocks, with a moving element.
std::vector<std::uint8_t> picture(unsigned frame) {
  std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * W + x) * 4;
      const bool sky = y + (x / 8) % 3 < H / 2 + (frame % 20);
      p[0] = sky ? 200 : 30;
      p[1] = sky ? 120 : 80;
      p[2] = sky ? 40 : 120;
      if ((x / 6 + y / 11 + frame) % 17 == 0 && (y % 24) < 14) p[0] = p[1] = p[2] = 255;
      if (x > 900 && x < 980) p[0] = p[1] = p[2] = static_cast<std::uint8_t>(20 + (y / 4) % 3);
      p[3] = 255;
    }
  }
  return px;
}

void BM_Encode(benchmark::State& state) {
  const auto px = picture(0);
  auto enc = jpeg::make_encoder();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = enc->encode(px, W, H);
    bytes = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(bytes);
}

void BM_TjCompress(benchmark::State& state) {
  const auto px = picture(0);
  tjhandle tj = tjInitCompress();
  const unsigned long capacity = tjBufSize(W, H, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(capacity));
  unsigned long size = 0;
  for (auto _ : state) {
    size = capacity;
    const int rc = tjCompress2(tj, px.data(), W, 0, H, TJPF_BGRX, &buf, &size, TJSAMP_420,
                               jpeg::QUALITY, TJFLAG_NOREALLOC | TJFLAG_ACCURATEDCT);
    if (rc != 0) state.SkipWithError(tjGetErrorStr2(tj));
    benchmark::DoNotOptimize(buf);
  }
  state.counters["bytes"] = double(size);
  tjFree(buf);
  tjDestroy(tj);
}

void BM_CompareEqual(benchmark::State& state) {
  const auto source = picture(0);
  std::vector<std::uint8_t> a(source.size()), b(source.size());
  for (auto _ : state) {
    state.PauseTiming();
    // Freshly written frames, as a capture delivers them: a compare of
    // cache-hot buffers would look four times faster.
    std::memcpy(a.data(), source.data(), source.size());
    std::memcpy(b.data(), source.data(), source.size());
    benchmark::ClobberMemory();
    state.ResumeTiming();
    int same = std::memcmp(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(same);
  }
}

void BM_WholePass(benchmark::State& state) {
  // Two alternating pictures in pitched rows: every pass sees a change.
  std::vector<std::vector<std::uint8_t>> surfaces;
  for (unsigned f = 0; f < 2; ++f) {
    const auto tight = picture(f);
    std::vector<std::uint8_t> pitched(PITCH * H);
    for (std::uint32_t y = 0; y < H; ++y)
      std::memcpy(pitched.data() + y * PITCH, tight.data() + std::size_t{y} * W * 4, W * 4);
    surfaces.push_back(std::move(pitched));
  }
  std::vector<std::uint8_t> current(std::size_t{W} * H * 4), previous(current.size());
  auto enc = jpeg::make_encoder();
  unsigned n = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto& s = surfaces[n++ % 2];
    for (std::uint32_t y = 0; y < H; ++y)
      std::memcpy(current.data() + std::size_t{y} * W * 4, s.data() + y * PITCH, W * 4);
    const bool same = std::memcmp(current.data(), previous.data(), current.size()) == 0;
    benchmark::DoNotOptimize(same);
    auto out = enc->encode(current, W, H);
    bytes = out ? out->size() : 0;
    current.swap(previous);
  }
  state.counters["bytes"] = double(bytes);
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_TjCompress)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_CompareEqual)->Unit(benchmark::kMillisecond)->Repetitions(9);
BENCHMARK(BM_WholePass)->Unit(benchmark::kMillisecond)->Repetitions(9);

// Keeps the median real time (ms) and counters of every benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Median {
    double ms = 0;
    double bytes = 0;
  };
  std::map<std::string, Median> medians;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      Median m;
      m.ms = run.GetAdjustedRealTime();  // in the benchmark's unit: ms
      if (auto it = run.counters.find("bytes"); it != run.counters.end()) m.bytes = it->second;
      medians[run.run_name.function_name] = m;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& m = reporter.medians;
  if (m.count("BM_Encode") && m.count("BM_TjCompress") && m.count("BM_CompareEqual")) {
    std::printf("\nencode: %.3f (goal <= 1.05; ours %.3f ms, tjCompress2 %.3f ms)   ",
                m["BM_Encode"].ms / m["BM_TjCompress"].ms, m["BM_Encode"].ms,
                m["BM_TjCompress"].ms);
    std::printf("compare: %.3f (goal < 1; %.3f ms / 1 ms)\n", m["BM_CompareEqual"].ms / 1.0,
                m["BM_CompareEqual"].ms);
  }
  if (m.count("BM_WholePass")) {
    std::printf("whole pass per changed frame: %.3f ms, %.0f bytes per frame\n",
                m["BM_WholePass"].ms, m["BM_WholePass"].bytes);
  }
  benchmark::Shutdown();
  return 0;
}
