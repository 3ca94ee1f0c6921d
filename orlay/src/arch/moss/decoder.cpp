// The decoder graphs over the shared causal-LM layers (audio injected by
// keep mask and dense rows, the tied head) and the chunked prefill.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/moss/moss.h"
#include "causal_lm/graph_inputs.h"
#include "causal_lm/graph_lines.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::moss {
namespace {

// Node capacity shared by the prefill graph builders here and by prefill_chunked, which passes the
// same figure to SessionGraph::begin. Both uses have to move together, since the graph is built
// inside the context that begin sizes.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kGraphTensors = 40000;

using causal_lm::input;
using causal_lm::cache_ready;

// RMS norm scaled by a learned weight, with no bias. ggml normalises along the first dimension, so
// each column is treated on its own. That is why build_decoder may normalise before cutting the
// last column while build_decoder_chunk cuts first: the logits come out the same.
ggml_tensor* output_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// Token rows where keep_mask is 1, the audio row where it is 0.
ggml_tensor* inject(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* keep_mask,
                    ggml_tensor* audio_dense, ggml_tensor** token_rows) {
  ggml_tensor* emb = ggml_get_rows(ctx, w.token_embd, ids);
  // Hands back the raw embedding rows for callers that want to tap them; the others pass nullptr.
  if (token_rows != nullptr) *token_rows = emb;
  // The mask has one value per column and broadcasts over H. The audio rows are added without a
  // mask, so they must be zero wherever keep_mask is 1: a text column gives emb * 1 + 0, an audio
  // column emb * 0 + audio.
  return ggml_add(ctx, ggml_mul(ctx, emb, keep_mask), audio_dense);
}

// The last column of x [H, T], contiguous.
ggml_tensor* last_column(ggml_context* ctx, ggml_tensor* x) {
  // The view starts T - 1 columns in, so with T = 5 it skips 4 * nb[1] bytes. T must be at least
  // 1, or the unsigned offset wraps; the builders refuse smaller counts before they get here.
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
}

}  // namespace

// Prefills a whole prompt of t tokens in one graph, with a square t by t mask. A failure returns g
// with its graph field not assigned, though input fields may already be filled, so callers have to
// test g.graph and not the inputs.
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t t,
                           bool use_flash, bool last_only) {
  PrefillGraph g;
  if (ctx == nullptr || t <= 0) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: invalid T_prompt=%d", t);
    return g;
  }
  if (!cache_ready(cache)) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return g;
  }
  if (t > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", t, cache.n_ctx);
    return g;
  }
  const int64_t h = hp.dec_hidden_size;
  g.t = t;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
  g.audio_dense = input(ctx, GGML_TYPE_F32, {h, t}, "dec.audio_dense");
  g.keep_mask = input(ctx, GGML_TYPE_F32, {1, t}, "dec.keep_mask");
  g.positions = input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "moss decoder");
  if (graph == nullptr) return g;
  ggml_tensor* rows = nullptr;
  ggml_tensor* x = inject(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, &rows);
  g.token_emb = tap(rows, "dec.token_emb");
  g.audio_injected = tap(x, "dec.audio_injected");
  const int32_t n_layers = hp.dec_n_layers;
  CausalLmPrefillOptions o;
  o.use_flash = use_flash ? 1 : 0;
  o.last_row_only = last_only ? 1 : 0;
  // The callback sees the output of each layer as the shared code builds it, and keeps just the
  // first and the last as taps.
  x = causal_lm::prefill_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), cache, t, g.attn_mask, g.positions, o,
                                "moss decoder", [&](int32_t l, ggml_tensor* out) {
                                  if (l == 0) g.block0_out = tap(out, "dec.block.0.out");
                                  // With a single layer the first block is also the last, and only
                                  // block0_out is assigned. The null check in the loop below
                                  // covers the other field.
                                  if (l == n_layers - 1 && l != 0) {
                                    const std::string name = "dec.block." + std::to_string(l) + ".out";
                                    g.block_last_out = tap(out, name.c_str());
                                  }
                                });
  if (x == nullptr) return g;
  x = g.out_before_head = tap(output_norm(ctx, w, hp, x), "dec.out_before_head");
  // With last_only the shared layers were already asked for the last row alone, so a second cut is
  // not needed. Otherwise all t columns were normalised and tapped, and only the last one goes on
  // to the head.
  if (!last_only) x = last_column(ctx, x);
  // The head is the embedding matrix itself: [H, V] times [H, 1] gives [V, 1], which is flattened
  // to V logits.
  g.logits = g.logits_raw = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, x), hp.dec_vocab_size),
                                "dec.logits_raw");
  // Marking the tensor as an output stops the graph allocator from reusing its memory before the
  // logits are read.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Expanding a tensor that is already in the graph adds nothing, so the loop costs nothing for
  // taps the logits depend on and still makes sure the others are computed.
  for (ggml_tensor* k : {g.token_emb, g.audio_injected, g.block0_out, g.block_last_out, g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

// Builds one slice of a longer prompt. max_n_kv counts the cache cells the slice may look at,
// earlier tokens plus its own, so the mask has max_n_kv columns and t_chunk rows. With chunks of
// 512, the third full one has t_chunk = 512 and max_n_kv = 1536.
ChunkGraph build_decoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                               int32_t t_chunk, int32_t max_n_kv, bool use_flash, bool last) {
  ChunkGraph g;
  // The slice's own tokens are part of the window, so a window smaller than the slice is refused.
  if (ctx == nullptr || t_chunk <= 0 || max_n_kv < t_chunk) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
    return g;
  }
  if (!cache_ready(cache)) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    engine_log(ORLAY_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const int64_t h = hp.dec_hidden_size;
  g.t_chunk = t_chunk;
  g.max_n_kv = max_n_kv;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t_chunk}, "dec.chunk.input_ids");
  g.audio_dense = input(ctx, GGML_TYPE_F32, {h, t_chunk}, "dec.chunk.audio_dense");
  g.keep_mask = input(ctx, GGML_TYPE_F32, {1, t_chunk}, "dec.chunk.keep_mask");
  g.positions = input(ctx, GGML_TYPE_I32, {t_chunk}, "dec.chunk.positions");
  // One cache index per token of the slice. prefill_chunked fills it in the same upload_positions
  // call as the positions.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t_chunk}, "dec.chunk.kv_idx");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, t_chunk}, "dec.chunk.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "moss decoder");
  if (graph == nullptr) return g;
  ggml_tensor* x = inject(ctx, w, g.input_ids, g.keep_mask, g.audio_dense, nullptr);
  x = causal_lm::chunk_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), cache, t_chunk, max_n_kv, g.attn_mask,
                              g.positions, g.kv_idx, use_flash, "moss decoder");
  if (x == nullptr) return g;
  if (last) {
    // Cutting to one column before the norm saves normalising columns whose logits nobody reads.
    ggml_tensor* y = output_norm(ctx, w, hp, last_column(ctx, x));
    g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.token_embd, y), hp.dec_vocab_size), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    // An earlier slice runs for what it leaves in the cache and has no logits. Expanding x gives
    // the graph an end point that pulls in the layers.
    ggml_build_forward_expand(graph, x);
  }
  g.graph = graph;
  return g;
}

