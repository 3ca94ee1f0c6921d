// The moonshine_streaming family against an independent torch reference on
// the same GGUF file (tests/refs/moonshine_streaming_ref.py): every encoder
// and adapter tap from the dumped samples, and the decoder's taps at the
// start token and the raw logits of the step at position 20 from the dumped
// adapter output; with plain heads, and with padded heads and a larger
// compression gain. Misreadings (convolutions padded on both sides, wider
// windows, shifted positions, a tied head) are shown to land far. Skips
// without /usr/bin/python3 or torch.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "orlay/orlay.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using moonshine_streaming_test::Fixture;

const fs::path kScript =
    fs::path(QL_SOURCE_DIR) / "orlay/src/arch/moonshine_streaming/tests/refs/moonshine_streaming_ref.py";

TEST(MoonshineStreamingReference, EncoderAdapterAndDecoderTapsMatch) {
  orlay_testing::dump_dir();  // dumping on before the engine looks
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int32_t pad;
    float log_k;
    bool variants;
    float rotary = 0.8f;
  };
  nlohmann::json manifest = nlohmann::json::array();
  // A factor of 0.1 turns no dimension of the 12-wide heads (1.2 rounds to 0).
  for (const Case& c : {Case{"moonshine_streaming_plain", 0, 0.7f, true},
                        Case{"moonshine_streaming_padded_gain", 16, 3.0f, false},
                        Case{"moonshine_streaming_no_rotary", 0, 0.7f, false, 0.1f}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.pad_head_dim = c.pad;
    fx.log_k = c.log_k;
    fx.partial_rotary_factor = c.rotary;
    const fs::path gguf = dir.file(c.name + ".gguf");
    ASSERT_TRUE(fx.write(gguf));
    // Not a whole number of input frames: the run pads.
    ASSERT_EQ(moonshine_test::dumped_run(gguf, c.name, moonshine_streaming_test::test_audio(4000 + 5, 3), 0), ORLAY_OK);
    manifest.push_back({{"stage", c.name},
                        {"weights", gguf.string()},
                        {"frame_len", fx.frame_len},
                        {"cmvn_eps", 1e-6},
                        {"enc_layers", fx.enc_layers},
                        {"enc_heads", fx.enc_heads},
                        {"enc_head_dim", fx.enc_head_dim},
                        {"windows", fx.windows},
                        {"has_proj", fx.has_proj},
                        {"dec_d", fx.dec_d},
                        {"dec_heads", fx.dec_heads},
                        {"dec_layers", fx.dec_layers},
                        {"dec_ffn", fx.dec_ffn},
                        {"partial_rotary_factor", c.rotary},
                        {"rope_theta", 10000.0},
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
