// What the families' Google Benchmark programs share: a synthetic model
// written once per program and loaded on the CPU, and whole runs on a session
// of the case's thread count, with the session's phases as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "orlay/orlay.h"
#include "session/session.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"

namespace orlay_bench {

// The model `fill` puts in a builder, written to bench.gguf in a temporary
// folder and loaded on the CPU back end, the log silenced first; `model` is
// null when it did not load. When the environment variable `keep_env` names
// a path, the same file is written there too (for a torch timing of the
// same weights).
struct BenchModel {
  explicit BenchModel(const std::function<void(orlay_testing::GgufBuilder&)>& fill, const char* keep_env = nullptr) {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    orlay_testing::GgufBuilder b;
    fill(b);
    orlay_testing::write_and_load_on_cpu(b, dir.file("bench.gguf"), &model);
    const char* keep = keep_env != nullptr ? std::getenv(keep_env) : nullptr;
    if (keep != nullptr && *keep != '\0') b.write(keep);
  }
  ~BenchModel() { orlay_model_free(model); }
  BenchModel(const BenchModel&) = delete;
  BenchModel& operator=(const BenchModel&) = delete;
  orlay_testing::TempDir dir;
  orlay_model* model = nullptr;
};

// The names of the counters of a run's front end, encoder and decode times.
struct PhaseCounters {
  const char* features;
  const char* encoder;
  const char* decode;
};

// Each iteration runs `audio` through `model` on a session of
// state.range(0) threads; with `counters`, the run's front end, encoder and
// decode milliseconds per run beside.
inline void run_iterations(benchmark::State& state, orlay_model* model, const std::vector<float>& audio,
                           const PhaseCounters* counters = nullptr) {
  if (model == nullptr) return state.SkipWithError("model did not load");
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  orlay_session* s = nullptr;
  orlay_session_init(model, &sp, &s);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  double features = 0.0, encode = 0.0, decode = 0.0;
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) state.SkipWithError("run failed");
    features += static_cast<double>(s->features_us) / 1000.0;
    encode += static_cast<double>(s->encode_us) / 1000.0;
    decode += static_cast<double>(s->decode_us) / 1000.0;
  }
  if (counters != nullptr) {
    state.counters[counters->features] = benchmark::Counter(features, benchmark::Counter::kAvgIterations);
    state.counters[counters->encoder] = benchmark::Counter(encode, benchmark::Counter::kAvgIterations);
    state.counters[counters->decode] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
  }
  orlay_session_free(s);
}

}  // namespace orlay_bench
