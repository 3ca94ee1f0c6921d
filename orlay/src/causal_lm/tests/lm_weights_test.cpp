// The shared weights load of the audio-language families on small model
// files: the order of its steps, the packed gate/up weights, and where each
// refusal stops it; and the optional counts.
#include "causal_lm/lm_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;

constexpr int64_t kHidden = 32;
constexpr int64_t kInter = 64;

// Two layers of gate and up in a fresh file, and the plan that loads them;
// every step of the plan records its name.
struct Tiny {
  // Each tensor gets its own argument (10, 11 for gate, 20, 21 for up), so a mix-up of layers or
  // of gate and up shows in the value checks. EXPECT is used because ASSERT returns from the
  // function, which a constructor does not allow.
  Tiny() {
    b.arch("tiny");
    for (int l = 0; l < 2; ++l) {
      b.tensor(name(l, "gate"), GGML_TYPE_F32, {kHidden, kInter}, orlay_testing::TensorValues::random(10 + l));
      b.tensor(name(l, "up"), GGML_TYPE_F32, {kHidden, kInter}, orlay_testing::TensorValues::random(20 + l));
    }
    path = dir.file("tiny.gguf");
    EXPECT_TRUE(b.write(path));
    orlay_model_params_init(&params);
    params.backend_request = ORLAY_BACKEND_CPU;
  }
  // The body runs before the members are destroyed, so the packed buffer is released while the
  // store still exists.
  ~Tiny() { free_weight_buffer(packed); }

  static std::string name(int layer, const char* what) { return "blk." + std::to_string(layer) + "." + what; }

  // The callbacks capture this and read the status members only when they run. A test can
  // therefore change bind_status or after_read_status after calling plan(), but the Tiny must
  // outlive the load.
  causal_lm::WeightsLoad plan() {
    causal_lm::WeightsLoad load =
        causal_lm::decoder_weights_load(path.c_str(), params, "tiny", blocks, kHidden, kInter, packed);
    // The tensors are looked up by name in the context the loader passes in. The blocks are filled
    // before bind_status is returned, so a refusing bind still leaves its trace in steps.
    load.bind = [this](ggml_context* ctx) {
      steps.push_back("bind");
      blocks.assign(2, causal_lm::DecoderBlock{});
      for (int l = 0; l < 2; ++l) {
        blocks[static_cast<size_t>(l)].gate = ggml_get_tensor(ctx, name(l, "gate").c_str());
        blocks[static_cast<size_t>(l)].up = ggml_get_tensor(ctx, name(l, "up").c_str());
      }
      return bind_status;
    };
    load.after_read = [this] {
      // The recorded name depends on whether the back end is known yet, so comparing steps with
      // "after_read" also checks that the model got its back end before this call.
      steps.push_back(model.backend_name.empty() ? "after_read without back end" : "after_read");
      return after_read_status;
    };
    return load;
  }

  TempDir dir;
  GgufBuilder b;
  std::filesystem::path path;
  orlay_model_params params{};
  orlay_model model;
  WeightStore store;
  WeightBuffer packed;
  std::vector<causal_lm::DecoderBlock> blocks;
  std::vector<std::string> steps;
  orlay_status bind_status = ORLAY_OK;
  orlay_status after_read_status = ORLAY_OK;
};

// Offset and count are in floats, not bytes, so the tensor has to be F32.
std::vector<float> values(ggml_tensor* t, size_t from, size_t count) {
  std::vector<float> out(count);
  ggml_backend_tensor_get(t, out.data(), from * sizeof(float), count * sizeof(float));
  return out;
}

class LmWeights : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }
};

