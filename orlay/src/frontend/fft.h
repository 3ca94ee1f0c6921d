// The transforms of the front ends: an in-place radix-2 FFT in double precision,
// and a recursive mixed transform in single precision for lengths that are not
// powers of two (halving while even, direct transforms for the odd factor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// A planned transform of n real values (n even) for the compute paths: a
// Stockham mixed-radix complex FFT of n/2 points (radices 4, 2, 3, 5 and small
// odd primes) on the even/odd samples packed as complex values, then the split
// into the n/2 + 1 bins. Twiddles are computed once here; a transform allocates
// nothing. Sizes whose half has a prime factor above kRealFftMaxRadix give an
// invalid plan.
inline constexpr int32_t kRealFftMaxRadix = 31;

class RealFftPlan {
 public:
  RealFftPlan() = default;
  explicit RealFftPlan(int32_t n);

  bool valid() const { return n_ > 0; }
  int32_t size() const { return n_; }
  // Floats of scratch one transform needs.
  size_t scratch_size() const { return 4 * static_cast<size_t>(n_ / 2); }

  // power[k] = |X[k]|^2 for k in [0, n/2], X the transform of x[i] * window[i]
  // (window may be null). `scratch` holds scratch_size() floats.
  void power_spectrum(const float* x, const float* window, float* power, float* scratch) const;
  // The same transform, X[k] as (re, im) pairs in `out` (n + 2 floats).
  void transform(const float* x, const float* window, float* out, float* scratch) const;

  // Frames of power_spectra, transformed side by side (one per vector lane).
  static constexpr int32_t kLanes = 8;
  size_t lanes_scratch_size() const { return (scratch_size() + 1) * kLanes; }
  // power[k * kLanes + l] = |X_l[k]|^2 for k in [0, n/2], X_l the transform
  // of x[l][i] * window[i], for the kLanes frames x[l]: each lane does the
  // arithmetic of power_spectrum. `scratch` holds lanes_scratch_size() floats.
  void power_spectra(const float* const* x, const float* window, float* power, float* scratch) const;

 private:
  struct Stage {
    int32_t radix = 0;
    int32_t m = 0;       // butterflies per sequence: length / radix
    int32_t stride = 0;  // sequences interleaved at this stage
    size_t twiddle = 0;  // offset into tw_re_ / tw_im_: m * (radix - 1) entries
    size_t roots = 0;    // offset into roots_re_ / roots_im_: radix entries (odd radices above 5)
  };
  // W transforms side by side: element i of lane l at i * W + l.
  // Runs the stages on re/im in place (with the other half of scratch); returns
  // the buffer holding Z.
  template <int W>
  const float* run(float* scratch) const;
  template <int W>
  void load(const float* const* x, const float* window, float* scratch) const;
  template <int W>
  void power_body(const float* const* x, const float* window, float* power, float* scratch) const;
  template <int W>
  void power_wide(const float* const* x, const float* window, float* power, float* scratch) const;
  template <int W>
  void power_plain(const float* const* x, const float* window, float* power, float* scratch) const;

  int32_t n_ = 0;
  int32_t half_ = 0;
  std::vector<Stage> stages_;
  std::vector<float> tw_re_, tw_im_;
  std::vector<float> roots_re_, roots_im_;
  std::vector<float> split_re_, split_im_;  // exp(-2 pi i k / n), k in [0, n/2]
};

// Band energies of kLanes power spectra side by side (power_spectra's
// layout): out[m * kLanes + l] = the sum over k in [start[m], end[m]), in
// order of k, of bank[m * n_bins + k] * power[k * kLanes + l], for each of
// `rows` bands.
void band_energies(const float* bank, int32_t n_bins, const int32_t* start, const int32_t* end, int32_t rows,
                   const float* power, float* out);

// Natural logarithm of each v[i] in place: a polynomial that vectorises, within
// a few units in the last place of std::log for normal positive values; other
// values go through std::log.
void log_in_place(float* v, int32_t count);

}  // namespace orlay
