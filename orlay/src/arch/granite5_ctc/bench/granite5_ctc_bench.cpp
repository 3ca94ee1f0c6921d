// orlay_run of a mid-sized synthetic granite5_ctc model (hidden 512, 8 heads
// of 64, 12 blocks halving after blocks 4 and 8, context 200, kernel 15, 80
// mels with deltas: 320 inputs, 2048 classes, F16 matrices) on 10 s of audio,
// on 1 and 4 threads. The counters split each run into its phases: front end,
// encoder and greedy decoding (milliseconds per run).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

struct Model {
  Model() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    granite5_fixture::Fixture fx;
    fx.hidden = 512;
    fx.n_heads = 8;
    fx.head_dim = 64;
    fx.n_layers = 12;
    fx.intermediate = 2048;
    fx.subsample_layers = {4, 8};
    fx.self_cond_layer = 6;
    fx.context_size = 200;
    fx.max_pos_emb = 512;
    fx.conv_kernel = 15;
    fx.num_mels = 80;
    fx.matrix_type = GGML_TYPE_F16;
    fx.pieces.clear();
    fx.pieces.push_back("<blk>");
    for (int i = 1; i < 2048; ++i) fx.pieces.push_back("▁p" + std::to_string(i));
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

void BM_Granite5Ctc_Run10s(benchmark::State& state) {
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
  const std::vector<float> audio = granite5_fixture::test_audio(160000, 1);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  double features = 0.0, encode = 0.0, decode = 0.0;
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) {
      state.SkipWithError("run failed");
      break;
    }
    orlay_timings t;
    orlay_timings_init(&t);
    orlay_result_get_timings(s, &t);
    features += t.features_ms;
    encode += t.encode_ms;
    decode += t.decode_ms;
  }
  const double runs = static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
  state.counters["frontend_ms"] = features / runs;
  state.counters["encoder_ms"] = encode / runs;
  state.counters["decode_ms"] = decode / runs;
  orlay_session_free(s);
}
BENCHMARK(BM_Granite5Ctc_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
