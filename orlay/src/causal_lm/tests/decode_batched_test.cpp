// The batched greedy loop on a scripted LM: each token's logits are a one-hot
// row of a successor table (get_rows, then argmax in the graph), so every
// utterance follows a chain the test chooses. Observer nodes copy the
// uploaded positions, rows and mask out of each step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "ggml-cpu.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using namespace orlay::causal_lm;
using orlay_testing::logged;

// The tokens are 0 to 15, so kEos, the last one, is a row of the successor table like the rest and
// can come out of the argmax.
constexpr int32_t kVocab = 16;
constexpr int32_t kEos = 15;
// Half-precision bit patterns of an additive attention mask: 0x0000 is 0.0 and leaves a position
// visible, 0xFC00 is minus infinity and hides it. The mask is compared as raw 16-bit words, so no
// float conversion is involved.
constexpr uint16_t kOpen = 0x0000;
constexpr uint16_t kClosed = 0xFC00;

// What one computed step received, as copied out by observe(). The mask is flat, one run of
// max_n_kv words per utterance, and addresses holds the data pointers of the three observer
// tensors, so a reallocation between steps would show up as a difference.
struct StepRecord {
  std::vector<int32_t> positions;
  std::vector<int64_t> rows;
  std::vector<uint16_t> mask;
  std::vector<const void*> addresses;
};

// Owns the successor table and the session. A test calls build() once, runs decode_batched on the
// returned step graph, then compares outputs, stop reasons and the recorded steps with the chain
// it chose.
class ScriptedLm : public ::testing::Test {
 protected:
  void SetUp() override {
    orlay_testing::captured_log_lines().clear();
    orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr);
    // 1 -> 2 -> ... -> 11 -> 1; 12 <-> 13; 14 -> end; 5 is not used as a
    // chain start so 0 -> 0 gives a run of one token.
    for (int32_t i = 0; i < kVocab; ++i) successor[static_cast<size_t>(i)] = i;
    for (int32_t i = 1; i <= 10; ++i) successor[static_cast<size_t>(i)] = i + 1;
    successor[11] = 1;
    successor[12] = 13;
    successor[13] = 12;
    successor[14] = kEos;
  }
  // The table handles stay null when a test never calls build(), hence the checks. The buffer is
  // released before the backend it was allocated from.
  void TearDown() override {
    orlay_log_set(nullptr, nullptr);
    if (table_buffer != nullptr) ggml_backend_buffer_free(table_buffer);
    if (table_ctx != nullptr) ggml_free(table_ctx);
    if (table_backend != nullptr) ggml_backend_free(table_backend);
  }

  // Builds and allocates the step graph for n utterances over max_n_kv positions.
  CausalLmStepIO build(int32_t n, int32_t max_n_kv, int32_t n_ctx) {
    // The table gets a context and buffer of its own, so the scheduler's allocation of the step
    // graph neither places nor overwrites it. The context has room for a single tensor's metadata,
    // and no_alloc leaves the data to the backend buffer.
    table_backend = ggml_backend_cpu_init();
    table_ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
    ggml_tensor* table = ggml_new_tensor_2d(table_ctx, GGML_TYPE_F32, kVocab, kVocab);
    table_buffer = ggml_backend_alloc_ctx_tensors(table_ctx, table_backend);
    std::vector<float> rows(static_cast<size_t>(kVocab * kVocab), 0.0f);
    // Row i holds a 1 in column successor[i], so token 14 sets element 14 * 16 + 15 = 239 and its
    // argmax is kEos. The table is filled from successor here; changing successor afterwards has
    // no effect on the graph.
    for (int32_t i = 0; i < kVocab; ++i) rows[static_cast<size_t>(i * kVocab + successor[static_cast<size_t>(i)])] = 1;
    ggml_backend_tensor_set(table, rows.data(), 0, rows.size() * sizeof(float));

    SessionGraph sg(session, no_backends, "scripted");
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and this method
    // returns one.
    EXPECT_EQ(sg.begin(64, 64), ORLAY_OK);
    ggml_context* ctx = sg.ctx();
    CausalLmStepIO io;
    io.ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    io.positions = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    io.rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, n);
    // The first dimension is the cache position, so the entry for utterance u and position c lies
    // at u * max_n_kv + c, the index the mask check uses.
    io.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, n);
    for (ggml_tensor* t : {io.ids, io.positions, io.rows, io.mask}) ggml_set_input(t);
    io.argmax = ggml_argmax(ctx, ggml_get_rows(ctx, table, io.ids));
    ggml_set_output(io.argmax);
    sg.expand(io.argmax);
    const char* names[] = {"obs.positions", "obs.rows", "obs.mask"};
    ggml_tensor* sources[] = {io.positions, io.rows, io.mask};
    // The scheduler's callback visits computed nodes, not input leaves, so each input is copied by
    // a node with an "obs." name. Positions are expanded first because observe() opens a new
    // StepRecord on that name and fills the other two into it.
    for (int i = 0; i < 3; ++i) {
      ggml_tensor* copy = ggml_cont(ctx, sources[i]);
      ggml_set_name(copy, names[i]);
      ggml_set_output(copy);
      sg.expand(copy);
    }
    EXPECT_EQ(sg.alloc("scripted step"), ORLAY_OK);
    io.graph = sg.graph();
    io.n_ctx = n_ctx;
    ggml_backend_sched_set_eval_callback(session.sched, observe, this);
    return io;
  }

  // Called twice for an observed node: with ask set, to say whether its data is wanted, then with
  // the data ready. Returning false on the second call would stop the compute, so it returns true.
  static bool observe(ggml_tensor* t, bool ask, void* user) {
    auto* self = static_cast<ScriptedLm*>(user);
    const std::string name = ggml_get_name(t);
    if (ask) return name.rfind("obs.", 0) == 0;
    if (name == "obs.positions") {
      self->steps.emplace_back();
      self->steps.back().positions.resize(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, self->steps.back().positions.data(), 0, ggml_nbytes(t));
    } else if (name == "obs.rows") {
      self->steps.back().rows.resize(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, self->steps.back().rows.data(), 0, ggml_nbytes(t));
    } else if (name == "obs.mask") {
      self->steps.back().mask.resize(static_cast<size_t>(ggml_nelements(t)));
      ggml_backend_tensor_get(t, self->steps.back().mask.data(), 0, ggml_nbytes(t));
    }
    // Three pointers are gathered per step, one for each observer, in the order the nodes ran.
    if (!self->steps.empty()) self->steps.back().addresses.push_back(t->data);
    return true;
  }

  std::vector<int32_t> successor = std::vector<int32_t>(kVocab);
  orlay_session session;
  std::vector<ggml_backend_t> no_backends;
  ggml_backend_t table_backend = nullptr;
  ggml_context* table_ctx = nullptr;
  ggml_backend_buffer_t table_buffer = nullptr;
  std::vector<StepRecord> steps;
};

