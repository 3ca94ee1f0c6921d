// The canary session, its descriptor hooks and the pieces its runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/canary.h"
#include "encdec/encdec_session.h"
#include "session/session.h"

namespace orlay::canary {

class CanarySession : public encdec::EncDecSession {
 public:
  const CanaryModel& canary_model() const { return *static_cast<const CanaryModel*>(model); }
};

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
orlay_status check_prompt(orlay_session* session, const orlay_run_params& params);

// ---------------------------------------------------------------- graphs

struct EncoderGraph : encdec::EncoderTaps {
  ggml_tensor* native_out = nullptr;  // "enc.native"; output is "enc.final" [W, T]
};

// The layer whose output is the middle encoder tap: n / 2.
inline int32_t middle_tap_layer(int32_t n_layers) { return n_layers / 2; }

// Attention precision codes: 0 F32, 1 F16, 43 automatic.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryModel& model, int32_t n_mel_frames,
                                 int32_t flash_kv_type, bool flash, const char* backend_name);
// What cohere's decoder builders read of a canary model.
encdec::DecoderView decoder_view(const CanaryModel& model);

// Encoder pass of one utterance into host memory ([W, T], frame after frame).
orlay_status encode_one_to_host(CanarySession& session, const CanaryModel& model, const std::vector<float>& mel,
                                int32_t n_frames, std::vector<float>& out, int32_t& out_t, uint64_t& encoder_us);

// The result of a single run from its output tokens and prefix tokens.
void finish_result(CanarySession& session, int64_t decode_start, const std::vector<int32_t>& tokens,
                   const orlay_run_params* params, const std::vector<int32_t>& prefix);
// The text of output tokens: special and unknown ids dropped unless kept, one
// leading space removed.
std::string result_text(const Tokenizer& tok, const std::vector<int32_t>& tokens, bool keep_special);

}  // namespace orlay::canary
