// Per-call thread fan-out of the front ends and the default thread count.
// Threads are started per call and joined before the call returns; no pool.
#pragma once

#include <cstdint>
#include <functional>

namespace orlay {

// Processors in the process's affinity mask; the hardware concurrency when
// that query fails; never below 1.
int32_t frontend_cpu_count();

// `requested` when 0 < requested < cpu_count, else cpu_count.
int32_t frontend_resolve_n_threads(int32_t requested, int32_t cpu_count);
inline int32_t frontend_resolve_n_threads(int32_t requested) {
  return frontend_resolve_n_threads(requested, frontend_cpu_count());
}

// Runs body(worker) for worker = 0 .. n_workers - 1: workers 1 .. n - 1 on
// threads named "ql-frontend" started here, worker 0 on the calling thread
// once all threads have started. With n_workers <= 1 body(0) runs inline.
// Each worker's exception is caught into its own slot; after every thread has
// joined, a thread-start failure is rethrown first (the caller then skips its
// own share), else the exception of the lowest worker index.
void run_frame_workers(int32_t n_workers, const std::function<void(int32_t)>& body);

// As above; `before_start(worker)` runs just before each thread is started and
// an exception from it counts as that thread failing to start (for tests).
void run_frame_workers(int32_t n_workers, const std::function<void(int32_t)>& body,
                       const std::function<void(int32_t)>& before_start);

}  // namespace orlay
