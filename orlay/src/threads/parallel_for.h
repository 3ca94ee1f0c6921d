// Host-side fan-out over short-lived worker threads, and thread counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ggml-backend.h"

namespace orlay {

// No thread count asked of the engine goes above this, whatever a caller or
// the environment asks for.
inline constexpr int32_t kMaxThreads = 256;

// Processors in the process's affinity mask (hardware concurrency when that
// query fails); at least 1.
int32_t cpu_count();

// A session's thread request cut to what can help: threads beyond the
// processors the process may use buy nothing and cost address space (a
// stack and a work buffer each). 0 (the default) stays 0.
int32_t useful_thread_count(int32_t requested);

// Runs job(i) for every i in [0, n) on up to min(max_threads, n) threads, the
// caller being one of them (max_threads < 1: the CPU count). True when every
// job returned true. An exception from a job is rethrown here after every
// thread was joined (the lowest worker's first, the caller being worker 0).
bool parallel_for(int32_t n, int32_t max_threads, const std::function<bool(int32_t)>& job);

struct ParallelForContext {
  std::atomic<int32_t> next{0};
  int32_t end = 0;
  const std::function<bool(int32_t)>* job = nullptr;
  std::atomic<bool> ok{true};
};

void parallel_for_run(int32_t threads, ParallelForContext& context);
void parallel_for_worker(ParallelForContext& context);

// Runs body(worker) once for each worker in [0, n_workers): workers 1 .. n - 1
// on threads named `thread_name` started here, worker 0 on the calling thread
// once all have started; with n_workers <= 1 body(0) runs inline. Each
// worker's exception is kept; after every thread has joined, a thread-start
// failure is rethrown first (the caller then skipped its own share), else the
// exception of the lowest worker. `before_start(worker)` runs just before each
// thread is started; what it throws counts as that thread failing to start.
void run_workers(int32_t n_workers, const std::function<void(int32_t)>& body,
                 const char* thread_name = "ql-orlay-worker", const std::function<void(int32_t)>& before_start = {});

// requested when 0 < requested < CPU count, else the CPU count.
int32_t resolve_n_threads(int32_t requested);
// The same rule against a given CPU count (below 1 counts as 1).
int32_t resolve_n_threads(int32_t requested, int32_t cpus);

// Sets the thread count of every back end of the scheduler that offers it.
// requested < 1: the CPU count clamped to 1..8. Returns the count used.
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

// The same rule without a scheduler (for callers that compute on one back end).
int32_t backend_thread_count(int32_t requested);
void set_backend_threads_on(ggml_backend_t backend, int32_t n);

}  // namespace orlay
