// Kaldi-style log filterbank energies with low-frame-rate (LFR) stacking and an
// optional per-dimension affine normalisation (CMVN). Frames lie inside the
// input (no padding); Hamming window, fixed pre-emphasis 0.97, no dither.
// Immutable after construction; long inputs may spread over the front ends'
// persistent workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frontend/fft.h"
#include "frontend/frontend_config.h"

namespace orlay {

// Mel bank with edges equally spaced on the Kaldi mel scale 1127 ln(1 + f/700)
// and triangles linear in Hz: n_mels rows of fft_size/2 + 1 weights,
// mel-major. A high frequency <= 0 means half the sample rate.
std::vector<float> build_mel_filterbank_kaldi(int32_t sample_rate, int32_t fft_size, int32_t n_mels, float low_hz,
                                              float high_hz);

class KaldiFbank {
 public:
  // A configuration that fails check_kaldi_fbank_config builds nothing; such
  // an instance answers every compute with 0 rows.
  explicit KaldiFbank(KaldiFbankConfig config);

  // Stacked (and normalised) features of `n_samples` samples: returns the row
  // count R and fills `out` with R x out_dim values, row-major. A null input
  // or fewer samples than one frame empty `out` and return 0. n_threads as
  // MelFrontend::compute takes it (one worker below 1000 frames); the result
  // does not depend on it.
  int32_t compute(const float* samples, size_t n_samples, std::vector<float>& out, int32_t n_threads = 1) const;

  // The same features through fft_radix2 in double precision and the full mel
  // rows: the check of compute, which runs a planned real transform in f32
  // and only the non-zero span of each mel row.
  int32_t compute_reference(const float* samples, size_t n_samples, std::vector<float>& out) const;

  bool valid() const { return valid_; }
  const KaldiFbankConfig& config() const { return config_; }
  int32_t fft_size() const { return fft_size_; }
  const std::vector<float>& mel_bank() const { return mel_bank_; }
  const std::vector<float>& window() const { return window_; }

 private:
  KaldiFbankConfig config_;
  bool valid_ = false;
  int32_t fft_size_ = 1;
  std::vector<float> mel_bank_;
  std::vector<float> window_;
  RealFftPlan plan_;
  std::vector<int32_t> band_start_;  // per mel row: first non-zero bin
  std::vector<int32_t> band_end_;    // per mel row: last non-zero bin + 1

  // Log mel energies of `frames` frames into energies (frames x n_mels).
  void reference_frames(const float* samples, size_t frames, float* energies) const;
  // Frames [first, first + count) of the planned path; x and scratch are
  // fft_size and plan_.scratch_size() floats, power n/2 + 1.
  void planned_frames(const float* samples, size_t first, size_t count, float* energies, float* x, float* scratch,
                      float* power) const;
  int32_t compute_with(const float* samples, size_t n_samples, std::vector<float>& out, bool reference,
                       int32_t n_threads) const;
};

}  // namespace orlay
