/*
 * Turns audio frames into spectra, band energies and logarithms. The plain transforms, an in-place
 * radix-2 one and a recursive one that ends in a direct DFT, work from their arguments alone.
 * RealFftPlan computes its factors once in the constructor; each call then packs n real samples
 * into n/2 complex ones, runs the stages back and forth between two parts of the caller's scratch,
 * and separates the result into n/2 + 1 bins. The power, band and log loops pick the AVX2 or the
 * baseline build at run time, and those on Lanes treat kLanes frames at once, interleaved by bin.
 */
#include "frontend/fft.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace orlay {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

// Transforms n complex values in place, stored as re, im pairs, so `data` holds 2n doubles. n must
// be a power of two. The sign is that of the forward transform and nothing is scaled; a length of
// 1 is its own transform.
void fft_radix2(double* data, int32_t n) {
  if (n < 2) return;
  // Bit-reversal permutation.
  for (int32_t i = 1, j = 0; i < n; ++i) {
    // Adds one to j from the top bit downwards, so j stays the bit reversal of i. For n = 8 it
    // runs 4, 2, 6, 1, 5, 3, 7.
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is met twice, and swapping on both visits would undo the exchange.
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
  // When a pass begins, each block of len / 2 already holds its own transform; the pass joins
  // neighbours into blocks of len.
  for (int32_t len = 2; len <= n; len <<= 1) {
    const double wlen_re = std::cos(-kTwoPi / len);
    const double wlen_im = std::sin(-kTwoPi / len);
    const int32_t half = len / 2;
    for (int32_t start = 0; start < n; start += len) {
      double w_re = 1.0;
      double w_im = 0.0;
      for (int32_t j = 0; j < half; ++j) {
        double* a = data + 2 * (start + j);
        double* b = data + 2 * (start + j + half);
        const double v_re = b[0] * w_re - b[1] * w_im;
        const double v_im = b[0] * w_im + b[1] * w_re;
        const double u_re = a[0];
        const double u_im = a[1];
        a[0] = u_re + v_re;
        a[1] = u_im + v_im;
        b[0] = u_re - v_re;
        b[1] = u_im - v_im;
        // The factor advances by one rotation per step. The new real part waits in next_re because
        // the imaginary part still needs the old one.
        const double next_re = w_re * wlen_re - w_im * wlen_im;
        w_im = w_re * wlen_im + w_im * wlen_re;
        w_re = next_re;
      }
    }
  }
}

// Direct sum in n * n steps, used for odd lengths. The tables hold one full turn in table_len
// points, so table_len must be a multiple of n; with 400 points and n = 25 the step is 16. Writes
// n re, im pairs.
void dft_naive(const float* in, int32_t n, const float* cos_table, const float* sin_table,
               int32_t table_len, float* out) {
  const int64_t step = table_len / n;
  for (int64_t k = 0; k < n; ++k) {
    float re = 0.0f;
    float im = 0.0f;
    // idx runs through (k*j*step) mod table_len by steps, without a division
    // per term and without the 32-bit overflow of k*j*step for long lengths.
    const int64_t stride = (k * step) % table_len;
    int64_t idx = 0;
    for (int64_t j = 0; j < n; ++j) {
      re += in[j] * cos_table[idx];
      // The table holds positive sines, so the minus sign makes this the forward transform.
      im -= in[j] * sin_table[idx];
      idx += stride;
      // One subtraction is enough, as idx and stride are both below table_len before the addition.
      if (idx >= table_len) idx -= table_len;
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

// Both buffers need room beyond the data because each level puts its halves behind its own part.
// `in` takes n + n/2 + ... floats and `out` 3n per halving plus 2n for the last odd length. For n
// = 400, which halves down to 25, that is 775 and 2300 floats; 2n and 6n always suffice.
void fft_recursive(float* in, int32_t n, const float* cos_table, const float* sin_table,
                   int32_t table_len, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  // 400 halves to 25 and stops here. Length 1 is odd as well, so it has to be handled before this
  // test.
  if (n % 2 == 1) {
    dft_naive(in, n, cos_table, sin_table, table_len, out);
    return;
  }
  const int32_t half = n / 2;
  // The halves take turns in the scratch part of `in`; the input itself stays
  // in in[0, n). Their transforms land in the scratch part of `out`.
  float* scratch = in + n;
  float* even_fft = out + 2 * n;
  // The even half uses the floats from here on as its own scratch, so it must be finished before
  // the odd half writes its result.
  float* odd_fft = even_fft + n;
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i];
  fft_recursive(scratch, half, cos_table, sin_table, table_len, even_fft);
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  fft_recursive(scratch, half, cos_table, sin_table, table_len, odd_fft);

  // Entry k * step of the tables is the angle of k turns out of n, which again needs n to divide
  // table_len.
  const int32_t step = table_len / n;
  for (int32_t k = 0; k < half; ++k) {
    const int32_t idx = k * step;
    const float w_re = cos_table[idx];
    const float w_im = -sin_table[idx];
    const float o_re = odd_fft[2 * k];
    const float o_im = odd_fft[2 * k + 1];
    const float t_re = w_re * o_re - w_im * o_im;
    const float t_im = w_re * o_im + w_im * o_re;
    out[2 * k] = even_fft[2 * k] + t_re;
    out[2 * k + 1] = even_fft[2 * k + 1] + t_im;
    // Half a turn further the factor only changes sign, so one product serves both bins.
    out[2 * (k + half)] = even_fft[2 * k] - t_re;
    out[2 * (k + half) + 1] = even_fft[2 * k + 1] - t_im;
  }
}

}  // namespace orlay

namespace orlay {

namespace {

#define QL_FFT_INLINE [[gnu::always_inline]] inline

// The planned transform's loops are compiled twice: for the baseline ISA and
// for AVX2 with FMA, chosen once per process.
#if defined(__x86_64__) || defined(__i386__)
#define QL_FFT_WIDE __attribute__((target("avx2,fma")))
// Function-local statics are initialised once, even when several threads arrive together.
bool wide_isa() {
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return wide;
}
#else
#define QL_FFT_WIDE
bool wide_isa() { return false; }
#endif

// kLanes floats side by side, one frame's value in each (GCC's vector
// extension: one AVX register on the wide road, two SSE ones otherwise).
// Arrays of them lie in scratch aligned by lane_base; other memory is read
// and written through memcpy.
typedef float Lanes __attribute__((vector_size(sizeof(float) * RealFftPlan::kLanes)));

// Rounds the scratch address up to a Lanes boundary: with 32-byte Lanes, address 100 becomes 128.
// The caller's scratch therefore needs up to one Lanes of slack beyond the working size. A single
// frame works on plain floats and needs none.
template <int W>
float* lane_base(float* scratch) {
  if constexpr (W == 1) {
    return scratch;
  } else {
    constexpr uintptr_t kAlign = sizeof(Lanes);
    const uintptr_t at = reinterpret_cast<uintptr_t>(scratch);
    return reinterpret_cast<float*>((at + kAlign - 1) & ~(kAlign - 1));
  }
}

// The element type of W transforms side by side.
template <int W>
using Elem = std::conditional_t<W == 1, float, Lanes>;

// One radix-P butterfly: inputs at x[ia + j * sm], outputs at y[ob + k * s],
// output k > 0 times (wr[k], wi[k]). T is a float, or Lanes of as many
// transforms side by side, each lane computing what a float would.
template <int P, typename T>
QL_FFT_INLINE void butterfly(const T* __restrict xr, const T* __restrict xi, T* __restrict yr, T* __restrict yi,
                             size_t ia, size_t sm, size_t ob, size_t s, const float* wr, const float* wi) {
  // The trailing underscore is needed because `or` is an operator token in C++.
  T or_[P];
  T oi[P];
  if constexpr (P == 2) {
    or_[0] = xr[ia + 0 * sm] + xr[ia + 1 * sm];
    oi[0] = xi[ia + 0 * sm] + xi[ia + 1 * sm];
    or_[1] = xr[ia + 0 * sm] - xr[ia + 1 * sm];
    oi[1] = xi[ia + 0 * sm] - xi[ia + 1 * sm];
  } else if constexpr (P == 3) {
    // The sine of 120 degrees; its cosine, -0.5, appears in tr and ti. Multiplying by -i swaps the
    // parts, which is why the imaginary difference goes into the real output.
    constexpr float kS = 0.8660254037844386f;
    const T sr = xr[ia + 1 * sm] + xr[ia + 2 * sm];
    const T si = xi[ia + 1 * sm] + xi[ia + 2 * sm];
    const T dr = xr[ia + 1 * sm] - xr[ia + 2 * sm];
    const T di = xi[ia + 1 * sm] - xi[ia + 2 * sm];
    const T tr = xr[ia + 0 * sm] - 0.5f * sr;
    const T ti = xi[ia + 0 * sm] - 0.5f * si;
    or_[0] = xr[ia + 0 * sm] + sr;
    oi[0] = xi[ia + 0 * sm] + si;
    // -i * kS * d
    or_[1] = tr + kS * di;
    oi[1] = ti - kS * dr;
    or_[2] = tr - kS * di;
    oi[2] = ti + kS * dr;
  } else if constexpr (P == 4) {
    // The fourth roots of one are 1, -i, -1 and i, so this case needs no multiplication before the
    // twiddles.
    const T t0r = xr[ia + 0 * sm] + xr[ia + 2 * sm];
    const T t0i = xi[ia + 0 * sm] + xi[ia + 2 * sm];
    const T t1r = xr[ia + 0 * sm] - xr[ia + 2 * sm];
    const T t1i = xi[ia + 0 * sm] - xi[ia + 2 * sm];
    const T t2r = xr[ia + 1 * sm] + xr[ia + 3 * sm];
    const T t2i = xi[ia + 1 * sm] + xi[ia + 3 * sm];
    // -i * (a1 - a3)
    const T t3r = xi[ia + 1 * sm] - xi[ia + 3 * sm];
    const T t3i = xr[ia + 3 * sm] - xr[ia + 1 * sm];
    or_[0] = t0r + t2r;
    oi[0] = t0i + t2i;
    or_[2] = t0r - t2r;
    oi[2] = t0i - t2i;
    or_[1] = t1r + t3r;
    oi[1] = t1i + t3i;
    or_[3] = t1r - t3r;
    oi[3] = t1i - t3i;
  } else if constexpr (P == 5) {
    // Cosines and sines of 72 and 144 degrees. Inputs 1 and 4, and 2 and 3, have conjugate
    // factors, so their sums meet only the cosines and their differences only the sines.
    constexpr float c1 = 0.30901699437494745f;
    constexpr float c2 = -0.8090169943749473f;
    constexpr float s1 = 0.9510565162951535f;
    constexpr float s2 = 0.5877852522924732f;
    const T s1r = xr[ia + 1 * sm] + xr[ia + 4 * sm];
    const T s1i = xi[ia + 1 * sm] + xi[ia + 4 * sm];
    const T d1r = xr[ia + 1 * sm] - xr[ia + 4 * sm];
    const T d1i = xi[ia + 1 * sm] - xi[ia + 4 * sm];
    const T s2r = xr[ia + 2 * sm] + xr[ia + 3 * sm];
    const T s2i = xi[ia + 2 * sm] + xi[ia + 3 * sm];
    const T d2r = xr[ia + 2 * sm] - xr[ia + 3 * sm];
    const T d2i = xi[ia + 2 * sm] - xi[ia + 3 * sm];
    or_[0] = xr[ia + 0 * sm] + s1r + s2r;
    oi[0] = xi[ia + 0 * sm] + s1i + s2i;
    const T t1r = xr[ia + 0 * sm] + c1 * s1r + c2 * s2r;
    const T t1i = xi[ia + 0 * sm] + c1 * s1i + c2 * s2i;
    const T t2r = xr[ia + 0 * sm] + c2 * s1r + c1 * s2r;
    const T t2i = xi[ia + 0 * sm] + c2 * s1i + c1 * s2i;
    // u1 = -i (s1 d1 + s2 d2), u2 = -i (s2 d1 - s1 d2)
    const T v1r = s1 * d1r + s2 * d2r;
    const T v1i = s1 * d1i + s2 * d2i;
    const T v2r = s2 * d1r - s1 * d2r;
    const T v2i = s2 * d1i - s1 * d2i;
    or_[1] = t1r + v1i;
    oi[1] = t1i - v1r;
    or_[4] = t1r - v1i;
    oi[4] = t1i + v1r;
    or_[2] = t2r + v2i;
    oi[2] = t2i - v2r;
    or_[3] = t2r - v2i;
    oi[3] = t2i + v2r;
  }
  // Output 0 has the factor 1 and is stored as it is, so wr[0] and wi[0] are never read.
  yr[ob] = or_[0];
  yi[ob] = oi[0];
  for (int k = 1; k < P; ++k) {
    yr[ob + k * s] = or_[k] * wr[k] - oi[k] * wi[k];
    yi[ob + k * s] = or_[k] * wi[k] + oi[k] * wr[k];
  }
}

// One Stockham stage: x holds `s` interleaved sequences of length m * P; y
// receives each sequence's P-point butterflies, twiddled. With s = 1 (the
// first stage) the loop runs over q, otherwise over the contiguous r.
template <int P, typename T>
QL_FFT_INLINE void stage_fixed(const T* __restrict xr, const T* __restrict xi, T* __restrict yr, T* __restrict yi,
                               int32_t m, int32_t s, const float* twr, const float* twi) {
  const size_t sm = static_cast<size_t>(s) * m;
  if (s == 1) {
    for (int32_t q = 0; q < m; ++q) {
      float wr[P];
      float wi[P];
      wr[0] = 1.0f;
      wi[0] = 0.0f;
      for (int k = 1; k < P; ++k) {
        // Only P - 1 factors are stored per q, since that of k = 0 is 1. For P = 4, q = 2, k = 1
        // the index is 6.
        wr[k] = twr[static_cast<size_t>(q) * (P - 1) + (k - 1)];
        wi[k] = twi[static_cast<size_t>(q) * (P - 1) + (k - 1)];
      }
      butterfly<P>(xr, xi, yr, yi, static_cast<size_t>(q), sm, static_cast<size_t>(P) * q, 1, wr, wi);
    }
    return;
  }
  for (int32_t q = 0; q < m; ++q) {
    float wr[P];
    float wi[P];
    wr[0] = 1.0f;
    wi[0] = 0.0f;
    for (int k = 1; k < P; ++k) {
      wr[k] = twr[static_cast<size_t>(q) * (P - 1) + (k - 1)];
      wi[k] = twi[static_cast<size_t>(q) * (P - 1) + (k - 1)];
    }
    const size_t a = static_cast<size_t>(s) * q;
    const size_t b = static_cast<size_t>(s) * P * q;
    // The factors depend on q alone, so one set serves the whole run of s butterflies.
    for (int32_t r = 0; r < s; ++r) {
      butterfly<P>(xr, xi, yr, yi, a + r, sm, b + r, static_cast<size_t>(s), wr, wi);
    }
  }
}

// Does a stage of any radix by direct summation, p * p products per butterfly; run sends it the
// radices without a butterfly of their own. The sums have room for kRealFftMaxRadix outputs, a
// bound the constructor keeps by refusing larger prime factors.
template <typename T>
void stage_generic(const T* xr, const T* xi, T* yr, T* yi, int32_t p, int32_t m, int32_t s, const float* twr,
                   const float* twi, const float* rootr, const float* rooti) {
  T sumr[kRealFftMaxRadix];
  T sumi[kRealFftMaxRadix];
  for (int32_t q = 0; q < m; ++q) {
    for (int32_t r = 0; r < s; ++r) {
      for (int32_t k = 0; k < p; ++k) {
        T accr = T{};
        T acci = T{};
        // Follows j * k modulo p by steps; k is below p, so one subtraction brings it back into
        // range.
        int32_t idx = 0;
        for (int32_t j = 0; j < p; ++j) {
          const size_t at = static_cast<size_t>(s) * (q + static_cast<size_t>(m) * j) + r;
          accr += xr[at] * rootr[idx] - xi[at] * rooti[idx];
          acci += xr[at] * rooti[idx] + xi[at] * rootr[idx];
          idx += k;
          if (idx >= p) idx -= p;
        }
        sumr[k] = accr;
        sumi[k] = acci;
      }
      for (int32_t k = 0; k < p; ++k) {
        float wr = 1.0f;
        float wi = 0.0f;
        if (k > 0) {
          wr = twr[static_cast<size_t>(q) * (p - 1) + (k - 1)];
          wi = twi[static_cast<size_t>(q) * (p - 1) + (k - 1)];
        }
        const size_t at = static_cast<size_t>(s) * (static_cast<size_t>(p) * q + k) + r;
        yr[at] = sumr[k] * wr - sumi[k] * wi;
        yi[at] = sumr[k] * wi + sumi[k] * wr;
      }
    }
  }
}

}  // namespace

// Splits n / 2 into radices and tabulates the factors of each stage. An odd length, one below 2 or
// one with a prime factor above kRealFftMaxRadix returns early. n_ and half_ are assigned last, so
// such a plan keeps their defaults.
RealFftPlan::RealFftPlan(int32_t n) {
  if (n < 2 || n % 2 != 0) return;
  const int32_t half = n / 2;
  std::vector<int32_t> radices;
  int32_t rest = half;
  // Fours are taken first, so at most one 2 is left over. For n = 400 the half length 200 gives 4,
  // 2, 5, 5.
  while (rest % 4 == 0) {
    radices.push_back(4);
    rest /= 4;
  }
  while (rest % 2 == 0) {
    radices.push_back(2);
    rest /= 2;
  }
  // Trying every odd p is enough: composites such as 9 can no longer divide, because their prime
  // factors have already been taken out.
  for (int32_t p = 3; rest > 1; p += 2) {
    if (p > kRealFftMaxRadix) return;
    while (rest % p == 0) {
      radices.push_back(p);
      rest /= p;
    }
  }
  int32_t length = half;
  int32_t stride = 1;
  for (int32_t p : radices) {
    Stage st;
    st.radix = p;
    st.m = length / p;
    st.stride = stride;
    st.twiddle = tw_re_.size();
    for (int32_t q = 0; q < st.m; ++q) {
      for (int32_t k = 1; k < p; ++k) {
        // Each angle is computed afresh in double and rounded once, so no error builds up along
        // the table.
        const double a = -kTwoPi * static_cast<double>(q) * k / length;
        tw_re_.push_back(static_cast<float>(std::cos(a)));
        tw_im_.push_back(static_cast<float>(std::sin(a)));
      }
    }
    st.roots = roots_re_.size();
    // Radices up to 5 have their roots written into butterfly; only larger ones read this table.
    if (p > 5) {
      for (int32_t j = 0; j < p; ++j) {
        const double a = -kTwoPi * j / p;
        roots_re_.push_back(static_cast<float>(std::cos(a)));
        roots_im_.push_back(static_cast<float>(std::sin(a)));
      }
    }
    stages_.push_back(st);
    // The next stage works on shorter sequences, more of them interleaved. For 200 the (radix, m,
    // stride) triples are (4, 50, 1), (2, 25, 4), (5, 5, 8) and (5, 1, 40), each with the product
    // 200.
    length = st.m;
    stride *= p;
  }
  split_re_.resize(static_cast<size_t>(half) + 1);
  split_im_.resize(static_cast<size_t>(half) + 1);
  // One full-length factor per bin, for separating the packed transform into that of the real
  // input.
  for (int32_t k = 0; k <= half; ++k) {
    const double a = -kTwoPi * k / n;
    split_re_[k] = static_cast<float>(std::cos(a));
    split_im_[k] = static_cast<float>(std::sin(a));
  }
  n_ = n;
  half_ = half;
}

// Packs the real samples as complex ones, even positions as real parts and odd ones as imaginary
// parts, which halves the transform length. With several lanes, lane l holds frame l. A null
// window leaves the samples unweighted.
template <int W>
QL_FFT_INLINE void RealFftPlan::load(const float* const* x, const float* window, float* scratch) const {
  using T = Elem<W>;
  T* re = reinterpret_cast<T*>(scratch);
  T* im = re + half_;
  for (int32_t j = 0; j < half_; ++j) {
    T even;
    T odd;
    if constexpr (W == 1) {
      even = x[0][2 * j];
      odd = x[0][2 * j + 1];
    } else {
      for (int l = 0; l < W; ++l) {
        even[l] = x[l][2 * j];
        odd[l] = x[l][2 * j + 1];
      }
    }
    if (window != nullptr) {
      even = even * window[2 * j];
      odd = odd * window[2 * j + 1];
    }
    re[j] = even;
    im[j] = odd;
  }
}

// Runs the stages and returns where the result lies: real parts first, imaginary parts half_
// elements later. An odd number of stages ends in the second part of the scratch and an even
// number in the first, so callers must use the returned pointer.
template <int W>
QL_FFT_INLINE const float* RealFftPlan::run(float* scratch) const {
  using T = Elem<W>;
  T* x = reinterpret_cast<T*>(scratch);
  // Input and output each take 2 * half_ elements, so the scratch holds 2n elements of W floats,
  // plus the slack for lane_base.
  T* y = x + 2 * static_cast<size_t>(half_);
  for (const Stage& st : stages_) {
    const float* twr = tw_re_.data() + st.twiddle;
    const float* twi = tw_im_.data() + st.twiddle;
    T* xr = x;
    T* xi = x + half_;
    T* yr = y;
    T* yi = y + half_;
    switch (st.radix) {
      case 2: stage_fixed<2>(xr, xi, yr, yi, st.m, st.stride, twr, twi); break;
      case 3: stage_fixed<3>(xr, xi, yr, yi, st.m, st.stride, twr, twi); break;
      case 4: stage_fixed<4>(xr, xi, yr, yi, st.m, st.stride, twr, twi); break;
      case 5: stage_fixed<5>(xr, xi, yr, yi, st.m, st.stride, twr, twi); break;
      default:
        stage_generic(xr, xi, yr, yi, st.radix, st.m, st.stride, twr, twi, roots_re_.data() + st.roots,
                      roots_im_.data() + st.roots);
        break;
    }
    std::swap(x, y);
  }
  return reinterpret_cast<const float*>(x);
}

// Writes half_ + 1 squared magnitudes per frame, bin k of lane l at k * W + l.
template <int W>
QL_FFT_INLINE void RealFftPlan::power_body(const float* const* x, const float* window, float* power_out,
                                           float* scratch) const {
  using T = Elem<W>;
  float* base = lane_base<W>(scratch);
  load<W>(x, window, base);
  const T* zr = reinterpret_cast<const T*>(run<W>(base));
  const T* zi = zr + half_;
  const auto put = [power_out](int32_t k, const T& v) {
    // Copied bytewise because the caller's output need not be aligned for Lanes.
    std::memcpy(power_out + static_cast<size_t>(k) * W, &v, sizeof v);
  };
  const float* wr = split_re_.data();
  const float* wi = split_im_.data();
  // The first and last bins are real and both come from Z[0]. For n = 2 and samples 3, 1, Z[0] is
  // 3 + i, the bins are 4 and 2, and the powers are 16 and 4.
  put(0, (zr[0] + zi[0]) * (zr[0] + zi[0]));
  put(half_, (zr[0] - zi[0]) * (zr[0] - zi[0]));
  for (int32_t k = 1; k < half_; ++k) {
    const int32_t j = half_ - k;
    // E = (Z[k] + conj Z[j]) / 2, O = (Z[k] - conj Z[j]) / 2, X = E - i W O.
    const T er = 0.5f * (zr[k] + zr[j]);
    const T ei = 0.5f * (zi[k] - zi[j]);
    const T or_ = 0.5f * (zr[k] - zr[j]);
    const T oi = 0.5f * (zi[k] + zi[j]);
    const T pr = wr[k] * or_ - wi[k] * oi;
    const T pi = wr[k] * oi + wi[k] * or_;
    // With P = W O, -i P has the real part pi and the imaginary part -pr.
    const T xr = er + pi;
    const T xi = ei - pr;
    put(k, xr * xr + xi * xi);
  }
}

// The body is forced inline, so it is compiled here with this function's AVX2 and FMA target. It
// may only be entered after wide_isa has said yes.
template <int W>
QL_FFT_WIDE void RealFftPlan::power_wide(const float* const* x, const float* window, float* power,
                                         float* scratch) const {
  power_body<W>(x, window, power, scratch);
}

template <int W>
void RealFftPlan::power_plain(const float* const* x, const float* window, float* power, float* scratch) const {
  power_body<W>(x, window, power, scratch);
}

void RealFftPlan::power_spectrum(const float* x, const float* window, float* power, float* scratch) const {
  const float* frames[1] = {x};
  if (wide_isa()) {
    power_wide<1>(frames, window, power, scratch);
  } else {
    power_plain<1>(frames, window, power, scratch);
  }
}

// Takes exactly kLanes frame pointers and reads through each of them, so a smaller group has to be
// filled up or go through power_spectrum.
void RealFftPlan::power_spectra(const float* const* x, const float* window, float* power, float* scratch) const {
  if (wide_isa()) {
    power_wide<kLanes>(x, window, power, scratch);
  } else {
    power_plain<kLanes>(x, window, power, scratch);
  }
}

// Gives the complex bins instead of their powers, n + 2 floats in all. The first and last bins
// have a zero imaginary part. It works on single floats, so the scratch needs no alignment.
void RealFftPlan::transform(const float* x, const float* window, float* out, float* scratch) const {
  const float* frames[1] = {x};
  load<1>(frames, window, scratch);
  const float* zr = run<1>(scratch);
  const float* zi = zr + half_;
  out[0] = zr[0] + zi[0];
  out[1] = 0.0f;
  out[2 * half_] = zr[0] - zi[0];
  out[2 * half_ + 1] = 0.0f;
  for (int32_t k = 1; k < half_; ++k) {
    const int32_t j = half_ - k;
    const float er = 0.5f * (zr[k] + zr[j]);
    const float ei = 0.5f * (zi[k] - zi[j]);
    const float or_ = 0.5f * (zr[k] - zr[j]);
    const float oi = 0.5f * (zi[k] + zi[j]);
    const float pr = split_re_[k] * or_ - split_im_[k] * oi;
    const float pi = split_re_[k] * oi + split_im_[k] * or_;
    out[2 * k] = er + pi;
    out[2 * k + 1] = ei - pr;
  }
}

namespace {

// Multiplies a filter bank with kLanes spectra in the layout power_spectra writes. Each row sums
// only bins start[m] up to but not including end[m], so weights outside that range are ignored,
// and an empty range gives 0.
QL_FFT_INLINE void band_body(const float* bank, int32_t n_bins, const int32_t* start, const int32_t* end,
                             int32_t rows, const float* power, float* out) {
  constexpr size_t W = RealFftPlan::kLanes;
  for (int32_t m = 0; m < rows; ++m) {
    const float* row = bank + static_cast<size_t>(m) * n_bins;
    Lanes sum = Lanes{};
    for (int32_t k = start[m]; k < end[m]; ++k) {
      Lanes p;
      std::memcpy(&p, power + static_cast<size_t>(k) * W, sizeof p);
      sum += row[k] * p;
    }
    std::memcpy(out + static_cast<size_t>(m) * W, &sum, sizeof sum);
  }
}

QL_FFT_WIDE void band_wide(const float* bank, int32_t n_bins, const int32_t* start, const int32_t* end, int32_t rows,
                           const float* power, float* out) {
  band_body(bank, n_bins, start, end, rows, power, out);
}

void band_plain(const float* bank, int32_t n_bins, const int32_t* start, const int32_t* end, int32_t rows,
                const float* power, float* out) {
  band_body(bank, n_bins, start, end, rows, power, out);
}

}  // namespace

void band_energies(const float* bank, int32_t n_bins, const int32_t* start, const int32_t* end, int32_t rows,
                   const float* power, float* out) {
  if (wide_isa()) {
    band_wide(bank, n_bins, start, end, rows, power, out);
  } else {
    band_plain(bank, n_bins, start, end, rows, power, out);
  }
}

namespace {

QL_FFT_INLINE void log_body(float* v, int32_t count) {
  constexpr float kLn2 = 0.6931471805599453f;
  int32_t normal = 1;
  // Zero, negative, subnormal, infinite and NaN values each fail one of the comparisons. A single
  // one sends the whole array through std::log, since the bit arithmetic below holds only for
  // positive normal numbers.
  for (int32_t i = 0; i < count; ++i) normal &= static_cast<int32_t>(v[i] >= FLT_MIN) & static_cast<int32_t>(v[i] <= FLT_MAX);
  if (normal == 0) {
    for (int32_t i = 0; i < count; ++i) v[i] = std::log(v[i]);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    // v = 2^e * m with m in [sqrt(1/2), sqrt(2)): shift the bits by those of
    // sqrt(1/2) so that the exponent field holds e.
    const uint32_t shifted = std::bit_cast<uint32_t>(v[i]) - 0x3f3504f3u;
    // The shift keeps the sign, so values below sqrt(1/2) get a negative e. For v = 8 this gives e
    // = 3 and m = 1, hence 3 ln 2; for v = 0.5 it gives e = -1 and m = 1.
    const int32_t e = static_cast<int32_t>(shifted) >> 23;
    const float m = std::bit_cast<float>((shifted & 0x007fffffu) + 0x3f3504f3u);
    // ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
    const float f = m - 1.0f;
    const float s = f / (2.0f + f);
    const float s2 = s * s;
    // The coefficients are 2/3, 2/5, 2/7 and 2/9 of the series for 2 atanh(s). The first term left
    // out, 2/11 * s^11, stays below 1e-9 in this range.
    const float poly = s2 * (0.6666666666666666f + s2 * (0.4f + s2 * (0.2857142857142857f + s2 * 0.2222222222222222f)));
    v[i] = static_cast<float>(e) * kLn2 + (2.0f * s + s * poly);
  }
}

QL_FFT_WIDE void log_wide(float* v, int32_t count) { log_body(v, count); }
void log_plain(float* v, int32_t count) { log_body(v, count); }

}  // namespace

// Replaces each value by its natural logarithm; a count of 0 touches nothing.
void log_in_place(float* v, int32_t count) {
  if (wide_isa()) {
    log_wide(v, count);
  } else {
    log_plain(v, count);
  }
}

}  // namespace orlay
