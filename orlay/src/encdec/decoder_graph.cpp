// The decoder of the encoder-decoder families: its four attention forms, the
// cross-K/V, prompt, step and batched step graphs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "arch/whisper/whisper_graph.h"
#include "core/activations.h"
#include "core/graph_blocks.h"
#include "core/log.h"
#include "core/packed_product.h"
#include "dump/dump.h"
#include "encdec/decoder_graph.h"
#include "encdec/encoder_stack.h"
#include "session/session_graph.h"

namespace orlay::encdec {

namespace {

using L = DecoderLayerWeights;

constexpr int kCrossNodes = 4096;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedStepNodes = 16384;
// Limits the tap vectors. Layers from 64 on are built as usual but get no entry.
constexpr size_t kMaxBlockTaps = 64;
// Nodes of one layer's graph are about 115 (encoder) and 50 (decoder).

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return packed_product(ctx, w, x, b);
}

// An ne1 of 0 asks for a one-dimensional tensor. Marking it as an input lets the host write it
// after the graph is allocated and before it is computed.
ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, const char* name) {
  ggml_tensor* t = ne1 > 0 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// The feed-forward sublayer's output, before its residual.
ggml_tensor* feed_forward(ggml_context* ctx, const DecoderView& d, const L& w, ggml_tensor* x) {
  // The norm is applied to the sublayer's input and the residual is left to the caller, which adds
  // the result to the same x it passed in.
  ggml_tensor* h = linear(ctx, w[L::kFfInW], w[L::kFfInB], layer_norm(ctx, x, w[L::kNormFfW], w[L::kNormFfB]));
  h = d.relu ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, w[L::kFfOutW], w[L::kFfOutB], h);
}

// Embedding of tokens and positions, then the embedding norm.
void embed(ggml_context* ctx, const DecoderView& d, ggml_tensor* ids, ggml_tensor* pos, DecoderGraph& r) {
  // Both id tensors pick rows, so a token id must lie below the row count of token_embd and a
  // position below that of pos_enc.
  r.token_emb = ggml_get_rows(ctx, d.token_embd, ids);
  r.pos_emb = ggml_get_rows(ctx, d.pos_enc, pos);
  r.embed_norm = layer_norm(ctx, ggml_add(ctx, r.token_emb, r.pos_emb), d.embed_norm_w, d.embed_norm_b);
}

// Without a head matrix of its own, the model uses its token embedding as the output projection.
// The product has one column of vocabulary scores per column of x, and the bias is then added to
// each column.
ggml_tensor* head(ggml_context* ctx, const DecoderView& d, ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, d.head_w != nullptr ? d.head_w : d.token_embd, x), d.head_bias);
}

// The final norm, the head and the argmax of every column: "step.argmax".
void finish_step(ggml_context* ctx, const DecoderView& d, ggml_tensor* x, ggml_cgraph* graph, StepGraph& r) {
  // Taking the argmax inside the graph means the host reads back one id per column and not a whole
  // vocabulary of scores. r.graph is set last, so a caller can take a null graph as a failed
  // build.
  ggml_tensor* logits = head(ctx, d, layer_norm(ctx, x, d.final_norm_w, d.final_norm_b));
  r.argmax = ggml_argmax(ctx, logits);
  ggml_set_name(r.argmax, "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(graph, r.argmax);
  r.graph = graph;
}

// Names a layer's tap ("...%d..." with the layer) and keeps it as an output.
ggml_tensor* output_tap(ggml_tensor* t, const char* format, int32_t layer) {
  // Marking the tensor as an output keeps its memory from being reused by later nodes, so it can
  // still be read after the compute. A name longer than 63 characters is cut.
  char name[64];
  std::snprintf(name, sizeof(name), format, layer);
  tap(t, name);
  ggml_set_output(t);
  return t;
}

// head_w is not required, because head() falls back to token_embd. The width must divide evenly by
// the heads, otherwise width / n_heads would drop elements from each row.
bool view_ok(const DecoderView& d) {
  return d.layers != nullptr && d.token_embd != nullptr && d.pos_enc != nullptr && d.head_bias != nullptr &&
         d.width > 0 && d.n_heads > 0 && d.width % d.n_heads == 0;
}

bool cache_ok(const KvCache& c) {
  return c.self_k != nullptr && c.self_v != nullptr && c.cross_k != nullptr && c.cross_v != nullptr;
}

// Adds up tensor headers, the graph's own tables and 1 MiB of slack, and never goes below `floor`.
// Tensor data is not counted.
size_t ctx_bytes(size_t tensors, size_t nodes, size_t floor) {
  return std::max(floor, tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + (size_t{1} << 20));
}

}  // namespace

