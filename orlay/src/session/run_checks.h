// Checks and filters of a run's parameters, shared by runs and streams.
#pragma once

#include "orlay/orlay.h"

namespace orlay {

// Task, timestamp, toggle, language, translation-pair and prompt checks
// against the session's model; 0 or the refusing status.
orlay_status check_run_params(const orlay_session* session, const orlay_run_params& params);

// One warning per pnc / itn / diarize request the model cannot honour.
void warn_unsupported_controls(const orlay_model* model, const orlay_run_params& params);

// Drops vocabulary and context prompt the model has no slot for (one warning
// each), turns empty prompt and prefix into NULL and refuses control tokens
// written into caller text.
orlay_status filter_run_inputs(const orlay_model* model, orlay_run_params& params);

// Rank of a timestamp granularity: none 0, segment 1, word 2, token 3, else -1.
int timestamp_rank(int32_t timestamps);

}  // namespace orlay
