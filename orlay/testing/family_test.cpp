/*
 * Wraps each test in a log capture and gives it helpers for models, sessions, audio and run
 * parameters. load_file writes a builder's file into the test's folder and passes the loaded model
 * to a ModelPtr, from which session() then opens a session.
 */
#include "testing/family_test.h"

#include <random>

#include "testing/log_capture.h"

namespace orlay_testing {

void FamilyTest::SetUp() { start_log_capture(); }

void FamilyTest::TearDown() { stop_log_capture(); }

orlay_status FamilyTest::load_file(const GgufBuilder& b, ModelPtr& out) {
  // The counter gives each load its own file, so a second model in one test does not overwrite the
  // first.
  const auto path = dir.file(file_prefix + std::to_string(counter++) + ".gguf");
  EXPECT_TRUE(b.write(path));
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  mp.backend_request = backend_request;
  orlay_model* m = nullptr;
  const orlay_status s =
      orlay_model_load_file(path.c_str(), backend_request == ORLAY_BACKEND_AUTO ? nullptr : &mp, &m);
  // Done whatever the status, so a model that `out` held before is released even when this load
  // fails.
  out.reset(m);
  return s;
}

SessionPtr FamilyTest::session(orlay_model* m, int32_t n_ctx, int32_t kv_type) {
  orlay_session_params p{};
  p.struct_size = sizeof(p);
  p.n_threads = 1;
  p.n_ctx = n_ctx;
  p.kv_type = kv_type;
  orlay_session* s = nullptr;
  EXPECT_EQ(orlay_session_init(m, &p, &s), ORLAY_OK);
  return SessionPtr(s);
}

std::vector<float> FamilyTest::noise(int64_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(static_cast<size_t>(n));
  for (float& x : v) x = d(rng);
  return v;
}

orlay_run_params FamilyTest::run_params() {
  orlay_run_params p;
  orlay_run_params_init(&p);
  return p;
}

}  // namespace orlay_testing
