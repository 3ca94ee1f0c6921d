// The whisper-style audio encoder (audio_encoder.h) as the audio-language
// families' model files hold it: the rows of their tensor catalogues.
#pragma once

#include <cstdint>
#include <vector>

#include "core/audio_encoder.h"
#include "model/weight_store.h"

namespace orlay {

// enc.conv.0 and enc.conv.1 (weights F32 or F16, F32 biases) and
// enc.pos_emb.weight [d_model, max_positions].
void add_audio_encoder_stem(std::vector<TensorSpec>& t, AudioEncoderStem& stem, int64_t d_model, int64_t n_mels,
                            int64_t max_positions);

// Each block under "enc.blocks.N.": norm_attn, attn.q/k/v/out (no key bias),
// norm_ffn, ffn.fc1 (d_model to ffn_dim) and ffn.fc2.
void add_audio_encoder_blocks(std::vector<TensorSpec>& t, std::vector<AudioEncoderBlock>& blocks, int64_t d_model,
                              int64_t ffn_dim);

}  // namespace orlay
