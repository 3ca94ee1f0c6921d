// orlay_run of a mid-sized synthetic sensevoice model (d_model 512, 4 heads,
// 30 + 10 SAN-M layers, d_ff 2048, kernel 11, 80 mels x lfr 7 = 560 inputs,
// 25000 tokens, F16 matrices) on 10 s of audio, on 1 and 4 threads. Besides
// the run's wall time, the counters give its three phases: filterbank with
// stacking and CMVN, encoder graph, greedy CTC.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "arch/sensevoice/sensevoice.h"
#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

struct Model {
  Model() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    sensevoice_fixture::Fixture fx;
    fx.d_model = 512;
    fx.n_heads = 4;
    fx.n_blocks = 30;
    fx.tp_blocks = 10;
    fx.d_ff = 2048;
    fx.kernel = 11;
    fx.num_mels = 80;
    fx.lfr_m = 7;
    fx.lfr_n = 6;
    fx.matrix_type = GGML_TYPE_F16;
    fx.fsmn_type = GGML_TYPE_F16;
    char piece[32];
    for (int i = static_cast<int>(fx.pieces.size()); i < 25000; ++i) {
      std::snprintf(piece, sizeof(piece), "▁w%d", i);
      fx.pieces.push_back(piece);
    }
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    b.write(dir.file("bench.gguf"));
    orlay_model_params p;
    orlay_model_params_init(&p);
    p.backend_request = ORLAY_BACKEND_CPU;
    orlay_model_load_file(dir.file("bench.gguf").c_str(), &p, &model);
  }
  ~Model() { orlay_model_free(model); }
  orlay_testing::TempDir dir;
  orlay_model* model = nullptr;
};

Model& shared_model() {
  static Model m;
  return m;
}

void BM_SenseVoice_Run10s(benchmark::State& state) {
  Model& m = shared_model();
  if (m.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = static_cast<int32_t>(state.range(0));
  orlay_session* s = nullptr;
  orlay_session_init(m.model, &sp, &s);
  const auto* phases = reinterpret_cast<const orlay::sensevoice::SenseVoiceSession*>(s);
  const std::vector<float> audio = sensevoice_fixture::test_audio(160000, 1);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  double features = 0, encoder = 0, decoder = 0;
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) state.SkipWithError("run failed");
    features += static_cast<double>(phases->features_us) / 1000.0;
    encoder += static_cast<double>(phases->encode_us) / 1000.0;
    decoder += static_cast<double>(phases->decode_us) / 1000.0;
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["fbank_lfr_ms"] = features / runs;
  state.counters["encoder_ms"] = encoder / runs;
  state.counters["ctc_ms"] = decoder / runs;
  orlay_session_free(s);
}
BENCHMARK(BM_SenseVoice_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
