// The session's compute side: its own CPU back end and thread pool, so that
// sessions of one model compute at the same time without touching each other;
// aborts inside a graph; the scheduler order.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/devices.h"
#include "backend/tests/fake_devices.h"
#include "backend/teardown.h"
#include "core/activations.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "session/session.h"
#include "session/session_graph.h"
#include "testing/log_capture.h"
#include "threads/contention.h"
#include "threads/parallel_for.h"

// A graph that asks for a terabyte gets a null buffer here, not an abort.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using namespace orlay;

constexpr int64_t kIn = 512;
constexpr int64_t kOut = 384;
constexpr int64_t kCols = 3;

// An F16 weight matrix in the model's CPU buffer, as a family's load leaves it.
struct Weights {
  Weights() {
    EXPECT_EQ(resolve_backend(ORLAY_BACKEND_CPU, nullptr, "test", backends), ORLAY_OK);
    const ggml_init_params init = {ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(init);
    w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, kIn, kOut);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backends.primary);
    std::vector<ggml_fp16_t> values(static_cast<size_t>(kIn * kOut));
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = ggml_fp32_to_fp16(std::sin(0.37f * static_cast<float>(i)) * 0.5f);
    }
    ggml_backend_tensor_set(w, values.data(), 0, values.size() * sizeof(ggml_fp16_t));
  }
  ~Weights() {
    ggml_free(ctx);
    buffer_free_guarded(buffer);
  }
  BackendSet backends;
  ggml_context* ctx = nullptr;
  ggml_tensor* w = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

std::vector<float> input(int seed) {
  std::vector<float> x(static_cast<size_t>(kIn * kCols));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.011f * static_cast<float>(i) + static_cast<float>(seed));
  return x;
}

// One step: y = W x on the session's graph, `threads` threads.
std::vector<float> step(SessionCore& s, const Weights& m, const std::vector<float>& x, int32_t threads) {
  SessionGraph g(s, m.backends.backends, "test");
  EXPECT_EQ(g.begin(8, 16), ORLAY_OK);
  ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, kIn, kCols);
  ggml_set_input(in);
  ggml_tensor* y = ggml_mul_mat(g.ctx(), m.w, in);
  ggml_set_output(y);
  g.expand(y);
  EXPECT_EQ(g.alloc("step"), ORLAY_OK);
  ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
  EXPECT_EQ(g.compute(threads), ORLAY_OK);
  std::vector<float> out(static_cast<size_t>(kOut * kCols));
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  return out;
}

TEST(SessionGraph, TwoSessionsOfOneModelComputeAtOnceAsOneAlone) {
  Weights m;
  constexpr int kSteps = 150;
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 8; ++i) inputs.push_back(input(i));

  // The results of one session alone, step after step.
  std::vector<std::vector<float>> expected;
  {
    SessionCore alone;
    for (const auto& x : inputs) expected.push_back(step(alone, m, x, 2));
    session_drop_compute(&alone);
  }

  // Two sessions on two threads at once, each with a different input order.
  auto worker = [&](int offset, int* mismatches) {
    SessionCore s;
    for (int k = 0; k < kSteps; ++k) {
      const size_t which = static_cast<size_t>((k + offset) % static_cast<int>(inputs.size()));
      if (step(s, m, inputs[which], 2) != expected[which]) ++*mismatches;
    }
    session_drop_compute(&s);
  };
  int mismatches_a = 0;
  int mismatches_b = 0;
  std::thread a(worker, 0, &mismatches_a);
  std::thread b(worker, 3, &mismatches_b);
  a.join();
  b.join();
  EXPECT_EQ(mismatches_a, 0);
  EXPECT_EQ(mismatches_b, 0);
}

// Every processor free, whatever else runs beside the test.
int32_t all_free() { return 256; }

