// The medasr family: the model file with a table of broken files, the fold,
// the forced front end, the frame arithmetic, greedy CTC, the encoder graph's
// shape and switches, and whole runs (single, batched, serial fallback) of
// small synthetic models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/medasr/medasr.h"
#include "arch/medasr/tests/medasr_fixture.h"
#include "core/activations.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace {

using namespace orlay::medasr;
using medasr_fixture::Fixture;
using medasr_fixture::samples_for;

// The text is copied into a std::string, so an entry stays readable after the callback that
// delivered it has returned.
struct Log {
  int level;
  std::string text;
};
// The log callback carries no state of its own, so the captured lines live in this one list for
// the whole process. SetUp empties it, because otherwise a line from an earlier test could satisfy
// logged().
std::vector<Log>& logs() {
  static std::vector<Log> l;
  return l;
}

class MedasrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs().clear();
    // The lambda captures nothing and so converts to a plain function pointer; it reaches the list
    // through logs() and ignores the user pointer.
    orlay_log_set([](int level, const char* text, void*) { logs().push_back({level, text}); }, nullptr);
  }
  // Capture ends with the test, so the plain TEST cases further down run without this callback.
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  // Compares the whole line and the level, so a changed word, number or severity in a message
  // fails the test. Warnings have to be asked for with ORLAY_LOG_WARN.
  static bool logged(const std::string& text, int level = ORLAY_LOG_ERROR) {
    for (const Log& l : logs()) {
      if (l.text == text && l.level == level) return true;
    }
    return false;
  }
  // Joins the captured lines, one to a row with the level in front. It serves as the failure
  // message and as the haystack where a test looks for only part of a line.
  static std::string all_logs() {
    std::string s;
    for (const Log& l : logs()) s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
  }
  // A clip of 300 mel frames through orlay_run; the clip.
  static std::vector<float> run_clip(orlay_session* s, const Fixture& fx) {
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    std::vector<float> audio = medasr_fixture::audio(samples_for(fx, 300), 3);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and cannot
    // stand in a function that returns the clip.
    EXPECT_EQ(orlay_run(s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK) << all_logs();
    return audio;
  }
  // load_fixture writes the same m.gguf here on each call, so a later load in a test replaces the
  // earlier file.
  orlay_testing::TempDir dir;
};

// Owns the model and frees it at scope end. Declare it before a Session on the same model: locals
// are destroyed in reverse order, so the session is then freed first.
struct Loaded {
  orlay_model* model = nullptr;
  ~Loaded() { orlay_model_free(model); }
  // The cast is unchecked, so it may only be used after a successful load of a medasr file.
  const MedAsrModel& m() const { return *static_cast<const MedAsrModel*>(model); }
};

// Writes the fixture to a file and loads it on the CPU. The mutation runs after the fixture has
// filled the builder, so it can replace or remove what the fixture wrote; changes to the fixture
// itself must be made before this call.
orlay_status load_fixture(const Fixture& fx, orlay_testing::TempDir& dir, Loaded& out,
                          const std::function<void(orlay_testing::GgufBuilder&)>& mutate = {}) {
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  // Calling an empty std::function throws, and the default argument and many table cases pass an
  // empty one.
  if (mutate) mutate(b);
  return orlay_testing::write_and_load_on_cpu(b, dir.file("m.gguf"), &out.model);
}

// Owns one session on a model that must outlive it.
struct Session {
  explicit Session(orlay_model* model, int32_t threads = 2) {
    orlay_session_params p;
    orlay_session_params_init(&p);
    p.n_threads = threads;
    // A constructor cannot use ASSERT, so a failed init is only recorded here and the test carries
    // on with whatever s holds.
    EXPECT_EQ(orlay_session_init(model, &p, &s), ORLAY_OK);
  }
  ~Session() { orlay_session_free(s); }
  // Opens the family's own session behind the public handle, so tests can read the logits, the raw
  // text and the tokens directly.
  MedAsrSession& ms() const { return *reinterpret_cast<MedAsrSession*>(s); }
  orlay_session* s = nullptr;
};

// Sets an environment variable for the length of a scope, replacing a value already there, and
// unsets it at the end. Only the pointer to the name is kept, so the name must outlive the guard,
// as a string literal does.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~EnvGuard() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// ---------------------------------------------------------------- model file

