/*
 * Spreads indexed work over short-lived threads and decides how many threads to use. parallel_for
 * places a shared context on its stack, and run_workers has its workers draw indices from that
 * context until none are left. All started threads are joined before control returns or an
 * exception leaves, which keeps the borrowed context and callbacks alive long enough. The
 * remaining functions bound thread counts and pass them to ggml back ends.
 */
#include "threads/parallel_for.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "runtime/thread_name.h"

namespace orlay {

int32_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so a thread with a narrower mask gets a smaller count.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int32_t>(hw) : 1;
}

void parallel_for_worker(ParallelForContext& context) {
  // The atomic increment hands each index to one worker. A false result is recorded but does not
  // stop the loop; an exception ends this worker's loop while the others go on drawing.
  for (int32_t i = context.next.fetch_add(1); i < context.end; i = context.next.fetch_add(1)) {
    if (!(*context.job)(i)) context.ok.store(false);
  }
}

void run_workers(int32_t n_workers, const std::function<void(int32_t)>& body, const char* thread_name,
                 const std::function<void(int32_t)>& before_start) {
  if (n_workers <= 1) {
    body(0);
    return;
  }
  // One slot per worker lets them store exceptions without a lock; the slots are read after the
  // joins.
  std::vector<std::exception_ptr> errors(static_cast<size_t>(n_workers));
  std::exception_ptr start_error;
  std::vector<std::jthread> threads;
  // Reserving up front means push_back never has to reallocate once a thread is running.
  threads.reserve(static_cast<size_t>(n_workers - 1));
  const auto run = [&body, &errors](int32_t w) {
    try {
      body(w);
    } catch (...) {
      errors[static_cast<size_t>(w)] = std::current_exception();
    }
  };
  for (int32_t w = 1; w < n_workers; ++w) {
    try {
      if (before_start) before_start(w);
      threads.push_back(ql::rt::spawn_named(thread_name, [&run, w] { run(w); }));
    } catch (...) {
      start_error = std::current_exception();
      break;
    }
  }
  // Skipped after a failed start, but the threads already running are still joined below.
  if (!start_error) run(0);
  for (std::jthread& t : threads) t.join();
  if (start_error) std::rethrow_exception(start_error);
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void parallel_for_run(int32_t count, ParallelForContext& context) {
  run_workers(count, [&context](int32_t) { parallel_for_worker(context); });
}

bool parallel_for(int32_t n, int32_t max_threads, const std::function<bool(int32_t)>& job) {
  if (n < 1) return true;
  if (max_threads < 1) max_threads = cpu_count();
  max_threads = std::min(max_threads, kMaxThreads);
  int32_t threads = std::min(max_threads, n);
  if (threads < 2) threads = 1;
  ParallelForContext context;
  context.end = n;
  // Borrowing the address is enough because parallel_for_run joins its workers before returning.
  context.job = &job;
  parallel_for_run(threads, context);
  return context.ok.load();
}

int32_t resolve_n_threads(int32_t requested) { return resolve_n_threads(requested, cpu_count()); }

int32_t resolve_n_threads(int32_t requested, int32_t cpus) {
  const int32_t c = std::max(cpus, 1);
  return requested > 0 && requested < c ? requested : c;
}

int32_t useful_thread_count(int32_t requested) {
  if (requested < 1) return requested;
  return std::min({requested, kMaxThreads, cpu_count()});
}

int32_t backend_thread_count(int32_t requested) {
  if (requested < 1) return std::clamp(cpu_count(), 1, 8);
  return std::min(requested, kMaxThreads);
}

void set_backend_threads_on(ggml_backend_t backend, int32_t n) {
  if (backend == nullptr) return;
  ggml_backend_dev_t device = ggml_backend_get_device(backend);
  ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
  // The setter is looked up by name at run time; a back end that does not export it is left
  // unchanged.
  void* proc = reg != nullptr ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
  if (proc == nullptr) return;
  reinterpret_cast<ggml_backend_set_n_threads_t>(proc)(backend, n);
}

int32_t set_backend_threads(ggml_backend_sched_t sched, int32_t requested) {
  const int32_t n = backend_thread_count(requested);
  if (sched == nullptr) return n;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) set_backend_threads_on(ggml_backend_sched_get_backend(sched, i), n);
  return n;
}

}  // namespace orlay
