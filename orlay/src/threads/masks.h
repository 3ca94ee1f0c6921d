// Attention masks and row packing shared by the batched runs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ggml.h"

namespace orlay {

// Writes a rows x columns F32 mask into a back-end tensor: 0 below each row's
// length and -1e30 from there on. Nothing for a NULL tensor.
void fill_additive_mask(ggml_tensor* tensor, const int32_t* lengths, int32_t columns, int32_t rows);
// The same with 1 below the length and 0 from there on.
void fill_binary_mask(ggml_tensor* tensor, const int32_t* lengths, int32_t columns, int32_t rows);

// Packs each input (runs consecutive runs of lengths[i] values) into a
// zero-padded buffer of inputs x runs x stride values.
void pack_rows(std::vector<float>& out, const std::vector<const float*>& inputs, const std::vector<int32_t>& lengths,
               int32_t runs, int32_t stride);

// State of a batched decoder's growing F16 mask (rows x capacity cells).
struct MaskGrowState {
  int32_t& capacity;
  int32_t limit;
  int32_t rows;
  uint16_t hidden;
  uint16_t visible;
  std::vector<uint16_t>& mask;
  std::function<int32_t(int32_t new_capacity, void* arg)> rebuild;
  void* rebuild_arg = nullptr;
};

// Grows the mask so `needed` + 1 columns fit (doubling, at most the limit),
// rewrites it and calls the rebuild callback; 0 when nothing was done.
int32_t grow_mask_capacity(MaskGrowState& state, int32_t needed);

}  // namespace orlay
