// Shape checks and small graph pieces shared by the block sources.
#pragma once

#include <cstdint>

#include "core/packed_product.h"
#include "ggml.h"

namespace orlay::conformer::internal {

// A present tensor of exactly `n` values.
inline bool has_values(const ggml_tensor* t, int64_t n) { return t && ggml_nelements(t) == n; }
// Absent, or exactly `n` values.
inline bool optional_values(const ggml_tensor* t, int64_t n) { return !t || ggml_nelements(t) == n; }
// A present weight usable as W · x with x of `in` rows, giving `out` rows.
inline bool is_linear(const ggml_tensor* w, int64_t in, int64_t out) {
  return w && w->ne[0] == in && w->ne[1] == out && w->ne[2] == 1 && w->ne[3] == 1;
}

// W · x + b (b optional); an F16 weight accumulates in F32 when `f32_acc`.
inline ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* b, bool f32_acc = false) {
  if (packed_product_applies(w, x)) return packed_product(ctx, w, x, b);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (f32_acc && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return b ? ggml_add(ctx, y, b) : y;
}

inline long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace orlay::conformer::internal

namespace orlay::conformer {
struct ConformerBlockWeights;
struct ConformerBlockOptions;
}  // namespace orlay::conformer

namespace orlay::conformer::internal {

// The checks each block runs before adding an operation; each logs its
// refusal. conformer::block runs all of them first, so a refused layer adds
// nothing to the caller's graphs.
bool ff_fits(const char* who, int64_t d, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1,
             ggml_tensor* w2, ggml_tensor* b2);
// x-independent attention geometry: T_q query frames, T_kv key frames, B.
bool attention_fits(const ConformerBlockWeights& w, const ConformerBlockOptions& opt, int64_t t_q, int64_t t_kv,
                    int64_t b, bool rectangular, const ggml_tensor* pos_emb);
// Frames the conv module yields from T input frames; 0 after a logged refusal.
int64_t conv_module_frames(const ConformerBlockWeights& w, const ConformerBlockOptions& opt, int64_t t, int64_t b);

}  // namespace orlay::conformer::internal
