// A family's unit-test base: the log captured per test, model files written
// into the test's own folder and loaded through the core's loader, and
// one-thread sessions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/orlay_handles.h"

namespace orlay_testing {

class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the fixture's file (edited when `edit` is given) and loads it.
  template <typename Fixture>
  orlay_status load(const Fixture& fx, ModelPtr& out, const std::function<void(GgufBuilder&)>& edit = {}) {
    GgufBuilder b;
    fx.fill(b);
    if (edit) edit(b);
    return load_file(b, out);
  }
  orlay_status load_file(const GgufBuilder& b, ModelPtr& out);

  // A one-thread session; kv_type 1 F32, 0 the default F16 cache.
  static SessionPtr session(orlay_model* m, int32_t n_ctx = 0, int32_t kv_type = 0);
  // `n` samples of seeded normal noise (standard deviation 0.1).
  static std::vector<float> noise(int64_t n, uint64_t seed);
  static orlay_run_params run_params();

  std::string file_prefix = "m";              // the model files' names: prefix, count, ".gguf"
  int32_t backend_request = ORLAY_BACKEND_AUTO;  // AUTO: loaded without model parameters
  TempDir dir;
  int counter = 0;
};

}  // namespace orlay_testing
