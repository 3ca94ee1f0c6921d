// orlay_run of a mid-sized synthetic sensevoice model (d_model 512, 4 heads,
// 30 + 10 SAN-M layers, d_ff 2048, kernel 11, 80 mels x lfr 7 = 560 inputs,
// 25000 tokens, F16 matrices) on 10 s of audio, on 1 and 4 threads. Besides
// the run's wall time, the counters give its three phases: filterbank with
// stacking and CMVN, encoder graph, greedy CTC.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "bench/gbench_model.h"

namespace {

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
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
    fx.fill(b);
  });
  return m;
}

void BM_SenseVoice_Run10s(benchmark::State& state) {
  static const orlay_bench::PhaseCounters counters{"fbank_lfr_ms", "encoder_ms", "ctc_ms"};
  orlay_bench::run_iterations(state, shared_model().model, sensevoice_fixture::test_audio(160000, 1), &counters);
}
BENCHMARK(BM_SenseVoice_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
