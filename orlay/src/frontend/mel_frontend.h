// Log-mel front end: mono f32 PCM in, a mel-major matrix of log-mel features
// out. Built once per model load from a MelFrontendConfig and immutable
// afterwards, so one instance serves any number of concurrent compute calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frontend/fft.h"
#include "frontend/frontend_config.h"
#include "orlay/orlay.h"

namespace orlay {

// Slaney mel scale with Slaney area normalisation: n_mels rows of
// n_fft/2 + 1 weights, mel-major.
void build_mel_filterbank_slaney(int32_t sample_rate, int32_t n_fft, int32_t n_mels, double f_min, double f_max,
                                 std::vector<float>& out);

class MelFrontend {
 public:
  // A configuration that fails check_mel_frontend_config builds nothing; such
  // an instance answers every compute with ORLAY_ERR_INVALID_ARGUMENT.
  explicit MelFrontend(MelFrontendConfig config);

  // Log-mel features of `n_samples` samples. On ORLAY_OK `out` holds
  // n_mels_out x n_frames_out values, mel-major (mel m, frame t at
  // m * n_frames_out + t). n_threads < 1 picks the processor count, at most 8.
  // n_keep_frames > 0 sets the frame count of "per_utterance" and "global".
  // On ORLAY_ERR_INVALID_ARGUMENT `out` and the counts are left untouched. A
  // worker's exception (allocation failure) is rethrown after every thread has
  // joined.
  orlay_status compute(const float* samples, size_t n_samples, std::vector<float>& out, int32_t& n_mels_out,
                       int32_t& n_frames_out, int32_t n_threads, int32_t n_keep_frames = 0) const;

  // The same features through the plain transforms (fft_radix2 for powers of
  // two, fft_recursive otherwise), one frame at a time: the check of compute,
  // which takes a planned real transform whenever the size allows one.
  orlay_status compute_reference(const float* samples, size_t n_samples, std::vector<float>& out, int32_t& n_mels_out,
                                 int32_t& n_frames_out, int32_t n_threads, int32_t n_keep_frames = 0) const;

  bool valid() const { return valid_; }
  // True when compute runs the planned transform.
  bool planned() const { return plan_.valid(); }
  const MelFrontendConfig& config() const { return config_; }
  int32_t n_bins() const { return n_bins_; }
  const std::vector<double>& window_coeffs() const { return window_coeffs_; }
  const std::vector<float>& filterbank() const { return filterbank_; }
  const std::vector<int32_t>& band_start() const { return band_start_; }
  const std::vector<int32_t>& band_end() const { return band_end_; }

 private:
  MelFrontendConfig config_;
  bool valid_ = false;
  int32_t n_bins_ = 0;
  std::vector<double> window_coeffs_;  // n_fft entries, the window placed in the frame
  std::vector<float> filterbank_;      // mel-major, n_bins_ per row
  std::vector<int32_t> band_start_;    // per row: first non-zero bin, rounded down to 4
  std::vector<int32_t> band_end_;      // per row: last non-zero bin + 1
  std::vector<float> cos_table_;       // n_fft entries when n_fft is not a power of two
  std::vector<float> sin_table_;
  RealFftPlan plan_;             // valid when n_fft / 2 has only small prime factors
  std::vector<float> window_f_;  // window_coeffs_ in f32, for the planned path

  orlay_status compute_planned(const float* samples, size_t n_samples, std::vector<float>& logmel, int32_t n_frames,
                               int32_t n_keep, int32_t n_workers) const;
  orlay_status compute_with(const float* samples, size_t n_samples, std::vector<float>& out, int32_t& n_mels_out,
                            int32_t& n_frames_out, int32_t n_threads, int32_t n_keep_frames, bool reference) const;
};

// Worker count of one compute call: n_threads, or when below 1 the processor
// count capped at 8; one worker below 1000 frames.
int32_t mel_worker_count(int32_t n_threads, int32_t n_frames, int32_t cpu_count);

}  // namespace orlay
