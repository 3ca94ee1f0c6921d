// Relative-position multi-head attention with the per-head biases u and v:
// square, rectangular (caches), banded, flash with the pre-scaled F16 bias,
// and windowed chunks.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "core/host_attention.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"

namespace orlay::conformer {

using internal::has_values;
using internal::is_linear;
using internal::linear;
using internal::ll;
using internal::optional_values;

namespace {

constexpr const char* kWho = "conformer rel_pos_mhsa";

// A negative limit on either side switches the band off as a whole, so att_left = 5 with att_right
// = -1 cuts nothing. Style 1 is never banded; rel_pos_mhsa restricts it through att_mask instead.
bool banded(const ConformerBlockOptions& opt) { return opt.att_style != 1 && opt.att_left >= 0 && opt.att_right >= 0; }

bool kv_type_known(int32_t code) {
  return code == 0 || code == GGML_TYPE_F16 || code == GGML_TYPE_BF16 || code == kFlashKvAuto;
}

// The K/V type for flash: 0 keeps K and V as they are.
int32_t resolve_kv_type(const ConformerBlockOptions& opt, const ggml_tensor* k_weight) {
  if (opt.flash_kv_type != kFlashKvAuto) return opt.flash_kv_type;
  // Under auto, an F32 key weight leaves the computed keys and values uncast, while any other
  // weight type, or no weight at all, selects F16.
  return k_weight && k_weight->type == GGML_TYPE_F32 ? 0 : GGML_TYPE_F16;
}

// Both layouts keep the position count in dimension 1: [d_k, P, H] when already projected, [d, P]
// when raw. pos_proj wins when both are given, the same precedence as in project_positions.
int64_t pos_rows(const ConformerBlockOptions& opt, const ggml_tensor* pos_emb) {
  if (opt.pos_proj) return opt.pos_proj->ne[1];
  return pos_emb ? pos_emb->ne[1] : 0;
}

// Geometry of windowed attention, in frames except for left_chunks and n, which count chunks: c
// queries per chunk, a window of w keys of which the first l precede the chunk, and pad frames
// that fill up the last chunk.
struct Window {
  int64_t c = 0, left_chunks = 0, w = 0, l = 0, n = 0, pad = 0;
};

// With att_left = 8, att_right = 3 and t = 10 this gives c = 4, left_chunks = 2, w = 12, l = 8, n
// = 3 and pad = 2. An att_right below 0 makes c less than 1; the divisions are then skipped and
// attention_fits rejects the result.
Window window_of(const ConformerBlockOptions& opt, int64_t t) {
  Window g;
  g.c = static_cast<int64_t>(opt.att_right) + 1;
  // Only whole chunks count as left context: att_left = 10 with c = 4 still gives two chunks, so 8
  // frames.
  g.left_chunks = g.c < 1 ? 0 : opt.att_left / g.c;
  g.w = g.c * (g.left_chunks + 1);
  g.l = g.c * g.left_chunks;
  g.n = g.c < 1 ? 0 : (t + g.c - 1) / g.c;
  g.pad = g.c * g.n - t;
  return g;
}

// A missing mask passes. Keys and queries must match exactly, while heads and batch may be 1
// because ggml_add repeats the mask over them.
bool mask_fits(const char* name, const ggml_tensor* mask, int64_t n0, int64_t n1, int64_t n2, int64_t n3) {
  if (!mask) return true;
  const bool ok = mask->type == GGML_TYPE_F32 && mask->ne[0] == n0 && mask->ne[1] == n1 &&
                  (mask->ne[2] == 1 || mask->ne[2] == n2) && (mask->ne[3] == 1 || mask->ne[3] == n3);
  if (!ok) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s %s [%lld, %lld, %lld, %lld] does not fit the scores [%lld, %lld, %lld, %lld]",
               kWho, name, ggml_type_name(mask->type), ll(mask->ne[0]), ll(mask->ne[1]), ll(mask->ne[2]),
               ll(mask->ne[3]), ll(n0), ll(n1), ll(n2), ll(n3));
  }
  return ok;
}

}  // namespace

