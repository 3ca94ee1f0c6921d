// The canary family against an independent torch reference on the same GGUF
// file (tests/refs/canary_ref.py, on cohere's reference): the BatchNorm fold,
// the positional table, every encoder tap from the dumped log-mel input (with
// and without the projection), and every decoder tap of the prompt pass from
// the dumped encoder output, with F32 and with F16 weights and cache; wrong
// readings of the decoder (layer-norm epsilon, positions offset by one, a
// missing value bias, the token table as the head) and of the encoder are
// shown to land far. Skips without /usr/bin/python3 or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/tests/canary_fixture.h"
#include "encdec/tests/encdec_test_harness.h"
#include "dump/dump.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"
#include "testing/tensor_values.h"

namespace {

namespace fs = std::filesystem;
using canary_test::CanaryFixture;

const fs::path kScript = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/canary/tests/refs/canary_ref.py";

TEST(CanaryReference, EncoderAndDecoderTapsMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int enc_layers, dec_layers;
    std::string activation, format;
    bool proj, f16, variants;
  };
  nlohmann::json manifest = nlohmann::json::array();
  for (const Case& c : {Case{"canary_f32_relu_proj", 4, 2, "relu", "canary2", true, false, true},
                        Case{"canary_f16_silu", 2, 1, "silu", "canary", false, true, false},
                        Case{"canary_f32_swish_one_layer", 1, 2, "swish", "canary", false, false, false}}) {
    SCOPED_TRACE(c.name);
    CanaryFixture fx;
    fx.enc_layers = c.enc_layers;
    fx.dec_layers = c.dec_layers;
    fx.activation = c.activation;
    fx.prompt_format = c.format;
    fx.proj = c.proj;
    fx.enc_d_model = c.proj ? 32 : 64;
    if (c.f16) fx.matrix_type = fx.conv_type = GGML_TYPE_F16;
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(fx.write(gguf));
    const orlay_status st = encdec_test::reference_run(
        gguf, c.name, c.f16 ? 2 : 1, "de", canary_test::test_audio(17000, 3),
        [](orlay_model* m) -> const auto& { return static_cast<orlay::canary::CanaryModel*>(m)->weights.enc_layers; });
    EXPECT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
    const auto id = [&](const char* p) { return fx.id_of(p); };
    const std::vector<int32_t> prompt =
        c.format == "canary"
            ? std::vector<int32_t>{id("<|startoftranscript|>"), id("<|de|>"), id("<|transcribe|>"), id("<|de|>"),
                                   id("<|pnc|>")}
            : std::vector<int32_t>{id("<|startofcontext|>"), id("<|startoftranscript|>"), id("<|emo:undefined|>"),
                                   id("<|de|>"), id("<|de|>"), id("<|pnc|>"), id("<|noitn|>"),
                                   id("<|notimestamp|>"), id("<|nodiarize|>")};
    manifest.push_back({{"stage", c.name},
                        {"weights", gguf.string()},
                        {"path", c.f16 ? "f16" : "f32"},
                        {"decoder_path", c.f16 ? "f16" : "f32"},
                        {"prompt", prompt},
                        {"d_model", fx.enc_d_model},
                        {"enc_heads", fx.enc_heads},
                        {"conv_kernel", fx.conv_kernel},
                        {"enc_layers", fx.enc_layers},
                        {"dec_layers", fx.dec_layers},
                        {"dec_heads", fx.dec_heads},
                        {"activation", fx.activation},
                        {"log_softmax", true},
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
