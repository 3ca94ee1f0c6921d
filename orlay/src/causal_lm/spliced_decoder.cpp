/*
 * Builds the ggml graphs that run a prompt with audio embeddings through the decoder, fills the
 * batched prefill's inputs and drives the single-utterance greedy loop. A prefill graph puts the
 * whole prompt into the KvCache and gives the logits of the last position; a step graph then feeds
 * one token per utterance and extends the same cache. The cache has to be prepared before a graph
 * is built on it, and a graph has to be allocated before values are uploaded to its inputs.
 * Reallocating the cache means building the graphs again, since they refer to its tensors.
 */
#include "causal_lm/spliced_decoder.h"

#include <algorithm>
#include <string>

#include "causal_lm/graph_inputs.h"
#include "causal_lm/graph_lines.h"
#include "core/log.h"
#include "dump/dump.h"
#include "session/session_graph.h"

namespace orlay::causal_lm {
namespace {

// A ggml graph has a fixed node capacity and aborts when it overflows, so these limits have to
// cover all layers plus the taps.
constexpr size_t kPrefillNodes = 16384;
constexpr size_t kStepNodes = 8192;
constexpr uint16_t kF16Zero = 0x0000;
// Half-float bit patterns: sign and all five exponent bits set with a zero mantissa is minus
// infinity. Added to an attention score it drives the softmax weight to 0, while kF16Zero leaves
// the score as it is.
constexpr uint16_t kF16MinusInf = 0xFC00;

ggml_tensor* head_weights(const SplicedDecoder& d) { return d.output != nullptr ? d.output : d.token_embd; }

// RMS norm in ggml has no learned scale, so output_norm is multiplied in separately. With weights
// [hidden, vocab] and x [hidden, n] the product is [vocab, n], one column of logits per position.
ggml_tensor* head(ggml_context* ctx, const SplicedDecoder& d, ggml_tensor* x) {
  return ggml_mul_mat(ctx, head_weights(d), ggml_mul(ctx, ggml_rms_norm(ctx, x, d.params.rms_eps), d.output_norm));
}

// Columns [from, from + n) of x [H, T], contiguous.
ggml_tensor* columns(ggml_context* ctx, ggml_tensor* x, int64_t from, int64_t n) {
  // The view offset is in bytes: with 1024 F32 values per column, nb[1] is 4096 and from = 3
  // starts at byte 12288. ggml_cont then copies the columns into a tensor of their own.
  return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], n, x->nb[1], static_cast<size_t>(from) * x->nb[1]));
}

void expand_outputs(ggml_cgraph* graph, ggml_tensor* argmax, ggml_tensor* logits) {
  // Marking a tensor as output keeps the allocator from reusing its memory for later nodes, so
  // both can still be read after the compute.
  ggml_set_output(argmax);
  ggml_set_output(logits);
  ggml_build_forward_expand(graph, argmax);
  ggml_build_forward_expand(graph, logits);
}

}  // namespace

