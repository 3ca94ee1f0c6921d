// The gigaam family: its FFT and front end, the host decoders on hand-made
// heads, the model file with a table of broken files, and whole runs (single
// and batched) of small synthetic models of both heads.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "arch/gigaam/tests/gigaam_fixture.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/python_ref.h"

namespace {

using namespace orlay::gigaam;
using gigaam_fixture::Fixture;
using gigaam_fixture::test_audio;

// Tests the model family from its small parts up to whole runs. The transform, the features and
// the decoders are called directly, with inputs whose right answer is known by hand or from a
// direct formula; loading and running go through generated GGUF files. Tests on the GigaamTest
// fixture collect the library's log messages in one static list, which SetUp empties and some
// tests empty again between cases. Loaded and Session own the model and session handles, and a
// Session is declared after its Loaded so that it is freed first.
struct Log {
  int level;
  std::string text;
};
// The log callback is a lambda without captures, so it cannot reach the test object; a
// function-local static gives it and the tests the same list.
std::vector<Log>& logs() {
  static std::vector<Log> l;
  return l;
}

class GigaamTest : public ::testing::Test {
 protected:
  // The list is emptied before the callback goes in, so a test sees only its own messages.
  void SetUp() override {
    logs().clear();
    orlay_log_set([](int level, const char* text, void*) { logs().push_back({level, text}); }, nullptr);
  }
  // Takes the callback out again, so tests that do not use this fixture add nothing to the list.
  void TearDown() override { orlay_log_set(nullptr, nullptr); }
  // Compares the whole text and the level. A message that merely contains the text, or has it at
  // another level, does not count.
  bool logged(const std::string& text, int level = ORLAY_LOG_ERROR) {
    for (const Log& l : logs()) {
      if (l.text == text && l.level == level) return true;
    }
    return false;
  }
  // Joins the texts without their levels, for printing when an assertion fails.
  std::string all_logs() {
    std::string s;
    for (const Log& l : logs()) s += l.text + "\n";
    return s;
  }
  // googletest builds a new fixture object per test, so tests do not share this directory.
  orlay_testing::TempDir dir;
};

// ---------------------------------------------------------------- FFT and front end

TEST(GigaamFft, MatchesADirectTransform) {
  // The lengths take in the trivial 1, the powers of two 2 and 512, the odd 25, and 400 = 16 * 25,
  // which can be halved four times before an odd length is left.
  for (const int32_t n : {1, 2, 25, 400, 512}) {
    SCOPED_TRACE(n);
    // Both buffers are larger than the data: n input values are filled and 2 * n outputs (real and
    // imaginary parts in turn) are read back. Callers must give fft these larger sizes.
    std::vector<float> in(2 * static_cast<size_t>(n)), out(8 * static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) in[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.37 * i) + 0.25 * std::cos(1.9 * i));
    // Copied before the call, so the expected values do not depend on what fft leaves in its input
    // buffer.
    const std::vector<float> x(in.begin(), in.begin() + n);
    fft(in.data(), n, out.data());
    // No output can exceed the sum of the input magnitudes, so the tolerance grows with that sum.
    // The added 1e-6 matters for tiny inputs: for n = 1 the input is 0.25 and the limit 1.5e-6.
    double scale = 0.0;
    for (float v : x) scale += std::fabs(v);
    for (int32_t k = 0; k < n; ++k) {
      std::complex<double> want = 0.0;
      // The plain definition of the forward transform, with a negative exponent and no division by
      // n, summed in double precision.
      for (int32_t j = 0; j < n; ++j) want += static_cast<double>(x[static_cast<size_t>(j)]) * std::polar(1.0, -2.0 * M_PI * j * k / n);
      EXPECT_NEAR(out[2 * static_cast<size_t>(k)], want.real(), 2e-6 * scale + 1e-6) << k;
      EXPECT_NEAR(out[2 * static_cast<size_t>(k) + 1], want.imag(), 2e-6 * scale + 1e-6) << k;
    }
  }
}

// Builds a front end without a model file. The window is all ones and the filter bank is constant,
// which is enough for tests of frame counts, clamping and threading; only the sizes come from the
// fixture.
GigaamMelConfig config_of(const Fixture& fx) {
  GigaamHparams hp;
  hp.n_fft = fx.n_fft;
  hp.num_mels = fx.num_mels;
  hp.win_length = fx.win_length;
  hp.hop_length = fx.hop_length;
  const int bins = fx.n_fft / 2 + 1;
  std::vector<float> window(static_cast<size_t>(fx.win_length), 1.0f), bank(static_cast<size_t>(bins * fx.num_mels), 0.01f);
  GigaamMelConfig cfg;
  init_mel_config(cfg, hp, window, bank);
  return cfg;
}

