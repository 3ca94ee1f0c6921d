/*
 * Builds the ggml compute graphs for running a Whisper encoder-decoder; nothing is computed here,
 * and each builder returns the tensors its caller fills before a run and reads after it. Mel
 * frames go through the encoder graph, a cross graph projects the encoder output into per-layer
 * keys and values in a KvCache, and the decoder and step graphs read those rows while appending
 * their own self-attention rows. The cache must therefore exist first, and the cross graph must
 * run before a cached decoder graph. Writers and readers share only offsets worked out from layer,
 * capacity and batch size, so these must agree. On bad arguments a builder returns early without
 * setting a graph, which callers must check.
 */
#include "arch/whisper/whisper_graph.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"

namespace orlay::whisper {

namespace {

// Node capacity is fixed when a graph is created, and ggml aborts if expansion adds more nodes
// than that. A change that adds operations per block, or a model with many more blocks, has to
// stay below these limits.
constexpr int kGraphNodes = 8192;
constexpr int kCrossGraphNodes = 4096;
constexpr int kBatchedGraphNodes = 16384;

// A null b gives a product without bias only as far as packed_product accepts one; key projections
// avoid the question by calling packed_product without the argument.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return packed_product(ctx, w, x, b);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
  return linear(ctx, fc2_w, fc2_b, gelu_erf(ctx, linear(ctx, fc1_w, fc1_b, x)));
}

// Borrowed pointers to one attention layer's projections. The helpers fill it by position and the
// fields share one type, so a swapped pair still compiles; keep the initialiser order q, k, v, out
// in step with this declaration.
struct AttnWeights {
  ggml_tensor* q_w;
  ggml_tensor* q_b;
  ggml_tensor* k_w;
  ggml_tensor* v_w;
  ggml_tensor* v_b;
  ggml_tensor* out_w;
  ggml_tensor* out_b;
};

AttnWeights self_weights(const WhisperDecoderBlock& b) {
  return {b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b, b.self_out_w, b.self_out_b};
}
AttnWeights cross_weights(const WhisperDecoderBlock& b) {
  return {b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b};
}

// Attention of x_q over x_kv, both [d_model, T] (keys never take a bias).
ggml_tensor* decoder_attention(ggml_context* ctx, ggml_tensor* x_q, ggml_tensor* x_kv, const AttnWeights& w,
                               ggml_tensor* mask, int32_t n_heads, bool flash) {
  // In ggml a weight is [inputs, outputs], so ne[1] is the projected width. n_heads must divide it
  // evenly, because the integer division drops a remainder: 384 / 6 gives heads of 64.
  const int32_t d_model = static_cast<int32_t>(w.q_w->ne[1]);
  const int32_t head_dim = d_model / n_heads;
  ggml_tensor* q = split_heads(ctx, linear(ctx, w.q_w, w.q_b, x_q), head_dim, n_heads);
  ggml_tensor* k = split_heads(ctx, packed_product(ctx, w.k_w, x_kv), head_dim, n_heads);
  ggml_tensor* v = split_heads(ctx, linear(ctx, w.v_w, w.v_b, x_kv), head_dim, n_heads);
  return linear(ctx, w.out_w, w.out_b, attend(ctx, q, k, v, mask, head_dim, n_heads, flash));
}

// Passes x as both query source and key/value source, with no mask, so each frame attends to the
// whole window in both directions.
ggml_tensor* encoder_self_attention(ggml_context* ctx, ggml_tensor* x, const WhisperEncoderBlock& b,
                                    int32_t n_heads, bool flash) {
  const AttnWeights w{b.attn_q_w, b.attn_q_b, b.attn_k_w, b.attn_v_w, b.attn_v_b, b.attn_out_w, b.attn_out_b};
  return decoder_attention(ctx, x, x, w, nullptr, n_heads, flash);
}

// Number of rows reserved per layer in the cross tensors. Both the writer and the readers take
// their layer stride from here; a cache without a recorded capacity is treated as packed to
// exactly T_enc rows.
int32_t cross_capacity(const KvCache& cache, int32_t T_enc) {
  return cache.t_enc_capacity > 0 ? cache.t_enc_capacity : T_enc;
}

// Writes the block's keys and values at n_past and attends over n_kv_pad rows.
ggml_tensor* self_attention_cached(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                                   const KvCache& cache, int32_t layer, int32_t n_past, int32_t n_kv_pad,
                                   ggml_tensor* mask, int32_t n_heads, bool flash) {
  const int32_t d_model = static_cast<int32_t>(w.q_w->ne[1]);
  const int32_t head_dim = d_model / n_heads;
  const int64_t n_tokens = x->ne[1];
  const size_t es = ggml_element_size(cache.self_k);
  // The cache is laid out layer by layer, n_ctx rows of d_model elements each. With n_ctx 448 and
  // d_model 384, layer 2 starts at element 2 * 448 * 384 = 344064, and n_past 4 adds 1536, so the
  // write begins at element 345600, scaled by the element size to bytes.
  const int64_t layer_first = static_cast<int64_t>(layer) * cache.n_ctx * d_model;
  const size_t at = es * static_cast<size_t>(layer_first + static_cast<int64_t>(n_past) * d_model);
  ggml_tensor* k = packed_product(ctx, w.k_w, x);
  ggml_tensor* v = linear(ctx, w.v_w, w.v_b, x);
  // The stores are expanded into the graph before the attention is built. The reads below are
  // views of the cache tensor, not of the store results, so no graph edge links them; only this
  // insertion order makes the new rows visible to the attention that follows.
  ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, cache.self_k, n_tokens * d_model, at)));
  ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, cache.self_v, n_tokens * d_model, at)));
  ggml_tensor* q = split_heads(ctx, linear(ctx, w.q_w, w.q_b, x), head_dim, n_heads);
  // The view starts at the layer's first row, not at n_past, so the query sees earlier tokens as
  // well as the ones just stored. Rows between the filled part and n_kv_pad hold no valid token
  // and have to be hidden by the mask.
  ggml_tensor* kv_k = head_view(ctx, cache.self_k, head_dim, n_kv_pad, n_heads, d_model, layer_first);
  ggml_tensor* kv_v = head_view(ctx, cache.self_v, head_dim, n_kv_pad, n_heads, d_model, layer_first);
  return linear(ctx, w.out_w, w.out_b, attend(ctx, q, kv_k, kv_v, mask, head_dim, n_heads, flash));
}