SplicedPrefillGraph build_spliced_prefill(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                          int32_t t_prompt, int32_t t_audio, int32_t prefix_len, int32_t suffix_len,
                                          bool flash, bool last_only) {
  SplicedPrefillGraph g;
  if (ctx == nullptr || t_prompt <= 0 || t_audio < 0) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, T_audio=%d)", d.who, t_prompt, t_audio);
    return g;
  }
  // Starting the sum with an int64_t makes all of it 64-bit, so large lengths cannot wrap round
  // into a false match. A prefix of 4, 50 audio rows and a suffix of 6 need t_prompt = 60.
  if (prefix_len < 0 || suffix_len < 0 || int64_t{prefix_len} + t_audio + suffix_len != t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", d.who,
               prefix_len, t_audio, suffix_len, t_prompt);
    return g;
  }
  if (cache.k == nullptr || cache.v == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder: kv_cache not initialized", d.who);
    return g;
  }
  if (cache.n_ctx < t_prompt) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", d.who, t_prompt, cache.n_ctx);
    return g;
  }
  // Sizes and inputs are filled in before the graph exists, so a caller has to test g.graph, not
  // these fields, to see whether the build succeeded.
  g.t_prompt = t_prompt;
  g.t_audio = t_audio;
  g.prefix_len = prefix_len;
  g.suffix_len = suffix_len;
  g.input_ids = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.input_ids");
  if (t_audio > 0) g.audio_in = input(ctx, GGML_TYPE_F32, {d.hidden, t_audio}, "dec.audio_in");
  g.positions = input(ctx, GGML_TYPE_I32, {t_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {t_prompt, t_prompt}, "dec.attn_mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s decoder: ggml_new_graph_custom failed", d.who);
    return g;
  }
  // Looks up every prompt id, the placeholders under the audio included, so those ids must be
  // valid rows of the embedding table even though their embeddings are dropped below.
  ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, g.input_ids);
  if (d.token_emb_tap != nullptr) g.token_emb = tap(e, d.token_emb_tap);
  ggml_tensor* x = nullptr;
  if (t_audio > 0) {
    // Joins along the position axis. With a prefix of 4, 50 audio rows and a suffix of 6, the
    // result is embedding columns 0 to 3, the audio, then columns 54 to 59. An empty prefix or
    // suffix is skipped, so no zero-width view is made.
    x = g.audio_in;
    if (prefix_len > 0) x = ggml_concat(ctx, columns(ctx, e, 0, prefix_len), x, 1);
    if (suffix_len > 0) x = ggml_concat(ctx, x, columns(ctx, e, prefix_len + t_audio, suffix_len), 1);
  } else {
    // The copy gives x a tensor separate from e; otherwise the two taps would land on the same
    // one.
    x = ggml_cont(ctx, e);
  }
  g.with_audio = tap(x, d.injected_tap);
  const auto n_layers = static_cast<int32_t>(d.layers.size());
  for (int32_t l = 0; l < n_layers; ++l) {
    CausalLmPrefillOptions o;
    o.use_flash = flash ? 1 : 0;
    // Only the last layer may drop rows: each earlier layer's full output is what the next one
    // computes its keys and values from.
    o.last_row_only = last_only && l == n_layers - 1 ? 1 : 0;
    x = block_prefill(ctx, graph, x, d.layers[static_cast<size_t>(l)], d.params, cache, l, t_prompt, g.attn_mask,
                      g.positions, o);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s decoder: layer %d failed", d.who, l);
      // An empty struct replaces the half-built one, so none of its inputs reach the caller.
      return SplicedPrefillGraph{};
    }
    const std::string name = "dec.block." + std::to_string(l) + ".out";
    // The first matching branch wins. A single layer fills only block0_out, and with two layers
    // and mid_tap set, layer 1 goes to mid_out and block_last_out stays null.
    if (l == 0) {
      g.block0_out = tap(x, name.c_str());
    } else if (d.mid_tap && l == n_layers / 2) {
      g.mid_out = tap(x, name.c_str());
    } else if (l == n_layers - 1) {
      g.block_last_out = tap(x, name.c_str());
    }
  }
  x = g.out_before_head = tap(ggml_mul(ctx, ggml_rms_norm(ctx, x, d.params.rms_eps), d.output_norm),
                              "dec.out_before_head");
  // Without last_only x still holds every position, so the last column is cut out before the
  // costly product with the vocabulary. The tap above then covers the whole prompt.
  if (!last_only) x = columns(ctx, x, x->ne[1] - 1, 1);
  g.logits = tap(ggml_reshape_1d(ctx, ggml_mul_mat(ctx, head_weights(d), x), d.vocab), d.logits_tap);
  ggml_set_output(g.logits);
  ggml_build_forward_expand(graph, g.logits);
  // Expanding the taps by name keeps them in the graph even when the logits do not depend on them,
  // as with token_emb when the prompt is audio from end to end.
  for (ggml_tensor* k : {g.token_emb, g.with_audio, g.block0_out, g.mid_out, g.block_last_out, g.out_before_head}) {
    if (k != nullptr) ggml_build_forward_expand(graph, k);
  }
  g.graph = graph;
  return g;
}

