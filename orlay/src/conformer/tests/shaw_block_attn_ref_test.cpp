// Block-local Shaw attention against the numpy loop reference
// (tests/refs/shaw_ref.py): T of one frame, one short of a block, a whole
// block and two blocks and three frames; two utterances; F16 weights. Misreadings of the positions and of the block size are
// shown to fail. Skips without /usr/bin/python3 or numpy.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "conformer/shaw_block_attn.h"
#include "conformer/tests/shaw_fixture.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace shaw_fixture;

// The graphs are all built and run in the loop, and the script is called once at the end with a
// manifest of every case. A failed ASSERT leaves the test at once, before any comparison with the
// reference.
TEST(ShawReference, MatchesTheLoopReference) {
  orlay_testing::dump_dir();
  orlay_testing::TempDir dir;
  struct Case {
    std::string name;
    int32_t t, b, c;
    ggml_type type;
    bool variants;
  };
  const int32_t c = 4;
  nlohmann::json manifest = nlohmann::json::array();
  // With blocks of 4, T = 3 pads one frame, T = 4 pads none, T = 11 makes three blocks with one
  // padded frame, and T = 6 makes two blocks with two padded frames in each utterance.
  for (const Case& k : {Case{"shaw_t1", 1, 1, c, GGML_TYPE_F32, false}, Case{"shaw_t3", c - 1, 1, c, GGML_TYPE_F32, false},
                        Case{"shaw_t4", c, 1, c, GGML_TYPE_F32, false},
                        Case{"shaw_t11", 2 * c + 3, 1, c, GGML_TYPE_F32, true},
                        Case{"shaw_t6_b2", 6, 2, c, GGML_TYPE_F32, true},
                        Case{"shaw_t11_f16", 2 * c + 3, 1, c, GGML_TYPE_F16, false}}) {
    SCOPED_TRACE(k.name);
    orlay_testing::GgufBuilder b;
    b.arch("test");
    add_weights(b, k.type);
    const fs::path gguf = dir.file(k.name + ".gguf");
    ASSERT_TRUE(b.write(gguf.string()));
    orlay_testing::ModelWeights w;
    ASSERT_TRUE(w.load(gguf));
    orlay_testing::GraphRun run(w);
    const Inputs in = make_inputs(run, k.t, k.b, k.c);
    // The seed depends on T alone, so both T = 11 cases get the same input and differ just in the
    // weight type.
    ggml_tensor* x = run.input("x", {kHidden, k.t, k.b, 1},
                               orlay_testing::random_values(60 + k.t, static_cast<size_t>(kHidden * k.t * k.b)));
    ggml_tensor* y = orlay::granite_conformer::shaw_block_attn(run.ctx(), x, in.zero_pad, in.mask, weights(w), kHeads,
                                                               kHeadDim, k.c, in.blocks, k.t, 1e-5f, in.pos_rows);
    ASSERT_NE(y, nullptr);
    run.taps().keep("y", y);
    ASSERT_TRUE(run.run({y}, k.name));
    // The manifest refers to the weights by path, so dir has to stay in scope until the script has
    // run.
    manifest.push_back({{"stage", k.name}, {"weights", gguf.string()}, {"t", k.t}, {"b", k.b}, {"c", k.c},
                        {"max_pos", kMaxPos}, {"heads", kHeads}, {"head_dim", kHeadDim}, {"variants", k.variants}});
  }
  const fs::path manifest_path = dir.file("shaw_cases.json");
  // The stream is a temporary, closed and flushed at the end of this statement, so the script
  // finds a whole file.
  std::ofstream(manifest_path) << manifest.dump(1);
  const auto r = orlay_testing::run_reference(fs::path(QL_SOURCE_DIR) / "orlay/src/conformer/tests/refs/shaw_ref.py",
                                              {manifest_path.string(), orlay_testing::dump_dir().string()});
  // This has to stand before the exit code check, or a machine without the reference tools would
  // fail instead of skipping.
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
