// canary_qwen runs against an independent float64 torch model of the same
// file (refs/canary_qwen_ref.py through the reference kit, naming the BLAS it
// loaded): the encoder, projector and decoder taps the run dumps, with F32
// and F16 weights; misreadings of the model shown to fail; and the greedy ids
// for as long as the reference's top-two margin stays clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/canary_qwen/tests/canary_qwen_fixture.h"
#include "testing/gguf_fixture.h"
#include "testing/lm_reference_test.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::canary_qwen;

// Passed to the reference script as its number of greedy steps.
constexpr int kSteps = 24;
// 16000 / 160 + 1 gives the 101 frames, and three halvings that round up give 51, 26 and 13.
constexpr int32_t kSamples = 16000;  // 1 s: 101 frames, 13 audio positions

struct RefCase {
  const char* name;
  ggml_type matrices;
  float dec_gain;
};

class CanaryQwenReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(CanaryQwenReference, TapsAndGreedyIdsMatchTorch) {
  const RefCase& c = GetParam();
  orlay_testing::TempDir dir;
  const fs::path dumps = orlay_testing::enabled_dump_dir();
  if (dumps.empty()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  const std::string stage = std::string(c.name) + ".";

  // Set before the first run, since the guard's setting is read once per process. With the guard
  // on, a repeating answer would be cut short and differ from the reference's plain greedy ids.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::CanaryQwenFixture fx;
  fx.enc_layers = 3;
  fx.dec_gain = c.dec_gain;
  fx.matrix_type = c.matrices;
  fx.conv_type = c.matrices;
  const fs::path model_path = dir.file("m.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  orlay_session* session = nullptr;
  ASSERT_TRUE(orlay_testing::open_session(model_path, 1, &model, &session));
  const std::vector<float> pcm = orlay_testing::noise_clip(kSamples);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const orlay_status status = orlay_testing::run_in_stage(session, pcm, rp, stage);
  // A seeded decoder need not reach the end token, so running out of budget is as good a result as
  // a normal end.
  ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED) << status;
  const std::string raw = orlay_result_raw_text(session);

  const auto& m = *static_cast<CanaryQwenModel*>(model);
  const auto& s = *static_cast<CanaryQwenSession*>(session);
  // The session keeps the audio embeddings as one flat array, so dividing by the decoder width
  // gives the positions.
  const auto n_audio = static_cast<int32_t>(s.audio.size() / static_cast<size_t>(m.hparams.dec_hidden));
  ASSERT_EQ(n_audio, 13);
  std::vector<int32_t> ids = prompt_ids(m, n_audio);
  // Two numbers go in front of the prompt ids, the prefix length and the audio count, so that the
  // script can tell where the audio embeddings belong.
  ids.insert(ids.begin(), {static_cast<int32_t>(m.prefix_ids.size()), n_audio});
  orlay_testing::write_i32(dumps / (stage + "prompt.i32"), ids);
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/canary_qwen/tests/refs/canary_qwen_ref.py";
  const orlay_testing::PythonResult r =
      orlay_testing::run_reference(script, {model_path.string(), dumps.string(), stage, std::to_string(kSteps)});
  // The skip below leaves the test at once, so the handles are freed here first.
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
  // The end token is no part of the run's text, so it must not be decoded into the expected one.
  if (!clear.empty() && clear.back() == m.hparams.eos_id) clear.pop_back();
  // Decoding needs the model's tokenizer, so it comes before the model is freed. Both texts are
  // copies and outlive the handles.
  const std::string expected = m.tok.decode(clear.data(), static_cast<int32_t>(clear.size()));
  orlay_session_free(session);
  orlay_model_free(model);
  orlay_testing::expect_same_text(raw, expected, clear.size());
}

INSTANTIATE_TEST_SUITE_P(Types, CanaryQwenReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 2.0f}, RefCase{"f16", GGML_TYPE_F16, 1.0f}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

}  // namespace
