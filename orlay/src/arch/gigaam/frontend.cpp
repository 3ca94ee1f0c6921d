// The gigaam log-mel front end: plain framing, the file's window and
// filterbank, a recursive radix-2 FFT (direct DFT for odd lengths), frames
// interleaved over workers, ln of the clamped mel energies.
#include <algorithm>
#include <cmath>

#include "arch/gigaam/gigaam.h"
#include "threads/parallel_for.h"

namespace orlay::gigaam {

// The window and filterbank are cut or zero-padded to the sizes the hyper-parameters imply, so
// compute_mel can index them without checks. An n_fft of 320 gives 161 bins.
void init_mel_config(GigaamMelConfig& cfg, const GigaamHparams& hp, const std::vector<float>& window,
                     const std::vector<float>& filterbank) {
  cfg.n_bins = hp.n_fft / 2 + 1;
  cfg.n_mels = hp.num_mels;
  cfg.n_fft = hp.n_fft;
  cfg.win_length = hp.win_length;
  cfg.hop_length = hp.hop_length;
  cfg.window.assign(static_cast<size_t>(std::max(hp.win_length, 0)), 0.0f);
  std::copy_n(window.begin(), std::min(window.size(), cfg.window.size()), cfg.window.begin());
  cfg.mel_filterbank.assign(static_cast<size_t>(std::max(cfg.n_bins, 0)) * static_cast<size_t>(std::max(hp.num_mels, 0)),
                            0.0f);
  std::copy_n(filterbank.begin(), std::min(filterbank.size(), cfg.mel_filterbank.size()), cfg.mel_filterbank.begin());
}

void fft(float* in, int32_t n, float* out) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  constexpr double kTwoPi = 6.283185307179586;
  // Halving stops at the first odd length, which is summed directly at quadratic cost: 320 halves
  // down to 5.
  if (n % 2 == 1) {
    for (int32_t k = 0; k < n; ++k) {
      double re = 0.0, im = 0.0;
      for (int32_t j = 0; j < n; ++j) {
        const double a = static_cast<double>(j) * (static_cast<double>(k) * -kTwoPi) / static_cast<double>(n);
        re += static_cast<double>(in[j]) * std::cos(a);
        im += static_cast<double>(in[j]) * std::sin(a);
      }
      out[2 * k] = static_cast<float>(re);
      out[2 * k + 1] = static_cast<float>(im);
    }
    return;
  }
  const int32_t half = n / 2;
  // The halves are gathered behind the n inputs, which stay intact for the second gathering.
  // Deeper levels need n/2 + n/4 + ... values, less than n in total.
  float* sub_in = in + n;
  float* even = out + 2 * static_cast<size_t>(n);
  float* odd = even + 2 * static_cast<size_t>(half);
  for (int32_t i = 0; i < half; ++i) sub_in[i] = in[2 * i];
  // The even transform uses the area where `odd` begins as its scratch, so it must finish before
  // the odd one is written. The odd transform leaves the even result alone.
  fft(sub_in, half, even);
  for (int32_t i = 0; i < half; ++i) sub_in[i] = in[2 * i + 1];
  fft(sub_in, half, odd);
  for (int32_t k = 0; k < half; ++k) {
    const double angle = -kTwoPi * static_cast<double>(k) / static_cast<double>(n);
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    const float ere = even[2 * k], eim = even[2 * k + 1];
    const float ore = odd[2 * k], oim = odd[2 * k + 1];
    // With W = c + i*s, bin k is even + W * odd and bin k + half is even - W * odd.
    out[2 * k] = ere + ore * c - oim * s;
    out[2 * k + 1] = eim + oim * c + ore * s;
    out[2 * (k + half)] = ere - ore * c + oim * s;
    out[2 * (k + half) + 1] = eim - oim * c - ore * s;
  }
}

// Zero or a negative n_threads picks a default of at most 8. The result never exceeds the frame
// count unless that is below 1.
int32_t mel_workers(int32_t n_threads, int32_t n_frames) {
  int32_t workers = n_threads > 0 ? n_threads : std::min(resolve_n_threads(8), 8);
  workers = std::min(workers, n_frames);
  return std::max(workers, 1);
}

int32_t compute_mel(const GigaamMelConfig& cfg, const float* samples, int32_t n_samples, std::vector<float>& out,
                    int32_t& n_frames, int32_t n_threads) {
  if (samples == nullptr || n_samples < cfg.win_length || cfg.hop_length < 1 || cfg.n_fft < cfg.win_length ||
      cfg.win_length < 1) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Only whole windows count and a shorter tail is dropped: 160000 samples with window 320 and hop
  // 160 give 159680 / 160 + 1 = 999 frames.
  const int32_t frames = (n_samples - cfg.win_length) / cfg.hop_length + 1;
  if (frames <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  n_frames = frames;
  const size_t bins = static_cast<size_t>(cfg.n_bins);
  const size_t n_fft = static_cast<size_t>(cfg.n_fft);
  out.assign(static_cast<size_t>(cfg.n_mels) * static_cast<size_t>(frames), 0.0f);
  std::vector<float> power(bins * static_cast<size_t>(frames), 0.0f);

  const int32_t workers = mel_workers(n_threads, frames);
  // Worker w takes frames w, w + workers and so on. Each has its own buffers and writes separate
  // rows of `power`, so no lock is needed.
  run_workers(workers, [&](int32_t w) {
    std::vector<float> input(2 * n_fft);
    // Room for 4 * n_fft complex values: the result plus the scratch that fft needs behind it.
    std::vector<float> spectrum(2 * 4 * n_fft);
    for (int32_t t = w; t < frames; t += workers) {
      std::fill_n(input.begin(), n_fft, 0.0f);
      const float* frame = samples + static_cast<size_t>(t) * static_cast<size_t>(cfg.hop_length);
      for (int32_t i = 0; i < cfg.win_length; ++i) input[static_cast<size_t>(i)] = cfg.window[static_cast<size_t>(i)] * frame[i];
      fft(input.data(), cfg.n_fft, spectrum.data());
      float* row = power.data() + static_cast<size_t>(t) * bins;
      for (size_t k = 0; k < bins; ++k) row[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    }
  });

  for (int32_t m = 0; m < cfg.n_mels; ++m) {
    const float* band = cfg.mel_filterbank.data() + static_cast<size_t>(m) * bins;
    for (int32_t t = 0; t < frames; ++t) {
      const float* row = power.data() + static_cast<size_t>(t) * bins;
      float sum = 0.0f;
      for (size_t k = 0; k < bins; ++k) sum += row[k] * band[k];
      // The lower clamp keeps silence finite, since zero energy becomes ln(1e-9), about -20.7.
      // Values are stored band after band, with time running fastest.
      out[static_cast<size_t>(m) * static_cast<size_t>(frames) + static_cast<size_t>(t)] =
          std::log(std::clamp(sum, 1e-9f, 1e9f));
    }
  }
  return ORLAY_OK;
}

}  // namespace orlay::gigaam
