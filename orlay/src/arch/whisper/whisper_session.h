// The whisper session, its descriptor hooks and the pieces of a run that the
// batched run shares: the encoder pass, the compute context and the KV cache.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "arch/whisper/whisper_graph.h"
#include "core/records.h"
#include "session/session.h"

namespace orlay::whisper {

inline constexpr uint64_t kRunExtSize = 80;
inline constexpr int kPerfSlots = 25;

struct PerfSlot {
  uint64_t us = 0;
  uint32_t count = 0;
};

// Timing slot indices, in report order.
enum PerfSlotId : int {
  kPerfEncBuild = 0, kPerfEncAlloc, kPerfEncCompute, kPerfEncTget,
  kPerfCrossBuild, kPerfCrossAlloc, kPerfCrossCompute,
  kPerfPromptBuild, kPerfPromptAlloc, kPerfPromptCompute, kPerfPromptTget, kPerfPromptCpu,
  kPerfStepBuild, kPerfStepAlloc, kPerfStepCompute, kPerfStepTget, kPerfStepCpu,
  kPerfPromptSuppress, kPerfPromptTs, kPerfPromptSample, kPerfPromptLogprob,
  kPerfStepSuppress, kPerfStepTs, kPerfStepSample, kPerfStepLogprob,
};

class WhisperSession : public orlay_session {
 public:
  WhisperSession() = default;
  ~WhisperSession() override;
  void on_release() override;

  const WhisperModel& whisper_model() const { return *static_cast<const WhisperModel*>(model); }

  uint64_t compute_ctx_size = 0;
  ggml_tensor* enc_out = nullptr;  // "enc_out" [d_model, T_enc] on the primary back end
  ggml_context* enc_out_ctx = nullptr;
  ggml_backend_buffer_t enc_out_buffer = nullptr;
  int32_t enc_out_d_model = 0;
  int32_t enc_out_T = 0;
  std::vector<float> enc_out_host;
  int32_t last_T_enc = 0;
  std::vector<float> mel_frames;  // frame-major
  KvCache kv;
  bool flash_enc = true;
  bool flash_dec = true;
  std::array<PerfSlot, kPerfSlots> perf_slots{};
  uint32_t n_windows = 0;
  std::vector<double> sample_scratch;
};

// Descriptor hooks.
orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
bool ext_supported(const orlay_model* model, int32_t kind, uint32_t tag);
orlay_status check_prompt(orlay_session* session, const orlay_run_params& params);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
// Utterances of one window decode side by side on GPU device kinds; the rest
// (and every call the batched road cannot serve) go through run one by one.
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);
// One single-utterance run per utterance, one result each.
orlay_status run_batch_serial(orlay_session* session, const float* const* samples, const int32_t* n_samples,
                              int32_t n, const orlay_run_params& params);

// Resets the session's compute context when it holds at least `bytes`, else
// makes a new one; false when none can be made.
bool reuse_compute_ctx(WhisperSession& session, size_t bytes);
// Always a new compute context of `bytes` (encdec::ensure_compute_ctx),
// remembered for reuse_compute_ctx.
bool recreate_compute_ctx(WhisperSession& session, size_t bytes);

// One window's encoder pass (mel frame-major, n_mels x n_frames) into
// `enc_out`; `T_enc` receives the encoder positions.
orlay_status run_encoder(WhisperSession& session, const float* mel, int32_t n_mels, int32_t n_frames, bool dump,
                         int32_t& T_enc);

// The transcript prefix trimmed and encoded (empty for no prefix).
orlay_status encode_prefix(const WhisperModel& model, const char* prefix, std::vector<int32_t>& out);

// The glossary and context prompt of generic prompting within `budget` ids.
orlay_status build_glossary_prompt(const WhisperModel& m, const orlay_run_params& p, int32_t budget, int32_t eot,
                                   std::vector<int32_t>& out);
// The extension's prompt as ids: its prompt_tokens as given, or its
// initial_prompt encoded (special tokens refused).
orlay_status initial_prompt_ids(const WhisperModel& m, const orlay_whisper_run_ext& e, int32_t prev_sot, int32_t eot,
                                int32_t n_vocab, std::vector<int32_t>& out);
// The temperatures of the fallback ladder.
std::vector<float> temperature_ladder(const orlay_whisper_run_ext& e);
// Soft-max probability of `id` over the finite logits; 0 when none.
double nospeech_probability(const std::vector<float>& logits, int32_t id);
// The language whose token the start token's raw logits favour, from the
// encoder output of the last pass (T_enc positions).
orlay_status detect_language(WhisperSession& s, int32_t T_enc, std::vector<float>& logits, int32_t& lang_token,
                             std::string& code);
// KV element type: 0 F32, 1 F16, from the session's kv type or the weights.
int32_t kv_code(const WhisperSession& s);
// Logs the timing slots (ORLAY_PERF_DEBUG).
void print_perf(const WhisperSession& s);

// Adds the microseconds since `since` to a slot and counts it; returns now.
int64_t perf_add(WhisperSession& session, int slot, int64_t since);

}  // namespace orlay::whisper
