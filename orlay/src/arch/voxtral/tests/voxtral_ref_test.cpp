// voxtral runs against an independent float64 torch model of the same file
// (refs/voxtral_ref.py through the reference kit, naming the BLAS it
// loaded): the first window's encoder and projector taps and every decoder
// tap the run dumps over a two-window prompt, with F32 and F16 weights and
// with F32 and the default F16 cache; misreadings of the model shown to
// fail; and the greedy ids for as long as the reference's top-two margin
// stays clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "arch/voxtral/tests/voxtral_fixture.h"
#include "arch/voxtral/voxtral.h"
#include "dump/dump.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::voxtral;

constexpr int kSteps = 24;
constexpr int32_t kSamples = 20000;  // two windows, 24 audio tokens

// Settled once per process: the directory is requested first, then dump_enabled is asked, and an
// empty path tells the test to skip.
const fs::path& dump_dir() {
  static const fs::path dir = [] {
    const fs::path d = orlay_testing::dump_dir();
    return orlay::dump_enabled() ? d : fs::path();
  }();
  return dir;
}

// Turns pairs of hex digits into bytes, so "6162" gives "ab". A lone "-" stands for a token
// without bytes, which would otherwise leave an empty field for the stream to misread; an odd last
// digit is dropped.
std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct RefCase {
  const char* name;
  ggml_type matrices;
  int32_t kv_type;  // 1 F32, 0 the default F16 cache
  float dec_gain;
};

class VoxtralReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(VoxtralReference, TapsAndGreedyIdsMatchTorch) {
  const RefCase& c = GetParam();
  orlay_testing::TempDir dir;
  const fs::path dumps = dump_dir();
  if (dumps.empty()) GTEST_SKIP() << "dumping was settled off earlier in this process";
  const std::string stage = std::string(c.name) + ".";

  // The raw text is compared with plain greedy decoding, so the guard must not cut a repeating
  // answer.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  orlay_testing::VoxtralFixture fx;
  fx.enc_layers = 2;
  fx.dec_layers = 3;
  fx.dec_gain = c.dec_gain;
  fx.matrix_type = c.matrices;
  const fs::path model_path = dir.file("m.gguf");
  ASSERT_TRUE(fx.write(model_path));
  orlay_model* model = nullptr;
  ASSERT_EQ(orlay_model_load_file(model_path.c_str(), nullptr, &model), ORLAY_OK);
  orlay_session_params sp{};
  sp.struct_size = sizeof(sp);
  sp.n_threads = 1;
  sp.kv_type = c.kv_type;
  orlay_session* session = nullptr;
  ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
  std::mt19937 rng(5);
  std::vector<float> pcm(kSamples);
  for (float& v : pcm) v = std::normal_distribution<float>(0.0f, 0.1f)(rng);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.language = "fr";
  // The case name prefixes the dumps, so cases sharing one directory do not overwrite each other.
  dump_push_stage(stage.c_str());
  const orlay_status status = orlay_run(session, pcm.data(), kSamples, &rp);
  dump_pop_stage();
  // Random weights may never choose the end token, so stopping at the budget is as good an outcome
  // as finishing.
  ASSERT_TRUE(status == ORLAY_OK || status == ORLAY_ERR_OUTPUT_TRUNCATED) << status;
  // Copied into a string because the session that holds the text is freed before the comparison.
  const std::string raw = orlay_result_raw_text(session);

  // The prompt is rebuilt from the loaded model, so this has to come before orlay_model_free.
  const auto& m = *static_cast<VoxtralModel*>(model);
  std::vector<int32_t> prompt;
  int32_t first = 0;
  int32_t suffix = 0;
  ASSERT_EQ(build_asr_prompt(m, "fr", 24, prompt, first, suffix), ORLAY_OK);
  {
    std::ofstream out(dumps / (stage + "prompt.i32"), std::ios::binary);
    // Raw 4-byte ids without a header; the reference gets the same prompt from this file instead
    // of tokenizing by itself.
    out.write(reinterpret_cast<const char*>(prompt.data()), static_cast<std::streamsize>(prompt.size() * 4));
  }
  orlay_session_free(session);
  orlay_model_free(model);
  const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/voxtral/tests/refs/voxtral_ref.py";
  const orlay_testing::PythonResult r = orlay_testing::run_reference(
      script, {model_path.string(), dumps.string(), stage, std::to_string(kSteps), c.kv_type == 0 ? "f16" : "f32"});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;

  std::ifstream greedy(dumps / (stage + "ref.greedy.txt"));
  std::string line;
  std::string expected;
  int clear_steps = 0;
  while (std::getline(greedy, line)) {
    std::istringstream in(line);
    int id = 0;
    double margin = 0.0;
    std::string hex;
    in >> id >> margin >> hex;
    // Below this margin rounding alone could swap the two best tokens. Every later token depends
    // on the one chosen, so the comparison ends here for good and does not just skip the step.
    if (margin < 1e-3) break;
    expected += from_hex(hex);
    ++clear_steps;
  }
  ASSERT_GT(clear_steps, 0);
  // Either side may be shorter: the run can stop on its own budget, and the reference stops at its
  // first unclear step. Only the shared start is compared, and the next check keeps it from being
  // empty.
  const size_t common = std::min(raw.size(), expected.size());
  EXPECT_GT(common, 0u);
  EXPECT_EQ(raw.substr(0, common), expected.substr(0, common)) << clear_steps << " clear steps";
  std::cout << clear_steps << " clear greedy steps, " << common << " bytes compared\n";
}

INSTANTIATE_TEST_SUITE_P(Types, VoxtralReference,
                         ::testing::Values(RefCase{"f32", GGML_TYPE_F32, 1, 2.0f},
                                           RefCase{"f32_f16_cache", GGML_TYPE_F32, 0, 2.0f},
                                           RefCase{"f16_f16_cache", GGML_TYPE_F16, 0, 1.0f}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

}  // namespace
