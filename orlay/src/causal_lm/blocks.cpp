// The five builders of one decoder layer over the key/value cache.
#include <cmath>
#include <cstdio>
#include <string>

#include "causal_lm/causal_lm.h"
#include "core/activations.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "core/short_product.h"
#include "dump/dump.h"

namespace orlay::causal_lm {
namespace {

// Two kinds change the layout in build(): kPrefill writes the cache as one contiguous block where
// the others write by row index, and kStepBatched puts the batch on the rotary dimension.
enum class Kind { kPrefill, kPrefillBatched, kStep, kStepBatched, kChunk };

// What one builder call asks for, after its own checks.
struct Call {
  Kind kind;
  const char* who;
  int32_t layer;
  int32_t T;        // new tokens per sequence
  int32_t n_batch;  // sequences
  // Counted from position 0 and including the tokens this call writes; the two prefills set it to
  // T.
  int32_t n_kv;     // attended positions
  int32_t slot;     // sequence of a single-sequence prefill
  ggml_tensor* mask;
  ggml_tensor* positions;
  // NULL for kPrefill, whose place in the cache follows from the layer and the slot alone.
  ggml_tensor* rows;
  bool flash;
  bool last_row_only;
  bool last_row_same_bits;
};

// Returns false so that a check can log and leave in one statement. The numbers are passed as long
// long, so a format must use %lld; arguments it does not name are ignored, and longer text is cut
// to the buffer.
bool fail(const Call& c, const char* format, long long a = 0, long long b = 0, long long d = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, d);
  engine_log(ORLAY_LOG_ERROR, "causal_lm %s: %s", c.who, text);
  return false;
}

// If the first extent already equals the element count, the other extents are all 1. NULL gives
// false.
bool is_vector_of(const ggml_tensor* t, int64_t n) {
  return t != nullptr && t->ne[0] == n && ggml_nelements(t) == n;
}

bool is_matrix(const ggml_tensor* t, int64_t ne0, int64_t ne1) {
  return t != nullptr && t->ne[0] == ne0 && t->ne[1] == ne1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool check_index_tensor(const Call& c, const ggml_tensor* t, ggml_type type, const char* what, int64_t n,
                        int64_t n_alt = -1) {
  // Only the element count is compared, not the shape, since build() reshapes the rows itself. The
  // default n_alt of -1 matches no count, which leaves `n` as the one accepted size.
  if (t == nullptr || t->type != type || !ggml_is_contiguous(t) ||
      (ggml_nelements(t) != n && ggml_nelements(t) != n_alt)) {
    char text[160];
    std::snprintf(text, sizeof text, "%s must be a contiguous %s tensor of %lld values", what, ggml_type_name(type),
                  static_cast<long long>(n));
    engine_log(ORLAY_LOG_ERROR, "causal_lm %s: %s", c.who, text);
    return false;
  }
  return true;
}

// Checks everything the graph will rely on; `hidden` and `inter` come back.
bool check(const Call& c, ggml_context* ctx, ggml_cgraph* graph, const ggml_tensor* x, const CausalLmLayerWeights& w,
           const CausalLmHparams& hp, const KvCache& cache, int64_t& hidden, int64_t& inter) {
  // The tests run in an order in which each may rely on the ones before it: divisors are known to
  // be positive before they are used, and pointers non-NULL before they are read.
  if (ctx == nullptr || graph == nullptr || x == nullptr) return fail(c, "missing context, graph or input");
  if (hp.n_heads < 1 || hp.n_kv_heads < 1 || hp.head_dim < 1) {
    return fail(c, "bad heads (n_heads=%lld n_kv_heads=%lld head_dim=%lld)", hp.n_heads, hp.n_kv_heads, hp.head_dim);
  }
  // Query heads are shared out evenly: 16 query heads over 8 key/value heads makes groups of 2,
  // while 16 over 6 would leave some over.
  if (hp.n_heads % hp.n_kv_heads != 0) {
    return fail(c, "n_heads=%lld is not a multiple of n_kv_heads=%lld", hp.n_heads, hp.n_kv_heads);
  }
  if (hp.head_dim % 2 != 0) return fail(c, "head_dim=%lld is odd; the rotary embedding needs pairs", hp.head_dim);
  if (!std::isfinite(hp.rms_eps) || hp.rms_eps < 0.0f || !std::isfinite(hp.rope_theta) || hp.rope_theta <= 0.0f) {
    return fail(c, "bad rms_eps or rope_theta");
  }
  // A scale of 0 is valid and selects 1 / sqrt(head_dim) in build().
  if (!std::isfinite(hp.attn_scale) || hp.attn_scale < 0.0f || !std::isfinite(hp.residual_scale)) {
    return fail(c, "bad attn_scale or residual_scale");
  }
  // The hidden size is not a hyperparameter. It is taken from the input, and every weight is then
  // measured against it.
  hidden = x->ne[0];
  // Only the total is checked here, so a batched input may be hidden x T x n or, for a step,
  // hidden x n; build() reshapes it either way.
  if (x->type != GGML_TYPE_F32 || hidden < 1 || !ggml_is_contiguous(x) ||
      ggml_nelements(x) != hidden * c.T * c.n_batch) {
    return fail(c, "input must be a contiguous F32 tensor of hidden x %lld x %lld values", c.T, c.n_batch);
  }
  if (c.n_batch == 1 && (x->ne[1] != c.T || x->ne[2] != 1 || x->ne[3] != 1)) {
    return fail(c, "input must be hidden x %lld", c.T);
  }
  // A fused ffn_gate_up stands in for the ffn_gate and ffn_up pair. The optional tensors (q_norm,
  // k_norm and ffn_scale) are not tested here.
  if (w.attn_norm == nullptr || w.ffn_norm == nullptr || w.attn_q == nullptr || w.attn_k == nullptr ||
      w.attn_v == nullptr || w.attn_o == nullptr || w.ffn_down == nullptr ||
      (w.ffn_gate_up == nullptr && (w.ffn_gate == nullptr || w.ffn_up == nullptr))) {
    return fail(c, "layer %lld lacks a required weight", c.layer);
  }
  const int64_t q_rows = static_cast<int64_t>(hp.n_heads) * hp.head_dim;
  const int64_t kv_rows = static_cast<int64_t>(hp.n_kv_heads) * hp.head_dim;
  // The intermediate size is read from the input width of ffn_down, and the gate and up weights
  // must agree with it.
  inter = w.ffn_down->ne[0];
  // NULL passes because some of these vectors are optional; attn_norm and ffn_norm have already
  // been found present.
  const auto norm_ok = [](const ggml_tensor* t, int64_t n) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && is_vector_of(t, n));
  };
  const bool extents_ok = norm_ok(w.attn_norm, hidden) && norm_ok(w.ffn_norm, hidden) &&
                          norm_ok(w.q_norm, hp.head_dim) && norm_ok(w.k_norm, hp.head_dim) &&
                          norm_ok(w.ffn_scale, hidden) && is_matrix(w.attn_q, hidden, q_rows) &&
                          is_matrix(w.attn_k, hidden, kv_rows) && is_matrix(w.attn_v, hidden, kv_rows) &&
                          is_matrix(w.attn_o, q_rows, hidden) && inter >= 1 &&
                          (w.ffn_gate_up != nullptr ? is_matrix(w.ffn_gate_up, hidden, 2 * inter)
                                                    : is_matrix(w.ffn_gate, hidden, inter) &&
                                                          is_matrix(w.ffn_up, hidden, inter)) &&
                          is_matrix(w.ffn_down, inter, hidden);
  if (!extents_ok) {
    return fail(c, "layer %lld weights disagree with hidden=%lld and the heads (or a norm is not F32)", c.layer,
                hidden);
  }
  // Only F32 and F16 are accepted, because build() computes byte offsets from the size of a single
  // element, which block-quantized types do not have.
  if (cache.k == nullptr || cache.v == nullptr || cache.k->type != cache.v->type ||
      (cache.k->type != GGML_TYPE_F32 && cache.k->type != GGML_TYPE_F16) || cache.n_ctx < 1 || cache.n_seq < 1) {
    return fail(c, "the cache is not allocated");
  }
  // The cache does not record its layer count or head shape, so both are tested by division. With
  // one sequence, 1024 positions and 1024 values per position, a layer takes 1,048,576 values; a
  // remainder means that the heads do not match the cache.
  const int64_t per_layer = static_cast<int64_t>(cache.n_seq) * cache.n_ctx * kv_rows;
  if (ggml_nelements(cache.k) % per_layer != 0 || ggml_nelements(cache.v) != ggml_nelements(cache.k)) {
    return fail(c, "the cache does not hold %lld key/value values per position", kv_rows);
  }
  if (c.layer < 0 || c.layer >= ggml_nelements(cache.k) / per_layer) {
    return fail(c, "layer %lld is outside the cache's %lld layers", c.layer, ggml_nelements(cache.k) / per_layer);
  }
  if (c.T < 1 || c.T > cache.n_ctx) return fail(c, "T=%lld outside 1..n_ctx=%lld", c.T, cache.n_ctx);
  // The new tokens are among the attended positions, so n_kv cannot be below T. Which rows they go
  // to is not known while the graph is built; upload_positions checks those values later.
  if (c.n_kv < c.T || c.n_kv > cache.n_ctx) {
    return fail(c, "n_kv=%lld outside %lld..n_ctx=%lld", c.n_kv, c.T, cache.n_ctx);
  }
  if (c.n_batch < 1 || c.n_batch > cache.n_seq) {
    return fail(c, "batch of %lld sequences in a cache of %lld", c.n_batch, cache.n_seq);
  }
  return true;
}

