// The conformer layer: half-step feed-forward, attention with its streaming
// caches, convolution module, second feed-forward and the output norm.
#include "conformer/conformer.h"
#include "conformer/conv_ops.h"
#include "conformer/internal/shapes.h"
#include "core/log.h"

namespace orlay::conformer {

using internal::has_values;
using internal::linear;
using internal::ll;
using internal::optional_values;

ConformerBlockWeights ConformerLayerWeights::to_block_weights() const {
  ConformerBlockWeights b;
  // Copies by index, so both enums must agree slot for slot up to kPw2B; the later slots are moved
  // by an offset in the loop below.
  for (int i = 0; i <= kPw2B; ++i) b.t[static_cast<size_t>(i)] = t[static_cast<size_t>(i)];
  // The block sees BatchNorm only as this folded pair, so fold_batch_norm has to bind the two
  // slots before the conversion.
  b.t[ConformerBlockWeights::kConvScale] = t[kBnScale];
  b.t[ConformerBlockWeights::kConvShift] = t[kBnShift];
  b.t[ConformerBlockWeights::kConvNormW] = nullptr;
  b.t[ConformerBlockWeights::kConvNormB] = nullptr;
  for (int i = kNormFf2W; i <= kNormOutB; ++i) {
    b.t[static_cast<size_t>(ConformerBlockWeights::kNormFf2W + (i - kNormFf2W))] = t[static_cast<size_t>(i)];
  }
  return b;
}

namespace internal {

bool ff_fits(const char* who, int64_t d, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1, ggml_tensor* b1,
             ggml_tensor* w2, ggml_tensor* b2) {
  // The hidden width comes from the first matrix, and the second must lead from it back to d. A
  // missing w1 gives 0 and is refused.
  const int64_t hidden = w1 ? w1->ne[1] : 0;
  if (!has_values(norm_w, d) || !optional_values(norm_b, d) || !is_linear(w1, d, hidden) || hidden < 1 ||
      !optional_values(b1, hidden) || !is_linear(w2, hidden, d) || !optional_values(b2, d)) {
    engine_log(ORLAY_LOG_ERROR, "%s: feed-forward weights do not fit d_model=%lld (hidden %lld)", who, ll(d),
               ll(hidden));
    return false;
  }
  return true;
}

}  // namespace internal

ggml_tensor* ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b, ggml_tensor* w1,
                     ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  if (!ctx || !x) return nullptr;
  if (!internal::ff_fits("conformer ff_half", x->ne[0], norm_w, norm_b, w1, b1, w2, b2)) return nullptr;
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = ggml_silu(ctx, linear(ctx, w1, h, b1));
  h = linear(ctx, w2, h, b2);
  // The residual adds half of the feed-forward result to the input as it was before the norm.
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

namespace {

constexpr const char* kWho = "conformer block";

void tap_stage(const ConformerTap* tap, const char* stage, ggml_tensor* t) {
  // The callback runs while the graph is being built, so it receives a tensor whose values are not
  // computed yet.
  if (tap && tap->callback) tap->callback(tap->user_data, stage, t);
}

// The last L frames of concat(cache, fresh) along the frame axis (dimension
// 1), copied into `out` by an extra output of `graph`.
void update_frame_cache(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* fresh, ggml_tensor* out,
                        ggml_cgraph* graph) {
  const int64_t d = cache->ne[0];
  const int64_t l = cache->ne[1];
  const int64_t t = fresh->ne[1];
  ggml_tensor* next = nullptr;
  // With L = 8 and T = 3, cached frames 3-7 are kept and the 3 fresh ones appended. With T = 10
  // the cache is not needed, and fresh frames 2-9 become the new content.
  if (t < l) {
    ggml_tensor* kept = ggml_view_2d(ctx, cache, d, l - t, cache->nb[1], static_cast<size_t>(t) * cache->nb[1]);
    next = ggml_concat(ctx, kept, ggml_reshape_2d(ctx, fresh, d, t), 1);
  } else {
    next = ggml_view_2d(ctx, fresh, d, l, fresh->nb[1], static_cast<size_t>(t - l) * fresh->nb[1]);
  }
  // No later node uses this copy, so without being added to the graph explicitly it would never
  // run.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, next, out));
}

bool cache_fits(const char* name, const ggml_tensor* cache, int64_t d) {
  if (cache->type == GGML_TYPE_F32 && cache->ne[0] == d && cache->ne[1] >= 1 && cache->ne[2] == 1 &&
      cache->ne[3] == 1) {
    return true;
  }
  engine_log(ORLAY_LOG_ERROR, "%s: %s must be F32 [%lld, L] with L >= 1, got %s [%lld, %lld, %lld, %lld]", kWho,
             name, ll(d), ggml_type_name(cache->type), ll(cache->ne[0]), ll(cache->ne[1]), ll(cache->ne[2]),
             ll(cache->ne[3]));
  return false;
}

bool cache_out_fits(const char* name, const ggml_tensor* out, const ggml_tensor* cache) {
  if (!out) return true;
  // Only the number of values has to agree, not the shape, and ggml_cpy converts when the output
  // is F16.
  if ((out->type == GGML_TYPE_F32 || out->type == GGML_TYPE_F16) && ggml_nelements(out) == ggml_nelements(cache)) {
    return true;
  }
  engine_log(ORLAY_LOG_ERROR, "%s: %s (%s, %lld values) does not match its cache (%lld values)", kWho, name,
             ggml_type_name(out->type), ll(ggml_nelements(out)), ll(ggml_nelements(cache)));
  return false;
}

}  // namespace

// Validates the weights, the caches and the frame counts before the first tensor is made, then
// chains the residual steps. Each failure returns null, so callers must test the result.
ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerBlockWeights& w,
                   const ConformerBlockOptions& opt, const ConformerTap* tap) {
  if (!ctx || !x) {
    engine_log(ORLAY_LOG_ERROR, "%s: missing context or input", kWho);
    return nullptr;
  }
  const int64_t d = opt.d_model;
  const int64_t t = x->ne[1];
  const int64_t b = x->ne[2];
  if (d < 1 || x->ne[0] != d || t < 1 || b < 1 || x->ne[3] != 1) {
    engine_log(ORLAY_LOG_ERROR, "%s: input [%lld, %lld, %lld, %lld] does not fit d_model=%lld", kWho, ll(x->ne[0]),
               ll(t), ll(b), ll(x->ne[3]), ll(d));
    return nullptr;
  }
  using S = ConformerBlockWeights;
  if (!internal::ff_fits(kWho, d, w[S::kNormFf1W], w[S::kNormFf1B], w[S::kFf1W1], w[S::kFf1B1], w[S::kFf1W2],
                         w[S::kFf1B2]) ||
      !internal::ff_fits(kWho, d, w[S::kNormFf2W], w[S::kNormFf2B], w[S::kFf2W1], w[S::kFf2B1], w[S::kFf2W2],
                         w[S::kFf2B2])) {
    return nullptr;
  }
  if (!has_values(w[S::kNormAttnW], d) || !optional_values(w[S::kNormAttnB], d) || !has_values(w[S::kNormConvW], d) ||
      !optional_values(w[S::kNormConvB], d) || !has_values(w[S::kNormOutW], d) ||
      !optional_values(w[S::kNormOutB], d)) {
    engine_log(ORLAY_LOG_ERROR, "%s: layer norm weights do not fit d_model=%lld", kWho, ll(d));
    return nullptr;
  }

  // Which attention inputs the streaming fields ask for.
  const bool kv_mode = opt.att_cache && opt.k_cache && opt.v_cache;
  const bool input_cache_mode = !kv_mode && opt.att_cache;
  int64_t t_kv = t;
  if (kv_mode || input_cache_mode) {
    // The caches are two-dimensional [d, L] and have no batch axis to hold a second utterance.
    if (b != 1) {
      engine_log(ORLAY_LOG_ERROR, "%s: streaming caches take one utterance, got %lld", kWho, ll(b));
      return nullptr;
    }
    if (!cache_fits("att_cache", opt.att_cache, d) || !cache_out_fits("att_cache_out", opt.att_cache_out, opt.att_cache)) {
      return nullptr;
    }
  }
  if (kv_mode) {
    if (!cache_fits("k_cache", opt.k_cache, d) || !cache_fits("v_cache", opt.v_cache, d) ||
        !cache_out_fits("k_cache_out", opt.k_cache_out, opt.k_cache) ||
        !cache_out_fits("v_cache_out", opt.v_cache_out, opt.v_cache)) {
      return nullptr;
    }
    if (opt.k_cache->ne[1] != opt.v_cache->ne[1]) {
      engine_log(ORLAY_LOG_ERROR, "%s: k_cache holds %lld frames but v_cache %lld", kWho, ll(opt.k_cache->ne[1]),
                 ll(opt.v_cache->ne[1]));
      return nullptr;
    }
    // Keys cover the cached and the fresh frames: 8 cached and 3 new make 11, for which the 3
    // queries need 13 positional rows.
    t_kv = opt.k_cache->ne[1] + t;
  } else if (input_cache_mode) {
    t_kv = opt.att_cache->ne[1] + t;
  }
  // Checking here, with the combined key length, refuses a bad layer before any cache copy has
  // entered cache_graph.
  if (!internal::attention_fits(w, opt, t, t_kv, b, kv_mode || input_cache_mode, pos_emb)) return nullptr;
  const int64_t conv_t = internal::conv_module_frames(w, opt, t, b);
  if (conv_t == 0) return nullptr;
  // The module's output is added to its input, so it must return as many frames as it got.
  if (conv_t != t) {
    engine_log(ORLAY_LOG_ERROR, "%s: the convolution module turns %lld frames into %lld (kernel %d, context %d/%d)",
               kWho, ll(t), ll(conv_t), opt.conv_kernel, opt.conv_left, opt.conv_right);
    return nullptr;
  }

  ggml_tensor* y = ff_half(ctx, x, w[S::kNormFf1W], w[S::kNormFf1B], w[S::kFf1W1], w[S::kFf1B1], w[S::kFf1W2],
                           w[S::kFf1B2]);
  tap_stage(tap, "after_ff1", y);

  ggml_tensor* a = layer_norm(ctx, y, w[S::kNormAttnW], w[S::kNormAttnB]);
  ggml_tensor* att = nullptr;
  if (kv_mode) {
    // Only the fresh frames are projected, since the caches hold earlier projections. This saves
    // the key and value products for the whole left context.
    ggml_tensor* k_new = linear(ctx, w[S::kKW], a, w[S::kKB]);
    ggml_tensor* v_new = linear(ctx, w[S::kVW], a, w[S::kVB]);
    // Keys and values advance together or not at all: if one output or the graph is missing,
    // neither cache is updated, which keeps their frames aligned.
    if (opt.k_cache_out && opt.v_cache_out && opt.cache_graph) {
      update_frame_cache(ctx, opt.k_cache, k_new, opt.k_cache_out, opt.cache_graph);
      update_frame_cache(ctx, opt.v_cache, v_new, opt.v_cache_out, opt.cache_graph);
    }
    ggml_tensor* k = ggml_concat(ctx, opt.k_cache, ggml_reshape_2d(ctx, k_new, d, t), 1);
    ggml_tensor* v = ggml_concat(ctx, opt.v_cache, ggml_reshape_2d(ctx, v_new, d, t), 1);
    att = rel_pos_mhsa(ctx, a, pos_emb, w, opt, nullptr, k, v);
  } else if (input_cache_mode) {
    // This mode stores the normalised attention input, so rel_pos_mhsa projects keys and values
    // again for all cached frames, while the queries come from the fresh ones alone.
    if (opt.att_cache_out && opt.cache_graph) update_frame_cache(ctx, opt.att_cache, a, opt.att_cache_out, opt.cache_graph);
    ggml_tensor* full = ggml_concat(ctx, opt.att_cache, ggml_reshape_2d(ctx, a, d, t), 1);
    att = rel_pos_mhsa(ctx, ggml_reshape_3d(ctx, full, d, t_kv, 1), pos_emb, w, opt, a, nullptr, nullptr);
  } else {
    att = rel_pos_mhsa(ctx, a, pos_emb, w, opt, nullptr, nullptr, nullptr);
  }
  // An attention step that yields nothing leaves the layer without a result.
  if (!att) return nullptr;
  // Attention worked on the normalised copy, but the residual goes onto y as it was before that
  // norm.
  y = ggml_add(ctx, y, att);
  tap_stage(tap, "after_attn", y);

  ggml_tensor* conv = conv_module(ctx, layer_norm(ctx, y, w[S::kNormConvW], w[S::kNormConvB]), w, opt);
  if (!conv) return nullptr;
  y = ggml_add(ctx, y, conv);
  tap_stage(tap, "after_conv", y);

  y = ff_half(ctx, y, w[S::kNormFf2W], w[S::kNormFf2B], w[S::kFf2W1], w[S::kFf2B1], w[S::kFf2W2], w[S::kFf2B2]);
  tap_stage(tap, "after_ff2", y);

  ggml_tensor* out = layer_norm(ctx, y, w[S::kNormOutW], w[S::kNormOutB]);
  tap_stage(tap, "out", out);
  return out;
}

}  // namespace orlay::conformer
