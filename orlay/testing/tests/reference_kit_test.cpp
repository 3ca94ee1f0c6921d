// The reference kit against its Python half: a C++-written GGUF file read back
// exactly (keys; F32, F16 and Q8_0 tensors in numpy order), and the comparator
// naming a planted error at its tap and index.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "testing/gguf_fixture.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay_testing;

const fs::path kSelfTest = refkit_dir() / "kit_selftest.py";

std::vector<int64_t> read_shape(const fs::path& path) {
  std::ifstream in(path);
  std::vector<int64_t> shape;
  int64_t n = 0;
  while (in >> n) shape.push_back(n);
  return shape;
}

TEST(ReferenceKit, ReadsAFixtureBackExactly) {
  TempDir dir;
  GgufBuilder b;
  b.arch("kit_test").u32("kit.u32", 4000000000u).i32("kit.i32", -7).f32("kit.f32", 0.15625f);
  b.boolean("kit.flag", true).str("kit.text", "grüße").i32_array("kit.ints", {1, -2, 3});
  b.str_array("kit.words", {"a", "bc"});
  struct Case {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
  };
  const std::vector<Case> cases = {
      {"f32.vector", GGML_TYPE_F32, {5}},
      {"f32.cube", GGML_TYPE_F32, {3, 4, 2}},
      {"f16.matrix", GGML_TYPE_F16, {7, 3}},
      {"q8.matrix", GGML_TYPE_Q8_0, {64, 3}},
      {"q8.four", GGML_TYPE_Q8_0, {32, 2, 2, 2}},
  };
  for (size_t i = 0; i < cases.size(); ++i) b.tensor(cases[i].name, cases[i].type, cases[i].ne, small_random(i + 1, 3.0f));
  const fs::path gguf = dir.file("kit.gguf");
  ASSERT_TRUE(b.write(gguf));

  const PythonResult r = run_reference(kSelfTest, {"gguf", gguf.string(), dir.path().string()});
  SKIP_WITHOUT_REFERENCE(r);
  ASSERT_EQ(r.code, 0) << r.output;

  std::ifstream keys_file(dir.file("keys.json"));
  const nlohmann::json doc = nlohmann::json::parse(keys_file);
  const nlohmann::json& keys = doc["keys"];
  EXPECT_EQ(keys["general.architecture"], "kit_test");
  EXPECT_EQ(keys["kit.u32"], 4000000000u);
  EXPECT_EQ(keys["kit.i32"], -7);
  EXPECT_EQ(keys["kit.f32"], 0.15625);
  EXPECT_EQ(keys["kit.flag"], true);
  EXPECT_EQ(keys["kit.text"], "grüße");
  EXPECT_EQ(keys["kit.ints"], nlohmann::json({1, -2, 3}));
  EXPECT_EQ(keys["kit.words"], nlohmann::json({"a", "bc"}));

  ModelWeights weights;
  ASSERT_TRUE(weights.load(gguf));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(doc["types"][c.name], static_cast<int>(c.type));
    std::vector<int64_t> numpy_order(c.ne.rbegin(), c.ne.rend());
    EXPECT_EQ(read_shape(dir.file(c.name + ".shape")), numpy_order);
    // Exactly ggml's own conversion of the stored values.
    const std::vector<float> engine = weights.values(c.name);
    const std::vector<float> python = read_f32(dir.file(c.name + ".f32"));
    ASSERT_EQ(python.size(), engine.size());
    EXPECT_EQ(std::memcmp(python.data(), engine.data(), engine.size() * sizeof(float)), 0);
  }
}

// Writes the weight w of the self-test's graph to `gguf` and dumps the taps
// x, y = relu(W x) and z = 2 y under `stage`.
void run_self_test_graph(const fs::path& gguf, const std::string& stage) {
  GgufBuilder b;
  b.arch("kit_test").tensor("w", GGML_TYPE_F32, {6, 4}, small_random(9, 1.0f));
  ASSERT_TRUE(b.write(gguf));
  ModelWeights weights;
  ASSERT_TRUE(weights.load(gguf));
  GraphRun run(weights);
  ggml_context* ctx = run.ctx();
  ggml_tensor* x = run.input("x", {6, 3}, random_values(4, 18));
  ggml_tensor* y = ggml_relu(ctx, ggml_mul_mat(ctx, weights.get("w"), x));
  run.taps().keep("y", y);
  ggml_tensor* z = ggml_scale(ctx, y, 2.0f);
  run.taps().keep("z", z);
  ASSERT_TRUE(run.run({z}, stage));
}

TEST(ReferenceKit, ComparatorNamesThePlantedErrorAtItsTap) {
  TempDir dir;
  const fs::path gguf = dir.file("kit.gguf");
  ASSERT_NO_FATAL_FAILURE(run_self_test_graph(gguf, "kit_plant"));

  const std::string dumps = dump_dir().string();
  PythonResult clean = run_reference(kSelfTest, {"compare", dumps, "kit_plant.", gguf.string()});
  SKIP_WITHOUT_REFERENCE(clean);
  EXPECT_EQ(clean.code, 0) << clean.output;
  EXPECT_NE(clean.output.find("reference: numpy "), std::string::npos) << clean.output;

  struct Plant {
    std::string tap;
    int index;
    std::string where;  // numpy index of flat `index` in the (3, 4) tap
  };
  for (const Plant& p : {Plant{"z", 7, "(1, 3)"}, Plant{"y", 2, "(0, 2)"}}) {
    SCOPED_TRACE(p.tap);
    const PythonResult r =
        run_reference(kSelfTest, {"compare", dumps, "kit_plant.", gguf.string(), p.tap + ":" + std::to_string(p.index)});
    EXPECT_EQ(r.code, 1) << r.output;
    const std::string first = "first failure: tap kit_plant." + p.tap + ": max error 0.5 at index " + p.where;
    EXPECT_NE(r.output.find(first), std::string::npos) << r.output;
  }
}


// Tolerances come from the dtype path and are printed beside the observed
// error; a wrong variant passes only when it lands far outside them.
TEST(ReferenceKit, VariantsMustLandFarOutsideTheTolerance) {
  TempDir dir;
  const fs::path gguf = dir.file("kit.gguf");
  ASSERT_NO_FATAL_FAILURE(run_self_test_graph(gguf, "kit_variant"));
  const std::string dumps = dump_dir().string();

  struct Case {
    std::string factor;
    int code;
    std::string line;
  };
  // f32, 2 stages: 2.1e-6 of the largest value; 1.00002 is 9.4 tolerances
  // away, 1.000005 only 2.4.
  for (const Case& c : {Case{"1.00002", 0, "far  variant times 1.00002: "},
                        Case{"1.000005", 1, "first failure: variant times 1.000005: "},
                        Case{"1", 1, "first failure: variant times 1: "}}) {
    SCOPED_TRACE(c.factor);
    const PythonResult r =
        run_reference(kSelfTest, {"compare", dumps, "kit_variant.", gguf.string(), "variant:" + c.factor});
    SKIP_WITHOUT_REFERENCE(r);
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("tolerance "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" (2 f32 stages)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("BLAS: "), std::string::npos) << r.output;
  }
}

}  // namespace
