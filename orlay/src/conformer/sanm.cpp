// SAN-M layers.
#include "conformer/sanm.h"

#include <cmath>

#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "core/log.h"
#include "core/short_product.h"

namespace orlay::sanm {

using conformer::internal::has_values;
using conformer::internal::is_linear;
using conformer::internal::linear;
using conformer::internal::ll;
using conformer::internal::optional_values;

namespace {

// Builds SAN-M encoder layers as ggml graph operations and fills sinusoidal position rows on the
// host. Attention, feed-forward and the two layer builders first run a shape check that logs and
// refuses, then call an _unchecked builder that relies on that check. A layer is checked as a
// whole, so a misfit in its feed-forward weights is found before the attention has added anything.
// Past the checks, a null can still come from the FSMN convolution, and the callers pass it on.
constexpr const char* kWho = "sanm";

// The input width x->ne[0] is not compared with d_model here: qkv_w alone has to accept it, which
// lets the first layer change the width. The null test on x comes first because the rest of the
// condition reads its fields.
bool attention_fits(const ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt) {
  const int64_t d = opt.d_model;
  const int64_t h = opt.n_heads;
  if (!x || x->type != GGML_TYPE_F32 || x->ne[1] < 1 || x->ne[2] < 1 || x->ne[3] != 1) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: input must be F32 [d_in, T >= 1, B]", kWho);
    return false;
  }
  // Testing h < 1 before d % h keeps a zero head count from reaching the division.
  if (d < 1 || h < 1 || d % h != 0) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: d_model=%lld is not a multiple of n_heads=%lld", kWho, ll(d), ll(h));
    return false;
  }
  // An even kernel would shorten the memory by a frame.
  if (opt.kernel < 1 || opt.kernel % 2 == 0 || !w.fsmn_w || w.fsmn_w->ne[0] != opt.kernel ||
      !has_values(w.fsmn_w, static_cast<int64_t>(opt.kernel) * d) ||
      (w.fsmn_w->type != GGML_TYPE_F32 && w.fsmn_w->type != GGML_TYPE_F16)) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: FSMN kernel must be odd, F32 or F16 [%d, 1, %lld]", kWho, opt.kernel,
               ll(d));
    return false;
  }
  if (!is_linear(w.qkv_w, x->ne[0], 3 * d) || !optional_values(w.qkv_b, 3 * d) || !is_linear(w.out_w, d, d) ||
      !optional_values(w.out_b, d)) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: weights do not fit input width %lld, d_model=%lld", kWho,
               ll(x->ne[0]), ll(d));
    return false;
  }
  // Both masks are broadcast by ggml, so a dimension may be 1 or the full size. Anything else
  // would fail inside ggml_add or ggml_mul instead of being refused here.
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  const ggml_tensor* m = opt.att_mask;
  if (m && (m->type != GGML_TYPE_F32 || m->ne[0] != t || m->ne[1] != t || (m->ne[2] != 1 && m->ne[2] != h) ||
            (m->ne[3] != 1 && m->ne[3] != b))) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: att_mask does not fit [T=%lld, T, H, B]", kWho, ll(t));
    return false;
  }
  const ggml_tensor* v = opt.value_mask;
  if (v && (v->type != GGML_TYPE_F32 || (v->ne[0] != 1 && v->ne[0] != d) || v->ne[1] != t ||
            (v->ne[2] != 1 && v->ne[2] != b) || v->ne[3] != 1)) {
    engine_log(ORLAY_LOG_ERROR, "%s attention: value_mask does not fit [d, T=%lld, B]", kWho, ll(t));
    return false;
  }
  return true;
}

// The hidden width is not an option; it is read from ff_w1, and ff_w2 must lead from it back to d.
// A missing ff_w1 gives hidden = 0, which is refused.
bool ffn_fits(int64_t d, const SanmLayerWeights& w) {
  const int64_t hidden = w.ff_w1 ? w.ff_w1->ne[1] : 0;
  if (!is_linear(w.ff_w1, d, hidden) || hidden < 1 || !optional_values(w.ff_b1, hidden) ||
      !is_linear(w.ff_w2, hidden, d) || !optional_values(w.ff_b2, d)) {
    engine_log(ORLAY_LOG_ERROR, "%s ffn: weights do not fit width %lld", kWho, ll(d));
    return false;
  }
  return true;
}