SplicedStepGraph build_spliced_step(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                    int32_t max_n_kv, bool flash) {
  SplicedStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0) {
    engine_log(ORLAY_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", d.who, max_n_kv);
    return g;
  }
  if (cache.k == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s step: kv_cache not initialized", d.who);
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", d.who, max_n_kv, cache.n_ctx);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // The mask always spans max_n_kv entries, so the graph keeps its shape and can be computed again
  // for each token with only its inputs changed.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s step: ggml_new_graph_custom failed", d.who);
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.input_id);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_step(ctx, graph, x, d.layers[l], d.params, cache, static_cast<int32_t>(l), max_n_kv, g.mask,
                   g.position, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s step: layer %zu failed", d.who, l);
      return SplicedStepGraph{};
    }
  }
  g.logits = tap(ggml_reshape_1d(ctx, head(ctx, d, x), d.vocab), "step.logits");
  // Taking the argmax inside the graph means reading back one int32 per step instead of vocab
  // floats.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_name(g.argmax, "step.argmax");
  expand_outputs(graph, g.argmax, g.logits);
  g.graph = graph;
  return g;
}

SplicedBatchPrefillGraph build_spliced_prefill_batched(ggml_context* ctx, const SplicedDecoder& d,
                                                       const KvCache& cache, int32_t t, int32_t t_audio, int32_t b,
                                                       bool flash) {
  SplicedBatchPrefillGraph g;
  // The batch size must equal the cache's slot count exactly; a larger cache is not accepted in
  // its place. t_audio is only checked and recorded, as the audio input spans all positions.
  if (ctx == nullptr || t <= 0 || t_audio <= 0 || b <= 0 || !flash || cache.k == nullptr || cache.n_seq != b ||
      cache.n_ctx < t) {
    engine_log(ORLAY_LOG_ERROR, "%s prefill(batched): invalid arg", d.who);
    return g;
  }
  const int64_t h = d.hidden;
  const int64_t all = int64_t{t} * b;
  g.t = t;
  g.t_audio = t_audio;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {t, b}, nullptr);
  g.audio = input(ctx, GGML_TYPE_F32, {h, all}, nullptr);
  g.text_sel = input(ctx, GGML_TYPE_F32, {1, all}, nullptr);
  g.positions = input(ctx, GGML_TYPE_I32, {t}, nullptr);
  g.mask = input(ctx, GGML_TYPE_F16, {t, t}, nullptr);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {t, b}, nullptr);
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, b}, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s prefill(batched): ggml_new_graph_custom failed", d.who);
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, all));
  // A text row becomes embedding x 1 + 0 and an audio row embedding x 0 + audio. Unlike
  // concatenation, this lets each utterance have its audio at different positions within one graph
  // shape.
  x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, x, g.text_sel), g.audio), h, t, b);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_prefill_batched(ctx, graph, x, d.layers[l], d.params, cache, static_cast<int32_t>(l), t, b, g.mask,
                              g.positions, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s prefill(batched): block %zu failed", d.who, l);
      return SplicedBatchPrefillGraph{};
    }
  }
  // Prompts are padded at the end, so their last real tokens sit at different rows. The gather
  // takes one row from each utterance's slice, [hidden, 1, B], which is then flattened to [hidden,
  // B].
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), h, b);
  g.logits = ggml_reshape_2d(ctx, head(ctx, d, x), d.vocab, b);
  g.argmax = ggml_argmax(ctx, g.logits);
  expand_outputs(graph, g.argmax, g.logits);
  g.graph = graph;
  return g;
}