// Checks every shape the attention builders rely on and creates no tensor, so a caller can refuse
// a layer before its graph is begun. block calls it with the cached frames already counted in
// t_kv, and rel_pos_mhsa calls it again for itself.
bool internal::attention_fits(const ConformerBlockWeights& w, const ConformerBlockOptions& opt, int64_t t_q,
                              int64_t t_kv, int64_t b, bool rectangular, const ggml_tensor* pos_emb) {
  using S = ConformerBlockWeights;
  const int64_t d = opt.d_model;
  const int64_t h = opt.n_heads;
  if (d < 1 || h < 1 || d % h != 0) {
    engine_log(ORLAY_LOG_ERROR, "%s: d_model=%lld is not a multiple of n_heads=%lld", kWho, ll(d), ll(h));
    return false;
  }
  const int64_t dk = d / h;
  if (t_q < 1 || t_kv < 1 || b < 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: empty input (T_q=%lld T_kv=%lld B=%lld)", kWho, ll(t_q), ll(t_kv), ll(b));
    return false;
  }
  if (!is_linear(w[S::kQW], d, d) || !is_linear(w[S::kKW], d, d) || !is_linear(w[S::kVW], d, d) ||
      !is_linear(w[S::kOutW], d, d) || !optional_values(w[S::kQB], d) || !optional_values(w[S::kKB], d) ||
      !optional_values(w[S::kVB], d) || !optional_values(w[S::kOutB], d) || !has_values(w[S::kPosBiasU], d) ||
      !has_values(w[S::kPosBiasV], d) || (!opt.pos_proj && !is_linear(w[S::kPosW], d, d))) {
    engine_log(ORLAY_LOG_ERROR, "%s: attention weights do not fit d_model=%lld, n_heads=%lld", kWho, ll(d), ll(h));
    return false;
  }
  if (opt.pos_proj) {
    const ggml_tensor* p = opt.pos_proj;
    if (p->type != GGML_TYPE_F32 || p->ne[0] != dk || p->ne[1] < 1 || p->ne[2] != h || p->ne[3] != 1) {
      engine_log(ORLAY_LOG_ERROR, "%s: pos_proj [%lld, %lld, %lld, %lld] is not F32 [d_k=%lld, P, H=%lld, 1]", kWho,
                 ll(p->ne[0]), ll(p->ne[1]), ll(p->ne[2]), ll(p->ne[3]), ll(dk), ll(h));
      return false;
    }
  } else if (!pos_emb || pos_emb->ne[0] != d || pos_emb->ne[1] < 1 || pos_emb->ne[2] != 1 || pos_emb->ne[3] != 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: positional input must be [d_model=%lld, P]", kWho, ll(d));
    return false;
  }
  if (opt.flash && !kv_type_known(opt.flash_kv_type)) {
    engine_log(ORLAY_LOG_ERROR, "%s: unsupported flash K/V type %d", kWho, opt.flash_kv_type);
    return false;
  }
  const int64_t p = pos_rows(opt, pos_emb);
  // T_q queries against T_kv keys span T_q + T_kv - 1 distinct distances: 3 queries and 11 keys
  // need exactly 13 rows. Square input may bring more rows than it needs, rectangular input may
  // not.
  if (rectangular && p != t_q + t_kv - 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld", kWho, ll(p),
               ll(t_q + t_kv - 1));
    return false;
  }
  if (opt.windowed) {
    const Window g = window_of(opt, t_q);
    const ggml_tensor* m = opt.att_mask;
    // Each chunk is a small rectangular problem of c queries against W keys, so c = 4 and W = 12
    // need 15 positions. att_mask is mandatory with one slice per chunk, since it is the only mask
    // the windowed path reads.
    if (rectangular || b != 1 || g.c < 1 || g.w < 1 || g.n < 1 || p != g.w + g.c - 1 || !m || m->ne[0] != g.w ||
        m->ne[1] != g.c || m->ne[3] != g.n || m->type != GGML_TYPE_F32 || (m->ne[2] != 1 && m->ne[2] != h)) {
      engine_log(ORLAY_LOG_ERROR, "%s: invalid windowed chunk geometry (T=%lld C=%lld W=%lld N=%lld pos=%lld)", kWho,
                 ll(t_q), ll(g.c), ll(g.w), ll(g.n), ll(p));
      return false;
    }
    return true;
  }
  // Positional columns after the band's -inf columns or cuts; the relative
  // shift reads T_q + T_kv - 1 of them.
  int64_t cols = p;
  if (banded(opt)) {
    // These are the same two amounts rel_pos_mhsa passes to band_front and band_back. With T = 10,
    // att_left = 3, att_right = 2 and P = 6 they are 6 and 7, so 6 rows grow to 19 columns, which
    // is 2T - 1. For T = 3 they are -1 and 0, leaving 5.
    const int64_t f = t_q - opt.att_left - 1;
    const int64_t g = t_q - opt.att_right - 1;
    // A cut as wide as what is left counts as no columns at all, so the test below fails instead
    // of a view with an empty or negative width being built.
    if (f < 0 && -f >= cols) cols = 0; else cols += f;
    if (cols > 0) {
      if (g < 0 && -g >= cols) cols = 0; else cols += g;
    }
  }
  if (cols < t_q + t_kv - 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: %lld positional rows cover %lld distances, the scores need %lld", kWho, ll(p),
               ll(cols), ll(t_q + t_kv - 1));
    return false;
  }
  // att_mask is checked only for style 1, because outside the windowed path no other style adds it
  // to the scores.
  if (opt.att_style == 1 && !mask_fits("att_mask", opt.att_mask, t_kv, t_q, h, b)) return false;
  return mask_fits("pad_mask", opt.pad_mask, t_kv, t_q, h, b);
}

