/*
 * Turns audio samples into a mel-major matrix of log mel energies, one column per frame, and
 * normalises it row by row. The constructor checks the configuration and prepares what later calls
 * only read: window, filterbank, non-zero spans and transform tables. compute and
 * compute_reference both enter compute_with, which validates the input, fixes the frame counts and
 * picks a route. The planned route reads frames straight from the input and transforms several
 * side by side in f32. The other route builds the padded signal first, then uses a
 * double-precision FFT for power-of-two sizes or a recursive f32 transform otherwise. Both routes
 * finish in RowNorm, which needs the finished frames because its maxima and means span whole rows.
 */
#include "frontend/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "frontend/fft.h"
#include "frontend/frame_workers.h"
#include "threads/parallel_for.h"

namespace orlay {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Added to an energy before the natural log, so an empty band gives about -16.64 instead of minus
// infinity.
constexpr double kLogGuard = 5.960464477539063e-08;  // 2^-24

enum class PadMode { reflect, constant, none };
enum class NormKind { per_feature, per_utterance, global, sentence_mean, none };

// Any name other than the two tested, including a misspelt one, selects reflection; rejecting bad
// names is left to the configuration check.
PadMode pad_mode_of(const std::string& name) {
  if (name == "constant") return PadMode::constant;
  if (name == "none") return PadMode::none;
  return PadMode::reflect;
}

// Unrecognised names fall through to per_feature, so a new kind needs a line here as well as a
// case in each switch over NormKind.
NormKind norm_kind_of(const std::string& name) {
  if (name == "per_utterance") return NormKind::per_utterance;
  if (name == "global") return NormKind::global;
  if (name == "sentence_mean") return NormKind::sentence_mean;
  if (name == "none") return NormKind::none;
  return NormKind::per_feature;
}

// A power of two has a single set bit, which n - 1 clears: 512 & 511 is 0, while 400 & 399 is 384.
// The sign test keeps 0 from passing.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Linear below 1000 Hz and logarithmic above, with 27 mels for each factor of 6.4. The pieces meet
// at 15 mels, so 500 Hz gives 7.5 and 6400 Hz gives 15 + 27 = 42.
double hz_to_mel_slaney(double f) {
  constexpr double f_sp = 66.66666666666667;
  constexpr double min_log_mel = 14.999999999999998;
  if (f < 1000.0) return f / f_sp;
  return min_log_mel + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}

// Inverse of hz_to_mel_slaney. Both must keep the same knee and slopes, or the filter edges shift:
// 7.5 mels returns to 500 Hz and 42 mels to 6400 Hz.
double mel_to_hz_slaney(double m) {
  constexpr double f_sp = 66.66666666666667;
  constexpr double min_log_mel = 14.999999999999998;
  if (m < min_log_mel) return m * f_sp;
  return 1000.0 * std::exp((m - min_log_mel) * (std::log(6.4) / 27.0));
}

// Everything one compute call shares with its workers.
template <typename Real>
struct FrameJob {
  // The pointers are borrowed from compute_with's locals, which must outlive the workers. Workers
  // share the output buffers without a lock because each frame belongs to one worker.
  const MelFrontend* fe = nullptr;
  const std::vector<Real>* padded = nullptr;
  int32_t n_frames = 0;
  int32_t n_workers = 1;
  NormKind norm = NormKind::per_feature;
  std::vector<float>* spectrum = nullptr;  // power-of-two path: F x n_bins
  std::vector<float>* logmel = nullptr;    // n_mels x F
};

// Picks the log base and the floor together. The same choices appear as floor, guard and scale in
// compute_planned, so a change here has to be made there too, or compute and compute_reference
// drift apart.
double log_of_energy(double e, NormKind norm, float log_clamp_min, bool power_of_two_path) {
  switch (norm) {
    case NormKind::sentence_mean: {
      // Without a configured clamp the floor is 1e-10, which puts a silent band at -100 dB.
      const double floor = log_clamp_min > 0.0f ? static_cast<double>(log_clamp_min) : 1e-10;
      return 10.0 * std::log10(std::max(floor, e));
    }
    case NormKind::per_utterance:
    case NormKind::global:
      return std::log10(std::max(1e-10, e));
    default:
      // The configured clamp replaces the additive guard only for power-of-two sizes; the
      // recursive transform passes false and keeps the guard.
      if (power_of_two_path && log_clamp_min > 0.0f) {
        return std::log(std::max(static_cast<double>(log_clamp_min), e));
      }
      return std::log(e + kLogGuard);
  }
}

// The normalisations that work row by row, one feature row at a time; both
// paths use them. top is the largest value over the frames a row keeps.
struct RowNorm {
  NormKind norm = NormKind::none;
  double top_db = 0.0;  // sentence_mean: values below top - top_db are raised to it (0: none)
  double top = 0.0;
  int32_t stat_frames = 0;      // per_feature: the frames the statistics cover
  bool zero_after_stats = false;  // per_feature with constant padding: the frame after them is zero

