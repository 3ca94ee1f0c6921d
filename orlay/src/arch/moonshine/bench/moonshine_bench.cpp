// A mid-sized synthetic moonshine model (d 416, 8 heads, 8 encoder and 8
// decoder layers, FFN 1664, stem [416, 832, 416] with kernels [127, 7, 3] and
// strides [64, 3, 2], 32k vocabulary, F16 matrices) on 10 s of audio, on 1
// and 4 threads: the encoder, the cross keys and values, and one decoder
// step as the CPU road takes it (a one-token graph built per step, here at
// position 32), beside the whole run.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "arch/moonshine/moonshine_graph.h"
#include "arch/moonshine/moonshine_session.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "bench/gbench_model.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"

namespace {

using namespace orlay::moonshine;

constexpr int32_t kSamples = 160000;
constexpr int32_t kStepPosition = 32;

orlay_bench::BenchModel& shared_model() {
  static orlay_bench::BenchModel m([](orlay_testing::GgufBuilder& b) {
    moonshine_test::Fixture fx;
    fx.d_model = 416;
    fx.enc_heads = fx.dec_heads = 8;
    fx.enc_layers = fx.dec_layers = 8;
    fx.enc_ffn = fx.dec_ffn = 1664;
    fx.channels = {416, 832, 416};
    fx.kernels = {127, 7, 3};
    fx.strides = {64, 3, 2};
    fx.max_positions = 448;
    fx.extra_rows = 32000 - static_cast<int32_t>(fx.pieces().size());
    fx.matrix_type = fx.conv_type = GGML_TYPE_F16;
    fx.fill(b);
  });
  return m;
}

// A session on `threads` threads that has run once (encoder output, cache
// and cross keys and values in place).
struct Session {
  explicit Session(int32_t threads) : audio(moonshine_test::test_audio(kSamples, 1)) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    if (shared_model().model == nullptr || orlay_session_init(shared_model().model, &sp, &s) != ORLAY_OK) return;
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    const orlay_status st = orlay_run(s, audio.data(), kSamples, &rp);
    ok = st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION;
  }
  ~Session() { orlay_session_free(s); }
  MoonshineSession& ms() { return *static_cast<MoonshineSession*>(s); }
  std::vector<float> audio;
  orlay_session* s = nullptr;
  bool ok = false;
};

// One session per thread count for every case and repetition: each has run
// once before its first case, and no repetition builds and runs one again.
Session& shared_session(int64_t threads) {
  shared_model();  // built before the sessions, so freed after them
  static std::map<int64_t, std::unique_ptr<Session>> sessions;
  std::unique_ptr<Session>& s = sessions[threads];
  if (s == nullptr) s = std::make_unique<Session>(static_cast<int32_t>(threads));
  return *s;
}

void BM_Moonshine_Encoder10s(benchmark::State& state) {
  Session& session = shared_session(state.range(0));
  if (!session.ok) return state.SkipWithError("model or run failed");
  std::vector<float> out;
  int32_t T_enc = 0;
  uint64_t us = 0;
  for (auto _ : state) {
    if (encode(session.ms(), session.audio.data(), kSamples, out, T_enc, us) != ORLAY_OK) state.SkipWithError("encode");
  }
  state.counters["T_enc"] = T_enc;
}
BENCHMARK(BM_Moonshine_Encoder10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Moonshine_CrossKv(benchmark::State& state) {
  Session& session = shared_session(state.range(0));
  if (!session.ok) return state.SkipWithError("model or run failed");
  MoonshineSession& s = session.ms();
  const MoonshineModel& m = s.moonshine_model();
  for (auto _ : state) {
    ensure_compute_ctx(s, size_t{16} << 20);
    const MoonshineDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, s.T_enc);
    orlay::SessionGraph sg(s, m.store.backends.backends, "bench");
    sg.adopt(g.graph);
    if (g.graph == nullptr || sg.alloc("cross_kv") != ORLAY_OK) return state.SkipWithError("cross_kv graph");
    ggml_backend_tensor_set(g.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    if (sg.compute(s.n_threads) != ORLAY_OK) state.SkipWithError("cross_kv compute");
  }
}
BENCHMARK(BM_Moonshine_CrossKv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Moonshine_DecodeStep(benchmark::State& state) {
  Session& session = shared_session(state.range(0));
  if (!session.ok) return state.SkipWithError("model or run failed");
  MoonshineSession& s = session.ms();
  const int32_t token = s.moonshine_model().hparams.decoder_start_token_id;
  for (auto _ : state) {
    int32_t n_past = kStepPosition;
    int32_t next = 0;
    if (run_decoder(s, s.T_enc, n_past, token, false, nullptr, next) != ORLAY_OK) state.SkipWithError("step");
  }
}
BENCHMARK(BM_Moonshine_DecodeStep)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Moonshine_Run10s(benchmark::State& state) {
  Session& session = shared_session(state.range(0));
  if (!session.ok) return state.SkipWithError("model or run failed");
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  int64_t tokens = 0;
  for (auto _ : state) {
    orlay_run(session.s, session.audio.data(), kSamples, &rp);
    tokens = static_cast<int64_t>(session.ms().kv.n_past);
  }
  state.counters["decode_steps"] = static_cast<double>(tokens);
}
BENCHMARK(BM_Moonshine_Run10s)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