size_t encoder_ctx_bytes(int32_t layers, size_t floor) {
  return ctx_bytes(stack_capacity(0, 200, layers, 1024), stack_capacity(kEncoderNodes, 160, layers, 1024), floor);
}

// Sized with the node base of the batched step graph, the largest of the four here. The cross-K/V
// build in decode_batch uses the same estimate with a lower floor.
size_t decoder_ctx_bytes(int32_t layers, size_t floor) {
  return ctx_bytes(stack_capacity(0, 100, layers, 512), stack_capacity(kBatchedStepNodes, 80, layers, 256), floor);
}

// ---------------------------------------------------------------- attention

ggml_tensor* cross_attention_cached(ggml_context* ctx, ggml_tensor* x, const DecoderLayerWeights& w,
                                    const KvCache& cache, int32_t layer, int32_t t_enc, int32_t n_heads,
                                    bool flash) {
  // Attends from the decoder states to the cross rows that build_cross_kv_graph stored earlier.
  // That graph must have been computed first, for the same layers and the same t_enc. No mask is
  // passed, because a single utterance has no padding frames.
  const int32_t width = static_cast<int32_t>(w[L::kCrossQW]->ne[1]);
  const int32_t hd = width / n_heads;
  // Layers are packed by the actual t_enc, not by the cache's capacity: with t_enc 100 and width
  // 8, layer 2 starts at element 1600. A t_enc other than the one used for writing would read
  // across layer borders.
  const int64_t first = int64_t{layer} * t_enc * width;
  ggml_tensor* q = split_heads(ctx, linear(ctx, w[L::kCrossQW], w[L::kCrossQB], x), hd, n_heads);
  ggml_tensor* k = head_view(ctx, cache.cross_k, hd, t_enc, n_heads, width, first);
  ggml_tensor* v = head_view(ctx, cache.cross_v, hd, t_enc, n_heads, width, first);
  return linear(ctx, w[L::kCrossOutW], w[L::kCrossOutB], attend(ctx, q, k, v, nullptr, hd, n_heads, flash));
}

// Stores the keys and values of the new tokens in rows n_past onward, then attends over rows 0 to
// n_past + n_tokens - 1, which include the new ones. The caller must make sure these rows fit in
// n_ctx, as build_decoder_kv_graph does.
ggml_tensor* self_attention_cached(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                   const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                   int32_t n_past, ggml_tensor* mask, int32_t n_heads, bool flash) {
  const int32_t width = static_cast<int32_t>(w[L::kSelfQW]->ne[1]);
  const int32_t hd = width / n_heads;
  const int64_t n_tokens = x->ne[1];
  const size_t es = ggml_element_size(cache.self_k);
  const int64_t layer_first = int64_t{layer} * cache.n_ctx * width;
  // A byte offset, whereas layer_first counts elements. With n_ctx 64, width 8, layer 1 and n_past
  // 3, layer_first is 512 and the store begins at element 536, which is byte 1072 for a two-byte
  // type.
  const size_t at = es * static_cast<size_t>(layer_first + int64_t{n_past} * width);
  ggml_tensor* k = linear(ctx, w[L::kSelfKW], w[L::kSelfKB], x);
  ggml_tensor* v = linear(ctx, w[L::kSelfVW], w[L::kSelfVB], x);
  // The stores enter the graph before the attention that reads the same rows. The views read below
  // come from the cache tensor and not from the store's result, so node order alone makes the read
  // see the new rows.
  ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, cache.self_k, n_tokens * width, at)));
  ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, cache.self_v, n_tokens * width, at)));
  ggml_tensor* q = split_heads(ctx, linear(ctx, w[L::kSelfQW], w[L::kSelfQB], x), hd, n_heads);
  const int64_t n_kv = int64_t{n_past} + n_tokens;
  ggml_tensor* kk = head_view(ctx, cache.self_k, hd, n_kv, n_heads, width, layer_first);
  ggml_tensor* vv = head_view(ctx, cache.self_v, hd, n_kv, n_heads, width, layer_first);
  // A single new token may look at every row before it and at itself, so it needs no mask. A
  // longer block does, or its tokens would see later ones.
  return linear(ctx, w[L::kSelfOutW], w[L::kSelfOutB],
                attend(ctx, q, kk, vv, n_tokens > 1 ? mask : nullptr, hd, n_heads, flash));
}

