// The granite_speech_nar family against an independent torch reference on
// the same GGUF file (tests/refs/granite_speech_nar_ref.py, through the
// reference kit): the encoder, projector and decoder taps of a real run, the
// CTC draft and the collapsed answer; misreadings shown to fail. Skips
// without /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using orlay_testing::GraniteNarFixture;

TEST(GraniteNarReference, EveryTapTheDraftAndTheAnswerMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int32_t samples;
    std::function<void(GraniteNarFixture&)> edit;
  };
  // 1 s: 50 frames, a short last attention block and a padded last window;
  // 0.96 s: 48 frames, whole blocks and windows, one capture, an odd mid;
  // F16 weights; blank 5 with a window of 3.
  const std::vector<Case> cases = {
      {"nar_f32", 16000, [](GraniteNarFixture&) {}},
      {"nar_whole", 15360,
       [](GraniteNarFixture& f) {
         f.enc_layers = 5;
         f.layer_indices = {-1};
         f.dec_kv_heads = 4;
         f.logits_scaling = 1.0f;
       }},
      {"nar_f16", 16000, [](GraniteNarFixture& f) { f.matrix_type = GGML_TYPE_F16; }},
      {"nar_blank5", 12000,
       [](GraniteNarFixture& f) {
         f.blank = 5;
         f.pool_window = 3;
         f.layer_indices = {0, 3, -2};
       }},
  };
  nlohmann::json manifest = nlohmann::json::array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteNarFixture fx;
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
    orlay_session* raw_session = nullptr;
    ASSERT_EQ(orlay_session_init(model.get(), &sp, &raw_session), ORLAY_OK);
    orlay_testing::SessionPtr session(raw_session);

    const std::vector<float> audio = orlay_testing::granite_nar_audio(c.samples, 21);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session.get(), audio.data(), c.samples, &rp);
    orlay::dump_pop_stage();
    ASSERT_EQ(st, ORLAY_OK);
    const auto& s = *static_cast<const orlay::granite_nar::GraniteNarSession*>(session.get());
    const auto& m = *static_cast<const orlay::granite_nar::GraniteNarModel*>(model.get());
    ASSERT_FALSE(s.draft.empty());
    EXPECT_FALSE(s.answer.empty());
    EXPECT_EQ(std::string(orlay_result_text(session.get())),
              m.tok.decode(s.answer.data(), static_cast<int32_t>(s.answer.size())));
    manifest.push_back(
        {{"stage", c.name}, {"weights", gguf.string()}, {"draft", s.draft}, {"answer", s.answer}, {"n_audio", s.n_audio}});
  }
  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/granite_speech_nar/tests/refs/granite_speech_nar_ref.py",
      {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