// Attends over the window's cross rows of layer `layer` (capacity C).
ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const AttnWeights& w,
                                    const KvCache& cache, int32_t layer, int32_t capacity, ggml_tensor* mask,
                                    int32_t n_heads, bool flash) {
  const int32_t d_model = static_cast<int32_t>(w.q_w->ne[1]);
  const int32_t head_dim = d_model / n_heads;
  // The layer stride is the capacity, not the number of encoded frames, and has to match the
  // offset used in build_cross_kv_graph. All capacity rows are viewed, so unfilled ones must be
  // masked.
  const int64_t first = static_cast<int64_t>(layer) * d_model * capacity;
  ggml_tensor* q = split_heads(ctx, linear(ctx, w.q_w, w.q_b, x), head_dim, n_heads);
  ggml_tensor* k = head_view(ctx, cache.cross_k, head_dim, capacity, n_heads, d_model, first);
  ggml_tensor* v = head_view(ctx, cache.cross_v, head_dim, capacity, n_heads, d_model, first);
  return linear(ctx, w.out_w, w.out_b, attend(ctx, q, k, v, mask, head_dim, n_heads, flash));
}

// Writes one token's key and value at row kv_idx and attends over max_n_kv rows.
ggml_tensor* step_self_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const AttnWeights& w,
                                 const KvCache& cache, int32_t layer, ggml_tensor* kv_idx, int32_t max_n_kv,
                                 ggml_tensor* mask, int32_t n_heads, bool flash) {
  const int32_t d_model = static_cast<int32_t>(w.q_w->ne[1]);
  const int32_t head_dim = d_model / n_heads;
  const size_t es = ggml_element_size(cache.self_k);
  const int64_t layer_first = static_cast<int64_t>(layer) * cache.n_ctx * d_model;
  // Covers the layer's full n_ctx rows, so that the row index is relative to the layer and the
  // same view serves any position.
  const auto rows = [&](ggml_tensor* t) {
    return ggml_view_2d(ctx, t, d_model, cache.n_ctx, es * static_cast<size_t>(d_model),
                        es * static_cast<size_t>(layer_first));
  };
  ggml_tensor* k = packed_product(ctx, w.k_w, x);
  ggml_tensor* v = linear(ctx, w.v_w, w.v_b, x);
  // The target row comes from a tensor filled at run time instead of an offset baked into the
  // graph, so the graph's shape is the same for each position. As in the prompt path, the write
  // must be expanded before the attention that reads the cache.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(cache.self_k), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(cache.self_v), v, kv_idx));
  ggml_tensor* q = split_heads(ctx, linear(ctx, w.q_w, w.q_b, x), head_dim, n_heads);
  // Only the first max_n_kv rows are read although the write may land anywhere in n_ctx. A kv_idx
  // at or beyond max_n_kv would store the token where its own query cannot see it.
  ggml_tensor* kv_k = head_view(ctx, cache.self_k, head_dim, max_n_kv, n_heads, d_model, layer_first);
  ggml_tensor* kv_v = head_view(ctx, cache.self_v, head_dim, max_n_kv, n_heads, d_model, layer_first);
  return linear(ctx, w.out_w, w.out_b, attend(ctx, q, kv_k, kv_v, mask, head_dim, n_heads, flash));
}

