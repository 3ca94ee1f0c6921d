/*
 * Copies a tensor's bytes off its back end, then turns them into floats on the host.
 */
#include "testing/tensor_values.h"

#include <cstdint>
#include <cstring>

#include "ggml-backend.h"

namespace orlay_testing {

std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    // ggml's F32 traits carry no to_float, so this type is copied.
    std::memcpy(out.data(), raw.data(), raw.size());
  } else {
    ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), ggml_nelements(t));
  }
  return out;
}

}  // namespace orlay_testing
