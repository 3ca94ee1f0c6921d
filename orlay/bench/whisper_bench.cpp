// Whisper on the CPU road with synthetic F16 weights of the whisper-tiny and
// whisper-base shapes: one encoder pass over a 30 s window, and one decoder
// step as a run takes it (graph build, allocation, compute, logits read), at
// 1 and 8 threads. Beside them this machine's FP32 FMA peak and read
// bandwidth, so the figures can be read as fractions of what the CPU offers.
// Last, one run_batch of 4 utterances (the batched road, reached by marking
// the model's device kind as a GPU one while its back end stays the CPU one)
// beside the same 4 utterances as single runs on the CPU road.
//
//   QL_SHARED_DATA_DIR=<shared data> orlay_whisper_bench
// (QL_BENCH_FREE_PROCESSORS=N: the sessions see N free processors, see
// machine_load.h; `threads_used` is the count the last graph computed on)
// (the fixture takes the real vocabulary; orlay/bench/whisper_torch_time.py
// times the same shapes in torch.)
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arch/whisper/whisper_graph.h"
#include "arch/whisper/whisper_session.h"
#include "machine_load.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"
#include "whisper_bench_model.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;

using orlay_bench::window_mel;
using Shape = orlay_bench::WhisperShape;
constexpr const Shape* kShapes = orlay_bench::kWhisperShapes;

using orlay_bench::whisper_model_of;
using orlay_bench::whisper_session_of;

double encoder_flops(const Shape& s) {
  const double d = s.d, T = 1500, F = 3000, ffn = 4.0 * s.d;
  const double stem = 2 * 3 * 80 * d * F + 2 * 3 * d * d * T;
  const double layer = 2 * 4 * d * d * T + 2 * 2 * T * T * d + 2 * 2 * d * ffn * T;
  return stem + s.layers * layer;
}

// Bytes one decoder step must read: decoder weights without the cross K/V
// projections, the tied head, and the cross K/V of 1500 frames (all F16).
double step_bytes(const Shape& s) {
  const double d = s.d, ffn = 4.0 * s.d;
  const double layer = (4 * d * d + 2 * d * d + 2 * d * ffn) * 2 + 2 * 1500 * d * 2;
  return s.layers * layer + 51865.0 * d * 2;
}

// This machine's FP32 FMA peak (FLOP/s) and read bandwidth (bytes/s) on n
// threads, measured once per thread count (best of three).
double fma_peak(int n);
double read_bandwidth(int n);

