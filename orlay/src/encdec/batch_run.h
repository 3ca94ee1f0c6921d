// The batched road of the families on this encoder and decoder (cohere,
// canary): features of every utterance in parallel, their encoders one after
// another, the decoder on batched step graphs (decode_batch) and one result
// per utterance. A family keeps its prompt, its limits and its result text.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend/devices.h"
#include "encdec/encdec_session.h"
#include "encdec/single_run.h"

namespace orlay::encdec {

// Whether a batch goes through the single run one by one: one utterance, no
// flash attention in the decoder, a CPU-like device kind or dumps on.
bool batch_goes_serial(int32_t n, bool flash_dec, DeviceKind kind);

// Runs `body` so that a failed batch leaves the session's batch results as
// they were and an abort marks the session.
orlay_status batch_guarded(orlay_session& s, const std::function<orlay_status()>& body);

struct BatchRoad {
  const MelFrontend& frontend;
  EncoderReach reach;
  // The encoder of one utterance into host memory, adding its time to `us`.
  std::function<orlay_status(const std::vector<float>& mel, int32_t frames, std::vector<float>& out, int32_t& t_enc,
                             uint64_t& us)>
      encode = nullptr;
  // The KV rows and the generation budget for the longest utterance.
  std::function<void(int32_t t_max, int32_t& kv_cap, int32_t& max_new)> plan = nullptr;
  // The text and raw text of an utterance's tokens.
  std::function<void(const std::vector<int32_t>& tokens, BatchItemResult& r)> text = nullptr;
};

// The whole road for `n` utterances; `args` holds everything but kv_cap and
// max_new, and its `who` ("<family> run_batch") begins the lines.
orlay_status run_batched(orlay_session& s, KvCache& kv, ggml_tensor** enc_out, const float* const* samples,
                         const int32_t* n_samples, int32_t n, const BatchRoad& road, BatchDecodeArgs args);

}  // namespace orlay::encdec