ggml_tensor* pad_positions(ggml_context* ctx, ggml_tensor* pos_emb) {
  // ggml's CPU products take tinyBLAS only for a multiple of 4 rows; the
  // positions' product with the queries has one row per position.
  constexpr int64_t kProductRows = 4;
  // The outer remainder turns 4 into 0 when the count already fits: 15 rows get 1 more, 16 rows
  // get none.
  const int64_t extra = (kProductRows - pos_emb->ne[1] % kProductRows) % kProductRows;
  if (extra == 0 || pos_emb->type != GGML_TYPE_F32 || !ggml_is_contiguous(pos_emb)) return pos_emb;
  // The zero rows go at the end. They become score columns beyond the T_q + T_kv - 1 that
  // rel_shift_view reads, so the result does not change.
  return ggml_pad(ctx, pos_emb, 0, static_cast<int>(extra), 0, 0);
}

namespace {

// The flash bias's F32 scores are made for as many heads at a time as fit
// in this many bytes, unless the options say otherwise.
constexpr int64_t kBiasGroupBytes = int64_t{64} << 20;

// [d_k, P, H, 1] contiguous positional projection. With `pad_rows` the
// positions are padded first (pad_positions).
ggml_tensor* project_positions(ggml_context* ctx, const ConformerBlockWeights& w, const ConformerBlockOptions& opt,
                               ggml_tensor* pos_emb, int64_t dk, int64_t h, bool pad_rows) {
  // A ready projection is returned untouched, even when padding was asked for.
  if (opt.pos_proj) return opt.pos_proj;
  if (pad_rows) pos_emb = pad_positions(ctx, pos_emb);
  ggml_tensor* pp = packed_product(ctx, w[ConformerBlockWeights::kPosW], pos_emb);  // [d, P]
  pp = ggml_reshape_3d(ctx, pp, dk, h, pp->ne[1]);
  // The permute only swaps strides; the copy then stores each head's positions together, which
  // lets the callers take a range of heads as a plain view.
  return ggml_cont(ctx, ggml_permute(ctx, pp, 0, 2, 1, 3));
}

// The relative shift as a strided view: out[j, i] = bd[(T_q - 1 - i) + j, i].
ggml_tensor* rel_shift_view(ggml_context* ctx, ggml_tensor* bd, int64_t t_kv, int64_t t_q) {
  const size_t es = ggml_element_size(bd);
  // Making the stride one value shorter than the real row starts each query one column earlier.
  // With T_q = T_kv = 3 and P = 5 the rows read columns 2-4, 1-3 and 0-2. Taking nb[1] instead of
  // the width keeps this right for the narrowed views of band_front and band_back. A single query
  // has no next row, and the shortened stride could be less than its T_kv values, so it gets a
  // dense one.
  const size_t row = t_q == 1 ? static_cast<size_t>(t_kv) * es : bd->nb[1] - es;
  return ggml_view_4d(ctx, bd, t_kv, t_q, bd->ne[2], bd->ne[3], row, bd->nb[2], bd->nb[3],
                      static_cast<size_t>(t_q - 1) * es);
}

// -inf columns put in front (n > 0) or the first -n columns dropped (n < 0).
ggml_tensor* band_front(ggml_context* ctx, ggml_tensor* bd, int64_t n) {
  if (n > 0) {
    // Softmax turns -inf into a weight of exactly zero, so keys that land on these columns
    // contribute nothing.
    ggml_tensor* fill = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, bd->ne[1], bd->ne[2], bd->ne[3]),
                                  -INFINITY);
    return ggml_concat(ctx, fill, bd, 0);
  }
  if (n < 0) {
    // The view keeps the parent's strides and only moves its start, so dropping columns copies no
    // data.
    return ggml_view_4d(ctx, bd, bd->ne[0] + n, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                        static_cast<size_t>(-n) * ggml_element_size(bd));
  }
  return bd;
}

