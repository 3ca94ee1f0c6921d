// One decoder step of a 0.6 B-class shape (28 layers, hidden 1024, 16 query
// and 8 key/value heads of 128, intermediate 3072) through block_step with
// flash attention over 1,000 cached positions, on synthetic F16 or Q8_0
// weights and an F16 cache, at 1 and 8 threads.
//
// Beside each time: the bytes one step must read (weights and the attended
// keys and values) over the read bandwidth this machine gives for a working
// set of that size at the same thread count, measured here. "ratio" is the
// step's time over that bound; `threads_used` the count the last graph
// computed on (QL_BENCH_FREE_PROCESSORS=N: the session sees N free
// processors, see orlay/bench/machine_load.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/devices.h"
#include "backend/teardown.h"
#include "causal_lm/causal_lm.h"
#include "ggml-alloc.h"
#include "bench/machine_load.h"
#include "ggml-backend.h"
#include "session/session.h"
#include "session/session_graph.h"

namespace {

using namespace orlay;
using namespace orlay::causal_lm;

constexpr int32_t kLayers = 28;
constexpr int32_t kHidden = 1024;
constexpr int32_t kHeads = 16;
constexpr int32_t kKvHeads = 8;
constexpr int32_t kHeadDim = 128;
constexpr int32_t kInter = 3072;
constexpr int32_t kCached = 1000;
// The step writes row 1000 and attends 1001 positions, so the cache must hold more than kCached
// positions; block_step refuses an n_kv above n_ctx.
constexpr int32_t kCtx = 1024;

// Synthetic weights of one type and an F16 cache holding kCached positions.
struct BigLm {
  explicit BigLm(ggml_type type) : type(type) {
    resolve_backend(ORLAY_BACKEND_CPU, nullptr, "bench", backends);
    // The context holds tensor headers only (no_alloc is true), so its size is counted in headers:
    // ten are made per layer and twelve are budgeted. A layer that gains more than two tensors
    // needs a larger factor.
    ctx = ggml_init({ggml_tensor_overhead() * kLayers * 12, nullptr, true});
    // The query width is 16 x 128 = 2048, twice kHidden, while the key/value width is 8 x 128 =
    // 1024. The attention matrices are therefore not all square.
    const int64_t q_rows = int64_t{kHeads} * kHeadDim;
    const int64_t kv_rows = int64_t{kKvHeads} * kHeadDim;
    layers.resize(kLayers);
    for (CausalLmLayerWeights& w : layers) {
      w.attn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);
      w.ffn_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHidden);
      w.q_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHeadDim);
      w.k_norm = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kHeadDim);
      w.attn_q = ggml_new_tensor_2d(ctx, type, kHidden, q_rows);
      w.attn_k = ggml_new_tensor_2d(ctx, type, kHidden, kv_rows);
      w.attn_v = ggml_new_tensor_2d(ctx, type, kHidden, kv_rows);
      w.attn_o = ggml_new_tensor_2d(ctx, type, q_rows, kHidden);
      // Gate and up are one fused tensor of 6144 rows, so the separate ffn_gate and ffn_up stay
      // NULL and the builder takes its fused path.
      w.ffn_gate_up = ggml_new_tensor_2d(ctx, type, kHidden, 2 * kInter);
      w.ffn_down = ggml_new_tensor_2d(ctx, type, kInter, kHidden);
    }
    // This gives memory to the tensors present in the context now, so it has to follow the loop
    // that creates them.
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // A fixed seed gives the same weights and cache contents on every run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    std::vector<float> values;
    std::vector<uint8_t> raw;
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      values.resize(static_cast<size_t>(ggml_nelements(t)));
      // Only the norm vectors have a second extent of 1. They get values near 1 so that they
      // hardly change the signal; the matrices get small values around 0.
      const bool norm = t->ne[1] == 1;
      for (float& v : values) v = norm ? 1.0f + dist(rng) : dist(rng);
      raw.resize(ggml_nbytes(t));
      if (t->type == GGML_TYPE_F32) {
        std::memcpy(raw.data(), values.data(), raw.size());
      } else {
        // Converts ne[1] rows of ne[0] values from float to the tensor's type, F16 as well as
        // Q8_0, without an importance matrix.
        ggml_quantize_chunk(t->type, values.data(), raw.data(), 0, t->ne[1], t->ne[0], nullptr);
      }
      ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
      // The norm vectors are left out of the byte count. They come to 2304 floats a layer, against
      // about 15.7 million matrix values.
      if (!norm) weight_bytes += ggml_nbytes(t);
    }
    kv_init(cache, backends.primary, kCtx, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F16);
    // One set of random values serves both keys and values, since both tensors have the same size.
    // All kCtx positions are filled, not just the first kCached.
    std::vector<ggml_fp16_t> kv(static_cast<size_t>(ggml_nelements(cache.k)));
    for (ggml_fp16_t& v : kv) v = ggml_fp32_to_fp16(dist(rng));
    ggml_backend_tensor_set(cache.k, kv.data(), 0, kv.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(cache.v, kv.data(), 0, kv.size() * sizeof(ggml_fp16_t));
    // The layer builders do not read n_past. BM_DecodeStep passes the same position through its
    // row tensor and n_kv.
    cache.n_past = kCached;
  }
  // The members are destroyed after this body, so the cache and the weight buffer are released
  // while `backends` still exists.
  ~BigLm() {
    kv_free(cache);
    ggml_free(ctx);
    buffer_free_guarded(buffer);
  }

  // Weights plus the keys and values of kCached + 1 positions in every layer.
  size_t step_bytes() const {
    // The cache part is 2 x 28 x 1001 x 1024 x 2 bytes, about 115 MB. With F16 weights of about
    // 881 MB a step has to read about 996 MB.
    return weight_bytes + size_t{2} * kLayers * (kCached + 1) * kKvHeads * kHeadDim * sizeof(ggml_fp16_t);
  }

  ggml_type type;
  BackendSet backends;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  std::vector<CausalLmLayerWeights> layers;
  KvCache cache;
  size_t weight_bytes = 0;
};

