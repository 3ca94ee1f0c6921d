// The decoder phases of a single run over a session's cache (cross keys and
// values, prompt, rebuilt steps) and the small rules both families' runs share.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "conformer/conformer.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "dump/dump.h"
#include "encdec/encdec_session.h"
#include "session/session_graph.h"

namespace orlay::encdec {

namespace {

// Runs the decoder for a single utterance over a session's key/value cache, giving each phase a
// graph of its own. A phase obtains the compute context, builds and allocates its graph, sets the
// inputs, computes, and only then updates the cache's counters and reads the result. cross_kv_pass
// fills the cross-attention part from the host encoder output, prompt_pass writes the prompt and
// yields the first token, and step_rebuilt adds one token at n_past. They must run in that order,
// since each relies on what the earlier ones left in the cache.
constexpr size_t kDecoderBytes = size_t{4} << 20;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Skips rows - 1 rows of vocab floats, so with vocab 5 and 3 rows the scan starts at index 10. The
// strict comparison lets the lowest id win a tie. Both rows and vocab must be at least 1.
int32_t argmax_last_row(const std::vector<float>& logits, int64_t vocab, int32_t rows) {
  const float* row = logits.data() + static_cast<size_t>(rows - 1) * static_cast<size_t>(vocab);
  int32_t best = 0;
  for (int64_t i = 1; i < vocab; ++i) {
    if (row[i] > row[best]) best = static_cast<int32_t>(i);
  }
  return best;
}

}  // namespace

// Code 1 gives 0, which is ggml's F32. Any code but 1 and 2, the default included, leaves the
// choice to the automatic setting.
int32_t encoder_flash_kv_type(int32_t kv_type) {
  if (kv_type == 1) return 0;
  if (kv_type == 2) return GGML_TYPE_F16;
  return conformer::kFlashKvAuto;
}
// Only code 1 selects an F32 cache (0); the default and code 2 both give 1, F16, as there is no
// automatic setting here.
int32_t single_cache_type(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }
int32_t batched_cache_type(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }


// Shortens `tokens` in place and returns true when it did, which tells the caller to stop
// decoding. A false return leaves the tokens untouched, whether the guard is off or no block
// repeats.
bool drop_repeat_block(std::vector<int32_t>& tokens, const char* label, int level) {
  if (!repetition_guard_enabled()) return false;
  const int32_t block = find_repeat_block(tokens.data(), static_cast<int64_t>(tokens.size()), kInLoopRepeatScan);
  if (block == 0) return false;
  tokens.resize(static_cast<size_t>(trim_repeats(tokens.data(), static_cast<int64_t>(tokens.size()), block)));
  engine_log(level,
             "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
             "The transcript may be incomplete.",
             label, block, static_cast<int>(tokens.size()));
  return true;
}

orlay_status cross_kv_pass(const DecoderPhases& r, const std::vector<float>& enc, int32_t t_enc) {
  orlay_session& s = r.s;
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(r.layers, kDecoderBytes), r.enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s \xE2\x80\x94 out of memory.", r.who, r.cross_context);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const DecoderGraph g = build_cross_kv_graph(s.compute_ctx, r.view, r.kv, t_enc);
  if (g.graph == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: build_cross_kv_graph failed", r.who);
    return ORLAY_ERR_GGUF_LOAD;
  }
  SessionGraph sg(s, r.backends, r.who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("cross_kv"); st != ORLAY_OK) return st;
  // The byte count comes from `enc`, so it must hold exactly width * t_enc floats: width 1024 and
  // 100 frames make 102400 floats. The input has memory only once alloc has succeeded, hence the
  // order.
  ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  // Set only after a successful compute, so a failed pass never marks the cross keys and values as
  // ready.
  r.kv.cross_ready = 1;
  return ORLAY_OK;
}

namespace {

// Blocks each position from the ones after it. For n = 3, row 0 gets -1e9 in columns 1 and 2, row
// 1 in column 2, and row 2 stays all zero.
void fill_causal(ggml_tensor* mask, int32_t n) {
  // A one-token prompt has nothing to hide, and its graph carries no mask.
  if (mask == nullptr) return;
  std::vector<float> v(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
  for (int32_t row = 0; row < n; ++row) {
    for (int32_t c = row + 1; c < n; ++c) v[static_cast<size_t>(row * n + c)] = -1e9f;
  }
  ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

// The prompt pass's taps: the embeddings, the layers' taps of the graph
// (every block's output, or the sublayer outputs of the tapped layers), the
// head.
void dump_decoder(const DecoderGraph& g) {
  dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
  dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
  for (size_t i = 0; i < g.block_out.size(); ++i) {
    char name[48], stage[64];
    std::snprintf(name, sizeof(name), "dec.block.%zu.out", i);
    std::snprintf(stage, sizeof(stage), "decoder.block%zu.out", i);
    dump_tensor(name, g.block_out[i], stage);
  }
  // ffn_out decides which layers count as tapped; the attention vectors are read at the same index
  // and must be as long.
  for (size_t i = 0; i < g.ffn_out.size(); ++i) {
    if (g.ffn_out[i] == nullptr) continue;
    // The names are format strings that take the layer index, so layer 2 gives
    // "dec.layer.2.ffn.out".
    const struct {
      const char* name;
      ggml_tensor* t;
      const char* stage;
    } taps[] = {{"dec.layer.%zu.self_attn.out", g.self_attn_out[i], "decoder.layer%zu.self_attn"},
                {"dec.layer.%zu.cross_attn.out", g.cross_attn_out[i], "decoder.layer%zu.cross_attn"},
                {"dec.layer.%zu.ffn.out", g.ffn_out[i], "decoder.layer%zu.ffn"}};
    for (const auto& t : taps) {
      char name[64], stage[64];
      std::snprintf(name, sizeof(name), t.name, i);
      std::snprintf(stage, sizeof(stage), t.stage, i);
      dump_tensor(name, t.t, stage);
    }
  }
  dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  dump_tensor("dec.logits", g.logits, "decoder.logits");
}

}  // namespace

orlay_status prompt_pass(const DecoderPhases& r, const std::vector<int32_t>& prompt, int32_t t_enc, int32_t& first) {
  orlay_session& s = r.s;
  const bool dump = dump_enabled();
  const int32_t n = static_cast<int32_t>(prompt.size());
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(r.layers, kDecoderBytes), r.enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s \xE2\x80\x94 out of memory.", r.who, r.prompt_context);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  // With dumps on, the graph is asked for no argmax, and the first token is then picked on the
  // host from the full logits. The prompt must hold at least one token.
  const DecoderGraph g = build_decoder_kv_graph(s.compute_ctx, r.view, r.kv, n, 0, t_enc, !dump, r.flash);
  if (g.graph == nullptr || g.logits == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: build_decoder_graph_kv (prompt) failed", r.who);
    return ORLAY_ERR_GGUF_LOAD;
  }
  SessionGraph sg(s, r.backends, r.who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("decoder prompt"); st != ORLAY_OK) return st;
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  fill_causal(g.causal_mask, n);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  if (dump) dump_decoder(g);
  // Assigned, not added: the prompt starts at position 0 and replaces whatever the counters held.
  r.kv.n_past = r.kv.n_used = n;
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &first, 0, sizeof first);
  } else {
    // The graph may return logits for all n prompt positions; only the last row predicts the token
    // after the prompt.
    const int64_t vocab = g.logits->ne[0];
    std::vector<float> logits(static_cast<size_t>(vocab) * static_cast<size_t>(n));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    first = argmax_last_row(logits, vocab, n);
  }
  return ORLAY_OK;
}

// The token's position is n_past itself. After a 10-token prompt the first step writes position 10
// and leaves the counters at 11. An error return leaves them unchanged, so the failed step is not
// counted.
orlay_status step_rebuilt(const DecoderPhases& r, int32_t t_enc, int32_t token, int32_t& next) {
  orlay_session& s = r.s;
  const int32_t n_past = r.kv.n_past;
  if (!ensure_compute_ctx(s, decoder_ctx_bytes(r.layers, kDecoderBytes), r.enc_out)) {
    engine_log(ORLAY_LOG_ERROR, "%s: decoder step ggml_init failed", r.who);
    return ORLAY_ERR_OUT_OF_MEMORY;
  }
  const DecoderGraph g = build_decoder_kv_graph(s.compute_ctx, r.view, r.kv, 1, n_past, t_enc, true, r.flash);
  if (g.graph == nullptr || g.logits == nullptr || g.argmax == nullptr) {
    engine_log(ORLAY_LOG_ERROR, "%s: decoder step graph build failed", r.who);
    return ORLAY_ERR_GGUF_LOAD;
  }
  SessionGraph sg(s, r.backends, r.who);
  sg.adopt(g.graph);
  if (const orlay_status st = sg.alloc("step"); st != ORLAY_OK) return st;
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
  if (const orlay_status st = sg.compute(s.n_threads); st != ORLAY_OK) return st;
  r.kv.n_past = r.kv.n_used = n_past + 1;
  ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  return ORLAY_OK;
}

// Builds a step at the last cache position, n_ctx - 1, where the self-attention window is longest,
// and reserves for it without computing. Without a scheduler or a context it quietly does nothing.
void reserve_steps(const DecoderPhases& r, int32_t t_enc) {
  orlay_session& s = r.s;
  if (s.sched == nullptr || !ensure_compute_ctx(s, decoder_ctx_bytes(r.layers, kDecoderBytes), r.enc_out)) return;
  // Put back at the end, so reserving does not move the position where the next real step writes.
  const int32_t saved = r.kv.n_past;
  const DecoderGraph g =
      build_decoder_kv_graph(s.compute_ctx, r.view, r.kv, 1, r.kv.n_ctx - 1, t_enc, true, r.flash);
  if (g.graph != nullptr) ggml_backend_sched_reserve(s.sched, g.graph);
  r.kv.n_past = saved;
}

}  // namespace orlay::encdec