// Compares the loaded and the packed weights with the values the builder wrote, layer by layer.
TEST_F(LmWeights, ReadsTheTensorsThenPacksGateRowsFirst) {
  Tiny t;
  ASSERT_EQ(causal_lm::load_model_weights(t.model, t.store, t.plan()), ORLAY_OK);
  EXPECT_EQ(t.steps, (std::vector<std::string>{"bind", "after_read"}));
  EXPECT_EQ(t.model.primary_backend, t.store.backends.primary);
  EXPECT_FALSE(t.model.backend_name.empty());
  // One matrix holds 32 * 64 = 2048 floats. Rows are stacked along the outer dimension, so in the
  // packed tensor of 32 x 128 the gate fills floats 0 to 2047 and up starts at 2048.
  const auto n = static_cast<size_t>(kHidden * kInter);
  for (int l = 0; l < 2; ++l) {
    const causal_lm::DecoderBlock& block = t.blocks[static_cast<size_t>(l)];
    ASSERT_NE(block.gate_up, nullptr);
    EXPECT_EQ(block.gate_up->ne[0], kHidden);
    EXPECT_EQ(block.gate_up->ne[1], 2 * kInter);
    EXPECT_EQ(values(block.gate, 0, n), t.b.values_of(Tiny::name(l, "gate")));
    EXPECT_EQ(values(block.gate_up, 0, n), t.b.values_of(Tiny::name(l, "gate")));
    EXPECT_EQ(values(block.gate_up, n, n), t.b.values_of(Tiny::name(l, "up")));
    // The block builders see the packed tensor, or the two when asked.
    EXPECT_EQ(causal_lm::layer_view(block).ffn_gate_up, block.gate_up);
    const CausalLmLayerWeights separate = causal_lm::layer_view(block, false);
    EXPECT_EQ(separate.ffn_gate_up, nullptr);
    EXPECT_EQ(separate.ffn_gate, block.gate);
    EXPECT_EQ(separate.ffn_up, block.up);
  }
}

// Each case spoils one thing, in the fixture or in the plan, and the recorded steps show how far
// the load came before it refused.
TEST_F(LmWeights, EachRefusalStopsTheLoadWhereItHappens) {
  struct Case {
    const char* name;
    // Runs after the plan is built and before the load, so it can edit the file on disk, the
    // fixture's statuses or the plan itself.
    std::function<void(Tiny&, causal_lm::WeightsLoad&)> change;
    orlay_status status;
    std::vector<std::string> steps;  // the steps that ran
    std::string line;                // a line logged contains it
  };
  const std::vector<Case> cases = {
      {"tensor data beyond the end of the file",
       [](Tiny& t, causal_lm::WeightsLoad&) {
         // The tensor list at the front of the file stays whole; only the data at the end is 64
         // bytes short. The load has to find this by comparing sizes, before bind is called.
         std::filesystem::resize_file(t.path, std::filesystem::file_size(t.path) - 64);
       },
       ORLAY_ERR_GGUF_LOAD,
       {},
       "lies beyond the end of the file"},
      {"no file",
       [](Tiny& t, causal_lm::WeightsLoad&) { std::filesystem::remove(t.path); },
       ORLAY_ERR_GGUF_LOAD,
       {},
       "tiny: failed to reopen"},
      {"the family's binding refuses",
       [](Tiny& t, causal_lm::WeightsLoad&) { t.bind_status = ORLAY_ERR_GGUF_LOAD; },
       ORLAY_ERR_GGUF_LOAD,
       {"bind"},
       ""},
      {"the after-read step refuses",
       [](Tiny& t, causal_lm::WeightsLoad&) { t.after_read_status = ORLAY_ERR_OUT_OF_MEMORY; },
       ORLAY_ERR_OUT_OF_MEMORY,
       {"bind", "after_read"},
       ""},
      {"gate/up of another width",
       [](Tiny&, causal_lm::WeightsLoad& load) { load.intermediate = kInter + 1; },
       ORLAY_ERR_GGUF_LOAD,
       {"bind", "after_read"},
       ""},
      {"pairs to pack but no buffer",
       [](Tiny&, causal_lm::WeightsLoad& load) { load.packed = nullptr; },
       ORLAY_ERR_INVALID_ARGUMENT,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, since some cases cut or delete the model file.
    Tiny t;
    causal_lm::WeightsLoad load = t.plan();
    c.change(t, load);
    // Cleared just before the load, so the search below sees only lines logged by this case.
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(causal_lm::load_model_weights(t.model, t.store, load), c.status);
    EXPECT_EQ(t.steps, c.steps);
    EXPECT_EQ(t.packed.buffer, nullptr) << "nothing packed is kept";
    // Fewer than two steps means the load stopped at bind or earlier, and at that point the model
    // must not have a back end name yet.
    if (c.steps.size() < 2) {
      EXPECT_TRUE(t.model.backend_name.empty()) << "no back end before the file is bound";
    }
    if (!c.line.empty()) {
      const auto& lines = orlay_testing::captured_log_lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(c.line) != std::string::npos;
      })) << c.line;
    }
  }
}

}  // namespace
