// The test case both moonshine families' tests derive from: the log is
// captured, model files are written from a fixture (edited or not) and
// loaded on the CPU, and a session runs single inputs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/arch_descriptor.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace moonshine_test {

// Every captured log line, one per line.
inline std::string all_lines() { return orlay_testing::captured_log_text(); }

template <class Fixture>
class ModelTest : public ::testing::Test {
 protected:
  explicit ModelTest(const orlay::ArchDescriptor& descriptor) : descriptor_(descriptor) {}
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override {
    close();
    orlay_testing::stop_log_capture();
  }
  void close() {
    orlay_session_free(session_);
    orlay_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
  }

  orlay_status load(const Fixture& fx, const std::function<void(orlay_testing::GgufBuilder&)>& edit = {}) {
    close();
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    if (edit) edit(b);
    const auto path = dir_.file("m" + std::to_string(++files_) + ".gguf");
    return orlay_testing::write_and_load_on_cpu(b, path, &model_);
  }

  // A session of two threads on a freshly loaded model.
  void open(const Fixture& fx, int32_t kv_type = 0) {
    ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = kv_type;
    ASSERT_EQ(orlay_session_init(model_, &sp, &session_), ORLAY_OK);
  }

  orlay_status run(const std::vector<float>& audio) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    return descriptor_.run(session_, audio.data(), static_cast<int32_t>(audio.size()), p);
  }

  const orlay::ArchDescriptor& descriptor_;
  orlay_testing::TempDir dir_;
  int files_ = 0;
  orlay_model* model_ = nullptr;
  orlay_session* session_ = nullptr;
};

}  // namespace moonshine_test
