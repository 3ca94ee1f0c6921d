// How promptly a run stops when its abort callback turns true in the middle
// of a long encoder pass: a whisper model of the whisper-base shape (F32, 12
// encoder layers so one pass lasts well beyond the request) runs 1 s of audio
// on another thread; the request comes `delay_ms` after the run starts. The
// run must return 13; `abort_ms` is the time from the request to the return.
//
//   QL_SHARED_DATA_DIR=<shared data> orlay_abort_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

orlay_model* long_encoder_model() {
  static orlay_testing::TempDir dir;
  static orlay_model* model = [] {
    orlay_log_set(nullptr, nullptr);
    orlay_testing::WhisperFixture fx;
    fx.n_vocab = 51864;
    fx.d_model = 512;
    fx.n_heads = 8;
    fx.ffn_dim = 2048;
    fx.enc_layers = 12;
    fx.dec_layers = 1;
    fx.n_audio_ctx = 1500;
    fx.n_text_ctx = 448;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    const auto path = dir.file("long-encoder.gguf");
    orlay_model* m = nullptr;
    if (!b.write(path) || orlay_model_load_file(path.c_str(), nullptr, &m) != ORLAY_OK) m = nullptr;
    return m;
  }();
  return model;
}

bool requested(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_acquire); }

void BM_AbortDuringEncoder(benchmark::State& state) {
  orlay_model* model = long_encoder_model();
  if (model == nullptr) {
    state.SkipWithError("no model (QL_SHARED_DATA_DIR with whisper/gpt2.tiktoken?)");
    return;
  }
  const auto threads = static_cast<int32_t>(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* raw = nullptr;
  if (orlay_session_init(model, &sp, &raw) != ORLAY_OK) {
    state.SkipWithError("no session");
    return;
  }
  const std::unique_ptr<orlay_session, void (*)(orlay_session*)> session(raw, orlay_session_free);
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  std::atomic<bool> flag{false};
  orlay_set_abort_callback(session.get(), requested, &flag);
  double total_ms = 0, worst_ms = 0;
  int wrong = 0;
  for (auto _ : state) {
    flag.store(false);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay_status status = ORLAY_OK;
    Clock::time_point done;
    std::thread run([&] {
      status = orlay_run(session.get(), pcm.data(), static_cast<int>(pcm.size()), &rp);
      done = Clock::now();
    });
    std::this_thread::sleep_for(delay);
    const Clock::time_point asked = Clock::now();
    flag.store(true, std::memory_order_release);
    run.join();
    const double ms = std::chrono::duration<double, std::milli>(done - asked).count();
    total_ms += ms;
    worst_ms = std::max(worst_ms, ms);
    if (status != ORLAY_ERR_ABORTED) ++wrong;
  }
  state.counters["abort_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["worst_abort_ms"] = worst_ms;
  state.counters["not_13"] = wrong;
}

BENCHMARK(BM_AbortDuringEncoder)
    ->ArgNames({"threads", "delay_ms"})
    ->Args({1, 50})
    ->Args({4, 50})
    ->Args({8, 50})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
