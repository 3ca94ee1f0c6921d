/*
 * Appends to a tensor catalogue the rows that tie each weight name in a model file to the stem or
 * block pointer it fills, together with the element types accepted and the expected shape. The
 * rows hold the addresses of the caller's pointer fields, so the stem and the block vector must
 * stay in place for as long as the rows are used.
 */
#include "core/audio_encoder_catalogue.h"

#include <string>

#include "gguf/tensor_loading.h"

namespace orlay {
namespace {

const std::vector<ggml_type> kF32 = {GGML_TYPE_F32};

}  // namespace

void add_audio_encoder_stem(std::vector<TensorSpec>& t, AudioEncoderStem& stem, int64_t d_model, int64_t n_mels,
                            int64_t max_positions) {
  const std::vector<ggml_type> conv = {GGML_TYPE_F32, GGML_TYPE_F16};
  const int64_t d = d_model;
  t.push_back({"enc.conv.0.weight", &stem.conv0_w, conv, {3, n_mels, d}});
  t.push_back({"enc.conv.0.bias", &stem.conv0_b, kF32, {d}});
  t.push_back({"enc.conv.1.weight", &stem.conv1_w, conv, {3, d, d}});
  t.push_back({"enc.conv.1.bias", &stem.conv1_b, kF32, {d}});
  t.push_back({"enc.pos_emb.weight", &stem.pos_emb, kF32, {d, max_positions}});
}

// The vector must already have its final length: one set of rows is added per existing element,
// and a later resize could move the blocks and leave the rows with dangling addresses. An empty
// vector adds nothing.
void add_audio_encoder_blocks(std::vector<TensorSpec>& t, std::vector<AudioEncoderBlock>& blocks, int64_t d_model,
                              int64_t ffn_dim) {
  const std::vector<ggml_type>& matrix = kWeightMatrixTypes;
  const int64_t d = d_model;
  const int64_t f = ffn_dim;
  for (size_t n = 0; n < blocks.size(); ++n) {
    AudioEncoderBlock& b = blocks[n];
    // Blocks count from 0, so the third one's query matrix is "enc.blocks.2.attn.q.weight".
    const std::string p = "enc.blocks." + std::to_string(n) + ".";
    t.push_back({p + "norm_attn.weight", &b.norm_attn_w, kF32, {d}});
    t.push_back({p + "norm_attn.bias", &b.norm_attn_b, kF32, {d}});
    t.push_back({p + "attn.q.weight", &b.q_w, matrix, {d, d}});
    t.push_back({p + "attn.q.bias", &b.q_b, kF32, {d}});
    t.push_back({p + "attn.k.weight", &b.k_w, matrix, {d, d}});
    t.push_back({p + "attn.v.weight", &b.v_w, matrix, {d, d}});
    t.push_back({p + "attn.v.bias", &b.v_b, kF32, {d}});
    t.push_back({p + "attn.out.weight", &b.out_w, matrix, {d, d}});
    t.push_back({p + "attn.out.bias", &b.out_b, kF32, {d}});
    t.push_back({p + "norm_ffn.weight", &b.norm_ffn_w, kF32, {d}});
    t.push_back({p + "norm_ffn.bias", &b.norm_ffn_b, kF32, {d}});
    // Input width comes first in ggml's order, which is why the bias follows the second number: f
    // values here, d for fc2.
    t.push_back({p + "ffn.fc1.weight", &b.fc1_w, matrix, {d, f}});
    t.push_back({p + "ffn.fc1.bias", &b.fc1_b, kF32, {f}});
    t.push_back({p + "ffn.fc2.weight", &b.fc2_w, matrix, {f, d}});
    t.push_back({p + "ffn.fc2.bias", &b.fc2_b, kF32, {d}});
  }
}

}  // namespace orlay