// A mask of ne0 columns and ne1 rows (or n_alt values in all); with
// `rows_exact` the rows must be its second extent.
bool check_mask(const Call& c, int64_t ne0, int64_t ne1, int64_t n_alt, bool rows_exact = true) {
  const ggml_tensor* m = c.mask;
  const int64_t n = ne0 * ne1;
  // The first extent must be exact in every case. A mask of one row may carry its values in any
  // further shape, and an n_alt of -1 allows no second size.
  if (m == nullptr || m->type != GGML_TYPE_F16 || !ggml_is_contiguous(m) || m->ne[0] != ne0 ||
      (ggml_nelements(m) != n && ggml_nelements(m) != n_alt) || (rows_exact && ne1 > 1 && m->ne[1] != ne1)) {
    return fail(c, "mask must be a contiguous F16 tensor of %lld x %lld", ne0, ne1);
  }
  return true;
}

// w x; with `whole` columns, x some of them (packed_product_among).
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int64_t whole = 0) {
  // With `whole` at 0 the product is chosen for the columns x really has; otherwise x is treated
  // as part of a product of `whole` columns.
  ggml_tensor* y = whole > 0 ? packed_product_among(ctx, w, x, whole) : packed_product(ctx, w, x);
  // The packed routines may return another operation, and ggml asserts that the precision is set
  // on a plain matrix product only, so the operation is tested first.
  if (y->op == GGML_OP_MUL_MAT && w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

// Whether the feed-forward products of T columns take the packed kernel.
bool feed_forward_packed(const CausalLmLayerWeights& w, int64_t T) {
  // One product that does not take the packed kernel is enough for a false result, because build()
  // then has to compute the whole feed-forward.
  const bool in = w.ffn_gate_up != nullptr ? packed_product_takes(w.ffn_gate_up, T)
                                           : packed_product_takes(w.ffn_gate, T) && packed_product_takes(w.ffn_up, T);
  return in && packed_product_takes(w.ffn_down, T);
}

// The layer recipe shared by all five builders.
ggml_tensor* build(const Call& c, ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                   const CausalLmLayerWeights& w, const CausalLmHparams& hp, const KvCache& cache) {
  int64_t hidden = 0;
  int64_t inter = 0;
  // Nothing below tests its inputs again, so this has to come before the first ggml call.
  if (!check(c, ctx, graph, x, w, hp, cache, hidden, inter)) return nullptr;

  const int64_t hd = hp.head_dim;
  const int64_t H = hp.n_heads;
  const int64_t KVH = hp.n_kv_heads;
  // Values per cache position, for example 8 heads x 128 = 1024. This is the row length of every
  // cache view below.
  const int64_t I = hd * KVH;
  const int64_t T = c.T;
  const int64_t B = c.n_batch;
  const int64_t n_ctx = cache.n_ctx;
  const ggml_type kv_type = cache.k->type;
  // Bytes per cache value, 2 for F16; the view strides and offsets are in bytes.
  const size_t es = ggml_type_size(kv_type);
  const bool batched = c.kind == Kind::kPrefillBatched || c.kind == Kind::kStepBatched;
  // Rotary positions run along dim 2: tokens, or the batch for a batched step.
  const int64_t P = c.kind == Kind::kStepBatched ? B : T;
  // The rotary embedding wants one position per entry of dim 2. A prefill of 5 tokens for 3
  // sequences has P = 5 and R = 3, with the 5 positions shared; a batched step for 3 sequences has
  // P = 3 and R = 1, so each sequence gets its own position.
  const int64_t R = c.kind == Kind::kStepBatched ? 1 : B;

  ggml_tensor* x3 = ggml_reshape_3d(ctx, x, hidden, T, B);

  // 1-5: norm, projections, per-head norms, rotary embedding.
  ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x3, hp.rms_eps), w.attn_norm);
  // Splitting the rows into heads moves no data: P x R equals T x B, and in a batched step T is 1,
  // so the order in memory is the same.
  ggml_tensor* q = ggml_reshape_4d(ctx, weight_product(ctx, w.attn_q, h), hd, H, P, R);
  ggml_tensor* k = ggml_reshape_4d(ctx, weight_product(ctx, w.attn_k, h), hd, KVH, P, R);
  ggml_tensor* v = ggml_reshape_4d(ctx, weight_product(ctx, w.attn_v, h), hd, KVH, P, R);
  // After the reshape the first dimension is one head, so the norm runs over head_dim values for
  // each head separately.
  if (w.q_norm != nullptr) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, hp.rms_eps), w.q_norm);
  if (w.k_norm != nullptr) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, hp.rms_eps), w.k_norm);
  const int hd_i = static_cast<int>(hd);
  // Queries and keys must be rotated with identical settings, since their product then depends on
  // the distance between positions. Keys go into the cache already rotated, so later steps can use
  // them as they are, but they have to be given positions on the same count.
  q = ggml_rope_ext(ctx, q, c.positions, nullptr, hd_i, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx, hp.rope_theta, 1.0f, 0.0f,
                    1.0f, 32.0f, 1.0f);
  k = ggml_rope_ext(ctx, k, c.positions, nullptr, hd_i, GGML_ROPE_TYPE_NEOX, hp.rope_n_ctx, hp.rope_theta, 1.0f, 0.0f,
                    1.0f, 32.0f, 1.0f);
  tap(q, c.layer, "q");
  tap(k, c.layer, "k");
  tap(v, c.layer, "v");

  // 6: the cache writes. `k_base`/`v_base` start at the first position of
  // the first sequence attended and depend on the writes.
  ggml_tensor* k_base = nullptr;
  ggml_tensor* v_base = nullptr;
  if (c.kind == Kind::kPrefill) {
    // Writing starts at position 0 of the slot. Layer 2, slot 1 of 4 sequences, with 1024
    // positions of 1024 F16 values, starts at (2 x 4 + 1) x 1024 x 1024 x 2 = 18,874,368 bytes.
    // The 64-bit cast comes first so that the product cannot overflow an int32_t.
    const size_t offset = static_cast<size_t>((static_cast<int64_t>(c.layer) * cache.n_seq + c.slot) * n_ctx * I) * es;
    ggml_tensor* k_dst = ggml_view_1d(ctx, cache.k, I * T, offset);
    ggml_tensor* v_dst = ggml_view_1d(ctx, cache.v, I * T, offset);
    k_base = store_into(ctx, k, k_dst);
    v_base = store_into(ctx, v, v_dst);
  } else {
    // The view starts at the layer's first sequence, so a batch always uses sequences 0 to B - 1,
    // and a single step or chunk uses sequence 0.
    const size_t offset = static_cast<size_t>(static_cast<int64_t>(c.layer) * cache.n_seq * n_ctx * I) * es;
    ggml_tensor* k_dst = ggml_view_3d(ctx, cache.k, I, n_ctx, B, I * es, n_ctx * I * es, offset);
    ggml_tensor* v_dst = ggml_view_3d(ctx, cache.v, I, n_ctx, B, I * es, n_ctx * I * es, offset);
    // Rows: T per sequence, shared by the batch or one set per sequence.
    const int64_t row_sets = ggml_nelements(c.rows) / T;
    // For T = 5 and B = 3, five row values make one set used by all sequences, and fifteen make
    // three sets of their own.
    ggml_tensor* rows = ggml_reshape_2d(ctx, c.rows, T, row_sets);
    // ggml_set_rows returns a view of its destination. Reading the cache through that result, not
    // through cache.k, is what makes the attention wait for the write.
    k_base = ggml_set_rows(ctx, k_dst, ggml_reshape_3d(ctx, k, I, T, B), rows);
    v_base = ggml_set_rows(ctx, v_dst, ggml_reshape_3d(ctx, v, I, T, B), rows);
  }
  // Expanding the writes now places them in the graph ahead of the attention nodes built below.
  ggml_build_forward_expand(graph, k_base);
  ggml_build_forward_expand(graph, v_base);

  // 7: attention over positions 0 .. n_kv - 1.
  const int64_t n_kv = c.n_kv;
  // For head_dim 128 the default is 1 / sqrt(128), about 0.088.
  const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* k_view = ggml_view_4d(ctx, k_base, hd, KVH, n_kv, B, hd * es, I * es, n_ctx * I * es, 0);
  ggml_tensor* v_view = ggml_view_4d(ctx, v_base, hd, KVH, n_kv, B, hd * es, I * es, n_ctx * I * es, 0);
  // Undoes the rotary layout: in a batched step the sequences move from dim 2 back to dim 3, to
  // line up with the cache views.
  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, hd, H, T, B);
  ggml_tensor* attn = nullptr;
  if (c.flash) {
    ggml_tensor* mask = c.mask;
    if (batched) {
      // The count shows whether the sequences share one mask or have one each: 30 values with n_kv
      // = 10 and T = 1 are three masks. The sets have to sit on dim 3, where flash attention
      // expects the batch.
      const int64_t mask_sets = ggml_nelements(mask) / (n_kv * T);
      mask = ggml_reshape_4d(ctx, mask, n_kv, T, 1, mask_sets);
    }
    // The permutes put the heads on dim 2, as flash attention expects. It pairs each key/value
    // head with its group of query heads itself, so nothing is repeated here.
    ggml_tensor* fa = ggml_flash_attn_ext(ctx, ggml_permute(ctx, q4, 0, 2, 1, 3), ggml_permute(ctx, k_view, 0, 2, 1, 3),
                                          ggml_permute(ctx, v_view, 0, 2, 1, 3), mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    // Flash attention returns the heads next to each other for each token, so a reshape is enough
    // to join them.
    attn = ggml_reshape_3d(ctx, fa, hd * H, T, B);
  } else {
    // Each key/value head serves n_heads / n_kv_heads consecutive query heads.
    const int64_t group = H / KVH;
    // This path handles one sequence only; the batched builders refuse to run without flash
    // attention. The copy is needed because a permuted view is not contiguous and could not be
    // reshaped below.
    ggml_tensor* kc = ggml_cont(ctx, ggml_permute(ctx, ggml_view_3d(ctx, k_view, hd, KVH, n_kv, k_view->nb[1],
                                                                    k_view->nb[2], 0),
                                                  0, 2, 1, 3));  // [hd, n_kv, KVH]
    // The values are turned so that positions come first, the dimension over which the product
    // with the probabilities sums.
    ggml_tensor* vc = ggml_cont(ctx, ggml_permute(ctx, ggml_view_3d(ctx, v_view, hd, KVH, n_kv, v_view->nb[1],
                                                                    v_view->nb[2], 0),
                                                  1, 2, 0, 3));  // [n_kv, hd, KVH]
    // The extra dimension of 1 is repeated in front of the key/value heads, so the copies of a
    // head lie side by side: with groups of 2 the order is 0, 0, 1, 1 and so on. Repeating the
    // head dimension itself would give 0, 1, ..., 0, 1, ... and pair queries with the wrong keys.
    ggml_tensor* k_rep = ggml_reshape_3d(
        ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, kc, hd, n_kv, 1, KVH), hd, n_kv, group, KVH), hd, n_kv, H);
    ggml_tensor* v_rep = ggml_reshape_3d(
        ctx, ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, vc, n_kv, hd, 1, KVH), n_kv, hd, group, KVH), n_kv, hd, H);
    ggml_tensor* qp = ggml_permute(ctx, ggml_reshape_3d(ctx, q4, hd, H, T), 0, 2, 1, 3);  // [hd, T, H]
    ggml_tensor* scores = short_product(ctx, k_rep, qp);  // [n_kv, T, H]
    // As in weight_product, the precision can be set only if the result is a plain matrix product.
    if (scores->op == GGML_OP_MUL_MAT) ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
    // The scores are multiplied by the scale, the mask is added, and the softmax runs over the
    // n_kv positions; a mask value of 0 leaves a position open.
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, c.mask, scale, 0.0f);
    ggml_tensor* out = ggml_mul_mat(ctx, v_rep, probs);  // [hd, T, H]
    ggml_mul_mat_set_prec(out, GGML_PREC_F32);
    // Brings the heads of each token together again, copying first because the reshape needs
    // contiguous data.
    attn = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3)), hd * H, T, B);
  }
  tap(attn, c.layer, "attn");

  // 8-10: output projection and residual, then the feed-forward.
  const auto residual = [&](ggml_tensor* y) {
    // A scale of 1 adds no node to the graph.
    return hp.residual_scale == 1.0f ? y : ggml_scale(ctx, y, hp.residual_scale);
  };
  // The residual adds the input from before the norm, not the normalized `h`.
  ggml_tensor* o = ggml_add(ctx, x3, residual(weight_product(ctx, w.attn_o, attn)));
  tap(o, c.layer, "attn_res");
  // The last row's feed-forward alone, or the whole one and its last row.
  const bool row_alone = c.last_row_only && (!c.last_row_same_bits || feed_forward_packed(w, T));
  // When the bits must match, the products are told that the single row belongs to a prompt of T
  // columns, so the kernel is chosen as it would be for the whole prompt.
  const int64_t whole = c.last_row_same_bits ? T : 0;
  // The cut can only be made here: the keys and values of all T tokens had to reach the cache
  // first. For T = 5 and a hidden size of 1024, the last row starts at byte 4 x 4096 = 16,384.
  // Only block_prefill asks for this, so there is one sequence.
  if (row_alone) o = ggml_view_2d(ctx, o, hidden, 1, o->nb[1], static_cast<size_t>(T - 1) * o->nb[1]);
  ggml_tensor* f = ggml_mul(ctx, ggml_rms_norm(ctx, o, hp.rms_eps), w.ffn_norm);
  if (w.ffn_scale != nullptr) f = ggml_mul(ctx, f, w.ffn_scale);
  // ggml_swiglu applies SiLU to the first half of each column and multiplies it by the second
  // half. The fused weight must therefore have its gate rows first; the split form takes the gate
  // as its first argument.
  ggml_tensor* g = w.ffn_gate_up != nullptr ? ggml_swiglu(ctx, weight_product(ctx, w.ffn_gate_up, f, whole))
                                            : ggml_swiglu_split(ctx, weight_product(ctx, w.ffn_gate, f, whole),
                                                                weight_product(ctx, w.ffn_up, f, whole));
  ggml_tensor* out = ggml_add(ctx, o, residual(weight_product(ctx, w.ffn_down, g, whole)));
  // Here the feed-forward ran over all rows, because a lone row could have come out with other
  // bits, and only the last row is returned.
  if (c.last_row_only && !row_alone) {
    out = ggml_view_2d(ctx, out, hidden, 1, out->nb[1], static_cast<size_t>(T - 1) * out->nb[1]);
  } else if (!c.last_row_only) {
    // Gives the result the shape the caller passed in, so that it can serve directly as the next
    // layer's input.
    out = ggml_reshape(ctx, out, x);
  }
  tap(out, c.layer, "out");
  return out;
}

}  // namespace

ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                           const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t T,
                           ggml_tensor* mask, ggml_tensor* positions, const CausalLmPrefillOptions& options) {
  // The attended length is T as well: a prefill starts at position 0 and sees nothing cached
  // before it.
  const Call c{Kind::kPrefill, "block_prefill", layer, T, 1, T, options.slot, mask, positions, nullptr,
               options.use_flash != 0, options.last_row_only != 0, options.last_row_same_bits != 0};
  // check() does not look at the slot, so it is tested here. A slot equal to n_seq would give the
  // offset of the next layer's first sequence.
  if (options.n_slots != cache.n_seq || options.slot < 0 || options.slot >= options.n_slots) {
    fail(c, "slot %lld of %lld does not fit a cache of %lld sequences", options.slot, options.n_slots, cache.n_seq);
    return nullptr;
  }
  if (!check_mask(c, T, T, -1) || !check_index_tensor(c, positions, GGML_TYPE_I32, "positions", T)) return nullptr;
  return build(c, ctx, graph, x, w, hp, cache);
}

ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const CausalLmLayerWeights& w, const CausalLmHparams& hp, const KvCache& cache,
                                   int32_t layer, int32_t T, int32_t n_batch, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  // The plain attention path in build() reshapes to a single sequence and could not carry a batch.
  if (!use_flash) {
    engine_log(ORLAY_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  const Call c{Kind::kPrefillBatched, "block_prefill_batched", layer, T, n_batch, T, 0, mask, positions, rows,
               true, false, false};
  // Mask and rows may each be shared by the batch or given per sequence: T x T or T x T x n mask
  // values, and T or T x n rows. The T positions are always shared.
  const int64_t all = static_cast<int64_t>(T) * n_batch;
  if (!check_mask(c, T, T, all * T) || !check_index_tensor(c, positions, GGML_TYPE_I32, "positions", T) ||
      !check_index_tensor(c, rows, GGML_TYPE_I64, "rows", T, all)) {
    return nullptr;
  }
  return build(c, ctx, graph, x, w, hp, cache);
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                        const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t n_kv,
                        ggml_tensor* mask, ggml_tensor* position, ggml_tensor* row, bool use_flash) {
  // The row tensor says where the new key and value go, and n_kv how far the attention reads. For
  // the token to attend to itself its row must be below n_kv, as with row 1000 and n_kv 1001; this
  // is left to the caller.
  const Call c{Kind::kStep, "block_step", layer, 1, 1, n_kv, 0, mask, position, row, use_flash, false, false};
  if (!check_mask(c, n_kv, 1, -1) || !check_index_tensor(c, position, GGML_TYPE_I32, "position", 1) ||
      !check_index_tensor(c, row, GGML_TYPE_I64, "row", 1)) {
    return nullptr;
  }
  return build(c, ctx, graph, x, w, hp, cache);
}

ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                const CausalLmLayerWeights& w, const CausalLmHparams& hp, const KvCache& cache,
                                int32_t layer, int32_t n_kv, int32_t n_batch, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  if (!use_flash) {
    engine_log(ORLAY_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  // T is 1 and each sequence brings its own position, row and mask row, so sequences of different
  // lengths can share one step. They also share n_kv, and the mask has to close the positions a
  // shorter one has not filled.
  const Call c{Kind::kStepBatched, "block_step_batched", layer, 1, n_batch, n_kv, 0, mask, positions, rows, true,
               false, false};
  // Tested ahead of the shared checks, because the sizes expected of the mask and index tensors
  // are computed from n_batch.
  if (n_batch < 1) {
    fail(c, "batch of %lld sequences", n_batch);
    return nullptr;
  }
  // One row per sequence, as [n_kv, n] or [n_kv, 1, 1, n].
  if (!check_mask(c, n_kv, n_batch, -1, false) ||
      !check_index_tensor(c, positions, GGML_TYPE_I32, "positions", n_batch) ||
      !check_index_tensor(c, rows, GGML_TYPE_I64, "rows", n_batch)) {
    return nullptr;
  }
  return build(c, ctx, graph, x, w, hp, cache);
}

ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const CausalLmLayerWeights& w,
                         const CausalLmHparams& hp, const KvCache& cache, int32_t layer, int32_t T, int32_t n_kv,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* rows, bool use_flash) {
  // A chunk sits between prefill and step: T new tokens written by row index into sequence 0,
  // attending n_kv positions that may include earlier ones. The mask needs one row of n_kv values
  // per new token.
  const Call c{Kind::kChunk, "block_chunk", layer, T, 1, n_kv, 0, mask, positions, rows, use_flash, false, false};
  // The mask and index sizes below depend on T, so it is tested before them and not left to
  // check().
  if (T < 1) {
    fail(c, "T=%lld", T);
    return nullptr;
  }
  if (!check_mask(c, n_kv, T, -1) || !check_index_tensor(c, positions, GGML_TYPE_I32, "positions", T) ||
      !check_index_tensor(c, rows, GGML_TYPE_I64, "rows", T)) {
    return nullptr;
  }
  return build(c, ctx, graph, x, w, hp, cache);
}

void dump_block_taps(ggml_cgraph* graph, int32_t layer, const char* stage) {
  // Nothing is looked up when dumps are off, so callers need no test of their own.
  if (!dump_enabled() || graph == nullptr) return;
  for (const char* name : kBlockTaps) {
    const std::string full = "blk." + std::to_string(layer) + "." + name;
    // A tap that is not in this graph is skipped without a message.
    if (ggml_tensor* t = ggml_graph_get_tensor(graph, full.c_str()); t != nullptr) dump_tensor(full.c_str(), t, stage);
  }
}

}  // namespace orlay::causal_lm
