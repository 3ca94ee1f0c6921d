// Moonshine's graphs and the decoder blocks moonshine_streaming shares.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine/moonshine_graph.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/host_attention.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::moonshine {

// Truncates toward zero, then drops an odd remainder because rotary embedding turns values in
// pairs: a head of 36 at factor 0.7 gives 25.2, then 25, then 24. A result of 0 makes rotary()
// hand its input back unrotated.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor) {
  const auto n = static_cast<int32_t>(static_cast<float>(head_dim) * partial_rotary_factor);
  return std::max(0, n - n % 2);
}

// Rounds up to the next multiple: 52 with multiple 8 gives (52 + 7) / 8 * 8 = 56, and 56 stays 56.
// A multiple of zero or less turns padding off.
int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
  if (multiple <= 0 || head_dim <= 0) return head_dim;
  return (head_dim + multiple - 1) / multiple * multiple;
}

// The extra rounding is for the flash path alone. attend() cuts the added columns off again, so
// the width that reaches the output projection does not depend on it.
int32_t encoder_head_dim(int32_t padded, bool flash) {
  return flash ? static_cast<int32_t>(vector_multiple(padded)) : padded;
}

// A 1-D convolution written as a matrix product. x is [T, C_in]; im2col lays each window out as
// one column, and multiplying by the flattened kernel gives [C_out, T_out], so the channels come
// out first. A channel mismatch or an input shorter than the kernel returns null, which callers
// must test.
ggml_tensor* conv_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride) {
  if (x == nullptr || kernel == nullptr || x->ne[1] != kernel->ne[1] || x->ne[0] < kernel->ne[0]) return nullptr;
  // The taps and input channels collapse into one dimension of K * C_in, the same order in which
  // im2col writes a window; the output channels stay as the second dimension.
  ggml_tensor* kmat = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  const int64_t t_out = conv_out_size(x->ne[0], kernel->ne[0], stride, 0, 1);
  // The packed product gets F32 windows whatever the kernel's type is. The other road below builds
  // the windows in the kernel's own type.
  if (packed_product_takes(kmat, t_out)) {
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // [K C_in, T_out]
    return packed_product(ctx, kmat, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]));
  }
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, 0, 0, 0, 1, 0, false, kernel->type);  // [K C_in, T_out]
  ggml_tensor* y = tap_product(ctx, kmat, cols);
  // ggml accepts a precision only on a matrix product node, so this has to be set on y itself,
  // before the reshape wraps it in another node.
  if (kernel->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

// ggml reads positions along the third dimension, so x must be [hd, H, n] here, before
// to_attention swaps heads and positions. Just the first n_dims values of each head are turned and
// the rest pass through; the scaling arguments are neutral, which leaves plain rotary embedding.
ggml_tensor* rotary(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, int32_t n_dims, float theta) {
  if (n_dims <= 0) return x;
  return ggml_rope_ext(ctx, x, pos, nullptr, n_dims, GGML_ROPE_TYPE_NORMAL, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// The values copied into the first columns of a zero-filled tensor: ggml's
// pad kernel tests every value's place, a copy moves whole rows.
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* x, int32_t padded) {
  if (padded <= x->ne[0]) return x;
  ggml_tensor* z = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, padded, x->ne[1], x->ne[2], x->ne[3]);
  // z is replaced by the result of the fill, and the copy's target is a view of that result. This
  // gives the graph an edge from fill to copy; a view of the unfilled tensor would leave their
  // order open, and the zeros could land on top of the data.
  z = ggml_fill_inplace(ctx, z, 0.0f);
  ggml_tensor* head = ggml_view_4d(ctx, z, x->ne[0], x->ne[1], x->ne[2], x->ne[3], z->nb[1], z->nb[2], z->nb[3], 0);
  ggml_tensor* filled = ggml_cpy(ctx, x, head);
  // The result is taken from the copy's node, not from z, because a view of z would leave the copy
  // out of the graph. Being wider than the copied part is allowed, since ggml resolves a view of a
  // view to the tensor that owns the memory.
  return ggml_view_4d(ctx, filled, padded, x->ne[1], x->ne[2], x->ne[3], z->nb[1], z->nb[2], z->nb[3], 0);
}

// Takes q as [hp, n, H] and k and v as [hp, n_kv, H], and returns [hd * H, n] on both roads, with
// the padding columns removed. A null mask lets each query see all n_kv rows.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    int32_t head_dim, bool flash) {
  // The scale uses the real head size, not the padded one: padding columns are zero and add
  // nothing to a dot product, so scaling by the padded size would flatten the scores.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const int64_t n = q->ne[1];
  const int64_t heads = q->ne[2];
  ggml_tensor* out = nullptr;
  if (flash) {
    if (host_attention_applies(q, k, v, mask)) {
      out = host_attention(ctx, q, k, v, mask, scale);  // [hp, H, n]
    } else {
      out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
      ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    }
    // Cutting the padding leaves gaps between heads, and ggml_reshape needs contiguous data, hence
    // the copy. Without padding the result can be reshaped as it is.
    if (out->ne[0] > head_dim) out = ggml_cont(ctx, ggml_view_3d(ctx, out, head_dim, heads, n, out->nb[1], out->nb[2], 0));
    return ggml_reshape_2d(ctx, out, head_dim * heads, n);
  }
  ggml_tensor* scores = short_product(ctx, k, q);  // [n_kv, n, H]
  // The softmax multiplies the scores by the scale first and adds the mask afterwards, so mask
  // entries must be 0 or minus infinity and are not themselves scaled.
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
  // ggml_mul_mat sums over the first dimension of both operands, so the values are turned to put
  // n_kv first, where the probabilities already have it.
  ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hp, H]
  out = ggml_mul_mat(ctx, v_t, probs);                                   // [hp, n, H]
  if (out->ne[0] > head_dim) out = ggml_view_3d(ctx, out, head_dim, n, heads, out->nb[1], out->nb[2], 0);
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [hd, H, n]
  return ggml_reshape_2d(ctx, out, head_dim * heads, n);
}

