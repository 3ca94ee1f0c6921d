// Generation budget, repetition guard and the batch drivers. The batched
// decoder runs a real step graph on ggml's CPU back end whose argmax comes
// from a scripted custom operation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "decode/batch_drivers.h"
#include "decode/generation_budget.h"
#include "decode/repetition_guard.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "session/session.h"

namespace {

using namespace orlay;

using orlay_testing::logged;

// Scoped capture: the destructor ends it even when a failed ASSERT returns from the test early.
struct LogCapture {
  LogCapture() { orlay_testing::start_log_capture(); }
  ~LogCapture() { orlay_testing::stop_log_capture(); }
};

TEST(GenerationBudget, TwelveTokensPerSecond) {
  // 100 frames of 40 ms are 4 seconds, and 4 * 12 gives 48.
  EXPECT_EQ(generation_budget(100, 40.0), 48);
  EXPECT_EQ(generation_budget(0, 40.0), 0);
  EXPECT_EQ(generation_budget(-3, 40.0), 0);
  EXPECT_EQ(generation_budget(100, 0.0), 100);
  EXPECT_EQ(generation_budget(100, -1.0), 100);
  EXPECT_EQ(generation_budget(100, std::nan("")), 100);
  EXPECT_EQ(generation_budget(1, 1.0), 0) << "0.012 truncates to 0";
  // Both paths saturate: the product with a frame length and the plain frame count each exceed 32
  // bits here.
  EXPECT_EQ(generation_budget(int64_t{1} << 40, 80.0), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(generation_budget(int64_t{1} << 40, 0.0), std::numeric_limits<int32_t>::max());
}

TEST(Argmax, FirstLargest) {
  EXPECT_EQ(argmax_f32({1, 3, 3}), 1);
  EXPECT_EQ(argmax_f32({5}), 0);
  EXPECT_EQ(argmax_f32({}), 0);
  EXPECT_EQ(argmax_f32({-2, -1, -3}), 1);
  // The CTC families' rows: a window of a longer buffer, never read past n.
  const float rows[] = {0.5f, 2.0f, 2.0f, 9.0f};
  // The 9 at index 3 lies just past the three values given, so a result of 3 would reveal a read
  // beyond n.
  EXPECT_EQ(argmax_first(rows, 3), 1);
  // The index counts from the pointer passed in, not from the start of the buffer.
  EXPECT_EQ(argmax_first(rows + 2, 2), 1);
  EXPECT_EQ(argmax_first(rows, 1), 0);
  EXPECT_EQ(argmax_first(rows, 0), 0);
  EXPECT_EQ(argmax_first(rows, -4), 0);
  EXPECT_EQ(argmax_first(nullptr, 4), 0);
}

// Rows long enough for the vector scan, with the tail beyond its blocks of
// 16: the first of equal maxima, NaNs passed over unless first, both zeros
// alike.
TEST(Argmax, LongRowsAsTheScalarScan) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    int64_t n;
    std::vector<std::pair<int64_t, float>> set;  // over a row of `fill`
    int32_t want;
    float fill = -1.0f;
  };
  // Lengths and positions are chosen around blocks of 16. In a row of 37 the last 5 values form
  // the tail, so index 36 is found by the scalar loop. Indices 1 and 49 share lane 1, and 4 and 20
  // share lane 4, so the NaN at 20 meets the running maximum of 3 in the same lane and must not
  // replace it.
  const Case cases[] = {
      {"max in the tail", 37, {{36, 2.0f}}, 36},
      {"max in the first block", 40, {{3, 2.0f}}, 3},
      {"equal maxima in different lanes", 64, {{50, 4.0f}, {17, 4.0f}, {33, 4.0f}}, 17},
      {"equal maxima in one lane", 64, {{49, 4.0f}, {1, 4.0f}}, 1},
      {"a later NaN is passed over", 48, {{5, nan}, {20, 3.0f}, {30, nan}}, 20},
      {"a NaN first gives 0", 48, {{0, nan}, {20, 3.0f}}, 0},
      {"a NaN after the max in its lane", 48, {{4, 3.0f}, {20, nan}}, 4},
      {"all minus infinity", 33, {}, 0, -inf},
      {"plus infinity", 33, {{31, inf}, {32, 5.0f}}, 31},
      {"the first zero of either sign", 40, {{9, -0.0f}, {3, 0.0f}, {25, 0.0f}}, 3},
      {"a negative zero first", 40, {{0, -0.0f}, {18, 0.0f}}, 0},
      {"the first value is the max", 20, {{0, 1.0f}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> row(static_cast<size_t>(c.n), c.fill);
    for (const auto& [i, v] : c.set) row[static_cast<size_t>(i)] = v;
    EXPECT_EQ(argmax_first(row.data(), c.n), c.want) << c.name;
    // A second check against a plain scan. Its strict comparison keeps the first of equal values,
    // and a NaN at index 0 is never replaced because comparisons with it are false.
    int64_t scalar = 0;
    for (int64_t i = 1; i < c.n; ++i) {
      if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(scalar)]) scalar = i;
    }
    EXPECT_EQ(argmax_first(row.data(), c.n), scalar) << c.name << ": the one-pass scan";
  }
}

