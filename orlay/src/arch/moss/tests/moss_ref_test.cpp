// moss runs against an independent float64 torch model of the same file
// (refs/moss_ref.py through the reference kit, naming the BLAS it loaded):
// every encoder, adaptor and decoder tap the run dumps, with F32 and F16
// weights and with F32 and the default F16 cache; misreadings of the model
// shown to fail; and the greedy ids for as long as the reference's top-two
// margin stays clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "arch/moss/tests/moss_fixture.h"
#include "testing/gguf_fixture.h"
#include "testing/lm_reference_test.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::moss;

constexpr int kSteps = 24;
constexpr int32_t kSamples = 24000;  // 1.5 s: one chunk, 19 tokens

struct RefCase {
  const char* name;
  ggml_type matrices;
  int32_t kv_type;  // 1 F32, 0 the default F16 cache
  float dec_gain;   // larger decoder matrices vary the answer; F16 matrices keep 1 to stay near their rounding
};

class MossReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(MossReference, TapsAndGreedyIdsMatchTorch) {
  const RefCase& c = GetParam();
  orlay_testing::TempDir dir;
  const fs::path dumps = orlay_testing::enabled_dump_dir();
  if (dumps.empty()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  const std::string stage = std::string(c.name) + ".";

  // The whole answer, not only what the repetition guard keeps, is compared.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::MossFixture fx;
  fx.enc_layers = 2;
  fx.dec_gain = c.dec_gain;
  fx.matrix_type = c.matrices;
  const fs::path model_path = dir.file("m.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  orlay_session* session = nullptr;
  ASSERT_TRUE(orlay_testing::open_session(model_path, c.kv_type, &model, &session));
  const std::vector<float> pcm = orlay_testing::noise_clip(kSamples);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const orlay_status status = orlay_testing::run_in_stage(session, pcm, rp, stage);
  ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED || status == ORLAY_ERR_OUTPUT_REPETITION)
      << status;
  const std::string raw = orlay_result_raw_text(session);

  const auto& m = *static_cast<MossModel*>(model);
  const auto n_audio = static_cast<int32_t>(static_cast<MossSession*>(session)->audio_embeds.size() /
                                            static_cast<size_t>(m.hparams.dec_hidden_size));
  EXPECT_EQ(n_audio, 19);
  std::vector<int32_t> prompt;
  std::vector<int64_t> positions;
  build_prompt(m.hparams, n_audio, prompt, positions, nullptr);
  orlay_testing::write_i32(dumps / (stage + "prompt.i32"), prompt);
  orlay_session_free(session);
  orlay_model_free(model);
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/moss/tests/refs/moss_ref.py";
  const orlay_testing::PythonResult r = orlay_testing::run_reference(
      script, {model_path.string(), dumps.string(), stage, std::to_string(kSteps), c.kv_type == 0 ? "f16" : "f32",
               std::to_string(kSamples)});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;

  const auto steps = orlay_testing::clear_greedy_steps(dumps / (stage + "ref.greedy.txt"));
  orlay_testing::expect_same_text(raw, orlay_testing::bytes_of(steps), steps.size());
}

INSTANTIATE_TEST_SUITE_P(Types, MossReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 1, 2.0f},
                                           RefCase{"f32_f16_cache", GGML_TYPE_F32, 0, 2.0f},
                                           RefCase{"f16_f16_cache", GGML_TYPE_F16, 0, 1.0f}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

}  // namespace
