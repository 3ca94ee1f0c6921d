// The test harness of the families on this decoder (cohere, canary): the
// captured log, a model loaded from a built file, a session on it and a
// batch through the family's own run_batch.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "conformer/conformer.h"
#include "dump/dump.h"
#include "model/arch_descriptor.h"
#include "orlay/orlay.h"
#include "session/session.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/tensor_values.h"

namespace encdec_test {

inline std::string all_lines() { return orlay_testing::captured_log_text(); }

inline int count_lines(const std::string& prefix) {
  int n = 0;
  for (const std::string& l : orlay_testing::captured_log_lines()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class EncDecTest : public ::testing::Test {
 protected:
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

  // Writes `b` to a new file and loads it on the CPU.
  orlay_status load_built(const orlay_testing::GgufBuilder& b) {
    close();
    const auto path = dir_.file("m" + std::to_string(++files_) + ".gguf");
    if (!b.write(path)) return ORLAY_ERR_INVALID_ARGUMENT;
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    mp.backend_request = ORLAY_BACKEND_CPU;
    return orlay_model_load_file(path.c_str(), &mp, &model_);
  }

  orlay_status open_session(int32_t n_ctx, int32_t kv_type) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    sp.n_ctx = n_ctx;
    sp.kv_type = kv_type;
    return orlay_session_init(model_, &sp, &session_);
  }

  // The inputs (null for a missing one) through the family's run_batch.
  orlay_status batch_of(const orlay::ArchDescriptor& family, const std::vector<const std::vector<float>*>& inputs,
                        const orlay_run_params& p) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto* in : inputs) {
      ptrs.push_back(in != nullptr ? in->data() : nullptr);
      counts.push_back(in != nullptr ? static_cast<int32_t>(in->size()) : 0);
    }
    session_->batch_results.clear();
    return family.run_batch(session_, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
  }

  orlay_testing::TempDir dir_;
  int files_ = 0;
  orlay_model* model_ = nullptr;
  orlay_session* session_ = nullptr;
};

// For the torch references: loads `gguf` on the CPU, dumps each encoder
// layer's folded BatchNorm pair (`layers` reads them from the model) and runs
// `audio` once, all under the dump stage "<stage>."; the run's status.
inline orlay_status reference_run(
    const std::filesystem::path& gguf, const std::string& stage, int32_t kv_type, const char* language,
    const std::vector<float>& audio,
    const std::function<const std::vector<orlay::conformer::ConformerLayerWeights>&(orlay_model*)>& layers) {
  orlay_model_params mp;
  orlay_model_params_init(&mp);
  mp.backend_request = ORLAY_BACKEND_CPU;
  orlay_model* model = nullptr;
  if (const orlay_status st = orlay_model_load_file(gguf.c_str(), &mp, &model); st != ORLAY_OK) return st;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = 2;
  sp.kv_type = kv_type;
  orlay_session* session = nullptr;
  if (const orlay_status st = orlay_session_init(model, &sp, &session); st != ORLAY_OK) {
    orlay_model_free(model);
    return st;
  }
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.language = language;
  orlay::dump_push_stage((stage + ".").c_str());
  const auto& enc = layers(model);
  for (size_t l = 0; l < enc.size(); ++l) {
    using S = orlay::conformer::ConformerLayerWeights;
    for (const auto& [slot, what] : {std::pair{S::kBnScale, "scale"}, std::pair{S::kBnShift, "shift"}}) {
      const std::vector<float> v = orlay_testing::tensor_values(enc[l].t[slot]);
      const int64_t shape[1] = {static_cast<int64_t>(v.size())};
      orlay::dump_host_f32(("fold.bn_" + std::string(what) + "." + std::to_string(l)).c_str(), v.data(),
                           static_cast<int64_t>(v.size()), shape, 1, "load.fold");
    }
  }
  const orlay_status st = orlay_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
  orlay::dump_pop_stage();
  orlay_session_free(session);
  orlay_model_free(model);
  return st;
}

}  // namespace encdec_test
