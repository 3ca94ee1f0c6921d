// What a family's benchmark of whole runs needs: its synthetic model file,
// written once and loaded on the CPU back end with the engine log silenced,
// and the loop that runs the same audio on a session of the benchmark's
// thread count, with the run's phases as counters.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"

namespace orlay_bench {

class FileModel {
 public:
  // `fill` writes the model's keys and tensors.
  explicit FileModel(const std::function<void(orlay_testing::GgufBuilder&)>& fill) {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    orlay_testing::GgufBuilder b;
    fill(b);
    orlay_testing::write_and_load_on_cpu(b, dir_.file("bench.gguf"), &model);
  }
  ~FileModel() { orlay_model_free(model); }
  FileModel(const FileModel&) = delete;
  FileModel& operator=(const FileModel&) = delete;

  orlay_model* model = nullptr;  // null when the file did not load

 private:
  orlay_testing::TempDir dir_;
};

// Counter names for the front end's, the encoder's and the decoder's mean
// milliseconds per run.
struct PhaseNames {
  const char* features;
  const char* encoder;
  const char* decoder;
};

// Runs `audio` once an iteration on a session of state.range(0) threads;
// with `phases`, the run's phases become counters.
inline void run_audio(benchmark::State& state, orlay_model* model, const std::vector<float>& audio,
                      const PhaseNames* phases = nullptr) {
  if (model == nullptr) return state.SkipWithError("model did not load");
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  orlay_session* s = nullptr;
  if (orlay_session_init(model, &sp, &s) != ORLAY_OK) return state.SkipWithError("session did not open");
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  double features = 0.0, encoder = 0.0, decoder = 0.0;
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) {
      state.SkipWithError("run failed");
      break;
    }
    orlay_timings t;
    orlay_timings_init(&t);
    orlay_result_get_timings(s, &t);
    features += t.features_ms;
    encoder += t.encode_ms;
    decoder += t.decode_ms;
  }
  if (phases != nullptr) {
    const double runs = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters[phases->features] = features / runs;
    state.counters[phases->encoder] = encoder / runs;
    state.counters[phases->decoder] = decoder / runs;
  }
  orlay_session_free(s);
}

}  // namespace orlay_bench
