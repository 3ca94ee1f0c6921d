// The cohere session, its descriptor hooks and the pieces its runs share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "arch/cohere/cohere_graph.h"
#include "encdec/encdec_session.h"
#include "session/session.h"

namespace orlay::cohere {

class CohereSession : public encdec::EncDecSession {
 public:
  const CohereModel& cohere_model() const { return *static_cast<const CohereModel*>(model); }
};

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// The KV length of a run: the session's n_ctx when positive and below the
// limit (max_seq_len, or 1024 without one), else the limit; never below the
// prompt and one token.
int32_t kv_length(const CohereHparams& hp, int32_t session_n_ctx);
// max(generation_budget, 512) limited by the KV length left after the prompt.
int32_t max_new_tokens(int32_t t_enc, double frame_ms, int32_t kv_length);
// The prompt ids for the run parameters' language; status 1 after one line
// when a piece is unknown or outside the decoder vocabulary.
orlay_status prompt_ids(const CohereModel& model, const orlay_run_params* params, std::vector<int32_t>& ids,
                        bool quiet = false);

// One utterance of a batch: encoder pass into host memory.
orlay_status encode_one_to_host(CohereSession& session, const CohereModel& model, const std::vector<float>& mel,
                                int32_t frames, std::vector<float>& out, int32_t& t_enc, uint64_t& encode_us);

// The result of a run from its output tokens (nothing stored without tokens).
void finish_text(CohereSession& session, int64_t decode_start, const std::vector<int32_t>& tokens);

}  // namespace orlay::cohere
