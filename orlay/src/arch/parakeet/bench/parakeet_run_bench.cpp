// The parakeet runs on a mid-sized synthetic model (d_model 512, 8 heads,
// 17 layers, d_ff 2048, kernel 9, 128 mels, subsampling by 8, F16 matrices;
// the TDT head of the decoder benchmark; a voice-activity head that hears
// speech everywhere, segments of at most 30 s): one pass over 10 s, the
// long-form run over 60 s (two segments) and the voice-activity scan of
// 60 s alone, on 1 and 4 threads. The counters split a run into its front
// end, encoder (with the scan, for the long-form run) and decoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace parakeet_bench {
// The synthetic model of `fx` with 1024 pieces and the blank, loaded on the
// CPU from a file in `dir`; null when it does not load.
std::unique_ptr<orlay::parakeet::ParakeetModel> load_model(parakeet_fixture::Fixture fx,
                                                           const orlay_testing::TempDir& dir);

// The encoder and head sizes of every whole-run model.
void mid_sized(parakeet_fixture::Fixture& fx) {
  fx.d_model = 512;
  fx.n_heads = 8;
  fx.n_layers = 17;
  fx.d_ff = 2048;
  fx.conv_kernel = 9;
  fx.channels = 256;
  fx.num_mels = 128;
  fx.pred_hidden = 640;
  fx.pred_layers = 2;
  fx.joint_hidden = 640;
}

// `seconds` of pitch bursts at 16 kHz.
std::vector<float> bursts(int32_t seconds) {
  std::vector<float> audio(static_cast<size_t>(seconds) * 16000);
  for (size_t i = 0; i < audio.size(); ++i) {
    const float x = static_cast<float>(i);
    audio[i] = 0.3f * std::sin(0.0007f * x * static_cast<float>(i % 613)) * (std::sin(x / 700.0f) > 0 ? 1.0f : 0.1f);
  }
  return audio;
}

}  // namespace parakeet_bench

namespace {

using namespace orlay::parakeet;
using parakeet_bench::mid_sized;

std::vector<float> minute_of_bursts() { return parakeet_bench::bursts(60); }

struct Model {
  Model() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    parakeet_fixture::Fixture fx;
    mid_sized(fx);
    fx.durations = {0, 1, 2, 3, 4};
    fx.matrix_type = GGML_TYPE_F16;
    fx.pointwise_type = GGML_TYPE_F16;
    fx.blank_lean = 0.0f;
    fx.vad = true;
    fx.vad_hidden = 64;
    fx.vad_kernel = 5;
    fx.vad_out_bias = 20.0f;
    model = parakeet_bench::load_model(fx, dir);
    audio = minute_of_bursts();
  }
  orlay_testing::TempDir dir;
  std::unique_ptr<ParakeetModel> model;
  std::vector<float> audio;
};

Model& model() {
  static Model m;
  return m;
}

void report(benchmark::State& state, const ParakeetSession& s) {
  state.counters["front_end_ms"] = static_cast<double>(s.features_us) / 1000.0;
  state.counters["encoder_ms"] = static_cast<double>(s.encode_us) / 1000.0;
  state.counters["decode_ms"] = static_cast<double>(s.decode_us) / 1000.0;
  state.counters["tokens"] = static_cast<double>(s.tokens.size());
}

void run_seconds(benchmark::State& state, int32_t seconds) {
  Model& m = model();
  if (!m.model) return state.SkipWithError("model did not load");
  ParakeetSession s;
  s.model = m.model.get();
  s.n_threads = static_cast<int32_t>(state.range(0));
  orlay_run_params p;
  orlay_run_params_init(&p);
  for (auto _ : state) {
    s.reset_result();
    const orlay_status st = run(&s, m.audio.data(), seconds * 16000, p);
    if (st != ORLAY_OK && st != ORLAY_ERR_OUTPUT_TRUNCATED) state.SkipWithError("run failed");
  }
  report(state, s);
}