// A fixed-shape form of the cached self-attention. The row to write arrives as the input kv_idx
// and the read covers a fixed window, so the same graph can be run for one token after another
// with only its inputs changed.
ggml_tensor* step_self_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                 const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                 ggml_tensor* kv_idx, int32_t max_n_kv, ggml_tensor* mask, int32_t n_heads,
                                 bool flash) {
  const int32_t width = static_cast<int32_t>(w[L::kSelfQW]->ne[1]);
  const int32_t hd = width / n_heads;
  const size_t es = ggml_element_size(cache.self_k);
  const int64_t layer_first = int64_t{layer} * cache.n_ctx * width;
  // Views the whole region of this layer, so kv_idx counts from the layer's first row. It has to
  // lie below n_ctx, and also below max_n_kv if the attention is to see the row just written.
  const auto rows = [&](ggml_tensor* t) {
    return ggml_view_2d(ctx, t, width, cache.n_ctx, es * static_cast<size_t>(width),
                        es * static_cast<size_t>(layer_first));
  };
  ggml_tensor* k = linear(ctx, w[L::kSelfKW], w[L::kSelfKB], x);
  ggml_tensor* v = linear(ctx, w[L::kSelfVW], w[L::kSelfVB], x);
  // Expanded ahead of the attention for the same reason as in self_attention_cached: nothing but
  // node order links the write to the read.
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(cache.self_k), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, rows(cache.self_v), v, kv_idx));
  ggml_tensor* q = split_heads(ctx, linear(ctx, w[L::kSelfQW], w[L::kSelfQB], x), hd, n_heads);
  // The window also covers rows that hold no token yet. The mask has to close them, so here it is
  // passed even though there is only one new token.
  ggml_tensor* kk = head_view(ctx, cache.self_k, hd, max_n_kv, n_heads, width, layer_first);
  ggml_tensor* vv = head_view(ctx, cache.self_v, hd, max_n_kv, n_heads, width, layer_first);
  return linear(ctx, w[L::kSelfOutW], w[L::kSelfOutB], attend(ctx, q, kk, vv, mask, hd, n_heads, flash));
}

// The step form for a whole batch: x has one column per utterance, and each utterance has its own
// cache rows, its own write position and its own mask row. The attention runs along the batch
// dimension, so utterances never see each other's rows.
ggml_tensor* batched_self_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                    const DecoderLayerWeights& w, const KvCache& cache, int32_t layer,
                                    ggml_tensor* kv_idx, int32_t max_n_kv, ggml_tensor* mask, int32_t n_heads,
                                    int32_t n_batch) {
  const int32_t width = static_cast<int32_t>(w[L::kSelfQW]->ne[1]);
  const int32_t hd = width / n_heads;
  const size_t es = ggml_element_size(cache.self_k);
  const size_t row = es * static_cast<size_t>(width);
  // The cache is ordered by layer, then utterance, then position. With 3 utterances, n_ctx 64 and
  // width 8, layer 1 starts at element 1536 and its utterance 2 at 2560. The offset depends on
  // n_batch, so the batch size must stay the same while these rows are in use.
  const size_t at = es * static_cast<size_t>(int64_t{layer} * n_batch * cache.n_ctx * width);
  // Gives each utterance a block of one row, the shape ggml_set_rows needs to pair it with its own
  // entry of kv_idx.
  ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, w[L::kSelfKW], w[L::kSelfKB], x), width, 1, n_batch);
  ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, w[L::kSelfVW], w[L::kSelfVB], x), width, 1, n_batch);
  // One n_ctx-row block per utterance within this layer, so kv_idx counts from the start of that
  // utterance's block.
  const auto slots = [&](ggml_tensor* t) {
    return ggml_view_3d(ctx, t, width, cache.n_ctx, n_batch, row, row * cache.n_ctx, at);
  };
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(cache.self_k), k, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, slots(cache.self_v), v, kv_idx));
  ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, w[L::kSelfQW], w[L::kSelfQB], x), hd, n_heads, 1, n_batch);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, 1, H, n_batch]
  // The heads lie side by side within a row, so the strides alone split them and nothing is
  // copied. With width 8, 2 heads and a two-byte type, head 1 starts 8 bytes into a row and the
  // next position is 16 bytes further on.
  ggml_tensor* kk = ggml_view_4d(ctx, cache.self_k, hd, max_n_kv, n_heads, n_batch, row, es * hd, row * cache.n_ctx, at);
  ggml_tensor* vv = ggml_view_4d(ctx, cache.self_v, hd, max_n_kv, n_heads, n_batch, row, es * hd, row * cache.n_ctx, at);
  // The usual attention scaling by the root of the head size: a head of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* att = ggml_flash_attn_ext(ctx, q, kk, vv, mask, scale, 0.0f, 0.0f);
  // Asks for 32-bit arithmetic inside the attention, since half-precision sums can overflow.
  ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
  return linear(ctx, w[L::kSelfOutW], w[L::kSelfOutB], ggml_reshape_2d(ctx, att, width, n_batch));
}