// A gated feed-forward: fc1 yields 2 * ffn_dim values per token, the first half being the value
// and the second half the gate, which goes through SiLU before the two are multiplied. Both halves
// have the same shape, so swapping them would raise no error and only give wrong results.
ggml_tensor* decoder_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                         ggml_tensor* fc2_w, ggml_tensor* fc2_b, int32_t ffn_dim) {
  ggml_tensor* h = packed_product(ctx, fc1_w, x);  // [2 ffn, n]
  if (fc1_b != nullptr) h = ggml_add(ctx, h, fc1_b);
  // Byte offset of the gate half within each column: for ffn_dim 1664 and F32 results it is 1664 *
  // 4 = 6656.
  const size_t half = h->nb[0] * static_cast<size_t>(ffn_dim);
  ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, h, ffn_dim, h->ne[1], h->nb[1], 0));
  ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, h, ffn_dim, h->ne[1], h->nb[1], half));
  ggml_tensor* y = packed_product(ctx, fc2_w, ggml_mul(ctx, ggml_silu(ctx, gate), value));
  return fc2_b != nullptr ? ggml_add(ctx, y, fc2_b) : y;
}

namespace {

// Base node counts for the graphs below. A ggml graph has a fixed size and aborts when a node does
// not fit, so added operations per layer must stay within what the capacity functions return.
constexpr int kEncoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedNodes = 16384;

// An ne1 of 0 asks for a 1-D tensor, while 1 gives a 2-D tensor with a single column. The input
// flag has the allocator place the tensor ahead of computed nodes, so the caller writes its data
// after allocation and before compute.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The head geometry of one attention stage.
struct Heads {
  int32_t n = 0;        // H
  int32_t dim = 0;      // hd
  int32_t padded = 0;   // hd rounded for the kernels
  int32_t rotated = 0;  // rotary dimensions
  float theta = 10000.0f;
};

// Divides the decoder width: 416 over 8 heads gives dim 52, and a pad multiple of 8 gives padded
// 56. n_heads must not be zero; the decoder builders establish that through weights_bound before
// calling.
Heads heads_of(const MoonshineHparams& hp, int32_t n_heads) {
  Heads h;
  h.n = n_heads;
  h.dim = hp.dec_d_model / n_heads;
  h.padded = padded_head_dim(h.dim, hp.pad_head_dim_to_multiple_of);
  h.rotated = rotary_dims(h.dim, hp.partial_rotary_factor);
  h.theta = hp.rope_theta;
  return h;
}

// [hd, H, n] -> [hp, n, H], contiguous (padding casts an F16 view to F32).
ggml_tensor* to_attention(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
  ggml_tensor* t = ggml_permute(ctx, x, 0, 2, 1, 3);
  return h.padded > h.dim ? pad_heads(ctx, ggml_cast(ctx, t, GGML_TYPE_F32), h.padded) : ggml_cont(ctx, t);
}

// A view [hd, n, H] of the cache's rows starting at element `first`.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, const Heads& h, int64_t n, int64_t first) {
  // A cached row holds its H heads one after another, so strides alone turn [hd, H, n] into [hd,
  // n, H] without a copy. With hd 52, 8 heads and F16, the next position is 832 bytes on and the
  // next head 104.
  const size_t es = ggml_element_size(cache);
  const size_t row = es * static_cast<size_t>(h.dim) * h.n;
  return ggml_view_3d(ctx, cache, h.dim, n, h.n, row, es * h.dim, es * static_cast<size_t>(first));
}

// The same rows copied out, contiguous and padded, ready for attention.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const Heads& h, int64_t n, int64_t first) {
  ggml_tensor* view = cache_rows(ctx, cache, h, n, first);
  return h.padded > h.dim ? pad_heads(ctx, ggml_cast(ctx, view, GGML_TYPE_F32), h.padded) : ggml_cont(ctx, view);
}