  // Works in place on `cols` contiguous values. top must be final before the first row is
  // processed, since the floors below are measured from it.
  void apply(float* row, int32_t cols) const {
    switch (norm) {
      case NormKind::sentence_mean: {
        // Raising comes before the mean, so the mean is that of the raised values. With top = -10
        // and top_db = 80, a value of -120 becomes -90 first.
        if (top_db > 0.0) {
          const double floor = top - top_db;
          for (int32_t t = 0; t < cols; ++t) {
            if (static_cast<double>(row[t]) < floor) row[t] = static_cast<float>(floor);
          }
        }
        double sum = 0.0;
        for (int32_t t = 0; t < cols; ++t) sum += row[t];
        const double mean = sum / cols;
        for (int32_t t = 0; t < cols; ++t) row[t] = static_cast<float>(row[t] - mean);
        break;
      }
      case NormKind::per_utterance:
      case NormKind::global:
        for (int32_t t = 0; t < cols; ++t) {
          // Limits the row to 8 decades below top, then shifts and scales. With top = 1.5 a value
          // of -9 is raised to -6.5 and becomes -0.625, while 1.5 itself becomes 1.375.
          const double v = std::max(static_cast<double>(row[t]), top - 8.0);
          row[t] = static_cast<float>((v + 4.0) / 4.0);
        }
        break;
      case NormKind::per_feature: {
        // Must be at least 2, because the variance divides by s - 1; compute_with rejects shorter
        // input before getting here.
        const int32_t s = stat_frames;
        const double eps = static_cast<double>(1e-5f);
        double sum = 0.0;
        for (int32_t t = 0; t < s; ++t) sum += row[t];
        const double mean = sum / s;
        double sq = 0.0;
        for (int32_t t = 0; t < s; ++t) {
          const double d = row[t] - mean;
          sq += d * d;
        }
        // eps keeps the scale finite for a row of equal values, whose deviations are 0 and which
        // therefore comes out as zeros.
        const double scale = 1.0 / (std::sqrt(sq / (s - 1)) + eps);
        for (int32_t t = 0; t < s; ++t) row[t] = static_cast<float>((row[t] - mean) * scale);
        // With constant padding s is cols - 1, so this is the row's last element. It took no part
        // in the mean or the deviation.
        if (zero_after_stats) row[s] = 0.0f;
        break;
      }
      case NormKind::none:
        break;
    }
  }
};

// Mel energies of one frame's power spectrum, logged into column t.
void project_frame(const MelFrontend& fe, const float* power, int32_t t, int32_t n_frames, NormKind norm,
                   bool power_of_two_path, std::vector<float>& logmel) {
  const int32_t n_bins = fe.n_bins();
  const auto& fb = fe.filterbank();
  const auto& starts = fe.band_start();
  const auto& ends = fe.band_end();
  const int32_t n_mels = static_cast<int32_t>(starts.size());
  for (int32_t m = 0; m < n_mels; ++m) {
    const float* row = fb.data() + static_cast<size_t>(m) * n_bins;
    double e = 0.0;
    // Only the stored span is summed. A row with no weights has an empty span, so e stays 0 and
    // the log yields the floor or guard value.
    for (int32_t k = starts[m]; k < ends[m]; ++k) {
      e += static_cast<double>(row[k]) * static_cast<double>(power[k]);
    }
    // Column t of a mel-major matrix: calls for different frames touch different elements, which
    // lets the recursive-transform workers write concurrently.
    logmel[static_cast<size_t>(m) * n_frames + t] =
        static_cast<float>(log_of_energy(e, norm, fe.config().log_clamp_min, power_of_two_path));
  }
}

// Takes every n_workers-th frame starting at its own index: with 3 workers, worker 1 handles
// frames 1, 4, 7 and so on. It stops at the power spectrum, and compute_with projects to mel
// afterwards on the calling thread.
void frames_worker_fft(const FrameJob<double>& job, int32_t worker) {
  const MelFrontend& fe = *job.fe;
  const int32_t n_fft = fe.config().n_fft;
  const int32_t hop = fe.config().hop_length;
  const int32_t n_bins = fe.n_bins();
  const auto& window = fe.window_coeffs();
  const double* signal = job.padded->data();
  // Interleaved real and imaginary parts. The transform overwrites the buffer, so each frame must
  // rewrite the imaginary zeros as well.
  std::vector<double> buf(static_cast<size_t>(2 * n_fft));
  for (int32_t t = worker; t < job.n_frames; t += job.n_workers) {
    const double* frame = signal + static_cast<size_t>(t) * hop;
    for (int32_t i = 0; i < n_fft; ++i) {
      buf[2 * i] = frame[i] * window[i];
      buf[2 * i + 1] = 0.0;
    }
    fft_radix2(buf.data(), n_fft);
    float* power = job.spectrum->data() + static_cast<size_t>(t) * n_bins;
    // The input is real, so the bins above n_fft/2 mirror those below and are skipped. Precision
    // drops to f32 only here, after the squares are summed.
    for (int32_t k = 0; k < n_bins; ++k) {
      power[k] = static_cast<float>(buf[2 * k] * buf[2 * k] + buf[2 * k + 1] * buf[2 * k + 1]);
    }
  }
}

// Same frame striding as frames_worker_fft, but in f32 throughout, and each frame is projected
// into logmel at once, so one frame of power per worker is enough.
void frames_worker_dft(const FrameJob<float>& job, int32_t worker, const std::vector<float>& cos_table,
                       const std::vector<float>& sin_table) {
  const MelFrontend& fe = *job.fe;
  const int32_t n_fft = fe.config().n_fft;
  const int32_t hop = fe.config().hop_length;
  const int32_t n_bins = fe.n_bins();
  std::vector<float> window(fe.window_coeffs().begin(), fe.window_coeffs().end());
  std::vector<float> in(static_cast<size_t>(2 * n_fft));
  std::vector<float> out(static_cast<size_t>(8 * n_fft));
  std::vector<float> power(static_cast<size_t>(n_bins));
  const float* signal = job.padded->data();
  for (int32_t t = worker; t < job.n_frames; t += job.n_workers) {
    const float* frame = signal + static_cast<size_t>(t) * hop;
    for (int32_t i = 0; i < n_fft; ++i) in[i] = frame[i] * window[i];
    fft_recursive(in.data(), n_fft, cos_table.data(), sin_table.data(), n_fft, out.data());
    for (int32_t k = 0; k < n_bins; ++k) power[k] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
    project_frame(fe, power.data(), t, job.n_frames, job.norm, false, *job.logmel);
  }
}

// The number of parts equals the number of workers on purpose: the part index is the first frame
// of a stride of n_workers. Any other part count would skip or repeat frames.
void parallel_frames_fft(const FrameJob<double>& job) {
  // frames_task_fft: one worker's share.
  for_each_frame_part(job.n_workers, job.n_workers, [&job](int32_t worker) { frames_worker_fft(job, worker); });
}

void parallel_frames_dft(const FrameJob<float>& job, const std::vector<float>& cos_table,
                         const std::vector<float>& sin_table) {
  // frames_task_dft: one worker's share.
  for_each_frame_part(job.n_workers, job.n_workers,
                      [&](int32_t worker) { frames_worker_dft(job, worker, cos_table, sin_table); });
}

// Pre-emphasised samples laid out with the edge padding; `length` covers
// every frame (zeros past the padding). The samples go straight to their
// place: one buffer per call, as large as the padded signal.
template <typename Real>
std::vector<Real> padded_signal(const float* x, size_t n, const MelFrontendConfig& c, PadMode pad, size_t length) {
  // `length` must hold the input plus p values on each side. n must be at least 1, as x[0] is read
  // unconditionally.
  std::vector<Real> out(length, Real(0));
  const size_t p = pad == PadMode::none ? 0 : static_cast<size_t>(c.n_fft / 2);
  Real* y = out.data() + p;
  const Real a = static_cast<Real>(c.pre_emphasis);
  // The first sample has no predecessor, so it is kept unemphasised; PaddedSource::emphasised
  // follows the same rule.
  y[0] = static_cast<Real>(x[0]);
  for (size_t i = 1; i < n; ++i) {
    y[i] = c.pre_emphasis != 0.0f ? static_cast<Real>(x[i]) - a * static_cast<Real>(x[i - 1]) : static_cast<Real>(x[i]);
  }
  // Mirrors around the edge samples without repeating them, and works on values already
  // emphasised. With p = 2, the signal a b c d becomes c b a b c d c b. It reads y[p] and y[n - 1
  // - p], hence the n >= p + 1 check in compute_with.
  if (pad == PadMode::reflect) {
    for (size_t j = 0; j < p; ++j) {
      out[j] = y[p - j];
      y[n + j] = y[n - 2 - j];
    }
  }
  return out;
}

}  // namespace

