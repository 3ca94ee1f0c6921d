// The cohere session, its descriptor hooks and the pieces its runs share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "arch/cohere/cohere_graph.h"
#include "backend/devices.h"
#include "decode/batch_drivers.h"
#include "session/session.h"

namespace orlay::cohere {

// What the sessions of the families on this decoder (cohere, canary) hold.
class EncDecSession : public orlay_session {
 public:
  ~EncDecSession() override;
  void on_release() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;  // the last encoder graph's output; lives in the compute context
  CohereKvCache kv;
  std::vector<float> mel;  // mel-major
  std::vector<float> pos_table;
  std::vector<float> inv_freq;
  std::vector<float> enc_out_host;  // [width, T_enc]
  bool flash_enc = true;
  bool flash_dec = true;
};
// The caller's settings on a new session of `model`: flash attention in the
// encoder off on Metal, both as the environment says.
void init_session(EncDecSession& s, orlay_model* model, const orlay_session_params& params, DeviceKind kind);

class CohereSession : public EncDecSession {
 public:
  const CohereModel& cohere_model() const { return *static_cast<const CohereModel*>(model); }
};

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// Type codes from the session's kv_type (0 default, 1 F32, 2 F16).
int32_t encoder_flash_kv_type(int32_t kv_type);
int32_t single_cache_type(int32_t kv_type);
int32_t batched_cache_type(int32_t kv_type);

// The KV length of a run: the session's n_ctx when positive and below the
// limit (max_seq_len, or 1024 without one), else the limit; never below the
// prompt and one token.
int32_t kv_length(const CohereHparams& hp, int32_t session_n_ctx);
// max(generation_budget, 512) limited by the KV length left after the prompt.
int32_t max_new_tokens(int32_t t_enc, double frame_ms, int32_t kv_length);
// The reused step graph's window: 1024 doubled until it holds prompt and
// budget, at most the KV length.
int32_t step_window(int32_t kv_length, int32_t n_prompt, int32_t max_new);

// The prompt ids for the run parameters' language; status 1 after one line
// when a piece is unknown or outside the decoder vocabulary.
orlay_status prompt_ids(const CohereModel& model, const orlay_run_params* params, std::vector<int32_t>& ids,
                        bool quiet = false);

// One utterance of a batch: encoder pass into host memory.
orlay_status encode_one_to_host(CohereSession& session, const CohereModel& model, const std::vector<float>& mel,
                                int32_t frames, std::vector<float>& out, int32_t& t_enc, uint64_t& encode_us);

// The single run's decoder phases over a session's cache, shared by the
// families on this decoder; `who` ("<family> run") begins their lines.
struct DecoderPhases {
  orlay_session& s;
  CohereKvCache& kv;
  ggml_tensor** enc_out;  // cleared whenever the compute context is replaced
  const std::vector<ggml_backend_t>& backends;
  DecoderView view;
  int32_t layers = 0;
  bool flash = true;
  const char* who = nullptr;
  const char* cross_context = nullptr;   // what failed when the cross-K/V context cannot be made
  const char* prompt_context = nullptr;  // likewise for the prompt pass
};
// The cross-attention keys and values of the host encoder output [width, T].
orlay_status cross_kv_pass(const DecoderPhases& r, const std::vector<float>& enc, int32_t t_enc);
// The prompt at positions 0.., writing the cache; leaves the first token in
// `first` (the argmax of the last row) and dumps the decoder taps when dumps
// are on.
orlay_status prompt_pass(const DecoderPhases& r, const std::vector<int32_t>& prompt, int32_t t_enc, int32_t& first);
// One token at the cache's n_past through a graph of its own (the CPU road).
orlay_status step_rebuilt(const DecoderPhases& r, int32_t t_enc, int32_t token, int32_t& next);
// Reserves the scheduler once for the largest one-token step.
void reserve_steps(const DecoderPhases& r, int32_t t_enc);

// The decoder half of the batched road, shared by the families on this
// decoder: the batched cache (kept when its shape is this one, else made
// anew), the cross keys and values of every utterance (each at the start of
// its slot), the cross mask and the greedy decode of all utterances together
// on batched step graphs. `enc` and `t_enc` hold each utterance's host
// encoder output and length; `ok` marks the utterances to decode.
struct BatchDecodeArgs {
  const char* who = nullptr;     // "<family> run_batch"
  const char* family = kWho;     // the cache's log lines
  const std::vector<ggml_backend_t>* backends = nullptr;
  ggml_backend_t primary = nullptr;
  DecoderView view;
  int32_t layers = 0;
  int32_t cache_type = 1;  // 0 F32, 1 F16
  const std::vector<int32_t>* prompt = nullptr;
  int32_t kv_cap = 0;
  int32_t max_new = 0;
  int32_t end_token = 0;
  bool flash = true;  // the batched step needs it
};
orlay_status decode_batch(orlay_session& s, CohereKvCache& kv, ggml_tensor** enc_out, const BatchDecodeArgs& a,
                          const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& t_enc,
                          const std::vector<uint8_t>& ok, std::vector<std::vector<int32_t>>& outputs,
                          std::vector<DecodeStop>& stops);

// The in-loop repetition guard of the single run.
bool drop_repeat_block(std::vector<int32_t>& tokens, const char* label, int level);

// The result of a run from its output tokens (nothing stored without tokens).
void finish_text(CohereSession& session, int64_t decode_start, const std::vector<int32_t>& tokens);

}  // namespace orlay::cohere
