// qwen3_asr runs against an independent float64 torch model of the same file
// (refs/qwen3_asr_ref.py through the reference kit, naming the BLAS it
// loaded): every encoder and decoder tap the run dumps, with F32, F16 and
// Q8_0 weights and with F32 and the default F16 cache; misreadings of the
// model shown to fail; and the greedy ids for as long as the reference's
// top-two margin stays clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "testing/gguf_fixture.h"
#include "testing/lm_reference_test.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::qwen3_asr;

constexpr int kSteps = 24;

struct RefCase {
  const char* name;
  ggml_type matrices;  // the encoder's and decoder's projection matrices
  int32_t kv_type;     // session kv_type: 1 F32, 0 the default F16 cache
  // The decoder's RMSNorm epsilon: 1e-5 moves the taps by parts in 10^4,
  // which float32 resolves; 1e-2, near the mean square of the residual rows
  // (0.25), moves the final norm's rows by percents, which Q8_0 resolves.
  float rms_eps = 1e-5f;
  // A greedy step is compared while the reference's top-two margin exceeds
  // this; with Q8_0 matrices, twice the logits' tolerance (0.24 on this
  // fixture's logits of up to 5), so the engine cannot choose otherwise.
  double clear_margin = 1e-3;
};

// The case's name in test listings (not its bytes, which hold a pointer).
void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class Qwen3AsrReference : public ::testing::TestWithParam<RefCase> {};

// Every tap within the tolerance of its weights' and cache's types, every
// misreading of the model far outside it, and the greedy ids while the
// reference's choice is clear.
TEST_P(Qwen3AsrReference, TapsAndGreedyIdsMatchTorch) {
  const RefCase& c = GetParam();
  orlay_testing::TempDir dir;
  const fs::path dumps = orlay_testing::enabled_dump_dir();
  if (dumps.empty()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  const std::string stage = std::string(c.name) + ".";

  orlay_testing::QwenFixture fx;
  fx.enc_layers = 2;
  fx.matrix_type = c.matrices;
  fx.rms_eps = c.rms_eps;  // large enough that a misread epsilon shows
  if (c.matrices == GGML_TYPE_Q8_0) {
    // Q8_0 rows are blocks of 32 values: a 32-wide encoder, and a stem of 16
    // channels over 2 bands flattening to 32.
    fx.d_model = 32;
    fx.stem_channels = 16;
  }
  const fs::path model_path = dir.file("q.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  orlay_session* session = nullptr;
  ASSERT_TRUE(orlay_testing::open_session(model_path, c.kv_type, &model, &session));
  // 1.5 s: two chunks, the second partly padding.
  const std::vector<float> pcm = orlay_testing::noise_clip(24000);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const orlay_status status = orlay_testing::run_in_stage(session, pcm, rp, stage);
  ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED || status == ORLAY_ERR_OUTPUT_REPETITION)
      << status;
  const std::string raw = orlay_result_raw_text(session);

  const auto& q = *static_cast<QwenAsrModel*>(model);
  const auto t_enc = static_cast<int32_t>(static_cast<QwenAsrSession*>(session)->audio_embeds.size() /
                                          static_cast<size_t>(q.hparams.dec_hidden_size));
  EXPECT_EQ(t_enc, 20) << "150 frames: 13 + 7 tokens";
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(q.hparams, chat_ids(q), t_enc, {}, nullptr, prompt, audio_positions);
  orlay_testing::write_i32(dumps / (stage + "prompt.i32"), prompt);
  orlay_session_free(session);
  orlay_model_free(model);
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/qwen3_asr/tests/refs/qwen3_asr_ref.py";
  const orlay_testing::PythonResult r = orlay_testing::run_reference(
      script, {model_path.string(), dumps.string(), stage, std::to_string(kSteps), c.kv_type == 0 ? "f16" : "f32"});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;

  // Greedy ids while the reference's choice is clear.
  const auto steps = orlay_testing::clear_greedy_steps(dumps / (stage + "ref.greedy.txt"), c.clear_margin);
  orlay_testing::expect_same_text(raw, orlay_testing::bytes_of(steps), steps.size());
}

INSTANTIATE_TEST_SUITE_P(Types, Qwen3AsrReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 1}, RefCase{"f32_f16_cache", GGML_TYPE_F32, 0},
                                           RefCase{"f16_f16_cache", GGML_TYPE_F16, 0},
                                           RefCase{"q8_0_f16_cache", GGML_TYPE_Q8_0, 0, 1e-2f, 0.5}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

}  // namespace