SplicedBatchStepGraph build_spliced_step_batched(ggml_context* ctx, const SplicedDecoder& d, const KvCache& cache,
                                                 int32_t max_n_kv, int32_t b, bool flash) {
  SplicedBatchStepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || b <= 0 || !flash || cache.k == nullptr || cache.n_seq != b ||
      cache.n_ctx < max_n_kv) {
    engine_log(ORLAY_LOG_ERROR, "%s step(batched): invalid arg", d.who);
    return g;
  }
  g.max_n_kv = max_n_kv;
  g.b = b;
  g.ids = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.positions = input(ctx, GGML_TYPE_I32, {b}, nullptr);
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, b}, nullptr);
  // Unlike the prefill's shared mask, this one has a row per utterance, since prompts of different
  // lengths leave different cache positions to attend to.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, b}, nullptr);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
  if (graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s step(batched): ggml_new_graph_custom failed", d.who);
    return g;
  }
  ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.ids);
  for (size_t l = 0; l < d.layers.size(); ++l) {
    x = block_step_batched(ctx, graph, x, d.layers[l], d.params, cache, static_cast<int32_t>(l), max_n_kv, b, g.mask,
                           g.positions, g.kv_idx, flash);
    if (x == nullptr) {
      engine_log(ORLAY_LOG_ERROR, "%s step(batched): block %zu build failed", d.who, l);
      return SplicedBatchStepGraph{};
    }
  }
  g.logits = ggml_reshape_2d(ctx, head(ctx, d, x), d.vocab, b);
  g.argmax = ggml_argmax(ctx, g.logits);
  expand_outputs(graph, g.argmax, g.logits);
  g.graph = graph;
  return g;
}

// The buffers are sized from items.size() while the tensors were sized from g.b, so the two must
// agree. No active prompt may be longer than g.t or empty.
void set_spliced_batch_inputs(const SplicedBatchPrefillGraph& g, const std::vector<SplicedUtterance>& items,
                              int32_t hidden, int32_t cache_n_ctx) {
  const auto rows_per = static_cast<size_t>(g.t);
  const auto h = static_cast<size_t>(hidden);
  const size_t b = items.size();
  std::vector<int32_t> ids(rows_per * b, 0);
  std::vector<float> audio(h * rows_per * b, 0.0f);
  // Starts as all text, so padding and inactive utterances simply run as token 0 with zero audio.
  std::vector<float> text_sel(rows_per * b, 1.0f);
  std::vector<int32_t> last(b, 0);
  for (size_t u = 0; u < b; ++u) {
    const SplicedUtterance& it = items[u];
    if (!it.active) continue;
    const size_t row0 = u * rows_per;
    std::copy(it.ids->begin(), it.ids->end(), ids.begin() + static_cast<std::ptrdiff_t>(row0));
    for (int32_t r = 0; r < it.n_audio; ++r) {
      const int64_t at =
          it.audio_positions != nullptr ? (*it.audio_positions)[static_cast<size_t>(r)] : it.prefix_len + r;
      // For utterance 1 with t = 60, prefix_len 4 and r = 2 the row is 60 + 6 = 66, and its floats
      // start at 66 x hidden.
      const size_t row = row0 + static_cast<size_t>(at);
      text_sel[row] = 0.0f;
      std::copy_n(it.audio + static_cast<size_t>(r) * h, h, audio.begin() + static_cast<std::ptrdiff_t>(row * h));
    }
    last[u] = static_cast<int32_t>(it.ids->size()) - 1;
  }
  ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(g.text_sel, text_sel.data(), 0, text_sel.size() * sizeof(float));
  std::vector<int32_t> positions(rows_per);
  for (size_t i = 0; i < rows_per; ++i) positions[i] = static_cast<int32_t>(i);
  upload_positions(g.positions, nullptr, positions.data(), g.t, cache_n_ctx);
  std::vector<int64_t> rows(rows_per * b);
  // Cache rows restart at 0 for each utterance: t = 3 and two utterances give 0 1 2 0 1 2.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int64_t>(i % rows_per);
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
  std::vector<uint16_t> mask(rows_per * rows_per);
  // One causal mask serves every utterance because the padding comes last: a real token attends
  // only to itself and earlier ones, so it never sees padding.
  build_prefill_mask(mask.data(), g.t, g.t, 0);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
}

