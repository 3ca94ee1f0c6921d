// The sortformer diarizer: its model file (standalone and inside a parakeet
// file), the stream configuration, chunk windows, the FIFO and speaker-cache
// update and compression, and whole runs on a small synthetic model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "arch/sortformer/sortformer.h"
#include "model/gguf_loader.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/python_ref.h"
#include "testing/reference_kit.h"

namespace {

using orlay::sortformer::CacheState;
using orlay::sortformer::Hparams;
using orlay::sortformer::SortformerModel;
using orlay::sortformer::StreamConfig;
using sortformer_fixture::SortformerFixture;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using sortformer_fixture::load_file;
using sortformer_fixture::ModelPtr;

orlay_status load_standalone(const SortformerFixture& f, const std::function<void(GgufBuilder&)>& change,
                             ModelPtr& out) {
  TempDir dir;
  GgufBuilder b;
  b.arch("sortformer");
  f.keys(b);
  f.tensors(b);
  if (change) change(b);
  const auto path = dir.file("diar.gguf");
  if (!b.write(path)) return ORLAY_ERR_FILE_NOT_FOUND;
  return load_file(path, out, orlay::sortformer::load);
}

class SortformerTest : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }
};

TEST_F(SortformerTest, StandaloneFileLoadsAsADiarizer) {
  ModelPtr m;
  ASSERT_EQ(load_standalone(SortformerFixture{}, nullptr, m), ORLAY_OK);
  EXPECT_EQ(m->roles, static_cast<uint32_t>(ORLAY_ROLE_DIARIZE));
  EXPECT_NE(m->features & 8u, 0u);
  EXPECT_DOUBLE_EQ(m->frame_ms, 80.0);
  EXPECT_EQ(m->variant, "diar_streaming_sortformer_4spk-v2.1");
  const auto& dz = static_cast<SortformerModel&>(*m).diarizer;
  EXPECT_FALSE(dz.hparams.tf_pre_ln);
  EXPECT_EQ(dz.encoder_hparams.d_model, 8);
  EXPECT_TRUE(dz.encoder_hparams.xscaling);
  EXPECT_TRUE(dz.encoder_hparams.use_bias);
  // The fold ran: every layer has its scale and shift.
  using L = orlay::conformer::ConformerLayerWeights;
  EXPECT_NE(dz.encoder.layers[0].t[L::kBnScale], nullptr);
  EXPECT_EQ(orlay::sortformer::diarize_ops.max_speakers(m.get()), 4);
}