BigLm& model(ggml_type type) {
  static std::unique_ptr<BigLm> held;
  if (!held || held->type != type) {
    // The old model is dropped before the new one is built, so that two sets of weights are never
    // held at once. A reference returned earlier dangles after a call with another type.
    held.reset();
    held = std::make_unique<BigLm>(type);
  }
  return *held;
}

// Best read bandwidth (bytes per second) over a buffer of `bytes` on `threads` threads.
double read_bandwidth(size_t bytes, int threads) {
  const size_t words = bytes / sizeof(uint64_t);
  std::vector<uint64_t> data(words);
  for (size_t i = 0; i < words; ++i) data[i] = i * 2654435761u;
  double best = 0.0;
  // Each thread writes only every eighth entry, 64 bytes from its neighbour's, to keep the threads
  // from contending for one cache line.
  std::vector<uint64_t> sums(static_cast<size_t>(threads) * 8);
  for (int pass = 0; pass < 4; ++pass) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        // Each range ends where the next begins, so no word is skipped or read twice: 10 words on
        // 4 threads split at 0, 2, 5, 7 and 10.
        const size_t begin = words * static_cast<size_t>(t) / static_cast<size_t>(threads);
        const size_t end = words * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
        // Four separate sums keep each addition from waiting for the one before it, which would
        // otherwise limit the loop instead of memory.
        uint64_t a = 0, b = 0, c = 0, d = 0;
        size_t i = begin;
        for (; i + 4 <= end; i += 4) {
          a += data[i];
          b += data[i + 1];
          c += data[i + 2];
          d += data[i + 3];
        }
        // Takes the up to three words left over when the range is not a multiple of four.
        for (; i < end; ++i) a += data[i];
        sums[static_cast<size_t>(t) * 8] = a + b + c + d;
      });
    }
    for (std::thread& th : pool) th.join();
    // The time includes starting and joining the threads, a cost that weighs less the larger the
    // buffer is.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Pass 0 is a warm-up and is not counted; the result is the fastest of the other three.
    if (pass > 0) best = std::max(best, static_cast<double>(words * sizeof(uint64_t)) / s);
  }
  // Together with the stores into `sums`, this keeps the compiler from dropping the read loops as
  // unused work.
  benchmark::DoNotOptimize(sums.data());
  return best;
}

