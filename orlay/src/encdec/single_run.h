// The steps of a single run that the families on this encoder and decoder
// (cohere, canary) take alike: features checked against the encoder's reach,
// the encoder pass, the cache of the utterance and the greedy loop after the
// prompt pass. A family keeps its own graphs, prompt and result text.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend/devices.h"
#include "encdec/encdec_session.h"
#include "encdec/encoder_stack.h"
#include "frontend/mel_frontend.h"

namespace orlay::encdec {

// What bounds the encoder's input: `n_mels` rows per frame (0: any) and at
// most `pos_emb_max_len` encoder frames (0: no bound).
struct EncoderReach {
  int32_t n_mels = 0;
  int32_t subsampling_factor = 0;
  int32_t pos_emb_max_len = 0;
  int64_t max_audio_ms = 0;  // told in the too-long line
};

// Log-mel features of one utterance into `mel`, timed into the session's
// features_us: the front end's status after "<who>: MelFrontend::compute
// failed", ORLAY_ERR_GGUF_LOAD without frames (or with other rows), 8 after
// "<who>: input too long" when the encoder cannot hold them.
orlay_status run_features(orlay_session& s, const MelFrontend& frontend, const float* samples, int32_t n_samples,
                          const EncoderReach& reach, const char* who, std::vector<float>& mel, int32_t& frames);

// The encoder of a run on the session's compute context.
struct EncoderPass {
  orlay_session& s;
  ggml_tensor** enc_out;  // cleared whenever the compute context is replaced
  const std::vector<ggml_backend_t>& backends;
  int32_t layers = 0;
  const char* who = nullptr;
  const char* context_failure = nullptr;  // what failed when the context cannot be made
};
// Makes a compute context, lets `build` fill `g` in it, then feeds the mel
// frames and the positional table and computes; `g.output` holds the result
// in the compute context. Dumps the inputs with `dump`.
orlay_status encoder_pass(const EncoderPass& p, EncoderTaps& g, const std::function<void(ggml_context*)>& build,
                          const std::vector<float>& mel, int32_t frames, bool dump, std::vector<float>& inv_freq,
                          std::vector<float>& table);
// The encoder output [width, T] into host memory; false for an empty shape.
bool encoder_output_to_host(const ggml_tensor* output, std::vector<float>& host, int32_t& t);

// The cache of one utterance: kept (emptied) when its shape is this one,
// else made anew; false when it cannot be made (the family says why).
bool prepare_single_cache(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t width,
                          int32_t layers, int32_t type, const char* family);

// The greedy loop of a single run after its prompt pass: one reused step
// graph on GPU device kinds, a graph per step on the others; the repetition
// guard in the loop and at a budget stop. The family's lines and its result.
struct GreedyLoop {
  const DecoderPhases& phases;
  DeviceKind kind = DEVICE_NONE;
  int32_t eos = 0;
  const char* step_context = nullptr;  // what failed when the step context cannot be made
  std::function<void(bool reused, int32_t limit, int32_t n_past)> on_full = nullptr;  // optional
  std::function<void(orlay_status st, int32_t n_past)> on_step_failed = nullptr;
  std::function<void(size_t n_tokens)> on_truncated = nullptr;
  std::function<void(const std::vector<int32_t>& tokens)> finish = nullptr;  // the session's result
};
// Tokens after `first` until the end token, `max_new` of them or a full
// cache; the status of the run (truncated, repetition, a failure).
orlay_status greedy_decode(const GreedyLoop& g, int32_t t_enc, int32_t n_prompt, int32_t max_new, int32_t first,
                           std::vector<int32_t>& out);

}  // namespace orlay::encdec
