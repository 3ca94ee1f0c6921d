// orlay_run of a mid-sized synthetic gigaam model (d_model 512, 8 heads, 12
// layers, d_ff 2048, kernel 5, 64 mels, RNN-T, F16 matrices) on 10 s of audio,
// on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <memory>

#include "arch/gigaam/tests/gigaam_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

struct Model {
  Model() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    gigaam_fixture::Fixture fx;
    fx.d_model = 512;
    fx.n_heads = 8;
    fx.n_layers = 12;
    fx.d_ff = 2048;
    fx.conv_kernel = 5;
    fx.num_mels = 64;
    fx.pred_hidden = 320;
    fx.joint_hidden = 320;
    fx.matrix_type = GGML_TYPE_F16;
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

void BM_Gigaam_Run10s(benchmark::State& state) {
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
  const std::vector<float> audio = gigaam_fixture::test_audio(160000, 1);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  for (auto _ : state) {
    if (orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp) != ORLAY_OK) state.SkipWithError("run failed");
  }
  orlay_session_free(s);
}
BENCHMARK(BM_Gigaam_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
