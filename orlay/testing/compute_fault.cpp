/*
 * Passes each graph to the ggml scheduler, except the one whose count since arm_compute_fault
 * matches the armed number.
 */
#include "testing/compute_fault.h"

namespace orlay_testing {
namespace {

int computes = 0;
// Zero arms nothing, as counting starts at 1.
int armed = 0;

}  // namespace

void arm_compute_fault(int fail_at) {
  computes = 0;
  armed = fail_at;
}

ggml_status faulty_compute(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  return ++computes == armed ? kFaultStatus : ggml_backend_sched_graph_compute(sched, graph);
}

}  // namespace orlay_testing
