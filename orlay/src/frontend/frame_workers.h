// The front ends' persistent workers: threads started on first need and
// parked between calls, so spreading frames over threads costs a wake-up per
// worker instead of a thread start and join.
//
// Work is cut into parts handed out one at a time: a worker the system is
// slow to schedule takes fewer parts, and one that wakes after every part was
// taken is not waited for. Which worker computes a part never changes what
// the part computes, so results do not depend on the worker count.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace orlay {

// The parts of one call, handed out in increasing order.
class FrameParts {
 public:
  explicit FrameParts(int32_t n_parts) : end_(n_parts) {}
  // The next part to compute, or -1 when every part is taken (or the call
  // stops after an exception).
  int32_t next() {
    if (stop_.load(std::memory_order_relaxed)) return -1;
    const int32_t p = next_.fetch_add(1, std::memory_order_relaxed);
    return p < end_ ? p : -1;
  }
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  int32_t count() const { return end_; }

 private:
  std::atomic<int32_t> next_{0};
  std::atomic<bool> stop_{false};
  int32_t end_;
};

// Runs `body` on the calling thread and on up to n_workers - 1 parked workers
// (no more workers than parts); each run of `body` takes parts from `parts`
// until none is left. Returns when every part has been computed. An exception
// of a run stops the hand-out and is rethrown here once every run has ended
// (the caller's first). Starting a worker that fails leaves its share to the
// others.
void run_frame_parts(FrameParts& parts, int32_t n_workers, const std::function<void(FrameParts&)>& body);

// Convenience: body(part) for every part in [0, n_parts).
void for_each_frame_part(int32_t n_parts, int32_t n_workers, const std::function<void(int32_t)>& body);

// Worker threads started so far (for tests: calls reuse them).
int32_t frame_worker_threads();

// Worker count of a front-end call: n_threads (below 1: the processor count,
// at most 8), and one worker below kFramesPerThreadedCall frames, where
// waking workers costs more than it saves.
inline constexpr int32_t kFramesPerThreadedCall = 1000;
int32_t frame_worker_count(int32_t n_threads, int64_t n_frames, int32_t cpu_count);

}  // namespace orlay
