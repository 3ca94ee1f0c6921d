// The multi-speaker run over 30 s on a streaming (70, 13) model of the run
// benchmark's size with speaker and background kernels, carrying an
// embedded diarizer of the sortformer benchmark's size (17 conformer layers
// of 512, 18 transformer layers of 192, 4 speakers, F16 matrices), on 1 and
// 4 threads, against two plain cache-aware streams over the same audio.
// The diarizer's head bias makes speakers 1 and 2 talk throughout; the
// turn-taking case then substitutes turns of 3 s each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace parakeet_bench {
void mid_sized(parakeet_fixture::Fixture& fx);
std::vector<float> bursts(int32_t seconds);
}  // namespace parakeet_bench

namespace {

using namespace orlay::parakeet;

constexpr int32_t kSeconds = 30;

struct MultitalkerModel {
  MultitalkerModel() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    parakeet_fixture::Fixture fx;
    fx.head = "rnnt";
    fx.style = "chunked_limited";
    parakeet_bench::mid_sized(fx);
    fx.matrix_type = GGML_TYPE_F16;
    fx.pointwise_type = GGML_TYPE_F16;
    fx.spk_kernels = true;
    fx.bg_kernel = true;
    fx.pieces.clear();
    for (int i = 0; i < 1024; ++i) fx.pieces.push_back("▁t" + std::to_string(i));
    sortformer_fixture::SortformerFixture dz;
    dz.prefix = "sortformer.";
    dz.d = 512;
    dz.heads = 8;
    dz.layers = 17;
    dz.ff = 2048;
    dz.kernel = 9;
    dz.channels = 256;
    dz.mels = 128;
    dz.tf_d = 192;
    dz.tf_heads = 8;
    dz.tf_layers = 18;
    dz.tf_ff = 768;
    dz.speakers = 4;
    dz.chunk_len = 0;
    dz.spkcache_len = 0;
    dz.update_period = 0;
    dz.fifo_len = 188;
    dz.matrix_type = GGML_TYPE_F16;
    dz.values["diar.single_spk_head.bias"] = {8.0f, 8.0f, -8.0f, -8.0f};
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    dz.keys(b);
    dz.tensors(b);
    b.boolean("stt.parakeet.diarizer.embedded", true);
    b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
    b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13});
    b.i32("stt.parakeet.encoder.conv_context_left", 8).i32("stt.parakeet.encoder.conv_context_right", 0);
    b.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    b.i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9);
    b.i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
    b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
    const auto path = dir.file("multitalker.gguf");
    if (b.write(path)) model = parakeet_fixture::load_on_cpu(path);
    if (model != nullptr && model->diarizer == nullptr) model.reset();
    audio = parakeet_bench::bursts(kSeconds);
  }
  orlay_testing::TempDir dir;
  std::unique_ptr<ParakeetModel> model;
  std::vector<float> audio;
};

MultitalkerModel& shared_model() {
  static MultitalkerModel m;
  return m;
}

std::unique_ptr<ParakeetSession> new_session(ParakeetModel* model, int32_t threads) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* raw = nullptr;
  if (init_context(model, sp, &raw) != ORLAY_OK) return nullptr;
  return std::unique_ptr<ParakeetSession>(static_cast<ParakeetSession*>(raw));
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// range(0): threads; range(1): 0 both speakers throughout, 1 turns of 3 s.
// The diarizer's time (its front end included) runs from the start of the
// run to the moment its probabilities are handed over; the speaker passes
// and the merge take the rest.
void BM_Parakeet_Multitalker30s(benchmark::State& state) {
  MultitalkerModel& m = shared_model();
  if (!m.model) return state.SkipWithError("model did not load");
  auto s = new_session(m.model.get(), static_cast<int32_t>(state.range(0)));
  if (!s) return state.SkipWithError("no session");
#if !QL_TEST_SEAMS
  return state.SkipWithError("times the diarizer through a test seam: build with QL_TEST_SEAMS");
#else
  const bool turns = state.range(1) != 0;
  auto start = std::chrono::steady_clock::now();
  double diarizer_ms = 0.0;
  size_t passes = 0;
  set_diarizer_probs_hook([&](std::vector<float>& p, int32_t& n, int32_t& speakers) {
    diarizer_ms = ms_since(start);
    if (turns) {
      for (int32_t f = 0; f < n; ++f) {
        const bool first = (f / 38) % 2 == 0;  // 38 frames of 80 ms: about 3 s
        p[static_cast<size_t>(f * speakers)] = first ? 0.9f : 0.1f;
        p[static_cast<size_t>(f * speakers + 1)] = first ? 0.1f : 0.9f;
      }
    }
    passes = active_speakers(p.data(), n, speakers).size();
  });
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.diarize = ORLAY_TOGGLE_ON;
  double total_ms = 0.0;
  for (auto _ : state) {
    start = std::chrono::steady_clock::now();
    const orlay_status st = run(s.get(), m.audio.data(), static_cast<int32_t>(m.audio.size()), rp);
    total_ms = ms_since(start);
    if (st != ORLAY_OK && st != ORLAY_ERR_OUTPUT_TRUNCATED) state.SkipWithError("run failed");
  }
  set_diarizer_probs_hook(nullptr);
  state.counters["diarizer_ms"] = diarizer_ms;
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["ms_per_pass"] = passes > 0 ? (total_ms - diarizer_ms) / static_cast<double>(passes) : 0.0;
  state.counters["total_ms"] = total_ms;
  state.counters["segments"] = static_cast<double>(s->segments.size());
#endif
}
BENCHMARK(BM_Parakeet_Multitalker30s)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two plain cache-aware streams of the same 30 s fed in 80 ms blocks, one
// after the other, on a session each.
void BM_Parakeet_TwoPlainStreams30s(benchmark::State& state) {
  MultitalkerModel& m = shared_model();
  if (!m.model) return state.SkipWithError("model did not load");
  orlay_run_params p;
  orlay_run_params_init(&p);
  orlay_stream_params sp;
  orlay_stream_params_init(&sp);
  double both_ms = 0.0;
  for (auto _ : state) {
    both_ms = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
      auto s = new_session(m.model.get(), static_cast<int32_t>(state.range(0)));
      if (!s) return state.SkipWithError("no session");
      const auto start = std::chrono::steady_clock::now();
      if (stream_begin(s.get(), p, sp) != ORLAY_OK) return state.SkipWithError("begin failed");
      for (size_t i = 0; i < m.audio.size(); i += 1280) {
        if (stream_feed(s.get(), m.audio.data() + i, 1280, nullptr) != ORLAY_OK) {
          return state.SkipWithError("feed failed");
        }
      }
      if (stream_finalize(s.get(), nullptr) != ORLAY_OK) return state.SkipWithError("finalize failed");
      both_ms += ms_since(start);
    }
  }
  state.counters["ms_per_stream"] = both_ms / 2.0;
}
BENCHMARK(BM_Parakeet_TwoPlainStreams30s)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
