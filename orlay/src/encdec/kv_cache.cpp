// The shared decoder cache, its keep-or-remake rule and the compute context.
#include "encdec/kv_cache.h"

#include <string>

#include "backend/teardown.h"
#include "core/log.h"

namespace orlay::encdec {

namespace {

// Holds a decoder's self and cross keys and values as four flat tensors in one backend buffer, and
// decides whether an existing set can serve the next run. The init functions pack their arguments
// into a shape, kv_cache_make builds it, and make_cache turns the fault code into a log line and a
// bool. keep_or_remake asks kv_cache_fits first: a match has its counters reset, a mismatch is
// freed before the caller's make runs. The compute context is separate from the cache, so
// replacing it leaves the cached rows alone.
void name(ggml_tensor* t, const char* base, const char* suffix) {
  ggml_set_name(t, (std::string(base) + suffix).c_str());
}

}  // namespace

KvCacheFault kv_cache_make(KvCache& cache, ggml_backend_t backend, const KvCacheShape& shape, const char* suffix) {
  if (shape.type != 0 && shape.type != 1) return KvCacheFault::kType;
  const int32_t capacity = shape.t_enc_capacity;
  if (backend == nullptr || shape.n_ctx < 1 || shape.t_enc < 1 || capacity < shape.t_enc || shape.width < 1 ||
      shape.layers < 1 || shape.n_seq < 1) {
    return KvCacheFault::kShape;
  }
  // Freed only once the shape has passed, and before the new allocation, so the old and new
  // buffers are not held together.
  kv_cache_free(cache);
  // The context holds metadata alone (no_alloc is true): room for four tensor headers and a little
  // slack. The data comes from the backend buffer below.
  const ggml_init_params params = {4 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(params);
  if (cache.ctx == nullptr) return KvCacheFault::kContext;
  const ggml_type t = shape.type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  // Widened to 64 bits before multiplying, so large shapes do not overflow. Width 1024, 8 layers
  // and 1 sequence give 8192 elements per position; with n_ctx 448 each self tensor has 3670016.
  const int64_t rows = int64_t{shape.width} * shape.layers * shape.n_seq;
  cache.self_k = ggml_new_tensor_1d(cache.ctx, t, int64_t{shape.n_ctx} * rows);
  cache.self_v = ggml_new_tensor_1d(cache.ctx, t, int64_t{shape.n_ctx} * rows);
  cache.cross_k = ggml_new_tensor_1d(cache.ctx, t, int64_t{capacity} * rows);
  cache.cross_v = ggml_new_tensor_1d(cache.ctx, t, int64_t{capacity} * rows);
  name(cache.self_k, "kv_self_k", suffix);
  name(cache.self_v, "kv_self_v", suffix);
  name(cache.cross_k, "kv_cross_k", suffix);
  name(cache.cross_v, "kv_cross_v", suffix);
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    // Drops the context as well, so a failed allocation leaves no tensors without memory behind
    // them.
    kv_cache_free(cache);
    return KvCacheFault::kBuffer;
  }
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = shape.n_ctx;
  cache.t_enc = shape.t_enc;
  cache.t_enc_capacity = capacity;
  cache.n_seq = shape.n_seq;
  cache.n_past = cache.n_used = 0;
  cache.cross_ready = 0;
  return KvCacheFault::kNone;
}

void kv_cache_free(KvCache& cache) {
  if (cache.buffer != nullptr) buffer_free_guarded(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  // Null pointers make a second call harmless, and a null buffer is what kv_cache_fits reads as no
  // cache.
  cache.buffer = nullptr;
  cache.ctx = nullptr;
  cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
  cache.n_past = cache.n_used = 0;
  cache.cross_ready = 0;
  cache.n_seq = 1;
}

namespace {

bool make_cache(KvCache& cache, ggml_backend_t backend, const KvCacheShape& shape, const char* who) {
  const bool batched = shape.n_seq > 1;
  switch (kv_cache_make(cache, backend, shape)) {
    case KvCacheFault::kNone:
      break;
    case KvCacheFault::kType:
      if (batched) {
        engine_log(ORLAY_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", who);
      } else {
        engine_log(ORLAY_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", who, shape.type);
      }
      return false;
    case KvCacheFault::kShape:
      return false;
    case KvCacheFault::kContext:
      if (!batched) engine_log(ORLAY_LOG_ERROR, "%s kv_cache: ggml_init failed", who);
      return false;
    case KvCacheFault::kBuffer:
      if (!batched) engine_log(ORLAY_LOG_ERROR, "%s kv_cache: buffer alloc failed", who);
      return false;
  }
  if (!batched) {
    // Keys and values have equal sizes, so each pair is one tensor doubled. In F16, 448 self and
    // 512 cross positions of 8192 elements take 2 x 7 and 2 x 8 MB, logged as 30.0.
    const size_t bytes = ggml_nbytes(cache.self_k) * 2 + ggml_nbytes(cache.cross_k) * 2;
    engine_log(ORLAY_LOG_INFO,
               "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", who,
               static_cast<double>(bytes) / 1048576.0, ggml_type_name(cache.self_k->type), shape.n_ctx,
               shape.layers, shape.t_enc, shape.layers);
  }
  return true;
}

}  // namespace

bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                   int32_t layers, int32_t type, const char* who) {
  return make_cache(cache, backend, {n_ctx, t_enc, t_enc, width, layers, 1, type}, who);
}

bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                           int32_t layers, int32_t n, int32_t type, const char* who) {
  // A count of zero or less is also treated as one sequence, and takes the single form's log
  // lines.
  if (n <= 1) return kv_cache_init(cache, backend, n_ctx, t_enc, width, layers, type, who);
  return make_cache(cache, backend, {n_ctx, t_enc, t_enc, width, layers, n, type}, who);
}

bool kv_cache_fits(const KvCache& cache, const KvCacheAsk& ask) {
  const KvCacheShape& s = ask.shape;
  if (cache.buffer == nullptr || cache.self_k == nullptr || cache.n_seq != s.n_seq || cache.n_ctx != s.n_ctx) {
    return false;
  }
  // Any type but 1 maps to F32 here, so the range check below is needed to refuse an unknown type
  // against an F32 cache.
  const ggml_type type = s.type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  if ((s.type != 0 && s.type != 1) || cache.self_k->type != type ||
      ggml_nelements(cache.self_k) != int64_t{s.n_ctx} * s.width * s.layers * s.n_seq) {
    return false;
  }
  switch (ask.fit) {
    case CrossFit::kSameLength:
      return cache.t_enc == s.t_enc && cache.t_enc_capacity == s.t_enc_capacity;
    case CrossFit::kSameCapacity:
      return cache.t_enc_capacity == s.t_enc_capacity;
    case CrossFit::kRoom:
      // A cache with 1500 reserved rows serves an ask for 900 here, while kSameCapacity would want
      // exactly the asked reserve.
      return cache.t_enc_capacity >= s.t_enc;
  }
  return false;
}

bool keep_or_remake(KvCache& cache, const KvCacheAsk& ask, const std::function<bool()>& make) {
  if (kv_cache_fits(cache, ask)) {
    if (ask.clear) ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = cache.n_used = 0;
    cache.cross_ready = 0;
    // Only the length in use changes. t_enc_capacity stays, because it is the stride at which the
    // kept tensors' cross rows lie.
    cache.t_enc = ask.shape.t_enc;
    return true;
  }
  // make can fail before it frees anything, as on a bad shape, so freeing here ensures that a
  // false return leaves no stale cache.
  kv_cache_free(cache);
  return make();
}

bool ensure_compute_ctx(SessionCore& session, size_t bytes, ggml_tensor** enc_out) {
  // The old encoder output lives in the context about to be replaced, so the pointer would dangle.
  if (enc_out != nullptr) *enc_out = nullptr;
  if (session.sched != nullptr) ggml_backend_sched_reset(session.sched);
  // The size is passed in whole MiB, rounded up: 8 MiB plus one byte asks for 9.
  return session_recreate_compute(&session, (bytes + (size_t{1} << 20) - 1) >> 20) == ORLAY_OK &&
         session.compute_ctx != nullptr;
}

}  // namespace orlay::encdec