TEST(SessionGraph, ThreadCountsShareTheSessionsPool) {
  Weights m;
  SessionCore s;
  s.free_processors = all_free;
  const std::vector<float> x = input(5);
  // The pool follows the count asked for; timings on a busy machine must not
  // make the choice fall back to one thread in between.
  const auto asked = [&](int32_t threads) {
    s.graph_threads = GraphThreadChoice{};
    return step(s, m, x, threads);
  };
  const std::vector<float> one = step(s, m, x, 1);
  EXPECT_EQ(s.threadpool, nullptr) << "one thread needs no pool";
  // One thread computes on a pool of the calling thread alone, kept.
  ASSERT_NE(s.single_pool, nullptr);
  ggml_threadpool_t single = s.single_pool;
  EXPECT_EQ(step(s, m, x, 1), one);
  EXPECT_EQ(s.single_pool, single);
  const std::vector<float> four = asked(4);
  ASSERT_NE(s.threadpool, nullptr);
  EXPECT_EQ(s.pool_threads, 4);
  ggml_threadpool_t pool = s.threadpool;
  EXPECT_EQ(asked(3), four);
  EXPECT_EQ(s.threadpool, pool) << "a smaller count keeps the pool";
  asked(6);
  EXPECT_EQ(s.pool_threads, 6) << "a larger count grows it";
  for (size_t i = 0; i < one.size(); ++i) EXPECT_NEAR(one[i], four[i], 1e-4f) << i;

  // The pool and back end outlive the run's compute resources.
  ggml_backend_t backend = s.cpu_backend;
  session_drop_compute(&s);
  EXPECT_EQ(s.sched, nullptr);
  EXPECT_EQ(s.compute_ctx, nullptr);
  EXPECT_EQ(s.cpu_backend, backend);
  EXPECT_NE(s.threadpool, nullptr);
  EXPECT_EQ(asked(4), four);
  EXPECT_EQ(step(s, m, x, 1), one) << "back to one thread after the pool ran";
  EXPECT_EQ(s.single_pool, single);
}

int32_t none_free() { return 0; }
int32_t two_free() { return 2; }

// Threads of this process running or waiting for a processor.
int32_t runnable_threads_of_this_process() {
  int32_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R') ++count;
  }
  return count;
}

TEST(SessionGraph, PoolWorkersPollAfterAComputeAndAreNotCountedAsOtherWork) {
  Weights m;
  SessionCore s;
  s.free_processors = all_free;
  const std::vector<float> x = input(2);
  const int64_t floor_us = pool_poll_floor_us();  // measured once, before the graph
  const int32_t free_before = free_processors_now();
  step(s, m, x, 4);
  ASSERT_EQ(s.last_graph_threads, 4);
  ASSERT_GE(s.pool_compute_end_us, 0);
  // Right after the graph the three workers still poll (runnable), beside
  // the caller, on a machine with processors for them (on an oversubscribed
  // one they were seen asleep right after the graph). A quarter of the
  // floor: the floor is a processor-time figure, and a guest's stolen time
  // can stretch it past the workers' wall time.
  const int32_t runnable = runnable_threads_of_this_process();
  if (free_before >= 4 && engine_now_us() - s.pool_compute_end_us < floor_us / 4) {
    EXPECT_GE(runnable, 4) << "workers sleep right after the graph: each step would wake them";
  }
  // ... and then sleep: the wait is bounded (the test does not depend on how
  // long; a busy machine stretches it).
  const int64_t give_up = engine_now_us() + 5'000'000;
  while (runnable_threads_of_this_process() > 1 && engine_now_us() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(runnable_threads_of_this_process(), 1) << "workers that never sleep";

  // Without a hook the count taken as the compute ended stands while they
  // poll; past the floor the system is asked again.
  s.free_processors = nullptr;
  step(s, m, x, 4);
  ASSERT_GE(s.pool_compute_end_us, 0);
  const int64_t end = s.pool_compute_end_us;
  s.pool_free_after = 77;  // no system has that many
  EXPECT_EQ(session_free_processors(s, end + 1, 1000), 77);
  EXPECT_EQ(session_free_processors(s, end + 999, 1000), 77);
  EXPECT_LE(session_free_processors(s, end + 1000, 1000), cpu_count()) << "past the floor";
  EXPECT_LE(session_free_processors(s, end - 5, 1000), cpu_count()) << "a clock behind the end";
  session_pause_threads(s);
  EXPECT_EQ(s.pool_compute_end_us, -1) << "a paused pool does not poll";
  EXPECT_LE(session_free_processors(s, end + 1, 1000), cpu_count());

  // A read of /proc/loadavg answers the computes of the next millisecond.
  const int64_t read = end + 10 * kFreeCountReuseUs;
  EXPECT_LE(session_free_processors(s, read, 1000), cpu_count());
  EXPECT_EQ(s.free_read_us, read);
  s.free_read = 77;
  EXPECT_EQ(session_free_processors(s, read, 1000), 77);
  EXPECT_EQ(session_free_processors(s, read + kFreeCountReuseUs - 1, 1000), 77);
  EXPECT_LE(session_free_processors(s, read + kFreeCountReuseUs, 1000), cpu_count()) << "read again";
  EXPECT_EQ(s.free_read_us, read + kFreeCountReuseUs);
  s.free_read = 77;
  EXPECT_LE(session_free_processors(s, read - 5, 1000), cpu_count()) << "a clock behind the read";
  s.free_processors = two_free;
  EXPECT_EQ(session_free_processors(s, end + 1, 1000), 2) << "a hook answers as it is";
}

TEST(SessionGraph, FreeProcessorsBoundTheThreadsAndResultsStayTheSame) {
  Weights m;
  const std::vector<float> x = input(3);
  SessionCore reference;
  const std::vector<float> one = step(reference, m, x, 1);
  struct Case {
    const char* what;
    int32_t (*free)();
    int32_t threads;
  };
  const Case cases[] = {{"all free", all_free, 6}, {"two free", two_free, 2}, {"none free", none_free, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionCore s;
    s.free_processors = c.free;
    const std::vector<float> y = step(s, m, x, 6);
    EXPECT_EQ(s.last_graph_threads, c.threads);
    // The pool is made for the asked count, used or not yet.
    EXPECT_EQ(s.threadpool != nullptr, c.threads > 1);
    if (s.threadpool != nullptr) {
      EXPECT_EQ(s.pool_threads, 6);
    }
    ASSERT_EQ(y.size(), one.size());
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], one[i], 1e-4f) << i;
  }
}

