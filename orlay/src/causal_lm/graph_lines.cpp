/*
 * Wraps the session graph's allocate and compute calls so that a failure is reported in the
 * caller's words. Both functions save the graph's failure-line setting, switch it off where
 * needed, make the call, then restore it before looking at the status.
 */
#include "causal_lm/graph_lines.h"

#include "core/log.h"

namespace orlay::causal_lm {

const char kSessionGraphLines[] = "";

orlay_status alloc_graph_or_log(SessionGraph& sg, ggml_cgraph* graph, const char* what, const char* line,
                                const char* sched_line) {
  // Compared by address: pass this very array, since another string of equal text counts as the
  // caller's own line.
  const bool own_lines = line != kSessionGraphLines;
  const bool lines = sg.failure_lines();
  sg.adopt(graph);
  if (own_lines) sg.set_failure_lines(false);
  const orlay_status st = sg.alloc(what);
  sg.set_failure_lines(lines);
  if (st == ORLAY_OK) return ORLAY_OK;
  if (st == ORLAY_ERR_BACKEND && sched_line != nullptr) {
    if (*sched_line != '\0') engine_log(ORLAY_LOG_ERROR, "%s", sched_line);
    return ORLAY_ERR_BACKEND;
  }
  // A backend failure without `sched_line` also lands here and becomes out of memory.
  if (line != nullptr && own_lines) engine_log(ORLAY_LOG_ERROR, "%s", line);
  return ORLAY_ERR_OUT_OF_MEMORY;
}

orlay_status compute_graph_or_log(SessionGraph& sg, int32_t n_threads, const char* line, bool with_status) {
  const bool lines = sg.failure_lines();
  sg.set_failure_lines(false);
  const orlay_status st = sg.compute(n_threads);
  sg.set_failure_lines(lines);
  if (st == ORLAY_OK || st == ORLAY_ERR_ABORTED || line == nullptr) return st;
  if (with_status) {
    engine_log(ORLAY_LOG_ERROR, "%s (%d)", line, static_cast<int>(sg.last_status()));
  } else {
    engine_log(ORLAY_LOG_ERROR, "%s", line);
  }
  return st;
}

}  // namespace orlay::causal_lm