// Appends n tokens, not n copies, after the head, so the last copy may be partial: 63 tokens of
// {4, 5} are 31.5 copies. The block must not be empty when n is above 0.
std::vector<int32_t> cycle(std::vector<int32_t> block, size_t n, std::vector<int32_t> head = {}) {
  std::vector<int32_t> out = std::move(head);
  for (size_t i = 0; i < n; ++i) out.push_back(block[i % block.size()]);
  return out;
}

TEST(RepetitionGuard, FindsTheSmallestRepeatingBlock) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    RepeatScanParams params;
    int32_t expected;
  };
  // Tokens within each block are distinct, so no shorter block length can match and the expected
  // length is unambiguous.
  std::vector<int32_t> block24(24), block48(48), block11(11);
  for (int32_t i = 0; i < 48; ++i) {
    if (i < 24) block24[static_cast<size_t>(i)] = 100 + i;
    if (i < 11) block11[static_cast<size_t>(i)] = 300 + i;
    block48[static_cast<size_t>(i)] = 200 + i;
  }
  // Each limit is tested on both sides. A 24-token block in the loop needs 8 * 24 = 192 tokens,
  // and an 11-token block at the budget stop needs 3 * 11 = 33. The head token 1 brings the 63,
  // 31, 191 and 32 token cases up to the full window length, so they are rejected by a token
  // mismatch and not by the length check.
  const Case cases[] = {
      {"63 equal, in loop", cycle({7}, 63, {1}), kInLoopRepeatScan, 0},
      {"64 equal, in loop", cycle({7}, 64, {1}), kInLoopRepeatScan, 1},
      {"31 equal, budget", cycle({7}, 31, {1}), kBudgetStopRepeatScan, 0},
      {"32 equal, budget", cycle({7}, 32, {1}), kBudgetStopRepeatScan, 1},
      {"32 copies of 2", cycle({4, 5}, 64), kInLoopRepeatScan, 2},
      {"31.5 copies of 2", cycle({4, 5}, 63), kInLoopRepeatScan, 0},
      {"192 tokens of 24", cycle(block24, 192, {1}), kInLoopRepeatScan, 24},
      {"191 tokens of 24", cycle(block24, 191, {1}), kInLoopRepeatScan, 0},
      {"4 copies of 48", cycle(block48, 192, {1}), kInLoopRepeatScan, 48},
      {"3 copies of 11", cycle(block11, 33, {1}), kBudgetStopRepeatScan, 11},
      {"2.9 copies of 11", cycle(block11, 32, {1}), kBudgetStopRepeatScan, 0},
      {"no repeat", {1, 2, 3, 4, 5}, kInLoopRepeatScan, 0},
      {"empty", {}, kInLoopRepeatScan, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_repeat_block(c.tokens.data(), static_cast<int64_t>(c.tokens.size()), c.params), c.expected)
        << c.name;
  }
  EXPECT_EQ(find_repeat_block(nullptr, 64, kInLoopRepeatScan), 0);
}