// Creates a named tensor for the caller to fill before the run. An ne1 of 0 asks for a
// one-dimensional tensor, while 1 gives a two-dimensional one with a single row, as the step mask
// uses.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Takes the first n positions without copying, keeping the table's own column stride. n must not
// exceed the table's column count; the builders compare their length with the model's position
// limit before calling.
ggml_tensor* first_columns(ggml_context* ctx, ggml_tensor* table, int64_t n) {
  if (n == table->ne[1]) return table;
  return ggml_view_2d(ctx, table, table->ne[0], n, table->nb[1], 0);
}

// Final norm and the tied output head.
ggml_tensor* output_head(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, DecoderGraph& r, bool keep) {
  r.out_before_head = tap(layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head", keep);
  // The token embedding doubles as the output matrix: [d_model, vocabulary] times [d_model,
  // tokens] gives one row of vocabulary scores per token.
  r.logits_raw = tap(ggml_mul_mat(ctx, w.dec_token_embd, r.out_before_head), "dec.logits_raw", keep);
  // The run reads raw rows (start token, last prompt token) beside the log-probabilities.
  ggml_set_output(r.logits_raw);
  return r.logits_raw;
}

}  // namespace

// Rounds the cross rows up to a multiple of 256: 1500 frames give (1500 + 255) / 256 = 6 blocks,
// or 1536 rows, and 1536 stays 1536. The upper bound keeps the addition far from int32 overflow;
// lengths outside the range yield 0.
int32_t single_cross_capacity(int32_t T_enc) {
  return T_enc > 0 && T_enc <= (1 << 24) ? (T_enc + 255) / 256 * 256 : 0;
}

namespace {

// Turns the shared cache builder's fault code into a bool plus a log line. The batched cache
// passes the suffix "_b", the single one an empty suffix.
bool make_cache(KvCache& cache, ggml_backend_t backend, const encdec::KvCacheShape& shape, bool batched) {
  switch (encdec::kv_cache_make(cache, backend, shape, batched ? "_b" : "")) {
    case encdec::KvCacheFault::kNone:
      return true;
    case encdec::KvCacheFault::kType:
      engine_log(ORLAY_LOG_ERROR, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", shape.type);
      return false;
    case encdec::KvCacheFault::kShape:
      // A rejected shape is reported only through the return value; no message is logged at this
      // point.
      return false;
    case encdec::KvCacheFault::kContext:
      engine_log(ORLAY_LOG_ERROR, "whisper kv_cache: ggml_init failed");
      return false;
    case encdec::KvCacheFault::kBuffer:
      engine_log(ORLAY_LOG_ERROR, "whisper kv_cache: buffer alloc failed");
      return false;
  }
  return false;
}

}  // namespace

// Reserves the rounded-up cross capacity rather than T_enc, so the decoder graphs built on this
// cache add a cross mask whenever a window fills fewer rows than that.
bool kv_cache_init(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, int32_t kv_type) {
  return make_cache(cache, backend, {n_ctx, T_enc, single_cross_capacity(T_enc), d_model, n_layers, 1, kv_type},
                    false);
}

// Reserves exactly T cross rows per utterance, without the rounding of the single cache. A batch
// of one or less falls back to the single layout, whose cross capacity is rounded, so the two are
// not interchangeable.
bool kv_cache_init_batched(KvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d_model,
                           int32_t n_layers, int32_t kv_type, int32_t n_batch) {
  if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, T, d_model, n_layers, kv_type);
  return make_cache(cache, backend, {n_ctx, T, T, d_model, n_layers, n_batch, kv_type}, true);
}

