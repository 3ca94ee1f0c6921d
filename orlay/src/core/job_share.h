// The jobs of one host graph operation, claimed by its threads as they come
// instead of a fixed share each: a thread the system holds back (another
// program, a virtual machine's neighbours) takes fewer, and the node does not
// wait at its end for the slowest share. A claim is half of the jobs left
// spread over the threads (at least one), so the first claims are long runs
// that keep a thread's laid-out operands and the last ones even out the
// finish; or, given `run`, that many jobs each time. Which thread computes a
// job never changes what the job computes.
//
// The two counters sit in the spare end of the operation's parameters, which
// ggml zeroes when it makes the tensor (a custom operation's own parameters
// take the first 24 bytes). The last of the node's threads out puts them back
// to zero; ggml's barrier after the node keeps the next compute from starting
// before that. Each of the node's nth threads makes one JobShare.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "ggml.h"

namespace orlay {

class JobShare {
 public:
  static constexpr int kNextParam = GGML_MAX_OP_PARAMS / sizeof(int32_t) - 2;
  static constexpr int kDoneParam = kNextParam + 1;

  JobShare(ggml_tensor* dst, int64_t jobs, int ith, int nth, int64_t run = 0)
      : dst_(dst), jobs_(std::max<int64_t>(jobs, 0)), run_(run), ith_(ith), nth_(std::max(nth, 1)) {
    // Counts past an int32 take the fixed shares (no operation comes near).
    shared_ = nth_ > 1 && jobs_ < (int64_t{1} << 30);
  }

  JobShare(const JobShare&) = delete;
  JobShare& operator=(const JobShare&) = delete;

  ~JobShare() {
    if (!shared_) return;
    if (done().fetch_add(1, std::memory_order_acq_rel) + 1 == nth_) {
      next().store(0, std::memory_order_relaxed);
      done().store(0, std::memory_order_release);
    }
  }

  // The next run of jobs [first, last); false once every job is claimed.
  bool claim(int64_t& first, int64_t& last) {
    if (!shared_) {
      if (claimed_) return false;
      claimed_ = true;
      first = jobs_ * ith_ / nth_;
      last = jobs_ * (ith_ + 1) / nth_;
      return first < last;
    }
    int32_t at = next().load(std::memory_order_relaxed);
    for (;;) {
      if (at >= jobs_) return false;
      const int64_t left = jobs_ - at;
      const int64_t take =
          std::min(left, run_ > 0 ? run_ : std::max<int64_t>(1, left / (2 * static_cast<int64_t>(nth_))));
      if (next().compare_exchange_weak(at, static_cast<int32_t>(at + take), std::memory_order_relaxed)) {
        first = at;
        last = at + take;
        return true;
      }
    }
  }

 private:
  std::atomic_ref<int32_t> next() { return std::atomic_ref<int32_t>(dst_->op_params[kNextParam]); }
  std::atomic_ref<int32_t> done() { return std::atomic_ref<int32_t>(dst_->op_params[kDoneParam]); }

  ggml_tensor* dst_;
  int64_t jobs_;
  int64_t run_;
  int ith_;
  int nth_;
  bool shared_ = false;
  bool claimed_ = false;
};

}  // namespace orlay