TEST(RepetitionGuard, TrimKeepsOneCopy) {
  const std::vector<int32_t> t = cycle({4, 5}, 64);
  EXPECT_EQ(trim_repeats(t.data(), 64, 2), 2);
  EXPECT_EQ(trim_repeats(t.data(), 64, 0), 64);
  const std::vector<int32_t> head = cycle({7}, 10, {1, 2, 3});
  // Three head tokens plus ten 7s shrink to the head and one 7.
  EXPECT_EQ(trim_repeats(head.data(), 13, 1), 4);
  // One copy is dropped, 13 to 8; the 8 tokens left are fewer than two blocks of 5, so the trim
  // ends.
  EXPECT_EQ(trim_repeats(head.data(), 13, 5), 8) << "five 7s twice";
  const std::vector<int32_t> plain = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(trim_repeats(plain.data(), 6, 2), 6) << "no trailing copy";
}

TEST(RepetitionGuard, OnWhenTheSwitchSaysZero) {
  // The switch is cached for the process, so this test only makes sense when the variable is unset
  // or 0 from the start.
  ASSERT_STREQ(std::getenv("ORLAY_NO_REPETITION_GUARD") ? std::getenv("ORLAY_NO_REPETITION_GUARD") : "0", "0");
  EXPECT_TRUE(repetition_guard_enabled());
  LogCapture log;
  // Exactly the 64 copies the in-loop scan needs for a 1-token block.
  std::vector<int32_t> t = cycle({9}, 64, {1, 2});
  EXPECT_TRUE(guard_in_loop("qwen3 run", t));
  EXPECT_EQ(t, (std::vector<int32_t>{1, 2, 9}));
  EXPECT_TRUE(logged("qwen3 run: output began repeating a 1-token block; decode stopped with the repeats dropped (3 "
                     "tokens kept). The transcript may be incomplete."));
  // Forty copies are too few for the in-loop scan but enough for the budget-stop scan, which needs
  // 32. Of the 41 tokens, the head and one 9 stay, so 39 are dropped.
  std::vector<int32_t> b = cycle({9}, 40, {1});
  EXPECT_TRUE(guard_budget_stop("qwen3 run", b));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(logged("qwen3 run: dropped 39 tokens of a repeating 1-token block at the budget stop"));
  std::vector<int32_t> fine = {1, 2, 3};
  EXPECT_FALSE(guard_in_loop("x", fine));
  EXPECT_FALSE(guard_budget_stop("x", fine));
}

// ---- serial and per-item drivers ----

TEST(BatchSerial, EachUtteranceGetsItsOwnResult) {
  orlay_session s;
  // A stale flag from an earlier run must be cleared even when the batch is empty.
  s.truncated = 1;
  EXPECT_EQ(run_batch_serial(&s, nullptr, nullptr, 0, nullptr), ORLAY_OK);
  EXPECT_EQ(s.truncated, 0);

  std::vector<float> a(10, 0.0f), b(20, 0.0f), c(30, 0.0f);
  // Entry 1 has no samples pointer and entry 4 a count of 0. Both must get an error result without
  // reaching `run`, which is why `seen` holds three counts for five utterances.
  const float* samples[] = {a.data(), nullptr, b.data(), c.data(), a.data()};
  const int32_t counts[] = {10, 10, 20, 30, 0};
  std::vector<int32_t> seen;
  // Stands in for a family's run: it leaves its text, flag and time in the session, from where the
  // driver must collect them and clear them before the next utterance.
  auto run = [&](const float*, int32_t n) -> orlay_status {
    EXPECT_EQ(s.has_result, 0) << "each utterance starts empty";
    seen.push_back(n);
    // Returning before anything is written shows whether the previous utterance's text leaks into
    // this result.
    if (n == 30) return ORLAY_ERR_BACKEND;  // fails without a result
    s.text = "utt " + std::to_string(n);
    s.has_result = 1;
    s.decode_us = static_cast<uint64_t>(n);
    return n == 20 ? ORLAY_ERR_OUTPUT_TRUNCATED : ORLAY_OK;
  };
  EXPECT_EQ(run_batch_serial(&s, samples, counts, 5, run), ORLAY_OK);
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 20, 30}));
  ASSERT_EQ(s.batch_results.size(), 5u);
  EXPECT_EQ(s.batch_results[0].text, "utt 10");
  EXPECT_EQ(s.batch_results[0].decode_us, 10u);
  EXPECT_EQ(s.batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT) << "NULL samples";
  EXPECT_EQ(s.batch_results[2].status, ORLAY_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(s.batch_results[2].text, "utt 20");
  EXPECT_EQ(s.batch_results[3].status, ORLAY_ERR_BACKEND);
  EXPECT_EQ(s.batch_results[3].has_result, 0);
  EXPECT_TRUE(s.batch_results[3].text.empty());
  EXPECT_EQ(s.batch_results[4].status, ORLAY_ERR_INVALID_ARGUMENT) << "no samples";
  // The flag outlives the utterances that follow the truncated one, so it describes the batch as a
  // whole.
  EXPECT_EQ(s.truncated, 1) << "one utterance was truncated";
}