// Mirror of band_front for the far end: appends -inf columns for n > 0 and drops the last -n for n
// < 0. Dropping needs no offset, because only the width shrinks.
ggml_tensor* band_back(ggml_context* ctx, ggml_tensor* bd, int64_t n) {
  if (n > 0) {
    ggml_tensor* fill = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n, bd->ne[1], bd->ne[2], bd->ne[3]),
                                  -INFINITY);
    return ggml_concat(ctx, bd, fill, 0);
  }
  if (n < 0) {
    return ggml_view_4d(ctx, bd, bd->ne[0] + n, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], 0);
  }
  return bd;
}

// Treats chunks as a batch, so that each block of c queries is scored only against its own W keys:
// T = 1000 with c = 4 and W = 12 makes 250 blocks of 48 scores instead of a million. It relies on
// attention_fits having accepted the geometry, and returns null if the windows cannot be made.
ggml_tensor* windowed_attention(ggml_context* ctx, const ConformerBlockWeights& w, const ConformerBlockOptions& opt,
                                ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* pp, int64_t t) {
  using S = ConformerBlockWeights;
  const int64_t d = opt.d_model;
  const int64_t h = opt.n_heads;
  const int64_t dk = d / h;
  const float s = 1.0f / std::sqrt(static_cast<float>(dk));
  const Window g = window_of(opt, t);

  // Queries in chunks: [d_k, c, H, N], chunk n holds frames n·c … n·c + c − 1.
  auto chunks = [&](ggml_tensor* bias) {
    ggml_tensor* qb = ggml_add(ctx, ggml_reshape_4d(ctx, q, dk, h, t, 1), ggml_reshape_2d(ctx, bias, dk, h));
    // Zero frames complete the last chunk so that the reshape to c · N frames works out; the
    // outputs of these queries are cut off again at the end.
    if (g.pad > 0) qb = ggml_pad_ext(ctx, qb, 0, 0, 0, 0, 0, static_cast<int>(g.pad), 0, 0);
    qb = ggml_reshape_4d(ctx, qb, dk, h, g.c, g.n);
    return ggml_cont(ctx, ggml_permute(ctx, qb, 0, 2, 1, 3));
  };
  ggml_tensor* qu = chunks(w[S::kPosBiasU]);
  ggml_tensor* qv = chunks(w[S::kPosBiasV]);

  ggml_type window_type = GGML_TYPE_F32;
  if (opt.flash) {
    const int32_t kv = resolve_kv_type(opt, w[S::kKW]);
    // The windows are only ever built as F16 or F32, so a BF16 choice ends up as F32 here.
    window_type = kv == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  }
  // Key/value windows [d_k, W, H, N]: window n covers frames n·c − L … n·c + c − 1.
  auto windows = [&](ggml_tensor* src) -> ggml_tensor* {
    ggml_tensor* x = ggml_reshape_4d(ctx, src, dk, h, t, 1);
    if (g.pad > 0) x = ggml_pad_ext(ctx, x, 0, 0, 0, 0, 0, static_cast<int>(g.pad), 0, 0);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [T + pad, d_k, H]
    ggml_tensor* shape = ggml_new_tensor_2d(ctx, window_type, g.w, dk);
    // im2col serves as a sliding-window copy: `shape` supplies just the kernel size, the stride c
    // steps one chunk, and the padding L lets window 0 begin L frames before the input. Those
    // frames are zeros, and only att_mask can keep them out of the softmax.
    ggml_tensor* cols = ggml_im2col(ctx, shape, x, static_cast<int>(g.c), 0, static_cast<int>(g.l), 0, 1, 0, false,
                                    window_type);  // [d_k·W, OW, H]
    if (cols->ne[1] < g.n) {
      engine_log(ORLAY_LOG_ERROR, "%s: im2col produced too few chunk windows", kWho);
      return nullptr;
    }
    // The padding also applies on the right and yields left_chunks surplus windows: 12 frames with
    // L = 8, W = 12 and c = 4 give 5 windows for 3 chunks. The view keeps the first N and splits
    // d_k · W back into two dimensions.
    ggml_tensor* kept = ggml_view_4d(ctx, cols, g.w, dk, g.n, h, static_cast<size_t>(g.w) * ggml_element_size(cols),
                                     cols->nb[1], cols->nb[2], 0);
    return ggml_cont(ctx, ggml_permute(ctx, kept, 1, 0, 3, 2));
  };
  ggml_tensor* kw = windows(k);
  ggml_tensor* vw = kw ? windows(v) : nullptr;
  if (!kw || !vw) return nullptr;

  ggml_tensor* bd = short_product(ctx, pp, qv);  // [P, c, H, N]
  // Here the shift runs inside a window, with c as the query count and W as the key count. Query i
  // sits at window slot L + i, so its own frame lands in column W - 1 for every i.
  ggml_tensor* bds = rel_shift_view(ctx, bd, g.w, g.c);
  ggml_tensor* out = nullptr;
  if (opt.flash) {
    // Flash attention multiplies only the query-key product by s and then adds the bias, so the
    // positional scores and the mask must carry s already. An -inf entry stays -inf.
    ggml_tensor* bias = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, bds, opt.att_mask), s), GGML_TYPE_F16);
    out = ggml_flash_attn_ext(ctx, qu, kw, vw, bias, s, 0.0f, 0.0f);  // [d_k, H, c, N]
  } else {
    ggml_tensor* scores = ggml_add(ctx, ggml_add(ctx, short_product(ctx, kw, qu), bds), opt.att_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, s, 0.0f);
    // ggml_mul_mat does not accept a transposed first operand, hence the copy of the transposed
    // values.
    out = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, vw)), probs);  // [d_k, c, H, N]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  }
  out = ggml_reshape_2d(ctx, out, d, g.c * g.n);
  if (g.pad > 0) out = ggml_cont(ctx, ggml_view_2d(ctx, out, d, t, out->nb[1], 0));
  return linear(ctx, w[S::kOutW], ggml_reshape_3d(ctx, out, d, t, 1), w[S::kOutB]);
}

}  // namespace

