// A mid-sized synthetic moonshine_streaming model (encoder d 320 over 6
// layers with windows (16, 4), decoder d 320 over 6 layers, frame_len 80,
// 32k vocabulary, F16 matrices) on 1 and 4 threads: one stream step of
// 240 ms (encoder window, adapter, projection and the decoding pass over
// every committed frame) at the end of a 30 s stream, and the offline run
// over 10 s.
//
// MOONSHINE_STREAMING_BENCH_KEEP=PATH writes the model to PATH too, and each
// case's decoder steps to PATH.steps, for the torch timing of the same
// weights over the same step counts (torch_reference_time.py). A pass's
// steps can far outnumber its tokens: the repetition guard drops the loop
// the synthetic model falls into.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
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
constexpr const char* kKeepEnv = "MOONSHINE_STREAMING_BENCH_KEEP";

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
  }, kKeepEnv);
  return m;
}

// Each finished case's decoder steps (with their case label:
// "StreamStep240ms, 1 thread") beside the kept model.
void keep_steps(const benchmark::State& state, const char* kase, int64_t steps) {
  static std::map<std::string, int64_t> counts;
  const char* keep = std::getenv(kKeepEnv);
  if (keep == nullptr || *keep == '\0') return;
  const int64_t threads = state.range(0);
  counts[std::string(kase) + ", " + std::to_string(threads) + (threads == 1 ? " thread" : " threads")] = steps;
  std::ofstream out(std::string(keep) + ".steps", std::ios::trunc);
  for (const auto& [label, n] : counts) out << label << '\t' << n << '\n';
}

// The session's encoder and decode milliseconds since `before` (its
// encode_us and decode_us then), per iteration, as counters.
struct PhaseTimes {
  double encoder_ms = 0.0;
  double decode_ms = 0.0;
  void add(const orlay_session* s, uint64_t encode_before, uint64_t decode_before) {
    encoder_ms += static_cast<double>(s->encode_us - encode_before) / 1000.0;
    decode_ms += static_cast<double>(s->decode_us - decode_before) / 1000.0;
  }
  void report(benchmark::State& state) const {
    state.counters["encoder_ms"] = benchmark::Counter(encoder_ms, benchmark::Counter::kAvgIterations);
    state.counters["decode_ms"] = benchmark::Counter(decode_ms, benchmark::Counter::kAvgIterations);
  }
};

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
  int64_t steps = 0;
  PhaseTimes phases;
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
    const uint64_t encode_before = s->encode_us;
    const uint64_t decode_before = s->decode_us;
    state.ResumeTiming();
    if (orlay_stream_feed(s, audio.data() + head, kStepSamples, nullptr) != ORLAY_OK) state.SkipWithError("step");
    phases.add(s, encode_before, decode_before);
    tokens = static_cast<int64_t>(ms.tokens.size());
    steps = ms.kv.n_past;
  }
  state.counters["frames"] = ms.frames_encoded;
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["steps"] = static_cast<double>(steps);
  phases.report(state);
  keep_steps(state, "StreamStep240ms", steps);
  orlay_session_free(s);
}
BENCHMARK(BM_MoonshineStreaming_StreamStep240ms)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MoonshineStreaming_Offline10s(benchmark::State& state) {
  orlay_session* s = open_session(static_cast<int32_t>(state.range(0)));
  if (s == nullptr) return state.SkipWithError("model failed");
  const std::vector<float> audio = moonshine_streaming_test::test_audio(kOfflineSamples, 2);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  PhaseTimes phases;
  for (auto _ : state) {
    const orlay_status st = orlay_run(s, audio.data(), kOfflineSamples, &rp);
    if (st != ORLAY_OK && st != ORLAY_ERR_OUTPUT_TRUNCATED && st != ORLAY_ERR_OUTPUT_REPETITION) {
      state.SkipWithError("run");
    }
    phases.add(s, 0, 0);  // a run starts its times at zero
  }
  const auto& ms = *static_cast<MoonshineStreamingSession*>(s);
  state.counters["tokens"] = static_cast<double>(ms.tokens.size());
  state.counters["steps"] = static_cast<double>(ms.kv.n_past);
  phases.report(state);
  keep_steps(state, "Offline10s", ms.kv.n_past);
  orlay_session_free(s);
}
BENCHMARK(BM_MoonshineStreaming_Offline10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