// Builds two convolutions, the position sum and the pre-norm transformer blocks, ending in a
// normalised [d_model, T_enc] output. The second convolution has stride 2, so 3000 mel frames
// become 1500 encoder positions.
EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperModel& model, int32_t n_mel_frames, bool flash) {
  EncoderGraph r;
  const WhisperHparams& hp = model.hparams;
  const WhisperWeights& w = model.weights;
  if (ctx == nullptr || n_mel_frames < 1) {
    engine_log(ORLAY_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return r;
  }
  if (n_mel_frames % 2 != 0) {
    engine_log(ORLAY_LOG_ERROR,
               "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
               n_mel_frames);
    return r;
  }
  const int32_t T_enc = n_mel_frames / 2;
  // Without this limit first_columns would create a view reaching past the end of the position
  // table.
  if (T_enc > hp.enc_max_source_positions) {
    engine_log(ORLAY_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
               hp.enc_max_source_positions);
    return r;
  }
  r.mel_in = input(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames, "enc.mel.in");
  dump_keep_tensor(r.mel_in);
  // The caller fills mel_in with the mel bins of one frame next to each other, while the
  // convolution wants time as the fastest dimension. ggml_cont makes the transposed view
  // contiguous.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [frames, n_mels]

  const auto conv = [&](ggml_tensor* in, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    ggml_tensor* y = conv1d_im2col(ctx, kernel, in, stride, 1, 1);  // [L, d_model]
    // The bias is reshaped to [1, channels] so that ggml_add broadcasts each channel's value along
    // the time dimension.
    if (bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, bias->ne[0], 1, 1));
    return gelu_erf(ctx, y);
  };
  ggml_tensor* c1 = conv(x, w.enc_conv0_w, w.enc_conv0_b, 1);
  // The exposed tensor has channels first, like the later encoder outputs, so it is transposed
  // back to time first for the second convolution.
  r.conv1_out = tap(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.conv1.out");
  ggml_tensor* c2 = conv(ggml_cont(ctx, ggml_transpose(ctx, r.conv1_out)), w.enc_conv1_w, w.enc_conv1_b, 2);
  r.conv2_out = tap(ggml_cont(ctx, ggml_transpose(ctx, c2)), "enc.conv2.out");  // [d_model, T_enc]
  r.pos_emb = tap(first_columns(ctx, w.enc_pos_emb, T_enc), "enc.pos_emb");
  x = r.embed_out = tap(ggml_add(ctx, r.conv2_out, r.pos_emb), "enc.embed.out");
  for (size_t i = 0; i < w.enc_blocks.size(); ++i) {
    const WhisperEncoderBlock& b = w.enc_blocks[i];
    // Pre-norm residual step: the attention sees the normalised input, but its result is added to
    // the unnormalised x. The feed-forward half below follows the same pattern on the updated x.
    x = ggml_add(ctx, x, encoder_self_attention(ctx, layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b), b,
                                                hp.enc_n_heads, flash));
    ggml_tensor* h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
    r.block_out.push_back(tap(x, ("enc.block." + std::to_string(i) + ".out").c_str(), true));
  }
  r.out = tap(layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final", false);
  ggml_set_output(r.out);
  // The graph can be created last because the encoder has no cache writes; expanding from r.out
  // reaches all it needs.
  r.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (r.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return r;
  }
  ggml_build_forward_expand(r.graph, r.out);
  return r;
}

// Projects one window's encoder output into cross keys and values for each decoder layer and
// stores them in the cache. The graph has no result tensor: the stores are its roots, and it must
// run before a decoder or step graph reads this window.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                  ggml_tensor* encoder_out, int32_t T_enc) {
  CrossKvGraph r;
  if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return r;
  }
  const int32_t d_model = model.hparams.dec_d_model;
  const int32_t capacity = cross_capacity(cache, T_enc);
  // T_enc is bounded twice: by the encoder output it is read from, and by the layer's reserved
  // rows, since a longer store would spill into the next layer.
  if (T_enc > encoder_out->ne[1] || T_enc > capacity || cache.cross_k == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
               static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return r;
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return r;
  }
  // Views the first T_enc positions of the tensor the caller passes in, so the encoder's result
  // has to stay valid until this graph has run.
  r.encoder_out = ggml_view_2d(ctx, encoder_out, encoder_out->ne[0], T_enc, encoder_out->nb[1], 0);
  ggml_set_name(r.encoder_out, "dec.encoder_out");
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t n = static_cast<int64_t>(T_enc) * d_model;
  for (size_t l = 0; l < model.weights.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = model.weights.dec_blocks[l];
    // Layers are spaced by capacity while only T_enc rows are written. With 1000 frames and a
    // capacity of 1536, rows 1000 to 1535 of each layer keep their previous content, which is why
    // the decoder graphs mask them.
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * d_model * capacity);
    ggml_tensor* k = packed_product(ctx, b.cross_k_w, r.encoder_out);
    ggml_tensor* v = linear(ctx, b.cross_v_w, b.cross_v_b, r.encoder_out);
    ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, at)));
    ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, at)));
  }
  r.graph = graph;
  return r;
}