ggml_tensor* split(ggml_context* ctx, ggml_tensor* x, const Heads& h) {
  return ggml_reshape_3d(ctx, x, h.dim, h.n, x->ne[1]);
}

// The number of encoder frames between two layers in the cross cache. With no fixed capacity the
// layers are packed at T_enc, so the graph that writes the cache and those that read it must be
// built with the same T_enc.
int32_t cross_capacity(const KvCache& kv, int32_t T_enc) {
  return kv.t_enc_capacity > 0 ? kv.t_enc_capacity : T_enc;
}

// Self-attention over the whole clip, with no mask, so each frame sees later frames too. Positions
// enter through the queries and keys; the values stay unrotated.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos, const MoonshineEncoderLayer& l,
                               const Heads& h, bool flash) {
  ggml_tensor* q = rotary(ctx, split(ctx, packed_product(ctx, l.q, x), h), pos, h.rotated, h.theta);
  ggml_tensor* k = rotary(ctx, split(ctx, packed_product(ctx, l.k, x), h), pos, h.rotated, h.theta);
  ggml_tensor* v = split(ctx, packed_product(ctx, l.v, x), h);
  ggml_tensor* a = attend(ctx, to_attention(ctx, q, h), to_attention(ctx, k, h), to_attention(ctx, v, h), nullptr,
                          h.dim, flash);
  return packed_product(ctx, l.out, a);
}

// Without padding the flash kernel reads the cached rows where they lie, so
// a step copies none of them. Padded heads are widened to F32 copies: the
// kernel would otherwise round the queries to the cache's F16.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* x, const MoonshineDecoderLayer& l,
                             const KvCache& kv, int32_t layer, int32_t T_enc, const Heads& h, bool flash) {
  // First element of this layer: layer 2 with no fixed capacity, T_enc 415 and width 416 starts at
  // 2 * 415 * 416 = 345280. Neither the queries here nor the stored keys are rotated, so the two
  // sides must change together if that ever changes.
  const int64_t first = static_cast<int64_t>(layer) * cross_capacity(kv, T_enc) * h.dim * h.n;
  ggml_tensor* q = to_attention(ctx, split(ctx, packed_product(ctx, l.cross_q, x), h), h);
  const bool in_place = flash && h.padded == h.dim;
  const auto rows = [&](ggml_tensor* cache) {
    return in_place ? cache_rows(ctx, cache, h, T_enc, first) : cache_heads(ctx, cache, h, T_enc, first);
  };
  return packed_product(ctx, l.cross_out, attend(ctx, q, rows(kv.cross_k), rows(kv.cross_v), nullptr, h.dim, flash));
}

// Writes the n new keys and values at n_past, then attends over n_kv rows.
ggml_tensor* self_attention_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* pos,
                               const MoonshineDecoderLayer& l, const KvCache& kv, int32_t layer, int32_t n_past,
                               ggml_tensor* mask, const Heads& h, bool flash) {
  const int64_t d = static_cast<int64_t>(h.dim) * h.n;
  const int64_t n = x->ne[1];
  const int64_t layer_first = static_cast<int64_t>(layer) * kv.n_ctx * d;
  const size_t es = ggml_element_size(kv.self_k);
  // Byte offset of the first new row. Layer 1 with n_ctx 448, n_past 32 and width 416 gives (448 +
  // 32) * 416 = 199680 elements, or 399360 bytes in an F16 cache.
  const size_t at = es * static_cast<size_t>(layer_first + static_cast<int64_t>(n_past) * d);
  ggml_tensor* q = rotary(ctx, split(ctx, packed_product(ctx, l.self_q, x), h), pos, h.rotated, h.theta);
  // Keys are rotated by their absolute position before they are stored, so later steps use the
  // cached rows as they are and rotate just the new ones.
  ggml_tensor* k = rotary(ctx, split(ctx, packed_product(ctx, l.self_k, x), h), pos, h.rotated, h.theta);
  ggml_tensor* v = packed_product(ctx, l.self_v, x);
  // Attention below reads the cache through fresh views that have no graph edge to these writes.
  // Expanding the writes into the graph first is what puts them ahead of the reads; expanded
  // later, the new tokens would attend to stale rows.
  ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, kv.self_k, n * d, at)));
  ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, kv.self_v, n * d, at)));
  const int64_t n_kv = static_cast<int64_t>(n_past) + n;
  ggml_tensor* a = attend(ctx, to_attention(ctx, q, h), cache_heads(ctx, kv.self_k, h, n_kv, layer_first),
                          cache_heads(ctx, kv.self_v, h, n_kv, layer_first), mask, h.dim, flash);
  return packed_product(ctx, l.self_out, a);
}

