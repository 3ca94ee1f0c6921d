// Silero voice activity: one 512-sample chunk per call on one thread (the way
// a stream feeds it), and 256-frame batches on 1 and 8 threads.
//
//   ORLAY_BENCH_SILERO_MODEL=<silero GGUF> orlay_silero_bench
// (tools/silero-convert turns the authors' weights into the GGUF file;
// orlay/bench/silero_torch_time.py times the authors' TorchScript model.)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "arch/silero_vad/silero_vad.h"
#include "orlay/orlay.h"

namespace {

using namespace orlay;

orlay_model* model() {
  static orlay_model* m = [] {
    orlay_log_set(nullptr, nullptr);
    const char* path = std::getenv("ORLAY_BENCH_SILERO_MODEL");
    orlay_model* loaded = nullptr;
    if (path == nullptr || orlay_model_load_file(path, nullptr, &loaded) != ORLAY_OK) return static_cast<orlay_model*>(nullptr);
    return loaded;
  }();
  return m;
}

std::vector<float> audio(int32_t frames) {
  std::vector<float> pcm(static_cast<size_t>(frames) * 512);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    pcm[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220.0 * t) * (0.5 + 0.5 * std::sin(t * 2.1)));
  }
  return pcm;
}

std::unique_ptr<orlay_vad_session> session(int32_t threads) {
  std::unique_ptr<orlay_vad_session> s(silero_vad::vad_ops.session_new(model(), nullptr));
  s->model = model();
  s->n_threads = threads;
  silero_vad::vad_ops.reset(s.get());
  return s;
}

void BM_SileroOneChunkPerCall(benchmark::State& state) {
  if (model() == nullptr) {
    state.SkipWithError("set ORLAY_BENCH_SILERO_MODEL to a silero GGUF file");
    return;
  }
  auto s = session(1);
  const std::vector<float> pcm = audio(1000);
  float p = 0.0f;
  size_t frame = 0;
  s->encode_us = 0;
  s->decode_us = 0;
  for (auto _ : state) {
    silero_vad::vad_ops.process(s.get(), pcm.data() + frame * 512, 1, &p);
    benchmark::DoNotOptimize(p);
    frame = (frame + 1) % 1000;
  }
  // Where a call's time goes: the frame graph (upload, compute, read-back)
  // and the recurrent kernel; the rest is window preparation and the call.
  const double calls = static_cast<double>(state.iterations());
  state.counters["graph_us"] = static_cast<double>(s->encode_us) / calls;
  state.counters["kernel_us"] = static_cast<double>(s->decode_us) / calls;
}

void BM_SileroBatchOf256(benchmark::State& state) {
  if (model() == nullptr) {
    state.SkipWithError("set ORLAY_BENCH_SILERO_MODEL to a silero GGUF file");
    return;
  }
  auto s = session(static_cast<int32_t>(state.range(0)));
  const std::vector<float> pcm = audio(256);
  std::vector<float> probs(256);
  // A stream's session has run a while: its threads are up and it has timed
  // one thread against its count.
  for (int i = 0; i < 8; ++i) silero_vad::vad_ops.process(s.get(), pcm.data(), 256, probs.data());
  for (auto _ : state) {
    silero_vad::vad_ops.process(s.get(), pcm.data(), 256, probs.data());
    benchmark::DoNotOptimize(probs.data());
  }
  state.SetItemsProcessed(state.iterations() * 256);
  // Per frame on one thread and on the session's count, as the session timed them.
  auto* ss = static_cast<silero_vad::Session*>(s.get());
  state.counters["one_us"] = ss->threads_choice.us_per_item(0);
  state.counters["many_us"] = ss->threads_choice.us_per_item(1);
}

BENCHMARK(BM_SileroOneChunkPerCall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SileroBatchOf256)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
