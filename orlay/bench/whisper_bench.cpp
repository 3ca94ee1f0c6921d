// Whisper on the CPU road with synthetic F16 weights of the whisper-tiny and
// whisper-base shapes: one encoder pass over a 30 s window, and one decoder
// step as a run takes it (graph build, allocation, compute, logits read), at
// 1 and 8 threads. Beside them this machine's FP32 FMA peak and read
// bandwidth, so the figures can be read as fractions of what the CPU offers.
// Last, one run_batch of 4 utterances (the batched road, reached by marking
// the model's device kind as a GPU one while its back end stays the CPU one)
// beside the same 4 utterances as single runs on the CPU road.
//
//   QL_SHARED_DATA_DIR=<shared data> orlay_whisper_bench
// (the fixture takes the real vocabulary; orlay/bench/whisper_torch_time.py
// times the same shapes in torch.)
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arch/whisper/whisper_graph.h"
#include "arch/whisper/whisper_session.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;

struct Shape {
  const char* name;
  int32_t d;
  int32_t heads;
  int32_t layers;
};
constexpr Shape kShapes[] = {{"tiny", 384, 6, 4}, {"base", 512, 8, 6}};

orlay_model* model_of(int shape) {
  static std::map<int, orlay_model*> models;
  static orlay_testing::TempDir dir;
  if (auto it = models.find(shape); it != models.end()) return it->second;
  orlay_log_set(nullptr, nullptr);
  const Shape& s = kShapes[shape];
  orlay_testing::WhisperFixture fx;
  fx.d_model = s.d;
  fx.n_heads = s.heads;
  fx.ffn_dim = 4 * s.d;
  fx.enc_layers = fx.dec_layers = s.layers;
  fx.n_audio_ctx = 1500;
  fx.n_text_ctx = 448;
  fx.type_of["enc.conv.0.weight"] = fx.type_of["enc.conv.1.weight"] = GGML_TYPE_F16;
  fx.type_of["dec.token_embd.weight"] = GGML_TYPE_F16;
  for (int i = 0; i < s.layers; ++i) {
    const std::string e = "enc.blocks." + std::to_string(i) + ".";
    const std::string d = "dec.blocks." + std::to_string(i) + ".";
    for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight", "ffn.fc1.weight",
                          "ffn.fc2.weight"}) {
      fx.type_of[e + m] = GGML_TYPE_F16;
    }
    for (const char* m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight",
                          "cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight",
                          "cross_attn.out.weight", "ffn.fc1.weight", "ffn.fc2.weight"}) {
      fx.type_of[d + m] = GGML_TYPE_F16;
    }
  }
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const auto path = dir.file(std::string(s.name) + ".gguf");
  orlay_model* m = nullptr;
  if (!b.write(path) || orlay_model_load_file(path.c_str(), nullptr, &m) != ORLAY_OK) m = nullptr;
  models[shape] = m;
  return m;
}

std::unique_ptr<WhisperSession> session_of(orlay_model* m, int32_t threads) {
  orlay_session_params p;
  orlay_session_params_init(&p);
  p.n_threads = threads;
  orlay_session* s = nullptr;
  if (orlay_session_init(m, &p, &s) != ORLAY_OK) return nullptr;
  return std::unique_ptr<WhisperSession>(static_cast<WhisperSession*>(s));
}

std::vector<float> window_mel() {
  std::vector<float> mel(80 * 3000);
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i)));
  return mel;
}

double encoder_flops(const Shape& s) {
  const double d = s.d, T = 1500, F = 3000, ffn = 4.0 * s.d;
  const double stem = 2 * 3 * 80 * d * F + 2 * 3 * d * d * T;
  const double layer = 2 * 4 * d * d * T + 2 * 2 * T * T * d + 2 * 2 * d * ffn * T;
  return stem + s.layers * layer;
}

// Bytes one decoder step must read: decoder weights without the cross K/V
// projections, the tied head, and the cross K/V of 1500 frames (all F16).
double step_bytes(const Shape& s) {
  const double d = s.d, ffn = 4.0 * s.d;
  const double layer = (4 * d * d + 2 * d * d + 2 * d * ffn) * 2 + 2 * 1500 * d * 2;
  return s.layers * layer + 51865.0 * d * 2;
}

// This machine's FP32 FMA peak (FLOP/s) and read bandwidth (bytes/s) on n
// threads, measured once per thread count (best of three).
double fma_peak(int n);
double read_bandwidth(int n);

