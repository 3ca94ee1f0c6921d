// The key/value cache: allocation, growth, release, the causal prefill mask
// and the upload of positions and cache rows.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "backend/teardown.h"
#include "causal_lm/causal_lm.h"
#include "core/log.h"
#include "ggml-alloc.h"

namespace orlay {
namespace {

constexpr uint16_t kF16Zero = 0x0000;
// Half-precision negative infinity: added to an attention score, it gives that column zero weight
// after the softmax.
constexpr uint16_t kF16MinusInf = 0xFC00;

struct InitNames {
  const char* who;
  const char* k;
  const char* v;
};

// Lays all layers and sequences out in one flat tensor each for keys and values. The result is
// assembled in a local and moved into `cache` only at the end, so a failure leaves the caller's
// cache as it was.
bool init_cache(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                int32_t n_layers, ggml_type type, int32_t n_seq, const InitNames& names) {
  if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
    engine_log(ORLAY_LOG_ERROR, "%s: unsupported kv_type=%d", names.who, static_cast<int>(type));
    return false;
  }
  // Element count of one tensor, refused before it could overflow.
  const int64_t dims[] = {n_ctx, n_kv_heads, head_dim, n_layers, n_seq};
  int64_t count = 1;
  bool sane = backend != nullptr;
  for (const int64_t d : dims) {
    // Testing d < 1 first keeps the division valid. The factor 4 is the size of an F32 element, so
    // the byte count fits in 64 bits as well as the element count.
    if (d < 1 || count > std::numeric_limits<int64_t>::max() / 4 / d) {
      sane = false;
      break;
    }
    count *= d;
  }
  if (!sane) {
    engine_log(ORLAY_LOG_ERROR, "%s: bad geometry (n_ctx=%d n_kv_heads=%d head_dim=%d n_layers=%d n_seq=%d)",
               names.who, n_ctx, n_kv_heads, head_dim, n_layers, n_seq);
    return false;
  }
  // Room for two tensor headers plus some slack; no_alloc is true because the data lives in the
  // backend buffer.
  const ggml_init_params params = {2 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: ggml_init failed", names.who);
    return false;
  }
  ggml_tensor* k = ggml_new_tensor_1d(ctx, type, count);
  ggml_tensor* v = ggml_new_tensor_1d(ctx, type, count);
  ggml_set_name(k, names.k);
  ggml_set_name(v, names.v);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buffer == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: buffer alloc failed", names.who);
    // Nothing owns the context yet, so it is freed by hand here.
    ggml_free(ctx);
    return false;
  }
  ggml_backend_buffer_clear(buffer, 0);
  ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_COMPUTE);
  KvCache made;
  made.k = k;
  made.v = v;
  made.ctx = ctx;
  made.buffer = buffer;
  made.n_ctx = n_ctx;
  made.n_past = 0;
  made.n_used = 0;
  made.n_seq = n_seq;
  // The assignment frees whatever `cache` held before, so the old and new buffers exist together
  // until this point.
  cache = std::move(made);
  return true;
}

}  // namespace

KvCache::KvCache(KvCache&& other) noexcept { *this = std::move(other); }

// Frees the target's own tensors before taking over the other's. The source keeps n_ctx and n_seq
// but loses its tensors and counts, so its destructor has nothing left to release. Without the
// self check, the cache would free the very tensors it is about to keep.
KvCache& KvCache::operator=(KvCache&& other) noexcept {
  if (this == &other) return *this;
  causal_lm::kv_free(*this);
  k = std::exchange(other.k, nullptr);
  v = std::exchange(other.v, nullptr);
  ctx = std::exchange(other.ctx, nullptr);
  buffer = std::exchange(other.buffer, nullptr);
  n_ctx = other.n_ctx;
  n_past = std::exchange(other.n_past, 0);
  n_used = std::exchange(other.n_used, 0);
  n_seq = other.n_seq;
  return *this;
}

KvCache::~KvCache() { causal_lm::kv_free(*this); }

namespace causal_lm {

ggml_type kv_element_type(int32_t session_kv_type) {
  // Any value other than 1 selects F16.
  return session_kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

bool kv_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers, ggml_type type) {
  return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, type, 1,
                    {"causal_lm kv_init", "kv_self_k", "kv_self_v"});
}

bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                     int32_t n_layers, ggml_type type, int32_t n_seq) {
  if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, type);
  return init_cache(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, type, n_seq,
                    {"causal_lm kv_init_batched", "kv_self_k_batched", "kv_self_v_batched"});
}

// Rounds a request up to 1024, 2048 or a multiple of 4096, then caps it at `limit`: 1500 gives
// 2048, and 5000 gives 8192, or 6000 under a limit of 6000. The result can be smaller than the
// request, so callers still have to check that it suffices.
int32_t kv_capacity(int32_t request, int32_t limit) {
  if (limit < 1) return 0;
  int64_t size = 0;
  if (request > 4096) {
    // Widened first, because adding 4095 to a request near the 32-bit maximum would overflow.
    size = (static_cast<int64_t>(request) + 4095) / 4096 * 4096;
  } else {
    size = request <= 1024 ? 1024 : request <= 2048 ? 2048 : 4096;
  }
  return static_cast<int32_t>(std::min<int64_t>(size, limit));
}

