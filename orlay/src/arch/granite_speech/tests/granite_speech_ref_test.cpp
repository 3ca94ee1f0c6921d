// The granite_speech family against an independent torch reference on the
// same GGUF file (tests/refs/granite_speech_ref.py, through the reference
// kit): every encoder, projector and decoder tap of a real run, and the
// greedy answer; misreadings of the model shown to fail. Skips without
// /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using orlay_testing::GraniteSpeechFixture;

TEST(GraniteSpeechReference, EveryTapAndTheGreedyAnswerMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int32_t samples;
    int32_t kv_type;  // 1: F32 cache
    std::function<void(GraniteSpeechFixture&)> edit;
  };
  // 1 s: 50 rows, a short last attention block and a padded last window;
  // 0.96 s: 48 rows, whole blocks and windows, three blocks with two
  // captures and a tied head; F16 weights and cache; one window longer than
  // the clip.
  const std::vector<Case> cases = {
      {"granite_f32", 16000, 1, [](GraniteSpeechFixture&) {}},
      {"granite_whole", 15360, 1,
       [](GraniteSpeechFixture& f) {
         f.enc_layers = 3;
         f.cat_hidden_layers = {1, 2};
         f.dec_layers = 3;
         f.tied = true;
       }},
      {"granite_f16", 16000, 0, [](GraniteSpeechFixture& f) { f.matrix_type = GGML_TYPE_F16; }},
      {"granite_one_window", 8000, 1,
       [](GraniteSpeechFixture& f) {
         f.window = 30;
         f.downsample = 10;
       }},
  };
  nlohmann::json manifest = nlohmann::json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteSpeechFixture fx;
    c.edit(fx);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(fx.write(gguf));
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    mp.backend_request = ORLAY_BACKEND_CPU;
    orlay_model* raw_model = nullptr;
    ASSERT_EQ(orlay_model_load_file(gguf.c_str(), &mp, &raw_model), ORLAY_OK);
    orlay_testing::ModelPtr model(raw_model);
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.kv_type = c.kv_type;
    orlay_session* raw_session = nullptr;
    ASSERT_EQ(orlay_session_init(model.get(), &sp, &raw_session), ORLAY_OK);
    orlay_testing::SessionPtr session(raw_session);

    const std::vector<float> audio = orlay_testing::granite_speech_audio(c.samples, 21);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session.get(), audio.data(), c.samples, &rp);
    orlay::dump_pop_stage();
    ASSERT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
    const auto& g = *static_cast<const orlay::granite::GraniteSession*>(session.get());
    const auto& m = *static_cast<const orlay::granite::GraniteModel*>(model.get());
    std::vector<int32_t> before, after;
    ASSERT_EQ(orlay::granite::build_prompt(m, &rp, 1000, before, after, nullptr), ORLAY_OK);
    EXPECT_FALSE(g.last_tokens.empty());
    manifest.push_back({{"stage", c.name},
                        {"weights", gguf.string()},
                        {"before", before},
                        {"after", after},
                        {"tokens", g.last_tokens},
                        {"ended", st == ORLAY_OK}});
  }
  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/granite_speech/tests/refs/granite_speech_ref.py",
      {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
