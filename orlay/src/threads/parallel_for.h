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

// requested when 0 < requested < CPU count, else the CPU count.
int32_t resolve_n_threads(int32_t requested);

// Sets the thread count of every back end of the scheduler that offers it.
// requested < 1: the CPU count clamped to 1..8. Returns the count used.
int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested);

// The same rule without a scheduler (for callers that compute on one back end).
int32_t backend_thread_count(int32_t requested);
void set_backend_threads_on(ggml_backend_t backend, int32_t n);

}  // namespace orlay
