/*
 * Turns status codes into fixed texts, using the code as the index into a table, and returns the
 * version; the strings are static, so the caller does not free them.
 */
#include "orlay/orlay.h"

namespace {

// Entries stand in the order of the status values, starting with ORLAY_OK at 0.
const char* const kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};
// Catches a missing or an extra text, but not two that are swapped.
static_assert(sizeof kStatusTexts / sizeof kStatusTexts[0] == ORLAY_ERR_AUDIO_TOO_SHORT + 1);

}  // namespace

extern "C" const char* orlay_version(void) { return "0.4.0"; }

extern "C" const char* orlay_status_string(orlay_status status) {
  // The status is signed, so a negative value must be stopped before it indexes the table.
  if (status < 0 || status > ORLAY_ERR_AUDIO_TOO_SHORT) return "unknown status";
  return kStatusTexts[status];
}