// ---------------------------------------------------------------- decoder graphs

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache, int32_t t_enc) {
  // Projects the encoder output into keys and values for each layer and stores them in the cache,
  // so later decoder graphs read them and need not repeat the work. It has to be computed once per
  // utterance, before the first decoder graph.
  DecoderGraph r;
  // A t_enc shorter than the cache's is accepted here, because the rows are packed by the actual
  // length. A null r.graph tells the caller that the build was refused.
  if (ctx == nullptr || t_enc < 1 || !view_ok(d) || !cache_ok(cache) || t_enc > cache.t_enc) {
    engine_log(ORLAY_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", d.family, static_cast<void*>(ctx),
               t_enc);
    return r;
  }
  r.encoder_out = input(ctx, GGML_TYPE_F32, d.width, t_enc, "dec.encoder_out");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kCrossNodes, 16, static_cast<int64_t>(d.layers->size()), 64), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", d.family);
    return DecoderGraph{};
  }
  const size_t es = ggml_element_size(cache.cross_k);
  const int64_t n = int64_t{t_enc} * d.width;
  for (size_t l = 0; l < d.layers->size(); ++l) {
    const L& w = (*d.layers)[l];
    // This is the layout cross_attention_cached reads: with t_enc 50 and width 8, layer 1 starts
    // at element 400.
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * n);
    ggml_tensor* k = linear(ctx, w[L::kCrossKW], w[L::kCrossKB], r.encoder_out);
    ggml_tensor* v = linear(ctx, w[L::kCrossVW], w[L::kCrossVB], r.encoder_out);
    // No later node uses the stores, so each one must be added to the graph explicitly or it would
    // never run.
    ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_1d(ctx, cache.cross_k, n, at)));
    ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_1d(ctx, cache.cross_v, n, at)));
  }
  r.graph = graph;
  return r;
}

// The same projection for padded utterances of equal length t. Padding frames are projected and
// stored too, and it is the cross mask of the step graph that hides them later.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                          int32_t t, int32_t n_batch) {
  DecoderGraph r;
  // Unlike the single form, t must equal the cache's length, since each utterance occupies a full
  // block of t rows. Fewer utterances than n_seq are allowed.
  if (ctx == nullptr || t < 1 || n_batch < 1 || !view_ok(d) || !cache_ok(cache) || t != cache.t_enc ||
      n_batch > cache.n_seq) {
    return r;
  }
  r.encoder_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d.width, t, n_batch);
  ggml_set_name(r.encoder_out, "dec.encoder_out");
  ggml_set_input(r.encoder_out);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, stack_capacity(kBatchedCrossNodes, 16, static_cast<int64_t>(d.layers->size()), 64), false);
  if (graph == nullptr) return DecoderGraph{};
  const size_t es = ggml_element_size(cache.cross_k);
  const size_t row = es * static_cast<size_t>(d.width);
  for (size_t l = 0; l < d.layers->size(); ++l) {
    const L& w = (*d.layers)[l];
    // Ordered by layer, then utterance, then frame: with 3 utterances, t 50 and width 8, layer 1
    // starts at element 1200. The cast on the first factor keeps the whole product in 64 bits.
    const size_t at = es * static_cast<size_t>(static_cast<int64_t>(l) * n_batch * t * d.width);
    ggml_tensor* k = linear(ctx, w[L::kCrossKW], w[L::kCrossKB], r.encoder_out);
    ggml_tensor* v = linear(ctx, w[L::kCrossVW], w[L::kCrossVB], r.encoder_out);
    ggml_build_forward_expand(graph, store_into(ctx, k, ggml_view_3d(ctx, cache.cross_k, d.width, t, n_batch, row, row * t, at)));
    ggml_build_forward_expand(graph, store_into(ctx, v, ggml_view_3d(ctx, cache.cross_v, d.width, t, n_batch, row, row * t, at)));
  }
  r.graph = graph;
  return r;
}

