#include "session/thread_choice.h"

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
  k.probing = false;
  const bool timed_both = k.samples[0] > 0 && k.samples[1] > 0;
  if (timed_both && k.us_per_work[0] < k.us_per_work[1]) {
    // One thread is faster: many are tried now and then, on free processors,
    // and at once when more are free than the last run of many had.
    if (many > 1 && (many > k.many_threads || ++k.since_probe >= k.probe_every)) {
      k.since_probe = 0;
      k.probing = true;
      return many;
    }
    return 1;
  }
  if (many == 1) return 1;
  const bool slowed = k.samples[1] > 0 && k.last_many > kSlowerThanBest * k.best_many;
  if (slowed && (k.samples[0] == 0 || ++k.since_probe >= k.probe_every)) {
    k.since_probe = 0;
    k.probing = true;
    return 1;
  }
  return many;
}

void GraphThreadChoice::record(uint64_t kind, int32_t threads, int64_t us, double work) {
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
  }
  if (k.probing) {
    // A try that did not pay comes back later; one that did, soon.
    const bool slower = k.samples[1 - i] > 0 && sample > other;
    k.probe_every = slower ? std::min(2 * k.probe_every, kProbeEveryAtMost) : kProbeEvery;
    k.probing = false;
  }
}

double GraphThreadChoice::us_per_work(uint64_t kind, int i) const {
  const Kind* k = find(kind);
  return k != nullptr && (i == 0 || i == 1) ? k->us_per_work[i] : 0.0;
}

}  // namespace orlay