void BM_WhisperEncoder(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  orlay_model* m = whisper_model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto s = whisper_session_of(m, static_cast<int32_t>(state.range(1)));
  orlay_bench::fix_free_processors(*s);
  const std::vector<float> mel = window_mel();
  int32_t T = 0;
  for (auto _ : state) {
    if (run_encoder(*s, mel.data(), 80, 3000, false, T) != ORLAY_OK) {
      state.SkipWithError("encoder failed");
      return;
    }
  }
  state.SetLabel(shape.name);
  state.counters["GFLOP/s"] =
      benchmark::Counter(encoder_flops(shape) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
  state.counters["peak_GFLOP/s"] = fma_peak(static_cast<int>(state.range(1))) / 1e9;
  state.counters["threads_used"] = s->last_graph_threads;
  state.counters["load1"] = orlay_bench::load_average();
}

void BM_WhisperDecoderStep(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  orlay_model* m = whisper_model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto s = whisper_session_of(m, static_cast<int32_t>(state.range(1)));
  orlay_bench::fix_free_processors(*s);
  orlay_bench::WhisperDecoderStep stepper(m, *s, shape.d, shape.layers);
  if (stepper.error() != nullptr) {
    state.SkipWithError(stepper.error());
    return;
  }
  // One step as a run takes it: build, allocate, upload, compute, read.
  const auto step = [&]() -> const char* {
    const char* error = stepper.run();
    benchmark::DoNotOptimize(stepper.logits().data());
    return error;
  };
  // The first step pays one-off costs (worker start, first allocations).
  if (const char* error = step(); error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (const char* error = step(); error != nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  const double step_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double bound_s = step_bytes(shape) / read_bandwidth(static_cast<int>(state.range(1)));
  state.SetLabel(shape.name);
  state.counters["MB/step"] = step_bytes(shape) / 1e6;
  state.counters["bound_ms"] = bound_s * 1e3;
  state.counters["ratio"] = step_s / bound_s;
  state.counters["threads_used"] = s->last_graph_threads;
  state.counters["cpu_share"] = s->graph_threads.many_share(stepper.kind());
  state.counters["load1"] = orlay_bench::load_average();
}

// Utterances of 5, 10, 15 and 20 s, greedy, English given, no timestamps and
// no temperature fallback: both roads decode the same tokens, so they do the
// same work (the text lengths are reported to show it). arg 0: threads; arg 1: 0 = one run_batch, 1 = four single runs.
void BM_WhisperBatchOf4(benchmark::State& state) {
  orlay_model* m = whisper_model_of(0);
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto& wm = *static_cast<WhisperModel*>(m);
  const bool batched = state.range(1) == 0;
  auto s = whisper_session_of(m, static_cast<int32_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("session");
    return;
  }
  std::vector<std::vector<float>> audio;
  for (const int seconds : {5, 10, 15, 20}) {
    std::vector<float> v(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = 0.1f * static_cast<float>(std::sin(0.013 * static_cast<double>(i) * (1.0 + seconds * 0.05)));
    }
    audio.push_back(std::move(v));
  }
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    ptrs.push_back(a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.temperature = 0.0f;
  ext.temperature_inc = 0.0f;
  ext.no_speech_threshold = 2.0f;  // random weights: never judged silent
  orlay_run_params p;
  orlay_run_params_init(&p);
  p.timestamps = ORLAY_TIMESTAMPS_NONE;
  p.language = "en";
  p.ext = &ext;
  const DeviceKind kind = wm.store.backends.primary_kind;
  wm.store.backends.primary_kind = batched ? DEVICE_VULKAN : DEVICE_CPU;
  size_t text_bytes = 0;  // the same text on both roads: the same decoded tokens
  bool failed = false;
  for (auto _ : state) {
    text_bytes = 0;
    if (batched) {
      s->batch_results.clear();
      failed = descriptor.run_batch(s.get(), ptrs.data(), counts.data(), 4, p) != ORLAY_OK;
      for (const auto& r : s->batch_results) {
        failed = failed || r.status != ORLAY_OK;
        text_bytes += r.text.size();
      }
      failed = failed || s->kv.n_seq != 4;  // the batched road ran
    } else {
      for (size_t i = 0; i < audio.size() && !failed; ++i) {
        failed = orlay_run(s.get(), ptrs[i], counts[i], &p) != ORLAY_OK;
        const char* text = orlay_result_text(s.get());
        text_bytes += text != nullptr ? std::strlen(text) : 0;
      }
    }
    if (failed) break;
  }
  wm.store.backends.primary_kind = kind;
  if (failed) {
    state.SkipWithError("run failed");
    return;
  }
  state.SetLabel(std::string(batched ? "run_batch of 4" : "4 single runs") + ", tiny, " +
                 std::to_string(state.range(0)) + " threads");
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

// FP32 FMA peak: ten independent 8-wide accumulators per thread.
__attribute__((target("avx2,fma"))) float fma_loop(int64_t iterations) {
  __m256 acc[10];
  for (int k = 0; k < 10; ++k) acc[k] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(k));
  const __m256 b = _mm256_set1_ps(0.999999f);
  const __m256 c = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int k = 0; k < 10; ++k) acc[k] = _mm256_fmadd_ps(acc[k], b, c);
  }
  __m256 sum = acc[0];
  for (int k = 1; k < 10; ++k) sum = _mm256_add_ps(sum, acc[k]);
  float out[8];
  _mm256_storeu_ps(out, sum);
  return out[0];
}

__attribute__((target("avx2"))) float read_sum(const float* p, size_t n) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
  return out[0];
}

template <typename Job>
double on_threads(int n, Job job) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < n; ++t) pool.emplace_back(job, t);
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fma_peak(int n) {
  static std::map<int, double> measured;
  if (auto it = measured.find(n); it != measured.end()) return it->second;
  const int64_t iterations = 20'000'000;
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const double seconds = on_threads(n, [&](int) { benchmark::DoNotOptimize(fma_loop(iterations)); });
    best = std::max(best, static_cast<double>(n) * static_cast<double>(iterations) * 10 * 8 * 2 / seconds);
  }
  return measured[n] = best;
}

double read_bandwidth(int n) {
  static std::map<int, double> measured;
  if (auto it = measured.find(n); it != measured.end()) return it->second;
  const size_t floats = size_t{1} << 26;  // 256 MiB, far beyond the caches
  std::vector<float> data(floats, 1.0f);
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const double seconds = on_threads(n, [&](int t) {
      const size_t chunk = floats / static_cast<size_t>(n);
      benchmark::DoNotOptimize(read_sum(data.data() + chunk * static_cast<size_t>(t), chunk));
    });
    best = std::max(best, static_cast<double>(floats) * sizeof(float) / seconds);
  }
  return measured[n] = best;
}

void BM_MachinePeak(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.counters["FMA GFLOP/s"] = fma_peak(n) / 1e9;
    state.counters["read GB/s"] = read_bandwidth(n) / 1e9;
  }
}

}  // namespace

BENCHMARK(BM_MachinePeak)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperEncoder)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_WhisperDecoderStep)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_WhisperBatchOf4)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
