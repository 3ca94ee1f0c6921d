/*
 * Samples the windowed sinc at evenly spaced points and hands out one shared table, which the
 * resampler reads with linear interpolation.
 */
#include "resample/kernel_table.h"

#include <cmath>
#include <numbers>

namespace ql::engine::resample {

namespace {

double sinc_or_one(double u) {
  // At 0 the quotient would be 0/0, so its limit 1 is returned.
  if (std::fabs(u) < 1e-12) return 1.0;
  const double pu = std::numbers::pi * u;
  return std::sin(pu) / pu;
}

KernelTable build_table() {
  KernelTable table{};
  for (size_t i = 0; i < kKernelTableSize; ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(kEntriesPerUnit);
    table[i] = x < kLobes ? static_cast<float>(sinc_or_one(x) * sinc_or_one(x / kLobes)) : 0.0f;
  }
  return table;
}

}  // namespace

const KernelTable& kernel_table() {
  // A function-local static: its construction is thread-safe and happens once.
  static const KernelTable table = build_table();
  return table;
}

}  // namespace ql::engine::resample
