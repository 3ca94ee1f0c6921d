// The decoder half of the batched road: the batched cache, the cross keys
// and values of every utterance and the greedy decode of all of them together
// on batched step graphs.
#include <algorithm>
#include <limits>
#include <vector>

#include "core/log.h"
#include "decode/batch_drivers.h"
#include "encdec/encdec_session.h"
#include "session/session_graph.h"
#include "threads/parallel_for.h"

namespace orlay::encdec {

namespace {

// Added to an attention score ahead of the softmax, this value gives the masked frame a weight of
// zero.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// What each step graph build needs, gathered once by decode_batch. The members s, kv and a are
// references to the caller's objects and enc_out is a plain pointer, so a Batch must not outlive
// that call. The cross mask stays here in host memory because each newly built step graph needs it
// uploaded again.
struct Batch {
  orlay_session& s;
  KvCache& kv;
  ggml_tensor** enc_out;
  const BatchDecodeArgs& a;
  int32_t n = 0;
  int32_t t_max = 0;
  std::vector<ggml_fp16_t> cross_mask;
};

// Builds and allocates the step graph for one window size and hands its input tensors to the
// decode loop through `io`. It computes nothing itself, and `io` is filled only when each earlier
// step has succeeded.
orlay_status batch_step(Batch& b, int32_t window, EncDecStepIO& io) {
  orlay_session& s = b.s;
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(b.a.layers, size_t{16} << 20), b.enc_out)) return ORLAY_ERR_OUT_OF_MEMORY;
  const StepGraph g = build_step_graph_batched(s.compute_ctx, b.a.view, b.kv, window, b.t_max, b.n, b.a.flash);
  if (g.graph == nullptr || g.argmax == nullptr) return ORLAY_ERR_GGUF_LOAD;
  SessionGraph sg(s, *b.a.backends, b.a.who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  // A new graph's input holds no data yet, so the mask goes in after allocation. Its n * t_max
  // values fill the [t_max, 1, 1, n] tensor exactly.
  ggml_backend_tensor_set(g.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  io.token_ids = g.token_id;
  io.pos_ids = g.pos_id;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.argmax = g.argmax;
  io.graph = g.graph;
  io.sched = s.sched;
  return ORLAY_OK;
}

}  // namespace

// The order is fixed: the cache first, then the cross keys and values written into it, then the
// cross mask, then the greedy loop that reads all three. An utterance whose `ok` is 0 keeps its
// slot, so one index fits `enc`, `t_enc`, `ok` and the batch dimension of the graphs.
orlay_status decode_batch(orlay_session& s, KvCache& kv, ggml_tensor** enc_out, const BatchDecodeArgs& a,
                          const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& t_enc,
                          const std::vector<uint8_t>& ok, std::vector<std::vector<int32_t>>& outputs,
                          std::vector<DecodeStop>& stops) {
  const int32_t n = static_cast<int32_t>(ok.size());
  int32_t t_max = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (ok[static_cast<size_t>(i)]) t_max = std::max(t_max, t_enc[static_cast<size_t>(i)]);
  }
  const int32_t width = a.view.width;
  // The length has to match exactly, because both batched graph builders refuse a cache whose
  // t_enc differs from t_max.
  const KvCacheAsk ask{{a.kv_cap, t_max, t_max, width, a.layers, n, a.cache_type}, CrossFit::kSameLength, true};
  if (!keep_or_remake(kv, ask, [&] {
        return kv_cache_init_batched(kv, a.primary, a.kv_cap, t_max, width, a.layers, n, a.cache_type, a.family);
      })) {
    engine_log(ORLAY_LOG_ERROR,
               "%s: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) "
               "\xE2\x80\x94 out of memory.",
               a.who, a.kv_cap, t_max, width, a.layers, n);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  Batch b{s, kv, enc_out, a, n, t_max, {}};

  // Cross keys and values of every utterance.
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(a.layers, size_t{8} << 20), enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: cross-KV compute context allocation failed \xE2\x80\x94 out of memory.", a.who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  {
    const DecoderGraph g = build_cross_kv_graph_batched(s.compute_ctx, a.view, kv, t_max, n);
    if (g.graph == nullptr) return ORLAY_ERR_GGUF_LOAD;
    SessionGraph sg(s, *a.backends, a.who);
    sg.adopt(g.graph);
    if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
    const size_t w = static_cast<size_t>(width);
    // Shorter utterances are padded with zero frames up to t_max. With width 4 and t_max 3,
    // utterance 1 starts at float 12. An enc[u] longer than width * t_max floats would run into
    // the next slot.
    std::vector<float> host(w * static_cast<size_t>(t_max) * static_cast<size_t>(n), 0.0f);
    for (int32_t i = 0; i < n; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (ok[u]) std::copy(enc[u].begin(), enc[u].end(), host.begin() + static_cast<std::ptrdiff_t>(u * w * t_max));
    }
    ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
    if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
    // Set only after the compute has succeeded, so a failed run does not mark the cross rows as
    // filled.
    kv.cross_ready = 1;
  }
  b.cross_mask.assign(static_cast<size_t>(n) * static_cast<size_t>(t_max), ggml_fp32_to_fp16(kNegInf));
  for (int32_t i = 0; i < n; ++i) {
    const size_t u = static_cast<size_t>(i);
    // The mask starts fully closed and each utterance opens its real frames. With t_max 5 and
    // t_enc 3, frames 0 to 2 become 0 and frames 3 and 4 stay at minus infinity. A failed
    // utterance still opens frame 0, since a softmax over a fully closed row gives NaN, not
    // weights.
    const int32_t open = std::min(t_max, ok[u] ? t_enc[u] : 1);
    for (int32_t k = 0; k < open; ++k) {
      b.cross_mask[u * static_cast<size_t>(t_max) + static_cast<size_t>(k)] = ggml_fp32_to_fp16(0.0f);
    }
  }
  // The first window is 64 rows, halved until it fits a smaller cache: a kv_cap of 50 gives 32,
  // and 20 gives 16. The step graph builder refuses a window larger than the cache.
  int32_t first_window = 64;
  if (a.kv_cap < 64) {
    while (first_window > a.kv_cap) first_window /= 2;
    if (first_window < 1) first_window = a.kv_cap;
  }
  if (const orlay_status st = session_set_threads(s, backend_thread_count(s.n_threads), a.who); st != ORLAY_OK) {
    return st;
  }
  BatchedDecodeArgs args;
  // The callback holds `b` by reference, so it must not be called once this function has returned.
  args.step = [&b](int32_t window, EncDecStepIO& io) { return batch_step(b, window, io); };
  args.prompt = a.prompt->data();
  // One prompt serves the whole batch. The pointer is borrowed from `a.prompt`, which must be set
  // and stay alive during the decode.
  args.n_prompt = static_cast<int32_t>(a.prompt->size());
  args.initial_window = first_window;
  args.step_budget = a.max_new;
  args.kv_capacity = a.kv_cap;
  args.end_token = a.end_token;
  args.n_batch = n;
  args.active = ok;
  return decode_batched_encdec(&s, args, outputs, stops);
}

}  // namespace orlay::encdec
