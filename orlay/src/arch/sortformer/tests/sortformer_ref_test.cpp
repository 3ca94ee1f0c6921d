// The sortformer diarizer against independent Python references: the infer
// graph (conformer layers, projection, post-norm transformer, head) tap by
// tap against torch, and the FIFO / speaker-cache update and compression
// against numpy over a sequence of hand-made chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "arch/sortformer/sortformer.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

namespace fs = std::filesystem;
using orlay::sortformer::CacheState;
using orlay::sortformer::SortformerModel;
using orlay::sortformer::StreamConfig;

TEST(SortformerReference, InferGraphMatchesTorchTapByTap) {
  orlay_testing::TempDir dir;
  sortformer_fixture::SortformerFixture fx;
  fx.layers = 2;
  fx.tf_layers = 2;
  fx.d = 16;
  fx.heads = 4;
  fx.tf_d = 12;
  fx.tf_heads = 3;
  fx.tf_ff = 20;
  orlay_testing::GgufBuilder b;
  b.arch("sortformer");
  fx.keys(b);
  fx.tensors(b);
  const fs::path gguf = dir.file("diar.gguf");
  ASSERT_TRUE(b.write(gguf));
  sortformer_fixture::ModelPtr loaded;
  ASSERT_EQ(sortformer_fixture::load_file(gguf, loaded, orlay::sortformer::load), ORLAY_OK);
  const auto* model = static_cast<const SortformerModel*>(loaded.get());
  orlay_testing::ModelWeights weights;
  ASSERT_TRUE(weights.load(gguf));
  orlay_testing::dump_dir();

  const int32_t frames = 11, d = fx.d;
  orlay_testing::GraphRun run(weights);
  const auto g = orlay::sortformer::build_infer_graph(run.ctx(), model->diarizer, "CPU", frames);
  ASSERT_NE(g.graph, nullptr);
  std::vector<float> pos, inv;
  orlay::sortformer::rel_pos_table(pos, inv, 2 * frames - 1, d);
  run.fill("concat", g.concat_in, orlay_testing::random_values(7, static_cast<size_t>(frames * d), 1.0f));
  run.fill("pos", g.pos_in, pos);
  for (const char* name : {"stream.enc.layer.0", "stream.enc.out", "stream.encoder_proj.out", "stream.tf.layer.0",
                           "stream.tf.layer.1"}) {
    ggml_tensor* t = ggml_get_tensor(run.ctx(), name);
    ASSERT_NE(t, nullptr) << name;
    run.taps().keep(name, t);
  }
  run.taps().keep("preds", g.out);
  ASSERT_TRUE(run.run({g.out}, "infer", 2));

  const nlohmann::json manifest = {{"weights", gguf.string()}, {"frames", frames}};
  const fs::path manifest_path = dir.file("infer.json");
  std::ofstream(manifest_path) << manifest.dump();
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/sortformer/tests/refs/sortformer_ref.py",
      {"infer", manifest_path.string(), orlay_testing::dump_dir().string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

nlohmann::json state_json(const CacheState& s) {
  return {{"spkcache", s.spkcache},     {"spkcache_preds", s.spkcache_preds}, {"fifo", s.fifo},
          {"fifo_preds", s.fifo_preds}, {"silence_mean", s.silence_mean},     {"silence_count", s.silence_count},
          {"preds", s.preds},           {"compress_count", s.compress_count}};
}

TEST(SortformerReference, CacheUpdateAndCompressionMatchNumpy) {
  orlay_testing::TempDir dir;
  struct Case {
    const char* name;
    int32_t fifo_len, update_period, spkcache_len, silence_slots;
    float recent_boost;
  };
  nlohmann::json cases = nlohmann::json::array();
  for (const Case& k : {Case{"small", 3, 2, 10, 3, 0.05f}, Case{"no silence slots", 2, 3, 8, 0, 0.05f},
                        Case{"no recent boost", 4, 4, 12, 2, 0.0f}}) {
    StreamConfig c;
    c.fifo_len = k.fifo_len;
    c.update_period = k.update_period;
    c.spkcache_len = k.spkcache_len;
    c.silence_slots = k.silence_slots;
    c.recent_boost = k.recent_boost;
    const int32_t S = 2, d = 3;
    CacheState s;
    s.reset(d);
    nlohmann::json steps = nlohmann::json::array();
    uint64_t seed = 40;
    for (int step = 0; step < 14; ++step) {
      const int32_t lc = step == 0 ? 0 : 1, rc = step % 3 == 2 ? 0 : 1, b = 2 + step % 3;
      const int32_t D = lc + b + rc, F = s.spkcache_frames + s.fifo_frames + D;
      const auto embs = orlay_testing::random_values(seed++, static_cast<size_t>(D * d), 1.0f);
      // Speaker 0 talks early, speaker 1 late, silence now and then.
      std::vector<float> preds(static_cast<size_t>(F * S));
      const auto noise = orlay_testing::random_values(seed++, preds.size(), 0.5f);
      for (int32_t t = 0; t < F; ++t) {
        const bool silent = (step + t) % 5 == 0;
        for (int32_t k2 = 0; k2 < S; ++k2) {
          const bool on = !silent && ((k2 == 0) == (step < 7) || t % 4 == 0);
          // Quiet frames sum to 0.2 +- 0.16: both sides of the silence threshold.
          preds[static_cast<size_t>(t * S + k2)] = (on ? 0.75f : 0.1f) + (on ? 0.2f : 0.16f) * noise[t * S + k2];
        }
      }
      orlay::sortformer::stream_update(s, c, S, d, embs, D, preds, F, lc, rc);
      ASSERT_LE(s.spkcache_frames, c.spkcache_len);
      steps.push_back({{"embs", embs}, {"preds", preds}, {"lc", lc}, {"rc", rc}, {"state", state_json(s)}});
    }
    EXPECT_GT(s.compress_count, 1) << k.name;
    cases.push_back({{"name", k.name},
                     {"config",
                      {{"fifo_len", c.fifo_len},
                       {"update_period", c.update_period},
                       {"spkcache_len", c.spkcache_len},
                       {"silence_slots", c.silence_slots},
                       {"silence_threshold", c.silence_threshold},
                       {"score_floor", c.score_floor},
                       {"recent_boost", c.recent_boost},
                       {"strong_boost_fraction", c.strong_boost_fraction},
                       {"weak_boost_fraction", c.weak_boost_fraction},
                       {"min_positive_fraction", c.min_positive_fraction}}},
                     {"speakers", S},
                     {"d", d},
                     {"steps", steps}});
  }
  const fs::path manifest_path = dir.file("cache.json");
  std::ofstream(manifest_path) << cases.dump();
  const auto r = orlay_testing::run_reference(
      fs::path(QL_SOURCE_DIR) / "orlay/src/arch/sortformer/tests/refs/sortformer_ref.py",
      {"cache", manifest_path.string()});
  SKIP_WITHOUT_REFERENCE(r);
  EXPECT_EQ(r.code, 0) << r.output;
  std::cout << r.output;
}

}  // namespace
