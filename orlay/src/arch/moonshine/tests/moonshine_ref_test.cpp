// The moonshine family against an independent torch reference on the same
// GGUF file (tests/refs/moonshine_ref.py): every encoder tap from the dumped
// samples, the decoder's taps at the start token and the raw logits of the
// step at position 20 from the dumped encoder output, with F32 weights and
// cache, and with F16 weights, an F16 cache and padded heads. Misreadings
// (rotary on NeoX pairs or over the whole head, layer-norm epsilon, a group
// norm per frame, swapped feed-forward halves, the padded head size in the
// scale) are shown to land far. Skips without /usr/bin/python3 or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "backend/devices.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using moonshine_test::Fixture;

const fs::path kScript = fs::path(QL_SOURCE_DIR) / "orlay/src/arch/moonshine/tests/refs/moonshine_ref.py";

TEST(MoonshineReference, EncoderAndDecoderTapsMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    bool f16;
    int32_t pad;
    float rotary;
    orlay::DeviceKind kind;  // a GPU kind with dumps on still decodes step by step
    bool variants;
  };
  nlohmann::json manifest = nlohmann::json::array();
  // A factor of 0.1 turns no dimension of the 12-wide heads (1.2 rounds to 0).
  for (const Case& c : {Case{"moonshine_f32", false, 0, 0.9f, orlay::DEVICE_CPU, true},
                        Case{"moonshine_f16_padded", true, 16, 0.5f, orlay::DEVICE_VULKAN, false},
                        Case{"moonshine_no_rotary", false, 0, 0.1f, orlay::DEVICE_VULKAN, false}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.pad_head_dim = c.pad;
    fx.partial_rotary_factor = c.rotary;
    if (c.f16) fx.matrix_type = fx.conv_type = GGML_TYPE_F16;
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(fx.write(gguf));
    const auto on_kind = [&c](orlay_model* m) {
      static_cast<orlay::moonshine::MoonshineModel*>(m)->store.backends.primary_kind = c.kind;
    };
    ASSERT_EQ(moonshine_test::dumped_run(gguf, c.name, moonshine_test::test_audio(8000, 3), c.f16 ? 2 : 1, on_kind),
              ORLAY_OK);
    manifest.push_back({{"stage", c.name},
                        {"weights", gguf.string()},
                        {"path", c.f16 ? "f16" : "f32"},
                        {"d_model", fx.d_model},
                        {"enc_heads", fx.enc_heads},
                        {"dec_heads", fx.dec_heads},
                        {"enc_layers", fx.enc_layers},
                        {"dec_layers", fx.dec_layers},
                        {"dec_ffn", fx.dec_ffn},
                        {"kernels", fx.kernels},
                        {"strides", fx.strides},
                        {"partial_rotary_factor", fx.partial_rotary_factor},
                        {"rope_theta", fx.rope_theta},
                        {"pad_head_dim", fx.pad_head_dim},
                        {"start", fx.start()},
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
