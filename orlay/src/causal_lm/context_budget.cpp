/*
 * Clamps a run's context length and its output token count; `room` overrides `floor`, so
 * output_budget(5, 16, 10) gives 10.
 */
#include "causal_lm/context_budget.h"

#include <algorithm>

namespace orlay::causal_lm {

int32_t context_limit(int32_t session_n_ctx, int32_t max_positions) {
  return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

int64_t output_budget(int64_t wanted, int64_t floor, int64_t room) {
  return std::max<int64_t>(0, std::min(std::max(wanted, floor), room));
}

}  // namespace orlay::causal_lm