TEST_F(SortformerTest, BrokenFilesAreRefusedWithTheirReason) {
  struct Row {
    const char* what;
    std::function<void(SortformerFixture&)> fixture;
    std::function<void(GgufBuilder&)> keys;
    orlay_status status;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"pre_ln transformer", nullptr, [](GgufBuilder& b) { b.boolean("stt.sortformer.transformer.pre_ln", true); },
       ORLAY_ERR_GGUF_LOAD, "sortformer: pre_ln=true transformer not supported (post-LN only)"},
      {"pre_ln false loads", nullptr, [](GgufBuilder& b) { b.boolean("stt.sortformer.transformer.pre_ln", false); },
       ORLAY_OK, ""},
      {"heads do not divide the width", nullptr,
       [](GgufBuilder& b) {
         b.u32("stt.sortformer.transformer.d_model", 192).u32("stt.sortformer.transformer.n_heads", 5);
       },
       ORLAY_ERR_GGUF_LOAD, "sortformer: tf_d_model 192 not divisible by tf_n_heads 5"},
      {"missing key", nullptr, [](GgufBuilder& b) { b.remove("stt.sortformer.stream.fifo_len"); },
       ORLAY_ERR_GGUF_LOAD, "sortformer: missing KV stt.sortformer.stream.fifo_len"},
      {"count of another type", nullptr, [](GgufBuilder& b) { b.i32("stt.sortformer.encoder.n_layers", 1); },
       ORLAY_ERR_GGUF_LOAD, ""},
      {"text key as a number", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.normalize", 1); },
       ORLAY_ERR_GGUF_LOAD, ""},
      {"float key as a number", nullptr, [](GgufBuilder& b) { b.u32("stt.frontend.dither", 0); },
       ORLAY_ERR_GGUF_LOAD, ""},
      {"pre_ln as a string", nullptr, [](GgufBuilder& b) { b.str("stt.sortformer.transformer.pre_ln", "no"); },
       ORLAY_ERR_GGUF_LOAD, ""},
      {"wrong-shaped conformer tensor",
       [](SortformerFixture& f) { f.reshaped["enc.blocks.0.attn.linear_q.weight"] = {8, 6}; }, nullptr,
       ORLAY_ERR_GGUF_LOAD, ""},
      {"wrong-shaped depthwise kernel",
       [](SortformerFixture& f) { f.reshaped["enc.blocks.0.conv.depthwise.weight"] = {5, 1, 8}; }, nullptr,
       ORLAY_ERR_GGUF_LOAD, ""},
      {"missing conformer tensor", [](SortformerFixture& f) { f.missing.insert("enc.blocks.0.conv.bn.bias"); },
       nullptr, ORLAY_ERR_GGUF_LOAD, "sortformer: missing conformer tensor enc.blocks.0.conv.bn.bias"},
      {"wrong-shaped head tensor", [](SortformerFixture& f) { f.reshaped["diar.fc1.weight"] = {8, 7}; }, nullptr,
       ORLAY_ERR_GGUF_LOAD, "sortformer: tensor diar.fc1.weight shape mismatch: have [8,7] want [8,8]"},
      {"missing head tensor", [](SortformerFixture& f) { f.missing.insert("diar.spk_head.bias"); }, nullptr,
       ORLAY_ERR_GGUF_LOAD, "sortformer: missing tensor diar.spk_head.bias"},
      {"negative variance",
       [](SortformerFixture& f) {
         f.values["enc.blocks.0.conv.bn.running_var"] = std::vector<float>(8, -1.0f);
       },
       nullptr, ORLAY_ERR_GGUF_LOAD, ""},
      {"infinite variance",
       [](SortformerFixture& f) {
         std::vector<float> v(8, 1.0f);
         v[3] = INFINITY;
         f.values["enc.blocks.0.conv.bn.running_var"] = v;
       },
       nullptr, ORLAY_ERR_GGUF_LOAD, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SortformerFixture f;
    if (row.fixture) row.fixture(f);
    orlay_testing::captured_log_lines().clear();
    ModelPtr m;
    EXPECT_EQ(load_standalone(f, row.keys, m), row.status);
    if (!row.line.empty()) {
      EXPECT_TRUE(orlay_testing::logged(row.line));
    }
    if (row.status != ORLAY_OK) {
      EXPECT_EQ(m, nullptr);
      EXPECT_FALSE(orlay_testing::captured_log_lines().empty());
    }
  }
}

// A parakeet file carrying the diarizer under "sortformer." (or another prefix).
orlay_status load_parakeet_with_diarizer(const SortformerFixture& f, const char* prefix_key, ModelPtr& out) {
  TempDir dir;
  GgufBuilder b;
  parakeet_fixture::Fixture p;
  p.keys(b);
  p.tensors(b);
  f.keys(b);
  f.tensors(b);
  b.boolean("stt.parakeet.diarizer.embedded", true);
  if (prefix_key != nullptr) b.str("stt.parakeet.diarizer.tensor_prefix", prefix_key);
  const auto path = dir.file("host.gguf");
  if (!b.write(path)) return ORLAY_ERR_FILE_NOT_FOUND;
  return load_file(path, out, orlay::parakeet::load);
}

