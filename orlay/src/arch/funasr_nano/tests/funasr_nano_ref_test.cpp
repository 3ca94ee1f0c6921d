// funasr_nano runs against an independent float64 torch model of the same
// file (refs/funasr_nano_ref.py through the reference kit, naming the BLAS it
// loaded): the filterbank with its stacking, every encoder, adaptor and
// decoder tap the run dumps, with F32 and F16 weights and caches;
// misreadings of the model shown to fail; and the greedy ids for as long as
// the reference's top-two margin stays clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "testing/gguf_fixture.h"
#include "testing/lm_reference_test.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::funasr_nano;

constexpr int kSteps = 24;
constexpr int32_t kSamples = 24000;  // 1.5 s: 148 frames, 25 stacked rows, 4 audio positions

struct RefCase {
  const char* name;
  ggml_type matrices;
  int32_t kv_type;  // 1 F32, 0 the default F16 cache
  float dec_gain;
};

class FunAsrNanoReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(FunAsrNanoReference, TapsAndGreedyIdsMatchTorch) {
  const RefCase& c = GetParam();
  orlay_testing::TempDir dir;
  const fs::path dumps = orlay_testing::enabled_dump_dir();
  if (dumps.empty()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  const std::string stage = std::string(c.name) + ".";

  // The whole answer, not only what the repetition guard keeps, is compared.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::FunAsrNanoFixture fx;
  fx.enc_blocks = 5;  // first, middle and last of four further layers
  fx.tp_blocks = 3;
  fx.dec_gain = c.dec_gain;
  fx.matrix_type = c.matrices;
  const fs::path model_path = dir.file("m.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  orlay_session* session = nullptr;
  ASSERT_TRUE(orlay_testing::open_session(model_path, c.kv_type, &model, &session));
  const std::vector<float> pcm = orlay_testing::noise_clip(kSamples);
  const fs::path pcm_path = dir.file("pcm.f32");
  {
    std::ofstream out(pcm_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 4));
  }
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.language = "zh";
  const orlay_status status = orlay_testing::run_in_stage(session, pcm, rp, stage);
  ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED) << status;
  const std::string raw = orlay_result_raw_text(session);

  // The prompt as the run built it: prefix_len, n_audio, then the ids.
  const auto& m = *static_cast<FunAsrNanoModel*>(model);
  const auto& s = *static_cast<FunAsrNanoSession*>(session);
  const auto t = static_cast<int32_t>(s.features.size() / static_cast<size_t>(m.hparams.enc_d_input));
  ASSERT_EQ(t, 25);
  const int32_t n_audio = audio_token_count(t, true);
  std::vector<int32_t> ids;
  int32_t prefix_len = 0;
  ASSERT_EQ(build_chat_prompt(m.tok, m.markers, "", "zh", false, n_audio, ids, prefix_len), ORLAY_OK);
  ids.insert(ids.begin(), {prefix_len, n_audio});
  orlay_testing::write_i32(dumps / (stage + "prompt.i32"), ids);
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/funasr_nano/tests/refs/funasr_nano_ref.py";
  const orlay_testing::PythonResult r = orlay_testing::run_reference(
      script, {model_path.string(), dumps.string(), stage, pcm_path.string(), std::to_string(kSteps),
               c.kv_type == 0 ? "f16" : "f32"});
  if (r.code == 77) {
    orlay_session_free(session);
    orlay_model_free(model);
  }
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;

  std::vector<int32_t> clear;
  for (const auto& step : orlay_testing::clear_greedy_steps(dumps / (stage + "ref.greedy.txt"))) {
    clear.push_back(step.id);
  }
  if (!clear.empty() && clear.back() == m.hparams.eos_id) clear.pop_back();
  const std::string expected = m.tok.decode(clear.data(), static_cast<int32_t>(clear.size()));
  orlay_session_free(session);
  orlay_model_free(model);
  orlay_testing::expect_same_text(raw, expected, clear.size());
}

INSTANTIATE_TEST_SUITE_P(Types, FunAsrNanoReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 1, 2.0f},
                                           RefCase{"f32_f16_cache", GGML_TYPE_F32, 0, 2.0f},
                                           RefCase{"f16_f16_cache", GGML_TYPE_F16, 0, 1.0f}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

}  // namespace
