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

// A scheduler that cannot be made: the caller's scheduler line (none when
// empty) and 8, else its graph line and 7; or the session graph's own line
// when the caller has none of its own. Either way the session graph's
// setting of its lines is the caller's again after the call.
TEST_F(GraphLines, AFailedSchedulerIsOneLineAndTheLinesSettingIsKept) {
  const char* line = "run: step graph allocation failed — out of memory.";
  const char* sched = "run: sched_new failed";
  struct Case {
    const char* name;
    const char* line;
    const char* sched_line;
    bool lines_on;
    orlay_status want;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the caller's scheduler line", line, sched, true, ORLAY_ERR_BACKEND, {sched}},
      {"a silent scheduler failure", line, "", true, ORLAY_ERR_BACKEND, {}},
      {"the caller's graph line", line, nullptr, true, ORLAY_ERR_OUT_OF_MEMORY, {line}},
      {"the caller's line with the graph's off", line, nullptr, false, ORLAY_ERR_OUT_OF_MEMORY, {line}},
      {"no line at all", nullptr, nullptr, true, ORLAY_ERR_OUT_OF_MEMORY, {}},
      {"the session graph's own line", causal_lm::kSessionGraphLines, nullptr, true, ORLAY_ERR_OUT_OF_MEMORY,
       {"run: scheduler allocation failed"}},
      {"the session graph's own line, off", causal_lm::kSessionGraphLines, nullptr, false, ORLAY_ERR_OUT_OF_MEMORY,
       {}},
  };
  session.new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionGraph sg(session, no_backends, "run");
    ASSERT_EQ(sg.begin(16, 16), ORLAY_OK);
    ggml_tensor* in = ggml_new_tensor_1d(sg.ctx(), GGML_TYPE_F32, 4);
    ggml_set_input(in);
    sg.expand(ggml_scale(sg.ctx(), in, 2.0f));
    sg.set_failure_lines(c.lines_on);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(causal_lm::alloc_graph_or_log(sg, sg.graph(), "step", c.line, c.sched_line), c.want);
    EXPECT_EQ(run_lines(), c.lines);
    EXPECT_EQ(sg.failure_lines(), c.lines_on);
  }
  session.new_sched = nullptr;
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
  // The session graph's lines stay as the caller set them.
  sg.set_failure_lines(false);
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(sg.failure_lines());
  sg.set_failure_lines(true);
  EXPECT_EQ(causal_lm::compute_graph_or_log(sg, 1, "run: step compute failed"), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(sg.failure_lines());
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