TEST_F(SortformerTest, ParakeetFileCarriesTheDiarizerUnderItsPrefix) {
  {
    SortformerFixture f;
    f.prefix = "sortformer.";
    ModelPtr m;
    ASSERT_EQ(load_parakeet_with_diarizer(f, nullptr, m), ORLAY_OK);
    const auto& pm = static_cast<orlay::parakeet::ParakeetModel&>(*m);
    ASSERT_NE(pm.diarizer, nullptr);
    EXPECT_STREQ(ggml_get_name(pm.diarizer->head.proj_w), "sortformer.diar.encoder_proj.weight");
    EXPECT_NE(m->features & orlay::sortformer::kFeatureEmbeddedDiarizer, 0u);
    using L = orlay::conformer::ConformerLayerWeights;
    EXPECT_NE(pm.diarizer->encoder.layers[0].t[L::kBnScale], nullptr);
    ASSERT_TRUE(pm.diarizer->frontend.has_value());
    EXPECT_TRUE(pm.diarizer->frontend->valid());
  }
  {
    SortformerFixture f;
    f.prefix = "dz/";
    ModelPtr m;
    EXPECT_EQ(load_parakeet_with_diarizer(f, "dz/", m), ORLAY_OK);
  }
  {
    SortformerFixture f;
    f.prefix = "sortformer.";
    f.missing.insert("enc.pre_encode.out.bias");
    ModelPtr m;
    EXPECT_EQ(load_parakeet_with_diarizer(f, nullptr, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_TRUE(orlay_testing::logged("sortformer: missing conformer tensor sortformer.enc.pre_encode.out.bias"));
  }
  {
    // Without the switch the diarizer's tensors are ignored.
    TempDir dir;
    GgufBuilder b;
    parakeet_fixture::Fixture p;
    p.keys(b);
    p.tensors(b);
    ASSERT_TRUE(b.write(dir.file("plain.gguf")));
    ModelPtr m;
    ASSERT_EQ(load_file(dir.file("plain.gguf"), m, orlay::parakeet::load), ORLAY_OK);
    EXPECT_EQ(m->features & orlay::sortformer::kFeatureEmbeddedDiarizer, 0u);
  }
}

TEST_F(SortformerTest, ExtensionRecordAndKinds) {
  struct Sfdr {
    uint64_t size;
    uint32_t tag;
    uint32_t reserved;
    int32_t latency;
    int32_t reserved2;
  };
  struct Row {
    uint64_t size;
    uint32_t tag;
    int32_t latency;
    orlay_status want;
  };
  for (const Row& r : std::vector<Row>{{24, orlay::sortformer::kSfdrTag, 3, ORLAY_OK},
                                       {24, orlay::sortformer::kSfdrTag, 0, ORLAY_OK},
                                       {20, orlay::sortformer::kSfdrTag, 1, ORLAY_ERR_BAD_STRUCT_SIZE},
                                       {8, orlay::sortformer::kSfdrTag, 1, ORLAY_ERR_BAD_STRUCT_SIZE},
                                       {24, 0x41424344u, 1, ORLAY_ERR_INVALID_ARGUMENT},
                                       {24, orlay::sortformer::kSfdrTag, 4, ORLAY_ERR_INVALID_ARGUMENT},
                                       {24, orlay::sortformer::kSfdrTag, -1, ORLAY_ERR_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(r.size * 100 + static_cast<uint64_t>(r.latency + 1));
    const Sfdr ext{r.size, r.tag, 0, r.latency, 0};
    orlay_diarize_params p;
    p.extension = &ext;
    EXPECT_EQ(orlay::sortformer::diarize_validate_params(&p), r.want);
  }
  EXPECT_EQ(orlay::sortformer::diarize_validate_params(nullptr), ORLAY_OK);
  ModelPtr m;
  ASSERT_EQ(load_standalone(SortformerFixture{}, nullptr, m), ORLAY_OK);
  EXPECT_TRUE(orlay::sortformer::ext_supported(m.get(), orlay::kExtKindDiarize, orlay::sortformer::kSfdrTag));
  EXPECT_FALSE(orlay::sortformer::ext_supported(m.get(), orlay::kExtKindStream, orlay::sortformer::kSfdrTag));
  EXPECT_FALSE(orlay::sortformer::ext_supported(m.get(), orlay::kExtKindDiarize, 0x41424344u));
}

// Sets or clears one variable for the test's duration.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvVar() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(SortformerTest, StreamConfigPresetsAndOverrides) {
  Hparams hp;
  hp.stream_chunk_len = 0;
  hp.stream_fifo_len = 50;
  hp.stream_spkcache_len = 0;
  hp.stream_update_period = 0;
  StreamConfig c = orlay::sortformer::stream_config(hp, 0);
  EXPECT_EQ(c.chunk_len, 188);
  EXPECT_EQ(c.spkcache_len, 188);
  EXPECT_EQ(c.update_period, 188);
  EXPECT_EQ(c.fifo_len, 50);
  struct Latency {
    int32_t latency, chunk, rc, fifo, period;
  };
  for (const Latency& l : std::vector<Latency>{{1, 340, 40, 40, 300}, {2, 124, 1, 124, 124}, {3, 6, 7, 188, 144},
                                               {4, 188, 1, 50, 188}}) {
    SCOPED_TRACE(l.latency);
    c = orlay::sortformer::stream_config(hp, l.latency);
    EXPECT_EQ(c.chunk_len, l.chunk);
    EXPECT_EQ(c.rc, l.rc);
    EXPECT_EQ(c.lc, 1);
    EXPECT_EQ(c.fifo_len, l.fifo);
    EXPECT_EQ(c.update_period, l.period);
  }
  {
    EnvVar preset("ORLAY_SORTFORMER_STREAM_PRESET", "small");
    c = orlay::sortformer::stream_config(hp, 2);
    EXPECT_EQ(c.chunk_len, 20);
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(c.fifo_len, 10);
    EXPECT_EQ(c.update_period, 20);
    EXPECT_EQ(c.spkcache_len, 24);
  }
  {
    EnvVar preset("ORLAY_SORTFORMER_STREAM_PRESET", "nonsense");
    EXPECT_EQ(orlay::sortformer::stream_config(hp, 2).chunk_len, 124);
  }
  struct Override {
    const char* var;
    const char* value;
    int32_t StreamConfig::*field;
    int32_t want;
    bool warns;  // a number out of range: ignored with one warning
  };
  for (const Override& o : std::vector<Override>{
           {"ORLAY_SORTFORMER_STREAM_CHUNK_LEN", "abc", &StreamConfig::chunk_len, 188, false},
           {"ORLAY_SORTFORMER_STREAM_CHUNK_LEN", "12x", &StreamConfig::chunk_len, 12, false},
           {"ORLAY_SORTFORMER_STREAM_CHUNK_LEN", "0", &StreamConfig::chunk_len, 188, true},
           {"ORLAY_SORTFORMER_STREAM_CHUNK_LEN", "-5", &StreamConfig::chunk_len, 188, true},
           {"ORLAY_SORTFORMER_STREAM_FIFO_LEN", "0", &StreamConfig::fifo_len, 50, true},
           {"ORLAY_SORTFORMER_STREAM_FIFO_LEN", "7", &StreamConfig::fifo_len, 7, false},
           {"ORLAY_SORTFORMER_STREAM_SPKCACHE_LEN", "-1", &StreamConfig::spkcache_len, 188, true},
           {"ORLAY_SORTFORMER_STREAM_UPDATE_PERIOD", "0", &StreamConfig::update_period, 188, true},
           {"ORLAY_SORTFORMER_STREAM_RC", "-3", &StreamConfig::rc, 1, true},
           {"ORLAY_SORTFORMER_STREAM_RC", "0", &StreamConfig::rc, 0, false},
           {"ORLAY_SORTFORMER_STREAM_LC", "-1", &StreamConfig::lc, 1, true},
           {"ORLAY_SORTFORMER_STREAM_LC", "3", &StreamConfig::lc, 3, false},
       }) {
    SCOPED_TRACE(std::string(o.var) + "=" + o.value);
    EnvVar v(o.var, o.value);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(orlay::sortformer::stream_config(hp, 0).*o.field, o.want);
    EXPECT_EQ(orlay_testing::captured_log_lines().size(), o.warns ? 1u : 0u);
  }
  {
    EnvVar v("ORLAY_SORTFORMER_STREAM_LC", "-2");
    orlay_testing::captured_log_lines().clear();
    orlay::sortformer::stream_config(hp, 0);
    EXPECT_TRUE(orlay_testing::logged("sortformer: ignoring ORLAY_SORTFORMER_STREAM_LC=-2 (must be at least 0)"));
  }
}

TEST_F(SortformerTest, ChunkWindowsFollowTheContexts) {
  StreamConfig c;
  c.chunk_len = 124;
  const auto first = orlay::sortformer::chunk_window(c, 8, 2000, 0);
  EXPECT_EQ(first.begin, 0);
  EXPECT_EQ(first.end, 1000);
  EXPECT_EQ(first.lc_frames, 0);
  EXPECT_EQ(first.rc_frames, 1);
  const auto second = orlay::sortformer::chunk_window(c, 8, 2000, first.chunk_end);
  EXPECT_EQ(second.begin, 984);
  EXPECT_EQ(second.end, 1992);
  EXPECT_EQ(second.lc_frames, 1);
  EXPECT_EQ(second.rc_frames, 1);
  const auto last = orlay::sortformer::chunk_window(c, 8, 2000, second.chunk_end);
  EXPECT_EQ(last.end, 2000);
  EXPECT_EQ(last.chunk_end, 2000);
  EXPECT_EQ(last.rc_frames, 0);
  c.first_chunk_mel = 100;
  c.lc = c.rc = 0;
  c.chunk_overlap_mel = 40;
  c.overlap_drop_frames = 5;
  const auto o1 = orlay::sortformer::chunk_window(c, 8, 2000, 0);
  EXPECT_EQ(o1.end, 100);
  EXPECT_EQ(o1.drop, 0);
  const auto o2 = orlay::sortformer::chunk_window(c, 8, 2000, o1.chunk_end);
  EXPECT_EQ(o2.begin, 60);
  EXPECT_EQ(o2.end, 1092);
  EXPECT_EQ(o2.drop, 5);
}

// One chunk of b frames (no context) with the given predictions.
void feed(CacheState& s, const StreamConfig& c, int32_t S, int32_t d, int32_t b, float pred, float emb) {
  const int32_t F = s.spkcache_frames + s.fifo_frames + b;
  std::vector<float> embs(static_cast<size_t>(b) * d, emb);
  std::vector<float> preds(static_cast<size_t>(F) * S, pred);
  orlay::sortformer::stream_update(s, c, S, d, embs, b, preds, F, 0, 0);
}

TEST_F(SortformerTest, FifoSpillsIntoTheCacheAndCompressionBoundsIt) {
  StreamConfig c;
  c.fifo_len = 124;
  c.update_period = 124;
  c.spkcache_len = 188;
  CacheState s;
  s.reset(2);
  feed(s, c, 2, 2, 124, 0.9f, 1.0f);
  EXPECT_EQ(s.fifo_frames, 124);
  EXPECT_EQ(s.spkcache_frames, 0);
  feed(s, c, 2, 2, 1, 0.9f, 1.0f);
  EXPECT_EQ(s.spkcache_frames, 124);
  EXPECT_EQ(s.fifo_frames, 1);
  EXPECT_EQ(s.n_frames, 125);

  // Silent frames (sums below 0.2) set the silence mean; the cache never
  // holds more than K rows and its disabled slots carry that mean.
  StreamConfig k;
  k.fifo_len = 2;
  k.update_period = 2;
  k.spkcache_len = 8;
  CacheState t;
  t.reset(2);
  for (int i = 0; i < 10; ++i) {
    feed(t, k, 2, 2, 2, i % 2 == 0 ? 0.05f : 0.9f, static_cast<float>(i));
    EXPECT_LE(t.spkcache_frames, 8);
  }
  EXPECT_GT(t.compress_count, 0);
  EXPECT_GT(t.silence_count, 0);
  int disabled = 0;
  for (int32_t l = 0; l < t.spkcache_frames; ++l) {
    const bool zero = t.spkcache_preds[2 * l] == 0.0f && t.spkcache_preds[2 * l + 1] == 0.0f;
    if (zero) {
      ++disabled;
      EXPECT_FLOAT_EQ(t.spkcache[2 * l], t.silence_mean[0]);
    }
  }
  EXPECT_GE(disabled, k.silence_slots);
}

TEST_F(SortformerTest, CompressionKeepsEachSpeakersStrongestFrames) {
  // Two speakers over 10 frames, K 6 (per speaker 0 besides the 3 silence
  // slots... use no silence slots): frames 0-4 speaker 0, 5-9 speaker 1.
  StreamConfig c;
  c.spkcache_len = 6;
  c.silence_slots = 0;
  c.recent_boost = 0.0f;
  CacheState s;
  s.reset(1);
  s.spkcache_frames = 10;
  for (int t = 0; t < 10; ++t) {
    s.spkcache.push_back(static_cast<float>(t));
    const float strength = 0.6f + 0.035f * static_cast<float>(t % 5);
    s.spkcache_preds.push_back(t < 5 ? strength : 0.05f);
    s.spkcache_preds.push_back(t < 5 ? 0.05f : strength);
  }
  orlay::sortformer::compress_spkcache(s, c, 2, 1);
  ASSERT_EQ(s.spkcache_frames, 6);
  // Each speaker keeps its three strongest frames, in frame order.
  EXPECT_EQ(s.spkcache, (std::vector<float>{2, 3, 4, 7, 8, 9}));
}

// A whole run over synthetic audio on the small model.
class SortformerRunTest : public SortformerTest {
 protected:
  void SetUp() override {
    SortformerTest::SetUp();
    ASSERT_EQ(load_standalone(SortformerFixture{}, nullptr, model_), ORLAY_OK);
    session_.reset(orlay::sortformer::diarize_ops.session_new(model_.get(), nullptr));
    session_->model = model_.get();
    session_->n_threads = 1;
  }
  std::vector<float> audio(int32_t n) const {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(0.01f * i * (1 + (i / 4000) % 3));
    return pcm;
  }
  ModelPtr model_;
  std::unique_ptr<orlay_diarize_session> session_;
};

TEST_F(SortformerRunTest, ProbabilitiesCoverTheRecording) {
  orlay::sortformer::DiarizeResult r;
  const auto pcm = audio(16000 * 3);
  ASSERT_EQ(orlay::sortformer::diarize_ops.run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr,
                                               r),
            ORLAY_OK);
  EXPECT_EQ(r.n_speakers, 4);
  EXPECT_DOUBLE_EQ(r.frame_ms, 80.0);
  EXPECT_EQ(r.n_frames, (301 + 7) / 8);
  ASSERT_EQ(r.probs.size(), static_cast<size_t>(r.n_frames) * 4);
  for (const float p : r.probs) {
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
  }
  // The cache was compressed on the way (chunk 4, FIFO 4, cache 12).
  EXPECT_GT(static_cast<orlay::sortformer::SortformerSession&>(*session_).stream.cache.compress_count, 0);

  const auto tiny = audio(160 * 9);  // 10 mel frames
  ASSERT_EQ(orlay::sortformer::diarize_ops.run(session_.get(), tiny.data(), static_cast<int32_t>(tiny.size()), nullptr,
                                               r),
            ORLAY_OK);
  EXPECT_LE(r.n_frames, 2);
  EXPECT_GE(r.n_frames, 1);
}

TEST_F(SortformerRunTest, AbortMidStreamStopsBetweenChunks) {
  // Stops once the first chunks are in: the run must notice between chunks.
  auto& sf = static_cast<orlay::sortformer::SortformerSession&>(*session_);
  session_->abort_callback = [](void* user) {
    return static_cast<orlay::sortformer::SortformerSession*>(user)->stream.cache.n_frames >= 8;
  };
  session_->abort_user_data = &sf;
  orlay::sortformer::DiarizeResult r;
  const auto pcm = audio(16000 * 3);
  EXPECT_EQ(orlay::sortformer::diarize_ops.run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr,
                                               r),
            ORLAY_ERR_ABORTED);
  EXPECT_EQ(r.n_frames, 0);
  EXPECT_EQ(session_->aborted, 1);
  // Some chunks finished before the abort, not all of them, and the chunk
  // after them was never started (four frames a chunk).
  EXPECT_GE(sf.stream.cache.n_frames, 8);
  EXPECT_LT(sf.stream.cache.n_frames, 38);
  EXPECT_EQ(sf.stream.times.chunks * 4, sf.stream.cache.n_frames);
}

// A scheduler that cannot be made is a back-end failure (8), not memory, and
// leaves no result; the next run makes one.
TEST_F(SortformerRunTest, ASchedulerThatCannotBeMadeIsABackendError) {
  session_->new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
  orlay::sortformer::DiarizeResult r;
  const auto pcm = audio(16000);
  EXPECT_EQ(orlay::sortformer::diarize_ops.run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr,
                                               r),
            ORLAY_ERR_BACKEND);
  EXPECT_EQ(r.n_frames, 0);
  EXPECT_TRUE(r.probs.empty());
  session_->new_sched = nullptr;
  EXPECT_EQ(orlay::sortformer::diarize_ops.run(session_.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr,
                                               r),
            ORLAY_OK);
  EXPECT_GT(r.n_frames, 0);
}