bool norm_fits(const char* name, ggml_tensor* weight, ggml_tensor* bias, int64_t d) {
  if (has_values(weight, d) && optional_values(bias, d)) return true;
  engine_log(ORLAY_LOG_ERROR, "%s: %s weights do not fit width %lld", kWho, name, ll(d));
  return false;
}

// Checks a whole layer before any operation is added.
bool layer_fits(ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt, bool first) {
  if (!x) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing input", kWho);
    return false;
  }
  // A later layer adds x to the attention output, so the widths must match. The first layer has no
  // such sum and skips this test.
  if (!first && x->ne[0] != opt.d_model) {
    engine_log(ORLAY_LOG_ERROR, "%s layer: input width %lld differs from d_model=%d", kWho, ll(x->ne[0]), opt.d_model);
    return false;
  }
  // norm1 acts on the raw input and norm2 on the attention output, hence the two widths.
  if (!norm_fits("norm1", w.norm1_w, w.norm1_b, x->ne[0]) || !attention_fits(x, w, opt) ||
      !norm_fits("norm2", w.norm2_w, w.norm2_b, opt.d_model)) {
    return false;
  }
  return ffn_fits(opt.d_model, w);
}

// Expects attention_fits to have passed. With d = 32 and 4 heads, dk is 8 and scale is 1 /
// sqrt(8), about 0.354.
ggml_tensor* attention_unchecked(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt) {
  const int64_t d = opt.d_model;
  const int64_t h = opt.n_heads;
  const int64_t dk = d / h;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));

  ggml_tensor* qkv = linear(ctx, w.qkv_w, x, w.qkv_b, true);  // [3d, T, B]
  const size_t es = ggml_element_size(qkv);
  // Each slice keeps the row stride of qkv and starts i * d elements into the row: for d = 32 in
  // F32, at bytes 0, 128 and 256.
  auto slice = [&](int64_t i) {
    return ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2], static_cast<size_t>(i * d) * es);
  };
  // The slices have gaps between rows, and the reshape in heads() needs contiguous data, so each
  // one is copied.
  ggml_tensor* q = ggml_cont(ctx, slice(0));
  ggml_tensor* k = ggml_cont(ctx, slice(1));
  ggml_tensor* v = ggml_cont(ctx, slice(2));

  // FSMN memory over the (masked) values, plus the unmasked values.
  ggml_tensor* m = opt.value_mask ? ggml_mul(ctx, v, opt.value_mask) : v;
  // Padding both sides keeps the frame count: kernel 5 gives pad 2, and T + 4 - 5 + 1 = T, so the
  // result can be added to v.
  const int pad = (opt.kernel - 1) / 2;
  if (t >= 2) {
    m = conformer::conv1d_depthwise_channels(ctx, w.fsmn_w, m, 1, pad);  // [d, T, B]
  } else {
    // A single frame takes the time-first convolution, with a transpose on either side so that
    // both branches end as [d, T, B].
    m = conformer::conv1d_depthwise(ctx, w.fsmn_w, ggml_cont(ctx, ggml_transpose(ctx, m)), 1, pad, 1);  // [T, d, B]
    if (m) m = ggml_cont(ctx, ggml_transpose(ctx, m));
  }
  if (!m) return nullptr;
  // A frame masked with 0 contributes nothing to the convolution, but its own value still enters
  // through this sum.
  ggml_tensor* memory = ggml_add(ctx, m, v);

  // [d, T, B] becomes [d_k, H, T, B] and then, by the permutation, [d_k, T, H, B], so the products
  // run per head.
  auto heads = [&](ggml_tensor* y) { return ggml_permute(ctx, ggml_reshape_4d(ctx, y, dk, h, t, b), 0, 2, 1, 3); };
  ggml_tensor* qh = heads(q);
  ggml_tensor* kh = heads(k);
  ggml_tensor* vh = heads(v);
  ggml_tensor* att = nullptr;
  if (opt.flash && !opt.att_mask) {
    att = ggml_flash_attn_ext(ctx, qh, kh, vh, nullptr, scale, 0.0f, 0.0f);  // [d_k, H, T, B]
  } else {
    ggml_tensor* scores = short_product(ctx, kh, qh);  // [T_k, T_q, H, B]
    // The mask is added before the softmax multiplies by scale, so finite mask values are scaled
    // too; 0 and -inf stay as they are.
    if (opt.att_mask) scores = ggml_add(ctx, scores, opt.att_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // ggml_mul_mat sums over the first dimension, so the values are transposed to put time there,
    // matching the key axis of probs.
    att = ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, vh)), probs);  // [d_k, T, H, B]
    // Brings H next to d_k, the layout the flash branch already returns, so the reshape below
    // joins the heads of each frame.
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));
  }
  att = ggml_reshape_3d(ctx, att, d, t, b);
  // The memory bypasses the output projection and is added after it.
  return ggml_add(ctx, linear(ctx, w.out_w, att, w.out_b, true), memory);
}

