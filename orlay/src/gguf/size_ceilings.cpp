/*
 * Computes derived sizes with saturation and compares sizes with their ceilings in list order; a
 * size equal to its ceiling passes.
 */
#include "gguf/size_ceilings.h"

#include <cstdint>

#include "core/log.h"

namespace orlay {

int64_t size_product(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (const int64_t f : factors) {
    // Factors are taken in order, so two factors of 2^40 give INT64_MAX even when a zero follows
    // them.
    if (f <= 0) return 0;
    if (__builtin_mul_overflow(product, f, &product)) return INT64_MAX;
  }
  return product;
}

orlay_status check_ceilings(std::initializer_list<SizeCeiling> sizes, const char* who) {
  for (const SizeCeiling& s : sizes) {
    if (s.value > s.ceiling) {
      engine_log(ORLAY_LOG_ERROR, "%s: %s (%lld) exceeds the engine's limit of %lld", who, s.what,
                 static_cast<long long>(s.value), static_cast<long long>(s.ceiling));
      return ORLAY_ERR_GGUF_LOAD;
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay
