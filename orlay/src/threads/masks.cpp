/*
 * Builds padded, row-shaped data in host memory. The two fill functions share one routine that
 * checks the tensor's type and size before a single upload, so a rejected call leaves the tensor
 * as it was. Row packing and mask growth work on vectors alone, and growth ends by handing the new
 * capacity to the caller's callback.
 */
#include "threads/masks.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "ggml-backend.h"

namespace orlay {
namespace {

void fill_mask(ggml_tensor* tensor, const int32_t* lengths, int32_t columns, int32_t rows, float open, float closed) {
  if (tensor == nullptr || lengths == nullptr || columns < 1 || rows < 1) return;
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  // A mask that does not fit the tensor is a caller bug; never write past it.
  if (tensor->type != GGML_TYPE_F32 || cells * sizeof(float) > ggml_nbytes(tensor)) return;
  std::vector<float> host(cells);
  for (int32_t r = 0; r < rows; ++r) {
    float* row = host.data() + static_cast<size_t>(r) * static_cast<size_t>(columns);
    for (int32_t c = 0; c < columns; ++c) row[c] = c < lengths[r] ? open : closed;
  }
  ggml_backend_tensor_set(tensor, host.data(), 0, cells * sizeof(float));
}

}  // namespace

void fill_additive_mask(ggml_tensor* tensor, const int32_t* lengths, int32_t columns, int32_t rows) {
  fill_mask(tensor, lengths, columns, rows, 0.0f, std::bit_cast<float>(0xF149F2CAu));
}

void fill_binary_mask(ggml_tensor* tensor, const int32_t* lengths, int32_t columns, int32_t rows) {
  fill_mask(tensor, lengths, columns, rows, 1.0f, 0.0f);
}

void pack_rows(std::vector<float>& out, const std::vector<const float*>& inputs, const std::vector<int32_t>& lengths,
               int32_t runs, int32_t stride) {
  const size_t n_inputs = inputs.size();
  const size_t runs_z = static_cast<size_t>(std::max(runs, 0));
  const size_t stride_z = static_cast<size_t>(std::max(stride, 0));
  out.assign(n_inputs * runs_z * stride_z, 0.0f);
  for (size_t i = 0; i < n_inputs && i < lengths.size(); ++i) {
    if (inputs[i] == nullptr || lengths[i] < 1) continue;
    // A run longer than the stride is cut to it; a shorter one keeps the zeros from `assign` as
    // padding.
    const size_t len = std::min(static_cast<size_t>(lengths[i]), stride_z);
    for (size_t j = 0; j < runs_z; ++j) {
      // Source runs lie lengths[i] values apart, destination runs a full stride apart, so the two
      // offsets differ.
      std::memcpy(out.data() + (i * runs_z + j) * stride_z, inputs[i] + j * static_cast<size_t>(lengths[i]),
                  len * sizeof(float));
    }
  }
}

int32_t grow_mask_capacity(MaskGrowState& state, int32_t needed) {
  if (static_cast<int64_t>(needed) + 1 <= state.capacity) return 0;
  const int64_t want = static_cast<int64_t>(needed) + 1;
  int64_t c = std::max<int64_t>(state.capacity, 1);
  // From 64 with 201 columns wanted, c goes 128, 256 and stops. With 301 wanted it reaches 512,
  // which the limit then cuts, for example to 448.
  while (c < state.limit) {
    c *= 2;
    if (c >= want) break;
  }
  const int32_t new_capacity = static_cast<int32_t>(std::min<int64_t>(c, state.limit));
  if (new_capacity == state.capacity) return 0;
  const size_t rows = static_cast<size_t>(std::max(state.rows, 0));
  std::vector<uint16_t> grown(rows * static_cast<size_t>(new_capacity), state.hidden);
  // Columns 0 to needed - 1 become visible; the extra column at `needed` has room but stays
  // hidden.
  const size_t visible = static_cast<size_t>(std::min<int64_t>(std::max(needed, 0), new_capacity));
  for (size_t r = 0; r < rows; ++r) {
    std::fill_n(grown.begin() + static_cast<ptrdiff_t>(r * static_cast<size_t>(new_capacity)), visible, state.visible);
  }
  state.mask = std::move(grown);
  // `capacity` and `mask` are references, so the caller's own variables already hold the new state
  // when the callback runs.
  state.capacity = new_capacity;
  return state.rebuild(new_capacity, state.rebuild_arg);
}

}  // namespace orlay
