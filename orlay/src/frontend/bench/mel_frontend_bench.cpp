// Front-end speed: log-mel features of 30 s and of 0.5 s of 16 kHz audio with
// 80 bands on 1 and 8 threads, whisper's settings (n_fft 400) and per-feature
// normalisation (n_fft 512), and the Kaldi filterbank of the same audio; each
// on the compute path and on the plain transforms' path it is checked against.
// README.md beside this file records what the torch reference takes for the
// same work.
#include <benchmark/benchmark.h>

#include <algorithm>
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

// range(1): 0 for 30 s, 1 for the first 0.5 s.
size_t audio_length(const benchmark::State& state) { return state.range(1) == 0 ? 16000 * 30 : 8000; }

const std::vector<float>& audio() {
  static const std::vector<float> x = thirty_seconds();
  return x;
}

// range(0): threads; range(1): length; range(2): 1 for the plain transforms.
void run_logmel(benchmark::State& state, const orlay::MelFrontendConfig& config) {
  const orlay::MelFrontend fe(config);
  const auto& x = audio();
  const size_t n = audio_length(state);
  const int32_t threads = static_cast<int32_t>(state.range(0));
  const bool reference = state.range(2) != 0;
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  for (auto _ : state) {
    const orlay_status st = reference ? fe.compute_reference(x.data(), n, out, mels, frames, threads)
                                      : fe.compute(x.data(), n, out, mels, frames, threads);
    if (st != ORLAY_OK) {
      state.SkipWithError("compute failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames"] = frames;
}

void BM_LogMel_Whisper80(benchmark::State& state) {
  orlay::MelFrontendConfig c;
  c.n_mels = 80;
  c.n_fft = 400;
  c.win_length = 400;
  c.window = "hann_periodic";
  c.pre_emphasis = 0.0f;
  c.normalize = "per_utterance";
  run_logmel(state, c);
}

void BM_LogMel_PerFeature80(benchmark::State& state) {
  orlay::MelFrontendConfig c;
  c.n_mels = 80;
  c.pad_mode = "constant";
  run_logmel(state, c);
}

void BM_KaldiFbank_80(benchmark::State& state) {
  orlay::KaldiFbankConfig c;
  c.n_mels = 80;
  c.lfr_m = 7;
  c.lfr_n = 6;
  c.out_dim = 560;
  const orlay::KaldiFbank fb(c);
  const auto& x = audio();
  const size_t n = audio_length(state);
  const int32_t threads = static_cast<int32_t>(state.range(0));
  const bool reference = state.range(2) != 0;
  std::vector<float> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reference ? fb.compute_reference(x.data(), n, out)
                                       : fb.compute(x.data(), n, out, threads));
  }
}

}  // namespace

// The fastest repetition, as torch_reference_time.py reports its best run.
static double fastest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Arguments: threads, length (0: 30 s, 1: 0.5 s), path (0: compute, 1: plain transforms).
BENCHMARK(BM_LogMel_Whisper80)
    ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}})
    ->ArgNames({"threads", "short", "plain"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LogMel_PerFeature80)
    ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}})
    ->ArgNames({"threads", "short", "plain"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KaldiFbank_80)
    ->ArgsProduct({{1, 8}, {0, 1}, {0, 1}})
    ->ArgNames({"threads", "short", "plain"})
    ->ComputeStatistics("min", fastest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