// Runs in three modes. With x alone it is square self-attention; with q_in the queries come from
// q_in, and keys and values are projected from x; with k_in and v_in the queries come from x, and
// both tensors are taken as already projected, so the key and value weights are not applied. Bad
// input is logged and gives null.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                          const ConformerBlockOptions& opt, ggml_tensor* q_in, ggml_tensor* k_in, ggml_tensor* v_in) {
  using S = ConformerBlockWeights;
  if (!ctx || !x) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing context or input", kWho);
    return nullptr;
  }
  const int64_t d = opt.d_model;
  if ((k_in == nullptr) != (v_in == nullptr)) {
    engine_log(ORLAY_LOG_ERROR, "%s: keys and values come together", kWho);
    return nullptr;
  }
  const bool kv_given = k_in != nullptr;
  // q_in is ignored once keys and values are given, and passing x itself as q_in still counts as
  // square.
  const bool separate_query = !kv_given && q_in && q_in != x;
  const bool rectangular = kv_given || separate_query;
  ggml_tensor* query = separate_query ? q_in : x;
  const int64_t b = query->ne[2];
  const int64_t t_q = query->ne[1];
  ggml_tensor* kv_src = kv_given ? k_in : x;
  const int64_t t_kv = kv_src->ne[1];
  auto fits = [&](const ggml_tensor* t, int64_t frames) {
    return t->ne[0] == d && t->ne[1] == frames && t->ne[2] == b && t->ne[3] == 1 && t->type == GGML_TYPE_F32;
  };
  if (d < 1 || !fits(query, t_q) || (!kv_given && !fits(x, t_kv)) ||
      (kv_given && (!fits(k_in, t_kv) || !fits(v_in, t_kv)))) {
    engine_log(ORLAY_LOG_ERROR, "%s: inputs do not fit d_model=%lld (query [%lld, %lld, %lld], keys [%lld, %lld, %lld])",
               kWho, ll(d), ll(query->ne[0]), ll(t_q), ll(b), ll(kv_src->ne[0]), ll(t_kv), ll(kv_src->ne[2]));
    return nullptr;
  }
  if (!internal::attention_fits(w, opt, t_q, t_kv, b, rectangular, pos_emb)) return nullptr;

  const int64_t h = opt.n_heads;
  const int64_t dk = d / h;
  const float s = 1.0f / std::sqrt(static_cast<float>(dk));
  // Rectangular input takes the explicit softmax path below even when the options ask for flash.
  const bool flash = opt.flash && !rectangular;
  const bool band = banded(opt);

  ggml_tensor* q = linear(ctx, w[S::kQW], query, w[S::kQB]);
  ggml_tensor* k = kv_given ? k_in : linear(ctx, w[S::kKW], x, w[S::kKB]);
  ggml_tensor* v = kv_given ? v_in : linear(ctx, w[S::kVW], x, w[S::kVB]);
  // The reshape into heads further down needs contiguous memory, which keys and values handed in
  // by a caller may not have.
  if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
  if (!ggml_is_contiguous(v)) v = ggml_cont(ctx, v);
  // A band cuts the shifted scores' columns from the end: there the rows stay.
  ggml_tensor* pp = project_positions(ctx, w, opt, pos_emb, dk, h, !band);

  if (opt.windowed) return windowed_attention(ctx, w, opt, q, k, v, pp, t_q);

  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, dk, h, t_q, b);
  // The score is s · ((q + u) · k + (q + v) · p): u biases the content term and v the positional
  // term, so the queries are needed in two versions.
  ggml_tensor* qu = ggml_permute(ctx, ggml_add(ctx, q4, ggml_reshape_2d(ctx, w[S::kPosBiasU], dk, h)), 0, 2, 1, 3);
  ggml_tensor* qv =
      ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q4, ggml_reshape_2d(ctx, w[S::kPosBiasV], dk, h)), 0, 2, 1, 3));
  ggml_tensor* kh = ggml_permute(ctx, ggml_reshape_4d(ctx, k, dk, h, t_kv, b), 0, 2, 1, 3);  // [d_k, T_kv, H, B]
  ggml_tensor* vh = ggml_permute(ctx, ggml_reshape_4d(ctx, v, dk, h, t_kv, b), 0, 2, 1, 3);

  const bool chunk_style = opt.att_style == 1;
  // The host kernel takes the bias as F32; ggml's flash attention as F16.
  const ggml_type bias_type = flash && host_attention_applies(qu, kh, vh, nullptr) ? GGML_TYPE_F32 : GGML_TYPE_F16;
  ggml_tensor* bias = nullptr;   // flash: s · BDs
  ggml_tensor* scores = nullptr;  // plain: BDs
  if (flash && !band && !chunk_style && !opt.pad_mask) {
    // Heads in groups whose F32 intermediate stays within the bound (at
    // least one head each), joined pairwise: ggml's concat moves one value
    // at a time, and joining each group onto all before it moves the first
    // ones again and again. The scale goes on the positions, the smaller
    // operand.
    const int64_t p_rows = pp->ne[1];
    const int64_t per_head = p_rows * t_q * b * static_cast<int64_t>(sizeof(float));
    const int64_t bound = opt.flash_bias_bytes > 0 ? opt.flash_bias_bytes : kBiasGroupBytes;
    // With P = 2000, T_q = 1000 and B = 1 a head takes 8,000,000 bytes, so the default bound
    // allows 8 heads per group. The lower limit of 1 keeps the loop moving when a single head
    // exceeds the bound.
    const int64_t group = std::max<int64_t>(1, std::min<int64_t>(h, bound / std::max<int64_t>(per_head, 1)));
    ggml_tensor* pps = ggml_scale(ctx, pp, s);
    std::vector<ggml_tensor*> parts;
    for (int64_t head = 0; head < h; head += group) {
      const int64_t g = std::min(group, h - head);
      ggml_tensor* pp_g = ggml_view_4d(ctx, pps, dk, p_rows, g, 1, pps->nb[1], pps->nb[2], pps->nb[3],
                                       static_cast<size_t>(head) * pps->nb[2]);
      ggml_tensor* qv_g = ggml_view_4d(ctx, qv, dk, t_q, g, b, qv->nb[1], qv->nb[2], qv->nb[3],
                                       static_cast<size_t>(head) * qv->nb[2]);
      ggml_tensor* bd_g = short_product(ctx, pp_g, qv_g);  // [P, T_q, g, B]
      ggml_tensor* part = ggml_cont(ctx, rel_shift_view(ctx, bd_g, t_kv, t_q));
      // Converting each group before the join confines the F32 values to the groups and keeps the
      // joined bias in F16.
      parts.push_back(bias_type == GGML_TYPE_F32 ? part : ggml_cast(ctx, part, GGML_TYPE_F16));
    }
    while (parts.size() > 1) {
      std::vector<ggml_tensor*> joined;
      for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
      // An odd part moves on unjoined and stays last, so the heads keep their order: five parts
      // become three, then two, then one.
      if (parts.size() % 2 == 1) joined.push_back(parts.back());
      parts = std::move(joined);
    }
    bias = parts.front();
  } else {
    ggml_tensor* bd = short_product(ctx, pp, qv);  // [P, T_q, H, B]
    if (band) {
      // The score of query i and key j belongs in column T_q - 1 - i + j. The key att_left frames
      // back therefore sits in column T_q - 1 - att_left, and that many columns must precede the
      // first positional row. The back side follows in the same way from att_right.
      bd = band_front(ctx, bd, t_q - opt.att_left - 1);
      bd = band_back(ctx, bd, t_q - opt.att_right - 1);
    }
    ggml_tensor* bds = rel_shift_view(ctx, bd, t_kv, t_q);
    // The masks join before s is applied, on the flash path as on the plain one, so a finite mask
    // value is scaled along with the scores.
    if (chunk_style && opt.att_mask) bds = ggml_add(ctx, bds, opt.att_mask);
    if (opt.pad_mask) bds = ggml_add(ctx, bds, opt.pad_mask);
    if (flash) {
      bias = ggml_scale(ctx, ggml_cont(ctx, bds), s);
      if (bias_type == GGML_TYPE_F16) bias = ggml_cast(ctx, bias, GGML_TYPE_F16);
    } else {
      scores = bds;
    }
  }

  ggml_tensor* out = nullptr;
  if (flash) {
    // The host kernel reads F32 keys and values as they are.
    const int32_t kv_type = host_attention_applies(qu, kh, vh, bias) ? 0 : resolve_kv_type(opt, w[S::kKW]);
    if (kv_type != 0) {
      kh = ggml_cast(ctx, kh, static_cast<ggml_type>(kv_type));
      vh = ggml_cast(ctx, vh, static_cast<ggml_type>(kv_type));
    }
    out = host_attention(ctx, qu, kh, vh, bias, s);  // [d_k, H, T_q, B]
  } else {
    ggml_tensor* ac = short_product(ctx, kh, qu);  // [T_kv, T_q, H, B]
    // s multiplies the sum of both terms here, which is why `scores` is left unscaled on this
    // path.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, ac, scores), nullptr, s, 0.0f);
    out = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, vh)), probs);  // [d_k, T_q, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
  }
  // Both paths arrive with d_k and H as neighbouring dimensions, so a reshape is enough to merge
  // the heads.
  out = ggml_reshape_3d(ctx, out, d, t_q, b);
  return linear(ctx, w[S::kOutW], out, w[S::kOutB]);
}

}  // namespace orlay::conformer