ggml_tensor* ffn_unchecked(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  ggml_tensor* h = ggml_relu(ctx, linear(ctx, w.ff_w1, x, w.ff_b1, true));
  return linear(ctx, w.ff_w2, h, w.ff_b2, true);
}

}  // namespace

void sinusoid_positions(std::vector<float>& out, int32_t dim, int32_t count) {
  out.assign(static_cast<size_t>(dim > 0 ? dim : 0) * static_cast<size_t>(count > 0 ? count : 0), 0.0f);
  // Below 4 columns, half - 1 is zero or negative and step would have no usable value; the rows
  // stay zero.
  if (dim < 4 || count <= 0) return;
  const int32_t half = dim / 2;
  // The inverse frequencies fall from 1 at i = 0 to 1/10000 at i = half - 1. For dim = 8 they are
  // about 1, 0.0464, 0.00215 and 0.0001. With an odd dim the last column is not written and stays
  // 0.
  const double step = std::log(10000.0) / static_cast<double>(half - 1);
  for (int32_t r = 0; r < count; ++r) {
    const double p = static_cast<double>(r) + 1.0;
    float* row = out.data() + static_cast<size_t>(r) * static_cast<size_t>(dim);
    for (int32_t i = 0; i < half; ++i) {
      const double inv = std::exp(-static_cast<double>(i) * step);
      row[i] = static_cast<float>(std::sin(p * inv));
      row[half + i] = static_cast<float>(std::cos(p * inv));
    }
  }
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  // The orlay:: prefix is needed: an unqualified name would find this four-argument function
  // instead.
  return orlay::layer_norm(ctx, x, weight, bias, 1e-12f);
}

ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt) {
  if (!ctx || !attention_fits(x, w, opt)) return nullptr;
  return attention_unchecked(ctx, x, w, opt);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  if (!ctx || !x || !ffn_fits(x->ne[0], w)) return nullptr;
  return ffn_unchecked(ctx, x, w);
}

ggml_tensor* layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt) {
  if (!ctx || !layer_fits(x, w, opt, true)) return nullptr;
  ggml_tensor* z = attention_unchecked(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, opt);
  if (!z) return nullptr;
  // The residual here starts from z, the attention output, which already has width d_model.
  return ggml_add(ctx, z, ffn_unchecked(ctx, layer_norm(ctx, z, w.norm2_w, w.norm2_b), w));
}

ggml_tensor* layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& opt) {
  if (!ctx || !layer_fits(x, w, opt, false)) return nullptr;
  ggml_tensor* a = attention_unchecked(ctx, layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, opt);
  if (!a) return nullptr;
  ggml_tensor* y = ggml_add(ctx, x, a);
  // Each half normalizes its own input, while the sums carry the values that were not normalized.
  return ggml_add(ctx, y, ffn_unchecked(ctx, layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

}  // namespace orlay::sanm
