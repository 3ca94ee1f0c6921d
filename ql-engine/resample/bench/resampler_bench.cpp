// Resampling throughput: 48 kHz stereo f32 packets of 10 ms, mixed to mono and
// brought to 16 kHz. Reports input frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "resample/resampler.h"

namespace {

void BM_Resample48kStereoTo16kMono(benchmark::State& state) {
  constexpr uint32_t kRate = 48000;
  constexpr size_t kFrames = 480;
  std::vector<float> stereo(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    stereo[2 * i] = static_cast<float>(0.5 * std::sin(0.05 * i));
    stereo[2 * i + 1] = static_cast<float>(0.5 * std::cos(0.031 * i));
  }
  ql::engine::resample::Resampler resampler(kRate);
  std::vector<float> mono(kFrames);
  std::vector<float> out;
  out.reserve(kFrames);
  for (auto _ : state) {
    for (size_t i = 0; i < kFrames; ++i) mono[i] = (stereo[2 * i] + stereo[2 * i + 1]) * 0.5f;
    out.clear();
    resampler.process(mono, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample48kStereoTo16kMono);

}  // namespace