void build_mel_filterbank_slaney(int32_t sample_rate, int32_t n_fft, int32_t n_mels, double f_min, double f_max,
                                 std::vector<float>& out) {
  const int32_t n_bins = n_fft / 2 + 1;
  out.assign(static_cast<size_t>(n_mels) * n_bins, 0.0f);
  const double mel_min = hz_to_mel_slaney(f_min);
  const double mel_max = hz_to_mel_slaney(f_max);
  // n_mels triangles need n_mels + 2 edges, since each one starts at its predecessor's peak and
  // ends at its successor's.
  std::vector<double> hz(static_cast<size_t>(n_mels) + 2);
  for (int32_t i = 0; i < n_mels + 2; ++i) {
    hz[i] = mel_to_hz_slaney(mel_min + i * (mel_max - mel_min) / (n_mels + 1));
  }
  for (int32_t b = 0; b < n_mels; ++b) {
    const double d0 = hz[b + 1] - hz[b];
    const double d1 = hz[b + 2] - hz[b + 1];
    // Scales the peak to 2 / width so that each triangle has unit area in Hz: one 200 Hz wide
    // peaks at 0.01.
    const double norm = 2.0 / (hz[b + 2] - hz[b]);
    for (int32_t k = 0; k < n_bins; ++k) {
      const double fk = static_cast<double>(k) * sample_rate / n_fft;
      // The lower of the rising and the falling slope is the triangle; outside the edges one of
      // them is negative and the weight becomes 0.
      const double w = std::max(0.0, std::min((fk - hz[b]) / d0, (hz[b + 2] - fk) / d1));
      out[static_cast<size_t>(b) * n_bins + k] = static_cast<float>(w * norm);
    }
  }
}

