// The front ends' configuration records, as families fill them from their
// model-file keys, and the checks that decide whether a record is usable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orlay {

// What a family fills from its stt.frontend.* keys and front-end tensors.
struct MelFrontendConfig {
  int32_t sample_rate = 16000;  // Hz; only used to build the built-in filterbank
  int32_t n_mels = 128;
  int32_t n_fft = 512;
  int32_t win_length = 400;  // at most n_fft
  int32_t hop_length = 160;
  float pre_emphasis = 0.97f;  // 0 switches it off
  float f_min = 0.0f;          // built-in filterbank only
  float f_max = 8000.0f;       // built-in filterbank only
  std::string pad_mode = "reflect";         // "reflect", "constant", "none"; else reflect
  std::string window = "hann_symmetric";    // "hann_periodic", "hamming_periodic"; else symmetric Hann
  std::string normalize = "per_feature";    // "per_feature", "per_utterance", "global",
                                            // "sentence_mean", "none"; else per_feature
  float global_log_mel_max = 1.5f;          // the fixed maximum of "global"
  std::vector<float> mel_filterbank;        // n_mels rows of n_fft/2 + 1 weights; empty: Slaney
  float log_clamp_min = 0.0f;               // <= 0: not set
  float top_db = 0.0f;                      // "sentence_mean" range limit in dB; <= 0: none
  std::vector<float> window_table;          // win_length coefficients; overrides `window`
  bool ceil_frames = false;                 // ceil(n / hop) frames for padded input
};

// Largest sizes the front end accepts; anything bigger is refused as broken.
inline constexpr int32_t kMelMaxFftLength = 1 << 15;
inline constexpr int32_t kMelMaxBands = 1024;

// Checks everything construction and compute rely on: positive sizes within
// the limits above, win_length <= n_fft, finite numbers, a filterbank of
// n_mels x (n_fft/2 + 1) values or a built-in one with 0 <= f_min < f_max, and
// no symmetric window of one sample (its formula divides by zero). Returns
// true, or false with the reason in `why`.
bool check_mel_frontend_config(const MelFrontendConfig& config, std::string& why);

// Kaldi filterbank settings; the KaldiFbank constructor takes over the vectors.
struct KaldiFbankConfig {
  int32_t n_mels = 80;
  int32_t sample_rate = 16000;
  int32_t frame_length = 400;  // samples
  int32_t frame_shift = 160;   // samples
  int32_t lfr_m = 1;           // frames stacked into one output frame
  int32_t lfr_n = 1;           // stride of the stacking, in frames
  int32_t out_dim = 80;        // n_mels * lfr_m
  bool upscale_samples = true;  // samples times 32768 before framing
  bool apply_cmvn = false;      // (v + cmvn_shift[d]) * cmvn_scale[d] after stacking
  std::vector<float> cmvn_shift;  // out_dim values when apply_cmvn
  std::vector<float> cmvn_scale;  // out_dim values when apply_cmvn
};

// Largest sizes accepted; anything bigger is refused as broken.
inline constexpr int32_t kKaldiMaxFrameLength = 1 << 15;
inline constexpr int32_t kKaldiMaxBands = 1024;
inline constexpr int32_t kKaldiMaxStack = 64;

// Checks the invariants compute relies on: positive sizes and strides within
// the limits above, out_dim = n_mels * lfr_m, bands above the 20 Hz floor,
// and with apply_cmvn two finite vectors of out_dim values. Returns true, or
// false with the reason in `why`.
bool check_kaldi_fbank_config(const KaldiFbankConfig& config, std::string& why);

}  // namespace orlay