// Process clocks for the tests: reads are counted; each read moves the
// clock on by `cpu_step_us`.
int64_t cpu_step_us = 0;
int64_t cpu_clock_us = 0;
int32_t cpu_reads = 0;
int64_t fake_process_cpu_us() {
  ++cpu_reads;
  return cpu_clock_us += cpu_step_us;
}

TEST(SessionGraph, ProcessorTimeOfAComputeOnManyThreadsReachesTheChoice) {
  Weights m;
  const std::vector<float> x = input(4);
  struct Case {
    const char* what;
    int64_t cpu_step_us;  // processor time the process used over a compute
    bool held_back;
  };
  // The free count says all are free; only the process clock tells.
  const Case cases[] = {{"threads held back: no processor time", 0, true},
                        {"threads ran: far more time than the wall clock", 1'000'000'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionCore s;
    s.free_processors = all_free;
    s.process_cpu_us = fake_process_cpu_us;
    cpu_step_us = c.cpu_step_us;
    cpu_reads = 0;
    step(s, m, x, 1);
    EXPECT_EQ(cpu_reads, 0) << "one thread asked: nothing to choose";
    SessionGraph g(s, m.backends.backends, "test");
    ASSERT_EQ(g.begin(8, 16), ORLAY_OK);
    ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, kIn, kCols);
    ggml_set_input(in);
    g.expand(ggml_mul_mat(g.ctx(), m.w, in));
    ASSERT_EQ(g.alloc("step"), ORLAY_OK);
    ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
    const uint64_t kind = graph_kind(g.graph()).key;
    // Computes until their wall time on many threads fills the choice's
    // window (tens of milliseconds).
    int32_t on_many = 0;
    for (int i = 0; i < 200'000 && s.graph_threads.many_share(kind) == 0.0; ++i) {
      ASSERT_EQ(g.compute(6), ORLAY_OK);
      on_many += s.last_graph_threads > 1 ? 1 : 0;
    }
    EXPECT_GT(on_many, 0);
    EXPECT_EQ(cpu_reads, 2 * on_many) << "before and after each compute on many, only then";
    if (c.held_back) {
      EXPECT_GT(s.graph_threads.many_share(kind), 0.0);
      EXPECT_LT(s.graph_threads.many_share(kind), 1e-3);
    } else {
      EXPECT_GT(s.graph_threads.many_share(kind), 1.0);
    }
  }
}

