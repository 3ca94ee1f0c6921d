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

#include "arch/cohere/bench/decoder_bench.h"
#include "arch/cohere/cohere_graph.h"
#include "arch/cohere/cohere_session.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay;
using namespace orlay::cohere;
using namespace orlay::encdec;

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
    audio = encdec_test::test_audio(kAudio, 1);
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

using cohere_bench::Encoded;
using cohere_bench::Session;

bool encode(Bench& b, CohereSession& s, Encoded& e) {
  return cohere_bench::encode(*b.m().frontend, b.audio, s.n_threads, e, [&](Encoded& x, uint64_t& us) {
    return encode_one_to_host(s, b.m(), x.mel, x.frames, x.enc, x.t_enc, us);
  });
}

cohere_bench::Decoder decoder(Bench& b, CohereSession& s) {
  return {s, b.m().store.backends.backends, decoder_view(b.m()), s.kv, "cohere bench"};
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
    if (!encode(b, s.as<CohereSession>(), e)) state.SkipWithError("encoder failed");
  }
  state.counters["T_enc"] = e.t_enc;
}

void BM_Cohere_CrossKv(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  CohereSession& cs = s.as<CohereSession>();
  Encoded e;
  if (!encode(b, cs, e) || !kv_cache_init(cs.kv, b.m().store.backends.primary, 1024, e.t_enc, 512, 4, 1, kWho)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!cohere_bench::cross_kv(decoder(b, cs), e)) state.SkipWithError("cross K/V failed");
  }
}

// Cache, cross keys and values, then (with `prompt`) the prompt pass.
bool setup(Bench& b, CohereSession& cs, Encoded& e, bool prompt) {
  return encode(b, cs, e) && kv_cache_init(cs.kv, b.m().store.backends.primary, 1024, e.t_enc, 512, 4, 1, kWho) &&
         cohere_bench::cross_kv(decoder(b, cs), e) && (!prompt || cohere_bench::prompt_pass(decoder(b, cs), b.prompt, e));
}

void BM_Cohere_PromptPass(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  CohereSession& cs = s.as<CohereSession>();
  Encoded e;
  if (!setup(b, cs, e, false)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!cohere_bench::prompt_pass(decoder(b, cs), b.prompt, e)) state.SkipWithError("prompt pass failed");
  }
}

// One step at position 60 (the prompt and 50 tokens behind it), as the CPU
// road takes it: context, graph, allocation, compute and the argmax read.
void BM_Cohere_DecodeStep(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  CohereSession& cs = s.as<CohereSession>();
  Encoded e;
  if (!setup(b, cs, e, true)) {
    state.SkipWithError("setup failed");
    return;
  }
  int32_t next = 0;
  for (auto _ : state) {
    if (const char* failed = cohere_bench::decode_step(decoder(b, cs), e, 12, 60, next)) state.SkipWithError(failed);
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
