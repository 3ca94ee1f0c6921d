// The decoder graphs over the shared causal-LM layers: the prompt's text
// rows and the audio rows spliced along the positions, the untied head, and
// the chunked prefill carrying the audio row offset across chunks.
#include <algorithm>
#include <cstdio>
#include <string>

#include "arch/voxtral/voxtral.h"
#include "causal_lm/graph_inputs.h"
#include "causal_lm/graph_lines.h"
#include "core/log.h"
#include "dump/dump.h"

namespace orlay::voxtral {
namespace {

// Builds the ggml graphs that turn prompt tokens and encoded audio into next-token scores, and
// drives a long prompt through them in pieces. A prompt goes either through build_decoder in one
// graph or through prefill_chunked, which asks split_chunk where the audio falls and builds one
// chunk graph per piece. The pieces are tied together by the KV cache: each one attends to what
// earlier ones stored, so they must run in order. Builders report failure by returning a struct
// whose graph is null, possibly with some inputs already set, so callers test graph first.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kGraphTensors = 40000;

using causal_lm::input;
using causal_lm::cache_ready;

// The norm itself has no weights; the learned scale w.output_norm is broadcast over the positions.
ggml_tensor* output_norm(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// The reshape to one dimension holds only for a single position, so callers cut x down to one
// column first. With more columns the element counts would differ and ggml would abort.
ggml_tensor* head(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x) {
  return ggml_reshape_1d(ctx, ggml_mul_mat(ctx, w.output, x), hp.dec_vocab_size);
}

// Columns [from, from + n) of x [h, T], contiguous.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  // The view only offsets into x by whole rows of nb[1] bytes: from = 5 with 1024 floats a row
  // starts at byte 20480. ggml_cont then copies it into memory of its own.
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]));
}

// Concatenation along the positions of the present parts.
ggml_tensor* splice(ggml_context* ctx, std::initializer_list<ggml_tensor*> parts) {
  ggml_tensor* x = nullptr;
  for (ggml_tensor* p : parts) {
    // Absent segments come in as null, which spares the callers from making zero-width tensors. If
    // all parts are null the result is null too.
    if (p == nullptr) continue;
    x = x == nullptr ? p : ggml_concat(ctx, x, p, 1);
  }
  return x;
}

}  // namespace

