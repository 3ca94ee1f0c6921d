// The pieces families build on: the result builder and the weight store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/model_file_steps.h"
#include "ggml-backend.h"
#include "model/weight_store.h"
#include "session/result_builder.h"
#include "session/session.h"
#include "session/thread_choice.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "tokenizer/tokenizer.h"

// The terabyte buffer below gets a null pointer here, not an abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace orlay;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;

struct Vocabulary {
  Vocabulary() {
    SpecialTokenIds ids;
    ids.unknown = 5;
    EXPECT_EQ(t.init_from_vocab({"<s>", " hello", " wor", "ld", ".", "<unk>"}, ids), ORLAY_OK);
    t.token_types = {3, 1, 1, 1, 1, 2};
  }
  Tokenizer t;
};

void add_tokens(ResultBuilder& b) {
  b.add_token(0, 0.9f, 0, 1);  // control token
  b.add_token(1, 0.8f, 1, 3);
  b.add_token(2, 0.7f, 3, 4);
  b.add_token(3, 0.6f, 4, 6);
  b.end_segment();
  b.end_segment();  // an empty segment is not made
  b.add_token(1, 0.5f, 6, 8);
  b.add_token(4, 0.4f, 8, 9);
  b.add_token(5, 0.3f, 9, 10);  // unknown
}