// Four utterances share one step graph: one reaches the end token, one and the last run out of
// budget, and the third is inactive. The 256-position context is far enough away not to stop a
// chain.
TEST_F(ScriptedLm, EachUtteranceStopsForItsOwnReason) {
  session.n_threads = 4;
  // A busy machine would compute on fewer threads than asked.
  session.free_processors = [] { return int32_t{256}; };
  const int32_t n = 4;
  const int32_t max_n_kv = 128;
  const CausalLmStepIO io = build(n, max_n_kv, 256);
  CausalLmBatchState state;
  // Utterance 1 is fed token 1 at position 5 and so produces 2, 3, 4, 5 at positions 5 to 8.
  // Utterance 0 is fed 14 and gets the end token at once.
  state.active = {1, 1, 0, 1};
  state.next_token = {14, 1, 3, 12};
  state.n_past = {3, 5, 7, 0};
  std::vector<std::vector<int32_t>> outputs(4);
  outputs[2] = {99};  // an inactive utterance's output stays as it was
  CausalLmDecodeStats stats;
  std::vector<uint8_t> reasons;
  ASSERT_EQ(decode_batched(&session, session.sched, io, n, max_n_kv, kEos, 4, state, outputs, &stats, &reasons),
            ORLAY_OK);
  EXPECT_EQ(outputs[0], (std::vector<int32_t>{kEos})) << "the end token is kept";
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{2, 3, 4, 5})) << "budget of 4";
  EXPECT_EQ(outputs[2], (std::vector<int32_t>{99}));
  EXPECT_EQ(outputs[3], (std::vector<int32_t>{13, 12, 13, 12}));
  // Reason 0 stands for the end token and also for the inactive utterance, 1 for running out of
  // budget.
  EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(stats.steps, 4);
  EXPECT_GE(stats.elapsed_us, 0);
  EXPECT_EQ(state.n_past, (std::vector<int32_t>{3, 5, 7, 0})) << "the caller's state is not written";
  EXPECT_NE(session.threadpool, nullptr) << "computed on the session's own pool";
  EXPECT_GE(session.pool_threads, 4);

  // ASSERT, since the loop below indexes steps[0] and reads every record.
  ASSERT_EQ(steps.size(), 4u);
  for (size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    const StepRecord& r = steps[s];
    const auto si = static_cast<int32_t>(s);
    // Utterance 0 finished after the first step and stays where it ended.
    EXPECT_EQ(r.positions, (std::vector<int32_t>{s == 0 ? 3 : 4, 5 + si, 7, si}));
    EXPECT_EQ(r.rows, (std::vector<int64_t>{s == 0 ? 3 : 4, 5 + si, 7, si}));
    for (int32_t u = 0; u < n; ++u) {
      // An utterance sees its past and the position being written: at position 5, columns 0 to 5
      // are open. The inactive one has its whole row closed though its position 7 is still
      // uploaded. The finished utterance 0 keeps a row open up to its frozen position 4.
      const int32_t open = u == 2 ? 0 : r.positions[static_cast<size_t>(u)] + 1;
      for (int32_t c = 0; c < max_n_kv; ++c) {
        ASSERT_EQ(r.mask[static_cast<size_t>(u * max_n_kv + c)], c < open ? kOpen : kClosed) << u << " " << c;
      }
    }
    EXPECT_EQ(r.addresses, steps[0].addresses) << "one allocation serves every step";
  }
}

