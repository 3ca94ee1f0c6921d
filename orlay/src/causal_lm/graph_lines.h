// Run steps whose failure is the caller's own line alone: the session
// graph's line is held back for the call (and its setting restored after),
// so one failure logs one line.
#pragma once

#include <cstdint>

#include "ggml.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"

namespace orlay::causal_lm {

// As alloc_graph_or_log's `line`: the session graph logs its own failure
// lines (when they are on) in place of one of the caller's.
extern const char kSessionGraphLines[];

// Adopts and allocates `graph` (`what` names it to the scheduler); a failure
// logs `line` (none when null) and gives ORLAY_ERR_OUT_OF_MEMORY. With
// `sched_line`, a scheduler (or CPU back end) that cannot be made logs that
// line instead and gives ORLAY_ERR_BACKEND; an empty one gives it silently.
orlay_status alloc_graph_or_log(SessionGraph& sg, ggml_cgraph* graph, const char* what, const char* line,
                                const char* sched_line = nullptr);

// Computes the allocated graph; a failure other than an abort logs `line`,
// followed by " (<ggml status>)" when `with_status`, and gives the graph's
// status; a null `line` fails without one.
orlay_status compute_graph_or_log(SessionGraph& sg, int32_t n_threads, const char* line, bool with_status = true);

}  // namespace orlay::causal_lm
