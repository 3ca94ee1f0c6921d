#include "frontend/frame_workers.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/thread_name.h"
#include "threads/parallel_for.h"

namespace orlay {
namespace {

constexpr const char* kWorkerThreadName = "ql-frontend";
// Threads the pool keeps at most; callers beyond them share the ones there are.
constexpr size_t kMaxPoolThreads = 64;

// What a worker is asked to do, and what it reports back.
struct Call {
  FrameParts* parts = nullptr;
  const std::function<void(FrameParts&)>* body = nullptr;
};

enum : uint32_t { kIdle = 0, kPosted = 1, kRunning = 2, kFinished = 3, kCancelled = 4 };

struct Worker {
  std::atomic<uint32_t> state{kIdle};
  Call* call = nullptr;  // written before kPosted, read after claiming it
  std::exception_ptr error;
  std::jthread thread;

  void loop() {
    for (;;) {
      uint32_t s = state.load(std::memory_order_acquire);
      while (s != kPosted) {
        state.wait(s, std::memory_order_acquire);
        s = state.load(std::memory_order_acquire);
      }
      uint32_t expected = kPosted;
      // The caller may have cancelled the post meanwhile: then nothing of
      // its call is touched.
      if (!state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) continue;
      Call* c = call;
      try {
        (*c->body)(*c->parts);
      } catch (...) {
        error = std::current_exception();
        c->parts->stop();
      }
      state.store(kFinished, std::memory_order_release);
      state.notify_all();
    }
  }
};

// Lives as long as the process: its parked threads end with it, and no
// exit can wait for a worker another thread still keeps busy.
class Pool {
 public:
  // Up to `n` idle workers, starting threads while the pool is below its cap.
  void take(size_t n, std::vector<Worker*>& out) {
    std::lock_guard lock(mutex_);
    while (out.size() < n && !idle_.empty()) {
      out.push_back(idle_.back());
      idle_.pop_back();
    }
    while (out.size() < n && all_.size() < kMaxPoolThreads) {
      auto w = std::make_unique<Worker>();
      Worker* raw = w.get();
      try {
        all_.reserve(all_.size() + 1);  // nothing can fail once the thread runs
        raw->thread = ql::rt::spawn_named(kWorkerThreadName, [raw] { raw->loop(); });
      } catch (...) {
        break;  // the caller's share grows instead
      }
      all_.push_back(std::move(w));
      out.push_back(raw);
    }
  }

  void give_back(const std::vector<Worker*>& workers) {
    std::lock_guard lock(mutex_);
    for (Worker* w : workers) idle_.push_back(w);
  }

  int32_t threads() {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(all_.size());
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> all_;
  std::vector<Worker*> idle_;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void run_frame_parts(FrameParts& parts, int32_t n_workers, const std::function<void(FrameParts&)>& body) {
  const int32_t helpers_wanted = std::min(std::max(n_workers, 1), std::max(parts.count(), 1)) - 1;
  if (helpers_wanted <= 0) {
    body(parts);
    return;
  }
  std::vector<Worker*> helpers;
  helpers.reserve(static_cast<size_t>(helpers_wanted));
  pool().take(static_cast<size_t>(helpers_wanted), helpers);
  Call call{&parts, &body};
  for (Worker* w : helpers) {
    w->call = &call;
    w->error = nullptr;
    w->state.store(kPosted, std::memory_order_release);
    w->state.notify_one();
  }
  std::exception_ptr caller_error;
  try {
    body(parts);
  } catch (...) {
    caller_error = std::current_exception();
    parts.stop();
  }
  // Every part is taken now: a worker that has not claimed its post yet is
  // not needed; one that has is waited for.
  std::exception_ptr worker_error;
  for (Worker* w : helpers) {
    uint32_t expected = kPosted;
    if (w->state.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) continue;
    uint32_t s = w->state.load(std::memory_order_acquire);
    while (s == kRunning) {
      w->state.wait(s, std::memory_order_acquire);
      s = w->state.load(std::memory_order_acquire);
    }
    if (w->error && !worker_error) worker_error = w->error;
    w->error = nullptr;
  }
  pool().give_back(helpers);
  if (caller_error) std::rethrow_exception(caller_error);
  if (worker_error) std::rethrow_exception(worker_error);
}

void for_each_frame_part(int32_t n_parts, int32_t n_workers, const std::function<void(int32_t)>& body) {
  if (n_parts < 1) return;
  FrameParts parts(n_parts);
  run_frame_parts(parts, n_workers, [&body](FrameParts& p) {
    for (int32_t i = p.next(); i >= 0; i = p.next()) body(i);
  });
}

int32_t frame_worker_threads() { return pool().threads(); }

int32_t frame_worker_count(int32_t n_threads, int64_t n_frames, int32_t cpu_count) {
  if (n_frames < kFramesPerThreadedCall) return 1;
  constexpr int32_t kDefaultMaxThreads = 8;
  return n_threads >= 1 ? std::min(n_threads, kMaxThreads) : resolve_n_threads(kDefaultMaxThreads, cpu_count);
}

}  // namespace orlay