// Writes one token's key and value at row kv_idx, then attends over max_n_kv rows.
ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* pos,
                                 ggml_tensor* kv_idx, const MoonshineDecoderLayer& l, const KvCache& kv,
                                 int32_t layer, int32_t max_n_kv, ggml_tensor* mask, const Heads& h, bool flash) {
  const int64_t d = static_cast<int64_t>(h.dim) * h.n;
  const int64_t layer_first = static_cast<int64_t>(layer) * kv.n_ctx * d;
  const size_t es = ggml_element_size(kv.self_k);
  const auto rows = [&](ggml_tensor* t) {
    // Views the layer's whole n_ctx rows, so the target row comes from kv_idx as data and not from
    // a view offset. That lets one built graph write a different row on each run.
    return ggml_view_2d(ctx, t, d, kv.n_ctx, es * static_cast<size_t>(d), es * static_cast<size_t>(layer_first));
  };
  ggml_tensor* q = rotary(ctx, split(ctx, packed_product(ctx, l.self_q, x), h), pos, h.rotated, h.theta);
  ggml_tensor* k = rotary(ctx, split(ctx, packed_product(ctx, l.self_k, x), h), pos, h.rotated, h.theta);
  ggml_tensor* v = packed_product(ctx, l.self_v, x);
  // As in self_attention_kv, the writes are expanded before the reading views are made, because
  // only node order ties the two together.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(kv.self_k), ggml_reshape_2d(ctx, k, d, 1), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(kv.self_v), ggml_reshape_2d(ctx, v, d, 1), kv_idx));
  // max_n_kv rows are read however many have been written, which keeps the shapes constant between
  // steps. The mask has to hide the rows not yet filled.
  ggml_tensor* a = attend(ctx, to_attention(ctx, q, h), cache_heads(ctx, kv.self_k, h, max_n_kv, layer_first),
                          cache_heads(ctx, kv.self_v, h, max_n_kv, layer_first), mask, h.dim, flash);
  return packed_product(ctx, l.self_out, a);
}

// One token per slot: writes each slot's key and value at its kv_idx row and
// attends over its own max_n_kv rows (flash only).
ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* pos,
                                         ggml_tensor* kv_idx, const MoonshineDecoderLayer& l, const KvCache& kv,
                                         int32_t layer, int32_t max_n_kv, ggml_tensor* mask, const Heads& h) {
  const int64_t B = x->ne[1];
  const int64_t d = static_cast<int64_t>(h.dim) * h.n;
  const size_t es = ggml_element_size(kv.self_k);
  const size_t row = es * static_cast<size_t>(d);
  // The batched layout puts the B slots side by side inside a layer, each n_ctx rows long. The
  // layer offset depends on the B of this graph, so graphs that share cached rows must agree on B;
  // a different B would move every layer but the first.
  const size_t at = es * static_cast<size_t>(static_cast<int64_t>(layer) * B * kv.n_ctx * d);
  ggml_tensor* q = rotary(ctx, split(ctx, packed_product(ctx, l.self_q, x), h), pos, h.rotated, h.theta);
  ggml_tensor* k = rotary(ctx, split(ctx, packed_product(ctx, l.self_k, x), h), pos, h.rotated, h.theta);
  ggml_tensor* v = packed_product(ctx, l.self_v, x);
  const auto slots = [&](ggml_tensor* t) { return ggml_view_3d(ctx, t, d, kv.n_ctx, B, row, row * kv.n_ctx, at); };
  // Slot b is written at the row in column b of kv_idx, so slots of different lengths can advance
  // in the same step.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(kv.self_k), ggml_reshape_3d(ctx, k, d, 1, B), kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(kv.self_v), ggml_reshape_3d(ctx, v, d, 1, B), kv_idx));
  // Each slot becomes its own entry in the fourth dimension with a single query. Attention
  // therefore stays inside a slot, and tokens of different slots never see each other.
  ggml_tensor* q4 = ggml_permute(ctx, ggml_reshape_4d(ctx, q, h.dim, h.n, 1, B), 0, 2, 1, 3);  // [hd, 1, H, B]
  q4 = h.padded > h.dim ? pad_heads(ctx, ggml_cont(ctx, q4), h.padded) : ggml_cont(ctx, q4);
  const auto view = [&](ggml_tensor* t) {
    ggml_tensor* v4 = ggml_view_4d(ctx, t, h.dim, max_n_kv, h.n, B, row, es * h.dim, row * kv.n_ctx, at);
    // Unpadded heads are read straight from the cache; padded ones need a widened F32 copy first,
    // because the cache has no room for the extra columns.
    return h.padded > h.dim ? pad_heads(ctx, ggml_cast(ctx, v4, GGML_TYPE_F32), h.padded) : v4;
  };
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q4, view(kv.self_k), view(kv.self_v), mask,
                                         1.0f / std::sqrt(static_cast<float>(h.dim)), 0.0f, 0.0f);  // [hp, H, 1, B]
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  if (out->ne[0] > h.dim) {
    out = ggml_cont(ctx, ggml_view_4d(ctx, out, h.dim, h.n, 1, B, out->nb[1], out->nb[2], out->nb[3], 0));
  }
  return packed_product(ctx, l.self_out, ggml_reshape_2d(ctx, out, d, B));
}

