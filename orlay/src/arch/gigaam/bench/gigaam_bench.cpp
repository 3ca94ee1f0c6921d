// orlay_run of a mid-sized synthetic gigaam model (d_model 512, 8 heads, 12
// layers, d_ff 2048, kernel 5, 64 mels, RNN-T, F16 matrices) on 10 s of audio,
// on 1 and 4 threads.
#include <benchmark/benchmark.h>

#include "arch/gigaam/tests/gigaam_fixture.h"
#include "bench/gbench_model.h"

namespace {

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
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
    fx.fill(b);
  });
  return m;
}

void BM_Gigaam_Run10s(benchmark::State& state) {
  orlay_bench::run_iterations(state, shared_model().model, gigaam_fixture::test_audio(160000, 1));
}
BENCHMARK(BM_Gigaam_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
