// A qwen3_asr run against an independent torch model of the same file (run
// under Debian's /usr/bin/python3, naming the BLAS it loaded): every encoder
// and decoder tap the run dumps through ORLAY_DUMP_DIR, and the greedy ids
// for as long as the reference's top-two margin stays clear of the tolerance.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "causal_lm/tests/tiny_lm.h"
#include "dump/dump.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::qwen3_asr;

using orlay_testing::read_f32;
using orlay_testing::rel_diff;
using orlay_testing::run_python;
constexpr const char* kPython = orlay_testing::kReferencePython;
constexpr int kSkipCode = orlay_testing::kReferenceSkipCode;
constexpr int kSteps = 24;

std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Qwen3AsrReference, TapsAndGreedyIdsMatchTorch) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";
  orlay_testing::TempDir dir;
  const fs::path dumps = dir.path() / "dumps";
  fs::create_directories(dumps);
  ::setenv("ORLAY_DUMP_DIR", dumps.c_str(), 1);
  const bool dumping = dump_init();
  ::unsetenv("ORLAY_DUMP_DIR");
  if (!dumping) GTEST_SKIP() << "dumping was settled off earlier in this process";

  orlay_testing::QwenFixture fx;
  fx.enc_layers = 2;
  const fs::path model_path = dir.file("q.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(model_path.c_str(), nullptr, &model), ORLAY_OK);
  orlay_session_params sp{};
  sp.struct_size = sizeof(sp);
  sp.n_threads = 1;
  sp.kv_type = 1;  // F32 keys and values: the comparison is not about F16 rounding
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
  // 1.5 s: two chunks, the second partly padding.
  std::mt19937 rng(5);
  std::vector<float> pcm(24000);
  for (float& v : pcm) v = std::normal_distribution<float>(0.0f, 0.1f)(rng);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const orlay_status status = orlay_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp);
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
  {
    std::ofstream out(dumps / "prompt.i32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(prompt.data()), static_cast<std::streamsize>(prompt.size() * 4));
  }
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/qwen3_asr/tests/refs/qwen3_asr_ref.py";
  const int code = run_python({script.string(), model_path.string(), dumps.string(), std::to_string(kSteps)});
  orlay_session_free(session);
  orlay_model_free(model);
  if (code == kSkipCode) GTEST_SKIP() << "numpy or torch is missing";
  ASSERT_EQ(code, 0) << "the reference failed";
  std::string blas;
  std::getline(std::ifstream(dumps / "blas.txt"), blas);
  std::cout << "reference: " << blas << "\n";
  RecordProperty("reference", blas);

  for (const char* tap : {"enc.subsample.out", "enc.pos_add.out", "enc.block.0.out", "enc.block.last.out",
                          "enc.ln_post.out", "enc.proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
                          "dec.block.last.out", "dec.out_before_head", "dec.logits_raw"}) {
    SCOPED_TRACE(tap);
    const std::vector<float> ours = read_f32(dumps / (std::string(tap) + ".f32"));
    const std::vector<float> theirs = read_f32(dumps / ("ref." + std::string(tap) + ".f32"));
    ASSERT_FALSE(ours.empty());
    ASSERT_EQ(ours.size(), theirs.size());
    // ggml's GELU rounds through a table: a few parts in 10^4.
    EXPECT_LT(rel_diff(ours, theirs), 1e-3);
  }

  // Greedy ids while the reference's choice is clear.
  std::ifstream greedy(dumps / "ref.greedy.txt");
  std::string line;
  std::string expected;
  int clear_steps = 0;
  while (std::getline(greedy, line)) {
    std::istringstream in(line);
    int id = 0;
    double margin = 0.0;
    std::string hex;
    in >> id >> margin >> hex;
    if (margin < 1e-3) break;
    expected += from_hex(hex);
    ++clear_steps;
  }
  ASSERT_GT(clear_steps, 0);
  const size_t common = std::min(raw.size(), expected.size());
  EXPECT_GT(common, 0u);
  EXPECT_EQ(raw.substr(0, common), expected.substr(0, common)) << clear_steps << " clear steps";
  std::cout << clear_steps << " clear greedy steps, " << common << " bytes compared\n";
}

}  // namespace
