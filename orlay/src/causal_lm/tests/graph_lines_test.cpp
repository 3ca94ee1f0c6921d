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
  // A graph begun but never allocated: ggml never runs it, its generic failure.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_ERR_INVALID_ARGUMENT);
  const std::string want = "run: step compute failed (" + std::to_string(GGML_STATUS_FAILED) + ")";
  EXPECT_EQ(run_lines(), std::vector<std::string>{want});
  // A family whose text carries no status.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: prefill compute failed", false), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_lines(), std::vector<std::string>{"run: prefill compute failed"});
}

// The line carries ggml's own code, the call the engine's status.
TEST_F(GraphLines, AComputeThatGgmlFailsCarriesGgmlsCode) {
  SessionGraph sg(session, no_backends, "run");
  ASSERT_EQ(sg.begin(16, 16), ORLAY_OK);
  ggml_tensor* in = ggml_new_tensor_1d(sg.ctx(), GGML_TYPE_F32, 4);
  ggml_set_input(in);
  sg.expand(ggml_scale(sg.ctx(), in, 2.0f));
  ASSERT_EQ(sg.alloc("scale"), ORLAY_OK);
  session.graph_compute = [](ggml_backend_sched_t, ggml_cgraph*) { return GGML_STATUS_ALLOC_FAILED; };
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_ERR_BACKEND);
  EXPECT_EQ(sg.last_status(), GGML_STATUS_ALLOC_FAILED);
  const std::string want = "run: step compute failed (" + std::to_string(GGML_STATUS_ALLOC_FAILED) + ")";
  EXPECT_EQ(run_lines(), std::vector<std::string>{want});
  session.graph_compute = nullptr;
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_OK);
  EXPECT_EQ(sg.last_status(), GGML_STATUS_SUCCESS);
}

}  // namespace