// Whole prompt in one graph, laid out as prefix text, audio, suffix text. With last_only the
// layers hand back just the final row; otherwise all rows pass the output norm and the last is cut
// out before the head.
PrefillGraph build_decoder(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t t,
                           int32_t n_audio, int32_t prefix, int32_t suffix, bool use_flash, bool last_only) {
  PrefillGraph g;
  if (ctx == nullptr || t <= 0 || n_audio <= 0) {
    engine_log(ORLAY_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", t, n_audio);
    return g;
  }
  // The three segments must tile the prompt exactly, or the spliced rows would not match the
  // positions and mask. The sum is widened so that large values cannot wrap into a match.
  if (prefix < 0 || suffix < 0 || static_cast<int64_t>(prefix) + n_audio + suffix != t) {
    engine_log(ORLAY_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, n_audio,
               suffix, t);
    return g;
  }
  if (!causal_lm::cache_holds(cache, "T_prompt", t, "voxtral decoder")) return g;
  const int64_t h = hp.dec_hidden_size;
  g.t = t;
  g.n_audio = n_audio;
  g.prefix = prefix;
  g.suffix = suffix;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t}, "dec.input_ids");
  g.enc_out = input(ctx, GGML_TYPE_F32, {h, n_audio}, "dec.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, {t}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t, t}, "dec.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "voxtral decoder");
  if (graph == nullptr) return g;
  // Embeddings are looked up for all t ids, including those at the audio positions, whose rows the
  // splice leaves out. With prefix 3, 375 audio rows and suffix 5, columns 0 to 2 and 378 to 382
  // are used.
  ggml_tensor* rows = g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = splice(ctx, {prefix > 0 ? columns(ctx, rows, 0, prefix) : nullptr, g.enc_out,
                                suffix > 0 ? columns(ctx, rows, prefix + n_audio, suffix) : nullptr});
  g.audio_injected = tap(x, "dec.audio_injected");
  const int32_t n_layers = hp.dec_n_layers;
  const int32_t mid = n_layers / 2;
  CausalLmPrefillOptions o;
  o.use_flash = use_flash ? 1 : 0;
  o.last_row_only = last_only ? 1 : 0;
  x = causal_lm::prefill_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), cache, t, g.attn_mask, g.positions, o,
                                "voxtral decoder", [&](int32_t l, ggml_tensor* out) {
                                  const std::string name = "dec.block." + std::to_string(l) + ".out";
                                  // Taps the first, middle and last layer without tapping one
                                  // layer twice. Eight layers give 0, 4 and 7; two layers give 0
                                  // and 1, the latter as the middle.
                                  if (l == 0) g.block0_out = tap(out, name.c_str());
                                  if (l == mid && l != 0) g.block_mid_out = tap(out, name.c_str());
                                  if (l == n_layers - 1 && l != 0 && l != mid)
                                    g.block_last_out = tap(out, name.c_str());
                                });
  if (x == nullptr) return g;
  // Short stacks leave some fields unset, so they borrow the nearest tapped layer. With two layers
  // the last is the middle one, and with one layer all three are layer 0.
  if (g.block_mid_out == nullptr) g.block_mid_out = g.block0_out;
  if (g.block_last_out == nullptr) g.block_last_out = n_layers - 1 == mid ? g.block_mid_out : g.block0_out;
  x = g.out_before_head = tap(output_norm(ctx, w, hp, x), "dec.out_before_head");
  if (!last_only) x = columns(ctx, x, x->ne[1] - 1, 1);
  g.logits = g.logits_raw = tap(head(ctx, w, hp, x), "dec.logits_raw");
  // Marks the logits as an output so that the allocator does not reuse their memory before they
  // are read.
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // The taps are made roots of the graph as well. Nodes already present are not added twice, but
  // the token embeddings would be missing if neither prefix nor suffix used them.
  for (ggml_tensor* k : {g.token_emb, g.audio_injected, g.block0_out, g.block_mid_out, g.block_last_out,
                         g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

// Graph for t_chunk new positions that attend to max_n_kv cached ones, the chunk itself included.
// Unlike build_decoder it takes only the text ids, packed together, and a chunk may lack text or
// audio altogether.
ChunkGraph build_decoder_chunk(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                               int32_t t_chunk, int32_t max_n_kv, int32_t text_before, int32_t n_audio,
                               int32_t text_after, bool use_flash, bool last) {
  ChunkGraph g;
  // The visible part of the cache includes this chunk, so it cannot be smaller than the chunk.
  if (ctx == nullptr || t_chunk <= 0 || max_n_kv < t_chunk) {
    engine_log(ORLAY_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", t_chunk, max_n_kv);
    return g;
  }
  if (text_before < 0 || n_audio < 0 || text_after < 0 ||
      static_cast<int64_t>(text_before) + n_audio + text_after != t_chunk) {
    engine_log(ORLAY_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", text_before, n_audio,
               text_after, t_chunk);
    return g;
  }
  if (!causal_lm::cache_holds(cache, "max_n_kv", max_n_kv, "voxtral decoder")) return g;
  const int64_t h = hp.dec_hidden_size;
  g.t_chunk = t_chunk;
  g.max_n_kv = max_n_kv;
  // An input that the chunk does not need stays null, and prefill_chunked checks for that before
  // uploading.
  const int32_t n_text = text_before + text_after;
  if (n_text > 0) g.input_ids = input(ctx, GGML_TYPE_I32, {n_text}, "dec.chunk.input_ids");
  if (n_audio > 0) g.enc_out = input(ctx, GGML_TYPE_F32, {h, n_audio}, "dec.chunk.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, {t_chunk}, "dec.chunk.positions");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t_chunk}, "dec.chunk.kv_idx");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, t_chunk}, "dec.chunk.attn_mask");
  ggml_cgraph* graph = causal_lm::new_graph(ctx, kPrefillNodes, "voxtral decoder");
  if (graph == nullptr) return g;
  ggml_tensor* rows = n_text > 0 ? ggml_get_rows(ctx, w.token_embd, g.input_ids) : nullptr;
  // The ids are packed without gaps, so the text after the audio starts at column text_before, not
  // at text_before + n_audio as its position would suggest.
  ggml_tensor* x = splice(ctx, {text_before > 0 ? columns(ctx, rows, 0, text_before) : nullptr, g.enc_out,
                                text_after > 0 ? columns(ctx, rows, text_before, text_after) : nullptr});
  x = causal_lm::chunk_layers(ctx, graph, x, causal_lm::layer_stack(w, hp), cache, t_chunk, max_n_kv, g.attn_mask,
                              g.positions, g.kv_idx, use_flash, "voxtral decoder");
  if (x == nullptr) return g;
  // Only the end of the prompt needs scores. Earlier chunks skip the norm and head and are run for
  // what their layers leave in the cache.
  if (last) {
    ggml_tensor* y = output_norm(ctx, w, hp, columns(ctx, x, x->ne[1] - 1, 1));
    g.logits = tap(head(ctx, w, hp, y), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
  } else {
    ggml_build_forward_expand(graph, x);
  }
  g.graph = graph;
  return g;
}

// Passes w.output as the head, the same matrix that head() uses, so steps and prefill score tokens
// alike.
StepGraph build_step(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache, int32_t max_n_kv,
                     bool use_flash) {
  return causal_lm::build_spliced_step(ctx, causal_lm::spliced_view(kWho, w, hp, w.output), cache, max_n_kv, use_flash);
}

// Here t and n_audio are the batch maxima, and b counts all rows, including the inactive ones
// run_batch keeps.
PrefillBatchedGraph build_prefill_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                          const KvCache& cache, int32_t t, int32_t n_audio, int32_t b,
                                          bool use_flash) {
  return causal_lm::build_spliced_prefill_batched(ctx, causal_lm::spliced_view(kWho, w, hp, w.output), cache, t,
                                                  n_audio, b, use_flash);
}

StepBatchedGraph build_step_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const KvCache& cache,
                                    int32_t max_n_kv, int32_t b, bool use_flash) {
  return causal_lm::build_spliced_step_batched(ctx, causal_lm::spliced_view(kWho, w, hp, w.output), cache, max_n_kv, b,
                                               use_flash);
}

// Intersects the positions [n_past, n_past + len) with the audio span. Take 1135 tokens in chunks
// of 512 with 1125 audio rows from position 3. Chunk 0 has 3 text and 509 audio rows, chunk 1 has
// 512 audio rows from row 509, and chunk 2 has 104 audio rows from row 1021, then 7 text tokens.
ChunkSplit split_chunk(int32_t n_past, int32_t len, int32_t first_audio, int32_t n_audio) {
  ChunkSplit s;
  const int32_t end = n_past + len;
  // The difference goes negative when the chunk lies wholly before or after the audio, hence the
  // clamp to 0.
  s.audio = std::max(0, std::min(first_audio + n_audio, end) - std::max(n_past, first_audio));
  s.text_before = std::max(0, std::min(first_audio, end) - n_past);
  s.text_after = len - s.text_before - s.audio;
  // In a chunk past the audio this can exceed n_audio, which does no harm because audio is 0 there
  // and no rows are uploaded.
  s.audio_row = std::max(n_past, first_audio) - first_audio;
  return s;
}

// Fills s.kv from position 0 and writes logits only after the final chunk. The encoded audio must
// already be in s.audio_embeds, one row of h floats per audio token.
orlay_status prefill_chunked(VoxtralSession& s, const std::vector<int32_t>& ids, int32_t first_audio,
                             int32_t n_audio, int32_t chunk, std::vector<float>& logits) {
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  const auto t = static_cast<int32_t>(ids.size());
  const auto h = static_cast<size_t>(hp.dec_hidden_size);
  if (chunk < 1 || t < 1 || first_audio < 0 || n_audio < 0 || first_audio + n_audio > t ||
      s.audio_embeds.size() < h * static_cast<size_t>(n_audio)) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Rounds up, so 1135 tokens at 512 a chunk make three chunks, the last with 111 tokens.
  const int32_t n_chunks = (t + chunk - 1) / chunk;
  engine_log(ORLAY_LOG_DEBUG, "voxtral prefill: %d tokens in %d chunks of %d", t, n_chunks, chunk);
  // Sized once for the largest case: no chunk has more than min(t, chunk) rows, and no row is
  // wider than t. Later chunks overwrite it.
  std::vector<uint16_t> mask(static_cast<size_t>(std::min(t, chunk)) * static_cast<size_t>(t));
  std::vector<int32_t> positions(static_cast<size_t>(chunk));
  std::vector<int32_t> text(static_cast<size_t>(chunk));
  SessionGraph sg(s, m.store.backends.backends, "voxtral prefill");
  for (int32_t i = 0; i < n_chunks; ++i) {
    const int32_t n_past = i * chunk;
    const int32_t len = std::min(chunk, t - n_past);
    const int32_t k = n_past + len;
    const bool last = i == n_chunks - 1;
    const ChunkSplit part = split_chunk(n_past, len, first_audio, n_audio);
    // The attention width k grows with each chunk, so each one gets a fresh graph.
    if (sg.begin(kGraphTensors, kPrefillNodes) != ORLAY_OK) {
      engine_log(ORLAY_LOG_ERROR, "voxtral prefill: ggml_init failed — out of memory.");
      return ORLAY_ERR_OUT_OF_MEMORY;
    }
    const ChunkGraph g = build_decoder_chunk(sg.ctx(), m.weights, hp, s.kv, len, k, part.text_before, part.audio,
                                             part.text_after, s.use_flash_decoder, last);
    if (g.graph == nullptr || (last && g.logits == nullptr)) return ORLAY_ERR_GGUF_LOAD;
    char line[96];
    std::snprintf(line, sizeof line, "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.", i + 1,
                  n_chunks);
    if (const orlay_status st = causal_lm::alloc_graph_or_log(sg, g.graph, "prefill chunk", line); st != ORLAY_OK) {
      return st;
    }
    if (g.input_ids != nullptr) {
      const auto from = static_cast<std::ptrdiff_t>(n_past);
      // Gathers the text on either side of the audio into one run and skips the ids at audio
      // positions. In the split_chunk example the last chunk copies 7 ids starting at 1128.
      std::copy_n(ids.begin() + from, part.text_before, text.begin());
      std::copy_n(ids.begin() + from + part.text_before + part.audio, part.text_after,
                  text.begin() + part.text_before);
      ggml_backend_tensor_set(g.input_ids, text.data(), 0,
                              static_cast<size_t>(part.text_before + part.text_after) * sizeof(int32_t));
    }
    if (g.enc_out != nullptr) {
      ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data() + static_cast<size_t>(part.audio_row) * h, 0,
                              static_cast<size_t>(part.audio) * h * sizeof(float));
    }
    // Positions count from the start of the prompt, not of the chunk, so chunk 1 above begins at
    // 512.
    for (int32_t r = 0; r < len; ++r) positions[static_cast<size_t>(r)] = n_past + r;
    if (!causal_lm::upload_positions(g.positions, g.kv_idx, positions.data(), len, s.kv.n_ctx)) {
      return ORLAY_ERR_INVALID_ARGUMENT;
    }
    causal_lm::build_prefill_mask(mask.data(), k, len, n_past);
    // Only the first k times len entries belong to this chunk; the factor 2 is the byte size of an
    // F16 entry.
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, static_cast<size_t>(k) * static_cast<size_t>(len) * 2);
    std::snprintf(line, sizeof line, "voxtral prefill: chunk %d/%d compute failed", i + 1, n_chunks);
    if (const orlay_status st = causal_lm::compute_graph_or_log(sg, s.n_threads, line); st != ORLAY_OK) return st;
    // Advanced only once the compute has succeeded, so after a failure the counters still cover
    // just the finished chunks.
    s.kv.n_past = s.kv.n_used = k;
    if (last) {
      if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(hp.dec_vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay::voxtral
