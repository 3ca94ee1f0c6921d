/*
 * Detects a token sequence whose tail is one block repeated over and over, and cuts that tail back
 * to a single copy. Both guards follow the same path: check the switch, scan the end of the output
 * for the smallest repeating block, shrink the caller's vector in place and log a warning. They
 * differ in scan thresholds and message. The scan and the trim themselves ignore the switch.
 */
#include "decode/repetition_guard.h"

#include <algorithm>
#include <mutex>

#include "core/env.h"
#include "core/log.h"

namespace orlay {

bool repetition_guard_enabled() {
  static std::once_flag once;
  static bool enabled = true;
  std::call_once(once, [] { enabled = !env_flag("ORLAY_NO_REPETITION_GUARD"); });
  return enabled;
}

int32_t find_repeat_block(const int32_t* tokens, int64_t n, const RepeatScanParams& params) {
  if (tokens == nullptr || n < 2) return 0;
  for (int32_t len = 1; len <= params.max_block_len; ++len) {
    int64_t span = static_cast<int64_t>(len) * params.span_per_unit;
    // In-loop, a 1-token block asks for 8 tokens, raised to 64, so 64 copies; a 48-token block
    // asks for 384, cut to 192, so 4 copies.
    span = std::min<int64_t>(std::max<int64_t>(span, params.min_span), params.max_span);
    const int64_t reps = std::max<int64_t>(params.min_repeats, (span + len - 1) / len);
    const int64_t window = reps * len;
    if (window > n) continue;
    bool repeats = true;
    // Equality with the token one block earlier, across the window, proves all copies equal; the
    // first copy has nothing to compare with.
    for (int64_t b = n - window + len; b < n && repeats; ++b) repeats = tokens[b] == tokens[b - len];
    if (repeats) return len;
  }
  return 0;
}

int64_t trim_repeats(const int32_t* tokens, int64_t n, int32_t block_len) {
  if (block_len < 1 || tokens == nullptr) return n;
  const int64_t len = block_len;
  while (n >= 2 * len && std::equal(tokens + n - len, tokens + n, tokens + n - 2 * len)) n -= len;
  return n;
}

bool guard_in_loop(const char* name, std::vector<int32_t>& tokens) {
  if (!repetition_guard_enabled()) return false;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int32_t len = find_repeat_block(tokens.data(), n, kInLoopRepeatScan);
  if (len == 0) return false;
  tokens.resize(static_cast<size_t>(trim_repeats(tokens.data(), n, len)));
  engine_log(ORLAY_LOG_WARN,
             "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
             "kept). The transcript may be incomplete.",
             name, len, static_cast<int>(tokens.size()));
  return true;
}

bool guard_budget_stop(const char* name, std::vector<int32_t>& tokens) {
  if (!repetition_guard_enabled()) return false;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int32_t len = find_repeat_block(tokens.data(), n, kBudgetStopRepeatScan);
  if (len == 0) return false;
  tokens.resize(static_cast<size_t>(trim_repeats(tokens.data(), n, len)));
  engine_log(ORLAY_LOG_WARN, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", name,
             static_cast<int>(n - static_cast<int64_t>(tokens.size())), len);
  return true;
}

}  // namespace orlay
