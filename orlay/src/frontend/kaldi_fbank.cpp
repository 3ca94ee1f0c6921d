/*
 * Computes log mel energies in the Kaldi manner and optionally stacks and normalises them. The
 * constructor checks the configuration and prepares the filterbank, window, FFT plan and band
 * limits; the const compute methods then only read these. Both public entries go through
 * compute_with, which counts frames, fills one array of energies by the planned or the reference
 * path, and builds the output rows from it. Workers share that array without locking because each
 * part writes its own rows.
 */
#include "frontend/kaldi_fbank.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "frontend/fft.h"
#include "frontend/frame_workers.h"
#include "threads/parallel_for.h"

namespace orlay {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Bounds the logarithm for silent frames: ln(2^-23) is about -15.94, the lowest value a band can
// take before CMVN.
constexpr float kEnergyFloor = 1.1920928955078125e-07f;  // f32 machine epsilon
constexpr float kLowHz = 20.0f;
// Frames per part of the workers' hand-out, and stacked rows per part.
constexpr size_t kFramesPerPart = 64;
constexpr size_t kRowsPerPart = 16;

// edge_hz in the filterbank builder is the inverse of this formula, so the two must change
// together.
double kaldi_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

}  // namespace

std::vector<float> build_mel_filterbank_kaldi(int32_t sample_rate, int32_t fft_size, int32_t n_mels, float low_hz,
                                              float high_hz) {
  const int32_t n_bins = fft_size / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(n_mels) * n_bins, 0.0f);
  const double high = high_hz <= 0.0f ? static_cast<double>(sample_rate) * 0.5 : static_cast<double>(high_hz);
  const double low_mel = kaldi_mel(low_hz);
  const double high_mel = kaldi_mel(high);
  // n_mels triangles need n_mels + 2 edges, hence n_mels + 1 equal steps in mel; 80 bands use
  // edges 0 to 81.
  const double step = (high_mel - low_mel) / (n_mels + 1);
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  auto edge_hz = [&](int32_t j) { return 700.0 * (std::exp((low_mel + j * step) / 1127.0) - 1.0); };
  for (int32_t i = 0; i < n_mels; ++i) {
    // Neighbouring bands overlap by half: the centre of band i is the left edge of band i + 1.
    const double left = edge_hz(i);
    const double centre = edge_hz(i + 1);
    const double right = edge_hz(i + 2);
    for (int32_t k = 0; k < n_bins; ++k) {
      const double fk = bin_hz * k;
      // Strict bounds also protect the divisions below, since a bin above left and not above
      // centre proves that centre - left is positive. A band too narrow to contain a bin keeps a
      // row of zeros.
      if (!(fk > left && fk < right)) continue;
      const double w = fk <= centre ? (fk - left) / (centre - left) : (right - fk) / (right - centre);
      bank[static_cast<size_t>(i) * n_bins + k] = static_cast<float>(std::max(0.0, w));
    }
  }
  return bank;
}

KaldiFbank::KaldiFbank(KaldiFbankConfig config) : config_(std::move(config)) {
  std::string why;
  // A refused configuration leaves before valid_ is set at the end, and the reason is dropped;
  // compute_with tests that flag.
  if (!check_kaldi_fbank_config(config_, why)) return;
  while (fft_size_ < config_.frame_length) fft_size_ *= 2;
  // The high edge of 0 means sample_rate * 0.5, taken in f32.
  mel_bank_ = build_mel_filterbank_kaldi(config_.sample_rate, fft_size_, config_.n_mels, kLowHz,
                                         static_cast<float>(config_.sample_rate) * 0.5f);
  const int32_t n = config_.frame_length;
  window_.assign(static_cast<size_t>(n), 1.0f);
  // A one-sample window keeps its 1.0, as the formula would divide by n - 1 = 0.
  if (n > 1) {
    for (int32_t i = 0; i < n; ++i) {
      window_[i] = static_cast<float>(0.54 - 0.46 * std::cos((kTwoPi / (n - 1)) * i));
    }
  }
  plan_ = RealFftPlan(fft_size_);
  const int32_t n_bins = fft_size_ / 2 + 1;
  // Equal start and end mark an empty band, so a row without weights gives an empty loop in
  // planned_frames and ends at the energy floor.
  band_start_.assign(static_cast<size_t>(config_.n_mels), 0);
  band_end_.assign(static_cast<size_t>(config_.n_mels), 0);
  for (int32_t m = 0; m < config_.n_mels; ++m) {
    const float* row = mel_bank_.data() + static_cast<size_t>(m) * n_bins;
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t k = 0; k < n_bins; ++k) {
      if (row[k] != 0.0f) {
        if (first < 0) first = k;
        last = k;
      }
    }
    if (first >= 0) {
      band_start_[m] = first;
      // The end is exclusive: weights in bins 3 to 5 are stored as 3 and 6.
      band_end_[m] = last + 1;
    }
  }
  valid_ = true;
}

