#include "frontend/fft.h"

#include <cmath>
#include <utility>

namespace orlay {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

void fft_radix2(double* data, int32_t n) {
  if (n < 2) return;
  // Bit-reversal permutation.
  for (int32_t i = 1, j = 0; i < n; ++i) {
    int32_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(data[2 * i], data[2 * j]);
      std::swap(data[2 * i + 1], data[2 * j + 1]);
    }
  }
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
        const double next_re = w_re * wlen_re - w_im * wlen_im;
        w_im = w_re * wlen_im + w_im * wlen_re;
        w_re = next_re;
      }
    }
  }
}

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
      im -= in[j] * sin_table[idx];
      idx += stride;
      if (idx >= table_len) idx -= table_len;
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

void fft_recursive(float* in, int32_t n, const float* cos_table, const float* sin_table,
                   int32_t table_len, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  if (n % 2 == 1) {
    dft_naive(in, n, cos_table, sin_table, table_len, out);
    return;
  }
  const int32_t half = n / 2;
  // The halves take turns in the scratch part of `in`; the input itself stays
  // in in[0, n). Their transforms land in the scratch part of `out`.
  float* scratch = in + n;
  float* even_fft = out + 2 * n;
  float* odd_fft = even_fft + n;
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i];
  fft_recursive(scratch, half, cos_table, sin_table, table_len, even_fft);
  for (int32_t i = 0; i < half; ++i) scratch[i] = in[2 * i + 1];
  fft_recursive(scratch, half, cos_table, sin_table, table_len, odd_fft);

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
    out[2 * (k + half)] = even_fft[2 * k] - t_re;
    out[2 * (k + half) + 1] = even_fft[2 * k + 1] - t_im;
  }
}

}  // namespace orlay
