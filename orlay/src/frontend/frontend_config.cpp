/*
 * Turns a filled configuration record into a yes, or a no with a reason, before its sizes are used
 * to allocate, index or divide. Each check tests its rules from top to bottom and leaves at the
 * first one broken, so `why` names a single fault and is not written on success. Sizes are bounded
 * before products and casts are made from them, so the range tests have to stay ahead of the table
 * tests. The model-file loaders call these checks, and the KaldiFbank constructor repeats its own.
 */
#include "frontend/frontend_config.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orlay {

namespace {

// Has to equal kLowHz in kaldi_fbank.cpp, the lower edge of the lowest band there; if they differ,
// a rate accepted here could leave that bank without any width.
constexpr float kKaldiLowHz = 20.0f;

bool all_finite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// A table overrides the name, and a name other than the two periodic ones counts as symmetric
// Hann, so a misspelt window lands here too.
bool uses_symmetric_hann(const MelFrontendConfig& c) {
  return c.window_table.empty() && c.window != "hann_periodic" && c.window != "hamming_periodic";
}

}  // namespace

bool check_mel_frontend_config(const MelFrontendConfig& c, std::string& why) {
  auto fail = [&why](std::string text) {
    why = std::move(text);
    return false;
  };
  if (c.sample_rate <= 0) return fail("sample_rate must be positive, got " + std::to_string(c.sample_rate));
  if (c.n_mels <= 0 || c.n_mels > kMelMaxBands) {
    return fail("n_mels must be 1.." + std::to_string(kMelMaxBands) + ", got " + std::to_string(c.n_mels));
  }
  if (c.n_fft <= 0 || c.n_fft > kMelMaxFftLength) {
    return fail("n_fft must be 1.." + std::to_string(kMelMaxFftLength) + ", got " + std::to_string(c.n_fft));
  }
  if (c.win_length <= 0 || c.win_length > c.n_fft) {
    return fail("win_length must be 1..n_fft (" + std::to_string(c.n_fft) + "), got " +
                std::to_string(c.win_length));
  }
  if (c.hop_length <= 0) return fail("hop_length must be positive, got " + std::to_string(c.hop_length));
  // These are tested even when a table makes f_min and f_max irrelevant. Without this loop an
  // infinite f_max would pass the f_min < f_max test below.
  const std::pair<const char*, float> numbers[] = {
      {"pre_emphasis", c.pre_emphasis}, {"f_min", c.f_min},
      {"f_max", c.f_max},               {"global_log_mel_max", c.global_log_mel_max},
      {"log_clamp_min", c.log_clamp_min}, {"top_db", c.top_db}};
  for (const auto& [name, value] : numbers) {
    if (!std::isfinite(value)) return fail(std::string(name) + " is not a finite number");
  }
  const size_t n_bins = static_cast<size_t>(c.n_fft / 2 + 1);
  if (c.mel_filterbank.empty()) {
    if (c.f_min < 0.0f || !(c.f_min < c.f_max)) {
      return fail("the filterbank needs 0 <= f_min < f_max, got f_min " + std::to_string(c.f_min) +
                  " and f_max " + std::to_string(c.f_max));
    }
  } else {
    // Both factors are widened before multiplying. With n_fft 512 there are 257 bins, so 128 bands
    // need 32896 values.
    if (c.mel_filterbank.size() != static_cast<size_t>(c.n_mels) * n_bins) {
      return fail("mel_filterbank holds " + std::to_string(c.mel_filterbank.size()) + " values, expected " +
                  std::to_string(static_cast<size_t>(c.n_mels) * n_bins));
    }
    if (!all_finite(c.mel_filterbank)) return fail("mel_filterbank holds a value that is not finite");
  }
  if (!c.window_table.empty() && !all_finite(c.window_table)) {
    return fail("window table holds a value that is not finite");
  }
  // A length of 1 stays legal with a window table or a periodic window.
  if (c.win_length == 1 && uses_symmetric_hann(c)) {
    return fail("a symmetric window needs win_length of at least 2");
  }
  return true;
}

bool check_kaldi_fbank_config(const KaldiFbankConfig& c, std::string& why) {
  auto fail = [&why](std::string text) {
    why = std::move(text);
    return false;
  };
  auto in_range = [](int32_t v, int32_t hi) { return v > 0 && v <= hi; };
  if (!in_range(c.n_mels, kKaldiMaxBands)) {
    return fail("n_mels must be 1.." + std::to_string(kKaldiMaxBands) + ", got " + std::to_string(c.n_mels));
  }
  if (c.sample_rate <= 0) return fail("sample_rate must be positive, got " + std::to_string(c.sample_rate));
  if (!in_range(c.frame_length, kKaldiMaxFrameLength)) {
    return fail("frame_length must be 1.." + std::to_string(kKaldiMaxFrameLength) + ", got " +
                std::to_string(c.frame_length));
  }
  if (c.frame_shift <= 0) return fail("frame_shift must be positive, got " + std::to_string(c.frame_shift));
  if (!in_range(c.lfr_m, kKaldiMaxStack) || !in_range(c.lfr_n, kKaldiMaxStack)) {
    return fail("lfr_m and lfr_n must be 1.." + std::to_string(kKaldiMaxStack) + ", got " +
                std::to_string(c.lfr_m) + " and " + std::to_string(c.lfr_n));
  }
  // Stacking 7 frames of 80 bands needs out_dim 560. Both factors are bounded by now, and the
  // 64-bit product is compared without narrowing.
  if (static_cast<int64_t>(c.out_dim) != static_cast<int64_t>(c.n_mels) * c.lfr_m) {
    return fail("out_dim " + std::to_string(c.out_dim) + " differs from n_mels * lfr_m = " +
                std::to_string(static_cast<int64_t>(c.n_mels) * c.lfr_m));
  }
  // Half the rate is the bank's upper edge: 40 Hz gives exactly 20 and is refused, 41 Hz gives
  // 20.5 and passes.
  if (!(static_cast<float>(c.sample_rate) * 0.5f > kKaldiLowHz)) {
    return fail("sample_rate " + std::to_string(c.sample_rate) + " leaves no band above 20 Hz");
  }
  if (c.apply_cmvn) {
    const size_t dim = static_cast<size_t>(c.out_dim);
    if (c.cmvn_shift.size() != dim || c.cmvn_scale.size() != dim) {
      return fail("cmvn needs " + std::to_string(dim) + " shift and scale values, got " +
                  std::to_string(c.cmvn_shift.size()) + " and " + std::to_string(c.cmvn_scale.size()));
    }
    if (!all_finite(c.cmvn_shift) || !all_finite(c.cmvn_scale)) {
      return fail("cmvn holds a value that is not finite");
    }
  }
  return true;
}

}  // namespace orlay
