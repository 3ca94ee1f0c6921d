// The repetition guard: stops a decoder whose output began looping over a
// block of tokens, and drops the repeats.
#pragma once

#include <cstdint>
#include <vector>

namespace orlay {

struct RepeatScanParams {
  int32_t max_block_len;
  int32_t span_per_unit;
  int32_t min_span;
  int32_t max_span;
  int32_t min_repeats;
};

// Checked after every generated token.
inline constexpr RepeatScanParams kInLoopRepeatScan{128, 8, 64, 192, 4};
// Checked once when decoding stopped at its budget or context limit.
inline constexpr RepeatScanParams kBudgetStopRepeatScan{256, 3, 32, 768, 3};

// False when ORLAY_NO_REPETITION_GUARD is on; read once per process.
bool repetition_guard_enabled();

// The smallest block length L whose repeats end the sequence, or 0.
int32_t find_repeat_block(const int32_t* tokens, int64_t n, const RepeatScanParams& params);

// The length after dropping trailing copies of the last L-token block (one
// copy stays); n for L < 1.
int64_t trim_repeats(const int32_t* tokens, int64_t n, int32_t block_len);

// In-loop check of a decoder's output: on a repeat, trims it, logs the
// warning under `name` and returns true. Nothing when the guard is off.
bool guard_in_loop(const char* name, std::vector<int32_t>& tokens);

// Budget-stop check: trims a trailing repeat and logs it under `name`; true
// when it trimmed. Nothing when the guard is off.
bool guard_budget_stop(const char* name, std::vector<int32_t>& tokens);

}  // namespace orlay