TEST(BatchSerial, AbortStopsTheBatch) {
  orlay_session s;
  std::vector<float> a(10, 0.0f);
  const float* samples[] = {a.data(), a.data(), a.data()};
  const int32_t counts[] = {10, 10, 10};
  int polls = 0;
  // Answers true from the second poll on, so one utterance completes and the other two never run.
  s.abort_callback = [](void* n) { return ++*static_cast<int*>(n) >= 2; };
  s.abort_user_data = &polls;
  auto run = [&](const float*, int32_t) -> orlay_status {
    s.has_result = 1;
    // A repetition stop also counts as truncation: the session's flag is expected to be 1 although
    // this lambda doesn't set it.
    return ORLAY_ERR_OUTPUT_REPETITION;
  };
  EXPECT_EQ(run_batch_serial(&s, samples, counts, 3, run), ORLAY_ERR_ABORTED);
  EXPECT_EQ(s.batch_results.size(), 1u);
  EXPECT_EQ(s.aborted, 1);
  EXPECT_EQ(s.truncated, 1);

  orlay_session t;
  // Here no callback is installed; the abort arrives as the status of the run itself, and that
  // utterance still gets its entry.
  auto aborting = [&](const float*, int32_t) -> orlay_status { return ORLAY_ERR_ABORTED; };
  EXPECT_EQ(run_batch_serial(&t, samples, counts, 3, aborting), ORLAY_ERR_ABORTED);
  EXPECT_EQ(t.batch_results.size(), 1u) << "an utterance's abort ends the batch";
  EXPECT_EQ(t.batch_results[0].status, ORLAY_ERR_ABORTED);
}

TEST(BatchItems, SlicesAndSharedTimes) {
  orlay_session s;
  // With no items, a null encoder output and an empty job are accepted.
  EXPECT_EQ(decode_batch_items(&s, 0, nullptr, 0, 0, 0, nullptr), ORLAY_OK);
  std::vector<float> enc(12);
  // Each value equals its own index, so with a stride of 4 the slice of item i must begin with 4 *
  // i.
  for (size_t i = 0; i < enc.size(); ++i) enc[i] = static_cast<float>(i);
  auto job = [&](int32_t i, const float* slice) -> orlay_status {
    EXPECT_EQ(slice[0], static_cast<float>(4 * i));
    s.text = std::to_string(i);
    s.has_result = 1;
    s.decode_us = 100u + static_cast<uint64_t>(i);
    // The middle job fails, and item 2 must still be decoded.
    return i == 1 ? ORLAY_ERR_BACKEND : ORLAY_OK;
  };
  // The shared times are divided by the 3 items with the remainder dropped: 900 gives 300 and 301
  // gives 100. The decode time stays each job's own.
  EXPECT_EQ(decode_batch_items(&s, 3, enc.data(), 4, 900, 301, job), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 3u);
  EXPECT_EQ(s.batch_results[1].status, ORLAY_ERR_BACKEND);
  EXPECT_EQ(s.batch_results[2].text, "2");
  EXPECT_EQ(s.batch_results[2].encode_us, 300u);
  EXPECT_EQ(s.batch_results[2].features_us, 100u);
  EXPECT_EQ(s.batch_results[2].decode_us, 102u);
  // With items to decode, a null encoder output is refused.
  EXPECT_EQ(decode_batch_items(&s, 2, nullptr, 4, 0, 0, job), ORLAY_ERR_INVALID_ARGUMENT);
}

// ---- the batched decoder ----

