// A decoder-like step graph (40 small mat-vecs) computed over and over, as a
// decode loop does: on a CPU back end that starts and joins its threads per
// compute (how a back end shared by a model's sessions ran), and on a
// session's own back end with its persistent, paused-between-runs pool; and
// the session's pool while busy processes of their own hold the processors
// (other programs on a desktop), where many threads must never be slower
// than one.
//
// One iteration is 1,000 steps: its time in milliseconds is the time of one
// step in microseconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "backend/devices.h"
#include "backend/teardown.h"
#include "competitors.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "machine_load.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;

constexpr int kLayers = 40;
constexpr int64_t kWidth = 384;
constexpr int kStepsPerIteration = 1000;

// The step's weights, F16, in one CPU buffer as a model keeps them.
struct StepWeights {
  StepWeights() {
    resolve_backend(ORLAY_BACKEND_CPU, nullptr, "bench", backends);
    const ggml_init_params init = {ggml_tensor_overhead() * kLayers, nullptr, true};
    ctx = ggml_init(init);
    for (int i = 0; i < kLayers; ++i) w.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kWidth, kWidth));
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    std::vector<ggml_fp16_t> values(static_cast<size_t>(kWidth * kWidth));
    for (int i = 0; i < kLayers; ++i) {
      for (size_t k = 0; k < values.size(); ++k) {
        values[k] = ggml_fp32_to_fp16(std::sin(0.01f * static_cast<float>(k + i)) / 20.0f);
      }
      ggml_backend_tensor_set(w[static_cast<size_t>(i)], values.data(), 0, values.size() * sizeof(ggml_fp16_t));
    }
  }
  ~StepWeights() {
    ggml_free(ctx);
    buffer_free_guarded(buffer);
  }
  BackendSet backends;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<ggml_tensor*> w;
};

StepWeights& weights() {
  static StepWeights w;
  return w;
}

// x -> W40 (... (W1 x)), in a graph context of its own.
ggml_tensor* build_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor** input) {
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kWidth);
  ggml_set_input(x);
  ggml_tensor* y = x;
  for (ggml_tensor* w : weights().w) y = ggml_mul_mat(ctx, w, y);
  ggml_set_output(y);
  ggml_build_forward_expand(graph, y);
  *input = x;
  return y;
}

// Before: one CPU back end whose compute starts and joins n - 1 threads.
void BM_StepThreadsPerCompute(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, threads);
  std::vector<ggml_backend_t> list = {cpu};
  ggml_backend_sched_t sched = ggml_backend_sched_new(list.data(), nullptr, 1, 256, false, true);
  const ggml_init_params init = {ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(256, false), nullptr, true};
  ggml_context* ctx = ggml_init(init);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 256, false);
  ggml_tensor* x = nullptr;
  build_step(ctx, graph, &x);
  ggml_backend_sched_alloc_graph(sched, graph);
  const std::vector<float> in(static_cast<size_t>(kWidth), 0.5f);
  for (auto _ : state) {
    for (int i = 0; i < kStepsPerIteration; ++i) {
      ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
      ggml_backend_sched_graph_compute(sched, graph);
    }
  }
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

// A session of its own with the step graph allocated on its back end, and
// the step's input.
struct StepSession {
  StepSession() {
    orlay_bench::fix_free_processors(session);
    g.begin(64, 256);
    build_step(g.ctx(), g.graph(), &input);
    g.alloc("step");
  }
  ~StepSession() { session_drop_compute(&session); }
  StepSession(const StepSession&) = delete;
  StepSession& operator=(const StepSession&) = delete;

  SessionCore session;
  SessionGraph g{session, weights().backends.backends, "bench"};
  ggml_tensor* input = nullptr;
  const std::vector<float> in = std::vector<float>(static_cast<size_t>(kWidth), 0.5f);
};

// After: the session's own back end and persistent pool.
void BM_StepSessionPool(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  StepSession s;
  for (auto _ : state) {
    for (int i = 0; i < kStepsPerIteration; ++i) {
      ggml_backend_tensor_set(s.input, s.in.data(), 0, s.in.size() * sizeof(float));
      s.g.compute(threads);
    }
    session_pause_threads(s.session);  // one run ends
  }
}

// The session's pool beside busy processes: arguments session threads,
// competing processes. Each case starts its competitors and runs 100 untimed
// steps first. `many_share` is the share of the timed steps computed on
// more than one thread, `cpu_share` the share of their processors' time the
// threads of such steps got over the choice's last window (0: none), `load1`
// the load average at the end.
void BM_StepSessionPoolLoaded(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  StepSession s;
  const orlay_bench::CompetingProcesses competitors(static_cast<int>(state.range(1)));
  ggml_backend_tensor_set(s.input, s.in.data(), 0, s.in.size() * sizeof(float));
  for (int i = 0; i < 100; ++i) s.g.compute(threads);
  int64_t steps = 0;
  int64_t many = 0;
  for (auto _ : state) {
    for (int i = 0; i < kStepsPerIteration; ++i) {
      ggml_backend_tensor_set(s.input, s.in.data(), 0, s.in.size() * sizeof(float));
      s.g.compute(threads);
      many += s.session.last_graph_threads > 1 ? 1 : 0;
    }
    steps += kStepsPerIteration;
    session_pause_threads(s.session);
  }
  state.counters["many_share"] = steps > 0 ? static_cast<double>(many) / static_cast<double>(steps) : 0.0;
  state.counters["cpu_share"] = s.session.graph_threads.many_share(graph_kind(s.g.graph()).key);
  state.counters["competitors"] = competitors.count();
  state.counters["load1"] = orlay_bench::load_average();
}

BENCHMARK(BM_StepThreadsPerCompute)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepSessionPool)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepSessionPoolLoaded)
    ->ArgsProduct({{1, 8}, {4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