// Batched counterpart that fills the cross rows of n_batch utterances at once, all with the common
// length T. Unlike the single version it creates its own input tensor, which the caller must fill
// with [enc_d_model, T, n_batch] values.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                          int32_t T, int32_t n_batch) {
  CrossKvGraph r;
  if (ctx == nullptr || T < 1 || n_batch < 1 || cache.cross_k == nullptr) return r;
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) return r;
  const int32_t d_model = model.hparams.dec_d_model;
  r.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, model.hparams.enc_d_model, T, n_batch);
  ggml_set_name(r.encoder_out, "dec.encoder_out");
  ggml_set_input(r.encoder_out);
  // Time and batch are folded into one dimension because the projection treats each frame
  // independently; the results are unfolded again for storing.
  ggml_tensor* e2 = ggml_reshape_2d(ctx, r.encoder_out, model.hparams.enc_d_model, static_cast<int64_t>(T) * n_batch);
  const size_t es = ggml_element_size(cache.cross_k);
  const size_t row = es * static_cast<size_t>(d_model);
  for (size_t l = 0; l < model.weights.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = model.weights.dec_blocks[l];
    // Order is layer, utterance, frame, with no padding between utterances. For T 100, n_batch 4
    // and d_model 384, layer 1 starts at element 153600. batched_attention recomputes this offset,
    // so the step graph needs the same T and n_batch.
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * T * n_batch * d_model);
    ggml_tensor* k = ggml_reshape_3d(ctx, packed_product(ctx, b.cross_k_w, e2), d_model, T, n_batch);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, b.cross_v_w, b.cross_v_b, e2), d_model, T, n_batch);
    ggml_build_forward_expand(
        graph, store_into(ctx, k, ggml_view_3d(ctx, cache.cross_k, d_model, T, n_batch, row, row * T, at)));
    ggml_build_forward_expand(
        graph, store_into(ctx, v, ggml_view_3d(ctx, cache.cross_v, d_model, T, n_batch, row, row * T, at)));
  }
  r.graph = graph;
  return r;
}

// Runs n_tokens through the decoder starting at cache row n_past, for a whole prompt or a
// continuation. The write offset is fixed in the graph, so a different n_past needs a new graph,
// unlike the step graph.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t T_enc, int32_t kv_pad, bool raw_logits,
                                    bool flash) {
  DecoderGraph r;
  const WhisperHparams& hp = model.hparams;
  const WhisperWeights& w = model.weights;
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, T_enc);
    return r;
  }
  // Summed in 64 bits so that a large n_past cannot wrap around and slip under the n_ctx check.
  const int64_t n_kv = static_cast<int64_t>(n_past) + n_tokens;
  if (n_past < 0 || n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder_kv: n_kv=%lld exceeds n_ctx=%d", static_cast<long long>(n_kv),
               cache.n_ctx);
    return r;
  }
  const int32_t capacity = cross_capacity(cache, T_enc);
  if (cache.self_k == nullptr || cache.cross_k == nullptr || T_enc > capacity ||
      cache.n_ctx > hp.dec_max_target_positions) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
               static_cast<void*>(ctx), n_tokens, T_enc);
    return r;
  }
  const int32_t pad = std::max(1, kv_pad);
  int64_t n_kv_pad = n_kv;
  // Rounds the attended rows up to a multiple of pad, which lets neighbouring lengths share a
  // shape: with pad 32, 37 rows become 64. The cap keeps the view inside the layer, so with n_ctx
  // 100 a count of 97 gives 100, not 128. A pad of 0 or 1 leaves the exact count.
  if (pad >= 2) n_kv_pad = std::min<int64_t>(cache.n_ctx, std::max<int64_t>(pad, (n_kv + pad - 1) / pad * pad));
  r.n_kv_pad = static_cast<int32_t>(n_kv_pad);
  const bool keep = n_past == 0;

  r.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  r.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  ggml_tensor* causal = nullptr;
  // A single token with no padding may see all viewed rows, so it needs no mask and causal_mask is
  // left unset. Otherwise the caller must fill it, hiding both later tokens and the padding rows;
  // each token has its own row of n_kv_pad values.
  if (n_tokens > 1 || n_kv_pad > n_kv) {
    r.causal_mask = input(ctx, GGML_TYPE_F32, n_kv_pad, n_tokens, "dec.causal_mask");
    causal = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  ggml_tensor* cross = nullptr;
  // Needed only if the cache reserves more rows than the window fills; the caller has to hide rows
  // T_enc to capacity - 1.
  if (capacity > T_enc) {
    r.cross_mask = input(ctx, GGML_TYPE_F32, capacity, n_tokens, "dec.cross_mask");
    cross = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
  }
  r.token_emb = tap(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb", keep);
  r.pos_emb = tap(ggml_get_rows(ctx, w.dec_pos_emb, r.pos_ids), "dec.pos_emb", keep);
  r.embed_sum = tap(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum", keep);
  // Must exist before the block loop, since self_attention_cached expands its cache writes into it
  // as each layer is built.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  ggml_tensor* x = r.embed_sum;
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    const int32_t layer = static_cast<int32_t>(l);
    x = ggml_add(ctx, x,
                 self_attention_cached(ctx, graph, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), self_weights(b),
                                       cache, layer, n_past, r.n_kv_pad, causal, hp.dec_n_heads, flash));
    x = ggml_add(ctx, x,
                 cross_attention_cached(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), cross_weights(b),
                                        cache, layer, capacity, cross, hp.dec_n_heads, flash));
    ggml_tensor* h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
    r.block_out.push_back(tap(x, ("dec.block." + std::to_string(l) + ".out").c_str(), keep));
  }
  r.output = output_head(ctx, w, x, r, keep);
  // With raw_logits the softmax and log are left out and the output is logits_raw itself.
  // Otherwise the softmax runs over the vocabulary dimension, giving log-probabilities per token.
  if (!raw_logits) r.output = r.logits = tap(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits", keep);
  ggml_set_output(r.output);
  ggml_build_forward_expand(graph, r.output);
  r.graph = graph;
  // For n_past above 0 the intermediates were tapped with keep false, so their pointers are
  // withdrawn from the result. The inputs, masks and logits_raw stay set because callers still
  // need them.
  if (!keep) {
    r.token_emb = r.pos_emb = r.embed_sum = r.out_before_head = nullptr;
    r.block_out.clear();
    r.logits = raw_logits ? nullptr : r.output;
  }
  return r;
}

