// The moonshine session, its descriptor hooks and the pieces its runs share
// (the compute context and the cache helpers serve moonshine_streaming too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_graph.h"
#include "session/session.h"

namespace orlay::moonshine {

class MoonshineSession : public orlay_session {
 public:
  MoonshineSession() = default;
  ~MoonshineSession() override;
  const MoonshineModel& moonshine_model() const { return *static_cast<const MoonshineModel*>(model); }

  std::vector<float> enc_out;  // the last encoder output, T_enc rows of d values
  int32_t T_enc = 0;
  KvCache kv;
  bool flash_enc = true;
  bool flash_dec = true;
};

// The result of the generated tokens, on both roads: raw text, the text
// without one leading space and one segment of it. Without tokens a single
// run has no result; a batch item (`empty_is_result`) has one empty segment.
template <class Result>
void set_result_text(Result& r, const Tokenizer& tok, const std::vector<int32_t>& tokens,
                     bool empty_is_result = false) {
  if (tokens.empty() && !empty_is_result) return;
  std::string text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  r.raw_text = text;
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  r.segments.push_back(SegmentEntry{text, 0, 0});
  r.text = text;
  r.timestamps = 0;
  r.has_result = 1;
}

orlay_status init_context(orlay_model* model, const orlay_session_params& params, orlay_session** out);
orlay_status run(orlay_session* session, const float* samples, int32_t n_samples, const orlay_run_params& params);
orlay_status run_batch(orlay_session* session, const float* const* samples, const int32_t* n_samples, int32_t n,
                       const orlay_run_params& params);

// The shared compute context and cache free (encdec/kv_cache.h).
using encdec::ensure_compute_ctx;
using encdec::kv_cache_free;

// The cache of one utterance: n_ctx self rows and T_enc cross rows per layer
// (cross capacity rounded up as whisper's); `type` 0 F32 or 1 F16.
bool kv_cache_init(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                   int32_t n_layers, int32_t type);
// n_batch slots of n_ctx self rows and exactly T cross rows each.
bool kv_cache_init_batched(KvCache& kv, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, int32_t type);
// Cache element type from the session's kv_type: 2 gives F16 (1), else F32 (0).
int32_t cache_type(int32_t kv_type);

// Where the self-attention window of the step graphs starts doubling
// (doubled_window): it holds max_position_embeddings.
inline constexpr int32_t kSelfWindowStart = 64;

// One decoder pass of `token` at n_past (the decoder_kv graph); leaves the
// chosen next token and n_past + 1.
orlay_status run_decoder(MoonshineSession& s, int32_t T_enc, int32_t& n_past, int32_t token, bool dump_internals,
                         const char* dump_name, int32_t& next);

// After a computed decoder step: its taps (with dump_internals every kept
// tap, of the layers `layer_dumped` selects or all; else the raw logits as
// `dump_name` when given), then the chosen next token.
int32_t finish_decoder_step(const MoonshineDecoderGraph& g, bool dump_internals, const char* dump_name,
                            const std::function<bool(size_t)>& layer_dumped = {});

// One utterance through the encoder into `out` (T_enc rows of d values);
// adds the compute time to `encode_us`.
orlay_status encode(MoonshineSession& s, const float* samples, int32_t n_samples, std::vector<float>& out,
                    int32_t& T_enc, uint64_t& encode_us);

}  // namespace orlay::moonshine