// Runs a block of tokens at once on top of n_past cached ones. The cross rows must already be in
// the cache for the same t_enc. The result offers either the scores of the whole block or, with
// want_argmax, the next token alone.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool want_argmax, bool flash) {
  DecoderGraph r;
  if (ctx == nullptr || n_tokens < 1 || t_enc < 1 || !view_ok(d) || !cache_ok(cache) || t_enc > cache.t_enc) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", d.family,
               static_cast<void*>(ctx), n_tokens, t_enc);
    return r;
  }
  // The block's rows must lie inside the cache (a view past its end aborts).
  const int64_t n_kv = int64_t{n_past} + n_tokens;
  // With n_past 60 and 5 tokens the block would need 65 rows, so a cache of 64 refuses it.
  if (n_past < 0 || n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder_kv: n_past + n_tokens = %lld exceeds n_ctx=%d", d.family,
               static_cast<long long>(n_kv), cache.n_ctx);
    return r;
  }
  r.token_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.token_ids");
  r.pos_ids = input(ctx, GGML_TYPE_I32, n_tokens, 0, "dec.pos_ids");
  embed(ctx, d, r.token_ids, r.pos_ids, r);
  tap(r.token_emb, "dec.token_emb");
  tap(r.pos_emb, "dec.pos_emb");
  tap(r.embed_norm, "dec.embed_norm");
  ggml_tensor* causal = nullptr;
  // The mask has one row per new token, spanning the cached and the new positions. For a single
  // token causal_mask stays null, so the caller must check it before writing.
  if (n_tokens > 1) {
    r.causal_mask = input(ctx, GGML_TYPE_F32, n_kv, n_tokens, "dec.causal_mask");
    // The host fills 32-bit values and the graph converts them, as ggml's flash attention works
    // with a half-precision mask.
    causal = ggml_cast(ctx, r.causal_mask, GGML_TYPE_F16);
  }
  ggml_cgraph* graph =
      ggml_new_graph_custom(ctx, stack_capacity(kDecoderNodes, 80, static_cast<int64_t>(d.layers->size()), 256), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", d.family);
    return DecoderGraph{};
  }
  ggml_tensor* x = r.embed_norm;
  const int32_t n_layers = static_cast<int32_t>(d.layers->size());
  if (d.sublayer_taps) {
    // The slots are indexed by layer number and stay null for layers that are not tapped, so a
    // reader must test each one.
    const size_t slots = std::min(d.layers->size(), kMaxBlockTaps);
    r.self_attn_out.assign(slots, nullptr);
    r.cross_attn_out.assign(slots, nullptr);
    r.ffn_out.assign(slots, nullptr);
  }
  for (int32_t layer = 0; layer < n_layers; ++layer) {
    const L& w = (*d.layers)[static_cast<size_t>(layer)];
    ggml_tensor* self = self_attention_cached(ctx, graph, layer_norm(ctx, x, w[L::kNormSelfW], w[L::kNormSelfB]), w,
                                              cache, layer, n_past, causal, d.n_heads, flash);
    // The three sublayers run in a fixed order, each on the normed sum of those before it:
    // self-attention, cross-attention, feed-forward.
    x = ggml_add(ctx, x, self);
    ggml_tensor* cross = cross_attention_cached(ctx, layer_norm(ctx, x, w[L::kNormCrossW], w[L::kNormCrossB]), w,
                                                cache, layer, t_enc, d.n_heads, flash);
    x = ggml_add(ctx, x, cross);
    ggml_tensor* ffn = feed_forward(ctx, d, w, x);
    x = ggml_add(ctx, x, ffn);
    if (d.sublayer_taps) {
      // Taps the first, middle and last layer: 0, 6 and 11 of 12. With 100 layers, layer 99 lies
      // past the limit, so only 0 and 50 are kept.
      const bool tapped = layer == 0 || layer == n_layers / 2 || layer == n_layers - 1;
      if (!tapped || static_cast<size_t>(layer) >= kMaxBlockTaps) continue;
      const size_t slot = static_cast<size_t>(layer);
      r.self_attn_out[slot] = output_tap(self, "dec.layer.%d.self_attn.out", layer);
      r.cross_attn_out[slot] = output_tap(cross, "dec.layer.%d.cross_attn.out", layer);
      r.ffn_out[slot] = output_tap(ffn, "dec.layer.%d.ffn.out", layer);
      // With sublayer taps on, the per-block taps below are skipped. x already holds this layer's
      // result, so the next layer is not affected.
      continue;
    }
    char name[48];
    std::snprintf(name, sizeof(name), "dec.block.%d.out", layer);
    tap(x, name);
    if (r.block_out.size() < kMaxBlockTaps) r.block_out.push_back(x);
  }
  r.out_before_head = tap(layer_norm(ctx, x, d.final_norm_w, d.final_norm_b), "dec.out_before_head");
  r.logits_raw = tap(head(ctx, d, r.out_before_head), "dec.logits_raw");
  r.logits = r.logits_raw;
  // The logarithm of a softmax does not change which score is largest, so the argmax path skips it
  // and works on the raw scores.
  if (d.log_softmax && !want_argmax) r.logits = ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw));
  tap(r.logits, "dec.logits");
  ggml_set_output(r.logits);
  if (want_argmax) {
    ggml_tensor* last = r.logits;
    // Only the last token's column predicts the next token. With 5 tokens the view starts 4
    // columns in.
    if (n_tokens > 1) {
      last = ggml_cont(ctx, ggml_view_1d(ctx, r.logits, r.logits->ne[0],
                                         static_cast<size_t>(n_tokens - 1) * r.logits->nb[1]));
    }
    r.argmax = ggml_argmax(ctx, last);
    ggml_set_name(r.argmax, "dec.argmax");
    ggml_set_output(r.argmax);
    // The argmax depends on the logits, so expanding it brings the whole decoder into the graph
    // with it.
    ggml_build_forward_expand(graph, r.argmax);
  } else {
    ggml_build_forward_expand(graph, r.logits);
  }
  r.graph = graph;
  return r;
}

