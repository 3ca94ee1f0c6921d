// The loading steps of the families on this encoder and decoder (cohere,
// canary) that do not depend on their own keys: the front-end keys, the
// front end, the file's tensors and the F32 copies of the pointwise
// convolutions. Each family's hyperparameters name the front-end keys alike.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "conformer/conformer.h"
#include "frontend/frontend_gguf.h"
#include "frontend/mel_frontend.h"
#include "gguf/gguf_keys.h"
#include "model/gguf_loader.h"
#include "model/model.h"
#include "model/weight_store.h"

namespace orlay::encdec {

// The stt.frontend.* keys in file order; the first failure's status.
template <class Hparams>
orlay_status read_mel_keys(const gguf_context* ctx, const char* who, Hparams& hp) {
  if (const orlay_status s = gguf_require_string(ctx, "stt.frontend.type", who, hp.frontend_type); s != ORLAY_OK) {
    return s;
  }
  const std::pair<const char*, int32_t*> ints[] = {{"stt.frontend.num_mels", &hp.num_mels},
                                                    {"stt.frontend.sample_rate", &hp.sample_rate},
                                                    {"stt.frontend.n_fft", &hp.n_fft},
                                                    {"stt.frontend.win_length", &hp.win_length},
                                                    {"stt.frontend.hop_length", &hp.hop_length}};
  for (const auto& [key, v] : ints) {
    if (const orlay_status s = gguf_require_i32(ctx, key, who, *v); s != ORLAY_OK) return s;
  }
  for (const auto& [key, v] : {std::pair{"stt.frontend.window", &hp.window}, {"stt.frontend.normalize", &hp.normalize}}) {
    if (const orlay_status s = gguf_require_string(ctx, key, who, *v); s != ORLAY_OK) return s;
  }
  if (const orlay_status s = read_mel_numbers(ctx, who, hp.dither, hp.pre_emphasis, hp.f_min, hp.f_max);
      s != ORLAY_OK) {
    return s;
  }
  return gguf_get_string_or(ctx, "stt.frontend.pad_mode", who, "reflect", hp.pad_mode);
}

// The front end's settings from the keys read above.
template <class Hparams>
MelFrontendConfig mel_config(const Hparams& hp) {
  MelFrontendConfig config;
  config.sample_rate = hp.sample_rate;
  config.n_mels = hp.num_mels;
  config.n_fft = hp.n_fft;
  config.win_length = hp.win_length;
  config.hop_length = hp.hop_length;
  config.pre_emphasis = hp.pre_emphasis;
  config.f_min = hp.f_min;
  config.f_max = hp.f_max;
  config.pad_mode = hp.pad_mode;
  return config;
}

// Adds the file's "frontend.mel_filterbank" and "frontend.window" when it
// holds them, checks the settings ("<who>: unusable front-end configuration")
// and makes the front end.
orlay_status load_mel_frontend(const GgufLoader& loader, MelFrontendConfig config, const char* who,
                               std::optional<MelFrontend>& frontend);

// Reopens the file for its tensors (each checked to lie inside it), lets
// `bind` bind them to the family's slots and check them, chooses the back
// ends, allocates the tensors and reads their data.
orlay_status load_file_tensors(const GgufLoader& loader, const orlay_model_params* params, orlay_model& m,
                               WeightStore& store, const char* who, const std::function<orlay_status()>& bind);

// On a CPU primary, F32 copies of the encoder's F16 pointwise convolutions.
orlay_status promote_pointwise_convs(std::vector<conformer::ConformerLayerWeights>& layers,
                                     const BackendSet& backends, const char* who, ggml_context** ctx,
                                     ggml_backend_buffer_t* buffer);

}  // namespace orlay::encdec
