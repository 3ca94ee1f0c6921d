// Front-end configuration from a model file: the stt.frontend.* keys and the
// optional front-end tensors, read with the engine's key and tensor readers.
// Every key's type and value is checked; nothing here asserts. A failure logs
// one error line, beginning with the caller's name, to the engine log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frontend/kaldi_fbank.h"
#include "frontend/mel_frontend.h"
#include "orlay/orlay.h"

struct gguf_context;

namespace orlay {

// Fills `config` from the log-mel keys present in `ctx` (absent keys keep the
// values `config` holds, so a family sets its own defaults first) and from the
// tensors "frontend.mel_filterbank" (n_fft/2 + 1 by n_mels, either order) and
// "frontend.window" (win_length values), read from the file at `model_path`.
// Integer keys must be positive UINT32, numbers finite FLOAT32, names STRING
// with a known value. The result must pass check_mel_frontend_config. On
// failure returns ORLAY_ERR_GGUF_LOAD after one error line and leaves `config`
// untouched.
orlay_status load_mel_frontend_config(const gguf_context* ctx, const std::string& model_path, const char* who,
                                      MelFrontendConfig& config);

// Fills `config` from the Kaldi filterbank keys: num_mels, sample_rate,
// win_length, hop_length, lfr_m and lfr_n are required (UINT32);
// upscale_samples (default true) and apply_cmvn (default false, or always on
// with `force_cmvn`) are BOOL; with CMVN the tensors "frontend.cmvn.shift" and
// "frontend.cmvn.scale" must hold out_dim = num_mels * lfr_m finite values.
// Same failure rules as above.
orlay_status load_kaldi_fbank_config(const gguf_context* ctx, const std::string& model_path, const char* who,
                                     bool force_cmvn, KaldiFbankConfig& config);

// The log-mel keys of the families that require them, as those families keep
// them among their hyperparameters.
struct MelFrontendKeys {
  std::string frontend_type;
  int32_t num_mels = 0;
  int32_t sample_rate = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::string window;
  std::string normalize;
  float global_log_mel_max = 1.5f;
  float dither = 0.0f;
  float pre_emphasis = 0.0f;
  float f_min = 0.0f;
  float f_max = 0.0f;
  std::string pad_mode = "reflect";
  bool center = true;
  std::string mel_norm = "slaney";
  int32_t chunk_length = 0;
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
};

// The front end's four FLOAT32 numbers, required, in file order:
// stt.frontend.dither (finite, not negative), pre_emphasis, f_min and f_max
// (finite). The first failure logs one line naming `who` and returns
// ORLAY_ERR_GGUF_LOAD; the outputs read before it keep their values.
orlay_status read_mel_numbers(const gguf_context* ctx, const char* who, float& dither, float& pre_emphasis,
                              float& f_min, float& f_max);

// Which of the keys a family's file holds beyond the common ones.
struct MelKeysForm {
  bool global_log_mel_max = false;  // required FLOAT32, read after normalize
  bool window_counts = true;        // chunk_length, n_samples, nb_max_frames: optional UINT32, absent = 0
};

// Reads, in this order: type, num_mels, sample_rate, n_fft, win_length,
// hop_length (required integers), window, normalize (required STRING),
// [global_log_mel_max], dither, pre_emphasis, f_min, f_max (required
// FLOAT32: finite, dither not negative), pad_mode (default "reflect"),
// mel_norm (default "slaney"), center (default true), [the window counts].
// No other value is checked here. The first failure logs one line naming
// `who` and returns ORLAY_ERR_GGUF_LOAD.
orlay_status read_required_mel_keys(const gguf_context* ctx, const char* who, MelKeysForm form,
                                    MelFrontendKeys& keys);

// Builds `frontend` from `keys` and the tensors "frontend.mel_filterbank"
// (num_mels rows of n_fft/2 + 1) and "frontend.window" (win_length values)
// when the file holds them. With `check`, a configuration the front end
// refuses is refused here ("<who>: front end: <why>"); without it the front
// end is built as is and its runs report the fault. On failure `frontend` is
// left untouched.
orlay_status load_required_mel_frontend(const gguf_context* ctx, const std::string& model_path, const char* who,
                                        const MelFrontendKeys& keys, bool check,
                                        std::optional<MelFrontend>& frontend);

}  // namespace orlay