// One chunk without context and no cache is the whole recording at once: the
// debug pass through parakeet's encoder graph must give the same predictions.
TEST_F(SortformerTest, OfflinePassAgreesWithOneChunk) {
  const auto& dir = orlay_testing::dump_dir();
  EnvVar offline_switch("ORLAY_SORTFORMER_OFFLINE_DUMP", "1");
  EnvVar lc("ORLAY_SORTFORMER_STREAM_LC", "0");
  EnvVar rc("ORLAY_SORTFORMER_STREAM_RC", "0");
  EnvVar chunk("ORLAY_SORTFORMER_STREAM_CHUNK_LEN", "100");
  SortformerFixture f;
  f.layers = 2;
  ModelPtr m;
  ASSERT_EQ(load_standalone(f, nullptr, m), ORLAY_OK);
  std::unique_ptr<orlay_diarize_session> s(orlay::sortformer::diarize_ops.session_new(m.get(), nullptr));
  s->model = m.get();
  s->n_threads = 1;
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.02f * static_cast<float>(i));
  orlay::sortformer::DiarizeResult r;
  ASSERT_EQ(orlay::sortformer::diarize_ops.run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr, r),
            ORLAY_OK);
  const std::vector<float> offline = orlay_testing::read_f32(dir / "diar.preds_offline.f32");
  ASSERT_EQ(offline.size(), r.probs.size());
  for (size_t i = 0; i < offline.size(); ++i) EXPECT_NEAR(offline[i], r.probs[i], 1e-4f) << i;
  for (const char* tap : {"enc.mel.in", "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(tap) + ".f32"))) << tap;
  }
}

}  // namespace
