// Phases of a canary run on 10 s of audio with a mid-sized synthetic model
// (encoder d_model 512, 8 heads, 12 layers, d_ff 2048, kernel 9, 128 mels,
// subsampling 8, enc.proj to the decoder width 640; decoder 4 layers, 8
// heads, d_ff 2560, 16k vocabulary; F16 matrices), on 1 and 4 threads: the
// front end, the encoder, the nine-token prompt pass (after the cross keys
// and values) and one decode step as the CPU road takes it (a one-token graph
// built, allocated and computed per step).
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "arch/canary/canary_session.h"
#include "arch/canary/tests/canary_fixture.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay;
using namespace orlay::canary;

constexpr int32_t kAudio = 160000;
constexpr int32_t kWidth = 640;
constexpr int32_t kLayers = 4;

struct Bench {
  Bench() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    canary_test::CanaryFixture fx;
    fx.enc_d_model = 512;
    fx.enc_heads = 8;
    fx.enc_layers = 12;
    fx.enc_d_ff = 2048;
    fx.conv_kernel = 9;
    fx.channels = 256;
    fx.proj = true;
    fx.dec_d_model = kWidth;
    fx.dec_layers = kLayers;
    fx.dec_heads = 8;
    fx.dec_d_ff = 4 * kWidth;
    fx.max_position = 1024;
    fx.extra_pieces = 16384 - fx.vocab();
    fx.matrix_type = GGML_TYPE_F16;
    fx.conv_type = GGML_TYPE_F16;
    fx.write(dir.file("bench.gguf"));
    orlay_model_params p;
    orlay_model_params_init(&p);
    p.backend_request = ORLAY_BACKEND_CPU;
    orlay_model_load_file(dir.file("bench.gguf").c_str(), &p, &model);
    audio = canary_test::test_audio(kAudio, 1);
    std::vector<int32_t> prefix;
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    run_prompt(m(), &rp, false, true, prompt, prefix);
  }
  ~Bench() { orlay_model_free(model); }
  const CanaryModel& m() const { return *static_cast<const CanaryModel*>(model); }
  orlay_testing::TempDir dir;
  orlay_model* model = nullptr;
  std::vector<float> audio;
  std::vector<int32_t> prompt;
};

Bench& bench() {
  static Bench b;
  return b;
}

struct Session {
  Session(orlay_model* model, int32_t threads) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    orlay_session_init(model, &sp, &s);
  }
  ~Session() { orlay_session_free(s); }
  CanarySession& get() { return *static_cast<CanarySession*>(s); }
  orlay_session* s = nullptr;
};

struct Encoded {
  std::vector<float> mel, enc;
  int32_t frames = 0, t_enc = 0;
};

bool encode(Bench& b, CanarySession& s, Encoded& e) {
  int32_t n_mels = 0;
  if (b.m().frontend->compute(b.audio.data(), b.audio.size(), e.mel, n_mels, e.frames, s.n_threads, 0) != ORLAY_OK) {
    return false;
  }
  uint64_t us = 0;
  return encode_one_to_host(s, b.m(), e.mel, e.frames, e.enc, e.t_enc, us) == ORLAY_OK;
}

bool compute(CanarySession& s, const CanaryModel& m, ggml_cgraph* graph, const std::function<void()>& fill) {
  SessionGraph sg(s, m.store.backends.backends, "canary bench");
  sg.adopt(graph);
  if (sg.alloc("bench") != ORLAY_OK) return false;
  fill();
  return sg.compute(s.n_threads) == ORLAY_OK;
}

// Cache, cross keys and values, then the prompt pass.
bool prompt_pass(Bench& b, CanarySession& s, const Encoded& e, bool cross) {
  const cohere::DecoderView view = decoder_view(b.m());
  if (cross) {
    if (!cohere::kv_cache_init(s.kv, b.m().store.backends.primary, 1024, e.t_enc, kWidth, kLayers, 1, kWho) ||
        !cohere::ensure_compute_ctx(s, size_t{4} << 20)) {
      return false;
    }
    const cohere::DecoderGraph g = cohere::build_cross_kv_graph(s.compute_ctx, view, s.kv, e.t_enc);
    if (g.graph == nullptr || !compute(s, b.m(), g.graph, [&] {
          ggml_backend_tensor_set(g.encoder_out, e.enc.data(), 0, e.enc.size() * sizeof(float));
        })) {
      return false;
    }
  }
  if (!cohere::ensure_compute_ctx(s, size_t{4} << 20)) return false;
  const int32_t n = static_cast<int32_t>(b.prompt.size());
  const cohere::DecoderGraph g = cohere::build_decoder_kv_graph(s.compute_ctx, view, s.kv, n, 0, e.t_enc, true, true);
  std::vector<int32_t> pos(static_cast<size_t>(n));
  std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    pos[static_cast<size_t>(i)] = i;
    for (int32_t c = i + 1; c < n; ++c) mask[static_cast<size_t>(i * n + c)] = -1e9f;
  }
  return g.graph != nullptr && compute(s, b.m(), g.graph, [&] {
           ggml_backend_tensor_set(g.token_ids, b.prompt.data(), 0, b.prompt.size() * sizeof(int32_t));
           ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
           ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
         });
}

void BM_Canary_FrontEnd(benchmark::State& state) {
  Bench& b = bench();
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  for (auto _ : state) {
    if (b.m().frontend->compute(b.audio.data(), b.audio.size(), mel, n_mels, frames,
                                static_cast<int32_t>(state.range(0)), 0) != ORLAY_OK) {
      state.SkipWithError("front end failed");
    }
  }
}

void BM_Canary_Encoder(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  for (auto _ : state) {
    if (!encode(b, s.get(), e)) state.SkipWithError("encoder failed");
  }
  state.counters["T_enc"] = e.t_enc;
}

void BM_Canary_PromptPass(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  if (!encode(b, s.get(), e) || !prompt_pass(b, s.get(), e, true)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!prompt_pass(b, s.get(), e, false)) state.SkipWithError("prompt pass failed");
  }
  state.counters["prompt"] = static_cast<double>(b.prompt.size());
}

// One step at position 60, as the CPU road takes it: context, graph,
// allocation, compute and the argmax read.
void BM_Canary_DecodeStep(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  if (!encode(b, s.get(), e) || !prompt_pass(b, s.get(), e, true)) {
    state.SkipWithError("setup failed");
    return;
  }
  CanarySession& cs = s.get();
  const cohere::DecoderView view = decoder_view(b.m());
  const int32_t n_past = 60, token = 30;
  int32_t next = 0;
  for (auto _ : state) {
    if (!cohere::ensure_compute_ctx(cs, size_t{4} << 20)) state.SkipWithError("context failed");
    const cohere::DecoderGraph g =
        cohere::build_decoder_kv_graph(cs.compute_ctx, view, cs.kv, 1, n_past, e.t_enc, true, true);
    if (g.graph == nullptr || !compute(cs, b.m(), g.graph, [&] {
          ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
          ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
        })) {
      state.SkipWithError("step failed");
    }
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  }
  benchmark::DoNotOptimize(next);
}

BENCHMARK(BM_Canary_FrontEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_Encoder)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_PromptPass)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_DecodeStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
