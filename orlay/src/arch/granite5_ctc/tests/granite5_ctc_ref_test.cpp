// The granite5_ctc family against independent Python references on the same
// GGUF file (tests/refs/granite5_ctc_ref.py, through the reference kit): the
// stacked features from the front end's log-mel frames, every encoder tap,
// and the greedy CTC tokens and probabilities; misreadings of the encoder
// shown to fail. Skips without /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using granite5_fixture::Fixture;
using granite5_fixture::test_audio;

TEST(Granite5Reference, FeaturesEncoderTapsAndGreedyCtcMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int32_t stacked;  // encoder input frames
    std::vector<int32_t> subsample;
    int self_cond;
    ggml_type matrices = GGML_TYPE_F32;
  };
  nlohmann::json manifest = nlohmann::json::array();
  // 16 frames: whole blocks before and after the halving; 9: odd at the
  // halving and a short last block; self-conditioning off with two halvings.
  for (const Case& c : {Case{"granite5_t16", 16, {1}, 2}, Case{"granite5_t9_odd", 9, {1}, 3},
                        Case{"granite5_t13_nocond", 13, {0, 2}, 0},
                        Case{"granite5_t11_f16", 11, {1}, 2, GGML_TYPE_F16}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.subsample_layers = c.subsample;
    fx.self_cond_layer = c.self_cond;
    fx.matrix_type = c.matrices;
    fx.blank_lean = 0.2f;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(b.write(gguf.string()));
    orlay_model* raw_model = nullptr;
    ASSERT_EQ(orlay_testing::load_on_cpu(gguf, &raw_model), ORLAY_OK);
    orlay_testing::ModelPtr model(raw_model);
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    orlay_session* raw_session = nullptr;
    ASSERT_EQ(orlay_session_init(model.get(), &sp, &raw_session), ORLAY_OK);
    orlay_testing::SessionPtr session(raw_session);

    // Two hops per stacked frame.
    const int32_t n = 2 * c.stacked * fx.hop_length;
    const std::vector<float> audio = test_audio(n, static_cast<uint32_t>(c.stacked));
    const auto& m = *static_cast<const orlay::granite5_ctc::Granite5CtcModel*>(model.get());
    std::vector<float> mel;
    int32_t bands = 0, frames = 0;
    ASSERT_EQ(m.frontend->compute(audio.data(), audio.size(), mel, bands, frames, 1, 2 * c.stacked), ORLAY_OK);
    const fs::path mel_path = dir.file(c.name + ".mel.f32");
    std::ofstream(mel_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));

    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session.get(), audio.data(), n, &rp);
    orlay::dump_pop_stage();
    ASSERT_EQ(st, ORLAY_OK);
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    for (uint64_t i = 0; i < orlay_result_n_tokens(session.get()); ++i) {
      orlay_token t;
      orlay_token_init(&t);
      orlay_result_get_token(session.get(), static_cast<int32_t>(i), &t);
      tokens.push_back(static_cast<int32_t>(t.id));
      probs.push_back(t.p);
    }
    EXPECT_FALSE(tokens.empty());
    manifest.push_back({{"stage", c.name}, {"weights", gguf.string()}, {"mel", mel_path.string()},
                        {"frames", frames}, {"tokens", tokens}, {"probs", probs}});
  }
  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/granite5_ctc/tests/refs/granite5_ctc_ref.py",
      {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
