// Block-local Shaw attention: the graph and its two host builders.
#include "conformer/shaw_block_attn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "conformer/internal/shapes.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"

namespace orlay::granite_conformer {

using conformer::internal::has_values;
using conformer::internal::is_linear;
using conformer::internal::ll;
using conformer::internal::optional_values;

namespace {

constexpr const char* kWho = "granite_conformer::shaw_block_attn";

bool is_f32_shape(const ggml_tensor* t, int64_t n0, int64_t n1, int64_t n2) {
  return t && t->type == GGML_TYPE_F32 && t->ne[0] == n0 && t->ne[1] == n1 && t->ne[2] == n2 && t->ne[3] == 1;
}

// Everything the graph relies on, checked before the first operation.
bool fits(const ggml_tensor* x, const ggml_tensor* zero_pad, const ggml_tensor* mask, const ShawAttnWeights& w,
          int64_t h, int64_t hd, int64_t c, int64_t n_blocks, int64_t t_enc, const ggml_tensor* pos_rows) {
  if (h < 1 || hd < 1 || c < 1 || n_blocks < 1 || t_enc < 1 || c * n_blocks < t_enc) {
    engine_log(ORLAY_LOG_ERROR,
               "%s: invalid geometry (heads %lld, head_dim %lld, context %lld, blocks %lld, T_enc %lld)", kWho, ll(h),
               ll(hd), ll(c), ll(n_blocks), ll(t_enc));
    return false;
  }
  if (x->type != GGML_TYPE_F32 || x->ne[1] != t_enc || x->ne[3] != 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: input [%lld, %lld, %lld] does not hold T_enc=%lld frames", kWho, ll(x->ne[0]),
               ll(x->ne[1]), ll(x->ne[2]), ll(t_enc));
    return false;
  }
  const int64_t hidden = x->ne[0];
  const int64_t b = x->ne[2];
  const int64_t d = h * hd;
  const int64_t hidden_out = w.out ? w.out->ne[1] : 0;
  if (!has_values(w.norm_weight, hidden) || !optional_values(w.norm_bias, hidden) || !is_linear(w.q, hidden, d) ||
      !is_linear(w.kv, hidden, 2 * d) || !w.rel_pos_emb || w.rel_pos_emb->ne[0] != hd || w.rel_pos_emb->ne[1] < 1 ||
      w.rel_pos_emb->ne[2] != 1 || w.rel_pos_emb->ne[3] != 1 || !is_linear(w.out, d, hidden_out) ||
      !optional_values(w.out_bias, hidden_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: weights do not fit hidden %lld, %lld heads of %lld", kWho, ll(hidden), ll(h),
               ll(hd));
    return false;
  }
  if (!pos_rows || pos_rows->type != GGML_TYPE_I32 || ggml_nelements(pos_rows) != 2 * c - 1 ||
      pos_rows->ne[0] != 2 * c - 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: pos_rows must be I32 [%lld]", kWho, ll(2 * c - 1));
    return false;
  }
  if (!is_f32_shape(mask, c, c, n_blocks * b)) {
    engine_log(ORLAY_LOG_ERROR, "%s: block mask must be F32 [%lld, %lld, %lld]", kWho, ll(c), ll(c),
               ll(n_blocks * b));
    return false;
  }
  const int64_t t_pad = c * n_blocks;
  if (t_pad > t_enc) {
    if (zero_pad == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s: zero_pad is null but T_pad > T_enc", kWho);
      return false;
    }
    if (!is_f32_shape(zero_pad, hidden, t_pad - t_enc, b)) {
      engine_log(ORLAY_LOG_ERROR, "%s: zero_pad must be F32 [%lld, %lld, %lld]", kWho, ll(hidden), ll(t_pad - t_enc),
                 ll(b));
      return false;
    }
  }
  return true;
}

// x copied into the leading corner of a tensor of shape ne filled with
// `fill`: whole rows move where x's rows are contiguous, where ggml's pad
// kernel tests every value's place.
ggml_tensor* placed(ggml_context* ctx, ggml_tensor* x, const int64_t (&ne)[4], float fill) {
  ggml_tensor* z = ggml_fill_inplace(ctx, ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne), fill);
  ggml_tensor* head = ggml_view_4d(ctx, z, x->ne[0], x->ne[1], x->ne[2], x->ne[3], z->nb[1], z->nb[2], z->nb[3], 0);
  return ggml_view_4d(ctx, ggml_cpy(ctx, x, head), ne[0], ne[1], ne[2], ne[3], z->nb[1], z->nb[2], z->nb[3], 0);
}