// next(utterance, position, fed token) of the scripted decoder.
using NextFn = std::function<int32_t(int32_t u, int32_t pos, int32_t token)>;

// Shared by the fixture and the custom operation, which receives it as its user pointer. The
// operation counts faults while the graph runs, and the tests check the counts after decoding.
struct StepRecord {
  NextFn next;
  std::vector<std::vector<int32_t>> fed;  // per utterance, the token fed at each step
  int mask_faults = 0;
  int kv_faults = 0;
};

// Takes the place of a model: it reads the inputs the decoder filled, checks them, records the fed
// tokens and writes the scripted next token of every utterance. It runs for all B utterances in
// each step, including finished and inactive ones, because the batch keeps its width.
void scripted_argmax(ggml_tensor* dst, int ith, int, void* user) {
  // ggml may call a custom operation from several threads; without this, tokens would be recorded
  // more than once and the record would be written concurrently.
  if (ith != 0) return;
  auto* rec = static_cast<StepRecord*>(user);
  // The source order must match the `srcs` array in build().
  const ggml_tensor* tokens = dst->src[0];
  const ggml_tensor* pos = dst->src[1];
  const ggml_tensor* kv = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  const int64_t b = ggml_nelements(tokens);
  const int64_t window = mask->ne[0];
  for (int64_t u = 0; u < b; ++u) {
    const int32_t t = static_cast<const int32_t*>(tokens->data)[u];
    const int32_t p = static_cast<const int32_t*>(pos->data)[u];
    // All utterances share one prompt and advance together, so the KV row written equals the
    // position.
    if (static_cast<const int64_t*>(kv->data)[u] != p) ++rec->kv_faults;
    // Rows lie one after another, `window` values per utterance.
    const auto* row = static_cast<const ggml_fp16_t*>(mask->data) + u * window;
    for (int64_t j = 0; j < window; ++j) {
      const float v = ggml_fp16_to_fp32(row[j]);
      const bool open = j <= p;
      // Open positions, up to and including the current one, must hold 0 and the rest minus
      // infinity. With a window of 4 at position 1 the row is 0, 0, -inf, -inf.
      if (open ? v != 0.0f : !(std::isinf(v) && v < 0)) ++rec->mask_faults;
    }
    if (rec->fed.size() < static_cast<size_t>(b)) rec->fed.resize(static_cast<size_t>(b));
    rec->fed[static_cast<size_t>(u)].push_back(t);
    static_cast<int32_t*>(dst->data)[u] = rec->next(static_cast<int32_t>(u), p, t);
  }
}