// The plain form of the calculation: a double-precision complex FFT and a sum over all bins. It
// also serves as the fallback when the FFT plan is not valid, so its steps must stay in line with
// planned_frames.
void KaldiFbank::reference_frames(const float* samples, size_t frames, float* energies) const {
  const size_t frame_len = static_cast<size_t>(config_.frame_length);
  const size_t shift = static_cast<size_t>(config_.frame_shift);
  const int32_t n_mels = config_.n_mels;
  const int32_t n_bins = fft_size_ / 2 + 1;
  const float gain = config_.upscale_samples ? 32768.0f : 1.0f;
  std::vector<double> fft_buf(static_cast<size_t>(2 * fft_size_));
  std::vector<float> x(frame_len);
  std::vector<float> power(static_cast<size_t>(n_bins));
  for (size_t t = 0; t < frames; ++t) {
    const float* src = samples + t * shift;
    float sum = 0.0f;
    for (size_t i = 0; i < frame_len; ++i) {
      x[i] = src[i] * gain;
      sum += x[i];
    }
    const float mean = sum / static_cast<float>(frame_len);
    for (size_t i = 0; i < frame_len; ++i) x[i] -= mean;
    // Runs from the end so that x[i - 1] is still the unfiltered sample. Stopping at 1 also keeps
    // the unsigned index from wrapping.
    for (size_t i = frame_len - 1; i >= 1; --i) x[i] -= 0.97f * x[i - 1];
    // The first sample has no predecessor and uses itself, x - 0.97 x; the factor is 1 - 0.97f in
    // f32.
    x[0] *= 0.029999971f;
    for (size_t i = 0; i < frame_len; ++i) x[i] *= window_[i];

    // The buffer holds interleaved real and imaginary parts and is overwritten by the transform,
    // so the imaginary parts and the padded tail must be cleared for every frame.
    std::fill(fft_buf.begin(), fft_buf.end(), 0.0);
    for (size_t i = 0; i < frame_len; ++i) fft_buf[2 * i] = x[i];
    fft_radix2(fft_buf.data(), fft_size_);
    for (int32_t k = 0; k < n_bins; ++k) {
      power[k] = static_cast<float>(fft_buf[2 * k] * fft_buf[2 * k] + fft_buf[2 * k + 1] * fft_buf[2 * k + 1]);
    }
    float* row_out = energies + t * static_cast<size_t>(n_mels);
    for (int32_t m = 0; m < n_mels; ++m) {
      const float* weights = mel_bank_.data() + static_cast<size_t>(m) * n_bins;
      float e = 0.0f;
      for (int32_t k = 0; k < n_bins; ++k) e += weights[k] * power[k];
      row_out[m] = std::log(std::max(kEnergyFloor, e));
    }
  }
}

// The caller provides x with fft_size_ floats, scratch with plan_.scratch_size() and power with
// fft_size_ / 2 + 1, not shared between threads. `energies` is the start of the whole array,
// indexed by the absolute frame number.
void KaldiFbank::planned_frames(const float* samples, size_t first, size_t count, float* energies, float* __restrict x,
                                float* scratch, float* power) const {
  const size_t frame_len = static_cast<size_t>(config_.frame_length);
  const size_t shift = static_cast<size_t>(config_.frame_shift);
  const int32_t n_mels = config_.n_mels;
  const int32_t n_bins = fft_size_ / 2 + 1;
  const float gain = config_.upscale_samples ? 32768.0f : 1.0f;
  // The frame sits at the start of an fft_size buffer whose tail stays zero.
  std::fill_n(x + frame_len, static_cast<size_t>(fft_size_) - frame_len, 0.0f);
  for (size_t t = first; t < first + count; ++t) {
    const float* __restrict src = samples + t * shift;
    float sum = 0.0f;
    for (size_t i = 0; i < frame_len; ++i) {
      x[i] = src[i] * gain;
      sum += x[i];
    }
    const float mean = sum / static_cast<float>(frame_len);
    // Mean removal, pre-emphasis and window in one pass from the end:
    // x[i] - 0.97 x[i-1] of the centred values.
    const float* window = window_.data();
    // The mean is subtracted from both samples here because x[i - 1] has not been centred yet when
    // going backwards.
    for (size_t i = frame_len - 1; i >= 1; --i) x[i] = ((x[i] - mean) - 0.97f * (x[i - 1] - mean)) * window[i];
    x[0] = (x[0] - mean) * 0.029999971f * window[0];
    plan_.power_spectrum(x, nullptr, power, scratch);
    float* row_out = energies + t * static_cast<size_t>(n_mels);
    for (int32_t m = 0; m < n_mels; ++m) {
      const float* weights = mel_bank_.data() + static_cast<size_t>(m) * n_bins;
      float e = 0.0f;
      // Bins outside this range have zero weight, so skipping them leaves the sum unchanged.
      for (int32_t k = band_start_[m]; k < band_end_[m]; ++k) e += weights[k] * power[k];
      row_out[m] = std::max(kEnergyFloor, e);
    }
    log_in_place(row_out, n_mels);
  }
}