// The one-token graph for decoding a single utterance. Its shapes depend on the window and not on
// the position, so it can be reused until the row to write reaches max_n_kv, when a larger window
// needs a new graph.
StepGraph build_step_graph(ggml_context* ctx, const DecoderView& d, const KvCache& cache, int32_t max_n_kv,
                           int32_t t_enc, bool flash) {
  StepGraph r;
  if (ctx == nullptr || max_n_kv < 1 || t_enc < 1 || !view_ok(d) || !cache_ok(cache) || t_enc > cache.t_enc) {
    engine_log(ORLAY_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", d.family, max_n_kv, t_enc);
    return r;
  }
  if (max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.family, max_n_kv,
               cache.n_ctx);
    return r;
  }
  r.token_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.token_id");
  r.pos_id = input(ctx, GGML_TYPE_I32, 1, 0, "step.pos_id");
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, 0, "step.kv_idx");
  // Already half precision, unlike the causal mask of the prompt graph, so the host must write
  // ggml_fp16_t values and no cast is needed.
  r.mask = input(ctx, GGML_TYPE_F16, max_n_kv, 1, "step.mask");
  r.max_n_kv = max_n_kv;
  ggml_cgraph* graph =
      ggml_new_graph_custom(ctx, stack_capacity(kDecoderNodes, 80, static_cast<int64_t>(d.layers->size()), 256), false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s step: ggml_new_graph_custom failed", d.family);
    return StepGraph{};
  }
  // Only a holder for what embed() returns. Just its embed_norm is used afterwards.
  DecoderGraph e;
  embed(ctx, d, r.token_id, r.pos_id, e);
  ggml_tensor* x = e.embed_norm;
  for (size_t l = 0; l < d.layers->size(); ++l) {
    const L& w = (*d.layers)[l];
    const int32_t layer = static_cast<int32_t>(l);
    // The self-attention receives the graph because its cache writes must be added while the
    // layers are built. The other sublayers are reached through the nodes that depend on them.
    x = ggml_add(ctx, x,
                 step_self_attention(ctx, graph, layer_norm(ctx, x, w[L::kNormSelfW], w[L::kNormSelfB]), w, cache,
                                     layer, r.kv_idx, max_n_kv, r.mask, d.n_heads, flash));
    x = ggml_add(ctx, x,
                 cross_attention_cached(ctx, layer_norm(ctx, x, w[L::kNormCrossW], w[L::kNormCrossB]), w, cache,
                                        layer, t_enc, d.n_heads, flash));
    x = ggml_add(ctx, x, feed_forward(ctx, d, w, x));
  }
  finish_step(ctx, d, x, graph, r);
  return r;
}