// Decodes a full sequence without a cache: self-attention keys and values come from the sequence
// itself, and cross-attention projects encoder_out again in each layer. The caller fills
// encoder_out with exactly T_enc positions, so there is no padding and no cross mask.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperModel& model, int32_t seq_len, int32_t T_enc,
                                 bool flash) {
  DecoderGraph r;
  const WhisperHparams& hp = model.hparams;
  const WhisperWeights& w = model.weights;
  if (ctx == nullptr || seq_len < 1 || T_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
               static_cast<void*>(ctx), seq_len, T_enc);
    return r;
  }
  if (seq_len > hp.dec_max_target_positions) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
               hp.dec_max_target_positions);
    return r;
  }
  r.token_ids = input(ctx, GGML_TYPE_I32, seq_len, 0, "dec.token_ids");
  r.encoder_out = input(ctx, GGML_TYPE_F32, hp.enc_d_model, T_enc, "dec.encoder_out");
  ggml_tensor* causal = nullptr;
  // A lone token has no later token to hide, so the mask input exists only from length 2 upwards;
  // callers must check for null before filling it.
  if (seq_len > 1) {
    r.causal_mask = input(ctx, GGML_TYPE_F32, seq_len, seq_len, "dec.causal_mask");
    causal = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  r.token_emb = tap(ggml_get_rows(ctx, w.dec_token_embd, r.token_ids), "dec.token_emb");
  // Positions always start at 0 here, so a slice of the table replaces the pos_ids lookup of the
  // cached builder.
  r.pos_emb = tap(first_columns(ctx, w.dec_pos_emb, seq_len), "dec.pos_emb");
  r.embed_sum = tap(ggml_add(ctx, r.token_emb, r.pos_emb), "dec.embed_sum");
  ggml_tensor* x = r.embed_sum;
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    x = ggml_add(ctx, x, decoder_attention(ctx, h, h, self_weights(b), causal, hp.dec_n_heads, flash));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = ggml_add(ctx, x, decoder_attention(ctx, h, r.encoder_out, cross_weights(b), nullptr, hp.dec_n_heads, flash));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
    r.block_out.push_back(tap(x, ("dec.block." + std::to_string(l) + ".out").c_str(), true));
  }
  output_head(ctx, w, x, r, true);
  r.output = r.logits = tap(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
  ggml_set_output(r.output);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  ggml_build_forward_expand(graph, r.output);
  r.graph = graph;
  return r;
}

