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
#include "arch/cohere/bench/decoder_bench.h"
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

using cohere_bench::Encoded;
using cohere_bench::Session;

bool encode(Bench& b, CanarySession& s, Encoded& e) {
  return cohere_bench::encode(*b.m().frontend, b.audio, s.n_threads, e, [&](Encoded& x, uint64_t& us) {
    return encode_one_to_host(s, b.m(), x.mel, x.frames, x.enc, x.t_enc, us);
  });
}

cohere_bench::Decoder decoder(Bench& b, CanarySession& s) {
  return {s, b.m().store.backends.backends, decoder_view(b.m()), s.kv, "canary bench"};
}

// Cache, cross keys and values, then the prompt pass.
bool setup(Bench& b, CanarySession& s, Encoded& e) {
  return encode(b, s, e) &&
         encdec::kv_cache_init(s.kv, b.m().store.backends.primary, 1024, e.t_enc, kWidth, kLayers, 1, kWho) &&
         cohere_bench::cross_kv(decoder(b, s), e) && cohere_bench::prompt_pass(decoder(b, s), b.prompt, e);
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
    if (!encode(b, s.as<CanarySession>(), e)) state.SkipWithError("encoder failed");
  }
  state.counters["T_enc"] = e.t_enc;
}

void BM_Canary_PromptPass(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  CanarySession& cs = s.as<CanarySession>();
  Encoded e;
  if (!setup(b, cs, e)) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    if (!cohere_bench::prompt_pass(decoder(b, cs), b.prompt, e)) state.SkipWithError("prompt pass failed");
  }
  state.counters["prompt"] = static_cast<double>(b.prompt.size());
}

// One step at position 60, as the CPU road takes it: context, graph,
// allocation, compute and the argmax read.
void BM_Canary_DecodeStep(benchmark::State& state) {
  Bench& b = bench();
  Session s(b.model, static_cast<int32_t>(state.range(0)));
  CanarySession& cs = s.as<CanarySession>();
  Encoded e;
  if (!setup(b, cs, e)) {
    state.SkipWithError("setup failed");
    return;
  }
  int32_t next = 0;
  for (auto _ : state) {
    if (const char* failed = cohere_bench::decode_step(decoder(b, cs), e, 30, 60, next)) state.SkipWithError(failed);
  }
  benchmark::DoNotOptimize(next);
}

BENCHMARK(BM_Canary_FrontEnd)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_Encoder)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_PromptPass)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Canary_DecodeStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
