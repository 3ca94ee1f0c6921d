// The gigaam family against independent Python references on the same GGUF
// file (tests/refs/gigaam_ref.py, through the reference kit): the front end,
// every encoder tap and both greedy decoders, the RNN-T one on frames that
// emit and frames that stay blank; misreadings of the encoder and decoders
// shown to fail. Skips without /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "arch/gigaam/tests/gigaam_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using gigaam_fixture::Fixture;
using gigaam_fixture::test_audio;

TEST(GigaamReference, FrontEndEncoderTapsAndDecodersMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    bool ctc;
    int layers;
    int32_t mel_frames;  // 98 -> 25, 97 -> 25, 96 -> 24, 1 -> 1 encoder frames
    int32_t enc_frames;
    float blank_lean;       // the blank's extra joint or CTC bias
    bool mixed;             // some frames emit and some stay blank
    bool decoder_variants;  // long enough to tell the decoders' misreadings apart
    ggml_type matrices = GGML_TYPE_F32;
  };
  nlohmann::json manifest = nlohmann::json::array();
  for (const Case& c : {Case{"gigaam_rnnt_l4_t98", false, 4, 98, 25, 0.6f, true, true},
                        Case{"gigaam_ctc_l1_t97", true, 1, 97, 25, 0.3f, true, true},
                        Case{"gigaam_ctc_l4_t96", true, 4, 96, 24, 0.3f, true, true},
                        Case{"gigaam_rnnt_l1_t1", false, 1, 1, 1, 0.3f, false, false},
                        Case{"gigaam_rnnt_l2_t57", false, 2, 57, 15, 0.3f, true, true},
                        Case{"gigaam_ctc_l2_t97_f16", true, 2, 97, 25, 0.3f, false, false, GGML_TYPE_F16}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.ctc = c.ctc;
    fx.n_layers = c.layers;
    (c.ctc ? fx.ctc_blank_lean : fx.blank_lean) = c.blank_lean;
    fx.matrix_type = c.matrices;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(b.write(gguf));
    orlay_model* model = nullptr;
    ASSERT_EQ(orlay_testing::load_on_cpu(gguf, &model), ORLAY_OK);
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    orlay_session* session = nullptr;
    ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);

    const int32_t n = fx.win_length + (c.mel_frames - 1) * fx.hop_length;
    const std::vector<float> audio = test_audio(n, static_cast<uint32_t>(c.layers + c.mel_frames));
    const fs::path audio_path = dir.file(c.name + ".f32");
    std::ofstream(audio_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session, audio.data(), n, &rp);
    orlay::dump_pop_stage();
    ASSERT_EQ(st, ORLAY_OK);
    const auto* gs = reinterpret_cast<const orlay::gigaam::GigaamSession*>(session);
    EXPECT_EQ(static_cast<int32_t>(gs->encoded.size()), c.enc_frames * fx.d_model);

    std::vector<int32_t> tokens, frames;
    for (uint64_t i = 0; i < orlay_result_n_tokens(session); ++i) {
      orlay_token t;
      orlay_token_init(&t);
      orlay_result_get_token(session, static_cast<int32_t>(i), &t);
      tokens.push_back(static_cast<int32_t>(t.id));
      frames.push_back(static_cast<int32_t>(t.t0_ms / 40));
    }
    if (c.mixed) {
      // The decoders reach blanks: some frames emit nothing, some emit.
      const std::set<int32_t> emitting(frames.begin(), frames.end());
      std::printf("%s: %zu tokens on %zu of %d frames\n", c.name.c_str(), tokens.size(), emitting.size(), c.enc_frames);
      EXPECT_GT(emitting.size(), 0u);
      EXPECT_LT(emitting.size(), static_cast<size_t>(c.enc_frames));
    }
    manifest.push_back({{"stage", c.name}, {"weights", gguf.string()}, {"audio", audio_path.string()},
                        {"head", c.ctc ? "ctc" : "rnnt"}, {"tokens", tokens}, {"frames", frames},
                        {"decoder_variants", c.decoder_variants}});
    orlay_session_free(session);
    orlay_model_free(model);
  }
  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(fs::path(QL_SOURCE_DIR) / "orlay/src/arch/gigaam/tests/refs/gigaam_ref.py",
                                              {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
