// The decoder key/value cache of the encoder-decoder families (cohere,
// canary, whisper, moonshine, moonshine_streaming), the rule that keeps it
// from one run to the next or makes it anew, and the compute context their
// graphs are built in. Each family keeps its own sizes and log lines in its
// init functions; the record and the rule are shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ggml-backend.h"
#include "ggml.h"
#include "session/session_core.h"

namespace orlay::encdec {

// Self rows of layer l, position p at element (l * n_ctx + p) * width
// ((l * n_seq + s) * n_ctx + p in the batched form); cross rows at
// (l * C + p) * width ((l * n_seq + s) * C + p), C = t_enc_capacity.
struct KvCache {
  ggml_tensor* self_k = nullptr;  // "kv_self_k": n_ctx x width x layers (x n_seq)
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;  // "kv_cross_k": t_enc_capacity x width x layers (x n_seq)
  ggml_tensor* cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;  // NULL: no cache
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_used = 0;
  int32_t t_enc = 0;           // the encoder length the cross rows hold
  int32_t t_enc_capacity = 0;  // cross rows reserved per layer and sequence (>= t_enc)
  int32_t n_seq = 1;
  uint8_t cross_ready = 0;
};

// The shape a cache is made with or asked for.
struct KvCacheShape {
  int32_t n_ctx = 0;
  int32_t t_enc = 0;
  int32_t t_enc_capacity = 0;  // cross rows reserved per layer and sequence (>= t_enc)
  int32_t width = 0;
  int32_t layers = 0;
  int32_t n_seq = 1;
  int32_t type = 0;  // 0 F32, 1 F16
};

// What kv_cache_make could not do; the family logs its own line for it.
enum class KvCacheFault : uint8_t {
  kNone = 0,
  kType,     // neither F32 nor F16
  kShape,    // no back end, an extent below 1 or fewer cross rows than t_enc
  kContext,  // ggml_init failed
  kBuffer,   // the back end could not allocate the buffer
};

// Makes the four tensors of `shape` in one zeroed buffer on `backend`, their
// names ending in `suffix`. What the cache held is freed first; a bad type or
// shape leaves the cache as it was.
KvCacheFault kv_cache_make(KvCache& cache, ggml_backend_t backend, const KvCacheShape& shape,
                           const char* suffix = "");
// Frees the buffer and context; n_ctx, t_enc and t_enc_capacity keep their
// values.
void kv_cache_free(KvCache& cache);

// Cohere's and canary's cache: exactly t_enc cross rows; `who` names the
// family in the log lines (the single form's size on success, its failures;
// the batched form says only a bad type).
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                   int32_t layers, int32_t type, const char* who);
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                           int32_t layers, int32_t n, int32_t type, const char* who);

// How a kept cache's cross rows must match the asked ones.
enum class CrossFit : uint8_t {
  kSameLength,    // the same encoder length and reserved rows
  kSameCapacity,  // the same reserved rows (t_enc_capacity), any length within them
  kRoom,          // at least t_enc reserved rows
};

// What a run asks of the session's cache.
struct KvCacheAsk {
  KvCacheShape shape;
  CrossFit fit = CrossFit::kSameLength;
  bool clear = false;  // a kept cache is zeroed (the batched roads)
};

// A cache that is made, of the asked context, sequences, type and width x
// layers, whose cross rows fit the ask.
bool kv_cache_fits(const KvCache& cache, const KvCacheAsk& ask);
// Keeps the cache when it fits the ask, readied for a new run (no positions,
// no cross rows, t_enc as asked; zeroed when `clear`); else frees it and
// calls `make`, the family's own init with its lines. False: `make` failed
// and the cache is not made.
bool keep_or_remake(KvCache& cache, const KvCacheAsk& ask, const std::function<bool()>& make);

// Replaces the session's compute context with a new metadata-only one of
// `bytes` bytes (never reused) and clears `enc_out` when given.
bool ensure_compute_ctx(SessionCore& session, size_t bytes, ggml_tensor** enc_out = nullptr);

}  // namespace orlay::encdec
