// With the repetition guard switched off for the process, an echoing decoder
// runs to its output budget: status 18 with the whole output kept.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

TEST(Qwen3AsrGuardOff, EchoStopsAtTheBudget) {
  orlay_testing::start_log_capture();
  orlay_testing::TempDir dir;
  orlay_testing::QwenFixture fx;
  fx.zero_layers = true;
  ASSERT_TRUE(fx.write(dir.file("q.gguf")));
  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(dir.file("q.gguf").c_str(), nullptr, &model), ORLAY_OK);
  orlay_session_params sp{};
  sp.struct_size = sizeof(sp);
  sp.n_threads = 1;
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
  std::mt19937 rng(1);
  std::vector<float> pcm(16000);
  for (float& v : pcm) v = std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng);
  orlay_run_params p;
  orlay_run_params_init(&p);
  // 13 audio tokens give a budget of 12, raised to 256.
  EXPECT_EQ(orlay_run(session, pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(orlay_result_text(session)), std::string(256, '\n'));
  EXPECT_TRUE(orlay_testing::logged("qwen3_asr run: output truncated at 256 tokens — decode reached the generation "
                                    "budget before end-of-stream; the transcript may be incomplete."));
  orlay_session_free(session);
  orlay_model_free(model);
  orlay_testing::stop_log_capture();
}

}  // namespace