// One step for the whole batch, with one token per utterance. Utterances may stand at different
// positions, since each has its own entry in pos_id, kv_idx and the mask. The cross rows must come
// from build_cross_kv_graph_batched with the same t and n_batch.
StepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& d, const KvCache& cache,
                                   int32_t max_n_kv, int32_t t, int32_t n_batch, bool flash) {
  StepGraph r;
  if (ctx == nullptr || max_n_kv < 1 || t < 1 || n_batch < 1) return r;
  // batched_self_attention has only a flash form, so there is nothing to fall back on.
  // batch_goes_serial sends such models down the single road.
  if (!flash) {
    engine_log(ORLAY_LOG_ERROR, "%s step(batched): requires flash path", d.family);
    return r;
  }
  if (!view_ok(d) || !cache_ok(cache) || max_n_kv > cache.n_ctx || n_batch > cache.n_seq || t != cache.t_enc) {
    return r;
  }
  r.token_id = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.token_ids");
  r.pos_id = input(ctx, GGML_TYPE_I32, n_batch, 0, "step.pos_ids");
  // One row number per utterance, shaped [1, n_batch] to match the one-row blocks that
  // batched_self_attention writes.
  r.kv_idx = input(ctx, GGML_TYPE_I64, 1, n_batch, "step.kv_idx");
  // The two middle dimensions are 1, so one mask row serves all heads of an utterance. With a
  // window of 64 and 3 utterances the host writes 192 values.
  r.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch);
  ggml_set_name(r.mask, "step.self_mask");
  ggml_set_input(r.mask);
  // Closes the padding frames of the shorter utterances. batch_step fills it from its host copy,
  // whose n * t_max values follow the same utterance-by-utterance order.
  r.cross_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, t, 1, 1, n_batch);
  ggml_set_name(r.cross_mask, "step.cross_mask");
  ggml_set_input(r.cross_mask);
  // Written once per allocation, read by every step: kept out of the
  // scheduler's reuse of input memory.
  ggml_set_output(r.cross_mask);
  r.max_n_kv = max_n_kv;
  r.n_batch = n_batch;
  ggml_cgraph* graph =
      ggml_new_graph_custom(ctx, stack_capacity(kBatchedStepNodes, 80, static_cast<int64_t>(d.layers->size()), 256), false);
  if (graph == nullptr) return StepGraph{};
  DecoderGraph e;
  embed(ctx, d, r.token_id, r.pos_id, e);
  ggml_tensor* x = e.embed_norm;
  for (size_t l = 0; l < d.layers->size(); ++l) {
    const L& w = (*d.layers)[l];
    const int32_t layer = static_cast<int32_t>(l);
    x = ggml_add(ctx, x,
                 batched_self_attention(ctx, graph, layer_norm(ctx, x, w[L::kNormSelfW], w[L::kNormSelfB]), w, cache,
                                        layer, r.kv_idx, max_n_kv, r.mask, d.n_heads, n_batch));
    // Here cross-attention needs a mask, unlike the single step graph, because the utterances
    // share one padded length.
    x = ggml_add(ctx, x,
                 whisper::batched_attention(ctx, layer_norm(ctx, x, w[L::kNormCrossW], w[L::kNormCrossB]),
                                            cache.cross_k, cache.cross_v, r.cross_mask, w[L::kCrossQW],
                                            w[L::kCrossQB], w[L::kCrossOutW], w[L::kCrossOutB], d.n_heads, d.width,
                                            layer, t, n_batch));
    // The feed-forward sublayer treats each column of x on its own, so the single form also serves
    // a batch.
    x = ggml_add(ctx, x, feed_forward(ctx, d, w, x));
  }
  finish_step(ctx, d, x, graph, r);
  return r;
}

}  // namespace orlay::encdec