TEST(SessionGraph, KindsFollowTheOperationsAndTheOrderOfSize) {
  auto product = [](int64_t rows, int64_t cols, bool scaled) {
    const ggml_init_params init = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(init);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, rows);
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, cols);
    ggml_tensor* y = ggml_mul_mat(ctx, w, in);
    ggml_build_forward_expand(g, scaled ? ggml_scale(ctx, y, 2.0f) : ggml_relu(ctx, y));
    const GraphKind kind = graph_kind(g);
    ggml_free(ctx);
    return kind;
  };
  const GraphKind base = product(100, 1, true);
  EXPECT_DOUBLE_EQ(base.work, 64.0 * 100 + 100) << "multiply-adds, then elements";
  EXPECT_EQ(product(100, 1, true).key, base.key);
  EXPECT_EQ(product(110, 1, true).key, base.key) << "the same order of size";
  EXPECT_NE(product(100, 4, true).key, base.key) << "four times the work";
  EXPECT_NE(product(100, 1, false).key, base.key) << "another operation";
  EXPECT_EQ(graph_kind(nullptr).key, 0u);
}

// Nice values of this process's threads.
std::vector<int> thread_nice_values() {
  std::vector<int> values;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    // Fields after the name: state is field 3; nice is field 19.
    for (int i = 3; i <= 19 && rest >> field; ++i) {
      if (i == 19) values.push_back(std::stoi(field));
    }
  }
  return values;
}

TEST(SessionGraph, PoolThreadsKeepTheCreatorsLowerPriority) {
  Weights m;
  const std::vector<float> x = input(1);
  int lowered = 0;
  std::thread creator([&] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 7);
    SessionCore s;
    s.free_processors = all_free;
    step(s, m, x, 4);
    session_pause_threads(s);
    for (int nice : thread_nice_values()) lowered += nice == 7 ? 1 : 0;
  });
  creator.join();
  EXPECT_EQ(lowered, 4) << "the creating thread and its three pool threads";
}

TEST(SessionGraph, SchedulerTakesTheSessionsCpuBackEndInPlaceOfTheModels) {
  Weights m;
  SessionCore s;
  ASSERT_EQ(session_cpu_backend(s, "test"), ORLAY_OK);
  const std::vector<ggml_backend_t> list = session_backends(s, m.backends.backends);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.back(), s.cpu_backend);
  EXPECT_NE(list.back(), m.backends.primary);
}

// A long chain of small operations, aborted part way.
TEST(SessionGraph, AnAbortInsideALongGraphStopsItAndTheNextRunWorks) {
  Weights m;
  SessionCore s;
  int calls = 0;
  int stop_at = 50;
  struct Probe {
    int* calls;
    int* stop_at;
  } probe{&calls, &stop_at};
  s.abort_callback = [](void* data) {
    auto* p = static_cast<Probe*>(data);
    return ++*p->calls >= *p->stop_at;
  };
  s.abort_user_data = &probe;

  constexpr int kNodes = 2000;
  auto run = [&](int32_t threads, float* result) {
    SessionGraph g(s, m.backends.backends, "test");
    EXPECT_EQ(g.begin(kNodes + 4, kNodes + 16), ORLAY_OK);
    ggml_tensor* x = ggml_new_tensor_1d(g.ctx(), GGML_TYPE_F32, 64);
    ggml_set_input(x);
    ggml_tensor* y = x;
    for (int i = 0; i < kNodes; ++i) y = ggml_scale_bias(g.ctx(), y, 1.0f, 0.5f);
    ggml_set_output(y);
    g.expand(y);
    EXPECT_EQ(g.alloc("chain"), ORLAY_OK);
    const std::vector<float> zeros(64, 0.0f);
    ggml_backend_tensor_set(x, zeros.data(), 0, zeros.size() * sizeof(float));
    const orlay_status st = g.compute(threads);
    ggml_backend_tensor_get(y, result, 0, sizeof(float));
    return st;
  };
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    calls = 0;
    stop_at = 50;
    s.aborted = 0;
    float value = 0.0f;
    EXPECT_EQ(run(threads, &value), ORLAY_ERR_ABORTED);
    EXPECT_EQ(s.aborted, 1);
    EXPECT_EQ(calls, 50) << "asked between steps and stopped at the first yes";

    stop_at = 1 << 30;
    calls = 0;
    EXPECT_EQ(run(threads, &value), ORLAY_OK);
    EXPECT_EQ(value, 0.5f * kNodes);
    EXPECT_GT(calls, 100) << "asked throughout the graph";
  }
}

