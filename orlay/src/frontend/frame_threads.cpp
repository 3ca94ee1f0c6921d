/*
 * Picks a thread count and spreads one call's work over short-lived threads plus the caller.
 * Workers share only the body and a vector of exception slots, one per index; the joins come
 * before the slots are read, so no lock is needed.
 */
#include "frontend/frame_threads.h"

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <thread>
#include <vector>

namespace orlay {

int32_t frontend_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : static_cast<int32_t>(hw);
}

int32_t frontend_resolve_n_threads(int32_t requested, int32_t cpu_count) {
  if (cpu_count < 1) cpu_count = 1;
  // With 8 processors, a request of 4 gives 4, while 0, -1 or 12 gives 8.
  return (requested > 0 && requested < cpu_count) ? requested : cpu_count;
}

void run_frame_workers(int32_t n_workers, const std::function<void(int32_t)>& body) {
  run_frame_workers(n_workers, body, {});
}

void run_frame_workers(int32_t n_workers, const std::function<void(int32_t)>& body,
                       const std::function<void(int32_t)>& before_start) {
  if (n_workers <= 1) {
    body(0);
    return;
  }
  std::vector<std::exception_ptr> caught(static_cast<size_t>(n_workers));
  std::exception_ptr start_failure;
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(n_workers - 1));

  // An exception leaving a thread's function would end the process, so it is parked here.
  auto run_worker = [&body, &caught](int32_t worker) {
    try {
      body(worker);
    } catch (...) {
      caught[static_cast<size_t>(worker)] = std::current_exception();
    }
  };

  for (int32_t worker = 1; worker < n_workers; ++worker) {
    try {
      if (before_start) before_start(worker);
      threads.emplace_back([&run_worker, worker] {
        pthread_setname_np(pthread_self(), "ql-frontend");
        run_worker(worker);
      });
    } catch (...) {
      start_failure = std::current_exception();
      // Threads already running still finish their share and are joined below; their own
      // exceptions are then dropped in favour of this one.
      break;
    }
  }
  if (!start_failure) run_worker(0);
  for (auto& thread : threads) thread.join();

  if (start_failure) std::rethrow_exception(start_failure);
  for (const auto& slot : caught) {
    if (slot) std::rethrow_exception(slot);
  }
}

}  // namespace orlay