int32_t KaldiFbank::compute(const float* samples, size_t n_samples, std::vector<float>& out, int32_t n_threads) const {
  return compute_with(samples, n_samples, out, false, n_threads);
}

int32_t KaldiFbank::compute_reference(const float* samples, size_t n_samples, std::vector<float>& out) const {
  return compute_with(samples, n_samples, out, true, 1);
}

int32_t KaldiFbank::compute_with(const float* samples, size_t n_samples, std::vector<float>& out, bool reference,
                                 int32_t n_threads) const {
  const size_t n = n_samples;
  const size_t frame_len = static_cast<size_t>(config_.frame_length);
  // The length test must come before the subtraction below, which is unsigned and would wrap for
  // input shorter than one frame.
  if (!valid_ || samples == nullptr || n < frame_len) {
    out.clear();
    return 0;
  }
  const size_t shift = static_cast<size_t>(config_.frame_shift);
  // Only whole frames count: 16000 samples with length 400 and shift 160 give 15600 / 160 + 1 =
  // 98, and the remaining samples are ignored.
  const size_t frames = (n - frame_len) / shift + 1;
  const size_t lfr_n = static_cast<size_t>(config_.lfr_n);
  // Rounded up, so a last partial stride still gets a row: 98 frames with lfr_n 6 make 17 rows.
  const size_t rows = (frames + lfr_n - 1) / lfr_n;
  // Compared in double so that the product cannot overflow. As out_dim is at least 1, this also
  // makes the row count fit the int32_t result.
  if (static_cast<double>(rows) * config_.out_dim > static_cast<double>(INT32_MAX)) {
    out.clear();
    return 0;
  }

  const int32_t n_mels = config_.n_mels;
  std::vector<float> energies(frames * static_cast<size_t>(n_mels));
  const int32_t workers = reference ? 1 : frame_worker_count(n_threads, static_cast<int64_t>(frames), cpu_count());
  if (!reference && plan_.valid()) {
    const size_t n_parts = (frames + kFramesPerPart - 1) / kFramesPerPart;
    FrameParts frame_parts(static_cast<int32_t>(std::min<size_t>(n_parts, INT32_MAX)));
    run_frame_parts(frame_parts, workers, [&](FrameParts& parts) {
      // Allocated once per call of this lambda and reused for all the parts it takes, so
      // concurrent calls do not share buffers.
      std::vector<float> x(static_cast<size_t>(fft_size_));
      std::vector<float> scratch(plan_.scratch_size());
      std::vector<float> power(static_cast<size_t>(fft_size_ / 2 + 1));
      for (int32_t part = parts.next(); part >= 0; part = parts.next()) {
        const size_t first = static_cast<size_t>(part) * kFramesPerPart;
        planned_frames(samples, first, std::min<size_t>(kFramesPerPart, frames - first), energies.data(), x.data(),
                       scratch.data(), power.data());
      }
    });
  } else {
    reference_frames(samples, frames, energies.data());
  }

  // Stack lfr_m frames per output row, repeating the first frame on the left
  // and the last on the right.
  const int32_t lfr_m = config_.lfr_m;
  const size_t left = static_cast<size_t>((lfr_m - 1) / 2);
  const size_t dim = static_cast<size_t>(config_.out_dim);
  std::vector<float> stacked(rows * dim);
  const auto stack_rows = [&](size_t first, size_t last) {
    for (size_t o = first; o < last; ++o) {
      const size_t s = o * lfr_n;
      float* row = stacked.data() + o * dim;
      for (int32_t j = 0; j < lfr_m; ++j) {
        // The comparison comes before the subtraction because the indices are unsigned. With lfr_m
        // 7, left is 3, so row 0 takes frames 0, 0, 0, 0, 1, 2, 3; with 98 frames and lfr_n 6, row
        // 16 starts at 96 and its last index, 99, is held at 97.
        const size_t src = s + j < left ? 0 : std::min(s + j - left, frames - 1);
        std::copy_n(energies.data() + src * n_mels, n_mels, row + static_cast<size_t>(j) * n_mels);
      }
      // Done on the finished row because the vectors hold out_dim values, one pair for each band
      // at each stacking position.
      if (config_.apply_cmvn) {
        for (size_t d = 0; d < dim; ++d) row[d] = (row[d] + config_.cmvn_shift[d]) * config_.cmvn_scale[d];
      }
    }
  };
  const size_t row_parts = (rows + kRowsPerPart - 1) / kRowsPerPart;
  for_each_frame_part(static_cast<int32_t>(std::min<size_t>(row_parts, INT32_MAX)), workers, [&](int32_t part) {
    const size_t first = static_cast<size_t>(part) * kRowsPerPart;
    stack_rows(first, std::min(rows, first + kRowsPerPart));
  });
  // Until this point `out` is untouched; its former contents are released together with `stacked`.
  out.swap(stacked);
  return static_cast<int32_t>(rows);
}

}  // namespace orlay