// A graph whose buffers cannot be had fails with its line and status, and
// the session computes the next graph as before.
TEST(SessionGraph, AGraphTooLargeForMemoryFailsAndTheSessionGoesOn) {
  Weights m;
  SessionCore s;
  const std::vector<float> x = input(4);
  const std::vector<float> before = step(s, m, x, 1);
  {
    SessionGraph g(s, m.backends.backends, "test");
    ASSERT_EQ(g.begin(4, 16), ORLAY_OK);
    ggml_tensor* in = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, int64_t{1} << 20, int64_t{1} << 18);  // 1 TiB
    ggml_set_input(in);
    ggml_tensor* y = ggml_scale(g.ctx(), in, 2.0f);
    ggml_set_output(y);
    g.expand(y);
    EXPECT_GE(graph_bytes_bound(g.graph()), size_t{2} << 40);
    orlay_testing::start_log_capture();
    EXPECT_EQ(g.alloc("huge"), ORLAY_ERR_OUT_OF_MEMORY);
    orlay_testing::stop_log_capture();
    EXPECT_TRUE(orlay_testing::logged("test: graph allocation failed (huge)"));
  }
  EXPECT_EQ(step(s, m, x, 1), before);
}

// A graph for an accelerator builds GELU and tanh as ggml's own operations
// (the vector forms are CPU operations the scheduler would copy around); a
// CPU graph after it takes the vector forms again.
TEST(SessionGraph, ActivationsFollowTheGraphsBackEnds) {
  Weights m;
  SessionCore s;
  orlay_test::FakeDevice gpu{"GPU0", GGML_BACKEND_DEVICE_TYPE_GPU, {}};
  gpu.device.iface.get_type = orlay_test::fake_dev_type;
  gpu.device.context = &gpu;
  ggml_backend_t accelerator = ggml_backend_cpu_init();
  ASSERT_NE(accelerator, nullptr);
  ggml_backend_dev_t own_device = accelerator->device;
  accelerator->device = &gpu.device;
  const std::vector<ggml_backend_t> with_gpu = {accelerator, m.backends.primary};

  const auto ops = [&s](const std::vector<ggml_backend_t>& backends) {
    SessionGraph g(s, backends, "test");
    EXPECT_EQ(g.begin(8, 16), ORLAY_OK);
    ggml_tensor* x = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_F32, 64, 3);
    return std::pair(gelu_erf(g.ctx(), x)->op, vector_tanh(g.ctx(), x)->op);
  };
  EXPECT_EQ(ops(with_gpu), std::pair(GGML_OP_UNARY, GGML_OP_UNARY));
  EXPECT_EQ(ops(m.backends.backends), std::pair(GGML_OP_MAP_CUSTOM1, GGML_OP_MAP_CUSTOM1));
  EXPECT_EQ(ops(with_gpu), std::pair(GGML_OP_UNARY, GGML_OP_UNARY));
  set_host_activations(true);

  accelerator->device = own_device;
  ggml_backend_free(accelerator);
}

TEST(SessionGraph, ClockIsMonotonicMicroseconds) {
  const int64_t a = engine_now_us();
  const int64_t b = engine_now_us();
  EXPECT_GE(b, a);
  EXPECT_GT(a, 0);
}

}  // namespace
