// The decoder's context a run of an audio-language family gets and the
// output budget it leaves; each family gives its own numbers. The cache for
// the run's positions is a doubled_window (session/session_graph.h) of the
// family's first size.
#pragma once

#include <cstdint>

namespace orlay::causal_lm {

// The session's n_ctx when it is set (positive) and below the model's
// `max_positions`, else `max_positions`.
int32_t context_limit(int32_t session_n_ctx, int32_t max_positions);

// The tokens a run may generate: `wanted`, at least `floor`, at most `room`
// (what the context leaves after the prompt), never negative.
int64_t output_budget(int64_t wanted, int64_t floor, int64_t room);

}  // namespace orlay::causal_lm
