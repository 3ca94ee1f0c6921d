// A session's choice between one thread and its full thread count for a
// repeated graph whose result does not depend on the count: it times both
// and keeps the faster, trying the other again now and then (less often
// each time the try confirms the choice). A busy machine
// can make many threads far slower than one (each barrier of the graph waits
// for the thread the system left waiting); an idle one makes them faster.
#pragma once

#include <algorithm>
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

}  // namespace orlay
