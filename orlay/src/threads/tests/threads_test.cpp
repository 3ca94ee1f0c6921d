// Thread fan-out, thread counts, masks and row packing.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "threads/contention.h"
#include "threads/masks.h"
#include "threads/parallel_for.h"

namespace {

using namespace orlay;

TEST(ParallelFor, EmptyRangeNeverCallsTheJob) {
  int calls = 0;
  // The job would count the call and return false, so both the true result and the zero count show
  // that it never ran.
  EXPECT_TRUE(parallel_for(0, 4, [&](int32_t) { return ++calls, false; }));
  EXPECT_TRUE(parallel_for(-3, 4, [&](int32_t) { return ++calls, false; }));
  EXPECT_EQ(calls, 0);
}

TEST(ParallelFor, EveryIndexRunsExactlyOnceAndFalseIsReported) {
  // 0 selects the CPU count, and 1 << 30 is cut first to kMaxThreads and then to the 100 items.
  for (const int32_t max_threads : {0, 1, 3, 64, 1 << 30}) {
    std::vector<std::atomic<int>> runs(100);
    const bool ok = parallel_for(100, max_threads, [&](int32_t i) {
      runs[static_cast<size_t>(i)].fetch_add(1);
      // The false at index 37 must not stop the loop: the check below still expects one run of
      // every index, including those after it.
      return i != 37;
    });
    EXPECT_FALSE(ok) << max_threads;
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
  EXPECT_TRUE(parallel_for(10, 4, [](int32_t) { return true; }));
}

TEST(ParallelFor, NeverStartsMoreThreadsThanItems) {
  std::mutex m;
  std::set<std::thread::id> ids;
  std::atomic<int> running{0};
  // min(16, 2) gives two threads. The wait in the job needs both of them, since a single thread
  // taking the items in turn would never see `running` reach 2.
  parallel_for(2, 16, [&](int32_t) {
    running.fetch_add(1);
    // Hold both items at once so both threads take one.
    while (running.load() < 2) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
    return true;
  });
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(ids.count(std::this_thread::get_id())) << "the caller is worker 0";
}

TEST(ParallelFor, AJobExceptionIsRethrownAfterTheOthersFinish) {
  std::atomic<int> done{0};
  try {
    parallel_for(50, 4, [&](int32_t i) {
      // The throw ends the loop of whichever worker drew index 3. The other three keep drawing
      // from the shared counter, so the indices after 3 still run.
      if (i == 3) throw std::runtime_error("bad index 3");
      done.fetch_add(1);
      return true;
    });
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad index 3");
  }
  // 49 of the 50 indices can succeed; the bound of 46 leaves some slack below that.
  EXPECT_GE(done.load(), 49 - 3) << "other workers went on";
}

TEST(ParallelFor, TheCallersExceptionWinsOverAWorkers) {
  // With one thread per item and both throwing, worker 0 (the caller) is rethrown.
  std::atomic<int> arrived{0};
  const std::thread::id caller = std::this_thread::get_id();
  try {
    // Two items and two threads, each held until the other arrives, so both exception slots are
    // filled. The scan starts at slot 0, which belongs to the caller, whichever thread threw
    // first.
    parallel_for(2, 2, [&](int32_t) -> bool {
      arrived.fetch_add(1);
      while (arrived.load() < 2) std::this_thread::yield();
      throw std::runtime_error(std::this_thread::get_id() == caller ? "caller" : "worker");
    });
    FAIL() << "expected a throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "caller");
  }
}

TEST(ThreadCounts, CpuCountFollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(cpu_count(), CPU_COUNT(&saved));
  int first = -1;
  // The first processor of the saved mask is one this thread is already allowed to use, so
  // narrowing the mask to it can succeed.
  for (int c = 0; c < CPU_SETSIZE && first < 0; ++c) {
    if (CPU_ISSET(c, &saved)) first = c;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(cpu_count(), 1);
  // With one processor visible, both the default and a request for 5 resolve to 1.
  EXPECT_EQ(resolve_n_threads(0), 1);
  EXPECT_EQ(resolve_n_threads(5), 1);
  // Puts the mask back; later tests on this thread would otherwise count a single processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(RunWorkers, EveryWorkerRunsOnceWithTheCallerAsWorkerZero) {
  const auto caller = std::this_thread::get_id();
  std::mutex lock;
  std::vector<int32_t> seen;
  std::set<std::thread::id> ids;
  std::atomic<bool> zero_on_caller{false};
  run_workers(
      5,
      [&](int32_t worker) {
        // Linux thread names hold at most 15 characters and a terminator, which is what this
        // buffer fits.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // `seen` and `ids` are plain containers shared by five threads, so each worker changes
        // them under the lock.
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(worker);
        ids.insert(std::this_thread::get_id());
        if (worker == 0) {
          zero_on_caller = std::this_thread::get_id() == caller;
        } else {
          EXPECT_STREQ(name, "ql-frontend");
        }
      },
      "ql-frontend");
  // Workers finish in no fixed order, so the numbers are sorted before the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_TRUE(zero_on_caller);

  bool inline_ran = false;
  // One worker takes the inline path: body(0) runs directly on the calling thread and no thread is
  // started.
  run_workers(1, [&](int32_t worker) { inline_ran = worker == 0 && std::this_thread::get_id() == caller; });
  EXPECT_TRUE(inline_ran);
}

TEST(RunWorkers, LowestWorkerExceptionIsRethrownAfterAllJoin) {
  for (bool caller_throws : {false, true}) {
    std::atomic<int32_t> finished{0};
    try {
      run_workers(4, [&](int32_t worker) {
        // The delay makes worker 3 the likely last one. If the exception were rethrown before the
        // joins, `finished` could still be 3 when it is checked.
        if (worker == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Counted before the throw, so workers that fail are included in the four.
        ++finished;
        if (worker == 2 || worker == 3 || (caller_throws && worker == 0)) {
          throw std::runtime_error("worker " + std::to_string(worker));
        }
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      // Slots 2 and 3 are filled in both rounds, and slot 0 too in the second. The lowest filled
      // slot wins, not the earliest throw.
      EXPECT_STREQ(e.what(), caller_throws ? "worker 0" : "worker 2");
      EXPECT_EQ(finished.load(), 4);  // the slow worker 3 had joined
    }
  }
}

TEST(RunWorkers, StartFailureStopsStartingAndSkipsTheCallersShare) {
  std::atomic<int32_t> ran_mask{0};
  try {
    run_workers(
        5, [&](int32_t worker) { ran_mask |= 1 << worker; }, "ql-orlay-worker",
        [](int32_t worker) {
          // Thrown on the calling thread just before worker 3 would start. The start loop breaks
          // there, so worker 4 is never attempted.
          if (worker == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  EXPECT_EQ(ran_mask.load(), (1 << 1) | (1 << 2));  // started ones ran and joined; not 0, 3, 4
}

TEST(ThreadCounts, CpuCountFollowsTheAffinityMaskOfTheCallingThread) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  int picked = 0;
  // Takes the first two processors from the current mask, as the numbers in it need not start at 0
  // or be consecutive.
  for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &two);
      ++picked;
    }
  }
  int32_t seen = 0;
  std::thread probe([&] {  // a thread of its own, so the test's thread keeps its mask
    // `seen` stays 0 if the mask cannot be set, which then fails the check below.
    if (sched_setaffinity(0, sizeof two, &two) == 0) seen = cpu_count();
  });
  // The join must come before `seen` is read, because the probe thread writes it without any other
  // synchronisation.
  probe.join();
  EXPECT_EQ(seen, 2);
}

// A request is kept only when it is positive and below the count: 3 of 8 stays 3, while 0 and 9
// both give 8.
TEST(ThreadCounts, ResolveAgainstAGivenCpuCount) {
  EXPECT_EQ(resolve_n_threads(3, 8), 3);
  EXPECT_EQ(resolve_n_threads(0, 8), 8);
  EXPECT_EQ(resolve_n_threads(9, 8), 8);
  EXPECT_EQ(resolve_n_threads(-1, 0), 1) << "a count below 1 counts as 1";
}

TEST(ThreadCounts, ResolveAndBackendCounts) {
  const int32_t c = cpu_count();
  EXPECT_EQ(resolve_n_threads(0), c);
  EXPECT_EQ(resolve_n_threads(-2), c);
  EXPECT_EQ(resolve_n_threads(c + 5), c);
  // A request of 3 is returned for being below the count only when there are at least four
  // processors.
  if (c > 3) {
    EXPECT_EQ(resolve_n_threads(3), 3);
  }

  // A session's request goes no higher than the processors it may use.
  EXPECT_EQ(useful_thread_count(0), 0);
  EXPECT_EQ(useful_thread_count(1), 1);
  EXPECT_EQ(useful_thread_count(c), c);
  EXPECT_EQ(useful_thread_count(c + 1), c);
  // The smallest of the request, kMaxThreads and the CPU count is used, so the huge request ends
  // at one of the latter two.
  EXPECT_EQ(useful_thread_count(2'000'000'000), std::min(c, kMaxThreads));

  EXPECT_EQ(backend_thread_count(0), std::clamp(c, 1, 8));
  // An explicit back-end request is limited by kMaxThreads alone, so 12 stays 12 even on a machine
  // with fewer processors.
  EXPECT_EQ(backend_thread_count(12), 12);
  EXPECT_EQ(backend_thread_count(2'000'000'000), kMaxThreads) << "a huge request is clamped";
  // Without a scheduler there is nothing to set, but the resolved count is still returned.
  EXPECT_EQ(set_backend_threads(nullptr, 12), 12);

  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, false);
  EXPECT_EQ(set_backend_threads(sched, 3), 3);
  // The scheduler refers to the back end, so it is freed first.
  ggml_backend_sched_free(sched);
  ggml_backend_free(cpu);
}

// An F32 tensor living in a CPU back-end buffer.
struct BackendTensor {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* tensor = nullptr;
  BackendTensor(int64_t cols, int64_t rows) {
    // The last argument is ggml's no_alloc flag: the context holds only tensor descriptions, and
    // the cells live in the separate buffer allocated below.
    ggml_init_params params{ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(params);
    tensor = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cols, rows);
    buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
  }
  ~BackendTensor() {
    // The struct owns both the buffer and the context; `tensor` is owned by the context and must
    // not be used after this.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
  // Reads the cells back through the back-end interface, the counterpart of the upload made by the
  // fill functions.
  std::vector<float> values() const {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(tensor)));
    ggml_backend_tensor_get(tensor, v.data(), 0, ggml_nbytes(tensor));
    return v;
  }
};

TEST(Contention, RunnableTasksAndFreeProcessors) {
  struct Case {
    const char* line;
    int32_t runnable;
  };
  // The lines cover a missing newline, doubled spaces, and a field too few, where the third search
  // for a space fails. A minus sign parses as a number and is then refused for being negative.
  const Case cases[] = {
      {"0.52 0.58 0.59 3/467 12345\n", 3},
      {"38.20 34.51 27.46 38/461 19671", 38},
      {"1.00  2.00 3.00 1/1 1", 1},
      {"0.52 0.58 0.59 467 12345", -1},  // no slash
      {"0.52 0.58 3/467", -1},            // a field short
      {"0.52 0.58 0.59 x/467 1", -1},
      {"0.52 0.58 0.59 -2/467 1", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_runnable_tasks(c.line), c.runnable) << c.line;
  EXPECT_EQ(free_processors(8, 1), 8) << "the caller alone";
  // 5 runnable less the caller leaves 4 others, so 8 - 4 = 4 processors are free.
  EXPECT_EQ(free_processors(8, 5), 4);
  EXPECT_EQ(free_processors(8, 9), 0);
  EXPECT_EQ(free_processors(8, 38), 0) << "never below none";
  EXPECT_EQ(free_processors(8, -1), -1);
  EXPECT_EQ(free_processors(8, 0), -1);
  // The caller's own polling workers are not other work.
  EXPECT_EQ(free_processors(8, 8, 7), 8) << "the caller and its seven pollers";
  EXPECT_EQ(free_processors(8, 12, 7), 4);
  EXPECT_EQ(free_processors(8, 12, 3), 0);
  // Seven claimed pollers are clamped to the 2 tasks left beside the caller, giving 0 others and
  // all 8 processors free.
  EXPECT_EQ(free_processors(8, 3, 7), 8) << "never more pollers than runnable tasks";
  // A negative poller count is clamped to 0, so the result equals the call without pollers.
  EXPECT_EQ(free_processors(8, 5, -2), 4);
  EXPECT_EQ(free_processors(8, 0, 3), -1);
  const int64_t floor_us = pool_poll_floor_us();
  EXPECT_GT(floor_us, 0);
  // Equality holds because the second call returns the stored static; two separate measurements
  // could differ.
  EXPECT_EQ(pool_poll_floor_us(), floor_us) << "measured once";
  const int32_t now = free_processors_now();
  // A value of 0 or more also shows that /proc/loadavg could be read and parsed, since either
  // failure gives -1.
  EXPECT_GE(now, 0);
  EXPECT_LE(now, cpu_count());
}

TEST(Contention, ProcessorShareOfAGraphsThreads) {
  struct Case {
    int64_t cpu_us, wall_us;
    int32_t threads;
    double share;
  };
  // The share is cpu / (wall * threads), so 2000 / (1000 * 8) = 0.25. Zero processor time is a
  // valid reading and gives 0, whereas a negative one counts as unknown and gives 1.
  const Case cases[] = {
      {8000, 1000, 8, 1.0},   // every thread ran throughout
      {2000, 1000, 8, 0.25},  // held back three quarters of the time
      {500, 1000, 1, 0.5},
      {0, 1000, 4, 0.0},
      {-1, 1000, 4, 1.0},  // no process clock: nothing known
      {4000, 0, 4, 1.0},   // no time passed
      {4000, -3, 4, 1.0},
      {4000, 1000, 0, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(cpu_share(c.cpu_us, c.wall_us, c.threads), c.share) << c.cpu_us << " " << c.wall_us;
  }
  const int64_t before = process_cpu_us();
  ASSERT_GE(before, 0);
  // volatile makes the compiler carry out each step, so the loop really uses processor time.
  volatile double x = 1.0;
  for (int i = 0; i < 2'000'000; ++i) x = x * 1.0000001 + 1e-9;
  EXPECT_GT(process_cpu_us(), before) << "the process clock moves with work";
}

TEST(Masks, AdditiveAndBinaryMasks) {
  BackendTensor t(3, 2);
  // Row 0 has two open cells of three; row 1 has length 0 and is closed throughout.
  const int32_t lengths[] = {2, 0};
  fill_additive_mask(t.tensor, lengths, 3, 2);
  // The same bit pattern as in the fill function, so the vectors can be compared for exact
  // equality.
  const float closed = std::bit_cast<float>(0xF149F2CAu);
  EXPECT_EQ(t.values(), (std::vector<float>{0, 0, closed, closed, closed, closed}));
  EXPECT_FLOAT_EQ(closed, -1e30f);
  fill_binary_mask(t.tensor, lengths, 3, 2);
  EXPECT_EQ(t.values(), (std::vector<float>{1, 1, 0, 0, 0, 0}));
  fill_additive_mask(nullptr, lengths, 3, 2);  // nothing
  const int32_t more[] = {1, 1, 1};
  // 3 x 3 floats need 36 bytes and the tensor has 24, so the call returns before writing and the
  // earlier mask remains.
  fill_binary_mask(t.tensor, more, 3, 3);  // larger than the tensor: refused
  EXPECT_EQ(t.values(), (std::vector<float>{1, 1, 0, 0, 0, 0}));
}

TEST(Masks, PackRowsPadsEachRunToTheStride) {
  const std::vector<float> a = {1, 2, 3, 4};        // 2 runs of 2
  const std::vector<float> b = {5, 6, 7, 8, 9, 10};  // 2 runs of 3
  // The old content must vanish: pack_rows assigns the whole buffer instead of appending to it.
  std::vector<float> out = {42};
  pack_rows(out, {a.data(), b.data()}, {2, 3}, 2, 3);
  // The second run of `a` is read from offset 2 and written at (0 * 2 + 1) * 3 = 3, with one zero
  // of padding after each of its runs.
  EXPECT_EQ(out, (std::vector<float>{1, 2, 0, 3, 4, 0, 5, 6, 7, 8, 9, 10}));
}

TEST(Masks, GrowMaskCapacity) {
  const struct {
    int32_t capacity;
    int32_t needed;
    // 64 columns hold needed = 63 but not 64, since one extra column is required. 300 would double
    // to 512 and is cut to the limit of 448; a mask already at 448 cannot grow for 500, so nothing
    // changes.
    int32_t grown;  // 0: unchanged
  } cases[] = {{64, 200, 256}, {64, 300, 448}, {448, 500, 0}, {64, 63, 0}, {64, 64, 128}};
  for (const auto& c : cases) {
    int32_t capacity = c.capacity;
    std::vector<uint16_t> mask(static_cast<size_t>(2 * capacity), 7);
    int32_t rebuilt = -1;
    MaskGrowState state{capacity, 448, 2, 0xFC00, 0x0000, mask,
                        [&](int32_t n, void*) { return rebuilt = n, 5; }};
    const int32_t result = grow_mask_capacity(state, c.needed);
    SCOPED_TRACE(c.needed);
    if (c.grown == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(capacity, c.capacity);
      EXPECT_EQ(mask.size(), static_cast<size_t>(2 * c.capacity));
      EXPECT_EQ(rebuilt, -1);
      continue;
    }
    EXPECT_EQ(result, 5);
    EXPECT_EQ(capacity, c.grown);
    EXPECT_EQ(rebuilt, c.grown);
    ASSERT_EQ(mask.size(), static_cast<size_t>(2 * c.grown));
    for (int32_t r = 0; r < 2; ++r) {
      for (int32_t col = 0; col < c.grown; ++col) {
        // Column c.needed itself is expected to be hidden, although the capacity was grown to
        // include it.
        EXPECT_EQ(mask[static_cast<size_t>(r * c.grown + col)], col < c.needed ? 0x0000 : 0xFC00);
      }
    }
  }
  int32_t capacity = 8;
  std::vector<uint16_t> mask(8);
  // An empty callback throws only when it is called, so the request must really grow the mask: 8
  // doubles to 16 and then 32 to fit 21 columns.
  MaskGrowState no_callback{capacity, 64, 1, 1, 0, mask, nullptr};
  EXPECT_THROW(grow_mask_capacity(no_callback, 20), std::bad_function_call);
}

}  // namespace
