// orlay_run of a mid-sized synthetic medasr model (hidden 512, 8 heads, 12
// layers, intermediate 2048, depthwise kernel 32, 128 mels, two stride-2
// convolutions, 512 classes, F16 weights) on 10 s of audio, on 1 and 4
// threads; the front end, encoder and decode times are reported beside the
// whole run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "arch/medasr/tests/medasr_fixture.h"
#include "bench/file_model_bench.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

orlay_bench::FileModel& shared_model() {
  static orlay_bench::FileModel m([](orlay_testing::GgufBuilder& b) {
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
  static const orlay_bench::PhaseNames kPhases = {"frontend_ms", "encoder_ms", "decode_ms"};
  const std::vector<float> audio = medasr_fixture::audio(160000, 1);
  orlay_bench::run_audio(state, shared_model().model, audio, &kPhases);
}
BENCHMARK(BM_Medasr_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
