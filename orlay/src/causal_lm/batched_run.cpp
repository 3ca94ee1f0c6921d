/*
 * Prepares a batched decode and turns its outcome into per-utterance results. The cache is
 * allocated first, then the prefill's arg-max seeds the decode state, and afterwards stop reasons
 * become statuses. State and outputs are indexed by utterance, so an inactive one keeps its place.
 * run_each instead runs the utterances one at a time.
 */
#include "causal_lm/batched_run.h"

#include "causal_lm/spliced_decoder.h"
#include "core/log.h"
#include "decode/batch_drivers.h"
#include "ggml-backend.h"

namespace orlay::causal_lm {

bool prepare_session_batch_cache(KvCache& kv, ggml_backend_t backend, const KvShape& shape, int32_t n_ctx, int32_t slots,
                         int32_t& slots_seen, int32_t& n_ctx_seen, const char* who) {
  // Zeroed before the attempt, so a failure can't leave the shape of an earlier cache recorded.
  slots_seen = n_ctx_seen = 0;
  if (!prepare_batched_cache(kv, backend, n_ctx, shape.n_kv_heads, shape.head_dim, shape.n_layers, shape.type, slots)) {
    if (who != nullptr) {
      engine_log(ORLAY_LOG_ERROR,
                 "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                 "orlay_session_params.n_ctx or the batch size.",
                 who, n_ctx, slots);
    }
    return false;
  }
  slots_seen = slots;
  n_ctx_seen = n_ctx;
  return true;
}

void log_batch_input_too_long(const char* who, int32_t index, int32_t n_audio, int32_t n_prompt, int32_t context,
                              int32_t reserve) {
  engine_log(ORLAY_LOG_ERROR,
             "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within the "
             "%d-token context (need %d). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it.",
             who, index, n_audio, n_prompt, context, n_audio + n_prompt + reserve);
}

void start_batched_decode(ggml_tensor* argmax, const std::vector<const std::vector<int32_t>*>& prompts,
                          CausalLmBatchState& state, std::vector<std::vector<int32_t>>& outputs) {
  const size_t b = prompts.size();
  std::vector<int32_t> first(b, 0);
  // Reads one int32 per utterance, inactive ones included, so the tensor must hold at least that
  // many.
  ggml_backend_tensor_get(argmax, first.data(), 0, first.size() * sizeof(int32_t));
  state = {};
  outputs.assign(b, {});
  for (size_t u = 0; u < b; ++u) {
    // With prompts {5 tokens, null} and arg-max {42, 7}, active is {1, 0}, next_token {42, 0},
    // n_past {5, 0} and outputs {{42}, {}}. Token 42 is already output but not yet counted in
    // n_past.
    const bool active = prompts[u] != nullptr;
    state.active.push_back(active ? 1 : 0);
    state.next_token.push_back(active ? first[u] : 0);
    state.n_past.push_back(active ? static_cast<int32_t>(prompts[u]->size()) : 0);
    if (active) outputs[u].push_back(first[u]);
  }
}

void set_batch_stop(BatchItemResult& r, uint8_t reason, uint8_t& truncated) {
  // Reason 0 leaves both the result and the flag alone. The flag is never cleared here, so one
  // stopped utterance keeps it set for the batch.
  if (reason == 0) return;
  truncated = 1;
  r.status = reason == 2 ? ORLAY_ERR_OUTPUT_REPETITION : ORLAY_ERR_OUTPUT_TRUNCATED;
}

orlay_status run_each(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                      const orlay_run_params& params, SingleRunFn run) {
  return run_batch_serial(session, samples, n_samples, n,
                          [&](const float* pcm, int32_t count) { return run(session, pcm, count, params); });
}

void append_status_result(orlay_session& s, int32_t status) {
  BatchItemResult r;
  r.status = status;
  s.batch_results.push_back(std::move(r));
}

}  // namespace orlay::causal_lm
