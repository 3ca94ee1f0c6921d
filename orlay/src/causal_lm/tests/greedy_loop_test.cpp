// The shared single-utterance greedy loop over a scripted step: what stops
// it (end token, budget, positions, repetition, abort, a failed step) and
// the positions it feeds.
#include <gtest/gtest.h>

#include <vector>

#include "causal_lm/greedy_loop.h"
#include "session/session.h"

namespace {

using namespace orlay;

// Both halves of the test: answers scripts what the loop gets back, and fed logs what it passed
// in. The length of fed before the append is the step index, so there is no separate counter.
struct Script {
  std::vector<int32_t> answers;  // the next token of each step, then 7 forever
  std::vector<std::pair<int32_t, int32_t>> fed;  // (token, position) per step
  int32_t fail_at = -1;
  // The returned function holds a pointer to this Script, which must outlive the loop. A failing
  // step is logged before it returns, so fail_at = 2 leaves three entries in fed.
  GreedyStepFn fn() {
    return [this](int32_t token, int32_t position, int32_t& next) -> orlay_status {
      const auto i = static_cast<int32_t>(fed.size());
      fed.emplace_back(token, position);
      if (i == fail_at) return ORLAY_ERR_BACKEND;
      next = i < static_cast<int32_t>(answers.size()) ? answers[static_cast<size_t>(i)] : 7;
      return ORLAY_OK;
    };
  }
};

TEST(GreedyLoop, StopsAtTheEndTokenTheBudgetAndThePositions) {
  orlay_session session;
  struct Case {
    const char* name;
    std::vector<int32_t> first;
    std::vector<int32_t> answers;
    int64_t budget;
    int32_t end_position;
    std::vector<int32_t> generated;
    bool budget_stop;
  };
  // In the last case positions 10 and 11 lie below the end position 12, so two steps run and add 6
  // and 8 to the starting 5. That stop reports budget_stop as well.
  const std::vector<Case> cases = {
      {"end token", {5}, {6, 9, 1}, 100, 1000, {5, 6, 9, 1}, false},
      {"end token first: no step", {1}, {6}, 100, 1000, {1}, false},
      {"budget counts the first token", {5}, {6, 8, 9, 4}, 3, 1000, {5, 6, 8}, true},
      {"positions run out", {5}, {6, 8, 9, 4}, 100, 12, {5, 6, 8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers = c.answers;
    std::vector<int32_t> generated = c.first;
    GreedyLoopParams p;
    p.who = "test";
    p.eos = 1;
    p.budget = c.budget;
    p.first_position = 10;
    p.end_position = c.end_position;
    GreedyLoopOutcome out;
    ASSERT_EQ(greedy_loop(&session, p, generated, script.fn(), out), ORLAY_OK);
    EXPECT_EQ(generated, c.generated);
    EXPECT_EQ(out.budget_stop, c.budget_stop);
    // The first token is there before any step runs, so the steps number one fewer than the
    // tokens.
    EXPECT_EQ(out.steps, static_cast<int32_t>(c.generated.size()) - 1);
    for (size_t i = 0; i < script.fed.size(); ++i) {
      EXPECT_EQ(script.fed[i].first, generated[i]) << "feeds the last token";
      EXPECT_EQ(script.fed[i].second, 10 + static_cast<int32_t>(i)) << "at the next position";
    }
  }
}

TEST(GreedyLoop, RepetitionAbortAndFailure) {
  orlay_session session;
  GreedyLoopParams p;
  p.who = "test";
  p.eos = 1;
  p.budget = 1000;
  p.first_position = 0;
  p.end_position = 100000;
  GreedyLoopOutcome out;
  {
    Script script;  // 7 forever
    // Each step answers with the token it was fed; the loop must notice the run and cut it back to
    // the single starting 7.
    std::vector<int32_t> generated = {7};
    ASSERT_EQ(greedy_loop(&session, p, generated, script.fn(), out), ORLAY_OK);
    EXPECT_TRUE(out.repeated);
    EXPECT_FALSE(out.budget_stop);
    EXPECT_EQ(generated, std::vector<int32_t>{7}) << "the repeats dropped";
  }
  {
    Script script;
    script.fail_at = 2;
    std::vector<int32_t> generated = {5};
    EXPECT_EQ(greedy_loop(&session, p, generated, script.fn(), out), ORLAY_ERR_BACKEND);
    EXPECT_EQ(script.fed.size(), 3u);
  }
  {
    // A static local needs no capture, which keeps the lambda convertible to a plain function
    // pointer. It is reset here so that a repeated run in one process starts from zero.
    static int polls;
    polls = 0;
    // Polls one to three return false and the fourth returns true, so exactly three steps are fed.
    session.abort_callback = [](void*) { return ++polls > 3; };
    Script script;
    script.answers = {2, 3, 4, 5, 6, 8, 9};
    std::vector<int32_t> generated = {5};
    EXPECT_EQ(greedy_loop(&session, p, generated, script.fn(), out), ORLAY_ERR_ABORTED);
    EXPECT_EQ(script.fed.size(), 3u) << "polled before every step";
    EXPECT_EQ(session.aborted, 1);
    session.abort_callback = nullptr;
  }
  // With no token in the list there is nothing to feed to a first step.
  std::vector<int32_t> empty;
  EXPECT_EQ(greedy_loop(&session, p, empty, Script().fn(), out), ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