void BM_Parakeet_Run10s(benchmark::State& state) { run_seconds(state, 10); }
BENCHMARK(BM_Parakeet_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parakeet_LongForm60s(benchmark::State& state) { run_seconds(state, 60); }
BENCHMARK(BM_Parakeet_LongForm60s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parakeet_VadScan60s(benchmark::State& state) {
  Model& m = model();
  if (!m.model) return state.SkipWithError("model did not load");
  ParakeetSession s;
  s.model = m.model.get();
  s.n_threads = static_cast<int32_t>(state.range(0));
  std::vector<float> probs;
  for (auto _ : state) {
    if (run_vad_head(s, *m.model, m.audio.data(), 60 * 16000, 0, probs) != ORLAY_OK) state.SkipWithError("scan failed");
  }
  state.counters["frames"] = static_cast<double>(probs.size());
}
BENCHMARK(BM_Parakeet_VadScan60s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// ---------------------------------------------------------------- streaming

namespace {

using namespace orlay::parakeet;

// The model of the runs with an RNN-T head, streaming cache-aware with
// (70, 13) contexts or buffered with a (70, 14, 13)-frame window.
struct StreamModel {
  explicit StreamModel(bool buffered_window) {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    parakeet_fixture::Fixture fx;
    fx.head = "rnnt";
    fx.style = buffered_window ? "chunked_limited_with_rc" : "chunked_limited";
    mid_sized(fx);
    fx.matrix_type = GGML_TYPE_F16;
    fx.pointwise_type = GGML_TYPE_F16;
    fx.pieces.clear();
    for (int i = 0; i < 1024; ++i) fx.pieces.push_back("▁t" + std::to_string(i));
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
    b.i32("stt.parakeet.encoder.conv_context_left", 8).i32("stt.parakeet.encoder.conv_context_right", 0);
    b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {70});
    b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {14});
    b.i32_array("stt.parakeet.encoder.att_chunk_right_choices", {13});
    b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
    const auto path = dir.file("stream.gguf");
    if (b.write(path)) model = parakeet_fixture::load_on_cpu(path);
    audio = minute_of_bursts();
  }
  orlay_testing::TempDir dir;
  std::unique_ptr<ParakeetModel> model;
  std::vector<float> audio;
};

// 60 s fed in 80 ms blocks, then finalized: per chunk (or window) the
// encoder and decoder milliseconds, and the real-time factor.
void stream_60s(benchmark::State& state, bool buffered_window) {
  static StreamModel cache_aware(false);
  static StreamModel buffered(true);
  StreamModel& m = buffered_window ? buffered : cache_aware;
  if (!m.model) return state.SkipWithError("model did not load");
  ParakeetSession s;
  s.model = m.model.get();
  s.n_threads = static_cast<int32_t>(state.range(0));
  orlay_run_params p;
  orlay_run_params_init(&p);
  orlay_stream_params sp;
  orlay_stream_params_init(&sp);
  int64_t chunks = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    s.features_us = s.encode_us = s.decode_us = 0;
    const auto start = std::chrono::steady_clock::now();
    if (stream_begin(&s, p, sp) != ORLAY_OK) return state.SkipWithError("begin failed");
    for (size_t i = 0; i < m.audio.size(); i += 1280) {
      if (stream_feed(&s, m.audio.data() + i, 1280, nullptr) != ORLAY_OK) return state.SkipWithError("feed failed");
    }
    if (stream_finalize(&s, nullptr) != ORLAY_OK) return state.SkipWithError("finalize failed");
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    chunks = buffered_window ? s.step_index : s.chunk_index;
  }
  const double n = static_cast<double>(std::max<int64_t>(chunks, 1));
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["encoder_ms_per_chunk"] = static_cast<double>(s.encode_us) / 1000.0 / n;
  state.counters["decoder_ms_per_chunk"] = static_cast<double>(s.decode_us) / 1000.0 / n;
  state.counters["rtf"] = seconds / 60.0;
}

void BM_Parakeet_CacheAwareStream60s(benchmark::State& state) { stream_60s(state, false); }
BENCHMARK(BM_Parakeet_CacheAwareStream60s)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Parakeet_BufferedStream60s(benchmark::State& state) { stream_60s(state, true); }
BENCHMARK(BM_Parakeet_BufferedStream60s)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
