// How busy the machine is, as the benchmarks report it, and a way to make a
// session see free processors whatever the system says.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "session/session_core.h"

namespace orlay_bench {

// The free-processor count QL_BENCH_FREE_PROCESSORS names; -1 when unset.
inline int32_t fixed_free_processors() {
  static const int32_t fixed = [] {
    const char* text = std::getenv("QL_BENCH_FREE_PROCESSORS");
    return text != nullptr && *text != '\0' ? static_cast<int32_t>(std::atoi(text)) : -1;
  }();
  return fixed;
}

// With QL_BENCH_FREE_PROCESSORS set, the session sees that many free
// processors whatever the system says (to time the many-thread road while
// other work runs, the benchmark under a real-time policy).
inline void fix_free_processors(orlay::SessionCore& s) {
  if (fixed_free_processors() >= 0) s.free_processors = fixed_free_processors;
}

// The one-minute load average; -1 when it cannot be read.
inline double load_average() {
  double load[1] = {0.0};
  return getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

}  // namespace orlay_bench
