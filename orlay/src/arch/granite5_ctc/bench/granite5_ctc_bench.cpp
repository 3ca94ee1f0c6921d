// orlay_run of a mid-sized synthetic granite5_ctc model (hidden 512, 8 heads
// of 64, 12 blocks halving after blocks 4 and 8, context 200, kernel 15, 80
// mels with deltas: 320 inputs, 2048 classes, F16 matrices) on 10 s of audio,
// on 1 and 4 threads. The counters split each run into its phases: front end,
// encoder and greedy decoding (milliseconds per run).
#include <benchmark/benchmark.h>

#include <string>

#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "bench/gbench_model.h"

namespace {

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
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
    fx.fill(b);
  });
  return m;
}

void BM_Granite5Ctc_Run10s(benchmark::State& state) {
  static const orlay_bench::PhaseCounters counters{"frontend_ms", "encoder_ms", "decode_ms"};
  orlay_bench::run_iterations(state, shared_model().model, granite5_fixture::test_audio(160000, 1), &counters);
}
BENCHMARK(BM_Granite5Ctc_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