// Runs the real decoder against the scripted graph. A test adjusts `args`, the script or the
// failure switches, calls decode(), and then inspects outputs, stop codes, the fed tokens and the
// list of requested windows.
class BatchedDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu = ggml_backend_cpu_init();
    sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
    args.step = [this](int32_t window, EncDecStepIO& io) { return build(window, io); };
    args.prompt = prompt;
    // Must equal the length of `prompt`.
    args.n_prompt = 2;
    args.initial_window = 4;
    args.step_budget = 6;
    args.kv_capacity = 64;
    args.end_token = 0;
    args.n_batch = 3;
    args.active = {1, 1, 1};
    // u0 ends at once, u1 says 5 6 7 and ends, u2 never ends.
    rec.next = [](int32_t u, int32_t pos, int32_t) -> int32_t {
      if (u == 0) return 0;
      if (u == 1) return pos < 4 ? 4 + pos : 0;
      return 10 + pos;
    };
  }
  // The schedulers refer to the CPU back end, so they are freed before it.
  void TearDown() override {
    if (ctx != nullptr) ggml_free(ctx);
    ggml_backend_sched_free(sched);
    if (other != nullptr) ggml_backend_sched_free(other);
    ggml_backend_free(cpu);
  }

  // The step function under test conditions: it rebuilds the graph for the given window and hands
  // its tensors to the decoder.
  orlay_status build(int32_t window, EncDecStepIO& io) {
    // Recorded before the failure check, so refused windows appear in the list too.
    windows.push_back(window);
    if (fail_window != 0 && window >= fail_window) return ORLAY_ERR_OUT_OF_MEMORY;
    // Frees the tensors of the previous graph; the decoder has to work with the fresh ones in `io`
    // after each rebuild.
    if (ctx != nullptr) ggml_free(ctx);
    ggml_init_params p{};
    p.mem_size = ggml_tensor_overhead() * 16 + ggml_graph_overhead();
    // The context holds only tensor and graph headers, which is all `mem_size` allows for; the
    // scheduler provides the data buffers.
    p.no_alloc = true;
    ctx = ggml_init(p);
    const int64_t b = args.n_batch;
    io.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b);
    io.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, b);
    io.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, b);
    io.self_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, window, b);
    // Marked as inputs so that the allocator gives them storage that can be filled before the
    // graph is computed.
    for (ggml_tensor* t : {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask}) ggml_set_input(t);
    ggml_set_name(io.token_ids, "step.token_ids");
    ggml_set_name(io.pos_ids, "step.pos_ids");
    ggml_set_name(io.kv_idx, "step.kv_idx");
    ggml_set_name(io.self_mask, "step.self_mask");
    ggml_tensor* srcs[] = {io.token_ids, io.pos_ids, io.kv_idx, io.self_mask};
    // Passing the four inputs as sources makes them part of the graph, and `rec` must outlive it.
    io.argmax = ggml_custom_4d(ctx, GGML_TYPE_I32, b, 1, 1, 1, srcs, 4, scripted_argmax, 1, &rec);
    ggml_set_name(io.argmax, "step.argmax");
    // Keeps the result's buffer from being reused, so it can be read after the computation.
    ggml_set_output(io.argmax);
    io.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(io.graph, io.argmax);
    // Done after the graph is complete: the graph itself is valid and only the handle given to the
    // decoder is absent.
    if (drop_kv_idx) io.kv_idx = nullptr;
    // With a second scheduler, every other graph is allocated on it, as when
    // a session's scheduler is replaced by a larger one.
    allocated_by = other != nullptr && windows.size() % 2 == 0 ? other : sched;
    if (!drop_sched) io.sched = allocated_by;
    // Releases the scheduler's previous graph allocation before the new one is made.
    ggml_backend_sched_reset(allocated_by);
    return ggml_backend_sched_alloc_graph(allocated_by, io.graph) ? ORLAY_OK : ORLAY_ERR_OUT_OF_MEMORY;
  }

  orlay_status decode() { return decode_batched_encdec(&session, args, outputs, stops, &steps); }

  ggml_backend_t cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_backend_sched_t other = nullptr;
  // The scheduler of the latest graph; the watchers in the window growth test read it while a
  // graph is being computed.
  ggml_backend_sched_t allocated_by = nullptr;
  ggml_context* ctx = nullptr;
  const int32_t prompt[2] = {100, 101};
  BatchedDecodeArgs args;
  StepRecord rec;
  orlay_session session;
  std::vector<std::vector<int32_t>> outputs;
  std::vector<DecodeStop> stops;
  std::vector<int32_t> windows;
  // Starts at -1 so that a count never written differs from zero steps.
  int32_t steps = -1;
  // Windows of at least this size fail to allocate; 0 turns the failure off.
  int32_t fail_window = 0;
  bool drop_kv_idx = false;
  bool drop_sched = false;
};