TEST_F(MedasrTest, LoadsWithCapabilitiesFoldAndForcedFrontEnd) {
  Fixture fx;
  // A second builder filled from the same fixture, without the mutation, supplies the expected
  // tensor values; the one inside load_fixture is gone once it returns.
  orlay_testing::GgufBuilder written;
  fx.fill(written);
  Loaded m;
  // The file asks for padding, normalisation and another window: the front
  // end keeps its own.
  ASSERT_EQ(load_fixture(fx, dir, m,
                         [](orlay_testing::GgufBuilder& b) {
                           b.str("stt.frontend.pad_mode", "reflect").str("stt.frontend.normalize", "per_feature");
                           b.str("stt.frontend.window", "hann_periodic");
                         }),
            ORLAY_OK)
      << all_logs();
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  ASSERT_EQ(orlay_model_get_capabilities(m.model, &caps), ORLAY_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, ORLAY_TIMESTAMPS_TOKEN);
  // 4096 positions of 40 ms each make 163840 ms, the same figures as the first row of the frame
  // arithmetic table below.
  EXPECT_EQ(caps.max_audio_ms, 163840);
  EXPECT_FALSE(caps.streaming);
  EXPECT_FALSE(caps.lang_detect);
  EXPECT_NE(m.model->features & (1ull << 3), 0u);
  EXPECT_EQ(m.model->variant, "medasr-test");

  const orlay::MelFrontendConfig& c = m.m().frontend->config();
  EXPECT_EQ(c.pad_mode, "none");
  EXPECT_EQ(c.normalize, "none");
  EXPECT_EQ(c.window, "hann_symmetric");
  EXPECT_EQ(c.pre_emphasis, 0.0f);
  EXPECT_EQ(c.n_mels, fx.num_mels);
  EXPECT_FLOAT_EQ(c.log_clamp_min, 1e-5f);
  EXPECT_EQ(c.window_table, written.values_of("frontend.window"));
  // The file's bin-major filterbank arrives mel-major: band m, bin k.
  const std::vector<float>& bank_file = written.values_of("frontend.mel_filterbank");
  // A real transform of n_fft points has n_fft / 2 + 1 distinct bins, for example 257 for 512
  // points.
  const size_t mels = static_cast<size_t>(fx.num_mels), bins = static_cast<size_t>(fx.n_fft / 2 + 1);
  ASSERT_EQ(c.mel_filterbank.size(), mels * bins);
  for (size_t mel = 0; mel < mels; ++mel) {
    // With 8 bands and 257 bins, band 2 at bin 69 sits at 2 · 257 + 69 = 583 in the loaded table
    // and at 69 · 8 + 2 = 554 in the file's.
    for (size_t k = 0; k < bins; ++k) {
      ASSERT_EQ(c.mel_filterbank[mel * bins + k], bank_file[k * mels + mel]) << mel << " " << k;
    }
  }
  // The loop above would also pass on two tables of zeros, so one known weight is pinned as a
  // number.
  EXPECT_EQ(c.mel_filterbank[2 * bins + 64 + 5], 0.06f);  // band 2 covers bins 64..95, rising

  // The fold: scale = w / sqrt(var + 1e-5), shift = b - mean · scale.
  ASSERT_EQ(m.m().weights.bn_scale.size(), 2u);
  for (int layer = 0; layer < 2; ++layer) {
    const std::string p = "enc.blocks." + std::to_string(layer) + ".conv_bn.";
    const auto& w = written.values_of(p + "weight");
    const auto& bias = written.values_of(p + "bias");
    const auto& mean = written.values_of(p + "running_mean");
    const auto& var = written.values_of(p + "running_var");
    for (size_t ch = 0; ch < w.size(); ++ch) {
      // Worked out in double, so that the rounding of the expected value does not eat into the
      // tolerance.
      const double scale = w[ch] / std::sqrt(static_cast<double>(var[ch]) + 1e-5);
      // The scale is held to a relative tolerance, while the shift below has an absolute one,
      // since it is a difference that can come close to zero.
      EXPECT_NEAR(m.m().weights.bn_scale[static_cast<size_t>(layer)][ch], scale, 1e-6 * std::fabs(scale));
      EXPECT_NEAR(m.m().weights.bn_shift[static_cast<size_t>(layer)][ch], bias[ch] - mean[ch] * scale, 1e-6);
    }
  }
}

TEST_F(MedasrTest, ZeroVarianceFoldsWithTheFixedEpsilon) {
  Fixture fx;
  // With no variance the epsilon alone sets the scale: 0.75 / sqrt(1e-5) is about 237.2. Had the
  // fold taken the layer norm epsilon of 1e-3 set below, the result would be about 23.7.
  fx.values["enc.blocks.0.conv_bn.running_var"] = orlay_testing::TensorValues::constant(0.0f);
  fx.values["enc.blocks.0.conv_bn.weight"] = orlay_testing::TensorValues::constant(0.75f);
  fx.layer_norm_eps = 1e-3f;  // not the fold's epsilon
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  for (float v : m.m().weights.bn_scale[0]) EXPECT_FLOAT_EQ(v, 0.75f / std::sqrt(1e-5f));
}