// Builds a one-token decoder graph whose shape does not depend on the position, so it can be run
// repeatedly. Before each run the caller sets the token, its position, the cache row and the mask;
// the cross rows and earlier self-attention rows must already be in the cache.
StepGraph build_step_graph(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                           int32_t max_n_kv, int32_t T_enc, bool flash) {
  StepGraph r;
  const WhisperHparams& hp = model.hparams;
  const WhisperWeights& w = model.weights;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
    engine_log(ORLAY_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return r;
  }
  // Reading more than n_ctx rows would run into the next layer's keys and values.
  if (max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return r;
  }
  const int32_t capacity = cross_capacity(cache, T_enc);
  if (cache.self_k == nullptr || cache.cross_k == nullptr || T_enc > capacity) {
    engine_log(ORLAY_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return r;
  }
  r.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  r.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  // This mask is F16 and goes to attention without a cast, so the caller writes half-precision
  // values. The cross mask below is F32 and converted in the graph; the two must not be filled by
  // the same code.
  r.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  ggml_tensor* cross = nullptr;
  if (T_enc < capacity) {
    r.cross_mask = input(ctx, GGML_TYPE_F32, capacity, 1, "step.cross_mask");
    cross = ggml_cast(ctx, r.cross_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_id), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_id));
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    const int32_t layer = static_cast<int32_t>(l);
    x = ggml_add(ctx, x,
                 step_self_attention(ctx, graph, layer_norm(ctx, x, b.norm_self_w, b.norm_self_b), self_weights(b),
                                     cache, layer, r.kv_idx, max_n_kv, r.mask, hp.dec_n_heads, flash));
    x = ggml_add(ctx, x,
                 cross_attention_cached(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), cross_weights(b),
                                        cache, layer, capacity, cross, hp.dec_n_heads, flash));
    ggml_tensor* h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
  }
  x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
  r.logits_raw = tap(ggml_mul_mat(ctx, w.dec_token_embd, x), "step.logits_raw", false);
  ggml_set_output(r.logits_raw);
  ggml_build_forward_expand(graph, r.logits_raw);
  r.graph = graph;
  return r;
}

// Cross-attention for one token per utterance, with keys and values read straight from the batched
// cache. x is [d_model, n_batch], and the batch sits in the fourth dimension so that no utterance
// can attend to another's rows.
ggml_tensor* batched_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* cross_k, ggml_tensor* cross_v,
                               ggml_tensor* mask, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w,
                               ggml_tensor* out_b, int32_t n_heads, int32_t d_model, int32_t layer, int32_t T,
                               int32_t n_batch) {
  const int32_t head_dim = d_model / n_heads;
  ggml_tensor* q = ggml_reshape_3d(ctx, linear(ctx, q_w, q_b, x), head_dim, n_heads, n_batch);
  // Permuting puts the single query position second and the heads third, giving [head_dim, 1,
  // n_heads, n_batch] to line up with the key and value views.
  q = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, q, head_dim, n_heads, 1, n_batch), 0, 2, 1, 3));
  const size_t es = ggml_element_size(cross_k);
  const size_t row = es * static_cast<size_t>(d_model);
  const size_t at = es * static_cast<size_t>(static_cast<int64_t>(layer) * n_batch * T * d_model);
  // Splits heads by strides alone, without copying. A stored row holds its heads side by side, so
  // stepping one head moves head_dim elements and stepping one frame moves a whole row. With
  // d_model 384 and 6 heads, head 2 of frame 5 begins at 5 * 384 + 2 * 64 = 2048 elements into the
  // utterance.
  ggml_tensor* k = ggml_view_4d(ctx, cross_k, head_dim, T, n_heads, n_batch, row, es * head_dim, row * T, at);
  ggml_tensor* v = ggml_view_4d(ctx, cross_v, head_dim, T, n_heads, n_batch, row, es * head_dim, row * T, at);
  // The usual attention scaling by the root of the head width: 64 gives a factor of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, H, 1, n_batch]
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  return linear(ctx, out_w, out_b, ggml_reshape_2d(ctx, out, d_model, n_batch));
}