TEST_F(BatchedDecode, UtterancesEndOnTheirOwn) {
  ASSERT_EQ(decode(), ORLAY_OK);
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_TRUE(outputs[0].empty());
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(outputs[2], (std::vector<int32_t>{11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(stops, (std::vector<DecodeStop>{DECODE_STOP_END, DECODE_STOP_END, DECODE_STOP_BUDGET}));
  // The second prompt step already gives the first token, so a budget of 6 needs only 5 more
  // steps.
  EXPECT_EQ(steps, 7) << "2 prompt steps and 5 generation steps";
  // Prompt tokens first; a finished utterance is fed the end token.
  EXPECT_EQ(rec.fed[0], (std::vector<int32_t>{100, 101, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rec.fed[1], (std::vector<int32_t>{100, 101, 5, 6, 7, 0, 0}));
  EXPECT_EQ(rec.fed[2], (std::vector<int32_t>{100, 101, 11, 12, 13, 14, 15}));
  EXPECT_EQ(rec.mask_faults, 0);
  EXPECT_EQ(rec.kv_faults, 0);
  // A window of 4 covers positions 0 to 3; position 4 needs the larger graph, and the last
  // position, 6, still fits in 8.
  EXPECT_EQ(windows, (std::vector<int32_t>{4, 8})) << "grown once by doubling";
}

TEST_F(BatchedDecode, EndsWhenEveryUtteranceIsDone) {
  args.active = {1, 1, 0};
  // Far above what is needed, so the early end can only come from all utterances being done.
  args.step_budget = 100;
  ASSERT_EQ(decode(), ORLAY_OK);
  // Positions 0 to 4: utterance 1 produces its end token at position 4, and the inactive one
  // doesn't prolong the decoding.
  EXPECT_EQ(steps, 5);
  EXPECT_TRUE(outputs[2].empty()) << "inactive utterances are not decoded";
  EXPECT_EQ(stops[2], DECODE_STOP_END);
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{5, 6, 7}));
}

TEST_F(BatchedDecode, KvCapacityOfThePromptAllowsOneToken) {
  // The prompt fills both rows. Its last step still yields a token, which needs no row until it is
  // fed back, so each utterance gets one token and decoding ends.
  args.kv_capacity = 2;
  ASSERT_EQ(decode(), ORLAY_OK);
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{5}));
  EXPECT_EQ(outputs[2], (std::vector<int32_t>{11}));
  EXPECT_EQ(stops, (std::vector<DecodeStop>{DECODE_STOP_END, DECODE_STOP_BUDGET, DECODE_STOP_BUDGET}));
  // The initial window of 4 is cut to 2.
  EXPECT_EQ(windows, (std::vector<int32_t>{2})) << "the window never exceeds the capacity";
}

TEST_F(BatchedDecode, RepetitionStopsOneUtterance) {
  LogCapture log;
  rec.next = [](int32_t u, int32_t, int32_t) -> int32_t { return u == 2 ? 7 : 0; };
  args.step_budget = 200;
  // The 64th token comes from position 64, which needs 65 rows, one more than the fixture's
  // default of 64.
  args.kv_capacity = 256;
  ASSERT_EQ(decode(), ORLAY_OK);
  EXPECT_EQ(outputs[2], (std::vector<int32_t>{7}));
  EXPECT_EQ(stops[2], DECODE_STOP_REPETITION);
  // The first 7 comes from the last prompt step, so 63 more steps bring the count to the 64 at
  // which the guard trips.
  EXPECT_EQ(steps, 2 + 63);
  EXPECT_TRUE(logged("batched decode: output began repeating a 1-token block; decode stopped with the repeats dropped "
                     "(1 tokens kept). The transcript may be incomplete."));
}

TEST_F(BatchedDecode, BudgetStopTrimsATrailingLoop) {
  LogCapture log;
  // Cycles through 1 to 12, starting with 1 at position 1.
  rec.next = [](int32_t u, int32_t pos, int32_t) -> int32_t { return u == 2 ? 1 + (pos - 1) % 12 : 0; };
  // Forty tokens are three copies and 4 more. The in-loop scan needs 8 copies of a 12-token block
  // and stays quiet; the budget-stop scan needs 3, and the trim goes 40, 28, 16.
  args.step_budget = 40;
  ASSERT_EQ(decode(), ORLAY_OK);
  EXPECT_EQ(outputs[2].size(), 16u);
  EXPECT_EQ(stops[2], DECODE_STOP_BUDGET);
  EXPECT_TRUE(logged("batched decode: dropped 24 tokens of a repeating 12-token block at the budget stop"));
}

TEST_F(BatchedDecode, AbortReturnsWithoutStopCodes) {
  int polls = 0;
  // Three polls pass and the fourth aborts. That leaves room for two prompt steps and one
  // generation step, so utterance 2 holds 11 and 12.
  session.abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 3; };
  session.abort_user_data = &polls;
  EXPECT_EQ(decode(), ORLAY_ERR_ABORTED);
  EXPECT_TRUE(stops.empty());
  EXPECT_EQ(outputs[2], (std::vector<int32_t>{11, 12})) << "as far as it got";
  EXPECT_EQ(session.aborted, 1);
}

