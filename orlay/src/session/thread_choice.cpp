#include "session/thread_choice.h"

#include <cmath>

#include "threads/contention.h"

namespace orlay {

const GraphThreadChoice::Kind* GraphThreadChoice::find(uint64_t kind) const {
  for (const Kind& k : kinds_) {
    if (k.used != 0 && k.key == kind) return &k;
  }
  return nullptr;
}

GraphThreadChoice::Kind& GraphThreadChoice::slot(uint64_t kind) {
  ++uses_;
  Kind* oldest = &kinds_[0];
  for (Kind& k : kinds_) {
    if (k.used != 0 && k.key == kind) {
      k.used = uses_;
      return k;
    }
    if (k.used < oldest->used) oldest = &k;
  }
  // A new kind takes a free slot or the one used longest ago.
  *oldest = Kind{};
  oldest->key = kind;
  oldest->used = uses_;
  return *oldest;
}

int32_t GraphThreadChoice::pick(uint64_t kind, int32_t n_threads, int32_t free) {
  if (n_threads <= 1) return 1;
  const int32_t many = free < 0 ? n_threads : std::clamp(free, 1, n_threads);
  Kind& k = slot(kind);
  k.probing = k.probing_at_once = false;
  if (many == 1) k.none_free_seen = true;
  const bool timed_both = k.samples[0] > 0 && k.samples[1] > 0;
  if (timed_both && k.us_per_work[0] < k.us_per_work[1]) {
    // One thread is faster: many are tried now and then, on free processors.
    if (many == 1) return 1;
    const bool more_free = many > k.many_threads;
    const bool free_again = k.none_free_armed && k.none_free_seen;
    if (more_free || free_again || ++k.since_probe >= k.probe_every) {
      k.since_probe = 0;
      k.probing = true;
      k.probing_at_once = more_free || free_again;
      if (free_again) k.none_free_armed = false;
      k.none_free_seen = false;
      return many;
    }
    return 1;
  }
  if (many == 1) return 1;
  const bool held_back = k.last_share > 0.0 && k.last_share < kContendedShare;
  const bool slowed = k.samples[1] > 0 && (k.last_many > kSlowerThanBest * k.best_many || held_back);
  // One thread never timed is tried once the runs on many have taken so
  // long that a run on one (at most as long as a run on many times the
  // threads it used) costs kProbeBudget of them: a graph too small to share
  // gains nothing from many threads even on free processors. Threads that
  // lost a share of their processors' time wait at the barriers for the one
  // the system holds back: one thread is tried at once, once.
  const int32_t used = std::max(k.many_threads, 1);
  const bool one_untried =
      k.samples[0] == 0 && (k.samples[1] >= std::ceil(used / kProbeBudget) ||
                            (k.last_share > 0.0 && k.last_share < kTryOneShare));
  if (one_untried || (slowed && (k.samples[0] == 0 || ++k.since_probe >= k.probe_every))) {
    k.since_probe = 0;
    k.probing = true;
    return 1;
  }
  k.none_free_seen = false;
  return many;
}

void GraphThreadChoice::record(uint64_t kind, int32_t threads, int64_t us, double work, int64_t cpu_us) {
  if (us < 0 || !(work > 0.0)) return;
  Kind& k = slot(kind);
  const int i = threads > 1 ? 1 : 0;
  const double sample = (static_cast<double>(us) + 0.5) / work;
  double& mean = k.us_per_work[i];
  const double other = k.us_per_work[1 - i];
  if (k.samples[i]++ == 0 || (k.probing && sample < mean)) {
    // A first time, or a try faster than before (the machine changed).
    mean = sample;
  } else {
    mean = 0.5 * (mean + sample);
  }
  if (i == 1) {
    k.many_threads = threads;
    k.last_many = sample;
    k.best_many = k.samples[1] == 1 ? sample : std::min(k.best_many, sample);
    if (cpu_us >= 0) {
      k.window_cpu_us += cpu_us;
      k.window_thread_us += us * threads;
      if (k.window_thread_us >= kShareWindowUs * threads) {
        // A share of exactly 0 would read as none yet.
        k.last_share = std::max(cpu_share(k.window_cpu_us, k.window_thread_us, 1), 1e-6);
        k.window_cpu_us = k.window_thread_us = 0;
      }
    }
  }
  if (k.probing && k.samples[1 - i] > 0) {
    // The next try of the count that lost comes once the runs of the winner
    // since have taken so long that what a run of the loser costs beyond
    // one of the winner is kProbeBudget of their time; a try that did not
    // pay also comes back twice as late as the last one.
    const bool lost = sample > other;
    const double winner = std::min(sample, other);
    const double paid_for = winner > 0.0 ? std::abs(sample - other) / (kProbeBudget * winner) : 0.0;
    const double gap = std::max(std::ceil(paid_for), lost ? 2.0 * k.probe_every : double{kProbeEvery});
    k.probe_every = static_cast<int32_t>(std::min(gap, static_cast<double>(kProbeEveryAtMost)));
    // Many lost: a try at once after none was free is allowed again, unless
    // this was such a try.
    if (lost == (i == 1) && !k.probing_at_once) k.none_free_armed = true;
  }
  if (k.probing) k.probing = k.probing_at_once = false;
}

double GraphThreadChoice::us_per_work(uint64_t kind, int i) const {
  const Kind* k = find(kind);
  return k != nullptr && (i == 0 || i == 1) ? k->us_per_work[i] : 0.0;
}

double GraphThreadChoice::many_share(uint64_t kind) const {
  const Kind* k = find(kind);
  return k != nullptr ? k->last_share : 0.0;
}

}  // namespace orlay
