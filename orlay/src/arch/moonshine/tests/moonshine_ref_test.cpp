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
#include "dump/dump.h"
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
  for (const Case& c : {Case{"moonshine_f32", false, 0, 0.9f, orlay::DEVICE_CPU, true},
                        Case{"moonshine_f16_padded", true, 16, 0.5f, orlay::DEVICE_VULKAN, false}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.pad_head_dim = c.pad;
    fx.partial_rotary_factor = c.rotary;
    if (c.f16) fx.matrix_type = fx.conv_type = GGML_TYPE_F16;
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(fx.write(gguf));
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    mp.backend_request = ORLAY_BACKEND_CPU;
    orlay_model* model = nullptr;
    ASSERT_EQ(orlay_model_load_file(gguf.c_str(), &mp, &model), ORLAY_OK);
    static_cast<orlay::moonshine::MoonshineModel*>(model)->store.backends.primary_kind = c.kind;
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    sp.kv_type = c.f16 ? 2 : 1;
    orlay_session* session = nullptr;
    ASSERT_EQ(orlay_session_init(model, &sp, &session), ORLAY_OK);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    const std::vector<float> audio = moonshine_test::test_audio(8000, 3);
    orlay::dump_push_stage((c.name + ".").c_str());
    const orlay_status st = orlay_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    orlay::dump_pop_stage();
    EXPECT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
    orlay_session_free(session);
    orlay_model_free(model);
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
