/*
 * Covers the parts of a single-utterance run on either side of the greedy loop: getting a cache,
 * feeding the prefill and turning the way the loop ended into a status. The session's truncated
 * and repeated flags link the last two, since note_greedy_stops sets them and greedy_run_status
 * reads them, so the note has to come first. Neither one resets the flags.
 */
#include "causal_lm/run_steps.h"

#include "causal_lm/causal_lm.h"
#include "causal_lm/spliced_decoder.h"
#include "core/log.h"
#include "decode/repetition_guard.h"
#include "ggml-backend.h"

namespace orlay::causal_lm {

// The cache can come back with more positions than n_ctx, because a larger one is reused.
bool prepare_run_cache(KvCache& kv, ggml_backend_t backend, const KvShape& shape, int32_t n_ctx, const char* who) {
  if (prepare_single_cache(kv, backend, n_ctx, shape.n_kv_heads, shape.head_dim, shape.n_layers, shape.type)) {
    return true;
  }
  if (who != nullptr) {
    engine_log(ORLAY_LOG_ERROR,
               "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
               "Lower orlay_session_params.n_ctx or shorten the audio.",
               who, n_ctx, shape.n_kv_heads, shape.head_dim, shape.n_layers);
  }
  return false;
}

void log_input_too_long(const char* who, int32_t n_audio, int32_t n_prompt, int32_t context, int32_t reserve) {
  engine_log(ORLAY_LOG_ERROR,
             "%s: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token context "
             "(need %d). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it into segments.",
             who, n_audio, n_prompt, context, n_audio + n_prompt + reserve);
}

void set_causal_prefill(ggml_tensor* positions, ggml_tensor* mask, int32_t t, int32_t cache_n_ctx) {
  const auto n = static_cast<size_t>(t);
  std::vector<int32_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = static_cast<int32_t>(i);
  upload_positions(positions, nullptr, values.data(), t, cache_n_ctx);
  std::vector<uint16_t> causal(n * n);
  // The mask is square and stored as F16, so 7 tokens need 49 entries or 98 bytes.
  build_prefill_mask(causal.data(), t, t, 0);
  ggml_backend_tensor_set(mask, causal.data(), 0, causal.size() * sizeof(uint16_t));
}

void note_greedy_stops(orlay_session& s, const GreedyLoopOutcome& outcome, const char* who,
                       std::vector<int32_t>& generated) {
  if (outcome.repeated) {
    s.truncated = 1;
    s.repeated = 1;
  }
  // A stop by repetition alone returns here with both flags set and nothing logged.
  if (!outcome.budget_stop) return;
  s.truncated = 1;
  engine_log(ORLAY_LOG_WARN,
             "%s: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
             "transcript may be incomplete.",
             who, static_cast<int32_t>(generated.size()));
  // Runs after the message, so the logged count is what the loop produced before any trimming.
  guard_budget_stop(who, generated);
}

orlay_status greedy_run_status(const orlay_session& s) {
  // Tested first because a repetition also sets truncated, which would otherwise hide it.
  if (s.repeated != 0) return ORLAY_ERR_OUTPUT_REPETITION;
  if (s.truncated != 0) return ORLAY_ERR_OUTPUT_TRUNCATED;
  return ORLAY_OK;
}

}  // namespace orlay::causal_lm
