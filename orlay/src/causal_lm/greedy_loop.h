// The single-utterance greedy loop of the audio-language-model families: one
// token per step through the family's step graph, with the budget, the
// context, the end token, the repetition guard and the abort callback.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "orlay/orlay.h"

struct orlay_session;

namespace orlay {

// Computes one step: feeds `token` at `position` and answers the arg-max of
// the next logits in `next`. Any status other than 0 ends the loop with it.
using GreedyStepFn = std::function<orlay_status(int32_t token, int32_t position, int32_t& next)>;

struct GreedyLoopParams {
  const char* who = "";        // names the repetition warnings
  int32_t eos = -1;
  int64_t budget = 0;          // generated tokens at most, the first included
  int32_t first_position = 0;  // position of the first token fed
  int32_t end_position = 0;    // positions below it may be written
  // The line of a step whose compute fails, with its status
  // (spliced_greedy_decode); null: the session graph's own.
  const char* step_line = nullptr;
};

struct GreedyLoopOutcome {
  bool budget_stop = false;  // stopped by the budget or the positions, not by the end token
  bool repeated = false;     // stopped (and trimmed) by the repetition guard
  int32_t steps = 0;
};

// Extends `generated` (which holds the first token) until the end token, the
// budget, the positions or the guard stop it. Polls the session's abort
// callback before every step (13). Nothing runs when the first token is the
// end token. The caller logs a budget stop and sets the session's flags.
orlay_status greedy_loop(orlay_session* session, const GreedyLoopParams& params, std::vector<int32_t>& generated,
                         const GreedyStepFn& step, GreedyLoopOutcome& outcome);

}  // namespace orlay
