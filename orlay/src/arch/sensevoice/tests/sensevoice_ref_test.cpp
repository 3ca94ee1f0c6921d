// The sensevoice family against independent Python references on the same
// GGUF files: the core's numpy filterbank (stacking and CMVN) against the
// features of a run, a torch SAN-M encoder (tests/refs/sensevoice_ref.py)
// against every tap of runs of one and of many feature rows, with misreadings
// of the encoder shown to fail, and a numpy greedy CTC on crafted
// log-probability matrices and on the runs' own. Skips without
// /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using sensevoice_fixture::Fixture;
using sensevoice_fixture::samples_for_rows;
using sensevoice_fixture::test_audio;

void write_f32(const fs::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

std::vector<int32_t> token_ids(orlay_session* s) {
  std::vector<int32_t> ids;
  for (uint64_t i = 0; i < orlay_result_n_tokens(s); ++i) {
    orlay_token t;
    orlay_token_init(&t);
    orlay_result_get_token(s, static_cast<int32_t>(i), &t);
    ids.push_back(static_cast<int32_t>(t.id));
  }
  return ids;
}

TEST(SenseVoiceReference, FeaturesEncoderTapsAndCtcMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int n_blocks, tp_blocks;
    int32_t rows;
    const char* language;
    int32_t itn;
    bool core_filterbank;  // 80 mels, lfr 7 / 6: the core's filterbank reference applies
    ggml_type matrices = GGML_TYPE_F32;
    float attn_scale = 1.0f;
  };
  nlohmann::json manifest = {{"runs", nlohmann::json::array()}, {"ctc", nlohmann::json::array()}};
  const fs::path kit_script = fs::path(QL_SOURCE_DIR) / "orlay/src/frontend/tests/refs/kaldi_fbank_numpy.py";
  bool skipped = false;
  for (const Case& c : {Case{"sv_t1", 3, 2, 1, "en", ORLAY_TOGGLE_OFF, false},
                        Case{"sv_t23_fbank", 5, 3, 23, nullptr, ORLAY_TOGGLE_DEFAULT, true},
                        Case{"sv_t40_quiet", 3, 1, 40, "auto", ORLAY_TOGGLE_ON, false, GGML_TYPE_F32, 0.02f},
                        Case{"sv_t17_f16", 4, 2, 17, "fr", ORLAY_TOGGLE_ON, false, GGML_TYPE_F16},
                        Case{"sv_t12_q8", 3, 1, 12, "ko", ORLAY_TOGGLE_DEFAULT, false, GGML_TYPE_Q8_0}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.n_blocks = c.n_blocks;
    fx.tp_blocks = c.tp_blocks;
    fx.matrix_type = c.matrices;
    fx.fsmn_type = c.matrices == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : c.matrices;
    if (c.matrices == GGML_TYPE_Q8_0) {
      // Rows of whole Q8_0 blocks: 32 inputs, width 32.
      fx.lfr_m = 4, fx.d_model = 32, fx.n_heads = 4, fx.d_ff = 64;
    }
    fx.attn_scale = c.attn_scale;
    fx.blank_lean = -1.0f;
    if (c.core_filterbank) fx.num_mels = 80, fx.lfr_m = 7, fx.lfr_n = 6;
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

    const int32_t n = samples_for_rows(c.rows, fx.lfr_n);
    const std::vector<float> audio = test_audio(n, static_cast<uint32_t>(c.rows));
    const fs::path audio_path = dir.file(c.name + ".f32");
    write_f32(audio_path, audio);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.language = c.language;
    rp.itn = c.itn;
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session, audio.data(), n, &rp);
    orlay::dump_pop_stage();
    ASSERT_EQ(st, ORLAY_OK);
    const auto* ss = reinterpret_cast<const orlay::sensevoice::SenseVoiceSession*>(session);
    ASSERT_EQ(ss->log_probs.size(), static_cast<size_t>((c.rows + 4) * fx.vocab()));

    if (c.core_filterbank) {
      // The run's features against the core's numpy filterbank with the
      // same stacking and normalisation the fixture's CMVN tensors hold.
      const auto r = orlay_testing::run_reference(
          kit_script, {audio_path.string(), dir.file(c.name + ".plain").string(), dir.file(c.name + ".lfr").string()});
      if (r.code == -1 || r.code == orlay_testing::kPythonSkip) {
        skipped = true;
      } else {
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<float> want = orlay_testing::read_f32(dir.file(c.name + ".lfr"));
        const std::vector<float> got =
            orlay_testing::read_f32(orlay_testing::dump_dir() / (c.name + ".frontend.fbank.lfr.cmvn.out.f32"));
        ASSERT_EQ(want.size(), static_cast<size_t>(c.rows * fx.d_input()));
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double{got[i]} - want[i]));
        EXPECT_LT(worst, 5e-4);
      }
    }
    manifest["runs"].push_back({{"stage", c.name},
                                {"weights", gguf.string()},
                                {"language", c.language ? c.language : ""},
                                {"itn", c.itn},
                                {"tokens", token_ids(session)},
                                {"detected", orlay_result_detected_language(session)},
                                {"variants", c.rows > 1 && c.matrices == GGML_TYPE_F32},
                                {"quiet", c.attn_scale < 1.0f}});
    orlay_session_free(session);
    orlay_model_free(model);
  }

  // Crafted log-probability matrices: random rows with runs, blanks and exact
  // ties, decoded by the engine and, independently, by numpy.
  Fixture fx;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  ASSERT_TRUE(b.write(dir.file("ctc.gguf")));
  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(dir.file("ctc.gguf").c_str(), nullptr, &model), ORLAY_OK);
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
  auto& ss = *reinterpret_cast<orlay::sensevoice::SenseVoiceSession*>(session);
  const auto& sm = *reinterpret_cast<const orlay::sensevoice::SenseVoiceModel*>(model);
  std::mt19937 rng(11);
  for (int k = 0; k < 6; ++k) {
    const int32_t v = fx.vocab();
    const int32_t frames = 5 + 9 * k;
    std::vector<float> lp(static_cast<size_t>(frames * v));
    std::uniform_real_distribution<float> u(-8.0f, 0.0f);
    std::uniform_int_distribution<int32_t> pick(0, v - 1);
    int32_t held = pick(rng);
    for (int32_t f = 0; f < frames; ++f) {
      float* row = lp.data() + static_cast<size_t>(f * v);
      for (int32_t j = 0; j < v; ++j) row[j] = u(rng);
      const uint32_t r = rng() % 6;
      if (r < 2) held = pick(rng);  // a new winner, else the previous one again
      row[r == 2 ? 0 : held] = 0.5f;  // a blank between repeats of the winner
      if (rng() % 5 == 0) row[pick(rng)] = 0.5f;  // a tie
    }
    const fs::path path = dir.file("ctc" + std::to_string(k) + ".f32");
    write_f32(path, lp);
    ss.reset_result();
    ASSERT_EQ(orlay::sensevoice::decode_ctc_text(ss, sm, nullptr, lp.data(), frames, v, nullptr, 16000), ORLAY_OK);
    manifest["ctc"].push_back({{"matrix", path.string()}, {"vocab", v}, {"tokens", token_ids(session)}});
  }
  orlay_session_free(session);
  orlay_model_free(model);

  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/sensevoice/tests/refs/sensevoice_ref.py",
      {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
  if (skipped) GTEST_SKIP() << "the filterbank reference's modules are missing";
}

}  // namespace
