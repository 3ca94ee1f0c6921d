// orlay_run of a mid-sized synthetic medasr model (hidden 512, 8 heads, 12
// layers, intermediate 2048, depthwise kernel 32, 128 mels, two stride-2
// convolutions, 512 classes, F16 weights) on 10 s of audio, on 1 and 4
// threads; the front end, encoder and decode times are reported beside the
// whole run.
#include <benchmark/benchmark.h>

#include <string>

#include "arch/medasr/tests/medasr_fixture.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "testing/gguf_fixture.h"

namespace {

struct Model {
  Model() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    medasr_fixture::Fixture fx;
    fx.hidden = 512;
    fx.n_heads = 8;
    fx.n_layers = 12;
    fx.intermediate = 2048;
    fx.conv_kernel = 32;
    fx.num_mels = 128;
    fx.sub_channels = 512;
    fx.matrix_type = GGML_TYPE_F16;
    fx.conv_type = GGML_TYPE_F16;
    fx.pieces = {"<pad>", "<s>", "</s>", "<unk>"};
    while (fx.pieces.size() < 512) fx.pieces.push_back("▁w" + std::to_string(fx.pieces.size()));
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

void BM_Medasr_Run10s(benchmark::State& state) {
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
  const std::vector<float> audio = medasr_fixture::audio(160000, 1);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  double features = 0.0, encode = 0.0, decode = 0.0;
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) state.SkipWithError("run failed");
    const auto* core = reinterpret_cast<const orlay_session*>(s);
    features += static_cast<double>(core->features_us) / 1000.0;
    encode += static_cast<double>(core->encode_us) / 1000.0;
    decode += static_cast<double>(core->decode_us) / 1000.0;
  }
  state.counters["frontend_ms"] = benchmark::Counter(features, benchmark::Counter::kAvgIterations);
  state.counters["encoder_ms"] = benchmark::Counter(encode, benchmark::Counter::kAvgIterations);
  state.counters["decode_ms"] = benchmark::Counter(decode, benchmark::Counter::kAvgIterations);
  orlay_session_free(s);
}
BENCHMARK(BM_Medasr_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
