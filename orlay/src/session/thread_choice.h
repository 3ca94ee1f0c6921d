// A session's choice between one thread and its full thread count for a
// repeated graph whose result does not depend on the count: it times both
// and keeps the faster, trying the other again now and then (less often
// each time the try confirms the choice). A busy machine
// can make many threads far slower than one (each barrier of the graph waits
// for the thread the system left waiting); an idle one makes them faster.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace orlay {

class ThreadChoice {
 public:
  // Runs between two tries of the count not chosen: at first, and at most.
  static constexpr int32_t kProbeEvery = 16;
  static constexpr int32_t kProbeEveryAtMost = 256;

  // The thread count of the next run: 1 or `n_threads`.
  int32_t pick(int32_t n_threads) {
    if (n_threads <= 1) return 1;
    if (samples_[1] < 2) return n_threads;
    if (samples_[0] < 2) return 1;
    const bool many_faster = us_per_item_[1] <= us_per_item_[0];
    probing_ = ++since_probe_ >= probe_every_;
    if (probing_) since_probe_ = 0;
    return many_faster != probing_ ? n_threads : 1;
  }

  // Records a run of `items` work items on `threads` threads in `us`. The
  // first run of each count warms up (threads start, buffers fault in) and
  // is not counted.
  void record(int32_t threads, int64_t us, int32_t items) {
    if (items < 1 || us < 0) return;
    const int i = threads > 1 ? 1 : 0;
    if (samples_[i]++ == 0) return;
    const double sample = (static_cast<double>(us) + 0.5) / items;
    double& slot = us_per_item_[i];
    slot = slot == 0.0 ? sample : 0.5 * (slot + sample);
    if (probing_) {
      // A try that did not pay comes back later; one that did, soon.
      const bool still_slower = sample > us_per_item_[1 - i];
      probe_every_ = still_slower ? std::min(2 * probe_every_, kProbeEveryAtMost) : kProbeEvery;
      probing_ = false;
    }
  }

  // Microseconds per item on one thread ([0]) and on many ([1]); 0: not timed.
  double us_per_item(int i) const { return us_per_item_[i]; }

 private:
  double us_per_item_[2] = {0.0, 0.0};
  int32_t samples_[2] = {0, 0};
  int32_t probe_every_ = kProbeEvery;
  int32_t since_probe_ = 0;
  bool probing_ = false;
};

// The thread count of every graph a session computes, chosen per graph kind
// (a kind: the same operations over work of the same order of size, such as
// a decoder step or an encoder pass). Many threads wait for each other at
// every node of a graph; when other work holds the processors, each wait
// lasts until the system runs the thread it left waiting, and a graph of
// many small nodes on 8 threads can take a hundred times as long as on one.
//
// A compute uses as many of its threads as there are free processors (all
// of them when that is unknown), one when none is free. Times per unit of
// work are kept per kind for one thread and for many: once one thread has
// proved faster, it is kept, and many are tried again now and then (only
// when processors are free, so a try on a busy machine costs nothing). A
// run of many threads far slower than their best, or whose threads got
// little of their processors' time (the free count missed other work: a
// virtual machine's host, programs that wake in bursts), makes one thread be
// tried.
//
// One thread never timed for a kind is tried once after t / kProbeBudget
// runs on many, t the count those used (a graph too small to share is slower
// on many threads even on free processors), or as soon as a window of them
// shows the threads held back a little (below kTryOneShare). A try that lost comes back later, the
// later the more it cost: the tries of the losing count cost about
// kProbeBudget of the time on the winning one. A machine that visibly changed is tried at once instead: more
// processors free than the last run of many had, or some free again after
// none was (once per losing try, so a free count that flickers cannot make
// the tries frequent).
class GraphThreadChoice {
 public:
  static constexpr int32_t kKinds = 8;
  static constexpr int32_t kProbeEvery = ThreadChoice::kProbeEvery;
  static constexpr int32_t kProbeEveryAtMost = 16384;
  // Many threads this much slower than their best: one thread is tried.
  static constexpr double kSlowerThanBest = 2.0;
  // Many threads that got less than this share of their processors' time.
  static constexpr double kContendedShare = 0.6;
  // Below this share one thread never timed is tried (once) without waiting
  // for the budget: the threads were held back now and then.
  static constexpr double kTryOneShare = 0.9;
  // The share is taken over runs of many threads that took this long
  // together: the system brings the processor time of a thread running
  // elsewhere up to date only at its clock ticks (4 ms at 250 Hz), so a
  // millisecond's graph alone would show its workers as held back.
  static constexpr int64_t kShareWindowUs = 40000;
  // What the tries of the losing count may cost, as a share of the time on
  // the winning count.
  static constexpr double kProbeBudget = 0.025;

  // The count for the next compute of a graph of `kind` on at most
  // `n_threads` threads with `free` processors free (< 0: unknown).
  int32_t pick(uint64_t kind, int32_t n_threads, int32_t free);

  // Records a compute of `kind` on `threads` threads that took `us` for
  // `work` units of work (any positive measure of the graph's size), the
  // process having used `cpu_us` of processor time meanwhile (< 0: not
  // known).
  void record(uint64_t kind, int32_t threads, int64_t us, double work, int64_t cpu_us = -1);

  // Microseconds per unit of work of a kind on one thread ([0]) and on many
  // ([1]); 0: not timed or kind unknown.
  double us_per_work(uint64_t kind, int i) const;
  // The processor share of the last window of runs of many of a kind; 0:
  // none yet.
  double many_share(uint64_t kind) const;

 private:
  struct Kind {
    uint64_t key = 0;
    uint64_t used = 0;  // 0: free slot
    double us_per_work[2] = {0.0, 0.0};
    double best_many = 0.0;
    double last_many = 0.0;
    double last_share = 0.0;  // 0: no window yet
    int64_t window_cpu_us = 0;
    int64_t window_thread_us = 0;  // wall time x threads
    int32_t many_threads = 0;  // the count of the last run of many
    int32_t samples[2] = {0, 0};
    int32_t probe_every = kProbeEvery;
    int32_t since_probe = 0;
    bool probing = false;
    bool probing_at_once = false;  // the try is one of a visible change
    bool none_free_seen = false;   // since the last try of many
    bool none_free_armed = false;  // a try at once after none free is allowed
  };
  Kind& slot(uint64_t kind);
  const Kind* find(uint64_t kind) const;

  std::array<Kind, kKinds> kinds_{};
  uint64_t uses_ = 0;
};

}  // namespace orlay
