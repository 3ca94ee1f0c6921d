// Loading a test's model file on the CPU back end, the road tests take.
#pragma once

#include <filesystem>

#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"

namespace orlay_testing {

inline orlay_status load_on_cpu(const std::filesystem::path& path, orlay_model** out) {
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  mp.backend_request = ORLAY_BACKEND_CPU;
  return orlay_model_load_file(path.c_str(), &mp, out);
}

// Writes the builder's file to `path` and loads it on the CPU back end;
// ORLAY_ERR_INVALID_ARGUMENT when the file cannot be written.
inline orlay_status write_and_load_on_cpu(const GgufBuilder& b, const std::filesystem::path& path,
                                          orlay_model** out) {
  if (!b.write(path)) return ORLAY_ERR_INVALID_ARGUMENT;
  return load_on_cpu(path, out);
}

}  // namespace orlay_testing
