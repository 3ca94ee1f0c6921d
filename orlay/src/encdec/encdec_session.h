// What the sessions of the encoder-decoder families (cohere, canary) hold and
// the decoder phases their single and batched runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "backend/devices.h"
#include "decode/batch_drivers.h"
#include "encdec/decoder_graph.h"
#include "session/session.h"

namespace orlay::encdec {

// What the sessions of the families on this decoder hold.
class EncDecSession : public orlay_session {
 public:
  ~EncDecSession() override;
  void on_release() override { enc_out = nullptr; }

  ggml_tensor* enc_out = nullptr;  // the last encoder graph's output; lives in the compute context
  KvCache kv;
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

// Type codes from the session's kv_type (0 default, 1 F32, 2 F16).
int32_t encoder_flash_kv_type(int32_t kv_type);
int32_t single_cache_type(int32_t kv_type);
int32_t batched_cache_type(int32_t kv_type);

// Where the reused step graph's window starts doubling (doubled_window): it
// holds prompt and budget, at most the KV length.
inline constexpr int32_t kDecoderWindowStart = 1024;

// The single run's decoder phases over a session's cache, shared by the
// families on this decoder; `who` ("<family> run") begins their lines.
struct DecoderPhases {
  orlay_session& s;
  KvCache& kv;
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
  const char* family = nullptr;  // the cache's log lines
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
orlay_status decode_batch(orlay_session& s, KvCache& kv, ggml_tensor** enc_out, const BatchDecodeArgs& a,
                          const std::vector<std::vector<float>>& enc, const std::vector<int32_t>& t_enc,
                          const std::vector<uint8_t>& ok, std::vector<std::vector<int32_t>>& outputs,
                          std::vector<DecodeStop>& stops);

// The in-loop repetition guard of the single run.
bool drop_repeat_block(std::vector<int32_t>& tokens, const char* label, int level);

}  // namespace orlay::encdec