// The final norm and the head (tied unless lm_head is given): [V, n].
ggml_tensor* head(ggml_context* ctx, const MoonshineWeights& w, ggml_tensor* x, ggml_tensor** before) {
  // The optional `before` receives the state after the final norm, just ahead of the vocabulary
  // product. The step graphs pass null.
  ggml_tensor* h = layer_norm(ctx, x, w.dec_final_norm, nullptr);
  if (before != nullptr) *before = h;
  return ggml_mul_mat(ctx, w.lm_head != nullptr ? w.lm_head : w.token_embd, h);
}

using Attention = std::function<ggml_tensor*(ggml_tensor* normed)>;

// One pre-norm decoder layer: self-attention, cross-attention, feed-forward.
ggml_tensor* decoder_layer(ggml_context* ctx, ggml_tensor* x, const MoonshineDecoderLayer& l, int32_t ffn_dim,
                           const Attention& self, const Attention& cross) {
  // Both callbacks run at once, while the graph is being built, so the builders may pass lambdas
  // that capture locals by reference. Self-attention comes first, which also fixes where its cache
  // writes land in the node order.
  x = ggml_add(ctx, x, self(layer_norm(ctx, x, l.norm_self, nullptr)));
  x = ggml_add(ctx, x, cross(layer_norm(ctx, x, l.norm_cross, nullptr)));
  ggml_tensor* h = layer_norm(ctx, x, l.norm_ffn, nullptr);
  return ggml_add(ctx, x, decoder_ffn(ctx, h, l.fc1_w, l.fc1_b, l.fc2_w, l.fc2_b, ffn_dim));
}

// The head count is tested before the remainder to avoid dividing by zero. The width must divide
// evenly, or the reshape into [hd, H, n] would not cover all the values.
bool weights_bound(const MoonshineWeights& w, const MoonshineHparams& hp) {
  return w.token_embd != nullptr && static_cast<int32_t>(w.dec_layers.size()) == hp.dec_n_layers &&
         hp.dec_n_heads > 0 && hp.dec_d_model % hp.dec_n_heads == 0;
}

}  // namespace

size_t encoder_graph_nodes(const MoonshineHparams& hp) { return stack_capacity(kEncoderNodes, 64, hp.enc_n_layers, 512); }

// The batched count belongs to build_step_graph_batched; the other decoder graphs take the plain
// one. A context sized through compute_ctx_bytes needs the count that its builder will ask for.
size_t decoder_graph_nodes(const MoonshineHparams& hp, bool batched) {
  return batched ? stack_capacity(kBatchedNodes, 112, hp.dec_n_layers, 512)
                 : stack_capacity(kDecoderNodes, 96, hp.dec_n_layers, 512);
}

size_t compute_ctx_bytes(size_t nodes, size_t floor) {
  // Room for two tensor headers per node, the graph itself and 1 MiB of slack. Tensor data is not
  // counted, so the figure suits a context that holds headers only.
  const size_t need = 2 * nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + (size_t{1} << 20);
  return std::max(floor, need);
}

