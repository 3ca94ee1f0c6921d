// Front-end configuration from a model file: the stt.frontend.* keys and the
// optional front-end tensors, read with ggml's GGUF reader. Every key's type
// and value is checked; nothing here asserts.
#pragma once

#include <string>

#include "frontend/frontend_status.h"
#include "frontend/kaldi_fbank.h"
#include "frontend/mel_frontend.h"

struct gguf_context;

namespace orlay {

// Fills `config` from the log-mel keys present in `ctx` (absent keys keep the
// values `config` holds, so a family sets its own defaults first) and from the
// tensors "frontend.mel_filterbank" (n_fft/2 + 1 by n_mels, either order) and
// "frontend.window" (win_length values), read from the file at `model_path`.
// Integer keys must be UINT32, numbers FLOAT32, names STRING with a known
// value. The result must pass check_mel_frontend_config. On failure returns
// gguf_load with a message beginning with `who` in `error`, and leaves
// `config` untouched.
FrontendStatus load_mel_frontend_config(const gguf_context* ctx, const std::string& model_path,
                                        const char* who, MelFrontendConfig& config, std::string& error);

// Fills `config` from the Kaldi filterbank keys: num_mels, sample_rate,
// win_length, hop_length, lfr_m and lfr_n are required (UINT32);
// upscale_samples (default true) and apply_cmvn (default false, or always on
// with `force_cmvn`) are BOOL; with CMVN the tensors "frontend.cmvn.shift" and
// "frontend.cmvn.scale" must hold out_dim = num_mels * lfr_m finite values.
// Same failure rules as above.
FrontendStatus load_kaldi_fbank_config(const gguf_context* ctx, const std::string& model_path,
                                       const char* who, bool force_cmvn, KaldiFbankConfig& config,
                                       std::string& error);

}  // namespace orlay
