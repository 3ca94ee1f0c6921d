// A run step whose failure is the caller's own line: exactly one line of the
// run per failure.
#include "causal_lm/graph_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/session.h"
#include "session/session_graph.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;

// The lines the run itself logged ("run: ...").
std::vector<std::string> run_lines() {
  std::vector<std::string> out;
  for (const std::string& line : orlay_testing::captured_log_lines()) {
    if (line.rfind("run: ", 0) == 0) out.push_back(line);
  }
  return out;
}

class GraphLines : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }

  orlay_session session;
  std::vector<ggml_backend_t> no_backends;
};

// (A graph the scheduler cannot hold is not reachable here: ggml's allocator
// does not survive it. A graph never built is.)
TEST_F(GraphLines, AFailedAllocationIsTheCallersLineAlone) {
  SessionGraph sg(session, no_backends, "run");
  const char* line = "run: prefill graph allocation failed — out of memory.";
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::alloc_graph_or_log(sg, nullptr, "prefill", line), ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(run_lines(), std::vector<std::string>{line});
}

TEST_F(GraphLines, AFailedComputeIsTheCallersLineWithItsStatus) {
  SessionGraph sg(session, no_backends, "run");
  ASSERT_EQ(sg.begin(16, 16), ORLAY_OK);
  // A graph begun but never allocated: the compute cannot run.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_ERR_INVALID_ARGUMENT);
  const std::string want = "run: step compute failed (" + std::to_string(ORLAY_ERR_INVALID_ARGUMENT) + ")";
  EXPECT_EQ(run_lines(), std::vector<std::string>{want});
  // A family whose text carries no status.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: prefill compute failed", false), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_lines(), std::vector<std::string>{"run: prefill compute failed"});
}

}  // namespace