// Builds the encoder from raw samples to [d, T_enc]. The graph pointer is assigned last and a null
// one signals failure; other fields, such as T_enc, may already be set by then.
MoonshineEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                          int32_t n_samples, bool flash) {
  MoonshineEncoderGraph r;
  if (ctx == nullptr || n_samples < 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
               n_samples);
    return r;
  }
  const int32_t T_enc = encoder_length(hp.conv_kernel_sizes, hp.conv_strides, n_samples);
  if (T_enc <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return r;
  }
  if (static_cast<int32_t>(w.enc_layers.size()) != hp.enc_n_layers || w.conv0_w == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
               n_samples);
    return r;
  }
  const std::vector<int32_t>& s = hp.conv_strides;
  r.T_enc = T_enc;
  r.audio_in = input(ctx, GGML_TYPE_F32, n_samples, 0, "enc.audio.in");
  dump_keep_tensor(r.audio_in);
  r.pos_ids = input(ctx, GGML_TYPE_I32, T_enc, 0, "enc.pos_ids");

  // The samples enter as one channel, [n_samples, 1]. With kernels 127, 7, 3 and strides 64, 3, 2,
  // 160000 samples shrink to 2499, 831 and then 415 frames. T_enc must equal the last figure,
  // because pos_ids holds one position per frame.
  ggml_tensor* x = conv_channels_first(ctx, w.conv0_w, ggml_reshape_2d(ctx, r.audio_in, n_samples, 1), s[0]);
  if (x == nullptr) return r;
  r.conv1_out = tap(vector_tanh(ctx, x), "enc.conv1.out", true);  // [c0, L1]
  const int64_t c0 = r.conv1_out->ne[0], L1 = r.conv1_out->ne[1];
  // ggml groups along the third dimension, which is 1 here, so the mean and variance are taken
  // over all channels and frames together. The learned weight and bias then apply per channel,
  // broadcast over the frames.
  x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, r.conv1_out, c0, L1, 1, 1), hp.groupnorm_num_groups, hp.groupnorm_eps);
  x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, c0, L1), w.conv_norm_w), w.conv_norm_b);
  r.groupnorm_out = tap(x, "enc.groupnorm.out", true);
  const auto stem = [&](ggml_tensor* in, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    // Each convolution returns channels first but expects time first, so its input is transposed
    // between stages and made contiguous. A null from the convolution is passed on for the caller
    // to test.
    ggml_tensor* y = conv_channels_first(ctx, kernel, ggml_cont(ctx, ggml_transpose(ctx, in)), stride);
    return y != nullptr ? gelu_erf(ctx, ggml_add(ctx, y, bias)) : nullptr;  // [C_out, T_out]
  };
  r.conv2_out = tap(stem(r.groupnorm_out, w.conv1_w, w.conv1_b, s[1]), "enc.conv2.out", true);
  if (r.conv2_out == nullptr) return r;
  r.conv3_out = tap(stem(r.conv2_out, w.conv2_w, w.conv2_b, s[2]), "enc.conv3.out", true);  // [d, T_enc]
  if (r.conv3_out == nullptr) return r;

  Heads h = heads_of(hp, hp.enc_n_heads);
  // heads_of worked from the decoder width, so the fields that depend on width are computed again
  // for the encoder; n and theta carry over.
  h.dim = hp.enc_d_model / hp.enc_n_heads;
  h.padded = encoder_head_dim(padded_head_dim(h.dim, hp.pad_head_dim_to_multiple_of), flash);
  h.rotated = rotary_dims(h.dim, hp.partial_rotary_factor);
  x = r.conv3_out;
  for (size_t i = 0; i < w.enc_layers.size(); ++i) {
    const MoonshineEncoderLayer& l = w.enc_layers[i];
    x = ggml_add(ctx, x, encoder_attention(ctx, layer_norm(ctx, x, l.norm_attn, nullptr), r.pos_ids, l, h, flash));
    ggml_tensor* f = packed_product(ctx, l.fc1_w, layer_norm(ctx, x, l.norm_ffn, nullptr));
    f = gelu_erf(ctx, ggml_add(ctx, f, l.fc1_b));
    x = ggml_add(ctx, x, packed_product(ctx, l.fc2_w, f, l.fc2_b));
    r.block_out.push_back(tap(x, ("enc.block." + std::to_string(i) + ".out").c_str(), true));
  }
  r.output = tap(layer_norm(ctx, x, w.enc_final_norm, nullptr), "enc.final", true);
  // Marks the result as an output so the allocator does not reuse its memory and the caller can
  // read it after compute.
  ggml_set_output(r.output);
  r.graph = ggml_new_graph_custom(ctx, static_cast<size_t>(encoder_graph_nodes(hp)), false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    return r;
  }
  // One expansion from the output reaches the whole encoder, since it writes to no cache. The
  // decoder builders must also expand their cache writes.
  ggml_build_forward_expand(r.graph, r.output);
  return r;
}

// Projects the encoder output to each decoder layer's cross keys and values. It has to run before
// a decoder graph reads them, and again whenever the encoder output changes. The stores are the
// graph's roots, so it has no output tensor.
MoonshineDecoderGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                           const KvCache& kv, int32_t T_enc) {
  MoonshineDecoderGraph r;
  if (ctx == nullptr || T_enc < 1 || kv.cross_k == nullptr || T_enc > cross_capacity(kv, T_enc) ||
      !weights_bound(w, hp)) {
    engine_log(ORLAY_LOG_ERROR, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T_enc);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, std::max<size_t>(kCrossNodes, decoder_graph_nodes(hp, false)), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine cross_kv: ggml_new_graph_custom failed");
    return r;
  }
  const int64_t d = hp.dec_d_model;
  r.encoder_out = input(ctx, GGML_TYPE_F32, d, T_enc, "dec.encoder_out");
  const size_t es = ggml_element_size(kv.cross_k);
  const int64_t n = static_cast<int64_t>(T_enc) * d;
  // Layers lie a full capacity apart although just T_enc rows are written. With capacity 500 and
  // width 416, layer 1 starts at element 208000; rows past T_enc keep old contents, which
  // cross_attention does not read.
  const int64_t stride = static_cast<int64_t>(cross_capacity(kv, T_enc)) * d;
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * stride);
    ggml_tensor* k = packed_product(ctx, w.dec_layers[l].cross_k, r.encoder_out);
    ggml_tensor* v = packed_product(ctx, w.dec_layers[l].cross_v, r.encoder_out);
    ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, kv.cross_k, n, at)));
    ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, kv.cross_v, n, at)));
  }
  r.graph = graph;
  return r;
}

