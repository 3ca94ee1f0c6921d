// A compute that ggml fails on demand, for a session's graph_compute hook:
// the run's failure lines and statuses without a broken back end.
#pragma once

#include "ggml-backend.h"

namespace orlay_testing {

// The code faulty_compute fails with: none of the engine's own statuses.
inline constexpr ggml_status kFaultStatus = GGML_STATUS_ALLOC_FAILED;

// Counts computes from here on; the `fail_at`-th (from 1) fails.
void arm_compute_fault(int fail_at);

// Computes the graph, except the armed one, which gives kFaultStatus.
ggml_status faulty_compute(ggml_backend_sched_t sched, ggml_cgraph* graph);

}  // namespace orlay_testing
