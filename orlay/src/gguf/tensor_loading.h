// Binding and loading a model file's tensors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "backend/devices.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "orlay/orlay.h"

namespace orlay {

// Logs one error line and gives the status of a model file refused at load.
orlay_status load_refusal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The types a weight matrix may have: ggml both gathers rows of them and
// multiplies by them.
extern const std::vector<ggml_type> kWeightMatrixTypes;

// The tensor `name` of the weights context when its type is one of `types`
// (first match wins) and its extents are `ne` (1 to 4 values) followed by 1s;
// otherwise NULL after one error line.
ggml_tensor* check_tensor(ggml_context* weights, const char* name, const std::vector<ggml_type>& types,
                          const std::vector<int64_t>& ne, const char* who);

// Every tensor of the file must lie inside it: offset and size are checked
// against the file's size before anything is allocated for them.
orlay_status check_tensor_extents(const gguf_context* gguf, const char* path, const char* who);

// Bytes read at a time into a device tensor (host tensors are read whole).
inline constexpr size_t kLoadChunkBytes = size_t{4} << 20;

// Reads every tensor of the weights context (already allocated in a back-end
// buffer) from the file's data section.
orlay_status load_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights, const char* who);

// Result codes of read_tensor_f32_host.
enum ReadTensorResult : int32_t {
  READ_TENSOR_OK = 0,
  READ_TENSOR_ABSENT = 1,
  READ_TENSOR_NOT_F32 = 2,
  READ_TENSOR_BAD_SIZE = 3,
  READ_TENSOR_IO = 4,
};

// Reads one F32 tensor into host memory; expected_count 0 accepts any size.
// `out` is empty on every failure.
int32_t read_tensor_f32_host(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                             const char* who, std::vector<float>& out);

// A model's slot holding a pointwise-convolution weight, and its F16 tensor.
struct ConvPwEntry {
  ggml_tensor** slot;
  ggml_tensor* source;
};

// On a CPU primary, replaces each F16 source by an F32 copy in a new buffer
// (owned by the caller through the two outputs).
orlay_status promote_conv_pw_f32(const BackendSet& backends, const std::vector<ConvPwEntry>& entries, const char* who,
                                 ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer);

}  // namespace orlay
