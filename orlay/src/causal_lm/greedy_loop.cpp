/*
 * Feeds the newest token back through `step` until a stop condition holds, appending each answer
 * to `generated`. Limits and the abort poll come before a step, the end token and repetition guard
 * after it.
 */
#include "causal_lm/greedy_loop.h"

#include "decode/repetition_guard.h"
#include "session/session.h"

namespace orlay {

orlay_status greedy_loop(orlay_session* session, const GreedyLoopParams& params, std::vector<int32_t>& generated,
                         const GreedyStepFn& step, GreedyLoopOutcome& outcome) {
  outcome = GreedyLoopOutcome{};
  if (session == nullptr || generated.empty() || !step) return ORLAY_ERR_INVALID_ARGUMENT;
  if (generated.back() == params.eos) return ORLAY_OK;
  int32_t p = params.first_position;
  for (;;) {
    // With budget 3 and one token already held, at most two steps run.
    if (static_cast<int64_t>(generated.size()) >= params.budget || p >= params.end_position) {
      outcome.budget_stop = true;
      return ORLAY_OK;
    }
    if (session_should_abort(session)) return ORLAY_ERR_ABORTED;
    int32_t next = 0;
    if (const orlay_status st = step(generated.back(), p, next); st != ORLAY_OK) return st;
    generated.push_back(next);
    ++p;
    ++outcome.steps;
    // The end token stays in `generated` and bypasses the guard.
    if (next == params.eos) return ORLAY_OK;
    if (guard_in_loop(params.who, generated)) {
      outcome.repeated = true;
      return ORLAY_OK;
    }
  }
}

}  // namespace orlay
