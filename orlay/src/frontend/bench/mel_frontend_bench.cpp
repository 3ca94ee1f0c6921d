// Front-end speed: log-mel features of 30 s of 16 kHz audio with 80 bands on
// 1 and 4 threads, for the table path (n_fft 400, whisper's settings) and the
// power-of-two path (n_fft 512, per-feature normalisation), and the Kaldi
// filterbank of the same audio. README.md beside this file records what the
// torch reference takes for the same work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "frontend/mel_frontend.h"

namespace {

std::vector<float> thirty_seconds() {
  const size_t n = 16000 * 30;
  std::vector<float> x(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 220.0 * t) *
                              (0.5 + 0.5 * std::sin(2 * 3.141592653589793 * 3.0 * t))) +
           noise(rng);
  }
  return x;
}

const std::vector<float>& audio() {
  static const std::vector<float> x = thirty_seconds();
  return x;
}

void run_logmel(benchmark::State& state, const orlay::MelFrontendConfig& config) {
  const orlay::MelFrontend fe(config);
  const auto& x = audio();
  const int32_t threads = static_cast<int32_t>(state.range(0));
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  for (auto _ : state) {
    if (fe.compute(x.data(), x.size(), out, mels, frames, threads) != ORLAY_OK) {
      state.SkipWithError("compute failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames"] = frames;
}

void BM_LogMel30s_Whisper80(benchmark::State& state) {
  orlay::MelFrontendConfig c;
  c.n_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.pre_emphasis = 0.0f;
  c.normalize = "per_utterance";
  run_logmel(state, c);
}

void BM_LogMel30s_PerFeature80(benchmark::State& state) {
  orlay::MelFrontendConfig c;
  c.n_mels = 80;
  c.pad_mode = "constant";
  run_logmel(state, c);
}

void BM_KaldiFbank30s_80(benchmark::State& state) {
  orlay::KaldiFbankConfig c;
  c.n_mels = 80;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.out_dim = 560;
  const orlay::KaldiFbank fb(c);
  const auto& x = audio();
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fb.compute(x.data(), x.size(), out));
  }
}

}  // namespace

BENCHMARK(BM_LogMel30s_Whisper80)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogMel30s_PerFeature80)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KaldiFbank30s_80)->Unit(benchmark::kMillisecond)->UseRealTime();