int32_t mel_worker_count(int32_t n_threads, int32_t n_frames, int32_t cpu_count) {
  return frame_worker_count(n_threads, n_frames, cpu_count);
}

// An invalid configuration returns early, before anything is built. valid_ is set on the last
// line, so compute_with refuses an instance whose tables are not ready.
MelFrontend::MelFrontend(MelFrontendConfig config) : config_(std::move(config)) {
  std::string why;
  if (!check_mel_frontend_config(config_, why)) return;
  const int32_t n_fft = config_.n_fft;
  const int32_t w = config_.win_length;
  n_bins_ = n_fft / 2 + 1;

  window_coeffs_.assign(static_cast<size_t>(n_fft), 0.0);
  if (!config_.window_table.empty()) {
    // A supplied table starts at the frame's first sample without padding and is centred
    // otherwise. For n_fft = 512 and w = 400 the centred offset is 56, and positions the table
    // does not cover stay 0.
    const int32_t offset = config_.pad_mode == "none" ? 0 : (n_fft - w) / 2;
    const int32_t count = std::min<int32_t>(w, static_cast<int32_t>(config_.window_table.size()));
    for (int32_t i = 0; i < count; ++i) window_coeffs_[offset + i] = config_.window_table[i];
  } else {
    const int32_t offset = (n_fft - w) / 2;
    for (int32_t i = 0; i < w; ++i) {
      double v;
      // The periodic forms divide by w, so the closing end point is left out; the fallback is the
      // symmetric Hann, which divides by w - 1 and reaches 0 at both ends.
      if (config_.window == "hamming_periodic") {
        v = 0.54 - 0.46 * std::cos(kTwoPi * i / w);
      } else if (config_.window == "hann_periodic") {
        v = 0.5 - 0.5 * std::cos(kTwoPi * i / w);
      } else {
        v = 0.5 - 0.5 * std::cos(kTwoPi * i / (w - 1));
      }
      window_coeffs_[offset + i] = v;
    }
  }

  if (!config_.mel_filterbank.empty()) {
    filterbank_ = config_.mel_filterbank;
  } else {
    build_mel_filterbank_slaney(config_.sample_rate, n_fft, config_.n_mels, config_.f_min, config_.f_max, filterbank_);
  }

  // The row count comes from the bank itself, since a supplied bank replaces the built one.
  const int32_t rows = static_cast<int32_t>(filterbank_.size() / static_cast<size_t>(n_bins_));
  band_start_.assign(static_cast<size_t>(rows), 0);
  band_end_.assign(static_cast<size_t>(rows), 0);
  for (int32_t m = 0; m < rows; ++m) {
    const float* row = filterbank_.data() + static_cast<size_t>(m) * n_bins_;
    int32_t first = -1;
    int32_t last = -1;
    for (int32_t k = 0; k < n_bins_; ++k) {
      if (!(row[k] == 0.0f)) {  // NaN counts as a weight
        if (first < 0) first = k;
        last = k;
      }
    }
    if (first >= 0) {
      // Rounds the start down to a multiple of 4, such as 13 to 12. The extra bins have weight 0
      // and add nothing to the energy. Rows without weights keep the span 0 to 0.
      band_start_[m] = first & ~3;
      band_end_[m] = last + 1;
    }
  }

  // One full period of cosine and sine, used only by the recursive transform; power-of-two sizes
  // leave both tables empty.
  if (!is_power_of_two(n_fft)) {
    cos_table_.resize(static_cast<size_t>(n_fft));
    sin_table_.resize(static_cast<size_t>(n_fft));
    for (int32_t i = 0; i < n_fft; ++i) {
      cos_table_[i] = static_cast<float>(std::cos(kTwoPi * i / n_fft));
      sin_table_[i] = static_cast<float>(std::sin(kTwoPi * i / n_fft));
    }
  }
  plan_ = RealFftPlan(n_fft);
  // The planned route multiplies in f32, while window_coeffs_ stays in double for the power-of-two
  // reference path.
  window_f_.assign(window_coeffs_.begin(), window_coeffs_.end());
  valid_ = true;
}

