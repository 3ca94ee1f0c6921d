// The decoder blocks against an independent torch reference (written from the
// layer's description, run under Debian's /usr/bin/python3 with the BLAS it
// names): two layers of random weights in F32, F16 and Q8_0, with and without
// per-head Q/K norms, checked tap by tap through the debug dumps of a whole
// prefill, and by their outputs and cache contents when run token by token,
// in chunks and batched. The reference's wrong variants (adjacent-pair
// rotation, q mod n_kv_heads, silu on the up half) are shown to be far away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "causal_lm/causal_lm.h"
#include "causal_lm/tests/tiny_lm.h"
#include "dump/dump.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace {

namespace fs = std::filesystem;
using namespace orlay;
using namespace orlay::causal_lm;
using orlay_testing::cache_rows;
using orlay_testing::columns;
using orlay_testing::relative_error;
using orlay_testing::LmRunner;
using orlay_testing::random_values;
using orlay_testing::read_f32;
using orlay_testing::run_reference;
using orlay_testing::TempDir;
using orlay_testing::TinyLm;
using orlay_testing::TinyLmSpec;

// Prompt length in tokens; not a multiple of 3, so the chunked run also meets a short last chunk.
constexpr int32_t kT = 7;

// Writes bare floats in native byte order with no header, so the reader has to know the shape from
// elsewhere.
void write_f32(const fs::path& path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// The dump folder of this process, set before dumping is first consulted.
const fs::path& dump_dir() {
  // The static initialiser runs once per process, so every test shares one folder, and the process
  // id in its name keeps parallel runs apart.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ql-causal-lm-dumps-" + std::to_string(::getpid()));
    fs::create_directories(d);
    ::setenv("ORLAY_DUMP_DIR", d.c_str(), 1);
    // Has to run while the variable is set, as it is removed again right afterwards.
    dump_init();
    ::unsetenv("ORLAY_DUMP_DIR");
    return d;
  }();
  return dir;
}

// One combination of weight type, cache type and Q/K norms, with the error it is allowed.
struct RefCase {
  ggml_type weights;
  ggml_type cache;
  bool qk_norm;
  double tolerance;  // against torch, relative to the largest value
};

// Serves both as the test's name and as the prefix of its dump files, for example q8_0_f16_qk.
// GoogleTest accepts only letters, digits and underscores here, which ggml's type names satisfy.
std::string case_name(const RefCase& c) {
  return std::string(ggml_type_name(c.weights)) + "_" + ggml_type_name(c.cache) + (c.qk_norm ? "_qk" : "");
}

// Each test loads a tiny model, writes its weights and input to a temporary folder and runs the
// Python reference on them. The tests then compare the engine's outputs and cache contents with
// the files the script leaves there.
class TorchReference : public ::testing::TestWithParam<RefCase> {
 protected:
  static void TearDownTestSuite() {
    // Passing an error code keeps a failed cleanup from throwing.
    std::error_code ec;
    fs::remove_all(dump_dir(), ec);
  }

  void SetUp() override {
    // Called for its side effect: dumping must be set up before the model is loaded or run.
    dump_dir();
    const RefCase& c = GetParam();
    TinyLmSpec spec;
    spec.weight_type = c.weights;
    spec.qk_norm = c.qk_norm;
    ASSERT_EQ(lm.load(spec, dir.path()), ORLAY_OK);
    hidden = spec.hidden;
    // The fixed seed gives every case the same input, hidden values for each of the kT tokens.
    x = random_values(static_cast<size_t>(hidden * kT), 17);
    // Must follow the load, since it reads the weights back from the model, and precede the
    // script, which consumes the files.
    write_inputs();
    const fs::path script = fs::path(QL_SOURCE_DIR) / "orlay/src/causal_lm/tests/refs/causal_lm_ref.py";
    const orlay_testing::PythonResult r = run_reference(script, {dir.path().string()});
    // Comes before the exit code check, so a machine that cannot run the reference skips the test
    // while a script that breaks fails it.
    SKIP_WITHOUT_REFERENCE(r);
    ASSERT_EQ(r.code, 0) << r.output;
    std::ifstream blas(dir.file("blas.txt"));
    std::string line;
    std::getline(blas, line);
    std::cout << "reference: " << line << "\n";
    RecordProperty("reference", line);
  }

