// A mid-sized synthetic moonshine_streaming model (encoder d 320 over 6
// layers with windows (16, 4), decoder d 320 over 6 layers, frame_len 80,
// 32k vocabulary, F16 matrices) on 1 and 4 threads: one stream step of
// 240 ms (encoder window, adapter, projection and the decoding pass over
// every committed frame) at the end of a 30 s stream, and the offline run
// over 10 s.
#include <benchmark/benchmark.h>

#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "bench/gbench_model.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay::moonshine_streaming;

constexpr int32_t kStepSamples = 3840;      // 240 ms
constexpr int32_t kStreamSamples = 480000;  // 30 s
constexpr int32_t kOfflineSamples = 160000;

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
    moonshine_streaming_test::Fixture fx;
    fx.enc_d = 320;
    fx.enc_heads = 8;
    fx.enc_head_dim = 40;
    fx.enc_ffn = 1280;
    fx.enc_layers = 6;
    fx.windows.clear();
    for (int i = 0; i < 6; ++i) fx.windows.insert(fx.windows.end(), {16, 4});
    fx.frame_len = 80;
    fx.dec_d = 320;
    fx.dec_heads = 8;
    fx.dec_head_dim = 40;
    fx.dec_ffn = 1280;
    fx.dec_layers = 6;
    fx.has_proj = false;
    fx.max_positions = 2048;
    fx.extra_rows = 32000 - static_cast<int32_t>(fx.pieces().size());
    fx.matrix_type = GGML_TYPE_F16;
    fx.fill(b);
  });
  return m;
}

orlay_session* open_session(int32_t threads) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* s = nullptr;
  if (shared_model().model == nullptr || orlay_session_init(shared_model().model, &sp, &s) != ORLAY_OK) return nullptr;
  return s;
}

// Each iteration feeds the last 240 ms of a 30 s stream; the 29.76 s before
// are fed without decoding passes (outside the timing).
void BM_MoonshineStreaming_StreamStep240ms(benchmark::State& state) {
  orlay_session* s = open_session(static_cast<int32_t>(state.range(0)));
  if (s == nullptr) return state.SkipWithError("model failed");
  auto& ms = *static_cast<MoonshineStreamingSession*>(s);
  const std::vector<float> audio = moonshine_streaming_test::test_audio(kStreamSamples, 1);
  int64_t tokens = 0;
  for (auto _ : state) {
    state.PauseTiming();
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    orlay_stream_reset(s);
    if (orlay_stream_begin(s, nullptr, &sp) != ORLAY_OK) return state.SkipWithError("begin");
    const int32_t step = ms.step_frames;
    ms.step_frames = 1 << 30;
    const int32_t head = kStreamSamples - kStepSamples;
    if (orlay_stream_feed(s, audio.data(), head, nullptr) != ORLAY_OK) return state.SkipWithError("feed");
    ms.step_frames = step;
    ms.frames_decoded = ms.frames_encoded - step;  // the last pass ran 240 ms ago
    state.ResumeTiming();
    if (orlay_stream_feed(s, audio.data() + head, kStepSamples, nullptr) != ORLAY_OK) state.SkipWithError("step");
    tokens = static_cast<int64_t>(ms.tokens.size());
  }
  state.counters["frames"] = ms.frames_encoded;
  state.counters["tokens"] = static_cast<double>(tokens);
  orlay_session_free(s);
}
BENCHMARK(BM_MoonshineStreaming_StreamStep240ms)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MoonshineStreaming_Offline10s(benchmark::State& state) {
  orlay_session* s = open_session(static_cast<int32_t>(state.range(0)));
  if (s == nullptr) return state.SkipWithError("model failed");
  const std::vector<float> audio = moonshine_streaming_test::test_audio(kOfflineSamples, 2);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  for (auto _ : state) {
    const orlay_status st = orlay_run(s, audio.data(), kOfflineSamples, &rp);
    if (st != ORLAY_OK && st != ORLAY_ERR_OUTPUT_TRUNCATED && st != ORLAY_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run");
    }
  }
  state.counters["tokens"] = static_cast<double>(static_cast<MoonshineStreamingSession*>(s)->tokens.size());
  orlay_session_free(s);
}
BENCHMARK(BM_MoonshineStreaming_Offline10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