orlay_status MelFrontend::compute(const float* samples, size_t n_samples, std::vector<float>& out, int32_t& n_mels_out,
                                  int32_t& n_frames_out, int32_t n_threads, int32_t n_keep_frames) const {
  return compute_with(samples, n_samples, out, n_mels_out, n_frames_out, n_threads, n_keep_frames, false);
}

orlay_status MelFrontend::compute_reference(const float* samples, size_t n_samples, std::vector<float>& out,
                                            int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads,
                                            int32_t n_keep_frames) const {
  return compute_with(samples, n_samples, out, n_mels_out, n_frames_out, n_threads, n_keep_frames, true);
}

// Every check that can reject the input comes before `out` is touched, so a rejected call leaves
// the caller's vector and both counts as they were.
orlay_status MelFrontend::compute_with(const float* samples, size_t n_samples, std::vector<float>& out,
                                       int32_t& n_mels_out, int32_t& n_frames_out, int32_t n_threads,
                                       int32_t n_keep_frames, bool reference) const {
  if (!valid_ || samples == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  const PadMode pad = pad_mode_of(config_.pad_mode);
  const NormKind norm = norm_kind_of(config_.normalize);
  const size_t n = n_samples;
  const size_t w = static_cast<size_t>(config_.win_length);
  const size_t hop = static_cast<size_t>(config_.hop_length);
  const size_t p = static_cast<size_t>(config_.n_fft / 2);
  const size_t n_fft = static_cast<size_t>(config_.n_fft);

  size_t frames;
  if (pad == PadMode::none) {
    // Only whole windows count: 16000 samples with w = 400 and hop = 160 give 15600 / 160 + 1 = 98
    // frames. Testing n < w first keeps the unsigned subtraction from wrapping.
    frames = n < w ? 0 : (n - w) / hop + 1;
    if (frames < 1 || n < w) return ORLAY_ERR_INVALID_ARGUMENT;
  } else {
    // With padding, 16000 samples at hop 160 give 101 frames, or 100 under ceil_frames; 16001
    // samples give 101 under either rule.
    frames = config_.ceil_frames ? n / hop + (n % hop != 0 ? 1 : 0) : n / hop + 1;
    if (frames < 2) return ORLAY_ERR_INVALID_ARGUMENT;
    if (pad == PadMode::reflect && n < p + 1) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Frame indices are int32_t from here on, so a larger count must be refused before the cast.
  if (frames > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return ORLAY_ERR_INVALID_ARGUMENT;
  const int32_t f = static_cast<int32_t>(frames);

  int32_t keep = f;
  if (norm == NormKind::per_utterance || norm == NormKind::global) {
    // Without a request the last frame is dropped, so 101 computed frames leave 100. A request may
    // not exceed the computed count.
    keep = n_keep_frames > 0 ? n_keep_frames : f - 1;
    if (keep < 1 || keep > f) return ORLAY_ERR_INVALID_ARGUMENT;
  }
  // Statistics over S frames divide by S - 1: fewer than two cannot be
  // normalised.
  const int32_t stat_frames = pad == PadMode::constant ? f - 1 : f;
  // Constant padding leaves the last frame out of the statistics, so that mode needs at least 3
  // frames.
  if (norm == NormKind::per_feature && stat_frames < 2) return ORLAY_ERR_INVALID_ARGUMENT;

  // When the plan does not support this n_fft, compute also takes the slower route below.
  const bool planned = !reference && plan_.valid();
  const int32_t workers = mel_worker_count(n_threads, f, cpu_count());
  const int32_t n_mels = config_.n_mels;

  // The padding covers every frame; with an odd n_fft the last frame of the
  // n/hop + 1 rule reaches one value past it, which reads as zero.
  const size_t base_len = pad == PadMode::none ? n + (n_fft - w) : n + 2 * p;
  // For n = 1600, hop = 160 and n_fft = 401 the padding gives 2000 values, but the eleventh frame
  // starts at 1600 and ends at 2001.
  const size_t length = std::max(base_len, (frames - 1) * hop + n_fft);

  // The features are built in the caller's buffer: a caller that passes the
  // same vector again pays no fresh pages (unless the samples live in it).
  std::vector<float> logmel;
  // std::less orders pointers into unrelated arrays, which the built-in < does not guarantee.
  const std::less<const float*> before;
  const bool samples_in_out = !out.empty() && !before(samples, out.data()) && before(samples, out.data() + out.size());
  // When the samples lie inside `out`, building the features there would overwrite input still
  // being read, so a separate buffer is used and swapped in at the end.
  if (!samples_in_out) logmel.swap(out);
  if (planned) {
    const orlay_status st = compute_planned(samples, n, logmel, f, keep, workers);
    if (st != ORLAY_OK) return st;
    // compute_planned has already sized the matrix to n_mels x keep and normalised it, so the
    // steps below do not apply.
    out.swap(logmel);
    n_mels_out = n_mels;
    n_frames_out = keep;
    return ORLAY_OK;
  }
  logmel.assign(static_cast<size_t>(n_mels) * frames, 0.0f);
  if (is_power_of_two(config_.n_fft)) {
    const std::vector<double> padded = padded_signal<double>(samples, n, config_, pad, length);
    std::vector<float> spectrum(frames * static_cast<size_t>(n_bins_));
    FrameJob<double> job;
    job.fe = this;
    job.padded = &padded;
    job.n_frames = f;
    job.n_workers = workers;
    job.norm = norm;
    job.spectrum = &spectrum;
    job.logmel = &logmel;
    parallel_frames_fft(job);
    for (int32_t t = 0; t < f; ++t) {
      project_frame(*this, spectrum.data() + static_cast<size_t>(t) * n_bins_, t, f, norm, true, logmel);
    }
  } else {
    const std::vector<float> padded = padded_signal<float>(samples, n, config_, pad, length);
    FrameJob<float> job;
    job.fe = this;
    job.padded = &padded;
    job.n_frames = f;
    job.n_workers = workers;
    job.norm = norm;
    job.logmel = &logmel;
    parallel_frames_dft(job, cos_table_, sin_table_);
  }

  auto at = [&logmel, f](int32_t m, int32_t t) -> float& { return logmel[static_cast<size_t>(m) * f + t]; };
  RowNorm rows;
  rows.norm = norm;
  rows.stat_frames = stat_frames;
  rows.zero_after_stats = pad == PadMode::constant;
  switch (norm) {
    case NormKind::sentence_mean:
      rows.top_db = config_.top_db;
      rows.top = -std::numeric_limits<double>::infinity();
      // The maximum covers the whole matrix, not one row, so every row is floored against the same
      // level.
      for (float v : logmel) rows.top = std::max(rows.top, static_cast<double>(v));
      break;
    case NormKind::none:
      if (pad != PadMode::none) {
        // Frames from n / hop on are blanked: for 16000 samples at hop 160, that is frame 100, the
        // last of 101.
        const size_t first_zero = n / hop;
        for (int32_t m = 0; m < n_mels; ++m) {
          for (size_t t = first_zero; t < frames; ++t) at(m, static_cast<int32_t>(t)) = 0.0f;
        }
      }
      break;
    case NormKind::per_utterance:
      rows.top = -std::numeric_limits<double>::infinity();
      for (int32_t m = 0; m < n_mels; ++m) {
        // Searches the kept frames only; a loud dropped frame must not raise the floor of the
        // output.
        for (int32_t t = 0; t < keep; ++t) rows.top = std::max(rows.top, static_cast<double>(at(m, t)));
      }
      break;
    case NormKind::global:
      // Uses a fixed level from the configuration, so the scaling does not vary with the loudness
      // of the input.
      rows.top = config_.global_log_mel_max;
      break;
    case NormKind::per_feature:
      break;
  }
  // Rows that keep fewer frames move down to their kept length: a value's
  // new index m * keep + t never exceeds its old one m * f + t.
  for (int32_t m = 0; m < n_mels; ++m) {
    // Each row is normalised at its old place before it moves. With f = 101 and keep = 100, row 1
    // moves from index 101 to 100, which leaves row 2 at 202 untouched.
    rows.apply(&at(m, 0), keep);
    if (keep != f) std::copy_n(&at(m, 0), keep, logmel.begin() + static_cast<ptrdiff_t>(m) * keep);
  }
  logmel.resize(static_cast<size_t>(n_mels) * keep);

  out.swap(logmel);
  n_mels_out = n_mels;
  n_frames_out = keep;
  return ORLAY_OK;
}

namespace {

// Frames per part of the planned path: enough to keep the hand-out cheap,
// few enough that a worker the system delays holds up little.
constexpr int32_t kFramesPerPart = 64;
// Feature rows per part of the normalisation pass.
constexpr int32_t kRowsPerPart = 8;

// The padded, pre-emphasised signal at any position, without building it:
// y[i] = x[i] - a x[i-1] (y[0] = x[0]) inside the input, the padding rule
// outside, zeros past the padding.
struct PaddedSource {
  const float* x = nullptr;
  int64_t n = 0;
  int64_t pad = 0;  // samples of padding before the input
  float a = 0.0f;   // pre-emphasis
  bool reflect = false;

  // Differences raw input samples, so any position can be computed alone and in any order.
  float emphasised(int64_t i) const { return i == 0 || a == 0.0f ? x[i] : x[i] - a * x[i - 1]; }
  float at(int64_t j) const {
    // Maps a padded position to an input index. For n = 4, index -1 mirrors to 1 and index 4 to 2,
    // as in padded_signal. Mirroring stops after `pad` samples on either side, and anything
    // further reads as zero.
    int64_t i = j - pad;
    if (i < 0) {
      if (!reflect || -i > pad) return 0.0f;
      i = -i;
    } else if (i >= n) {
      if (!reflect || i - n >= pad) return 0.0f;
      i = 2 * n - 2 - i;
    }
    return emphasised(i);
  }
  // The n_fft values from padded position `start`: straight from the input
  // when they lie inside it and need no pre-emphasis, else written to buf.
  const float* frame(int64_t start, int32_t n_fft, float* __restrict buf) const {
    // A frame wholly inside the input with no pre-emphasis is returned as a pointer into the
    // caller's samples, so the result must be treated as read-only and may not point to buf.
    const int64_t i0 = start - pad;
    if (i0 >= 0 && i0 + n_fft <= n) {
      if (a == 0.0f) return x + i0;
      const float* __restrict p = x + i0;
      int32_t k = 0;
      // At the very start there is no earlier sample to subtract. For i0 > 0, p[-1] is still
      // inside the input.
      if (i0 == 0) buf[k++] = p[0];
      for (; k < n_fft; ++k) buf[k] = p[k] - a * p[k - 1];
      return buf;
    }
    for (int32_t k = 0; k < n_fft; ++k) buf[k] = at(start + k);
    return buf;
  }
};

}  // namespace

// Relies on compute_with for the checks on input length and frame counts. It runs two passes:
// frames in parallel, then rows in parallel once every frame is written.
orlay_status MelFrontend::compute_planned(const float* samples, size_t n_samples, std::vector<float>& logmel,
                                          int32_t n_frames, int32_t n_keep, int32_t n_workers) const {
  const PadMode pad = pad_mode_of(config_.pad_mode);
  const NormKind norm = norm_kind_of(config_.normalize);
  const int32_t n_fft = config_.n_fft;
  const int32_t hop = config_.hop_length;
  const int32_t n_mels = config_.n_mels;
  const int32_t n_rows = std::min<int32_t>(n_mels, static_cast<int32_t>(band_start_.size()));
  const int32_t f = n_frames;
  // Frames past the kept ones never reach the output of the normalisations
  // that keep fewer: they are not computed.
  const bool keeps = norm == NormKind::per_utterance || norm == NormKind::global;
  const int32_t cols = keeps ? n_keep : f;
  // Frames from here on are zero without normalisation (and padding).
  const int32_t first_zero = norm == NormKind::none && pad != PadMode::none
                                 ? static_cast<int32_t>(std::min<size_t>(n_samples / static_cast<size_t>(hop), f))
                                 : cols;

  PaddedSource src;
  src.x = samples;
  src.n = static_cast<int64_t>(n_samples);
  src.pad = pad == PadMode::none ? 0 : n_fft / 2;
  src.a = config_.pre_emphasis;
  src.reflect = pad == PadMode::reflect;

  // What goes into the log, and the factor after it.
  const float clamp = config_.log_clamp_min;
  // Either floor or guard is non-zero, never both. The logs are natural, and scale converts them:
  // 10 / ln 10 is about 4.343 for decibels, and 1 / ln 10 about 0.434 for log10.
  float floor = 0.0f;
  float guard = 0.0f;
  float scale = 1.0f;
  switch (norm) {
    case NormKind::sentence_mean:
      floor = clamp > 0.0f ? clamp : 1e-10f;
      scale = static_cast<float>(10.0 / std::log(10.0));
      break;
    case NormKind::per_utterance:
    case NormKind::global:
      floor = 1e-10f;
      scale = static_cast<float>(1.0 / std::log(10.0));
      break;
    default:
      // Keeps the power-of-two rule of log_of_energy, although this route uses the same transform
      // for either kind of size.
      if (is_power_of_two(n_fft) && clamp > 0.0f) {
        floor = clamp;
      } else {
        guard = static_cast<float>(kLogGuard);
      }
      break;
  }
  const bool floored = floor > 0.0f;

  // resize may leave old values in a reused buffer; the frame loop writes every element, either a
  // feature or a zero.
  logmel.resize(static_cast<size_t>(n_mels) * static_cast<size_t>(cols));
  float* const out = logmel.data();
  // Rounds up, so 100 columns make 2 parts: frames 0 to 63 and 64 to 99.
  const int32_t n_parts = (cols + kFramesPerPart - 1) / kFramesPerPart;
  // The largest value of each part, for the normalisations that need it.
  std::vector<float> part_max(static_cast<size_t>(n_parts), -std::numeric_limits<float>::infinity());
  const float* fb = filterbank_.data();
  const int32_t* starts = band_start_.data();
  const int32_t* ends = band_end_.data();
  const int32_t n_bins = n_bins_;

  // Frames go through the transform kLanes at a time, side by side; each
  // lane's arithmetic is that of a frame alone, so a frame's features do not
  // depend on its neighbours (or on the thread count).
  constexpr int32_t kLanes = RealFftPlan::kLanes;
  FrameParts frame_parts(n_parts);
  // The scratch vectors live inside the callback, so concurrent runs share none, and each run
  // reuses its own for every part it draws. A negative index from next() ends the loop.
  run_frame_parts(frame_parts, n_workers, [&](FrameParts& parts) {
    std::vector<float> scratch(plan_.lanes_scratch_size());
    std::vector<float> power(static_cast<size_t>(n_bins) * kLanes);
    std::vector<float> gathered(static_cast<size_t>(n_fft) * kLanes);
    std::vector<float> energies(static_cast<size_t>(n_mels) * kLanes);
    const float* frames[kLanes];
    for (int32_t part = parts.next(); part >= 0; part = parts.next()) {
      const int32_t t0 = part * kFramesPerPart;
      const int32_t t1 = std::min(cols, t0 + kFramesPerPart);
      float top = -std::numeric_limits<float>::infinity();
      for (int32_t g = t0; g < t1; g += kLanes) {
        const int32_t lanes = std::min(kLanes, t1 - g);
        // Lanes past the part's last frame repeat it; their results are dropped.
        for (int32_t l = 0; l < kLanes; ++l) {
          // With 3 real lanes left, the remaining lanes repeat the third frame, so power_spectra
          // always gets kLanes valid pointers. The 64-bit t keeps t * hop from overflowing on long
          // input.
          const int64_t t = g + std::min(l, lanes - 1);
          frames[l] = src.frame(t * hop, n_fft, gathered.data() + static_cast<size_t>(l) * n_fft);
        }
        plan_.power_spectra(frames, window_f_.data(), power.data(), scratch.data());
        band_energies(fb, n_bins, starts, ends, n_rows, power.data(), energies.data());
        float* e = energies.data();
        for (size_t i = 0; i < static_cast<size_t>(n_rows) * kLanes; ++i) {
          // Applied before the log, so a band with zero energy stays finite.
          e[i] = floored ? std::max(floor, e[i]) : e[i] + guard;
        }
        // Feature rows beyond the filterbank's rows get the value of zero energy, so the log below
        // never reads leftovers from an earlier group.
        std::fill(e + static_cast<size_t>(n_rows) * kLanes, e + static_cast<size_t>(n_mels) * kLanes,
                  floored ? floor : guard);
        log_in_place(e, n_mels * kLanes);
        // Rows of the output take the lanes' frames in one contiguous run each.
        for (int32_t m = 0; m < n_mels; ++m) {
          // energies holds the lanes of one mel row side by side, so each row copies a short run
          // to columns g onward. Parts own separate column ranges and need no lock.
          float* dst = out + static_cast<size_t>(m) * cols + g;
          const float* src_row = e + static_cast<size_t>(m) * kLanes;
          for (int32_t l = 0; l < lanes; ++l) {
            // Blanked frames skip the maximum as well as the copy.
            if (g + l >= first_zero) {
              dst[l] = 0.0f;
              continue;
            }
            dst[l] = src_row[l] * scale;
            top = std::max(top, dst[l]);
          }
        }
      }
      // Each part writes its own slot, and the slots are combined after the pass, so the maximum
      // does not depend on which worker ran which part.
      part_max[static_cast<size_t>(part)] = top;
    }
  });

  double top = -std::numeric_limits<double>::infinity();
  for (float v : part_max) top = std::max(top, static_cast<double>(v));
  if (norm == NormKind::none) return ORLAY_OK;
  RowNorm rows;
  rows.norm = norm;
  // Other kinds ignore top_db, and a value of 0 turns the floor off in RowNorm::apply.
  rows.top_db = norm == NormKind::sentence_mean ? config_.top_db : 0.0f;
  rows.top = norm == NormKind::global ? static_cast<double>(config_.global_log_mel_max) : top;
  rows.stat_frames = pad == PadMode::constant ? f - 1 : f;
  rows.zero_after_stats = pad == PadMode::constant;
  const int32_t row_parts = (n_mels + kRowsPerPart - 1) / kRowsPerPart;
  // Starts only after the frame pass, because top and the row statistics need finished columns.
  // Rows are independent of each other: 80 mels make 10 parts of 8, and the last part is cut at
  // n_mels when the division is uneven.
  for_each_frame_part(row_parts, n_workers, [&](int32_t part) {
    const int32_t m1 = std::min(n_mels, (part + 1) * kRowsPerPart);
    for (int32_t m = part * kRowsPerPart; m < m1; ++m) rows.apply(out + static_cast<size_t>(m) * cols, cols);
  });
  return ORLAY_OK;
}

}  // namespace orlay
