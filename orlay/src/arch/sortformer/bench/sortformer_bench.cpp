// The diarize run of a mid-sized synthetic sortformer (encoder d_model 512,
// 8 heads, 17 layers, d_ff 2048, subsampling 8 over 128 mels; transformer
// 192 wide, 8 heads, 18 layers; 4 speakers; F16 matrices) on 60 s of audio
// with the default stream configuration (chunks, FIFO and speaker cache of
// 188 frames), on 1 and 4 threads. Counters: the front end and, per chunk,
// the pre-encoder, the infer graph and the cache update with compression.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "arch/sortformer/sortformer.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "bench/gbench_model.h"
#include "orlay/orlay.h"

namespace {

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
    sortformer_fixture::SortformerFixture fx;
    fx.d = 512;
    fx.heads = 8;
    fx.layers = 17;
    fx.ff = 2048;
    fx.kernel = 9;
    fx.channels = 256;
    fx.mels = 128;
    fx.tf_d = 192;
    fx.tf_heads = 8;
    fx.tf_layers = 18;
    fx.tf_ff = 768;
    fx.speakers = 4;
    fx.chunk_len = 0;  // the defaults: 188
    fx.spkcache_len = 0;
    fx.update_period = 0;
    fx.fifo_len = 188;
    fx.matrix_type = GGML_TYPE_F16;
    b.arch("sortformer");
    fx.keys(b);
    fx.tensors(b);
  });
  return m;
}

void BM_Sortformer_Diarize60s(benchmark::State& state) {
  orlay_bench::BenchModel& m = shared_model();
  if (m.model == nullptr) {
    state.SkipWithError("model did not load");
    return;
  }
  const auto& ops = orlay::sortformer::diarize_ops;
  std::unique_ptr<orlay_diarize_session> s(ops.session_new(m.model, nullptr));
  s->model = m.model;
  s->n_threads = static_cast<int32_t>(state.range(0));
  std::vector<float> audio(16000 * 60);
  for (size_t i = 0; i < audio.size(); ++i) {
    audio[i] = 0.2f * std::sin(0.013f * static_cast<float>(i)) * std::sin(0.00011f * static_cast<float>(i));
  }
  orlay::sortformer::DiarizeResult r;
  double front = 0, pre = 0, infer = 0, update = 0, chunks = 0;
  for (auto _ : state) {
    if (ops.run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr, r) != ORLAY_OK) {
      state.SkipWithError("run failed");
      return;
    }
    const auto& t = static_cast<orlay::sortformer::SortformerSession&>(*s).stream.times;
    front += static_cast<double>(s->features_us) / 1000.0;
    pre += static_cast<double>(t.pre_encode_us) / 1000.0 / t.chunks;
    infer += static_cast<double>(t.infer_us) / 1000.0 / t.chunks;
    update += static_cast<double>(t.update_us) / 1000.0 / t.chunks;
    chunks = t.chunks;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["front_end_ms"] = front / n;
  state.counters["pre_encode_ms_per_chunk"] = pre / n;
  state.counters["infer_ms_per_chunk"] = infer / n;
  state.counters["update_ms_per_chunk"] = update / n;
  state.counters["chunks"] = chunks;
}
BENCHMARK(BM_Sortformer_Diarize60s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
