// Phases of a cohere run on 10 s of audio with a mid-sized synthetic model
// (encoder d_model 512, 8 heads, 12 layers, d_ff 2048, kernel 9, 128 mels,
// subsampling 8; decoder hidden 512, 4 layers, 8 heads, 16k vocabulary; F16
// matrices), on 1 and 4 threads: the front end, the encoder, the
// cross-attention keys and values, the ten-token prompt pass and one decode
// step as the CPU road takes it (a one-token graph built, allocated and
// computed per step).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "arch/cohere/cohere_graph.h"
#include "arch/cohere/cohere_session.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay;
using namespace orlay::cohere;

constexpr int32_t kAudio = 160000;

struct Bench {
  Bench() {
    orlay_log_set([](int, const char*, void*) {}, nullptr);
    cohere_test::CohereFixture fx;
    fx.d_model = 512;
    fx.enc_heads = 8;
    fx.enc_layers = 12;
    fx.d_ff = 2048;
    fx.conv_kernel = 9;
    fx.channels = 256;
    fx.hidden = 512;
    fx.dec_layers = 4;
    fx.dec_heads = 8;
    fx.inner = 2048;
    fx.max_seq_len = 1024;
    fx.extra_rows = 16384 - static_cast<int32_t>(fx.pieces().size());
    fx.matrix_type = GGML_TYPE_F16;
    fx.conv_type = GGML_TYPE_F16;
    fx.write(dir.file("bench.gguf"));
    orlay_model_params p;
    orlay_model_params_init(&p);
    p.backend_request = ORLAY_BACKEND_CPU;
    orlay_model_load_file(dir.file("bench.gguf").c_str(), &p, &model);
    audio = cohere_test::test_audio(kAudio, 1);
    prompt = fx.prompt();
  }
  ~Bench() { orlay_model_free(model); }
  const CohereModel& m() const { return *static_cast<const CohereModel*>(model); }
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
  CohereSession& get() { return *static_cast<CohereSession*>(s); }
  orlay_session* s = nullptr;
};

// The state after the encoder: its host output and T_enc.
struct Encoded {
  std::vector<float> mel, enc;
  int32_t frames = 0, t_enc = 0;
};

bool encode(Bench& b, CohereSession& s, Encoded& e) {
  int32_t n_mels = 0;
  if (b.m().frontend->compute(b.audio.data(), b.audio.size(), e.mel, n_mels, e.frames, s.n_threads, 0) != ORLAY_OK) {
    return false;
  }
  uint64_t us = 0;
  return encode_one_to_host(s, b.m(), e.mel, e.frames, e.enc, e.t_enc, us) == ORLAY_OK;
}

bool compute(CohereSession& s, const CohereModel& m, ggml_cgraph* graph, const std::function<void()>& fill) {
  SessionGraph sg(s, m.store.backends.backends, "cohere bench");
  sg.adopt(graph);
  if (sg.alloc("bench") != ORLAY_OK) return false;
  fill();
  return sg.compute(s.n_threads) == ORLAY_OK;
}

bool cross_kv(CohereSession& s, const CohereModel& m, const Encoded& e) {
  if (!ensure_compute_ctx(s, size_t{4} << 20)) return false;
  const DecoderGraph g = build_cross_kv_graph(s.compute_ctx, decoder_view(m), s.kv, e.t_enc);
  return g.graph != nullptr && compute(s, m, g.graph, [&] {
           ggml_backend_tensor_set(g.encoder_out, e.enc.data(), 0, e.enc.size() * sizeof(float));
         });
}

bool prompt_pass(Bench& b, CohereSession& s, const Encoded& e) {
  if (!ensure_compute_ctx(s, size_t{4} << 20)) return false;
  const int32_t n = static_cast<int32_t>(b.prompt.size());
  const DecoderGraph g = build_decoder_kv_graph(s.compute_ctx, decoder_view(b.m()), s.kv, n, 0, e.t_enc, true, true);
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

void BM_Cohere_FrontEnd(benchmark::State& state) {
  Bench& b = bench();
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  for (auto _ : state) {
    if (b.m().frontend->compute(b.audio.data(), b.audio.size(), mel, n_mels, frames, static_cast<int32_t>(state.range(0)),
                                0) != ORLAY_OK) {
      state.SkipWithError("front end failed");
    }
  }
}

void BM_Cohere_Encoder(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  for (auto _ : state) {
    if (!encode(b, s.get(), e)) state.SkipWithError("encoder failed");
  }
  state.counters["T_enc"] = e.t_enc;
}

void BM_Cohere_CrossKv(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  if (!encode(b, s.get(), e) ||
      !kv_cache_init(s.get().kv, b.m().store.backends.primary, 1024, e.t_enc, 512, 4, 1)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!cross_kv(s.get(), b.m(), e)) state.SkipWithError("cross K/V failed");
  }
}

void BM_Cohere_PromptPass(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  if (!encode(b, s.get(), e) || !kv_cache_init(s.get().kv, b.m().store.backends.primary, 1024, e.t_enc, 512, 4, 1) ||
      !cross_kv(s.get(), b.m(), e)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!prompt_pass(b, s.get(), e)) state.SkipWithError("prompt pass failed");
  }
}

// One step at position 60 (the prompt and 50 tokens behind it), as the CPU
// road takes it: context, graph, allocation, compute and the argmax read.
void BM_Cohere_DecodeStep(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  Encoded e;
  if (!encode(b, s.get(), e) || !kv_cache_init(s.get().kv, b.m().store.backends.primary, 1024, e.t_enc, 512, 4, 1) ||
      !cross_kv(s.get(), b.m(), e) || !prompt_pass(b, s.get(), e)) {
    state.SkipWithError("setup failed");
    return;
  }
  CohereSession& cs = s.get();
  const DecoderView view = decoder_view(b.m());
  const int32_t n_past = 60, token = 12;
  int32_t next = 0;
  for (auto _ : state) {
    if (!ensure_compute_ctx(cs, size_t{4} << 20)) state.SkipWithError("context failed");
    const DecoderGraph g = build_decoder_kv_graph(cs.compute_ctx, view, cs.kv, 1, n_past, e.t_enc, true, true);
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

BENCHMARK(BM_Cohere_FrontEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cohere_Encoder)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cohere_CrossKv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cohere_PromptPass)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cohere_DecodeStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
