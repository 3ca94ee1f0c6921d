// Whisper's encoder pass and decoder step while other work competes for the
// processors: 0, 4 or 8 threads spinning in this process beside a session of
// 1, 4 or 8 threads (8 is the default count on an 8-processor machine). A
// desktop runs other programs; a thread count that is fine on an idle
// machine must not make a run slower than one thread on a busy one.
//
//   QL_SHARED_DATA_DIR=<shared data> orlay_contention_bench [--benchmark_repetitions=3]
//
// Arguments: shape (0 tiny, 1 base), competitor threads, session threads.
// QL_BENCH_FREE_PROCESSORS=N makes the sessions see N free processors
// whatever /proc/loadavg says (timing the many-thread road while other
// builds run, with the benchmark under a real-time policy).
// Each case starts its competitors, runs one untimed pass (workers start,
// buffers fault in), then times passes until the minimum time is reached.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "competitors.h"
#include "machine_load.h"
#include "orlay/orlay.h"
#include "threads/contention.h"
#include "whisper_bench_model.h"

namespace {

using namespace orlay_bench;

void label(benchmark::State& state) {
  const WhisperShape& shape = kWhisperShapes[state.range(0)];
  state.SetLabel(std::string(shape.name) + ", " + std::to_string(state.range(1)) + " competitors, " +
                 std::to_string(state.range(2)) + " threads");
  state.counters["load1"] = load_average();
  state.counters["poll_floor_us"] = static_cast<double>(orlay::pool_poll_floor_us());
}

void BM_ContendedEncoder(benchmark::State& state) {
  orlay_model* m = whisper_model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto s = whisper_session_of(m, static_cast<int32_t>(state.range(2)));
  fix_free_processors(*s);
  const std::vector<float> mel = window_mel();
  int32_t T = 0;
  Competitors competitors(static_cast<int>(state.range(1)));
  if (orlay::whisper::run_encoder(*s, mel.data(), 80, 3000, false, T) != ORLAY_OK) {
    state.SkipWithError("encoder failed");
    return;
  }
  for (auto _ : state) {
    if (orlay::whisper::run_encoder(*s, mel.data(), 80, 3000, false, T) != ORLAY_OK) {
      state.SkipWithError("encoder failed");
      return;
    }
  }
  label(state);
  state.counters["threads_used"] = s->last_graph_threads;
}

void BM_ContendedDecoderStep(benchmark::State& state) {
  const WhisperShape& shape = kWhisperShapes[state.range(0)];
  orlay_model* m = whisper_model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto s = whisper_session_of(m, static_cast<int32_t>(state.range(2)));
  fix_free_processors(*s);
  WhisperDecoderStep step(m, *s, shape.d, shape.layers);
  if (step.error() != nullptr) {
    state.SkipWithError(step.error());
    return;
  }
  Competitors competitors(static_cast<int>(state.range(1)));
  if (const char* error = step.run(); error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  for (auto _ : state) {
    if (const char* error = step.run(); error != nullptr) {
      state.SkipWithError(error);
      return;
    }
    benchmark::DoNotOptimize(step.logits().data());
  }
  label(state);
  state.counters["threads_used"] = s->last_graph_threads;
}

}  // namespace

BENCHMARK(BM_ContendedEncoder)
    ->ArgsProduct({{0}, {0, 4, 8}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_ContendedDecoderStep)
    ->ArgsProduct({{0}, {0, 4, 8}, {1, 4, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);