void BM_WhisperEncoder(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  orlay_model* m = model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto s = session_of(m, static_cast<int32_t>(state.range(1)));
  const std::vector<float> mel = window_mel();
  int32_t T = 0;
  for (auto _ : state) {
    if (run_encoder(*s, mel.data(), 80, 3000, false, T) != ORLAY_OK) {
      state.SkipWithError("encoder failed");
      return;
    }
  }
  state.SetLabel(shape.name);
  state.counters["GFLOP/s"] =
      benchmark::Counter(encoder_flops(shape) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate);
  state.counters["peak_GFLOP/s"] = fma_peak(static_cast<int>(state.range(1))) / 1e9;
}

void BM_WhisperDecoderStep(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  orlay_model* m = model_of(static_cast<int>(state.range(0)));
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  const auto& wm = *static_cast<const WhisperModel*>(m);
  auto s = session_of(m, static_cast<int32_t>(state.range(1)));
  const std::vector<float> mel = window_mel();
  int32_t T = 0;
  if (run_encoder(*s, mel.data(), 80, 3000, false, T) != ORLAY_OK ||
      !kv_cache_init(s->kv, wm.store.backends.primary, 448, T, shape.d, shape.layers, 1) ||
      !ensure_compute_ctx(*s, size_t{8} << 20)) {
    state.SkipWithError("setup failed");
    return;
  }
  SessionGraph cross(*s, wm.store.backends.backends, "bench");
  cross.adopt(build_cross_kv_graph(s->compute_ctx, wm, s->kv, s->enc_out, T).graph);
  if (cross.alloc("cross") != ORLAY_OK || cross.compute(s->n_threads) != ORLAY_OK) {
    state.SkipWithError("cross K/V failed");
    return;
  }
  const int32_t n_past = 32;
  const int32_t token = 440;
  std::vector<float> logits(51865);
  std::vector<float> cross_mask;
  // One step as a run takes it: build, allocate, upload, compute, read.
  const auto step = [&]() -> const char* {
    ensure_compute_ctx(*s, size_t{4} << 20);
    const DecoderGraph g = build_decoder_kv_graph(s->compute_ctx, wm, s->kv, 1, n_past, T, 1, true, s->flash_dec);
    SessionGraph sg(*s, wm.store.backends.backends, "bench");
    sg.adopt(g.graph);
    if (sg.alloc("step") != ORLAY_OK) return "allocation failed";
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
    if (g.cross_mask != nullptr) {
      cross_mask.assign(static_cast<size_t>(g.cross_mask->ne[0]), -1e9f);
      std::fill(cross_mask.begin(), cross_mask.begin() + T, 0.0f);
      ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(float));
    }
    if (sg.compute(s->n_threads) != ORLAY_OK) return "compute failed";
    ggml_backend_tensor_get(g.output, logits.data(), 0, logits.size() * sizeof(float));
    benchmark::DoNotOptimize(logits.data());
    return nullptr;
  };
  // The first step pays one-off costs (worker start, first allocations).
  if (const char* error = step(); error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (const char* error = step(); error != nullptr) {
      state.SkipWithError(error);
      return;
    }
  }
  const double step_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  const double bound_s = step_bytes(shape) / read_bandwidth(static_cast<int>(state.range(1)));
  state.SetLabel(shape.name);
  state.counters["MB/step"] = step_bytes(shape) / 1e6;
  state.counters["bound_ms"] = bound_s * 1e3;
  state.counters["ratio"] = step_s / bound_s;
}