// Both stops for repetition: inside the loop, with reason 2, and after a budget stop, where the
// reason remains 1.
TEST_F(ScriptedLm, LoopsAreTrimmedInTheLoopOrAtTheBudget) {
  const CausalLmStepIO io = build(2, 128, 128);
  CausalLmBatchState state{{1, 1}, {12, 1}, {0, 0}};
  std::vector<std::vector<int32_t>> outputs(2);
  std::vector<uint8_t> reasons;
  CausalLmDecodeStats stats;
  ASSERT_EQ(decode_batched(&session, session.sched, io, 2, 128, kEos, 1000, state, outputs, &stats, &reasons),
            ORLAY_OK);
  // 64 tokens of the 2-cycle, 88 of the 11-cycle (8 copies) stop the loop.
  EXPECT_EQ(outputs[0], (std::vector<int32_t>{13, 12}));
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
  EXPECT_EQ(reasons, (std::vector<uint8_t>{2, 2}));
  // The step count follows the longest-running utterance: the 2-cycle ends after 64 steps, while
  // the 11-cycle keeps the batch going to 88, still short of the 128 positions.
  EXPECT_EQ(stats.steps, 88);
  EXPECT_TRUE(logged("batched decode: output began repeating a 2-token block; decode stopped with the repeats dropped "
                     "(2 tokens kept). The transcript may be incomplete."));
  EXPECT_TRUE(logged("batched decode: output began repeating a 11-token block; decode stopped with the repeats "
                     "dropped (11 tokens kept). The transcript may be incomplete."));

  // Stopped by a budget of 40 first, the 11-cycle is trimmed to its last
  // whole copies by the budget-stop scan (3 copies of 11 suffice there).
  CausalLmBatchState second{{0, 1}, {12, 1}, {0, 0}};
  std::vector<std::vector<int32_t>> more(2);
  ASSERT_EQ(decode_batched(&session, session.sched, io, 2, 128, kEos, 40, second, more, &stats, &reasons), ORLAY_OK);
  EXPECT_TRUE(more[0].empty());
  // The 40 tokens are 7 leading ones plus 3 * 11 = 33 that repeat. Two copies, 22 tokens, are
  // dropped, leaving 7 + 11 = 18.
  EXPECT_EQ(more[1].size(), 18u);
  EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 1}));
  EXPECT_TRUE(logged("batched decode: dropped 22 tokens of a repeating 11-token block at the budget stop"));
}