// Allocates a larger cache and copies the filled positions layer by layer. A single block copy
// would not do, since each layer starts at layer * n_ctx * row and that stride changes with n_ctx.
// On failure the old cache stays in place.
bool kv_grow(KvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_kv_heads, int32_t head_dim,
             int32_t n_layers) {
  if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != 1 || new_n_ctx <= cache.n_ctx) return false;
  const int64_t row = static_cast<int64_t>(n_kv_heads) * head_dim;
  // The passed geometry has to match the existing tensor, as the copy offsets below are derived
  // from it.
  if (row < 1 || n_layers < 1 || ggml_nelements(cache.k) != static_cast<int64_t>(n_layers) * cache.n_ctx * row) {
    engine_log(ORLAY_LOG_ERROR, "causal_lm kv_grow: the cache does not hold %d layers of %d x %d values per position",
               n_layers, n_kv_heads, head_dim);
    return false;
  }
  KvCache grown;
  if (!kv_init(grown, backend, new_n_ctx, n_kv_heads, head_dim, n_layers, cache.k->type)) return false;
  // Clamped so that a negative n_past copies nothing and one beyond n_ctx copies no more than a
  // layer holds.
  const int64_t kept = std::min<int64_t>(cache.n_ctx, std::max(cache.n_past, 0));
  const size_t bytes = ggml_row_size(cache.k->type, kept * row);
  if (bytes > 0) {
    std::vector<uint8_t> staging(bytes);
    ggml_tensor* const pairs[2][2] = {{cache.k, grown.k}, {cache.v, grown.v}};
    for (const auto& pair : pairs) {
      for (int32_t layer = 0; layer < n_layers; ++layer) {
        // With row 512 and growth from 1024 to 2048 positions, layer 1 moves from element 524288
        // to element 1048576.
        const size_t from = ggml_row_size(cache.k->type, static_cast<int64_t>(layer) * cache.n_ctx * row);
        const size_t to = ggml_row_size(cache.k->type, static_cast<int64_t>(layer) * new_n_ctx * row);
        ggml_backend_tensor_get(pair[0], staging.data(), from, bytes);
        ggml_backend_tensor_set(pair[1], staging.data(), to, bytes);
      }
    }
  }
  // kv_init set both counts to zero, so they are carried over before the swap.
  grown.n_past = cache.n_past;
  grown.n_used = cache.n_used;
  // The old tensors are freed here; a graph built on them must be rebuilt before it is used again.
  cache = std::move(grown);
  return true;
}

// Clearing the pointers lets the destructor run after an explicit free without releasing the
// context twice. n_ctx and n_seq keep their values, so k and v, not n_ctx, tell whether the cache
// is allocated.
void kv_free(KvCache& cache) noexcept {
  buffer_free_guarded(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache.buffer = nullptr;
  cache.ctx = nullptr;
  cache.k = nullptr;
  cache.v = nullptr;
  cache.n_past = 0;
  cache.n_used = 0;
}

// Writes T rows of max_n_kv columns, where row r sees the past, the earlier chunk tokens and
// itself. With max_n_kv 6, T 2 and n_past 3, row 0 opens columns 0 to 3 and row 1 columns 0 to 4.
// Bad geometry is logged and leaves the mask unwritten, with no status for the caller.
void build_prefill_mask(uint16_t* mask, int32_t max_n_kv, int32_t T, int32_t n_past) {
  if (mask == nullptr || max_n_kv <= 0 || T <= 0 || n_past < 0 ||
      static_cast<int64_t>(max_n_kv) < static_cast<int64_t>(T) + n_past) {
    engine_log(ORLAY_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, T,
               n_past);
    return;
  }
  for (int32_t r = 0; r < T; ++r) {
    uint16_t* row = mask + static_cast<size_t>(r) * static_cast<size_t>(max_n_kv);
    // At most n_past + T, which the check above keeps within max_n_kv, so neither fill leaves its
    // row.
    const int32_t open = n_past + r + 1;
    std::fill(row, row + open, kF16Zero);
    std::fill(row + open, row + max_n_kv, kF16MinusInf);
  }
}

// Sends one list of values to either or both tensors; a null tensor is skipped.
bool upload_positions(ggml_tensor* positions, ggml_tensor* rows, const int32_t* values, int64_t count,
                      int32_t n_ctx) {
  const auto fits = [count](const ggml_tensor* t, ggml_type type) {
    // A view counts as allocated when its source tensor has a buffer.
    return t == nullptr || (t->type == type && ggml_nelements(t) == count && ggml_is_contiguous(t) &&
                            (t->buffer != nullptr || (t->view_src != nullptr && t->view_src->buffer != nullptr)));
  };
  if (count < 1 || values == nullptr || !fits(positions, GGML_TYPE_I32) || !fits(rows, GGML_TYPE_I64)) {
    engine_log(ORLAY_LOG_ERROR, "causal_lm: positions or rows tensors do not hold %lld allocated values",
               static_cast<long long>(count));
    return false;
  }
  // All values are checked before the first upload, so a bad one leaves both tensors unchanged.
  for (int64_t i = 0; i < count; ++i) {
    if (values[i] < 0 || values[i] >= n_ctx) {
      engine_log(ORLAY_LOG_ERROR, "causal_lm: position %d at %lld is outside the cache (n_ctx=%d)", values[i],
                 static_cast<long long>(i), n_ctx);
      return false;
    }
  }
  if (positions != nullptr) {
    ggml_backend_tensor_set(positions, values, 0, static_cast<size_t>(count) * sizeof(int32_t));
  }
  if (rows != nullptr) {
    // Rows are I64, so the 32-bit values are widened into a host copy first.
    std::vector<int64_t> wide(values, values + count);
    ggml_backend_tensor_set(rows, wide.data(), 0, wide.size() * sizeof(int64_t));
  }
  return true;
}

}  // namespace causal_lm
}  // namespace orlay