bool prepare_single_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                          int32_t n_layers, ggml_type type) {
  // Only the capacity is compared, so a cache passed in again must have been made with the same
  // heads, layers and type.
  if (kv.k != nullptr && kv.n_ctx < n_ctx) kv_free(kv);
  if (kv.k != nullptr) {
    // Keeps the allocation but wipes the previous run's keys and values, and the counters below
    // restart with it.
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_used = 0;
    return true;
  }
  return kv_init(kv, backend, n_ctx, n_kv_heads, head_dim, n_layers, type);
}

bool prepare_batched_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t n_kv_heads, int32_t head_dim,
                           int32_t n_layers, ggml_type type, int32_t slots) {
  if (kv.k != nullptr && kv.n_seq == slots && kv.n_ctx == n_ctx) {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = kv.n_used = 0;
    return true;
  }
  // Also reached on first use, when the cache is still empty.
  kv_free(kv);
  return kv_init_batched(kv, backend, n_ctx, n_kv_heads, head_dim, n_layers, type, slots);
}

orlay_status spliced_greedy_decode(orlay_session* session, SessionGraph& sg, const SplicedStepGraph& step, KvCache& kv,
                                   int32_t n_threads, const GreedyLoopParams& loop, bool dump_gen8,
                                   std::vector<int32_t>& generated, GreedyLoopOutcome& outcome,
                                   SplicedStepStats* stats) {
  // Every position starts closed. The mask and the counter k live outside the lambda because they
  // carry over from step to step.
  std::vector<uint16_t> mask(static_cast<size_t>(step.max_n_kv), kF16MinusInf);
  int32_t k = 0;
  const bool timed = stats != nullptr && stats->timed;
  const auto step_once = [&](int32_t token, int32_t p, int32_t& next) -> orlay_status {
    const int64_t t_in = timed ? engine_now_us() : 0;
    ggml_backend_tensor_set(step.input_id, &token, 0, sizeof(int32_t));
    upload_positions(step.position, step.kv_idx, &p, 1, kv.n_ctx);
    // The first step opens the prompt and its own position: p = 60 opens entries 0 to 60. Later
    // steps open just p, so p has to advance by one each time or a gap stays masked; it must also
    // stay below max_n_kv.
    if (k == 0) {
      std::fill(mask.begin(), mask.begin() + p + 1, kF16Zero);
    } else {
      mask[static_cast<size_t>(p)] = kF16Zero;
    }
    ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    const int64_t t0 = engine_now_us();
    if (timed) stats->input_us += t0 - t_in;
    const orlay_status st =
        loop.step_line != nullptr ? compute_graph_or_log(sg, n_threads, loop.step_line) : sg.compute(n_threads);
    // A failed step returns before the counters move, so the cache still reports only the
    // positions of completed steps.
    if (st != ORLAY_OK) return st;
    const int64_t t1 = engine_now_us();
    if (stats != nullptr) {
      stats->compute_us += t1 - t0;
      ++stats->steps;
      if (timed) stats->step_compute_us.push_back(t1 - t0);
    }
    ggml_backend_tensor_get(step.argmax, &next, 0, sizeof(int32_t));
    if (timed) stats->argmax_us += engine_now_us() - t1;
    // k counts from 0, so 7 is the eighth step. The prefill's logits are number 0, which makes
    // this step's number 8.
    if (k == 7 && dump_gen8) dump_tensor("dec.logits_raw.gen8", step.logits, "decoder.logits.gen8");
    // Position p has just been written, so p + 1 positions are now in use.
    kv.n_past = kv.n_used = p + 1;
    ++k;
    return ORLAY_OK;
  };
  return greedy_loop(session, loop, generated, step_once, outcome);
}

// Only pointers are copied, so the ggml context behind the step graph has to outlive the returned
// struct.
CausalLmStepIO spliced_step_io(const SplicedBatchStepGraph& step, int32_t cache_n_ctx) {
  CausalLmStepIO io;
  io.ids = step.ids;
  io.positions = step.positions;
  io.rows = step.kv_idx;
  io.mask = step.mask;
  io.argmax = step.argmax;
  io.graph = step.graph;
  io.n_ctx = cache_n_ctx;
  return io;
}

}  // namespace orlay::causal_lm
