// The cohere family against an independent torch reference on the same GGUF
// file (tests/refs/cohere_ref.py, reusing the conformer blocks' reference):
// every encoder tap from the dumped log-mel input, and every decoder tap of
// the prompt pass from the dumped encoder output, with F32 weights and cache
// and with F16 weights and cache; misreadings of the decoder (layer-norm
// epsilon, positions offset by one, a missing value bias) and of the
// BatchNorm are shown to land far. Skips without /usr/bin/python3 or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/cohere/cohere.h"
#include "arch/cohere/tests/cohere_fixture.h"
#include "encdec/tests/encdec_test_harness.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"
#include "testing/tensor_values.h"

namespace {

namespace fs = std::filesystem;
using cohere_test::CohereFixture;

const fs::path kScript = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/cohere/tests/refs/cohere_ref.py";

TEST(CohereReference, EncoderAndDecoderTapsMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int enc_layers;
    int dec_layers;
    std::string activation;
    bool f16;
    bool log_softmax;
    bool variants;
  };
  nlohmann::json manifest = nlohmann::json::array();
  for (const Case& c : {Case{"cohere_f32_relu", 4, 2, "relu", false, true, true},
                        Case{"cohere_f16_silu", 2, 1, "silu", true, true, false},
                        Case{"cohere_f32_swish_raw", 1, 2, "swish", false, false, false}}) {
    SCOPED_TRACE(c.name);
    CohereFixture fx;
    fx.enc_layers = c.enc_layers;
    fx.dec_layers = c.dec_layers;
    fx.activation = c.activation;
    if (c.f16) fx.matrix_type = fx.conv_type = GGML_TYPE_F16;
    orlay_testing::GgufBuilder b;
    fx.fill(b);
    if (!c.log_softmax) b.boolean("stt.cohere.head.log_softmax", false);
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(b.write(gguf));
    const orlay_status st = encdec_test::reference_run(
        gguf, c.name, c.f16 ? 2 : 1, nullptr, encdec_test::test_audio(17000, 3),
        [](orlay_model* m) -> const auto& { return static_cast<orlay::cohere::CohereModel*>(m)->weights.enc_layers; });
    EXPECT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
    manifest.push_back({{"stage", c.name},
                        {"weights", gguf.string()},
                        {"path", c.f16 ? "f16" : "f32"},
                        {"decoder_path", c.f16 ? "f16" : "f32"},
                        {"prompt", fx.prompt()},
                        {"d_model", fx.d_model},
                        {"enc_heads", fx.enc_heads},
                        {"conv_kernel", fx.conv_kernel},
                        {"enc_layers", fx.enc_layers},
                        {"dec_layers", fx.dec_layers},
                        {"dec_heads", fx.dec_heads},
                        {"activation", fx.activation},
                        {"log_softmax", c.log_softmax},
                        {"variants", c.variants}});
  }
  const fs::path cases = dir.file("cases.json");
  std::ofstream(cases) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(kScript, {cases.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