  void write_inputs() {
    std::ofstream meta(dir.file("meta.txt"));
    const TinyLmSpec& s = lm.spec;
    // The values carry no labels, so their order is a contract with the script. The file is
    // flushed and closed when meta goes out of scope, before the script starts.
    meta << s.hidden << " " << s.intermediate << " " << s.n_heads << " " << s.n_kv_heads << " " << s.head_dim << " "
         << s.n_layers << " " << kT << " " << s.rms_eps << " " << s.rope_theta << " " << (s.qk_norm ? 1 : 0) << "\n";
    write_f32(dir.file("x.f32"), x);
    // The weights as the engine holds them (after quantisation), so the
    // reference checks the maths on the same numbers.
    for (int32_t l = 0; l < s.n_layers; ++l) {
      const CausalLmLayerWeights& w = lm.layers[static_cast<size_t>(l)];
      const std::pair<const char*, const ggml_tensor*> tensors[] = {
          {"attn_norm", w.attn_norm}, {"ffn_norm", w.ffn_norm}, {"q", w.attn_q},   {"k", w.attn_k},
          {"v", w.attn_v},            {"o", w.attn_o},          {"down", w.ffn_down}, {"q_norm", w.q_norm},
          {"k_norm", w.k_norm},       {"gate", lm.gate[static_cast<size_t>(l)]}, {"up", lm.up[static_cast<size_t>(l)]}};
      for (const auto& [name, t] : tensors) {
        // Without Q/K norms those two tensors are null and no file is written for them.
        if (t != nullptr) write_f32(dir.file(std::to_string(l) + "." + name + ".f32"), orlay_testing::tensor_values(t));
      }
    }
  }

  std::vector<float> ref(int32_t layer, const char* tap) {
    return read_f32(dir.file("ref." + std::to_string(layer) + "." + tap + ".f32"));
  }

  bool make_cache(KvCache& cache, int32_t n_ctx, int32_t n_seq = 1) {
    return kv_init_batched(cache, lm.backend(), n_ctx, lm.spec.n_kv_heads, lm.spec.head_dim, lm.spec.n_layers,
                           GetParam().cache, n_seq);
  }

  // The cache's first T positions of every layer against the reference's
  // rotated keys and its values.
  void expect_cache_matches(const KvCache& cache, int32_t seq, const char* what) {
    SCOPED_TRACE(what);
    for (int32_t l = 0; l < lm.spec.n_layers; ++l) {
      // The cache has room for 16 positions, but only the first kT are compared because the rest
      // were never filled.
      EXPECT_LT(relative_error(cache_rows(cache, false, l, seq, 0, kT, lm.kv_row()), ref(l, "k")), GetParam().tolerance)
          << "keys, layer " << l;
      EXPECT_LT(relative_error(cache_rows(cache, true, l, seq, 0, kT, lm.kv_row()), ref(l, "v")), GetParam().tolerance)
          << "values, layer " << l;
    }
  }

  TempDir dir;
  TinyLm lm;
  int64_t hidden = 0;
  std::vector<float> x;
};

TEST_P(TorchReference, PrefillTapsMatch) {
  const RefCase& c = GetParam();
  if (!dump_enabled()) GTEST_SKIP() << "dumping was settled off in this process";
  const std::string stage = case_name(c) + ".prefill.";
  // Both attention paths have to agree with the same reference, each starting from a new cache.
  for (const bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "masked");
    LmRunner run(lm);
    KvCache cache;
    ASSERT_TRUE(make_cache(cache, 16));
    const std::string my_stage = stage + (flash ? "flash." : "masked.");
    dump_push_stage(my_stage.c_str());
    const std::vector<float> out = run.prefill(cache, x, kT, flash);
    ASSERT_EQ(run.status, ORLAY_OK);
    // The taps are read from the graph just computed, and this must happen before the stage is
    // popped because the stage name is part of each file name.
    for (int32_t l = 0; l < lm.spec.n_layers; ++l) dump_block_taps(run.graph, l, "prefill");
    dump_pop_stage();
    for (int32_t l = 0; l < lm.spec.n_layers; ++l) {
      for (const char* tap : kBlockTaps) {
        const std::string file = my_stage + "blk." + std::to_string(l) + "." + tap + ".f32";
        const std::vector<float> dumped = read_f32(dump_dir() / file);
        // Stops at a missing or empty dump and names the file, instead of comparing nothing with
        // the reference.
        ASSERT_FALSE(dumped.empty()) << file;
        EXPECT_LT(relative_error(dumped, ref(l, tap)), c.tolerance) << file;
      }
    }
    EXPECT_LT(relative_error(out, ref(lm.spec.n_layers - 1, "out")), c.tolerance);
    expect_cache_matches(cache, 0, "prefill");
  }

  // The checks can fail: each wrong variant is far from what the blocks give.
  LmRunner run(lm);
  KvCache cache;
  ASSERT_TRUE(make_cache(cache, 16));
  const std::vector<float> out = run.prefill(cache, x, kT, true);
  for (const char* variant : {"adjacent", "gqa_mod", "swapped"}) {
    // The gap must be five times the tolerance: above 1e-3 for the F32 cases and above 0.25 for
    // Q8_0. This shows that the tolerance is tight enough to tell a wrong variant from a right
    // one.
    EXPECT_GT(relative_error(out, read_f32(dir.file(std::string(variant) + ".out.f32"))), 5 * c.tolerance) << variant;
  }
}