void BM_DecodeStep(benchmark::State& state) {
  const auto type = static_cast<ggml_type>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  BigLm& lm = model(type);
  // The bandwidth buffer is as large as the step's data and is freed before the graph is built. At
  // 20 GB/s, 996 MB would give a bound of about 50 ms.
  const double bound_s = static_cast<double>(lm.step_bytes()) / read_bandwidth(lm.step_bytes(), threads);

  CausalLmHparams hp;
  hp.n_heads = kHeads;
  hp.n_kv_heads = kKvHeads;
  hp.head_dim = kHeadDim;
  hp.rope_n_ctx = 40960;
  hp.rms_eps = 1e-6f;
  hp.rope_theta = 1000000.0f;
  orlay_session session;
  orlay_bench::fix_free_processors(session);
  SessionGraph sg(session, lm.backends.backends, "bench");
  if (sg.begin(64 + 64 * kLayers, 64 * kLayers) != ORLAY_OK) {
    state.SkipWithError("graph context");
    return;
  }
  ggml_context* ctx = sg.ctx();
  const int32_t n_kv = kCached + 1;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kHidden, 1);
  ggml_tensor* mask = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_kv);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_tensor* row = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
  for (ggml_tensor* t : {x, mask, pos, row}) ggml_set_input(t);
  ggml_tensor* cur = x;
  // Each layer's output is the next one's input, and `l` picks both the weights and the cache
  // layer. A NULL from block_step ends the loop and is reported below.
  for (int32_t l = 0; l < kLayers && cur != nullptr; ++l) {
    cur = block_step(ctx, sg.graph(), cur, lm.layers[static_cast<size_t>(l)], hp, lm.cache, l, n_kv, mask, pos, row,
                     true);
  }
  if (cur == nullptr) {
    state.SkipWithError("block_step refused the shape");
    return;
  }
  // Marking the result as an output keeps the allocator from reusing its memory.
  ggml_set_output(cur);
  // Only the last layer's output has to be added here, because block_step has already put the
  // cache writes into the graph.
  sg.expand(cur);
  if (sg.alloc("bench step") != ORLAY_OK) {
    state.SkipWithError("graph allocation");
    return;
  }
  // Inputs are uploaded before every compute, as a decode loop does: the
  // allocator may reuse their memory within the graph.
  std::vector<float> xv(kHidden, 0.1f);
  // The mask is added to the scores, and the F16 bit pattern 0 is 0.0, so every one of the 1001
  // positions is open.
  const std::vector<uint16_t> open(static_cast<size_t>(n_kv), 0);
  // Every iteration uses position 1000 and overwrites the same cache row, so the amount of work
  // stays constant.
  const int32_t p = kCached;
  const auto step = [&] {
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ggml_backend_tensor_set(mask, open.data(), 0, open.size() * sizeof(uint16_t));
    // A refused upload stops the step before anything is computed.
    return upload_positions(pos, row, &p, 1, kCtx) && sg.compute(threads) == ORLAY_OK;
  };
  if (!step()) {  // warm-up
    state.SkipWithError("compute");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError("compute");
      break;
    }
  }
  // The divisor is at least 1, so an early stop cannot divide by zero.
  const double step_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  session_pause_threads(session);
  state.counters["MB_per_step"] = static_cast<double>(lm.step_bytes()) / 1e6;
  state.counters["bound_ms"] = bound_s * 1e3;
  // A value of 1 means the step took as long as reading its bytes once; 60 ms over a bound of 50
  // ms gives 1.2.
  state.counters["ratio"] = step_s / bound_s;
  state.counters["threads_used"] = session.last_graph_threads;
  state.counters["cpu_share"] = session.graph_threads.many_share(graph_kind(sg.graph()).key);
  state.counters["load1"] = orlay_bench::load_average();
  state.SetLabel(std::string(ggml_type_name(type)) + ", " + std::to_string(threads) + " threads");
}

// Two types at four thread counts make eight runs. Wall time is used because the work is spread
// over several threads, which the calling thread's CPU time would not show.
BENCHMARK(BM_DecodeStep)
    ->ArgsProduct({{GGML_TYPE_F16, GGML_TYPE_Q8_0}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