// Fills the cross cache for B slots at once, each given T_max frames. Unlike the single layout,
// layers lie T_max * B rows apart, so the batched step graph must be built with the same T_max and
// B.
MoonshineDecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                   const MoonshineHparams& hp, const KvCache& kv, int32_t T_max,
                                                   int32_t B) {
  MoonshineDecoderGraph r;
  if (ctx == nullptr || T_max < 1 || B < 1 || kv.cross_k == nullptr || B > kv.n_seq || T_max > kv.t_enc_capacity ||
      !weights_bound(w, hp)) {
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, false), false);
  if (graph == nullptr) return r;
  const int64_t d = hp.dec_d_model;
  r.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, T_max, B);
  ggml_set_name(r.encoder_out, "dec.encoder_out");
  ggml_set_input(r.encoder_out);
  // The slots are laid end to end as one long sequence, so each projection is a single product;
  // the result is split back into slots before it is stored.
  ggml_tensor* e2 = ggml_reshape_2d(ctx, r.encoder_out, d, static_cast<int64_t>(T_max) * B);
  const size_t es = ggml_element_size(kv.cross_k);
  const size_t row = es * static_cast<size_t>(d);
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * T_max * B * d);
    ggml_tensor* k = ggml_reshape_3d(ctx, packed_product(ctx, w.dec_layers[l].cross_k, e2), d, T_max, B);
    ggml_tensor* v = ggml_reshape_3d(ctx, packed_product(ctx, w.dec_layers[l].cross_v, e2), d, T_max, B);
    ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_3d(ctx, kv.cross_k, d, T_max, B, row, row * T_max, at)));
    ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_3d(ctx, kv.cross_v, d, T_max, B, row, row * T_max, at)));
  }
  r.graph = graph;
  return r;
}

// Decodes n tokens placed at n_past, for a prompt as well as for one step. Offsets depend on
// n_past, so a new graph is needed for each position.
MoonshineDecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                             const KvCache& kv, int32_t n, int32_t n_past, int32_t T_enc,
                                             bool with_argmax, bool flash) {
  MoonshineDecoderGraph r;
  if (ctx == nullptr || n < 1 || T_enc < 1 || n_past < 0 || !weights_bound(w, hp) || kv.self_k == nullptr ||
      kv.cross_k == nullptr || T_enc > cross_capacity(kv, T_enc)) {
    engine_log(ORLAY_LOG_ERROR, "moonshine decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n, T_enc);
    return r;
  }
  const int64_t n_kv = static_cast<int64_t>(n_past) + n;
  // Without this bound the writes would run past the layer's n_ctx rows into the next layer's.
  if (n_kv > kv.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "moonshine decoder_kv: n_kv=%d exceeds n_ctx=%d", static_cast<int>(n_kv), kv.n_ctx);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, false), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine decoder_kv: ggml_new_graph_custom failed");
    return r;
  }
  const bool keep = n_past == 0;
  const Heads h = heads_of(hp, hp.dec_n_heads);
  r.token_ids = input(ctx, GGML_TYPE_I32, n, 0, "dec.token_ids");
  r.pos_ids = input(ctx, GGML_TYPE_I32, n, 0, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A single token may attend to all earlier rows and itself, so it needs no mask. For more, the
  // caller fills [n_kv, n]: with n_past 0 and n 3, the first column permits row 0 only and the
  // last permits all three. ggml's CPU flash kernel reads masks as F16, hence the cast.
  if (n > 1) {
    r.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n, "dec.causal_mask");
    mask = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  r.token_emb = tap(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb", keep);
  // Scaling by 1 leaves the values unchanged and gives dec.embed_sum a node of its own.
  r.embed_sum = tap(ggml_scale(ctx, r.token_emb, 1.0f), "dec.embed_sum", keep);
  ggml_tensor* x = r.embed_sum;
  for (size_t i = 0; i < w.dec_layers.size(); ++i) {
    const MoonshineDecoderLayer& l = w.dec_layers[i];
    const auto layer = static_cast<int32_t>(i);
    // Inside the lambdas n is the normed tensor and hides the token count n of the enclosing
    // function.
    x = decoder_layer(
        ctx, x, l, hp.dec_ffn_dim,
        [&](ggml_tensor* n) { return self_attention_kv(ctx, graph, n, r.pos_ids, l, kv, layer, n_past, mask, h, flash); },
        [&](ggml_tensor* n) { return cross_attention(ctx, n, l, kv, layer, T_enc, h, flash); });
    r.block_out.push_back(tap(x, ("dec.block." + std::to_string(i) + ".out").c_str(), keep));
  }
  r.logits_raw = tap(head(ctx, w, x, &r.out_before_head), "dec.logits_raw", keep);
  tap(r.out_before_head, "dec.out_before_head", keep);
  if (with_argmax) {
    ggml_set_output(r.logits_raw);
    ggml_tensor* last = r.logits_raw;
    // Only the last token predicts what follows, so its column is cut out: with n 4 the view
    // starts three columns in. A single token's logits can be used whole.
    if (n > 1) {
      last = ggml_cont(ctx, ggml_view_1d(ctx, r.logits_raw, r.logits_raw->ne[0],
                                         r.logits_raw->nb[1] * static_cast<size_t>(n - 1)));
    }
    r.argmax = tap(ggml_argmax(ctx, last), "dec.argmax", false);
    ggml_set_output(r.argmax);
    ggml_build_forward_expand(graph, r.argmax);
  } else {
    // Without argmax the caller gets log-probabilities for all n positions, not just the last.
    r.logits = tap(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits", keep);
    ggml_set_output(r.logits);
    ggml_build_forward_expand(graph, r.logits);
  }
  r.graph = graph;
  return r;
}

// Builds a one-token graph whose shape depends on max_n_kv and T_enc but not on the position, so
// it can be run repeatedly with new input values. With max_n_kv 64 and a token written at row 5,
// the mask must leave rows 0 to 5 open and close 6 to 63.
MoonshineStepGraph build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                    const KvCache& kv, int32_t max_n_kv, int32_t T_enc, bool flash) {
  MoonshineStepGraph r;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return r;
  }
  if (max_n_kv > kv.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
    return r;
  }
  if (!weights_bound(w, hp) || kv.self_k == nullptr || kv.cross_k == nullptr || T_enc > cross_capacity(kv, T_enc)) {
    engine_log(ORLAY_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, false), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return r;
  }
  const Heads h = heads_of(hp, hp.dec_n_heads);
  r.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  r.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  // The mask is F16 from the start, with no cast in the graph, so the caller must upload half
  // floats, unlike the F32 causal mask of build_decoder_kv_graph.
  r.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.token_id);
  for (size_t i = 0; i < w.dec_layers.size(); ++i) {
    const MoonshineDecoderLayer& l = w.dec_layers[i];
    const auto layer = static_cast<int32_t>(i);
    x = decoder_layer(
        ctx, x, l, hp.dec_ffn_dim,
        [&](ggml_tensor* n) {
          return self_attention_step(ctx, graph, n, r.pos_id, r.kv_idx, l, kv, layer, max_n_kv, r.mask, h, flash);
        },
        [&](ggml_tensor* n) { return cross_attention(ctx, n, l, kv, layer, T_enc, h, flash); });
  }
  r.argmax = tap(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax", false);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(graph, r.argmax);
  r.graph = graph;
  return r;
}