// Advances n_batch utterances by one token each in a single graph. Each utterance has its own
// cache row, position and masks, so they may be at different lengths. Requires a cache from the
// batched layout when n_batch is above 1, filled with the same T and n_batch.
StepGraph build_step_graph_batched(ggml_context* ctx, const WhisperModel& model, const KvCache& cache,
                                   int32_t max_n_kv, int32_t T, int32_t n_batch, bool flash) {
  StepGraph r;
  if (ctx == nullptr || max_n_kv < 1 || T < 1 || n_batch < 1) return r;
  // The batched attention calls ggml_flash_attn_ext directly and has no other implementation to
  // fall back on.
  if (!flash) {
    engine_log(ORLAY_LOG_ERROR, "whisper step(batched): requires flash path");
    return r;
  }
  const WhisperHparams& hp = model.hparams;
  const WhisperWeights& w = model.weights;
  if (cache.self_k == nullptr || max_n_kv > cache.n_ctx || n_batch > cache.n_seq || T > cache.t_enc_capacity) {
    return r;
  }
  const int32_t d_model = hp.dec_d_model;
  const int32_t n_heads = hp.dec_n_heads;
  const int32_t head_dim = d_model / n_heads;
  r.token_id = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.token_ids");
  r.pos_id = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.pos_ids");
  // One row index per utterance: the second dimension pairs each index with that utterance's slot
  // in ggml_set_rows.
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, n_batch, "step.kv_idx");
  // Both masks are F16 and have one row set per utterance in the fourth dimension. The cross mask
  // is always created here, even with no padding, so the caller must fill it on each use of the
  // graph.
  r.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch);
  ggml_set_name(r.mask, "step.self_mask");
  ggml_set_input(r.mask);
  r.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, 1, 1, n_batch);
  ggml_set_name(r.cross_mask, "step.cross_mask");
  ggml_set_input(r.cross_mask);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedGraphNodes, false);
  if (graph == nullptr) return StepGraph{};
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, r.token_id), ggml_get_rows(ctx, w.dec_pos_emb, r.pos_id));
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = es * static_cast<size_t>(d_model);
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  for (size_t l = 0; l < w.dec_blocks.size(); ++l) {
    const WhisperDecoderBlock& b = w.dec_blocks[l];
    // Layers are spaced by n_batch slots of n_ctx rows. For n_ctx 448, n_batch 4 and d_model 384,
    // layer 1, utterance 2, row 5 is row 4 * 448 + 2 * 448 + 5 = 2693, or element 1034112.
    // Changing n_batch between steps would move all layers after the first.
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * n_batch * cache.n_ctx * d_model);
    // Self-attention: each utterance's key and value land in its own slot.
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), d_model, 1, n_batch);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, b.self_v_w, b.self_v_b, h), d_model, 1, n_batch);
    const auto slots = [&](ggml_tensor* t) {
      return ggml_view_3d(ctx, t, d_model, cache.n_ctx, n_batch, row, row * cache.n_ctx, at);
    };
    // Expanded before the attention nodes, as in the single-utterance path, because the cache
    // views below do not depend on these writes.
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(cache.self_k), k, r.kv_idx));
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(cache.self_v), v, r.kv_idx));
    ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, b.self_q_w, b.self_q_b, h), head_dim, n_heads, 1, n_batch);
    q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, 1, H, n_batch]
    // The utterance stride is the full n_ctx rows even though only max_n_kv are read; using
    // max_n_kv there would land inside the previous utterance's slot.
    ggml_tensor* kv_k =
        ggml_view_4d(ctx, cache.self_k, head_dim, max_n_kv, n_heads, n_batch, row, es * head_dim, row * cache.n_ctx, at);
    ggml_tensor* kv_v =
        ggml_view_4d(ctx, cache.self_v, head_dim, max_n_kv, n_heads, n_batch, row, es * head_dim, row * cache.n_ctx, at);
    ggml_tensor* att = ggml_flash_attn_ext(ctx, q, kv_k, kv_v, r.mask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
    x = ggml_add(ctx, x, linear(ctx, b.self_out_w, b.self_out_b, ggml_reshape_2d(ctx, att, d_model, n_batch)));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = ggml_add(ctx, x,
                 batched_attention(ctx, h, cache.cross_k, cache.cross_v, r.cross_mask, b.cross_q_w, b.cross_q_b,
                                   b.cross_out_w, b.cross_out_b, n_heads, d_model, static_cast<int32_t>(l), T,
                                   n_batch));
    h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
    x = ggml_add(ctx, x, feed_forward(ctx, h, b.ffn_fc1_w, b.ffn_fc1_b, b.ffn_fc2_w, b.ffn_fc2_b));
  }
  x = layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
  // Gives one column of vocabulary scores per utterance, [vocabulary, n_batch]. They are raw
  // scores; no softmax is applied in the step graphs.
  r.logits_raw = tap(ggml_mul_mat(ctx, w.dec_token_embd, x), "step.logits_raw_b", false);
  ggml_set_output(r.logits_raw);
  ggml_build_forward_expand(graph, r.logits_raw);
  r.graph = graph;
  return r;
}

}  // namespace orlay::whisper
