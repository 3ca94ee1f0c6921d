// The steps of a family's batched run around decode_batched: the batched
// cache, the decode's start from the prefill's first tokens and each
// utterance's stop reason in its result.
#pragma once

#include <cstdint>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "session/recognition_session.h"

namespace orlay::causal_lm {

// The cache geometry of a family whose Hparams name it dec_n_kv_heads,
// dec_head_dim and dec_n_layers, in the session's kv_type.
struct KvShape {
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t n_layers = 0;
  ggml_type type = GGML_TYPE_F16;
};
template <typename Hparams>
KvShape kv_shape(const Hparams& hp, int32_t session_kv_type) {
  return {hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, kv_element_type(session_kv_type)};
}

// The cache of `slots` utterances of `n_ctx` positions each
// (prepare_batched_cache), its shape kept in `slots_seen` and `n_ctx_seen`
// (both 0 when it fails). A failure logs "<who>: batched KV cache allocation
// failed (n_ctx=N x B utterances) — out of memory. ..." when `who` is given;
// without it the family logs its own line.
bool prepare_session_batch_cache(KvCache& kv, ggml_backend_t backend, const KvShape& shape, int32_t n_ctx, int32_t slots,
                         int32_t& slots_seen, int32_t& n_ctx_seen, const char* who);

// "<who>: utterance I input too long — A audio + P prompt tokens leave no
// room for output within the C-token context (need P+A+reserve). ..."
void log_batch_input_too_long(const char* who, int32_t index, int32_t n_audio, int32_t n_prompt, int32_t context,
                              int32_t reserve);

// Reads the batched prefill's arg-max (one token per utterance) and starts
// decode_batched from it: an utterance with a prompt (`prompts[u]` not NULL)
// continues after its prompt from that token, also its first output; the
// others stay inactive with no output.
void start_batched_decode(ggml_tensor* argmax, const std::vector<const std::vector<int32_t>*>& prompts,
                          CausalLmBatchState& state, std::vector<std::vector<int32_t>>& outputs);

// decode_batched's stop reason in a result: a budget or context stop gives
// ORLAY_ERR_OUTPUT_TRUNCATED, a repetition ORLAY_ERR_OUTPUT_REPETITION; both
// mark the session truncated.
void set_batch_stop(BatchItemResult& r, uint8_t reason, uint8_t& truncated);

// The family's single run over each utterance in turn (run_batch_serial).
using SingleRunFn = orlay_status (*)(orlay_session* session, const float* samples, int32_t n_samples,
                                     const orlay_run_params& params);
orlay_status run_each(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                      const orlay_run_params& params, SingleRunFn run);

// A result holding only a status.
void append_status_result(orlay_session& s, int32_t status);

}  // namespace orlay::causal_lm
