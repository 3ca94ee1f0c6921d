// The medasr family against independent Python references on the same GGUF
// file (tests/refs/medasr_ref.py, through the reference kit): the front end
// with its bin-major filterbank, every encoder tap down to
// "enc.ctc_logits.raw", the BatchNorm fold against numpy and greedy CTC on
// the run's logits and on tables of hand-picked frames; misreadings of each
// shown to fail. Skips without /usr/bin/python3, numpy or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/medasr/medasr.h"
#include "arch/medasr/tests/medasr_fixture.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using medasr_fixture::Fixture;

void write_f32(const fs::path& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Greedy CTC tables: best ids per frame drawn from a few classes, blanks and
// specials among them, so repeats across blanks and specials occur.
nlohmann::json greedy_tables() {
  nlohmann::json tables = nlohmann::json::array();
  constexpr int32_t kVocab = 9;
  const std::vector<float> noise = orlay_testing::random_values(77, 6 * 40 * kVocab, 1.0f);
  const int32_t picks[] = {0, 5, 5, 7, 2, 0, 5, 1, 3, 7, 7, 0};
  for (int32_t table = 0; table < 6; ++table) {
    const int32_t blank = table % 3 == 2 ? 8 : 0;
    std::vector<float> logits(static_cast<size_t>(40 * kVocab));
    for (int32_t t = 0; t < 40; ++t) {
      const int32_t best = picks[(t * (table + 3) + t / 3) % 12] == 0 ? blank : picks[(t * (table + 3) + t / 3) % 12];
      for (int32_t k = 0; k < kVocab; ++k) {
        const size_t i = static_cast<size_t>(t * kVocab + k);
        logits[i] = noise[static_cast<size_t>(table) * logits.size() + i] + (k == best ? 4.0f : 0.0f);
      }
    }
    std::vector<int32_t> ids, frames;
    orlay::medasr::greedy_ctc(logits.data(), kVocab, 40, blank, ids, frames);
    tables.push_back({{"vocab", kVocab}, {"blank", blank}, {"logits", logits}, {"ids", ids}, {"frames", frames}});
  }
  return tables;
}

TEST(MedasrReference, FrontEndEncoderTapsFoldAndGreedyMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int layers;
    int conv_kernel;
    int32_t mel_frames;
    ggml_type matrices;
    ggml_type convs;
    float eps;
    bool dense_1_q8 = false;
  };
  nlohmann::json manifest = {{"cases", nlohmann::json::array()}, {"greedy", greedy_tables()}};
  for (const Case& c : {Case{"medasr_l2_k4_t120", 2, 4, 120, GGML_TYPE_F32, GGML_TYPE_F32, 0.05f},
                        Case{"medasr_l1_k5_t57", 1, 5, 57, GGML_TYPE_F32, GGML_TYPE_F32, 1e-6f},
                        Case{"medasr_l2_k4_t97_f16", 2, 4, 97, GGML_TYPE_F16, GGML_TYPE_F16, 1e-6f},
                        Case{"medasr_l1_k3_t60_q8", 1, 3, 60, GGML_TYPE_F32, GGML_TYPE_F32, 1e-6f, true}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.n_layers = c.layers;
    fx.conv_kernel = c.conv_kernel;
    fx.matrix_type = c.matrices;
    fx.conv_type = c.convs;
    fx.layer_norm_eps = c.eps;
    fx.ff_w0 = 0.75f;  // both weights away from 1.0: a misplaced weight shows
    fx.conv_w1 = 0.5f;
    // One channel without variance: the fold's own epsilon decides its scale
    // (a small weight keeps the channel from swamping its frames).
    fx.values["enc.blocks.0.conv_bn.running_var"] =
        orlay_testing::TensorValues::by_index([](int64_t i) { return i == 2 ? 0.0f : 0.5f + 0.05f * i; });
    fx.values["enc.blocks.0.conv_bn.weight"] =
        orlay_testing::TensorValues::by_index([](int64_t i) { return i == 2 ? 0.02f : 0.8f + 0.03f * i; });
    if (c.dense_1_q8) {
      fx.sub_channels = 32;
      fx.overrides["enc.subsampling.dense_1.weight"] = {GGML_TYPE_Q8_0, {32, fx.hidden}};
    }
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

    const int32_t n = medasr_fixture::samples_for(fx, c.mel_frames);
    const std::vector<float> audio = medasr_fixture::audio(n, static_cast<uint64_t>(c.mel_frames));
    const fs::path audio_path = dir.file(c.name + ".f32");
    write_f32(audio_path, audio);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session, audio.data(), n, &rp);
    orlay::dump_pop_stage();
    ASSERT_EQ(st, ORLAY_OK);

    const auto& weights = reinterpret_cast<const orlay::medasr::MedAsrModel*>(model)->weights;
    std::vector<float> folded;
    for (const auto& v : weights.bn_scale) folded.insert(folded.end(), v.begin(), v.end());
    for (const auto& v : weights.bn_shift) folded.insert(folded.end(), v.begin(), v.end());
    const fs::path folded_path = dir.file(c.name + ".fold.f32");
    write_f32(folded_path, folded);

    std::vector<int32_t> tokens, frames;
    for (uint64_t i = 0; i < orlay_result_n_tokens(session); ++i) {
      orlay_token t;
      orlay_token_init(&t);
      orlay_result_get_token(session, static_cast<int32_t>(i), &t);
      tokens.push_back(static_cast<int32_t>(t.id));
      frames.push_back(static_cast<int32_t>(t.t0_ms / 40));
    }
    EXPECT_FALSE(tokens.empty());
    manifest["cases"].push_back({{"stage", c.name},
                                 {"weights", gguf.string()},
                                 {"audio", audio_path.string()},
                                 {"fold", folded_path.string()},
                                 {"tokens", tokens},
                                 {"frames", frames}});
    orlay_session_free(session);
    orlay_model_free(model);
  }
  const fs::path manifest_path = dir.file("cases.json");
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(fs::path(QL_SOURCE_DIR) / "orlay/src/arch/medasr/tests/refs/medasr_ref.py",
                                              {manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
