// The ecapa-tdnn language identifier on small synthetic model files: loading
// and its refusals, the host-side padding, and runs through the C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "arch/ecapa_tdnn/tests/ecapa_fixture.h"
#include "ggml.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using orlay_testing::GgufBuilder;
using orlay_testing::logged;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;
using ecapa_fixture::Dims;
using ecapa_fixture::keys;
using ecapa_fixture::tensors;
namespace ecapa = orlay::ecapa_tdnn;

std::vector<std::string>& lines() { return orlay_testing::captured_log_lines(); }

struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
using ModelPtr = std::unique_ptr<orlay_model, ModelFree>;

class Ecapa : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    orlay_log_set([](int, const char* text, void*) { lines().push_back(text); }, nullptr);
  }
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  std::string write(GgufBuilder& b, const std::string& name = "m.gguf") {
    const std::string p = dir.file(name).string();
    EXPECT_TRUE(b.write(p));
    return p;
  }
  orlay_status load(const std::string& path, ModelPtr& out) {
    orlay_model* m = nullptr;
    const orlay_status s = orlay_model_load_file(path.c_str(), nullptr, &m);
    out.reset(m);
    return s;
  }
  ModelPtr load_default(const Dims& d = Dims(), uint64_t seed = 7) {
    GgufBuilder b;
    keys(b, d);
    tensors(b, d, seed);
    ModelPtr m;
    EXPECT_EQ(load(write(b, "default" + std::to_string(seed) + ".gguf"), m), ORLAY_OK);
    return m;
  }
  TempDir dir;
};

TEST(EcapaHost, ReflectIndexAndIm2col) {
  std::vector<int32_t> idx;
  ecapa::reflect_index(5, 2, idx);
  EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 3, 2}));
  ecapa::Hparams hp;
  hp.num_mels = 2;
  hp.kernel_sizes[0] = 5;
  hp.dilations[0] = 1;
  std::vector<float> frames;  // frame t holds 10t and 10t + 1
  for (int t = 0; t < 5; ++t) frames.insert(frames.end(), {10.0f * t, 10.0f * t + 1});
  std::vector<float> out;
  ecapa::im2col_reflect(hp, frames, 5, out);
  ASSERT_EQ(hp.k0(), 32);
  ASSERT_EQ(out.size(), 5u * 32);
  const auto row_frames = [&](int t) {
    std::vector<int> f;
    for (int j = 0; j < 5; ++j) {
      EXPECT_EQ(out[t * 32 + j * 2 + 1], out[t * 32 + j * 2] + 1);
      f.push_back(static_cast<int>(out[t * 32 + j * 2] / 10));
    }
    for (int j = 10; j < 32; ++j) EXPECT_EQ(out[t * 32 + j], 0.0f);
    return f;
  };
  EXPECT_EQ(row_frames(0), (std::vector<int>{2, 1, 0, 1, 2}));
  EXPECT_EQ(row_frames(4), (std::vector<int>{2, 3, 4, 3, 2}));
}

TEST_F(Ecapa, LoadsAndIdentifies) {
  ModelPtr m = load_default();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->roles, static_cast<uint32_t>(ORLAY_ROLE_LANGID));
  EXPECT_EQ(m->variant, "lang-id-voxlingua107-ecapa");
  orlay_langid_session* s = nullptr;
  orlay_langid_session_params sp;
  orlay_langid_params_init(&sp);
  sp.n_threads = 1;
  ASSERT_EQ(orlay_langid_session_init(m.get(), &sp, &s), ORLAY_OK);
  const std::vector<float> audio = ecapa_fixture::speech_like(16000);
  ASSERT_EQ(orlay_langid_run(s, audio.data(), 16000, nullptr), ORLAY_OK);
  orlay_langid_summary sum;
  orlay_langid_summary_init(&sum);
  ASSERT_EQ(orlay_langid_result(s, &sum), ORLAY_OK);
  EXPECT_EQ(sum.n_results, 26);
  EXPECT_EQ(sum.allowed_mass, 1.0f);
  orlay_langid_label top;
  orlay_langid_label_init(&top);
  ASSERT_EQ(orlay_langid_result_get(s, 0, &top), ORLAY_OK);
  EXPECT_GT(top.prob, 1.0f / 26);
  orlay_langid_session_free(s);
}

}  // namespace