// Advances B slots by one token each. Flash is required because self_attention_step_batched has no
// other road. Each slot has its own token, position, cache row and masks, and the cross cache must
// have been written with the same T_max and B.
MoonshineStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                            const KvCache& kv, int32_t max_n_kv, int32_t T_max, int32_t B,
                                            bool flash) {
  MoonshineStepGraph r;
  if (!flash) {
    engine_log(ORLAY_LOG_ERROR, "moonshine step(batched): requires flash path");
    return r;
  }
  if (ctx == nullptr || max_n_kv < 1 || T_max < 1 || B < 1 || !weights_bound(w, hp) || kv.self_k == nullptr ||
      max_n_kv > kv.n_ctx || B > kv.n_seq || T_max > kv.t_enc_capacity) {
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, decoder_graph_nodes(hp, true), false);
  if (graph == nullptr) return r;
  const Heads h = heads_of(hp, hp.dec_n_heads);
  r.token_id = input(ctx, GGML_TYPE_I32, B, 0, "step.token_ids");
  r.pos_id = input(ctx, GGML_TYPE_I32, B, 0, "step.pos_ids");
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, B, "step.kv_idx");
  // One mask column per slot, placed in the fourth dimension to line up with the slots of the
  // batched queries.
  r.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B);
  ggml_set_name(r.mask, "step.self_mask");
  ggml_set_input(r.mask);
  r.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_max, 1, 1, B);
  ggml_set_name(r.cross_mask, "step.cross_mask");
  ggml_set_input(r.cross_mask);
  // Uploaded once for all the steps of the graph: its memory must not be
  // handed to later nodes.
  ggml_set_output(r.cross_mask);
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, r.token_id);  // [d, B]
  for (size_t i = 0; i < w.dec_layers.size(); ++i) {
    const MoonshineDecoderLayer& l = w.dec_layers[i];
    const auto layer = static_cast<int32_t>(i);
    // The cross rows of every slot, each under its own frame mask; the
    // padded head size is for the kernels only, so the shared batched
    // attention runs on the plain one.
    x = decoder_layer(
        ctx, x, l, hp.dec_ffn_dim,
        [&](ggml_tensor* n) {
          return self_attention_step_batched(ctx, graph, n, r.pos_id, r.kv_idx, l, kv, layer, max_n_kv, r.mask, h);
        },
        [&](ggml_tensor* n) {
          return whisper::batched_attention(ctx, n, kv.cross_k, kv.cross_v, r.cross_mask, l.cross_q, nullptr,
                                            l.cross_out, nullptr, h.n, hp.dec_d_model, layer, T_max, B);
        });
  }
  // The head yields [V, B], so argmax gives one token id per slot, in slot order.
  r.argmax = tap(ggml_argmax(ctx, head(ctx, w, x, nullptr)), "step.argmax", false);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(graph, r.argmax);
  r.graph = graph;
  return r;
}

}  // namespace orlay::moonshine