TEST(ThreadChoice, KeepsTheFasterCountAndTriesTheOtherNowAndThen) {
  struct Case {
    const char* what;
    int64_t one_us, many_us;  // per run of 100 items
    int32_t expect;           // the count between tries
  };
  const Case cases[] = {
      {"an idle machine: many threads win", 4000, 900, 8},
      {"a busy machine: one thread wins", 4000, 90000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreadChoice choice;
    // Warm-up: each count runs twice, its first run not counted.
    std::vector<int32_t> picks;
    for (int run = 0; run < 4; ++run) {
      const int32_t n = choice.pick(8);
      picks.push_back(n);
      choice.record(n, n > 1 ? c.many_us : c.one_us, 100);
    }
    EXPECT_EQ(picks, (std::vector<int32_t>{8, 8, 1, 1}));
    EXPECT_DOUBLE_EQ(choice.us_per_item(0), (c.one_us + 0.5) / 100);
    // Tries of the other count after 16, 32, 64, 128 and 256 runs, then
    // every 256: the gaps double while the tries confirm the choice.
    std::vector<int32_t> tries;
    for (int run = 1; run <= 1000; ++run) {
      const int32_t n = choice.pick(8);
      if (n != c.expect) tries.push_back(run);
      choice.record(n, n > 1 ? c.many_us : c.one_us, 100);
    }
    EXPECT_EQ(tries, (std::vector<int32_t>{16, 48, 112, 240, 496, 752}));
  }
  // A machine that quiets down: the tries bring the many threads back.
  ThreadChoice choice;
  for (int run = 0; run < 40; ++run) {
    const int32_t n = choice.pick(8);
    choice.record(n, n > 1 ? 90000 : 4000, 100);
  }
  EXPECT_LT(choice.us_per_item(0), choice.us_per_item(1));
  int32_t many_at_the_end = 0;
  for (int run = 0; run < 1000; ++run) {
    const int32_t n = choice.pick(8);
    if (run >= 1000 - ThreadChoice::kProbeEvery + 1 && n == 8) ++many_at_the_end;
    choice.record(n, n > 1 ? 500 : 4000, 100);
  }
  EXPECT_GE(many_at_the_end, ThreadChoice::kProbeEvery - 2);
  EXPECT_EQ(ThreadChoice().pick(1), 1);
}

// A machine simulated run by run: how many processors other work leaves
// free, what a compute takes on one thread and on many, and the share of
// their processors' time many threads get.
struct Machine {
  int32_t free;
  int64_t one_us;
  int64_t many_us;
  double share = 1.0;
};

// Runs `runs` computes of one kind (work 100 each) through the choice on
// `machine`; the counts it picked, in order. `spent_us` adds up their times.
std::vector<int32_t> drive(GraphThreadChoice& choice, uint64_t kind, const Machine& machine, int runs,
                           int32_t n = 8, int64_t* spent_us = nullptr) {
  std::vector<int32_t> picks;
  for (int run = 0; run < runs; ++run) {
    const int32_t t = choice.pick(kind, n, machine.free);
    picks.push_back(t);
    const int64_t us = t > 1 ? machine.many_us : machine.one_us;
    choice.record(kind, t, us, 100.0, t > 1 ? std::llround(machine.share * static_cast<double>(t * us)) : -1);
    if (spent_us != nullptr) *spent_us += us;
  }
  return picks;
}

int32_t count_of(const std::vector<int32_t>& picks, int32_t value) {
  return static_cast<int32_t>(std::count(picks.begin(), picks.end(), value));
}

TEST(GraphThreadChoice, FreeProcessorsBoundTheCountAndTimesDecide) {
  struct Case {
    const char* what;
    Machine machine;
    int32_t first;       // the first compute's count
    int32_t most;        // the count of nearly every compute after that
    int32_t at_most_other;  // computes on another count in 1,000
    bool idle_before = false;  // one compute on an idle machine first
  };
  const Case cases[] = {
      // One thread is tried once, after 320 runs on many.
      {"idle: all threads", {8, 4000, 900}, 8, 8, 1},
      {"unknown load: all threads", {-1, 4000, 900}, 8, 8, 1},
      {"three free: three threads", {3, 4000, 1500}, 3, 3, 1},
      {"free, but a graph too small to share", {8, 2000, 2600}, 8, 1, 330},
      {"none free: one thread, many never tried", {0, 4000, 400000}, 1, 1, 0},
      // Free processors that are not really free: many threads slower than
      // their best make one be tried; it wins and is kept, many being tried
      // again only when that costs little beside the time on one.
      {"free in name only", {8, 4000, 400000}, 1, 1, 1, true},
      // The same from the first compute: no best to be slower than, but the
      // threads got a fifth of their processors' time.
      {"free in name only from the start, threads held back", {8, 4000, 400000, 0.2}, 8, 1, 1},
      {"three free in name only, threads held back", {3, 4000, 400000, 0.4}, 3, 1, 1},
      // Threads that ran most of the time are not held back.
      {"all free, threads ran", {8, 4000, 900, 0.7}, 8, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphThreadChoice choice;
    // A compute on an idle machine sets the best time of many.
    if (c.idle_before) drive(choice, 7, {8, 4000, 900}, 1);
    const std::vector<int32_t> picks = drive(choice, 7, c.machine, 1000);
    EXPECT_EQ(picks[c.idle_before ? 1 : 0], c.first);
    EXPECT_GE(count_of(picks, c.most), 1000 - c.at_most_other);
  }
}

TEST(GraphThreadChoice, OneThreadIsFirstTriedAfterTheBudgetOfTheThreadsUsedOrWhenTheyWereHeldBack) {
  struct Case {
    const char* what;
    Machine machine;
    int32_t first_one;  // the run that first computes on one thread
  };
  // A step graph beside busy processes on a larger machine: five processors
  // free, each run on five threads 1.75 x one thread's.
  const Case cases[] = {
      // Threads that ran throughout: the budget of five threads, not eight.
      {"five free, threads ran", {5, 800, 1400, 1.0}, 200},
      {"eight free, threads ran", {8, 800, 1400, 1.0}, 320},
      // Held back a little: once the first 40 ms window of runs on many ends.
      {"five free, threads held back a little", {5, 800, 1400, 0.8}, 29},
      {"at the edge of held back", {5, 800, 1400, 0.89}, 29},
      {"just above it", {5, 800, 1400, 0.91}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphThreadChoice choice;
    int64_t spent = 0;
    const std::vector<int32_t> picks = drive(choice, 4, c.machine, 1100, 8, &spent);
    const auto first = std::find(picks.begin(), picks.end(), 1);
    ASSERT_NE(first, picks.end());
    EXPECT_EQ(first - picks.begin(), c.first_one);
    // One thread wins and is kept; many are tried ever more rarely.
    EXPECT_GE(count_of(std::vector<int32_t>(first, picks.end()), 1), (picks.end() - first) - 8);
  }
}

TEST(GraphThreadChoice, AQuietMachineBringsTheThreadsBackAndKindsAreApart) {
  GraphThreadChoice choice;
  // A decoder step: fast on 8 threads while idle, then the machine fills up
  // with work that the free count does not show (one thread wins).
  drive(choice, 1, {8, 2000, 300}, 5);
  std::vector<int32_t> busy = drive(choice, 1, {8, 2000, 200000}, 300);
  EXPECT_EQ(busy[0], 8);
  EXPECT_EQ(busy[1], 1) << "one slow run of many is enough to try one";
  EXPECT_LE(count_of(busy, 8), 6) << "many tried after 16, 32, 64, 128 runs";
  EXPECT_GT(choice.us_per_work(1, 1), choice.us_per_work(1, 0));
  // An encoder pass of the same session keeps its own times: many threads.
  EXPECT_EQ(drive(choice, 2, {8, 90000, 15000}, 3), (std::vector<int32_t>{8, 8, 8}));
  // Busy machine that shows it: many are not even tried.
  EXPECT_EQ(count_of(drive(choice, 1, {0, 2000, 200000}, 600), 8), 0);
  // Quiet again: the next try of many wins and they are kept.
  const std::vector<int32_t> quiet = drive(choice, 1, {8, 2000, 300}, 300);
  EXPECT_GE(count_of(quiet, 8), 300 - 256) << "back within one probe gap";
  EXPECT_EQ(quiet.back(), 8);
  EXPECT_EQ(std::vector<int32_t>(quiet.end() - 20, quiet.end()), std::vector<int32_t>(20, 8));
  // One thread asked: always one, nothing to choose.
  EXPECT_EQ(choice.pick(3, 1, 8), 1);
}

TEST(GraphThreadChoice, MoreFreeProcessorsThanTheLastRunOfManyAreTriedAtOnce) {
  GraphThreadChoice choice;
  drive(choice, 1, {8, 2000, 300}, 3);
  // Two processors free in name only: one thread wins, and two threads are
  // tried ever more rarely.
  const std::vector<int32_t> busy = drive(choice, 1, {2, 2000, 200000}, 600);
  EXPECT_EQ(busy[0], 2);
  EXPECT_LE(count_of(busy, 2), 7);
  // The machine empties: all eight are tried on the next compute and kept.
  EXPECT_EQ(drive(choice, 1, {8, 2000, 300}, 20), std::vector<int32_t>(20, 8));
  // Busy again, then two free as at the last losing try: no try at once.
  drive(choice, 1, {8, 2000, 200000}, 40);
  const std::vector<int32_t> two = drive(choice, 1, {2, 2000, 200000}, 5);
  EXPECT_EQ(count_of(two, 2), 0);
}

TEST(GraphThreadChoice, TriesOfTheLosingCountCostAFewPercentOfTheTimeOnTheWinner) {
  struct Case {
    const char* what;
    Machine machine;
    bool one_wins;
  };
  // Many threads from slightly to hundreds of times slower than one (the
  // free count missing the other work), and an idle machine where the
  // threads looked held back (one thread tried now and then, and losing).
  const Case cases[] = {
      {"many 1.3 x slower, threads ran", {8, 4000, 5200, 1.0}, true},
      {"many 1.5 x slower", {8, 4000, 6000, 0.3}, true},
      {"many 30 x slower", {8, 4000, 120000, 0.3}, true},
      {"many 300 x slower", {8, 4000, 1200000, 0.1}, true},
      {"one 4 x slower, threads seen held back", {8, 4000, 1000, 0.5}, false},
  };
  constexpr int kRuns = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphThreadChoice choice;
    int64_t spent = 0;
    const std::vector<int32_t> picks = drive(choice, 5, c.machine, kRuns, 8, &spent);
    // Past the first compute, which had nothing to go by, and the first try
    // of one thread.
    spent -= c.machine.many_us + c.machine.one_us;
    const int64_t best = std::min(c.machine.one_us, c.machine.many_us) * (kRuns - 2);
    EXPECT_LE(static_cast<double>(spent), best * (1.0 + 1.2 * GraphThreadChoice::kProbeBudget));
    EXPECT_GE(count_of(picks, c.one_wins ? 1 : 8), kRuns * 0.9);
    EXPECT_GE(count_of(picks, c.one_wins ? 8 : 1), 2) << "the losing count is still tried";
  }
}

TEST(GraphThreadChoice, AFlickeringFreeCountDoesNotMakeTheTriesFrequent) {
  GraphThreadChoice choice;
  drive(choice, 1, {8, 2000, 300}, 3);
  // Busy, the free count missing the work; one thread wins.
  drive(choice, 1, {8, 2000, 200000, 0.1}, 50);
  ASSERT_LT(choice.us_per_work(1, 0), choice.us_per_work(1, 1));
  // The count flickers between none and all free, the work stays: after
  // none free, all free is tried at once only once per losing try.
  int64_t spent = 0;
  int32_t tries = 0;
  for (int run = 0; run < 20000; ++run) {
    tries += count_of(drive(choice, 1, {run % 2 == 0 ? 0 : 8, 2000, 200000, 0.1}, 1, 8, &spent), 8);
  }
  EXPECT_LE(tries, 12);
  EXPECT_LE(static_cast<double>(spent), 2000.0 * 20000 * (1.0 + 2.4 * GraphThreadChoice::kProbeBudget));
  // Really quiet now: many come back within the longest gap, and stay.
  const std::vector<int32_t> quiet = drive(choice, 1, {8, 2000, 300}, GraphThreadChoice::kProbeEveryAtMost + 20);
  EXPECT_EQ(std::vector<int32_t>(quiet.end() - 20, quiet.end()), std::vector<int32_t>(20, 8));
}

TEST(GraphThreadChoice, ProcessorTimeIsJudgedOverAWindowOfRunsNotOneShortRun) {
  // Eight threads that run throughout 1 ms graphs: the process clock shows
  // the caller's time at each graph and the workers' only at their clock
  // ticks, every fourth graph.
  const auto run = [](GraphThreadChoice& choice, int runs, double share) {
    std::vector<int32_t> picks;
    int32_t on_many = 0;
    for (int i = 0; i < runs; ++i) {
      const int32_t t = choice.pick(3, 8, 8);
      picks.push_back(t);
      if (t == 1) {
        choice.record(3, 1, 6000, 100.0);
        continue;
      }
      const int64_t cpu = on_many++ % 4 == 3 ? static_cast<int64_t>(share * 32000) - 3000 : 1000;
      choice.record(3, t, 1000, 100.0, cpu);
    }
    return picks;
  };
  GraphThreadChoice ran;
  EXPECT_LE(count_of(run(ran, 1000, 1.0), 1), 1) << "a graph's share alone looked like an eighth";
  EXPECT_NEAR(ran.many_share(3), 1.0, 1e-9);
  // The same ticks for threads held back half the time: one is tried.
  GraphThreadChoice held;
  EXPECT_GE(count_of(run(held, 1000, 0.4), 1), 3);
  EXPECT_NEAR(held.many_share(3), 0.4, 1e-9);
  EXPECT_EQ(held.many_share(99), 0.0) << "an unknown kind";
}

TEST(GraphThreadChoice, KindsBeyondTheTableReplaceTheLeastRecentlyUsed) {
  GraphThreadChoice choice;
  drive(choice, 100, {8, 2000, 300}, 2);
  for (uint64_t k = 0; k < GraphThreadChoice::kKinds - 1; ++k) drive(choice, k, {8, 2000, 300}, 1);
  drive(choice, 100, {8, 2000, 300}, 1);  // the first kind used again
  drive(choice, 999, {8, 2000, 300}, 1);  // takes kind 0's slot
  EXPECT_GT(choice.us_per_work(100, 1), 0.0);
  EXPECT_EQ(choice.us_per_work(0, 1), 0.0);
  EXPECT_GT(choice.us_per_work(999, 1), 0.0);
}

TEST(ResultBuilder, TokensBecomeWordsAndSegmentsWithMilliseconds) {
  Vocabulary v;
  orlay_session s;
  s.text = "stale";
  ResultBuilder b(v.t, 40.0, false);
  add_tokens(b);
  b.finish(s, ORLAY_TIMESTAMPS_WORD);

  EXPECT_EQ(s.has_result, 1);
  EXPECT_EQ(s.timestamps, ORLAY_TIMESTAMPS_WORD);
  EXPECT_EQ(s.text, "hello world hello.");
  EXPECT_EQ(s.raw_text, " hello world hello.");
  ASSERT_EQ(s.tokens.size(), 5u) << "special and unknown tokens dropped";
  EXPECT_EQ(s.tokens[0].text, " hello");
  EXPECT_EQ(s.tokens[0].t0_ms, 40);
  EXPECT_EQ(s.tokens[0].t1_ms, 120);
  EXPECT_FLOAT_EQ(s.tokens[0].p, 0.8f);

  ASSERT_EQ(s.words.size(), 3u);
  const struct {
    const char* text;
    int64_t t0, t1;
    int32_t segment, first_token, n_tokens;
  } words[] = {{"hello", 40, 120, 0, 0, 1}, {"world", 120, 240, 0, 1, 2}, {"hello.", 240, 360, 1, 3, 2}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.words[i].text, words[i].text);
    EXPECT_EQ(s.words[i].t0_ms, words[i].t0);
    EXPECT_EQ(s.words[i].t1_ms, words[i].t1);
    EXPECT_EQ(s.words[i].segment, words[i].segment);
    EXPECT_EQ(s.words[i].first_token, words[i].first_token);
    EXPECT_EQ(s.words[i].n_tokens, words[i].n_tokens);
  }
  EXPECT_EQ(s.tokens[2].word, 1);
  EXPECT_EQ(s.tokens[4].segment, 1);

  ASSERT_EQ(s.segments.size(), 2u);
  EXPECT_EQ(s.segments[0].text, "hello world");
  EXPECT_EQ(s.segments[0].t0_ms, 40);
  EXPECT_EQ(s.segments[0].t1_ms, 240);
  EXPECT_EQ(s.segments[0].n_words, 2);
  EXPECT_EQ(s.segments[1].first_word, 2);
  EXPECT_EQ(s.segments[1].first_token, 3);
  EXPECT_EQ(s.segments[1].n_tokens, 2);
}

TEST(ResultBuilder, KeptSpecialTokensStayOutOfWordsAndTexts) {
  Vocabulary v;
  orlay_session s;
  ResultBuilder b(v.t, 20.0, true);
  add_tokens(b);
  b.finish(s, ORLAY_TIMESTAMPS_TOKEN);
  ASSERT_EQ(s.tokens.size(), 7u);
  EXPECT_EQ(s.tokens[0].text, "<s>");
  EXPECT_EQ(s.tokens[0].word, -1);
  EXPECT_EQ(s.tokens[6].word, -1);
  EXPECT_EQ(s.tokens[6].t0_ms, 180);
  EXPECT_EQ(s.text, "hello world hello.");
  EXPECT_EQ(s.words.size(), 3u);
  EXPECT_EQ(s.words[0].first_token, 1);
  EXPECT_EQ(s.segments[0].n_tokens, 4);
  EXPECT_EQ(s.segments[0].t0_ms, 0) << "a segment spans its kept tokens";
}

TEST(ResultBuilder, NoTokensGiveAnEmptyResult) {
  Vocabulary v;
  orlay_session s;
  ResultBuilder b(v.t, 40.0, false);
  b.add_token(0, 1.0f, 0, 1);
  b.finish(s, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(s.has_result, 1);
  EXPECT_TRUE(s.text.empty());
  EXPECT_TRUE(s.segments.empty());
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::captured_log_lines().clear(); orlay_log_set([](int, const char* text, void*) { orlay_testing::captured_log_lines().push_back(text); }, nullptr); }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  TempDir dir;
};

TEST_F(Store, ACatalogueLoadRecordsTheBackEndItChoseInTheModel) {
  GgufBuilder b;
  b.tensor("a", GGML_TYPE_F32, {4}, TensorValues::random(5));
  const std::string path = dir.file("c.gguf").string();
  ASSERT_TRUE(b.write(path));
  orlay_model_params params;
  orlay_model_params_init(&params);
  params.backend_request = ORLAY_BACKEND_CPU;
  ggml_tensor* a = nullptr;
  orlay_model model;
  WeightStore store;
  ASSERT_EQ(load_catalogue(path.c_str(), params, store, {{"a", &a, {GGML_TYPE_F32}, {4}}}, "fam", model), ORLAY_OK);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(model.backend_name, "CPU");
  ASSERT_NE(model.primary_backend, nullptr);
  EXPECT_EQ(model.primary_backend, store.backends.primary);

  orlay_model refused;
  WeightStore other;
  EXPECT_EQ(load_catalogue(path.c_str(), params, other, {{"a", &a, {GGML_TYPE_F16}, {4}}}, "fam", refused),
            ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(other.buffer, nullptr) << "refused before allocating";
}

TEST_F(Store, LoadWeightsFillsTheCatalogueFromTheFile) {
  GgufBuilder b;
  b.tensor("a", GGML_TYPE_F32, {4, 2}, TensorValues::random(3)).tensor("b", GGML_TYPE_F16, {8});
  const std::string path = dir.file("w.gguf").string();
  ASSERT_TRUE(b.write(path));

  ggml_tensor* a = nullptr;
  ggml_tensor* bt = nullptr;
  ggml_tensor* c = reinterpret_cast<ggml_tensor*>(1);
  const std::vector<TensorSpec> table = {
      {"a", &a, {GGML_TYPE_F32}, {4, 2}},
      {"b", &bt, {GGML_TYPE_F32, GGML_TYPE_F16}, {8}},
      {"c", &c, {GGML_TYPE_F32}, {1}, true},
  };
  WeightStore store;
  ASSERT_EQ(store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "test"), ORLAY_OK);
  ASSERT_EQ(load_weights(path.c_str(), store, table, "test"), ORLAY_OK);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(bt, nullptr);
  EXPECT_EQ(c, nullptr) << "an absent optional tensor leaves its slot empty";
  std::vector<float> got(8);
  ggml_backend_tensor_get(a, got.data(), 0, 32);
  EXPECT_EQ(got, b.values_of("a"));
  EXPECT_EQ(ggml_backend_buffer_get_usage(store.buffer), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  // A cache made at load starts zeroed, whatever the memory held.
  ggml_context* cache_ctx = store.add_context(1);
  ASSERT_NE(cache_ctx, nullptr);
  ggml_tensor* cache = ggml_new_tensor_1d(cache_ctx, GGML_TYPE_F32, 1000);
  ASSERT_EQ(store.allocate(cache_ctx, true, "test"), ORLAY_OK);
  std::vector<float> zeros(1000, 1.0f);
  ggml_backend_tensor_get(cache, zeros.data(), 0, 4000);
  for (float z : zeros) ASSERT_EQ(z, 0.0f);

  // A buffer that cannot be had: the shared line, or the family's own.
  ggml_context* huge_ctx = store.add_context(1);
  ASSERT_NE(huge_ctx, nullptr);
  ggml_new_tensor_2d(huge_ctx, GGML_TYPE_F32, int64_t{1} << 20, int64_t{1} << 18);  // 1 TiB
  EXPECT_EQ(store.allocate(huge_ctx, false, "test"), ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(orlay_testing::logged("test: ggml_backend_alloc_ctx_tensors failed"));
  EXPECT_EQ(store.allocate(huge_ctx, false, "test", nullptr, "family: alloc_ctx_tensors failed"),
            ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_TRUE(orlay_testing::logged("family: alloc_ctx_tensors failed"));
}

TEST_F(Store, MissingTensorsAndShortFilesAreRefused) {
  GgufBuilder b;
  b.tensor("a", GGML_TYPE_F32, {4, 2});
  const std::string path = dir.file("w.gguf").string();
  ASSERT_TRUE(b.write(path));
  ggml_tensor* slot = nullptr;
  {
    WeightStore store;
    ASSERT_EQ(store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "test"), ORLAY_OK);
    EXPECT_EQ(load_weights(path.c_str(), store, {{"x", &slot, {GGML_TYPE_F32}, {1}}}, "test"), ORLAY_ERR_GGUF_LOAD);
    EXPECT_TRUE(orlay_testing::logged("test: missing tensor \"x\""));
    EXPECT_EQ(store.buffer, nullptr) << "nothing allocated";
  }
  {
    const std::vector<uint8_t> bytes = orlay_testing::read_file(path);
    const std::string cut = dir.file("cut.gguf").string();
    ASSERT_TRUE(orlay_testing::write_file(cut, orlay_testing::truncated(bytes, bytes.size() - 4)));
    WeightStore store;
    ASSERT_EQ(store.choose_backends(nullptr, ORLAY_BACKEND_CPU, "test"), ORLAY_OK);
    EXPECT_EQ(load_weights(cut.c_str(), store, {{"a", &slot, {GGML_TYPE_F32}, {4, 2}}}, "test"), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(store.buffer, nullptr) << "refused before allocating";
  }
  WeightStore store;
  EXPECT_EQ(load_weights(dir.file("none.gguf").c_str(), store, {}, "test"), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(orlay_testing::logged("test: failed to reopen \"" + dir.file("none.gguf").string() + "\" for tensor data"));
}

}  // namespace