// Utterances of 5, 10, 15 and 20 s, greedy, English given, no timestamps and
// no temperature fallback: both roads decode the same tokens, so they do the
// same work (the text lengths are reported to show it). arg 0: threads; arg 1: 0 = one run_batch, 1 = four single runs.
void BM_WhisperBatchOf4(benchmark::State& state) {
  orlay_model* m = model_of(0);
  if (m == nullptr) {
    state.SkipWithError("fixture model unavailable (set QL_SHARED_DATA_DIR to the shared data)");
    return;
  }
  auto& wm = *static_cast<WhisperModel*>(m);
  const bool batched = state.range(1) == 0;
  auto s = session_of(m, static_cast<int32_t>(state.range(0)));
  if (!s) {
    state.SkipWithError("session");
    return;
  }
  std::vector<std::vector<float>> audio;
  for (const int seconds : {5, 10, 15, 20}) {
    std::vector<float> v(static_cast<size_t>(seconds) * 16000);
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = 0.1f * static_cast<float>(std::sin(0.013 * static_cast<double>(i) * (1.0 + seconds * 0.05)));
    }
    audio.push_back(std::move(v));
  }
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    ptrs.push_back(a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.temperature = 0.0f;
  ext.temperature_inc = 0.0f;
  ext.no_speech_threshold = 2.0f;  // random weights: never judged silent
  orlay_run_params p;
  orlay_run_params_init(&p);
  p.timestamps = ORLAY_TIMESTAMPS_NONE;
  p.language = "en";
  p.ext = &ext;
  const DeviceKind kind = wm.store.backends.primary_kind;
  wm.store.backends.primary_kind = batched ? DEVICE_VULKAN : DEVICE_CPU;
  size_t text_bytes = 0;  // the same text on both roads: the same decoded tokens
  bool failed = false;
  for (auto _ : state) {
    text_bytes = 0;
    if (batched) {
      s->batch_results.clear();
      failed = descriptor.run_batch(s.get(), ptrs.data(), counts.data(), 4, p) != ORLAY_OK;
      for (const auto& r : s->batch_results) {
        failed = failed || r.status != ORLAY_OK;
        text_bytes += r.text.size();
      }
      failed = failed || s->kv.n_slots != 4;  // the batched road ran
    } else {
      for (size_t i = 0; i < audio.size() && !failed; ++i) {
        failed = orlay_run(s.get(), ptrs[i], counts[i], &p) != ORLAY_OK;
        const char* text = orlay_result_text(s.get());
        text_bytes += text != nullptr ? std::strlen(text) : 0;
      }
    }
    if (failed) break;
  }
  wm.store.backends.primary_kind = kind;
  if (failed) {
    state.SkipWithError("run failed");
    return;
  }
  state.SetLabel(std::string(batched ? "run_batch of 4" : "4 single runs") + ", tiny, " +
                 std::to_string(state.range(0)) + " threads");
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

// FP32 FMA peak: ten independent 8-wide accumulators per thread.
__attribute__((target("avx2,fma"))) float fma_loop(int64_t iterations) {
  __m256 acc[10];
  for (int k = 0; k < 10; ++k) acc[k] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(k));
  const __m256 b = _mm256_set1_ps(0.999999f);
  const __m256 c = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    for (int k = 0; k < 10; ++k) acc[k] = _mm256_fmadd_ps(acc[k], b, c);
  }
  __m256 sum = acc[0];
  for (int k = 1; k < 10; ++k) sum = _mm256_add_ps(sum, acc[k]);
  float out[8];
  _mm256_storeu_ps(out, sum);
  return out[0];
}

__attribute__((target("avx2"))) float read_sum(const float* p, size_t n) {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(), d = _mm256_setzero_ps();
  for (size_t i = 0; i + 32 <= n; i += 32) {
    a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
  }
  float out[8];
  _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)));
  return out[0];
}

template <typename Job>
double on_threads(int n, Job job) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < n; ++t) pool.emplace_back(job, t);
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double fma_peak(int n) {
  static std::map<int, double> measured;
  if (auto it = measured.find(n); it != measured.end()) return it->second;
  const int64_t iterations = 20'000'000;
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const double seconds = on_threads(n, [&](int) { benchmark::DoNotOptimize(fma_loop(iterations)); });
    best = std::max(best, static_cast<double>(n) * static_cast<double>(iterations) * 10 * 8 * 2 / seconds);
  }
  return measured[n] = best;
}

double read_bandwidth(int n) {
  static std::map<int, double> measured;
  if (auto it = measured.find(n); it != measured.end()) return it->second;
  const size_t floats = size_t{1} << 26;  // 256 MiB, far beyond the caches
  std::vector<float> data(floats, 1.0f);
  double best = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const double seconds = on_threads(n, [&](int t) {
      const size_t chunk = floats / static_cast<size_t>(n);
      benchmark::DoNotOptimize(read_sum(data.data() + chunk * static_cast<size_t>(t), chunk));
    });
    best = std::max(best, static_cast<double>(floats) * sizeof(float) / seconds);
  }
  return measured[n] = best;
}

void BM_MachinePeak(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.counters["FMA GFLOP/s"] = fma_peak(n) / 1e9;
    state.counters["read GB/s"] = read_bandwidth(n) / 1e9;
  }
}

}  // namespace

BENCHMARK(BM_MachinePeak)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WhisperEncoder)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_WhisperDecoderStep)
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_WhisperBatchOf4)->ArgsProduct({{1, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
