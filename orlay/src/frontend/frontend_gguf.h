// Front-end configuration from a model file: the stt.frontend.* keys and the
// optional front-end tensors, read with the engine's key and tensor readers.
// Every key's type and value is checked; nothing here asserts. A failure logs
// one error line, beginning with the caller's name, to the engine log.
#pragma once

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

}  // namespace orlay