// Frames [D, T_pad, B] (rows may be strided) as [hd, c, H, n_blocks · B].
ggml_tensor* block_view(ggml_context* ctx, ggml_tensor* y, int64_t hd, int64_t h, int64_t c, int64_t blocks) {
  const size_t es = ggml_element_size(y);
  ggml_tensor* r = ggml_view_4d(ctx, y, hd, h, c, blocks, static_cast<size_t>(hd) * es, y->nb[1],
                                static_cast<size_t>(c) * y->nb[1], 0);
  return ggml_permute(ctx, r, 0, 2, 1, 3);
}

}  // namespace

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* block_mask,
                             const ShawAttnWeights& w, int32_t n_heads, int32_t head_dim, int32_t context_size,
                             int32_t n_blocks, int32_t t_enc, float eps, ggml_tensor* pos_rows) {
  if (!ctx || !x) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing context or input", kWho);
    return nullptr;
  }
  const int64_t h = n_heads, hd = head_dim, c = context_size, nb = n_blocks, t = t_enc;
  if (!fits(x, zero_pad, block_mask, w, h, hd, c, nb, t, pos_rows)) return nullptr;
  const int64_t b = x->ne[2];
  const int64_t d = h * hd;
  const int64_t t_pad = c * nb;
  const int64_t blocks = nb * b;

  ggml_tensor* in = ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_weight);
  if (w.norm_bias) in = ggml_add(ctx, in, w.norm_bias);
  if (t_pad > t) in = ggml_concat(ctx, in, zero_pad, 1);

  ggml_tensor* q = packed_product(ctx, w.q, in);    // [D, T_pad, B]
  ggml_tensor* kv = packed_product(ctx, w.kv, in);  // [2D, T_pad, B]
  const size_t half = static_cast<size_t>(d) * ggml_element_size(kv);
  ggml_tensor* k = ggml_view_3d(ctx, kv, d, t_pad, b, kv->nb[1], kv->nb[2], 0);
  ggml_tensor* v = ggml_view_3d(ctx, kv, d, t_pad, b, kv->nb[1], kv->nb[2], half);
  // The keys of a block padded with zero frames to a multiple of 16, so the
  // product with the values runs tiled; the mask sets their scores to -inf,
  // so their weights are 0.
  const int64_t keys = vector_multiple(c);
  // q [hd, c, H, blocks]; k [hd, keys, H, blocks] and the values, transposed,
  // [keys, hd, H, blocks], each one copy into zeros.
  q = ggml_cont(ctx, block_view(ctx, q, hd, h, c, blocks));
  k = placed(ctx, block_view(ctx, k, hd, h, c, blocks), {hd, keys, h, blocks}, 0.0f);
  ggml_tensor* v_t =
      placed(ctx, ggml_permute(ctx, block_view(ctx, v, hd, h, c, blocks), 1, 0, 2, 3), {keys, hd, h, blocks}, 0.0f);

  // Content scores S(j, i) = k_j · q_i: [keys, c queries, H, blocks].
  ggml_tensor* scores = short_product(ctx, k, q);
  // Position scores P(r, i) = q_i · E[pos_rows[r]] over the 2c - 1
  // distances, zero rows added up to a multiple of 16 so the product runs
  // tiled; read shifted in place as R(j, i) = P(j - i + c - 1, i). For the
  // padded keys j >= c that reads neighbouring finite values inside the
  // head, masked below.
  ggml_tensor* rows = ggml_get_rows(ctx, w.rel_pos_emb, pos_rows);  // [hd, 2c - 1]
  const int64_t distances = 2 * c - 1;
  // At least keys + 1 rows, so that the shifted view, read as contiguous,
  // still fits the product.
  const int64_t padded = std::max(vector_multiple(distances), keys + kVectorFloats);
  if (padded > distances) rows = ggml_pad(ctx, rows, 0, static_cast<int>(padded - distances), 0, 0);
  ggml_tensor* pos = short_product(ctx, rows, q);  // [padded, c, H, blocks]
  const size_t es = ggml_element_size(pos);
  pos = ggml_view_4d(ctx, pos, keys, c, h, blocks, pos->nb[1] - es, pos->nb[2], pos->nb[3],
                     static_cast<size_t>(c - 1) * es);
  scores = ggml_add(ctx, scores, pos);
  // The block mask, the padded keys -inf.
  ggml_tensor* mask = ggml_reshape_4d(ctx, block_mask, c, c, 1, blocks);
  if (keys > c) mask = placed(ctx, mask, {keys, c, 1, blocks}, -std::numeric_limits<float>::infinity());
  ggml_tensor* probs =
      ggml_soft_max_ext(ctx, scores, mask, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);

  // out(i) = Σ_j p(j, i) v_j: [hd, c, H, blocks] -> [D, T_pad, B], heads concatenated.
  ggml_tensor* out = ggml_mul_mat(ctx, v_t, probs);
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, H, c, blocks]
  out = ggml_reshape_3d(ctx, out, d, t_pad, b);
  // The projection reads the first T_enc frames in place.
  if (t_pad > t) out = ggml_view_3d(ctx, out, d, t, b, out->nb[1], out->nb[2], 0);

  out = packed_product(ctx, w.out, out);
  return w.out_bias ? ggml_add(ctx, out, w.out_bias) : out;
}

std::vector<int32_t> build_pos_rows(int32_t context_size, int32_t max_pos_emb) {
  std::vector<int32_t> rows;
  if (context_size < 1) return rows;
  const int32_t c = context_size;
  rows.resize(static_cast<size_t>(2 * c - 1));
  for (int32_t j = 0; j < 2 * c - 1; ++j) rows[static_cast<size_t>(j)] = max_pos_emb + std::clamp(c - 1 - j, -c, c);
  return rows;
}

std::vector<float> build_last_block_mask(int32_t context_size, int32_t valid) {
  std::vector<float> mask;
  if (context_size < 1) return mask;
  const int32_t c = context_size;
  mask.assign(static_cast<size_t>(c) * static_cast<size_t>(c), 0.0f);
  if (valid <= 0 || valid >= c) return mask;
  for (int32_t i = 0; i < c; ++i) {
    for (int32_t j = valid; j < c; ++j) {
      mask[static_cast<size_t>(i) * static_cast<size_t>(c) + static_cast<size_t>(j)] =
          -std::numeric_limits<float>::infinity();
    }
  }
  return mask;
}

}  // namespace orlay::granite_conformer
