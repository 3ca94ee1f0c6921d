// Reading a back-end tensor back to the host in tests.
#pragma once

#include <vector>

#include "ggml.h"

namespace orlay_testing {

// The tensor's values as F32 (dequantised).
std::vector<float> tensor_values(const ggml_tensor* t);

}  // namespace orlay_testing
