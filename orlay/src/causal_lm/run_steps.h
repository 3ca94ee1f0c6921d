// The steps of a family's single run around the greedy loop: the prefill's
// causal inputs, the loop's stops in the session, a result of one text over
// the whole audio and the run's status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "causal_lm/batched_run.h"
#include "causal_lm/greedy_loop.h"
#include "ggml.h"
#include "session/recognition_session.h"

namespace orlay::causal_lm {

// The run's cache of `n_ctx` positions (prepare_single_cache). A failure
// logs "<who>: KV cache allocation failed (n_ctx=N, H kv-heads x D head-dim
// x L layers) — out of memory. ..." when `who` is given; without it the
// family logs its own line.
bool prepare_run_cache(KvCache& kv, ggml_backend_t backend, const KvShape& shape, int32_t n_ctx, const char* who);

// "<who>: input too long — A audio + P prompt tokens leave no room for
// output within the C-token context (need A+P+reserve). ..."
void log_input_too_long(const char* who, int32_t n_audio, int32_t n_prompt, int32_t context, int32_t reserve);

// Positions 0 .. t - 1 (checked against the cache's n_ctx) and the causal
// t x t mask of a prefill from an empty cache.
void set_causal_prefill(ggml_tensor* positions, ggml_tensor* mask, int32_t t, int32_t cache_n_ctx);

// A repetition stop marks the session truncated and repeated; a budget stop
// marks it truncated, logs "<who>: output truncated at N tokens — decode
// reached the generation budget ..." and lets the guard trim a loop the
// budget cut short.
void note_greedy_stops(orlay_session& s, const GreedyLoopOutcome& outcome, const char* who,
                       std::vector<int32_t>& generated);

// The run's status from the session's flags: repetition, else truncation,
// else success.
orlay_status greedy_run_status(const orlay_session& s);

// One segment over the whole audio (0 .. t1_ms) holding `text`, no
// timestamps; for the session's result or a batch item's.
template <typename Result>
void set_whole_audio_result(Result& r, std::string raw_text, std::string text, int64_t t1_ms) {
  r.raw_text = std::move(raw_text);
  r.text = std::move(text);
  r.timestamps = ORLAY_TIMESTAMPS_NONE;
  SegmentEntry seg;
  seg.text = r.text;
  seg.t1_ms = t1_ms;
  r.segments.assign(1, std::move(seg));
  r.has_result = 1;
}

}  // namespace orlay::causal_lm