TEST_F(ScriptedLm, ContextLimitStopsAtTheLastPosition) {
  // n_ctx equals max_n_kv: a finished utterance's row stays inside the cache.
  const CausalLmStepIO io = build(2, 8, 8);
  // With 8 positions, a past of 6 leaves room for steps at 6 and 7, hence two tokens, and a past
  // of 2 leaves room for six. Running out of context reports the same reason 1 as the budget.
  CausalLmBatchState state{{1, 1}, {1, 1}, {6, 2}};
  std::vector<std::vector<int32_t>> outputs(2);
  std::vector<uint8_t> reasons;
  ASSERT_EQ(decode_batched(&session, session.sched, io, 2, 8, kEos, 100, state, outputs, nullptr, &reasons),
            ORLAY_OK);
  EXPECT_EQ(outputs[0], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(reasons, (std::vector<uint8_t>{1, 1}));
  ASSERT_EQ(steps.size(), 6u);
  // Utterance 0 has a past of 8 by now, one beyond the last cache row, but its slot in the batch
  // is still computed while utterance 1 runs. Its row is therefore held at 7.
  EXPECT_EQ(steps[5].rows[0], 7) << "clamped to the last row";
}

TEST_F(ScriptedLm, AbortKeepsTheOutputsSoFar) {
  const CausalLmStepIO io = build(1, 64, 64);
  // Polled before each step and inside the graph: stop once two tokens exist.
  std::vector<std::vector<int32_t>> outputs(1);
  // The lambda captures nothing, and reaches the outputs through the user data pointer. It reads
  // the very vector the loop appends to, so the third step is the first one refused.
  session.abort_callback = [](void* p) { return static_cast<std::vector<std::vector<int32_t>>*>(p)->at(0).size() >= 2; };
  session.abort_user_data = &outputs;
  CausalLmBatchState state{{1}, {1}, {0}};
  // Preset to a value the decoder does not report in these tests, so that an untouched vector can
  // be told from a written one.
  std::vector<uint8_t> reasons = {7};
  CausalLmDecodeStats stats;
  EXPECT_EQ(decode_batched(&session, session.sched, io, 1, 64, kEos, 100, state, outputs, &stats, &reasons),
            ORLAY_ERR_ABORTED);
  EXPECT_EQ(session.aborted, 1);
  EXPECT_EQ(outputs[0], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(stats.steps, 2);
  EXPECT_EQ(reasons, (std::vector<uint8_t>{7})) << "no stop reasons after an abort";
}

// An end token passed in as next_token yields an empty output with reason 0, whereas one produced
// by a step is kept in the output.
TEST_F(ScriptedLm, UtteranceComingInOnItsEndTokenIsNotDecoded) {
  const CausalLmStepIO io = build(2, 16, 16);
  CausalLmBatchState state{{1, 1}, {kEos, 1}, {0, 0}};
  std::vector<std::vector<int32_t>> outputs(2);
  std::vector<uint8_t> reasons;
  ASSERT_EQ(decode_batched(&session, session.sched, io, 2, 16, kEos, 2, state, outputs, nullptr, &reasons), ORLAY_OK);
  EXPECT_TRUE(outputs[0].empty());
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 1}));
}

// Each case breaks one condition of an otherwise valid call and expects the matching line, and the
// steps recorded by observe() must remain empty throughout.
TEST_F(ScriptedLm, InconsistentCallsAreRefused) {
  const CausalLmStepIO io = build(2, 16, 16);
  std::vector<std::vector<int32_t>> outputs(2);
  struct Case {
    const char* name;
    CausalLmBatchState state;
    int32_t max_n_kv;
    int32_t n_ctx;
    const char* message;
  };
  // With max_n_kv at 16 the last valid past is 15, and the bound holds for an inactive utterance
  // too, as its position is uploaded with the others. The width case asks for 12 positions of a
  // graph whose mask was built for 16.
  const std::vector<Case> cases = {
      {"n_past at max", {{1, 1}, {1, 1}, {0, 16}}, 16, 16, "batched decode: utterance 1 has n_past=16 outside 0..15"},
      {"inactive n_past", {{1, 0}, {1, 1}, {0, -1}}, 16, 16, "batched decode: utterance 1 has n_past=-1 outside 0..15"},
      {"max above n_ctx", {{1, 1}, {1, 1}, {0, 0}}, 16, 8, "batched decode: max_n_kv=16 outside 1..n_ctx=8"},
      {"mask width", {{1, 1}, {1, 1}, {0, 0}}, 12, 16,
       "batched decode: the step graph lacks allocated inputs or outputs for 2 utterances over 12 positions"},
      {"short state", {{1}, {1, 1}, {0, 0}}, 16, 16,
       "batched decode: the batch state and outputs do not hold one entry per utterance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only n_ctx differs in the copy; the graph and its tensors are the ones build() allocated for
    // 2 utterances over 16 positions.
    CausalLmStepIO changed = io;
    changed.n_ctx = c.n_ctx;
    EXPECT_EQ(decode_batched(&session, session.sched, changed, 2, c.max_n_kv, kEos, 10, c.state, outputs),
              ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged(c.message));
  }
  // This state is valid, which leaves the null scheduler as the sole ground for refusal.
  CausalLmBatchState ok{{1, 1}, {1, 1}, {0, 0}};
  EXPECT_EQ(decode_batched(&session, nullptr, io, 2, 16, kEos, 10, ok, outputs), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(steps.empty()) << "nothing was computed";
  EXPECT_TRUE(outputs[0].empty());
}

}  // namespace