// Each case spoils one thing in an otherwise valid file, and the load must end with the load
// error, a null model and at least one error line. The checks are EXPECTs, so one failing case
// does not hide those after it.
TEST_F(MedasrTest, BrokenFilesAreRefusedWithTheirLine) {
  using B = orlay_testing::GgufBuilder;
  const std::string e = "stt.medasr.encoder.";
  struct Case {
    const char* name;
    // Runs on the fixture before it is written, for changes to tensors, their shapes or values the
    // fixture derives others from; mutate runs on the finished builder, for single keys.
    std::function<void(Fixture&)> edit;
    std::function<void(B&)> mutate;
    std::string line;  // empty: any error line
  };
  std::vector<Case> cases = {
      {"512 / 6 heads", {}, [&](B& b) { b.u32(e + "hidden", 512).u32(e + "n_heads", 6); },
       "medasr: invariant hidden % n_heads != 0 (hidden=512, n_heads=6)"},
      {"0 heads", {}, [&](B& b) { b.u32(e + "n_heads", 0); },
       "medasr: invariant hidden % n_heads != 0 (hidden=16, n_heads=0)"},
      {"3 subsampling layers", {}, [&](B& b) { b.u32(e + "sub_n_layers", 3); },
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
      {"stride 3", {}, [&](B& b) { b.u32(e + "sub_stride", 3); },
       "medasr: unsupported subsampling shape (n_layers=2, stride=3) — only 2 stride-2 convs implemented"},
      {"rope Default", {}, [&](B& b) { b.str(e + "rope_type", "Default"); },
       "medasr: unsupported rope_type=Default (expected default)"},
      {"FLOAT32 max_pos_emb", {}, [&](B& b) { b.f32(e + "max_pos_emb", 4096.0f); },
       "medasr: required KV \"stt.medasr.encoder.max_pos_emb\" missing or wrong type"},
      {"INT32 hidden", {}, [&](B& b) { b.i32(e + "hidden", 16); },
       "medasr: required KV \"stt.medasr.encoder.hidden\" missing or wrong type"},
      {"missing mel_upper_hz", {}, [](B& b) { b.remove("stt.frontend.mel_upper_hz"); },
       "medasr: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
      {"no running_var in layer 0", [](Fixture& f) { f.omit.insert("enc.blocks.0.conv_bn.running_var"); }, {},
       "medasr: missing tensor \"enc.blocks.0.conv_bn.running_var\""},
      {"negative running_var", [](Fixture& f) {
         // Only channel 3 of layer 1 is bad: -0.5 + 1e-5 = -0.49999. Taking neither the first
         // layer nor the first channel shows that the message names the right place.
         f.values["enc.blocks.1.conv_bn.running_var"] = orlay_testing::TensorValues::by_index(
             [](int64_t i) { return i == 3 ? -0.5f : 1.0f; });
       }, {}, "medasr: BatchNorm of layer 1, channel 3: running_var + eps = -0.49999 is not positive"},
      {"num_mels != num_mel_bins", {}, [&](B& b) { b.u32("stt.frontend.num_mels", 9); },
       "medasr: stt.frontend.num_mels (9) != encoder.num_mel_bins (8)"},
      {"no layers", {}, [&](B& b) { b.u32(e + "n_layers", 0); }, "medasr: encoder.n_layers=0 (at least 1)"},
      {"blank beyond the classes", {}, [](B& b) { b.u32("stt.medasr.ctc.blank_id", 12); },
       "medasr: ctc.blank_id (12) outside ctc.vocab_size (12)"},
      {"classes beyond the tokenizer", {}, [](B& b) { b.u32("stt.medasr.ctc.vocab_size", 13); },
       "medasr: ctc.vocab_size (13) exceeds the tokenizer vocabulary (12)"},
      {"odd head width", [](Fixture& f) { f.n_heads = 16; }, {},
       "medasr: head width 1 (hidden / n_heads) must be even for the rotation"},
      {"NaN residual weight", [](Fixture& f) { f.ff_w1 = std::nanf(""); }, {},
       "medasr: encoder.ff_residual_w1=nan is not usable"},
      {"layers past the ceiling", {}, [&](B& b) { b.u32(e + "n_layers", 129); },
       "medasr: stt.medasr.encoder.n_layers (129) exceeds the engine's limit of 128"},
      {"window longer than n_fft", {}, [](B& b) { b.u32("stt.frontend.win_length", 600); }, ""},
      {"filterbank mel-major", [](Fixture& f) { f.overrides["frontend.mel_filterbank"] = {GGML_TYPE_F32, {257, 8}}; },
       {}, ""},
      {"depthwise Q8_0", [](Fixture& f) {
         // The first dimension is 32 because a Q8_0 row must be a whole number of 32-element
         // blocks; a narrower kernel could not be written in this type at all.
         f.overrides["enc.blocks.1.conv_depthwise.weight"] = {GGML_TYPE_Q8_0, {32, 1, 16}};
       }, {}, ""},
  };
  // The cases added below keep a pointer into each name and a reference to each entry, so this
  // vector must stay alive and unchanged until the table has been run.
  const auto epsilons = orlay_testing::hostile_epsilons("medasr", {e + "layer_norm_eps"});
  for (const auto& eps : epsilons) {
    cases.push_back({eps.name.c_str(), {}, [&eps](B& b) { b.f32(eps.key, eps.value); }, eps.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the error line of an earlier case could stand in for one that this case failed
    // to log.
    logs().clear();
    // A fresh fixture for each case, since edit changes it in place and the damage would otherwise
    // pile up.
    Fixture fx;
    if (c.edit) c.edit(fx);
    Loaded m;
    EXPECT_EQ(load_fixture(fx, dir, m, c.mutate), ORLAY_ERR_GGUF_LOAD) << all_logs();
    EXPECT_EQ(m.model, nullptr);
    int errors = 0;
    for (const Log& l : logs()) errors += l.level == ORLAY_LOG_ERROR;
    EXPECT_GE(errors, 1) << all_logs();
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_logs();
    }
  }
}

// A tokenizer with pieces beyond the CTC classes loads: those pieces are
// never emitted, every emitted class still has its text.
TEST_F(MedasrTest, TokenizerPiecesBeyondTheClassesLoadAndRun) {
  Fixture fx;
  std::vector<std::string> pieces = fx.pieces;
  // The three escaped bytes are U+2581 in UTF-8, the word-start mark that the other pieces write
  // directly. The escape ends at the z, which is not a hexadecimal digit.
  pieces.push_back("\xe2\x96\x81zz");
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m, [&](orlay_testing::GgufBuilder& b) { b.str_array("tokenizer.ggml.tokens", pieces); }),
            ORLAY_OK)
      << all_logs();
  ASSERT_EQ(m.m().tok.pieces.size(), pieces.size());
  // The class count comes from the CTC key and not from the length of the token list, which is now
  // one longer.
  EXPECT_EQ(m.m().hparams.vocab_size, fx.vocab());
  Session s(m.model);
  run_clip(s.s, fx);
  const uint64_t n = orlay_result_n_tokens(s.s);
  // Makes sure that the loop below checks something.
  EXPECT_GT(n, 0u);
  for (uint64_t i = 0; i < n; ++i) {
    orlay_token t;
    orlay_token_init(&t);
    ASSERT_EQ(orlay_result_get_token(s.s, static_cast<int32_t>(i), &t), ORLAY_OK);
    // Fatal, because the next line uses the id as an index.
    ASSERT_LT(t.id, static_cast<uint32_t>(fx.vocab()));
    EXPECT_EQ(std::string(t.text), pieces[t.id]);
  }
}

TEST_F(MedasrTest, FoldAndHooksRefuseBadArguments) {
  MedAsrHparams hp;
  hp.n_layers = 2;
  hp.hidden = 4;
  MedAsrWeights w;
  // One entry for two layers, so the size check answers before any tensor is looked at.
  std::vector<RawBatchNorm> raw(1);
  EXPECT_EQ(fuse_batch_norm(hp, raw, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("medasr fuse_batch_norm: raw BN catalog size 1 != n_layers 2"));
  // The added entries are empty, which gets past the size check and on to the missing tensors of
  // layer 0.
  raw.resize(2);
  EXPECT_EQ(fuse_batch_norm(hp, raw, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("medasr fuse_batch_norm: missing raw BN tensor at layer 0"));
  // The list still has two entries, so a size comparison would report a load error here; the other
  // status shows that the layer count is judged first.
  hp.n_layers = 0;
  EXPECT_EQ(fuse_batch_norm(hp, raw, w), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(load_hparams(nullptr, hp), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(build_weights(nullptr, hp, w, raw), ORLAY_ERR_INVALID_ARGUMENT);
  // A session only on a medasr model.
  orlay_model other;
  // A bare model that no medasr loader has touched must be turned away before it is treated as
  // one.
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  orlay_session* out = nullptr;
  EXPECT_EQ(init_context(&other, sp, &out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

// ---------------------------------------------------------------- frame arithmetic

TEST(MedasrFrames, FrameDurationAndEncoderFrames) {
  struct Case {
    int32_t hop, rate, stride, layers, max_pos;
    int64_t frame_ms, max_audio_ms;
  };
  // A frame lasts hop · stride² / rate: 160 · 4 / 16000 s is 40 ms, and 4096 of them are 163840
  // ms. With stride 3 it is 160 · 9 / 16000 s = 90 ms, and ten make 900. A layer count or stride
  // of 0 is expected to count as 2. A hop or rate of 0 gives 0 for both figures, while 0 positions
  // leave the frame duration intact.
  for (const Case& c : {Case{160, 16000, 2, 2, 4096, 40, 163840}, Case{160, 16000, 2, 0, 4096, 40, 163840},
                        Case{160, 16000, 0, 2, 100, 40, 4000}, Case{160, 16000, 3, 2, 10, 90, 900},
                        Case{0, 16000, 2, 2, 4096, 0, 0}, Case{160, 0, 2, 2, 4096, 0, 0},
                        Case{160, 16000, 2, 2, 0, 40, 0}}) {
    SCOPED_TRACE(testing::Message() << c.hop << " " << c.rate << " " << c.stride << " " << c.layers);
    MedAsrHparams hp;
    hp.hop_length = c.hop;
    hp.sample_rate = c.rate;
    hp.sub_stride = c.stride;
    hp.sub_n_layers = c.layers;
    hp.max_pos_emb = c.max_pos;
    EXPECT_EQ(frame_ms(hp), c.frame_ms);
    EXPECT_EQ(max_audio_ms(hp), c.max_audio_ms);
  }
  MedAsrHparams hp;
  hp.sub_kernel = 3;
  hp.sub_stride = 2;
  // 100 -> 49 -> 24; 4 -> 1 -> 0; 7 = 3K - 2 is the shortest with a frame.
  const std::map<int32_t, int32_t> frames = {{100, 24}, {4, 0}, {6, 0}, {7, 1}, {10, 1}, {11, 2}, {0, 0}, {2, 0}};
  // Each convolution turns n frames into (n - 3) / 2 + 1, rounded down: 11 -> 5 -> 2 and 10 -> 4
  // -> 1. For 6 the second step sees 2 frames, less than the kernel, and must give 0, where
  // truncating division alone would yield (2 - 3) / 2 + 1 = 1.
  for (const auto& [mel, enc] : frames) EXPECT_EQ(encoder_frames(hp, mel), enc) << mel;
}

// ---------------------------------------------------------------- greedy CTC

TEST(MedasrGreedy, CollapsesRepeatsSkipsSpecialsAndResetsOnBlank) {
  constexpr int32_t kVocab = 9;
  // best is the winning class of each frame, from which the logits are made; ids and frames are
  // the expected output, one entry for each emitted token.
  struct Case {
    std::vector<int32_t> best;  // -1: classes 4 and 6 tie
    int32_t blank;
    std::vector<int32_t> ids, frames;
  };
  // In the first row, 5 is emitted at frame 0 and its repeat dropped; the blank at frame 2 ends
  // the run, so the 5 at frame 3 counts again, and 7 is emitted once at frame 4. The frame
  // reported is the one where a run starts.
  const std::vector<Case> cases = {
      {{5, 5, 0, 5, 7, 7}, 0, {5, 5, 7}, {0, 3, 4}},
      {{5, 2, 5}, 0, {5, 5}, {0, 2}},   // a special ends the repeat but is not emitted
      {{1, 2, 3, 3, 1}, 0, {}, {}},
      {{0, 0, 0}, 0, {}, {}},
      {{-1, 6, 4}, 0, {4, 6, 4}, {0, 1, 2}},  // ties go to the lower class
      {{8, 8, 0, 8}, 8, {0}, {2}},            // another blank id
      {{0, 8, 5, 5}, 8, {0, 5}, {0, 2}},      // id 0 is an ordinary class then
      {{}, 0, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<float> logits;
    for (int32_t b : c.best) {
      std::vector<float> row(kVocab, -1.0f);
      if (b >= 0) {
        row[static_cast<size_t>(b)] = 2.0f;
      } else {
        // Equal scores for 4 and 6; the expected 4 holds only if a later class must be strictly
        // greater to win.
        row[4] = row[6] = 2.0f;
      }
      logits.insert(logits.end(), row.begin(), row.end());
    }
    std::vector<int32_t> ids, frames;
    // In the last case the logits are empty and data() may be null, so zero frames must return
    // before anything is read.
    greedy_ctc(logits.data(), kVocab, static_cast<int32_t>(c.best.size()), c.blank, ids, frames);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST_F(MedasrTest, DecodedTextLosesOneLeadingSpace) {
  Fixture fx;
  // Ids 0 to 3 are the pad and the specials, which are not emitted, so the text pieces are 4, 5
  // and 6. The first of them carries two word-start marks, to tell the loss of one space from the
  // loss of all.
  fx.pieces = {"<pad>", "<s>", "</s>", "<unk>", "▁▁x", "y", "▁z"};
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  const int32_t v = fx.vocab();
  struct Case {
    std::vector<int32_t> best;
    std::string raw, text;
  };
  // Pieces 4 and 5 join to two spaces and xy, and the final text keeps one of the spaces. The
  // second case starts without a space and stays as it is, and the third is blank throughout.
  for (const Case& c : {Case{{4, 5}, "  xy", " xy"}, Case{{5, 6}, "y z", "y z"}, Case{{0, 0}, "", ""}}) {
    std::vector<float> logits;
    for (int32_t b : c.best) {
      std::vector<float> row(static_cast<size_t>(v), 0.0f);
      row[static_cast<size_t>(b)] = 1.0f;
      logits.insert(logits.end(), row.begin(), row.end());
    }
    // Feeds made-up logits straight into the decoding step, so no audio and no encoder run are
    // involved.
    ASSERT_EQ(decode_utterance(s.ms(), m.m(), logits.data(), static_cast<int32_t>(c.best.size()), v), ORLAY_OK);
    EXPECT_EQ(s.ms().raw_text, c.raw);
    EXPECT_EQ(s.ms().text, c.text);
    // Holds for the all-blank case too: an empty text is still a result.
    EXPECT_EQ(s.ms().has_result, 1);
  }
  // The last case above was all blanks, so this also shows that the tokens of the case before it
  // were cleared.
  ASSERT_EQ(s.ms().tokens.size(), 0u);
  std::vector<float> logits(static_cast<size_t>(3 * v), 0.0f);
  // Three frames one after another in a flat array: class 4 wins frame 0 and class 6 wins frame 2,
  // which begins at 2 · v.
  logits[4] = logits[static_cast<size_t>(2 * v + 6)] = 1.0f;
  logits[static_cast<size_t>(v)] = 1.0f;  // blank between
  ASSERT_EQ(decode_utterance(s.ms(), m.m(), logits.data(), 3, v), ORLAY_OK);
  ASSERT_EQ(s.ms().tokens.size(), 2u);
  // The token keeps its piece with the marks; only the joined text turns them into spaces.
  EXPECT_EQ(s.ms().tokens[0].text, "▁▁x");
  // The second token was found at frame 2, so it runs from 2 · 40 = 80 ms to 120 ms.
  EXPECT_EQ(s.ms().tokens[1].t0_ms, 80);
  EXPECT_EQ(s.ms().tokens[1].t1_ms, 120);
  EXPECT_EQ(s.ms().tokens[1].word, -1);
}

// ---------------------------------------------------------------- encoder graph

// A graph built over a loaded model's weights in a context of its own.
struct Built {
  Built(const MedAsrModel& m, const MedAsrWeights& w, const MedAsrHparams& hp, int32_t frames, int32_t batch,
        bool masks) {
    // no_alloc is true: the context holds only the descriptions of tensors and no data for them,
    // so these graphs can be inspected but not computed.
    const ggml_init_params p = {size_t{64} << 20, nullptr, true};
    ctx = ggml_init(p);
    g = build_encoder_graph(ctx, w, hp, frames, m.backend_name.c_str(), batch, masks);
  }
  // The graph and the tensors in g live in this context, so nothing taken from g may be used after
  // the Built is gone.
  ~Built() { ggml_free(ctx); }
  int count(ggml_op op) const {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) n += ggml_graph_node(g.graph, i)->op == op;
    return n;
  }
  ggml_context* ctx = nullptr;
  MedAsrEncoderGraph g;
};

TEST_F(MedasrTest, GraphShapesMasksAndSwitches) {
  Fixture fx;
  // One weight of exactly 1.0 and one of 0.5, so only the second should leave a scaling operation
  // in the graph.
  fx.ff_w0 = 1.0f;
  fx.ff_w1 = 0.5f;
  fx.conv_type = GGML_TYPE_F16;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  const MedAsrModel& model = m.m();
  {
    // T = 100, K = 3, stride 2: 49 then 24 frames.
    Built b(model, model.weights, model.hparams, 100, 1, true);
    ASSERT_NE(b.g.graph, nullptr);
    EXPECT_EQ(b.g.sub_conv_0->ne[0], 49);
    EXPECT_EQ(b.g.subsampling_out->ne[1], 24);
    // The raw logits have the classes along the first dimension, while ctc_logits has the frames
    // there.
    EXPECT_EQ(b.g.ctc_logits_raw->ne[0], fx.vocab());
    EXPECT_EQ(b.g.ctc_logits->ne[0], 24);
    EXPECT_EQ(b.g.positions->ne[0], 24);
    EXPECT_EQ(b.g.attn_pad_mask, nullptr);  // one utterance: no masks
    EXPECT_EQ(b.g.conv_pad_mask, nullptr);
    EXPECT_TRUE(b.g.flash);
    EXPECT_EQ(b.g.bn_scale_in.size(), 2u);
    // One attention operation a layer: the host kernel, or ggml's flash
    // attention where it stands back.
    EXPECT_EQ(b.count(GGML_OP_FLASH_ATTN_EXT),
              orlay::host_activations() && (orlay::host_avx512_fma() || orlay::host_avx2_fma()) ? 0 : 2);
    // Only the halved feed-forward outputs are scaled: 2 stages x 2 layers.
    EXPECT_EQ(b.count(GGML_OP_SCALE), 4);
    // An F16 projection multiplies at F32 precision.
    const ggml_tensor* product = b.g.ctc_logits_raw->src[0];
    // ggml keeps the requested precision in the first parameter of a matrix product; on another
    // operation that slot means something else, so the kind is checked first.
    ASSERT_EQ(product->op, GGML_OP_MUL_MAT);
    EXPECT_EQ(product->op_params[0], GGML_PREC_F32);
  }
  {
    Built b(model, model.weights, model.hparams, 100, 3, true);
    ASSERT_NE(b.g.graph, nullptr);
    ASSERT_NE(b.g.attn_pad_mask, nullptr);
    // The attention mask has the batch in its last dimension and the convolution mask in its
    // third. With masks in place the builder goes over to the attention that is not flash.
    EXPECT_EQ(b.g.attn_pad_mask->ne[0], 24);
    EXPECT_EQ(b.g.attn_pad_mask->ne[3], 3);
    ASSERT_NE(b.g.conv_pad_mask, nullptr);
    EXPECT_EQ(b.g.conv_pad_mask->ne[2], 3);
    EXPECT_FALSE(b.g.flash);
    EXPECT_EQ(b.count(GGML_OP_FLASH_ATTN_EXT), 0);
    EXPECT_EQ(b.g.ctc_logits_raw->ne[2], 3);
  }
  {
    EnvGuard off("ORLAY_NO_FLASH", "1");
    Built b(model, model.weights, model.hparams, 100, 1, false);
    EXPECT_FALSE(b.g.flash);
    EXPECT_EQ(b.count(GGML_OP_FLASH_ATTN_EXT), 0);
    // off is still in force here, so both variables are set and the forcing one must win. Both
    // guards end with this block and do not reach the graphs below.
    EnvGuard on("ORLAY_FORCE_FLASH", "1");
    Built both(model, model.weights, model.hparams, 100, 1, false);
    EXPECT_TRUE(both.g.flash);
  }
  {
    // Residual weights of exactly 1.0 multiply nothing.
    MedAsrHparams hp = model.hparams;
    // Changes a copy of the hyperparameters, so the loaded model keeps its 0.5 for the other
    // blocks.
    hp.ff_residual_w1 = 1.0f;
    Built b(model, model.weights, hp, 100, 1, false);
    EXPECT_EQ(b.count(GGML_OP_SCALE), 0);
    // One scaled shortcut in the convolution module of each of the two layers makes the two
    // operations counted below.
    hp.conv_residual_w0 = 0.25f;
    Built c(model, model.weights, hp, 100, 1, false);
    EXPECT_EQ(c.count(GGML_OP_SCALE), 2);
  }
  {
    // No layers: the subsampling is the output and there are no logits.
    MedAsrWeights w = model.weights;
    // The hyperparameters still state two layers, so the builder has to go by the list of blocks.
    w.blocks.clear();
    Built b(model, w, model.hparams, 100, 1, false);
    ASSERT_NE(b.g.graph, nullptr);
    EXPECT_EQ(b.g.output, b.g.subsampling_out);
    EXPECT_EQ(b.g.ctc_logits_raw, nullptr);
    EXPECT_EQ(b.g.positions, nullptr);
  }
  {
    // Too few frames for an encoder frame, or none: no graph, one line.
    logs().clear();
    Built b(model, model.weights, model.hparams, 6, 1, false);
    EXPECT_EQ(b.g.graph, nullptr);
    EXPECT_NE(all_logs().find("medasr subsampling"), std::string::npos) << all_logs();
    Built none(model, model.weights, model.hparams, 0, 1, false);
    // Zero frames are refused as an argument before even the input tensor exists.
    EXPECT_EQ(none.g.mel_in, nullptr);
    EXPECT_NE(all_logs().find("medasr encoder: invalid arg"), std::string::npos) << all_logs();
  }
}

// ---------------------------------------------------------------- runs

std::vector<int64_t> token_times(const orlay::BatchItemResult& r) {
  std::vector<int64_t> t;
  for (const auto& tok : r.tokens) t.push_back(tok.t0_ms);
  return t;
}

TEST_F(MedasrTest, RunGivesTokensAt40MsAndRefusesShortClips) {
  Fixture fx;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  const std::vector<float> audio = run_clip(s.s, fx);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // The count belongs to the clip that run_clip has just put through this session.
  const uint64_t n = orlay_result_n_tokens(s.s);
  EXPECT_GT(n, 0u);  // the synthetic weights do emit
  EXPECT_EQ(s.ms().logits.size(), static_cast<size_t>(74 * fx.vocab()));  // 300 -> 149 -> 74 frames
  EXPECT_EQ(orlay_result_timestamps(s.s), ORLAY_TIMESTAMPS_TOKEN);
  std::string joined;
  for (uint64_t i = 0; i < n; ++i) {
    orlay_token t;
    orlay_token_init(&t);
    ASSERT_EQ(orlay_result_get_token(s.s, static_cast<int32_t>(i), &t), ORLAY_OK);
    EXPECT_EQ(t.t0_ms % 40, 0);
    // The clip has 74 encoder frames, so a token can start at 73 · 40 = 2920 ms at the latest.
    EXPECT_LT(t.t0_ms, 74 * 40);
    EXPECT_EQ(t.t1_ms - t.t0_ms, 40);
    EXPECT_GE(t.id, 4u);  // never the blank or a special
    EXPECT_EQ(std::string(t.text), fx.pieces[t.id]);
  }
  EXPECT_GT(s.ms().encode_us, 0u);

  // 3K - 2 = 7 mel frames make one encoder frame; 6 make none: 21 before any graph.
  logs().clear();
  // The same buffer is used with a smaller count, so only the first part of the clip is heard.
  EXPECT_EQ(orlay_run(s.s, audio.data(), samples_for(fx, 7), &rp), ORLAY_OK) << all_logs();
  EXPECT_EQ(orlay_run(s.s, audio.data(), samples_for(fx, 6), &rp), ORLAY_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(logged("medasr run: 6 mel frames are too few for one encoder frame (at least 7)")) << all_logs();
  // Shorter than one window: the front end refuses.
  EXPECT_EQ(orlay_run(s.s, audio.data(), fx.win_length - 1, &rp), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_run(s.s, nullptr, 1000, &rp), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(MedasrTest, WarnsBeyondTheRopeRangeAndGoesOn) {
  Fixture fx;
  // Five positions of 40 ms put the limit at 0.2 s, so short clips can cross it.
  fx.max_pos_emb = 5;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> audio = medasr_fixture::audio(samples_for(fx, 27), 5);
  // 23 mel frames -> 11 -> 5 encoder frames: inside; 27 -> 13 -> 6: beyond.
  ASSERT_EQ(orlay_run(s.s, audio.data(), samples_for(fx, 23), &rp), ORLAY_OK);
  // Has to come before the longer run: the log is not emptied in between, and that run adds the
  // line looked for here.
  EXPECT_EQ(all_logs().find("RoPE range"), std::string::npos) << all_logs();
  ASSERT_EQ(orlay_run(s.s, audio.data(), samples_for(fx, 27), &rp), ORLAY_OK);
  EXPECT_TRUE(logged("medasr run: audio is 0.2 s (6 encoder frames), beyond the 5-frame RoPE range this model was "
                     "trained on; transcription may be degraded past this point. See orlay_capabilities.max_audio_ms.",
                     ORLAY_LOG_WARN))
      << all_logs();
  // Drops the warning of the single run, so the lines checked below come from the batch.
  logs().clear();
  auto* session = reinterpret_cast<orlay_session*>(s.s);
  const float* samples[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {samples_for(fx, 23), samples_for(fx, 27)};
  ASSERT_EQ(descriptor.run_batch(session, samples, counts, 2, rp), ORLAY_OK);
  EXPECT_TRUE(logged("medasr run: utterance 1: audio is 0.2 s (6 encoder frames), beyond the 5-frame RoPE range this "
                     "model was trained on; transcription may be degraded past this point. See "
                     "orlay_capabilities.max_audio_ms.",
                     ORLAY_LOG_WARN))
      << all_logs();
  // Utterance 0 has exactly 5 encoder frames; the limit itself is still inside the range.
  EXPECT_EQ(all_logs().find("utterance 0"), std::string::npos);
}

TEST_F(MedasrTest, FlashAttentionMatchesSoftMax) {
  Fixture fx;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> audio = medasr_fixture::audio(samples_for(fx, 200), 9);
  ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK);
  // A copy, because the next run overwrites the session's logits.
  const std::vector<float> flash = s.ms().logits;
  // Set between two runs of one session, so the switch has to take effect on the next run and not
  // only when the session is made.
  EnvGuard off("ORLAY_NO_FLASH", "1");
  ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK);
  ASSERT_EQ(s.ms().logits.size(), flash.size());
  EXPECT_LT(orlay_testing::relative_error(s.ms().logits, flash), 1e-5);
  // Outputs close to zero could agree without meaning anything; a large distance from zeros rules
  // that out.
  EXPECT_GT(orlay_testing::relative_error(s.ms().logits, std::vector<float>(flash.size(), 0.0f)), 0.5);
}

// A batch gives each utterance its single run's logits on its own frames and
// the same text and times: the ragged one through the padding masks, the
// equal-length one through flash attention.
TEST_F(MedasrTest, BatchEqualsSingleRuns) {
  // A kernel of even width cannot be padded equally on both sides and keep the length, so an even
  // and an odd width are both tried.
  for (const int conv_kernel : {4, 5}) {
    SCOPED_TRACE(conv_kernel);
    Fixture fx;
    fx.conv_kernel = conv_kernel;
    Loaded m;
    ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
    Session s(m.model);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    auto* session = reinterpret_cast<orlay_session*>(s.s);
    struct Batch {
      std::vector<int32_t> mel_frames;
      // Expected by the same arithmetic as above: 300 -> 149 -> 74, 200 -> 99 -> 49 and 120 -> 59
      // -> 29.
      std::vector<int32_t> enc_frames;
    };
    for (const Batch& batch : {Batch{{300, 200}, {74, 49}}, Batch{{120, 120, 120}, {29, 29, 29}}}) {
      std::vector<std::vector<float>> audio;
      for (size_t i = 0; i < batch.mel_frames.size(); ++i) {
        audio.push_back(medasr_fixture::audio(samples_for(fx, batch.mel_frames[i]), 20 + i));
      }
      std::vector<orlay::BatchItemResult> single;
      std::vector<std::vector<float>> single_logits;
      for (const auto& a : audio) {
        session->reset_result();
        ASSERT_EQ(orlay_run(s.s, a.data(), static_cast<int>(a.size()), &rp), ORLAY_OK);
        // Taken at once, since the next run replaces the result; the logits are copied for the
        // same reason.
        single.push_back(session->snapshot_result(ORLAY_OK));
        single_logits.push_back(s.ms().logits);
      }
      // The session serves both batches, and entries left from the first would spoil the count and
      // the indices.
      session->batch_results.clear();
      std::vector<const float*> samples;
      std::vector<int32_t> counts;
      for (const auto& a : audio) {
        samples.push_back(a.data());
        counts.push_back(static_cast<int32_t>(a.size()));
      }
      const auto n = static_cast<int32_t>(audio.size());
      ASSERT_EQ(descriptor.run_batch(session, samples.data(), counts.data(), n, rp), ORLAY_OK) << all_logs();
      ASSERT_EQ(session->batch_results.size(), audio.size());
      const size_t v = static_cast<size_t>(fx.vocab());
      // Takes the first entry as the longest, so a new batch in the list above must keep its
      // longest utterance first.
      const size_t t_max = static_cast<size_t>(batch.enc_frames[0]);
      ASSERT_EQ(s.ms().logits.size(), audio.size() * t_max * v);
      for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        // Utterance 1 of the ragged batch starts 74 frames into the logits, but only its own 49
        // are compared; the 25 after them are padding.
        const size_t own = static_cast<size_t>(batch.enc_frames[i]) * v;
        ASSERT_EQ(single_logits[i].size(), own);
        const auto first = s.ms().logits.begin() + static_cast<std::ptrdiff_t>(i * t_max * v);
        EXPECT_LT(orlay_testing::relative_error({first, first + static_cast<std::ptrdiff_t>(own)}, single_logits[i]),
                  1e-5);
        const orlay::BatchItemResult& r = session->batch_results[i];
        EXPECT_EQ(r.status, ORLAY_OK);
        EXPECT_EQ(r.text, single[i].text);
        EXPECT_EQ(token_times(r), token_times(single[i]));
        // Two empty results would pass the comparisons above.
        EXPECT_FALSE(r.tokens.empty());
        // The 49-frame utterance must have no token at or after 1960 ms, which would come from its
        // padding.
        for (int64_t t : token_times(r)) EXPECT_LT(t, batch.enc_frames[i] * 40);
      }
    }
  }
}

// An utterance the batched encoder cannot take sends the batch through the
// single run: its own entry carries the refusal, the others their results.
TEST_F(MedasrTest, BatchFallsBackToSerialRuns) {
  Fixture fx;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  auto* session = reinterpret_cast<orlay_session*>(s.s);
  const std::vector<float> a = medasr_fixture::audio(samples_for(fx, 150), 31);
  ASSERT_EQ(orlay_run(s.s, a.data(), static_cast<int>(a.size()), &rp), ORLAY_OK);
  // Copied into a string as the reference, because the batches below run on the same session.
  const std::string text = orlay_result_text(s.s);
  struct Case {
    const float* second;
    int32_t count;
    int32_t status;
  };
  for (const Case& c : {Case{nullptr, 1000, ORLAY_ERR_INVALID_ARGUMENT}, Case{a.data(), 0, ORLAY_ERR_INVALID_ARGUMENT},
                        Case{a.data(), samples_for(fx, 6), ORLAY_ERR_AUDIO_TOO_SHORT}}) {
    SCOPED_TRACE(c.status);
    session->batch_results.clear();
    // The unusable utterance stands in the middle, so the outer two show that the order is kept
    // and that a refusal does not stop what follows.
    const float* samples[3] = {a.data(), c.second, a.data()};
    const int32_t counts[3] = {static_cast<int32_t>(a.size()), c.count, static_cast<int32_t>(a.size())};
    // The call as a whole succeeds; the refusal is found only in the entry it belongs to.
    ASSERT_EQ(descriptor.run_batch(session, samples, counts, 3, rp), ORLAY_OK) << all_logs();
    ASSERT_EQ(session->batch_results.size(), 3u);
    EXPECT_EQ(session->batch_results[0].status, ORLAY_OK);
    EXPECT_EQ(session->batch_results[0].text, text);
    EXPECT_EQ(session->batch_results[1].status, c.status);
    EXPECT_TRUE(session->batch_results[1].text.empty());
    EXPECT_EQ(session->batch_results[2].text, text);
  }
  // Missing arrays fail the whole call, unlike a null pointer for one utterance inside them.
  EXPECT_EQ(descriptor.run_batch(session, nullptr, nullptr, 2, rp), ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
