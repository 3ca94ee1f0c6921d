// Synthetic weights and one graph of the block-local Shaw attention, shared
// by its unit and reference tests: hidden 12, two heads of 4 (attention width
// 8, not the hidden width), a table of 2 · 6 + 1 rows.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "conformer/shaw_block_attn.h"
#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace shaw_fixture {

using orlay::granite_conformer::ShawAttnWeights;

constexpr int64_t kHidden = 12;
constexpr int64_t kHeads = 2;
constexpr int64_t kHeadDim = 4;
constexpr int64_t kWidth = kHeads * kHeadDim;
constexpr int64_t kMaxPos = 6;
constexpr int64_t kOut = 12;

inline void add_weights(orlay_testing::GgufBuilder& b, ggml_type mtype) {
  using orlay_testing::around;
  using orlay_testing::small_random;
  b.tensor("shaw.norm.weight", GGML_TYPE_F32, {kHidden}, around(900, 1.0f, 0.2f));
  b.tensor("shaw.norm.bias", GGML_TYPE_F32, {kHidden}, small_random(901, 0.1f));
  b.tensor("shaw.q.weight", mtype, {kHidden, kWidth}, small_random(902, 0.5f));
  b.tensor("shaw.kv.weight", mtype, {kHidden, 2 * kWidth}, small_random(903, 0.5f));
  b.tensor("shaw.rel_pos_emb.weight", mtype, {kHeadDim, 2 * kMaxPos + 1}, small_random(904, 0.8f));
  b.tensor("shaw.out.weight", mtype, {kWidth, kOut}, small_random(905, 0.4f));
  b.tensor("shaw.out.bias", GGML_TYPE_F32, {kOut}, small_random(906, 0.1f));
}

inline ShawAttnWeights weights(const orlay_testing::ModelWeights& w, bool biases = true) {
  ShawAttnWeights a;
  a.norm_weight = w.get("shaw.norm.weight");
  a.norm_bias = biases ? w.get("shaw.norm.bias") : nullptr;
  a.q = w.get("shaw.q.weight");
  a.kv = w.get("shaw.kv.weight");
  a.rel_pos_emb = w.get("shaw.rel_pos_emb.weight");
  a.out = w.get("shaw.out.weight");
  a.out_bias = biases ? w.get("shaw.out.bias") : nullptr;
  return a;
}

// The inputs a caller makes for t frames of b utterances in blocks of c:
// zeros, the last-block mask of every utterance, the position rows.
struct Inputs {
  int32_t blocks = 0;
  ggml_tensor* zero_pad = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_tensor* pos_rows = nullptr;
};

inline Inputs make_inputs(orlay_testing::GraphRun& run, int32_t t, int32_t b, int32_t c, bool with_zero_pad = true) {
  Inputs in;
  in.blocks = (t + c - 1) / c;
  const int32_t pad = in.blocks * c - t;
  if (pad > 0 && with_zero_pad) {
    in.zero_pad = run.buffer({kHidden, pad, b, 1}, std::vector<float>(static_cast<size_t>(kHidden * pad * b), 0.0f));
  }
  const std::vector<float> last = orlay::granite_conformer::build_last_block_mask(c, t - c * (in.blocks - 1));
  std::vector<float> mask;
  for (int32_t u = 0; u < b; ++u) {
    for (int32_t k = 0; k < in.blocks; ++k) {
      if (k + 1 == in.blocks) {
        mask.insert(mask.end(), last.begin(), last.end());
      } else {
        mask.insert(mask.end(), static_cast<size_t>(c * c), 0.0f);
      }
    }
  }
  in.mask = run.buffer({c, c, in.blocks * b, 1}, mask);
  std::vector<float> rows;
  for (const int32_t r : orlay::granite_conformer::build_pos_rows(c, kMaxPos)) rows.push_back(static_cast<float>(r));
  in.pos_rows = run.buffer({2 * c - 1, 1, 1, 1}, rows, GGML_TYPE_I32);
  return in;
}

}  // namespace shaw_fixture