TEST(GigaamFrontend, FrameCountsAndEdges) {
  const GigaamMelConfig cfg = config_of(Fixture{});
  struct Case {
    int32_t samples;
    int32_t status;
    int32_t frames;
  };
  // The count is 1 + (samples - 400) / 160 rounded down, without padding at the edges. For 16079
  // samples 15679 / 160 is just below 98, giving 98 frames; one sample more makes it exactly 98
  // and gives 99. With 399 samples no window fits and the status is 1.
  for (const Case& c : {Case{400, 0, 1}, Case{399, 1, 0}, Case{16000, 0, 98}, Case{16079, 0, 98}, Case{16080, 0, 99}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> audio = test_audio(c.samples, 1);
    std::vector<float> mel;
    int32_t frames = 0;
    EXPECT_EQ(compute_mel(cfg, audio.data(), c.samples, mel, frames, 0), c.status);
    // The outputs are checked only on success.
    if (c.status == 0) {
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(mel.size(), static_cast<size_t>(frames * cfg.n_mels));
    }
  }
  std::vector<float> mel;
  int32_t frames = 0;
  // 1000 samples would be enough for four frames, so the refusal comes from the null pointer
  // alone.
  EXPECT_EQ(compute_mel(cfg, nullptr, 1000, mel, frames, 0), 1);
  // Silence: ln of the lower clamp everywhere.
  const std::vector<float> silence(4000, 0.0f);
  ASSERT_EQ(compute_mel(cfg, silence.data(), 4000, mel, frames, 2), 0);
  for (float v : mel) EXPECT_NEAR(v, std::log(1e-9f), 1e-5f);
  // The number pins the natural logarithm; base 10 would give -9.
  EXPECT_NEAR(mel[0], -20.723f, 1e-3f);
  // Workers: never more than frames, at least one.
  EXPECT_EQ(mel_workers(16, 3), 3);
  // A request below the frame count is taken as it is.
  EXPECT_EQ(mel_workers(4, 100), 4);
  // A request of 0 leaves the choice to the function, and a single frame still gets one worker.
  EXPECT_EQ(mel_workers(0, 1), 1);
  // The automatic choice stays at 8 or fewer, whatever the machine.
  EXPECT_LE(mel_workers(0, 100), 8);
}

TEST(GigaamFrontend, ThreadCountDoesNotChangeTheFeatures) {
  const GigaamMelConfig cfg = config_of(Fixture{});
  const std::vector<float> audio = test_audio(16000, 3);
  std::vector<float> one, many;
  int32_t f1 = 0, f2 = 0;
  ASSERT_EQ(compute_mel(cfg, audio.data(), 16000, one, f1, 1), 0);
  ASSERT_EQ(compute_mel(cfg, audio.data(), 16000, many, f2, 7), 0);
  // Compared exactly and not within a tolerance: splitting the frames among workers must not
  // change a single bit.
  EXPECT_EQ(one, many);
}

// ---------------------------------------------------------------- decoders

// Encoder frames of `width` values, one per entry: `value` at that class
// index (-1: at classes 1 and 2, a tie), 0 elsewhere.
std::vector<float> one_hot_frames(int32_t width, const std::vector<int32_t>& best, float value) {
  // Frames are laid end to end, width values each, the layout both decoders read. Entries must be
  // below width, and a tie needs a width of at least 3.
  std::vector<float> enc;
  for (int32_t k : best) {
    std::vector<float> f(static_cast<size_t>(width), 0.0f);
    if (k >= 0) {
      f[static_cast<size_t>(k)] = value;
    } else {
      f[1] = f[2] = value;
    }
    enc.insert(enc.end(), f.begin(), f.end());
  }
  return enc;
}

// A CTC head whose logits are the encoder frame itself.
struct CtcHead {
  explicit CtcHead(int32_t classes) {
    hp.head_kind = kHeadCtc;
    // The frame width equals the number of classes, so the weight is square and can be the
    // identity.
    hp.d_model = classes;
    hp.head_num_classes = classes;
    d.ctc_weight.assign(static_cast<size_t>(classes * classes), 0.0f);
    // The identity equals its own transpose, so this head cannot show whether the decoder reads
    // the weight by rows or by columns.
    for (int32_t i = 0; i < classes; ++i) d.ctc_weight[static_cast<size_t>(i * classes + i)] = 1.0f;
    d.ctc_bias.assign(static_cast<size_t>(classes), 0.0f);
  }
  std::vector<float> frames(const std::vector<int32_t>& best) const { return one_hot_frames(hp.d_model, best, 3.0f); }
  GigaamHparams hp;
  GigaamHostDecoder d;
};

TEST_F(GigaamTest, CtcGreedyCollapsesRepeatsAndBlanks) {
  // The last class is the blank, as in the model files.
  CtcHead head(7);  // blank = 6
  struct Case {
    std::vector<int32_t> best;
    std::vector<int32_t> tokens;
    std::vector<int32_t> frames;
  };
  // Equal neighbours merge into one token at the first frame of the run, and a blank between them
  // ends the run: 5, 5, blank, 5 gives two tokens, at frames 0 and 3. In the third case the tie
  // between classes 1 and 2 goes to 1 on both frames, which then merge. Blanks alone give nothing.
  for (const Case& c : {Case{{5, 5, 6, 5}, {5, 5}, {0, 3}}, Case{{1, 1, 2, 2, 6, 6, 3}, {1, 2, 3}, {0, 2, 6}},
                        Case{{-1, -1, 4}, {1, 4}, {0, 2}}, Case{{6, 6, 6}, {}, {}}}) {
    std::vector<int32_t> tokens, frames;
    const std::vector<float> enc = head.frames(c.best);
    ASSERT_EQ(decode_ctc(head.d, head.hp, enc.data(), static_cast<int32_t>(c.best.size()), tokens, frames), 0);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(frames, c.frames);
  }
  // With one class the blank is class 0, so it wins each of the four frames.
  CtcHead single(1);  // only the blank
  std::vector<int32_t> tokens, frames;
  const std::vector<float> enc(4, 1.0f);
  EXPECT_EQ(decode_ctc(single.d, single.hp, enc.data(), 4, tokens, frames), 0);
  EXPECT_TRUE(tokens.empty());
  // A host copy of the wrong size.
  CtcHead broken(7);
  // One entry less leaves 48 of 7 * 7 = 49. The decoder has to compare the sizes before reading,
  // return 1 and name both counts in its message.
  broken.d.ctc_weight.pop_back();
  EXPECT_EQ(decode_ctc(broken.d, broken.hp, head.frames({1}).data(), 1, tokens, frames), 1);
  EXPECT_TRUE(logged("gigaam decoder (ctc): host head shape mismatch (ctc_w=48 expected=49, ctc_b=7 expected=7)"))
      << all_logs();
}

// An RNN-T head whose joint ignores the predictor (joint.pred all zero): the
// class of a frame is the argmax of the ReLU of the frame itself.
struct RnntHead {
  explicit RnntHead(int32_t classes) {
    hp.head_kind = kHeadRnnt;
    hp.d_model = classes;
    // The predictor width differs from the class count of 5, so the two cannot be swapped without
    // the sizes disagreeing.
    hp.pred_hidden = 3;
    hp.pred_n_layers = 1;
    hp.pred_vocab = classes;
    hp.joint_hidden = classes;
    hp.joint_num_classes = classes;
    const size_t c = static_cast<size_t>(classes), h = 3;
    d.embed.assign(c * h, 0.1f);
    // One matrix per predictor layer, with 4 * h rows for the four gates. The values are not zero,
    // so the predictor state does move, but the zero joint weights below keep it out of the
    // result.
    d.wx = {std::vector<float>(4 * h * h, 0.05f)};
    d.wh = {std::vector<float>(4 * h * h, -0.05f)};
    d.bias = {std::vector<float>(4 * h, 0.0f)};
    d.joint_enc_weight.assign(c * c, 0.0f);
    for (size_t i = 0; i < c; ++i) d.joint_enc_weight[i * c + i] = 1.0f;
    d.joint_enc_bias.assign(c, 0.0f);
    d.joint_pred_weight.assign(c * h, 0.0f);
    d.joint_pred_bias.assign(c, 0.0f);
    // The output layer is the identity as well, so the scores are the ReLU of the frame. Frame
    // values are 0 or 2, which the ReLU leaves unchanged.
    d.joint_out_weight = d.joint_enc_weight;
    d.joint_out_bias.assign(c, 0.0f);
  }
  std::vector<float> frames(const std::vector<int32_t>& best) const { return one_hot_frames(hp.d_model, best, 2.0f); }
  GigaamHparams hp;
  GigaamHostDecoder d;
};

TEST_F(GigaamTest, RnntGreedyEdgeCases) {
  RnntHead head(5);  // blank = 4
  std::vector<int32_t> tokens, frames;
  int32_t steps = 0;
  // All blank: no token and one predictor step in total, whatever the length.
  const std::vector<float> blank = head.frames(std::vector<int32_t>(70, 4));
  // A blank moves to the next frame and keeps the predictor's output, so the step made at the
  // start serves all 70 frames.
  ASSERT_EQ(decode_rnnt(head.d, head.hp, blank.data(), 70, 10, tokens, frames, &steps), 0);
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(steps, 1);
  // A frame that keeps emitting: exactly max_symbols tokens on it, then a fresh step.
  const std::vector<float> busy = head.frames({4, 2, 4, 3});
  // The joint ignores the predictor, so frame 1 would emit class 2 without end. The limit of 10
  // symbols per frame stops it and moves decoding on, and the same happens with class 3 on frame
  // 3.
  ASSERT_EQ(decode_rnnt(head.d, head.hp, busy.data(), 4, 10, tokens, frames, &steps), 0);
  std::vector<int32_t> want_tokens(10, 2), want_frames(10, 1);
  want_tokens.insert(want_tokens.end(), 10, 3);
  want_frames.insert(want_frames.end(), 10, 3);
  EXPECT_EQ(tokens, want_tokens);
  EXPECT_EQ(frames, want_frames);
  // start, 9 repeats on frame 1, the fresh step for frame 2, 9 repeats on frame 3
  EXPECT_EQ(steps, 1 + 9 + 1 + 9);
  // Ties go to the lower class.
  const std::vector<float> tie = head.frames({-1});
  // The vectors still hold the 20 tokens of the run before, so this also shows that the decoder
  // replaces their content and does not append.
  ASSERT_EQ(decode_rnnt(head.d, head.hp, tie.data(), 1, 1, tokens, frames), 0);
  EXPECT_EQ(tokens, std::vector<int32_t>({1}));
}

TEST(GigaamLstm, StepFollowsTheGateLayout) {
  // H = 1: gates [i, f, g, o] = bias + wx·x + wh·h.
  const float x = 0.5f, h = -0.25f, c = 0.75f;
  // Each gate has its own weights and bias, so reading the gates in another order would change the
  // result.
  const float wx[4] = {0.1f, 0.2f, 0.3f, 0.4f}, wh[4] = {-0.5f, 0.6f, -0.7f, 0.8f}, bias[4] = {0.01f, 0.02f, 0.03f, 0.04f};
  float h2 = 0, c2 = 0, gates[4];
  // The new state goes to separate outputs, and gates is scratch room for 4 * H values.
  lstm_step(&x, &h, &c, wx, wh, bias, 1, &h2, &c2, gates);
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  // With these inputs the gates are 0.185, -0.03, 0.355 and 0.04 before their activations.
  const double gi = 0.01 + 0.1 * x - 0.5 * h, gf = 0.02 + 0.2 * x + 0.6 * h, gg = 0.03 + 0.3 * x - 0.7 * h,
               go = 0.04 + 0.4 * x + 0.8 * h;
  // The new cell adds the gated candidate to the kept part of the old cell, about 0.186 + 0.369 =
  // 0.556. The output uses this new cell and not the old one.
  const double cc = sig(gi) * std::tanh(gg) + sig(gf) * c;
  EXPECT_NEAR(c2, cc, 1e-6);
  EXPECT_NEAR(h2, sig(go) * std::tanh(cc), 1e-6);
}

// ---------------------------------------------------------------- model file

struct Loaded {
  // Stays null when a load is refused, and the destructor passes it on either way. Hand this
  // struct on by reference, because a copy would free the same model twice.
  orlay_model* model = nullptr;
  ~Loaded() { orlay_model_free(model); }
};

// Writes the fixture to a file and loads it on the CPU. The mutate hook runs after fill, so it can
// replace or remove keys already written; an empty hook is skipped. The file name is fixed, so a
// second load in a test overwrites the first file, and callers let the earlier model go out of
// scope before that.
orlay_status load_fixture(const Fixture& fx, orlay_testing::TempDir& dir, Loaded& out,
                          const std::function<void(orlay_testing::GgufBuilder&)>& mutate = {}) {
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  if (mutate) mutate(b);
  return orlay_testing::write_and_load_on_cpu(b, dir.file("g.gguf"), &out.model);
}

TEST_F(GigaamTest, BothHeadsLoad) {
  for (const bool ctc : {false, true}) {
    SCOPED_TRACE(ctc ? "ctc" : "rnnt");
    Fixture fx;
    fx.ctc = ctc;
    Loaded m;
    ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
    orlay_capabilities caps;
    orlay_capabilities_init(&caps);
    ASSERT_EQ(orlay_model_get_capabilities(m.model, &caps), ORLAY_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.timestamps, ORLAY_TIMESTAMPS_TOKEN);
    EXPECT_EQ(caps.max_audio_ms, 25000);
    const auto* g = static_cast<const GigaamModel*>(m.model);
    EXPECT_EQ(g->hparams.head_kind, ctc ? kHeadCtc : kHeadRnnt);
    // 512 / 2 + 1, the bins of a real transform.
    EXPECT_EQ(g->mel.n_bins, 257);
    EXPECT_EQ(g->weights.layers.size(), 2u);
    // The decoders run on host copies of the head weights, so the copy must have the full size: 16
    // * 11 = 176 values for CTC and 12 * 11 = 132 for the joint output. Only the loaded head's
    // weight is looked at.
    EXPECT_EQ(ctc ? g->decoder.ctc_weight.size() : g->decoder.joint_out_weight.size(),
              static_cast<size_t>((ctc ? fx.d_model : fx.joint_hidden) * fx.classes()));
  }
}

// Each case spoils one thing in a file that otherwise loads, so the refusal can be put down to
// that change. The load must return the GGUF error, leave the model null and log at least one
// error.
TEST_F(GigaamTest, BrokenFilesAreRefusedWithOneLine) {
  using B = orlay_testing::GgufBuilder;
  struct Case {
    const char* name;
    bool ctc;
    // Left empty in the cases that change a tensor, which go through the overrides.
    std::function<void(B&)> mutate;
    // The exact message expected; when empty, the text is not compared and some error line is
    // enough.
    std::string line;
    std::map<std::string, Fixture::Override> overrides = {};
  };
  // Some values need care. Zero heads must be caught before d_model % n_heads is worked out, since
  // a remainder by zero is undefined. A hop of 320 gives 80 ms encoder frames after subsampling by
  // 4. The Q8_0 kernel has a first extent of 32 because ggml stores that type in blocks of 32
  // values, so the usual extent of 3 could not be written.
  const std::vector<Case> cases = {
      {"missing n_layers", false, [](B& b) { b.remove("stt.gigaam.encoder.n_layers"); }, ""},
      {"INT32 d_model", false, [](B& b) { b.i32("stt.gigaam.encoder.d_model", 16); }, ""},
      {"head kind case", false, [](B& b) { b.str("stt.gigaam.head_kind", "CTC"); }, "gigaam: unsupported stt.gigaam.head_kind=CTC"},
      {"heads", false, [](B& b) { b.u32("stt.gigaam.encoder.n_heads", 0); },
       "gigaam: invariant d_model % n_heads != 0 (d_model=16, n_heads=0)"},
      {"attention model", false, [](B& b) { b.str("stt.gigaam.encoder.self_attention_model", "rel_pos"); },
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"conv norm", false, [](B& b) { b.str("stt.gigaam.encoder.conv_norm_type", "batch_norm"); },
       "gigaam: unsupported conv_norm_type=batch_norm (expected layer_norm)"},
      {"ctc feat_in", true, [](B& b) { b.u32("stt.gigaam.head.feat_in", 17); }, "gigaam: ctc head.feat_in (17) != encoder.d_model (16)"},
      {"vocab", false, [](B& b) { b.u32("stt.gigaam.predictor.vocab", 10); }, "gigaam: pred_vocab (10) != joint_n_classes (11)"},
      {"clamp missing", false, [](B& b) { b.remove("stt.frontend.log_clamp_min"); }, ""},
      {"win > n_fft", false, [](B& b) { b.u32("stt.frontend.win_length", 600); }, "gigaam: win_length (600) > n_fft (512)"},
      {"hop 0", false, [](B& b) { b.u32("stt.frontend.hop_length", 0); },
       "gigaam: front end needs positive num_mels, n_fft, win_length and hop_length (8, 512, 400, 0)"},
      {"feat_in", false, [](B& b) { b.u32("stt.gigaam.encoder.feat_in", 9); }, "gigaam: encoder.feat_in (9) != num_mels (8)"},
      {"even subs kernel", false, [](B& b) { b.u32("stt.gigaam.encoder.subs_kernel_size", 4); },
       "gigaam: subs_kernel_size=4 must be odd"},
      {"zero conv kernel", false, [](B& b) { b.u32("stt.gigaam.encoder.conv_kernel", 0); }, "gigaam: conv_kernel=0 must be odd"},
      {"odd head size", false, [](B& b) { b.u32("stt.gigaam.encoder.n_heads", 16); },
       "gigaam: head size 1 (d_model / n_heads) must be even for the rotation"},
      {"no layers", false, [](B& b) { b.u32("stt.gigaam.encoder.n_layers", 0); }, "gigaam: encoder.n_layers=0 (at least 1)"},
      {"subsampling", false, [](B& b) { b.u32("stt.gigaam.encoder.subsampling_factor", 8); },
       "gigaam: unsupported subsampling_factor=8 (expected 4)"},
      {"sample rate", false, [](B& b) { b.u32("stt.frontend.sample_rate", 8000); },
       "gigaam: unsupported sample_rate=8000 (expected 16000)"},
      {"hop", false, [](B& b) { b.u32("stt.frontend.hop_length", 320); }, "gigaam: hop_length=320 does not give 40 ms encoder frames"},
      {"predictor layers", false, [](B& b) { b.u32("stt.gigaam.predictor.n_layers", 2); },
       "gigaam: predictor.n_layers=2 (only 1 is decoded)"},
      {"activation", false, [](B& b) { b.str("stt.gigaam.joint.activation", "tanh"); },
       "gigaam: unsupported joint.activation=tanh (expected relu)"},
      {"classes beyond vocabulary", true, [](B& b) { b.str_array("tokenizer.ggml.tokens", {"▁a", "▁b"}); },
       "gigaam: head has 11 classes but the tokenizer only 2 tokens (the last class is the blank)"},
      {"ctc head as matrix", true, {}, "", {{"head.ctc.weight", {GGML_TYPE_F32, {16, 11}}}}},
      {"depthwise Q8_0", false, {}, "", {{"enc.blocks.1.conv.depthwise.weight", {GGML_TYPE_Q8_0, {32, 1, 16}}}}},
      {"window longer", false, {}, "", {{"frontend.window", {GGML_TYPE_F32, {512}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, an error from an earlier case could satisfy the checks of this one.
    logs().clear();
    Fixture fx;
    fx.ctc = c.ctc;
    fx.overrides = c.overrides;
    Loaded m;
    EXPECT_EQ(load_fixture(fx, dir, m, c.mutate), ORLAY_ERR_GGUF_LOAD) << all_logs();
    EXPECT_EQ(m.model, nullptr);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_logs();
    }
    int errors = 0;
    for (const Log& l : logs()) errors += l.level == ORLAY_LOG_ERROR;
    EXPECT_GE(errors, 1) << all_logs();
  }
  // What the file may lack: the optional centre flag; a CTC file without predictor keys.
  Fixture fx;
  // With this head the fixture writes no predictor or joint keys, so the load shows that they are
  // not required.
  fx.ctc = true;
  Loaded m;
  EXPECT_EQ(load_fixture(fx, dir, m, [](B& b) { b.remove("stt.frontend.center"); }), ORLAY_OK) << all_logs();
  // A missing flag reads as false, in line with frames that start at the first sample without
  // padding.
  EXPECT_FALSE(static_cast<const GigaamModel*>(m.model)->hparams.center);
}

// ---------------------------------------------------------------- runs

struct Session {
  // A fatal googletest assertion cannot be used in a constructor, so a failed start is only
  // recorded and s may stay null.
  explicit Session(orlay_model* model, int32_t threads = 2) {
    orlay_session_params p;
    orlay_session_params_init(&p);
    p.n_threads = threads;
    EXPECT_EQ(orlay_session_init(model, &p, &s), ORLAY_OK);
  }
  // Runs before the model is freed, because the Loaded it was built from is declared earlier in
  // the same scope.
  ~Session() { orlay_session_free(s); }
  orlay_session* s = nullptr;
};

TEST_F(GigaamTest, RunsGiveTokenTimesAndPieces) {
  for (const bool ctc : {false, true}) {
    SCOPED_TRACE(ctc ? "ctc" : "rnnt");
    Fixture fx;
    fx.ctc = ctc;
    Loaded m;
    ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
    Session s(m.model);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    // 1.5 s of audio: 148 mel frames, which two halvings turn into 37 encoder frames.
    const std::vector<float> audio = test_audio(24000, 2);
    ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK) << all_logs();
    const uint64_t n = orlay_result_n_tokens(s.s);
    EXPECT_GT(n, 0u);  // the synthetic weights do emit tokens
    EXPECT_EQ(orlay_result_timestamps(s.s), ORLAY_TIMESTAMPS_TOKEN);
    // This family reports times per token only, so the word and segment lists stay empty.
    EXPECT_EQ(orlay_result_n_words(s.s), 0u);
    EXPECT_EQ(orlay_result_n_segments(s.s), 0u);
    std::string joined;
    for (uint64_t i = 0; i < n; ++i) {
      orlay_token t;
      orlay_token_init(&t);
      ASSERT_EQ(orlay_result_get_token(s.s, static_cast<int32_t>(i), &t), ORLAY_OK);
      // Tokens start on the 40 ms grid of the encoder frames, and each lasts exactly one frame.
      EXPECT_EQ(t.t0_ms % 40, 0);
      EXPECT_EQ(t.t1_ms - t.t0_ms, 40);
      // The blank has the id pieces.size(), 10 here, and must not appear among the results.
      EXPECT_LT(t.id, static_cast<uint32_t>(fx.pieces.size()));
      EXPECT_EQ(std::string(t.text), fx.pieces[t.id]);  // the raw piece, marker kept
      joined += t.text;
    }
    const std::string text = orlay_result_text(s.s);
    // The tokens keep the word-start marker, while the joined text must have none left.
    EXPECT_EQ(text.find("▁"), std::string::npos);
    // rfind with position 0 tests only the start of the text: it returns 0 if a space stands
    // there, so the first marker must not leave a leading space.
    EXPECT_NE(text.rfind(" ", 0), 0u);
    // Run parameters change nothing.
    const std::string first = text;
    rp.language = "ru";
    ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK);
    EXPECT_EQ(std::string(orlay_result_text(s.s)), first);
    // Shorter than one window: 1, silently.
    logs().clear();
    EXPECT_EQ(orlay_run(s.s, audio.data(), 399, &rp), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs().empty()) << all_logs();
  }
}

TEST_F(GigaamTest, LongAudioWarnsPastTwentyFiveSeconds) {
  Fixture fx;
  fx.ctc = true;
  fx.n_layers = 1;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // The limit works on whole milliseconds. 400015 samples are 25000.9 ms, cut to 25000 and still
  // within the limit; 400016 are 25001 ms and warn, although the message rounds this to 25.0 s.
  const std::vector<float> audio = test_audio(400016, 1);
  const std::string warning =
      "gigaam run: audio is 25.0 s, beyond the ~25 s window this model was trained on; transcription may be degraded. "
      "Split long audio into <=25 s segments. See orlay_capabilities.max_audio_ms.";
  // The quiet run has to come first, since the list is not emptied between the two runs.
  ASSERT_EQ(orlay_run(s.s, audio.data(), 400015, &rp), ORLAY_OK);
  EXPECT_FALSE(logged(warning, ORLAY_LOG_WARN));
  ASSERT_EQ(orlay_run(s.s, audio.data(), 400016, &rp), ORLAY_OK);
  EXPECT_TRUE(logged(warning, ORLAY_LOG_WARN)) << all_logs();
}

// Each item of a batch of different lengths gets the encoder output of its
// single run on its valid frames (so the padding masks of the subsampling,
// the convolutions and the attention hold), and the same text and times.
TEST_F(GigaamTest, BatchEqualsSingleRuns) {
  for (const bool ctc : {false, true}) {
    SCOPED_TRACE(ctc ? "ctc" : "rnnt");
    Fixture fx;
    fx.ctc = ctc;
    Loaded m;
    ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
    Session s(m.model);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    // The encoder output is not part of the public interface, so the test reads it from the
    // family's own session type.
    auto* gs = reinterpret_cast<GigaamSession*>(s.s);
    // 100, 37 and 42 mel frames: 25, 10 and 11 encoder frames, so the batch
    // is masked, with odd lengths at each halving.
    const std::vector<std::vector<float>> audio = {test_audio(400 + 99 * 160, 4), test_audio(400 + 36 * 160, 5),
                                                   test_audio(400 + 41 * 160, 6)};
    // Each halving rounds up: 100, 50, 25 for the first item, 37, 19, 10 for the second and 42,
    // 21, 11 for the third.
    const std::vector<int32_t> enc_frames = {25, 10, 11};
    std::vector<std::string> single;
    std::vector<std::vector<int64_t>> single_times;
    std::vector<std::vector<float>> single_encoded;
    for (const auto& v : audio) {
      ASSERT_EQ(orlay_run(s.s, v.data(), static_cast<int>(v.size()), &rp), ORLAY_OK);
      single.push_back(orlay_result_text(s.s));
      // Copied because the next run on this session writes its own output there.
      single_encoded.push_back(gs->encoded);
      std::vector<int64_t> times;
      for (uint64_t i = 0; i < orlay_result_n_tokens(s.s); ++i) {
        orlay_token t;
        orlay_token_init(&t);
        orlay_result_get_token(s.s, static_cast<int32_t>(i), &t);
        times.push_back(t.t0_ms);
      }
      single_times.push_back(times);
    }
    auto* session = reinterpret_cast<orlay_session*>(s.s);
    // Emptied so that the count of 3 checked below comes from this call alone.
    session->batch_results.clear();
    std::vector<const float*> samples;
    std::vector<int32_t> counts;
    for (const auto& v : audio) {
      samples.push_back(v.data());
      counts.push_back(static_cast<int32_t>(v.size()));
    }
    // Each item's decode time is its own: an hour left from an earlier
    // decode reaches none of them.
    constexpr uint64_t kEarlierDecodeUs = uint64_t{3600} * 1000 * 1000;
    session->decode_us = kEarlierDecodeUs;
    // Calls the batch entry of the family's descriptor directly, with one sample pointer and one
    // length per item.
    ASSERT_EQ(descriptor.run_batch(session, samples.data(), counts.data(), 3, rp), ORLAY_OK) << all_logs();
    ASSERT_EQ(session->batch_results.size(), 3u);
    for (const orlay::BatchItemResult& r : session->batch_results) EXPECT_LT(r.decode_us, kEarlierDecodeUs);
    const size_t d = static_cast<size_t>(fx.d_model);
    // The batch output is padded to its longest item, so all three take 25 frames.
    ASSERT_EQ(gs->encoded.size(), 3 * 25 * d);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Only the item's own frames are compared; for the second that is 10 * 16 = 160 values, and
      // the padding after them is left out.
      const size_t valid = static_cast<size_t>(enc_frames[i]) * d;
      ASSERT_EQ(single_encoded[i].size(), valid);
      // Items lie one after another at the padded length, so the second starts at value 400 and
      // not at the end of its valid frames.
      const auto first = gs->encoded.begin() + static_cast<std::ptrdiff_t>(i * 25 * d);
      // A small tolerance is allowed here, since padded and unpadded runs may round differently.
      // Text and times must still match exactly.
      EXPECT_LT(orlay_testing::relative_error({first, first + static_cast<std::ptrdiff_t>(valid)}, single_encoded[i]),
                1e-5);
      EXPECT_EQ(session->batch_results[i].status, ORLAY_OK);
      EXPECT_EQ(session->batch_results[i].text, single[i]);
      std::vector<int64_t> times;
      for (const auto& t : session->batch_results[i].tokens) times.push_back(t.t0_ms);
      EXPECT_EQ(times, single_times[i]);
      // Two empty lists would also be equal, so this makes sure the comparison above had something
      // to compare.
      EXPECT_FALSE(times.empty());
      // A token from the padding would start at or after the item's end, 400 ms for the second
      // item, so decoding must stop at the item's own length.
      for (int64_t t : times) EXPECT_LT(t, enc_frames[i] * 40);
    }
  }
}

}  // namespace
