/*
 * Turns a stream of samples at one rate into samples at 16000 Hz by weighting the inputs around
 * each output position with the kernel table. Each call appends to the pending samples, emits
 * outputs while the right-hand taps are there, then drops what no later output can reach. base_
 * and out_count_ are absolute counts that tie the calls together, so one object must see a
 * stream's packets in order.
 */
#include "resample/resampler.h"

#include <algorithm>
#include <cmath>

#include "resample/kernel_table.h"

namespace ql::engine::resample {

namespace {

uint64_t ceil_to_u64(double v) {
  const double c = std::ceil(v);
  // The negated test also catches NaN; casting that, or a value of 2^64 or more, would be
  // undefined.
  if (!(c < 18446744073709551616.0)) return UINT64_MAX;
  return c <= 0 ? 0 : static_cast<uint64_t>(c);
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// center + 1 − half, or 0 when that would be negative.
uint64_t first_tap(uint64_t center, uint64_t half) {
  const uint64_t c1 = sat_add(center, 1);
  return c1 > half ? c1 - half : 0;
}

}  // namespace

// At 48000: cutoff 1/3 × 0.94 = 0.3133, half = ceil(12 / 0.3133) = 39. The initialisers rely on
// the members' declaration order.
Resampler::Resampler(uint32_t rate)
    : rate_(rate),
      cutoff_(std::min(static_cast<double>(kOutputRate) / static_cast<double>(std::max<uint32_t>(rate, 1)), 1.0) *
              0.94),
      half_(ceil_to_u64(kLobes / cutoff_)) {}

Resampler::Position Resampler::position() const {
  // The product can pass 64 bits, and the integer remainder keeps long streams free of drift. At
  // 44100, output 1 sits at 2 + 12100/16000 = 2.75625.
  const unsigned __int128 p = static_cast<unsigned __int128>(rate_) * out_count_;
  const unsigned __int128 q = p / kOutputRate;
  Position pos;
  pos.overflow = q > UINT64_MAX;
  pos.center = pos.overflow ? UINT64_MAX : static_cast<uint64_t>(q);
  pos.frac = static_cast<double>(static_cast<uint32_t>(p % kOutputRate)) / static_cast<double>(kOutputRate);
  return pos;
}

void Resampler::process(std::span<const float> input, std::vector<float>& output) {
  if (rate_ == kOutputRate) {
    output.insert(output.end(), input.begin(), input.end());
    base_ += input.size();
    out_count_ += input.size();
    return;
  }

  pending_.insert(pending_.end(), input.begin(), input.end());
  const uint64_t end = base_ + pending_.size();
  const KernelTable& table = kernel_table();
  const double scale = cutoff_ * static_cast<double>(kEntriesPerUnit);

  Position pos = position();
  // Every tap right of the position must have arrived: half + center < end.
  while (end > half_ && pos.center < end - half_) {
    const uint64_t first = std::max(first_tap(pos.center, half_), base_);
    const uint64_t last = std::min(sat_add(pos.center, half_), end - 1);
    double acc = 0.0;
    double wsum = 0.0;
    for (uint64_t i = first; i <= last; ++i) {
      // For taps right of the center the unsigned difference wraps, and the signed cast turns it
      // negative: center 5, i 7 gives -2.
      const double d = static_cast<double>(static_cast<int64_t>(pos.center - i)) + pos.frac;
      const double x = std::fabs(d) * scale;
      const auto k = static_cast<size_t>(x);
      double w = 0.0;
      if (k + 1 < kKernelTableSize) {
        const double t0 = table[k];
        w = t0 + (static_cast<double>(table[k + 1]) - t0) * (x - static_cast<double>(k));
      }
      acc += static_cast<double>(pending_[i - base_]) * w;
      wsum += w;
    }
    // Dividing by the weight sum keeps the gain at 1 even at the stream's start, where the left
    // taps do not exist.
    output.push_back(std::fabs(wsum) < 1e-9 ? 0.0f : static_cast<float>(acc / wsum));
    ++out_count_;
    pos = position();
  }

  if (pos.overflow) return;
  // At 48000, after a first packet of 480 the center is 441, so samples from 441 + 1 − 39 = 403 on
  // are kept, 77 in all.
  const uint64_t keep_from = first_tap(pos.center, half_);
  const uint64_t drop = std::min<uint64_t>(keep_from > base_ ? keep_from - base_ : 0, pending_.size());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(drop));
  base_ += drop;
}

}  // namespace ql::engine::resample