TEST_P(TorchReference, StepsChunksAndBatchesMatch) {
  const RefCase& c = GetParam();
  const std::vector<float> want = ref(lm.spec.n_layers - 1, "out");
  LmRunner run(lm, 2);
  {
    KvCache cache;
    ASSERT_TRUE(make_cache(cache, 16));
    std::vector<float> got;
    for (int32_t p = 0; p < kT; ++p) {
      // The last argument flips with the parity of p, so a single cache is filled under both
      // settings and each step has to read what the other one wrote.
      const std::vector<float> out = run.step(cache, columns(x, hidden, p, 1), p, p % 2 == 1);
      ASSERT_EQ(run.status, ORLAY_OK);
      // Outputs are appended in position order, which gives the same layout as the reference's
      // whole-prompt output.
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_LT(relative_error(got, want), c.tolerance) << "token by token";
    expect_cache_matches(cache, 0, "steps");
  }
  // With seven tokens these sizes give seven calls of 1, calls of 3, 3 and 1, and one call of 7.
  for (const int32_t chunk : {1, 3, kT}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    KvCache cache;
    ASSERT_TRUE(make_cache(cache, 16));
    std::vector<float> got;
    for (int32_t p = 0; p < kT; p += chunk) {
      // Trims the last chunk to what is left: at p = 6 with chunk 3, n is 1.
      const int32_t n = std::min(chunk, kT - p);
      const std::vector<float> out = run.chunk(cache, columns(x, hidden, p, n), n, p, chunk != 3);
      ASSERT_EQ(run.status, ORLAY_OK);
      got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_LT(relative_error(got, want), c.tolerance);
    expect_cache_matches(cache, 0, "chunks");
  }
  {
    // The same prompt in slot 1 of a batch of 2 (slot 0 holds other input).
    KvCache cache;
    ASSERT_TRUE(make_cache(cache, 16, 2));
    // A different seed makes slot 0 differ from x, so any mixing between the slots would show up
    // as an error in slot 1.
    std::vector<float> both = random_values(static_cast<size_t>(hidden * kT), 99);
    both.insert(both.end(), x.begin(), x.end());
    const std::vector<float> out = run.prefill_batched(cache, both, kT, 2);
    ASSERT_EQ(run.status, ORLAY_OK);
    // The output holds both slots one after the other, so slot 1 is columns 7 to 13.
    EXPECT_LT(relative_error(columns(out, hidden, kT, kT), want), c.tolerance) << "batched prefill";
    expect_cache_matches(cache, 1, "batched prefill");
  }
}

// The tolerance follows the coarser storage: 2e-4 for F32 throughout, 1e-2 for F16 and 5e-2 once
// the weights are quantised to Q8_0. Each weight type runs with and without the Q/K norms.
INSTANTIATE_TEST_SUITE_P(Types, TorchReference,
                         ::testing::Values(RefCase{GGML_TYPE_F32, GGML_TYPE_F32, true, 2e-4},
                                           RefCase{GGML_TYPE_F32, GGML_TYPE_F32, false, 2e-4},
                                           RefCase{GGML_TYPE_F16, GGML_TYPE_F16, true, 1e-2},
                                           RefCase{GGML_TYPE_F16, GGML_TYPE_F16, false, 1e-2},
                                           RefCase{GGML_TYPE_Q8_0, GGML_TYPE_F16, true, 5e-2},
                                           RefCase{GGML_TYPE_Q8_0, GGML_TYPE_F32, false, 5e-2}),
                         [](const ::testing::TestParamInfo<RefCase>& info) { return case_name(info.param); });

}  // namespace
