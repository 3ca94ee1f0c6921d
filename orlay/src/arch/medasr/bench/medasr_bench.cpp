// orlay_run of a mid-sized synthetic medasr model (hidden 512, 8 heads, 12
// layers, intermediate 2048, depthwise kernel 32, 128 mels, two stride-2
// convolutions, 512 classes, F16 weights) on 10 s of audio, on 1 and 4
// threads; the front end, encoder and decode times are reported beside the
// whole run.
#include <benchmark/benchmark.h>

#include <string>

#include "arch/medasr/tests/medasr_fixture.h"
#include "bench/gbench_model.h"

namespace {

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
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
    fx.fill(b);
  });
  return m;
}

void BM_Medasr_Run10s(benchmark::State& state) {
  static const orlay_bench::PhaseCounters counters{"frontend_ms", "encoder_ms", "decode_ms"};
  orlay_bench::run_iterations(state, shared_model().model, medasr_fixture::audio(160000, 1), &counters);
}
BENCHMARK(BM_Medasr_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