TEST_F(BatchedDecode, GraphFailuresEndTheDecode) {
  LogCapture log;
  // The first graph, of window 4, is built; the failure comes when the window doubles to 8, in the
  // middle of decoding.
  fail_window = 8;
  EXPECT_EQ(decode(), ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(logged("batched decode: step graph allocation failed — out of memory. Lower "
                     "orlay_session_params.n_ctx or the batch size."));
  EXPECT_TRUE(stops.empty());
  fail_window = 0;
  drop_kv_idx = true;
  EXPECT_EQ(decode(), ORLAY_ERR_BACKEND) << "a graph without its inputs is never filled";
  drop_kv_idx = false;
  drop_sched = true;
  EXPECT_EQ(decode(), ORLAY_ERR_BACKEND) << "a graph without its scheduler is never computed";
}

// The window grows from one with correct masks; each step graph is computed
// by the scheduler that allocated it, also when a rebuild allocates on
// another one (as when a session's scheduler is replaced).
TEST_F(BatchedDecode, WindowGrowsFromOneWithCorrectMasks) {
  // Makes build() alternate: the first, third and fifth graphs go to `sched`, the others to
  // `other`.
  other = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
  // Counts the graph nodes a scheduler computes, and those computed while the current graph
  // belongs to the other one.
  struct Watch {
    // A pointer to the fixture's field, not a copy, so each callback sees the scheduler of the
    // graph in use at that moment.
    const ggml_backend_sched_t* allocated_by;
    ggml_backend_sched_t self;
    int computed = 0;
    int foreign = 0;
  };
  const auto watch = [](ggml_tensor*, bool ask, void* user) {
    auto* w = static_cast<Watch*>(user);
    // ggml asks before computing a node whether its data is wanted.
    if (ask) {
      ++w->computed;
      if (*w->allocated_by != w->self) ++w->foreign;
    }
    // Declines to observe the node, so the scheduler computes on without stopping for it.
    return false;
  };
  Watch on_sched{&allocated_by, sched}, on_other{&allocated_by, other};
  ggml_backend_sched_set_eval_callback(sched, watch, &on_sched);
  ggml_backend_sched_set_eval_callback(other, watch, &on_other);
  args.initial_window = 1;
  args.step_budget = 20;
  // Twenty tokens reach position 20, beyond a window of 16; the next doubling would give 32 and is
  // cut to 24.
  args.kv_capacity = 24;
  ASSERT_EQ(decode(), ORLAY_OK);
  EXPECT_EQ(windows, (std::vector<int32_t>{1, 2, 4, 8, 16, 24}));
  // Both schedulers must have worked, otherwise the zero count of foreign nodes would prove
  // nothing.
  EXPECT_GT(on_sched.computed, 0);
  EXPECT_GT(on_other.computed, 0);
  EXPECT_EQ(on_sched.foreign + on_other.foreign, 0);
  EXPECT_EQ(outputs[1], (std::vector<int32_t>{5, 6, 7}));
  EXPECT_EQ(outputs[2].size(), 20u);
  EXPECT_EQ(rec.mask_faults, 0);
}

TEST_F(BatchedDecode, BadArgumentsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(BatchedDecodeArgs&)> change;
  };
  const Case cases[] = {
      {"empty prompt", [](auto& a) { a.n_prompt = 0; }},
      {"NULL prompt", [](auto& a) { a.prompt = nullptr; }},
      {"prompt beyond capacity", [](auto& a) { a.kv_capacity = 1; }},
      {"no utterances", [](auto& a) { a.n_batch = 0; }},
      {"missing active flags", [](auto& a) { a.active = {1}; }},
      {"no window", [](auto& a) { a.initial_window = 0; }},
      {"no step function", [](auto& a) { a.step = nullptr; }},
  };
  for (const Case& c : cases) {
    // Every case starts from the valid arguments, so exactly one thing is wrong at a time.
    BatchedDecodeArgs a = args;
    c.change(a);
    EXPECT_EQ(decode_batched_encdec(&session, a, outputs, stops, &steps), ORLAY_ERR_INVALID_ARGUMENT) << c.name;
  }
  // build() records each call, so an empty list shows that the arguments were refused before the
  // step function was used.
  EXPECT_TRUE(windows.empty()) << "no graph was built";
}

}  // namespace
