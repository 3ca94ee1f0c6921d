// The transforms of the front ends: an in-place radix-2 FFT in double precision,
// and a recursive mixed transform in single precision for lengths that are not
// powers of two (halving while even, direct transforms for the odd factor).
#pragma once

#include <cstdint>

namespace orlay {

// In-place forward FFT of n complex values stored as interleaved (re, im)
// pairs. n must be a power of two (1 included).
void fft_radix2(double* data, int32_t n);

// Forward transform of n real values into n complex (re, im) pairs in `out`.
// cos_table[i] / sin_table[i] hold cos / sin of 2*pi*i/table_len, and n must
// divide table_len. `in` needs room for 2*n values and `out` for 8*n values:
// the upper parts serve as scratch for the recursion.
void fft_recursive(float* in, int32_t n, const float* cos_table, const float* sin_table,
                   int32_t table_len, float* out);

// Direct transform with the same arguments; fft_recursive uses it for odd n.
void dft_naive(const float* in, int32_t n, const float* cos_table, const float* sin_table,
               int32_t table_len, float* out);

}  // namespace orlay