// Checks the arguments against the cache, then leaves the one-token graph to the shared builder. A
// refused call returns a value-initialised StepGraph.
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool use_flash) {
  if (ctx == nullptr || max_n_kv <= 0 || !cache_ready(cache) || cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "moss step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  return causal_lm::build_spliced_step(ctx, causal_lm::spliced_view(kWho, w, hp), cache, max_n_kv, use_flash);
}

// Prefills b prompts in one pass, all laid out to the same length t. Positions and mask are shared
// by the sequences, while kv_idx and last_idx are given per sequence, so prompts of different real
// length can each name their own last token.
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int32_t t, int32_t b, bool use_flash) {
  PrefillBatchedGraph g;
  if (ctx == nullptr || t <= 0 || b <= 0 || !use_flash) {
    engine_log(ORLAY_LOG_ERROR, "moss prefill(batched): invalid arg (requires use_flash)");
    return g;
  }
  // The sequence count must match exactly, while the cache may be longer than t.
  if (!cache_ready(cache) || cache.n_seq != b || cache.n_ctx < t) {
    engine_log(ORLAY_LOG_ERROR, "moss prefill(batched): kv_cache mismatch");
    return g;
  }
  const int64_t h = hp.dec_hidden_size;
  // Columns of all sequences laid end to end. With t = 100 and b = 4 there are 400, and token p of
  // sequence q sits in column q * 100 + p; audio and text_sel must follow that order.
  const int64_t all = static_cast<int64_t>(t) * b;
  g.t = t;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {t, b}, "prefill.input_ids");
  g.audio = input(ctx, GGML_TYPE_F32, {h, all}, "prefill.audio_dense");
  g.text_sel = input(ctx, GGML_TYPE_F32, {1, all}, "prefill.keep_mask");
  g.positions = input(ctx, GGML_TYPE_I32, {t}, "prefill.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {t, t}, "prefill.mask");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t, b}, "prefill.kv_idx");
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, b}, "prefill.last_idx");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "moss prefill(batched)");
  if (graph == nullptr) return g;
  // The ids are flattened so that inject can work on plain columns, as in the single-prompt case.
  // The result is then split back into sequences for the layers.
  ggml_tensor* x = inject(ctx, w, ggml_reshape_1d(ctx, g.ids, all), g.text_sel, g.audio, nullptr);
  x = ggml_reshape_3d(ctx, x, h, t, b);
  x = causal_lm::prefill_batched_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), cache, t, b, g.mask, g.positions,
                                        g.kv_idx, use_flash, "moss prefill(batched)");
  if (x == nullptr) return g;
  // Row lookup on a 3D tensor works per sequence, so each last_idx entry counts from 0 to t - 1
  // within its own prompt, not over the flattened columns. The result [h, 1, b] is squeezed to [h,
  // b].
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), h, b);
  g.logits = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, w.token_embd, output_norm(ctx, w, hp, x)), hp.dec_vocab_size, b);
  ggml_set_name(g.logits, "prefill.logits");
  // Picks the best token of each sequence inside the graph, so a greedy caller can read b ids
  // instead of b times vocab floats.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "prefill.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(graph, g.argmax);
  ggml_build_forward_expand(graph, g.logits);
  g.graph = graph;
  return g;
}

// Refuses the call unless the cache holds exactly b sequences and at least max_n_kv cells, then
// hands over to the shared batched step builder.
StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    int32_t max_n_kv, int32_t b, bool use_flash) {
  if (ctx == nullptr || max_n_kv <= 0 || b <= 0 || !use_flash || !cache_ready(cache) || cache.n_seq != b ||
      cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "moss step(batched): invalid arg (requires use_flash)");
    return {};
  }
  return causal_lm::build_spliced_step_batched(ctx, causal_lm::spliced_view(kWho, w, hp), cache, max_n_kv, b,
                                               use_flash);
}

// Feeds the prompt through s.kv slice by slice, starting at cell 0, and fills logits from the last
// slice only. audio_dense holds hidden-size floats per token and keep_mask one. An error stops the
// loop, leaving logits untouched and the cache counters at the last slice that finished.
orlay_status prefill_chunked(MossSession& s, const std::vector<int32_t>& ids, const std::vector<float>& audio_dense,
                             const std::vector<float>& keep_mask, int32_t chunk, std::vector<float>& logits) {
  const MossModel& m = s.moss_model();
  const Hparams& hp = m.hparams;
  const auto t = static_cast<int32_t>(ids.size());
  const auto h = static_cast<size_t>(hp.dec_hidden_size);
  if (chunk < 1 || t < 1 || audio_dense.size() != h * ids.size() || keep_mask.size() != ids.size()) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Rounds up: 1000 tokens in chunks of 512 give (1000 + 511) / 512 = 2, that is 512 tokens and
  // then 488.
  const int32_t n_chunks = (t + chunk - 1) / chunk;
  engine_log(ORLAY_LOG_DEBUG, "moss prefill: %d tokens in %d chunks of %d", t, n_chunks, chunk);
  // Sized once for the largest slice: len never exceeds min(t, chunk) and n_past + len never
  // exceeds t. The 16-bit elements hold the half floats of the F16 mask.
  std::vector<uint16_t> mask(static_cast<size_t>(std::min(t, chunk)) * static_cast<size_t>(t));
  std::vector<int32_t> positions(static_cast<size_t>(chunk));
  SessionGraph sg(s, m.store.backends.backends, "moss prefill");
  for (int32_t i = 0; i < n_chunks; ++i) {
    const int32_t n_past = i * chunk;
    const int32_t len = std::min(chunk, t - n_past);
    const bool last = i == n_chunks - 1;
    // The graph is rebuilt for each slice because its window grows, and with it the shape of the
    // mask.
    if (sg.begin(kGraphTensors, kPrefillNodes) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const ChunkGraph g = build_decoder_chunk(sg.ctx(), m.weights, hp, s.kv, len, n_past + len, s.use_flash_decoder,
                                             last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return ORLAY_ERR_GGUF_LOAD;
    char line[64];
    std::snprintf(line, sizeof line, "moss prefill: chunk %d/%d graph alloc failed", i + 1, n_chunks);
    if (alloc_graph(s, sg, g.graph, "prefill chunk", line) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
    const size_t from = static_cast<size_t>(n_past);
    // Inputs can be written only after alloc_graph, since the tensors have no memory before that.
    ggml_backend_tensor_set(g.input_ids, ids.data() + from, 0, static_cast<size_t>(len) * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_dense, audio_dense.data() + from * h, 0,
                            static_cast<size_t>(len) * h * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep_mask.data() + from, 0, static_cast<size_t>(len) * sizeof(float));
    // Positions are absolute, so the second chunk of 512 starts at 512 and not at 0.
    for (int32_t r = 0; r < len; ++r) positions[static_cast<size_t>(r)] = n_past + r;
    if (!causal_lm::upload_positions(g.positions, g.kv_idx, positions.data(), len, s.kv.n_ctx)) {
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    // The mask is packed to this slice's own width, n_past + len, and not to the buffer's full
    // width t. The upload therefore takes one unbroken run from the front.
    causal_lm::build_prefill_mask(mask.data(), n_past + len, len, n_past);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0,
                            static_cast<size_t>(n_past + len) * static_cast<size_t>(len) * sizeof(uint16_t));
    std::snprintf(line, sizeof line, "moss prefill: chunk %d/%d compute failed", i + 1, n_chunks);
    if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, line, false); st != ORLAY_OK) {
      return st;
    }
    // The counters move only after the compute succeeded, so a failed slice is never counted as
    // cached.
    s.kv.n_past = s.kv.n_used = n_past + len;
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.dec_vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay::moss
