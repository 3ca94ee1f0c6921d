// The granite5_ctc family: what its model files may hold, the folded
// BatchNorm, the stacked features, the encoder's stage plan and masks, greedy
// CTC and the result, single and batched runs with their failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite5_ctc/tests/granite5_fixture.h"
#include "orlay/orlay.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay::granite5_ctc;
using granite5_fixture::Fixture;
using granite5_fixture::test_audio;
using orlay_testing::GgufBuilder;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;

// Forwards to the capture's own list by reference, so clearing it here empties what logged() and
// logged_part() search. Tests that clear it before a call can then tie each message to that call.
std::vector<std::string>& logs() { return orlay_testing::captured_log_lines(); }

// Capture starts before each test body and stops after it, so a log check sees that test's
// messages alone. Models and sessions are locals of the test bodies and are therefore gone before
// TearDown runs and before the temporary directory member is destroyed.
class Granite5Test : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }
  static bool logged(const std::string& text) { return orlay_testing::logged(text); }
  // Matches a substring of one line, for messages whose remaining text is not pinned; logged() is
  // the check used where the whole message is spelled out.
  static bool logged_part(const std::string& part) {
    return std::any_of(logs().begin(), logs().end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static std::string all_logs() {
    std::string s;
    for (const std::string& l : logs()) s += l + "\n";
    return s;
  }

  // The keys hook runs after the fixture has filled the builder, so it can remove a key and write
  // it again with another type. An empty hook is skipped because calling an empty std::function
  // throws. A failed write gives a status that no table row expects, so it cannot pass for a
  // refused model. Whatever pointer the loader left goes into out on failure too, and m starts as
  // null for that reason.
  orlay_status load(const Fixture& fx, ModelPtr& out, const std::function<void(GgufBuilder&)>& keys = {}) {
    GgufBuilder b;
    fx.fill(b);
    if (keys) keys(b);
    const auto path = dir.file("granite5.gguf");
    if (!b.write(path.string())) return ORLAY_ERR_FILE_NOT_FOUND;
    orlay_model* m = nullptr;
    const orlay_status st = orlay_testing::load_on_cpu(path, &m);
    out.reset(m);
    return st;
  }
  // EXPECT is used because the fatal ASSERT form needs a function returning void. A failed init is
  // therefore recorded but does not stop the caller, which gets a handle around whatever was
  // stored in s.
  static SessionPtr session(orlay_model* m, int32_t threads = 2) {
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = threads;
    orlay_session* s = nullptr;
    EXPECT_EQ(orlay_session_init(m, &sp, &s), ORLAY_OK);
    return SessionPtr(s);
  }
  // The downcast is unchecked, and the reference is invalid for a null handle. Callers first
  // assert that load() returned ORLAY_OK for a granite5_ctc file.
  static const Granite5CtcModel& model_of(const ModelPtr& m) { return *static_cast<const Granite5CtcModel*>(m.get()); }

  orlay_testing::TempDir dir;
};

// ---------------------------------------------------------------- model file

TEST_F(Granite5Test, ModelFileMutations) {
  // A row can break the file at two points: edit changes the Fixture before anything is written,
  // so tensor shapes follow along, while keys changes the finished builder, so only the metadata
  // moves.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    std::function<void(GgufBuilder&)> keys;
    orlay_status status;
    const char* line;                    // logged at error level (status != 0)
    // The default lets the failing rows leave the field out. On success it is compared with the
    // parsed hyper-parameters, which shows the sorting and that duplicates are kept.
    std::vector<int32_t> subsample = {};  // read back (status 0)
  };
  // The key lambdas capture this string by reference, so it has to be declared before the table
  // and outlive it.
  const std::string enc = "stt.granite5_ctc.encoder.";
  // The limits follow from the fixture: 3 blocks allow list entries 0 to 2 and a self_cond_layer
  // of 0 to 3, where 0 means off. A max_pos_emb of 5 needs 2 * 5 + 1 = 11 table rows and admits a
  // context of 6, since context_size - 1 must not exceed it. There are 11 classes, so blank 10 is
  // accepted and 11 refused. The Q8_0 row uses a first dimension of 32 because that type stores
  // blocks of 32 values, which a kernel of 3 could not fill.
  const std::vector<Case> cases = {
      {"as written", {}, {}, ORLAY_OK, nullptr, {1}},
      {"unsorted list is sorted", [](Fixture& f) { f.subsample_layers = {2, 0}; }, {}, ORLAY_OK, nullptr, {0, 2}},
      {"duplicates stay", [](Fixture& f) { f.subsample_layers = {2, 2}; }, {}, ORLAY_OK, nullptr, {2, 2}},
      {"no list", {}, [&](GgufBuilder& b) { b.remove(enc + "subsample_layers"); }, ORLAY_OK, nullptr, {}},
      {"entry equal to n_layers", [](Fixture& f) { f.subsample_layers = {3, 1}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: subsample_layers entry 3 out of range [0, 3)"},
      {"negative entry", [](Fixture& f) { f.subsample_layers = {-1}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: subsample_layers entry -1 out of range [0, 3)"},
      {"list of floats", {}, [&](GgufBuilder& b) { b.remove(enc + "subsample_layers").f32_array(enc + "subsample_layers", {1.0f}); },
       ORLAY_ERR_GGUF_LOAD, "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
      {"self_cond after the last block", [](Fixture& f) { f.self_cond_layer = 3; }, {}, ORLAY_OK, nullptr, {1}},
      {"self_cond off", [](Fixture& f) { f.self_cond_layer = 0; }, {}, ORLAY_OK, nullptr, {1}},
      {"self_cond past the blocks", [](Fixture& f) { f.self_cond_layer = 4; }, {}, ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: self_cond_layer 4 out of range [0, 3]"},
      {"n_layers as INT32", {}, [&](GgufBuilder& b) { b.remove(enc + "n_layers").i32(enc + "n_layers", 3); },
       ORLAY_ERR_GGUF_LOAD, "stt.granite5_ctc.encoder.n_layers"},
      {"Q8_0 depthwise",
       [](Fixture& f) { f.overrides["enc.blocks.1.conv.depthwise.weight"] = {GGML_TYPE_Q8_0, {32, 1, 32}}; }, {},
       ORLAY_ERR_GGUF_LOAD, "granite5_ctc: tensor \"enc.blocks.1.conv.depthwise.weight\" type mismatch"},
      {"table one row short",
       [](Fixture& f) { f.overrides["enc.blocks.0.attn.rel_pos_emb.weight"] = {GGML_TYPE_F32, {6, 10}}; }, {},
       ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: tensor \"enc.blocks.0.attn.rel_pos_emb.weight\" shape mismatch: expected ne[1]=11, got 10"},
      {"context reaching past the table", [](Fixture& f) { f.context_size = 7; }, {}, ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: context_size 7 needs max_pos_emb >= 6, got 5"},
      {"context filling the table", [](Fixture& f) { f.context_size = 6; }, {}, ORLAY_OK, nullptr, {1}},
      {"blank past the classes", [](Fixture& f) { f.u32_override["stt.granite5_ctc.blank_id"] = 11; }, {},
       ORLAY_ERR_GGUF_LOAD, "granite5_ctc: blank_id 11 out of range [0, 11)"},
      {"blank as the last class", [](Fixture& f) { f.blank_id = 10; }, {}, ORLAY_OK, nullptr, {1}},
      {"classes past the tokenizer", [](Fixture& f) { f.pieces.resize(9); f.u32_override[
           "stt.granite5_ctc.encoder.output_dim"] = 11; }, {},
       ORLAY_ERR_GGUF_LOAD, "granite5_ctc: class 10 is not a token of the tokenizer (9 tokens)"},
      {"deltas off with their width", [](Fixture& f) { f.deltas = false; }, {}, ORLAY_OK, nullptr, {1}},
      {"deltas on with the width of none",
       [](Fixture& f) { f.u32_override["stt.granite5_ctc.encoder.input_dim"] = 16; }, {}, ORLAY_ERR_GGUF_LOAD,
       "granite5_ctc: frontend produces 32 features (8 mel x 2 delta x 2 stack) but encoder.input_dim is 16"},
      {"even kernel", [](Fixture& f) { f.u32_override["stt.granite5_ctc.encoder.conv_kernel_size"] = 4; }, {},
       ORLAY_ERR_GGUF_LOAD, "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
      {"variance folding to no scale",
       [](Fixture& f) { f.values["enc.blocks.2.conv.bn.running_var"] = orlay_testing::TensorValues::constant(-1.0f); },
       {}, ORLAY_ERR_GGUF_LOAD, "granite5_ctc: BatchNorm of layer 2, channel 0: running_var + eps"},
      {"no window", [](Fixture& f) { f.omitted = {"frontend.window"}; }, {}, ORLAY_ERR_GGUF_LOAD, "frontend.window"},
      {"no blocks", [](Fixture& f) { f.n_layers = 0, f.subsample_layers = {}, f.self_cond_layer = 0; }, {}, ORLAY_OK,
       nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged by an earlier row could satisfy the search for the current one.
    logs().clear();
    Fixture fx;
    if (c.edit) c.edit(fx);
    // Declared inside the loop, so the model of one row is released before the next row writes its
    // file to the same path.
    ModelPtr m;
    // A wrong status ends the whole test here, not just this row, and prints the captured log. The
    // rows after it are then not tried.
    ASSERT_EQ(load(fx, m, c.keys), c.status) << all_logs();
    if (c.status == ORLAY_OK) {
      EXPECT_EQ(model_of(m).hparams.subsample_layers, c.subsample);
      // Holds for the row with no blocks as well, where the loaded list has to be empty.
      EXPECT_EQ(model_of(m).weights.blocks.size(), static_cast<size_t>(fx.n_layers));
    } else {
      // A refused file must say something, even in a row that gives no particular line to look
      // for.
      EXPECT_FALSE(logs().empty());
      if (c.line != nullptr) {
        EXPECT_TRUE(logged_part(c.line)) << all_logs();
      }
    }
  }
}

// Checks that loading turns the four BatchNorm tensors into one scale and one shift per channel:
// scale = gamma / sqrt(var + eps) and shift = beta - mean * scale, with an eps of 1e-5. Channel 3
// gets values that make both results round numbers, and the other channels stay neutral.
TEST_F(Granite5Test, LoadFoldsTheBatchNorm) {
  Fixture fx;
  // Channel 3 of block 1: gamma 2, beta 1, mean 0.5, variance 3.99999.
  auto at3 = [](float special, orlay_testing::TensorValues rest) {
    // Captures by value because the stored function is called later, when the builder writes the
    // tensors and the arguments of at3 are gone.
    return orlay_testing::TensorValues::by_index([=](int64_t i) { return i == 3 ? special : rest.function(i); });
  };
  fx.values["enc.blocks.1.conv.bn.weight"] = at3(2.0f, orlay_testing::TensorValues::constant(1.0f));
  fx.values["enc.blocks.1.conv.bn.bias"] = at3(1.0f, orlay_testing::TensorValues::constant(0.0f));
  fx.values["enc.blocks.1.conv.bn.running_mean"] = at3(0.5f, orlay_testing::TensorValues::constant(0.0f));
  fx.values["enc.blocks.1.conv.bn.running_var"] = at3(3.99999f, orlay_testing::TensorValues::constant(1.0f));
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
  const auto& block = model_of(m).weights.blocks[1];
  using S = orlay::conformer::ConformerLayerWeights;
  // 32 channels: the fixture's conv_expansion of 2 times its hidden width of 16.
  std::vector<float> scale(32), shift(32);
  ASSERT_NE(block.t[S::kBnScale], nullptr);
  // The weights sit in a backend buffer, so they are copied out rather than read through the
  // tensor's data pointer. Offset and size are in bytes.
  ggml_backend_tensor_get(block.t[S::kBnScale], scale.data(), 0, 32 * sizeof(float));
  ggml_backend_tensor_get(block.t[S::kBnShift], shift.data(), 0, 32 * sizeof(float));
  // 2 / sqrt(3.99999 + 0.00001) = 2 / 2 = 1, and the shift is then 1 - 0.5 * 1 = 0.5. If eps were
  // left out or had another size, the scale would miss 1 by more than the tolerance.
  EXPECT_NEAR(scale[3], 1.0f, 1e-6f);
  EXPECT_NEAR(shift[3], 0.5f, 1e-6f);
  // A neutral channel still carries eps, so its scale lies just under 1. Its shift can be compared
  // exactly because mean and beta are both zero.
  EXPECT_NEAR(scale[0], 1.0f / std::sqrt(1.0f + 1e-5f), 1e-6f);
  EXPECT_EQ(shift[0], 0.0f);
}

// ---------------------------------------------------------------- features

TEST_F(Granite5Test, StackedFeatures) {
  Fixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
  const Granite5CtcModel& gm = model_of(m);
  struct Case {
    // With a hop of 160 samples, the successful rows agree with (hops + 1) / 2 stacked frames: 320
    // samples are 2 hops and give 1, 480 are 3 and give 2, 16160 are 101 and give 51.
    int64_t samples;
    int32_t status;
    int32_t stacked;
  };
  // The front end's reflect padding needs n_fft / 2 + 1 = 257 samples, so a
  // clip of one hop (161 samples) yields no frame.
  for (const Case& c : {Case{320, 0, 1}, Case{480, 0, 2}, Case{16000, 0, 50}, Case{16160, 0, 51}, Case{161, 1, 0},
                        Case{159, 1, 0}, Case{0, 1, 0}}) {
    SCOPED_TRACE(c.samples);
    // At least one sample is generated so that data() points at real storage even in the row with
    // a count of 0. That row thus tests the count and not a null pointer.
    const std::vector<float> audio = test_audio(static_cast<int32_t>(std::max<int64_t>(c.samples, 1)), 1);
    std::vector<float> out;
    // Starts at -1 so the failing rows prove that the count is set to 0 and not merely left alone.
    int32_t n = -1;
    EXPECT_EQ(stack_frontend(*gm.frontend, gm.hparams, audio.data(), c.samples, 1, out, n), c.status);
    EXPECT_EQ(n, c.stacked);
    if (c.status == 0) {
      EXPECT_EQ(out.size(), static_cast<size_t>(c.stacked * fx.input_dim()));
    }
  }

  // 480 samples: 3 hops, 4 frames from 481 samples (one zero appended); row t
  // holds frames 2t and 2t + 1, each mels then deltas with replicated edges.
  const std::vector<float> audio = test_audio(480, 2);
  std::vector<float> padded(audio);
  padded.push_back(0.0f);
  std::vector<float> mel;
  int32_t bands = 0, frames = 0;
  // Runs the same front end on the padded clip to get the reference. stack_frontend itself is
  // given the 480 samples without the zero, so it has to arrive at the padding by itself.
  ASSERT_EQ(gm.frontend->compute(padded.data(), padded.size(), mel, bands, frames, 1, 4), ORLAY_OK);
  ASSERT_EQ(frames, 4);
  std::vector<float> out;
  int32_t n = 0;
  ASSERT_EQ(stack_frontend(*gm.frontend, gm.hparams, audio.data(), 480, 1, out, n), ORLAY_OK);
  const int32_t mels = fx.num_mels;
  // The front end stores one band after the other, so time is the fast index here, whereas the
  // stacked output stores one row after the other in time.
  auto x = [&](int32_t b, int32_t t) { return mel[static_cast<size_t>(b * frames + t)]; };
  for (int32_t t = 0; t < 4; ++t) {
    // Frame 3 goes to row 1, second half: offset 1 * 32 + 1 * 16 = 48, with its mels at 48 to 55
    // and its deltas at 56 to 63.
    const float* row = out.data() + (t / 2) * fx.input_dim() + (t % 2) * 2 * mels;
    for (int32_t b = 0; b < mels; ++b) {
      EXPECT_EQ(row[b], x(b, t)) << "frame " << t << " band " << b;
      // Half the difference of the neighbouring frames, clamped to the clip: frame 0 uses (x1 -
      // x0) * 0.5 and frame 3 uses (x3 - x2) * 0.5. The comparison is exact, so a change in the
      // order of the float operations may show up here.
      const float delta = (x(b, std::min(t + 1, 3)) - x(b, std::max(t - 1, 0))) * 0.5f;
      EXPECT_EQ(row[mels + b], delta) << "frame " << t << " band " << b;
    }
  }

  // A front end or a width other than the hyper-parameters say: 4, one line each.
  Granite5CtcHparams wide = gm.hparams;
  // Works on a copy of the hyper-parameters; the front end still belongs to the loaded model and
  // produces 8 bands.
  wide.num_mels = 6;
  logs().clear();
  EXPECT_EQ(stack_frontend(*gm.frontend, wide, audio.data(), 480, 1, out, n), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("granite5_ctc: frontend produced [8, 4], expected [6, 4]")) << all_logs();
  Granite5CtcHparams narrow = gm.hparams;
  narrow.input_dim = 31;
  EXPECT_EQ(stack_frontend(*gm.frontend, narrow, audio.data(), 480, 1, out, n), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("granite5_ctc: stacked width 32 != encoder input_dim 31")) << all_logs();
}

// ---------------------------------------------------------------- decoding

TEST(Granite5Decode, GreedyCtc) {
  const float lo = -2.0f;
  // Classes: 0 blank, 1 a, 2 b.
  auto frames = [&](std::vector<int> best) {
    std::vector<float> l;
    for (int k : best) {
      for (int c = 0; c < 3; ++c) l.push_back(c == k ? 1.0f : lo);
    }
    return l;
  };
  struct Case {
    const char* name;
    std::vector<int> best;
    // The frame is the first one of a run of equal classes: for 1 1 0 1 2 2 the emissions come at
    // frames 0, 3 and 4.
    std::vector<std::pair<int, int>> want;  // (id, frame)
  };
  for (const Case& c : {Case{"repeats collapse, a blank splits", {1, 1, 0, 1, 2, 2}, {{1, 0}, {1, 3}, {2, 4}}},
                        Case{"all blank", {0, 0, 0}, {}},
                        Case{"a change without blank", {2, 1, 2}, {{2, 0}, {1, 1}, {2, 2}}},
                        Case{"leading blanks", {0, 0, 2}, {{2, 2}}}}) {
    SCOPED_TRACE(c.name);
    const std::vector<float> l = frames(c.best);
    // A leftover entry goes in first, so a decoder that appended to the vector instead of
    // replacing its content would fail the size check.
    std::vector<CtcEmission> out = {{9, 9.0f, 9}};
    greedy_ctc(l.data(), static_cast<int32_t>(c.best.size()), 3, 0, out);
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].id, c.want[i].first);
      EXPECT_EQ(out[i].frame, c.want[i].second);
      // softmax of (1, -2, -2): e / (e + 2 e^-2)
      EXPECT_NEAR(out[i].prob, 1.0 / (1.0 + 2.0 * std::exp(-3.0)), 1e-6);
    }
  }
  // Ties: the lower index wins (here the blank, so nothing).
  const std::vector<float> tie = {0.5f, 0.5f, 0.5f, 0.0f, 0.7f, 0.7f};
  std::vector<CtcEmission> out;
  greedy_ctc(tie.data(), 2, 3, 0, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 1);
  EXPECT_NEAR(out[0].prob, std::exp(0.7) / (1.0 + 2.0 * std::exp(0.7)), 1e-6);
  // Another blank id: class 0 is a token then.
  greedy_ctc(tie.data(), 2, 3, 1, out);
  // With blank 1 the outcome is reversed: class 0 wins frame 0 and is emitted, while class 1 wins
  // frame 1 and is dropped as the blank.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[0].frame, 0);
  // Nothing to read.
  out = {{1, 1.0f, 1}};
  // Null logits come with a frame count of 2, so the pointer has to be checked apart from the
  // count. The old entry must be cleared on this early way out too.
  greedy_ctc(nullptr, 2, 3, 0, out);
  EXPECT_TRUE(out.empty());
  greedy_ctc(tie.data(), 0, 3, 0, out);
  EXPECT_TRUE(out.empty());
}

// Runs of space, tab, carriage return and line feed become one space and vanish at both ends.
// Vertical tab and form feed are not treated as whitespace and stay in the text.
TEST(Granite5Decode, CollapseWhitespace) {
  const std::pair<std::string, std::string> cases[] = {
      {"a  b\n", "a b"},         {"  a\tb\n", "a b"}, {"\r\na \t\r\n b  ", "a b"}, {"", ""},
      {" \t\n", ""},             {"ab", "ab"},        {"a\vb\f", "a\vb\f"},      {"x  y  z", "x y z"},
  };
  for (const auto& [in, want] : cases) {
    std::string s = in;
    collapse_whitespace(s);
    EXPECT_EQ(s, want) << "[" << in << "]";
  }
}

TEST_F(Granite5Test, ResultOfTheEmissions) {
  Fixture fx;
  // Four pieces make a model of four classes. They are chosen so that joining them puts two spaces
  // between the letters and one at the end, which makes the raw and the cleaned text differ.
  fx.pieces = {"<blk>", "▁a", "▁▁b", "▁"};
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
  SessionPtr s = session(m.get());
  auto& gs = *reinterpret_cast<Granite5CtcSession*>(s.get());
  const Granite5CtcModel& gm = model_of(m);
  // Each emission is an id, a probability and a frame; the last argument is the clip length in
  // milliseconds, which comes back as the end of the single segment.
  assemble_result(gs, gm.tok, gm.hparams, {{1, 0.5f, 0}, {2, 0.25f, 3}, {3, 1.0f, 4}}, 1234);
  EXPECT_EQ(gs.raw_text, gm.tok.decode(std::vector<int32_t>{1, 2, 3}.data(), 3));
  // raw_text keeps the double space of the decoded pieces, while text and the segment hold the
  // collapsed form.
  EXPECT_NE(gs.raw_text.find("a  b"), std::string::npos) << gs.raw_text;
  EXPECT_EQ(gs.text, "a b");
  ASSERT_EQ(gs.tokens.size(), 3u);
  EXPECT_EQ(gs.tokens[1].id, 2u);
  EXPECT_EQ(gs.tokens[1].p, 0.25f);
  EXPECT_EQ(gs.tokens[1].text, gm.tok.decode(std::vector<int32_t>{2}.data(), 1));
  // Tokens carry no timing and belong to no word: the start stays 0 although this emission came
  // from frame 3, and the word index is -1.
  EXPECT_EQ(gs.tokens[1].t0_ms, 0);
  EXPECT_EQ(gs.tokens[1].word, -1);
  ASSERT_EQ(gs.segments.size(), 1u);
  EXPECT_EQ(gs.segments[0].text, "a b");
  EXPECT_EQ(gs.segments[0].t1_ms, 1234);
  EXPECT_EQ(gs.segments[0].n_tokens, 3);
  EXPECT_EQ(gs.segments[0].n_words, 0);
  EXPECT_EQ(gs.has_result, 1);

  // No emission: a result with nothing in it.
  assemble_result(gs, gm.tok, gm.hparams, {}, 500);
  EXPECT_EQ(gs.has_result, 1);
  EXPECT_TRUE(gs.tokens.empty());
  EXPECT_TRUE(gs.segments.empty());
  EXPECT_EQ(gs.text, "");
  EXPECT_EQ(gs.raw_text, "");
}

// ---------------------------------------------------------------- encoder graph

TEST_F(Granite5Test, StagePlanAndNames) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    int32_t t;
    // Empty means one utterance that fills all t frames; otherwise there is one length per
    // utterance and t is the padded length of the batch.
    std::vector<int32_t> lengths;
    std::vector<int32_t> stage_frames;  // per stage
    // A listed block still counts to the longer stage, and the halving takes effect for the block
    // after it. Listing block 1 gives 0, 0, 1; listing block 0 gives 0, 1, 1.
    std::vector<int32_t> stage_of_block;
    // zero_pad is expected where the stage length is not a multiple of the context of 4: 9, 10, 5
    // and 2 need it, 8 and 4 do not. frame_mask is expected only for utterances of different
    // lengths.
    std::vector<bool> zero_pad, frame_mask;
    // Lengths halve rounding down, each on its own: 9 and 5 frames end as 4 and 2.
    std::vector<int32_t> final_lengths;
    bool mid_logits;
    // The finer taps inside a block appear for the first block after the halving, block 2 or block
    // 1 depending on the list. Without a halving they are looked for in block 1.
    std::vector<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"one utterance, odd length halved", {}, 9, {}, {9, 4}, {0, 0, 1}, {true, false}, {false, false}, {4}, true,
       {"enc.block.2.post_attn", "enc.block.2.out", "enc.ctc.mid_injection"}, {}},
      {"equal lengths: no frame masks", {}, 8, {8, 8}, {8, 4}, {0, 0, 1}, {false, false}, {false, false}, {4, 4}, true,
       {}, {}},
      {"ragged batch", {}, 9, {9, 5}, {9, 4}, {0, 0, 1}, {true, false}, {true, true}, {4, 2}, true, {}, {}},
      {"block 0 listed twice halves once", [](Fixture& f) { f.subsample_layers = {0, 0}; }, 10, {}, {10, 5},
       {0, 1, 1}, {true, true}, {false, false}, {5}, true, {"enc.block.1.post_ff2"}, {"enc.block.2.post_ff2"}},
      {"no halving: taps of blocks 0 and 1", [](Fixture& f) { f.subsample_layers = {}, f.self_cond_layer = 0; }, 8, {},
       {8}, {0, 0, 0}, {false}, {false}, {8}, false, {"enc.block.1.post_conv", "enc.block.2.out"},
       {"enc.block.2.post_conv", "enc.ctc.mid_logits"}},
      {"self-conditioning after the last block", [](Fixture& f) { f.self_cond_layer = 3; }, 5, {}, {5, 2},
       {0, 0, 1}, {true, true}, {false, false}, {2}, true, {}, {}},
      {"no blocks", [](Fixture& f) { f.n_layers = 0, f.subsample_layers = {}, f.self_cond_layer = 0; }, 3, {}, {}, {},
       {}, {}, {3}, false, {"enc.input_linear.out", "enc.out"}, {"enc.block.0.out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (c.edit) c.edit(fx);
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
    const Granite5CtcModel& gm = model_of(m);
    // The last field is no_alloc: the 64 MiB hold tensor and graph descriptions but no tensor
    // data, which is enough to check shapes and names.
    ggml_init_params ip = {size_t{64} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const Granite5CtcEncoderGraph g = build_encoder_graph(ctx, gm.weights, gm.hparams, c.t, c.lengths);
    ASSERT_NE(g.graph, nullptr) << all_logs();
    EXPECT_EQ(g.n_batch, std::max<int32_t>(1, static_cast<int32_t>(c.lengths.size())));
    ASSERT_EQ(g.stages.size(), c.stage_frames.size());
    for (size_t s = 0; s < g.stages.size(); ++s) {
      EXPECT_EQ(g.stages[s].n_frames, c.stage_frames[s]);
      // The tables are indexed by stage, so the size check before this loop has to be fatal.
      EXPECT_EQ(g.stages[s].zero_pad != nullptr, c.zero_pad[s]) << s;
      EXPECT_EQ(g.stages[s].frame_mask != nullptr, c.frame_mask[s]) << s;
      // Chunks and utterances share one batch dimension. In the ragged row, 9 frames in chunks of
      // 4 make 3 chunks, and two utterances make 6.
      EXPECT_EQ(g.stages[s].pad_mask->ne[2], int64_t{g.stages[s].n_chunks} * g.n_batch);
    }
    EXPECT_EQ(g.stage_of_block, c.stage_of_block);
    EXPECT_EQ(g.final_lengths, c.final_lengths);
    EXPECT_EQ(g.ctc_logits->ne[1], g.n_frames_out);
    EXPECT_EQ(g.ctc_logits->ne[0], fx.classes());
    auto has = [&](const std::string& n) {
      for (const auto& [name, t] : g.named) {
        if (name == n) return true;
      }
      return false;
    };
    EXPECT_EQ(has("enc.ctc.mid_logits"), c.mid_logits);
    for (const std::string& n : c.present) EXPECT_TRUE(has(n)) << n;
    for (const std::string& n : c.absent) EXPECT_FALSE(has(n)) << n;
    EXPECT_EQ(g.named.front().first, "mel.in");
    EXPECT_EQ(g.named.back().first, "enc.ctc_logits");
    // The stages, the logits and the named tensors all point into this context, so it is freed
    // only after the last check has read them.
    ggml_free(ctx);
  }
}

TEST(Granite5Masks, PadAndFrameMasks) {
  // The value that masks a key is huge but finite. That matters for a chunk whose keys are all
  // masked: equal finite scores still have a softmax, while minus infinity in each place would
  // give NaN.
  const float x = -1e30f;
  // c 3, 5 frames (two chunks), one utterance: the second chunk keeps 2 keys.
  EXPECT_EQ(make_pad_mask(3, 5, {}), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                                         0, 0, x, 0, 0, x, 0, 0, x}));
  // Two utterances of 5 and 2 frames: the second's chunk 1 masks every key.
  const std::vector<float> two = make_pad_mask(3, 5, {5, 2});
  // Two utterances of two chunks, each chunk a 3 by 3 table of queries and keys: 2 * 2 * 9 = 36
  // values. The second utterance therefore starts at 18.
  ASSERT_EQ(two.size(), 36u);
  const std::vector<float> u1(two.begin() + 18, two.end());
  EXPECT_EQ(u1, (std::vector<float>{0, 0, x, 0, 0, x, 0, 0, x,  //
                                    x, x, x, x, x, x, x, x, x}));
  EXPECT_EQ(make_frame_mask(4, {}), (std::vector<float>{1, 1, 1, 1}));
  // A length of 9 exceeds the 4 frames and is cut to them instead of writing past its row.
  EXPECT_EQ(make_frame_mask(4, {4, 1, 9}), (std::vector<float>{1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1}));
}

// ---------------------------------------------------------------- runs

TEST_F(Granite5Test, RunsAndTheirFailures) {
  Fixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
  SessionPtr s = session(m.get());
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> audio = test_audio(16000, 3);

  ASSERT_EQ(orlay_run(s.get(), audio.data(), 16000, &rp), ORLAY_OK) << all_logs();
  auto& gs = *reinterpret_cast<Granite5CtcSession*>(s.get());
  EXPECT_EQ(gs.logits.size(), static_cast<size_t>(25 * fx.classes()));  // 50 stacked frames halved once
  EXPECT_GT(orlay_result_n_tokens(s.get()), 0u);
  EXPECT_EQ(orlay_result_n_segments(s.get()), 1u);

  struct Case {
    const char* name;
    int32_t samples;
    orlay_status status;
    std::string line;
  };
  const Case cases[] = {
      {"less than a hop", 100, ORLAY_ERR_INVALID_ARGUMENT,
       "granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short to produce an encoder "
       "frame."},
      {"short of the front end's padding", 200, ORLAY_ERR_INVALID_ARGUMENT,
       "granite5_ctc run: frontend failed on 200 samples (0.01 s) — the clip is too short to produce an encoder "
       "frame."},
      // One stacked frame halves to none.
      {"too short for the encoder", 320, ORLAY_ERR_AUDIO_TOO_SHORT,
       "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling block 1 "
       "(T_enc=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs().clear();
    // The same buffer is passed with a smaller count. 100 samples do not fill a hop, 200 fill one
    // but miss the 257 needed for padding, and 320 pass the front end and fail only in the
    // encoder.
    EXPECT_EQ(orlay_run(s.get(), audio.data(), c.samples, &rp), c.status);
    EXPECT_TRUE(logged(c.line)) << all_logs();
    // Exactly one line is expected, so that a failure is not reported a second time further up.
    EXPECT_EQ(logs().size(), 1u) << all_logs();
  }

  // A front end that no longer fits the hyper-parameters: its own line, and
  // the run's names the status rather than a short clip.
  auto& mutable_model = *static_cast<Granite5CtcModel*>(m.get());
  // The loader refuses such a mismatch, so it can be produced only by changing the model after
  // loading. The width goes from 32 to 33 and is set back at the end.
  mutable_model.hparams.input_dim += 1;
  logs().clear();
  EXPECT_EQ(orlay_run(s.get(), audio.data(), 16000, &rp), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("granite5_ctc: stacked width 32 != encoder input_dim 33")) << all_logs();
  EXPECT_TRUE(logged("granite5_ctc run: frontend failed on 16000 samples (1.00 s) with status 4.")) << all_logs();
  EXPECT_FALSE(logged_part("too short")) << all_logs();
  mutable_model.hparams.input_dim -= 1;
}

TEST_F(Granite5Test, AllBlankGivesAnEmptyResult) {
  Fixture fx;
  // Raises the blank's bias far above the other classes, so the blank wins each frame whatever the
  // audio holds.
  fx.blank_lean = 50.0f;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
  SessionPtr s = session(m.get());
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> audio = test_audio(8000, 4);
  // Hearing nothing counts as success: the run returns ORLAY_OK and the text is an empty string,
  // not a null pointer, which EXPECT_STREQ would tell apart.
  ASSERT_EQ(orlay_run(s.get(), audio.data(), 8000, &rp), ORLAY_OK) << all_logs();
  EXPECT_EQ(orlay_result_n_tokens(s.get()), 0u);
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0u);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
}

// Runs `n` clips as one batch through the hook, after `earlier` items of an
// earlier call.
struct BatchRun {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> samples;
  std::vector<int32_t> counts;
  // The pointers in samples refer to the buffers in audio, so a copy of this object would still
  // point into the original. The seed goes up with each clip, which gives clips of different
  // content as well as length.
  explicit BatchRun(const std::vector<int32_t>& lengths) {
    uint32_t seed = 10;
    for (const int32_t n : lengths) audio.push_back(test_audio(n, seed++));
    for (const auto& v : audio) {
      samples.push_back(v.data());
      counts.push_back(static_cast<int32_t>(v.size()));
    }
  }
};

TEST_F(Granite5Test, RaggedBatchEqualsSingles) {
  // Both rounds expect the same transcripts. In the second, the batched pass is made to fail, and
  // the call must still succeed and give each item the result of a single run.
  for (const bool forced_failure : {false, true}) {
#if !QL_TEST_SEAMS
    if (forced_failure) continue;  // the fault switch is a test seam
#endif
    SCOPED_TRACE(forced_failure ? "batched pass fails" : "batched pass");
    Fixture fx;
    fx.blank_lean = 0.3f;
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK) << all_logs();
    SessionPtr s = session(m.get());
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    // 50, 21, 35 and 9 stacked frames: ragged at both lengths, odd at the halving.
    const BatchRun batch({16000, 6720, 11200, 2880});
    // The single runs come first and serve as the reference. They use the same session, so their
    // text and ids have to be copied out before the next run replaces them.
    std::vector<std::string> texts;
    std::vector<std::vector<uint32_t>> ids;
    for (size_t i = 0; i < batch.audio.size(); ++i) {
      ASSERT_EQ(orlay_run(s.get(), batch.samples[i], batch.counts[i], &rp), ORLAY_OK) << all_logs();
      texts.push_back(orlay_result_text(s.get()));
      std::vector<uint32_t> one;
      for (uint64_t k = 0; k < orlay_result_n_tokens(s.get()); ++k) {
        orlay_token t;
        orlay_token_init(&t);
        orlay_result_get_token(s.get(), static_cast<int32_t>(k), &t);
        one.push_back(t.id);
      }
      ids.push_back(one);
    }
    auto* session_ptr = reinterpret_cast<orlay_session*>(s.get());
    // An item of an earlier call stays in front of this call's items.
    session_ptr->batch_results.clear();
    orlay::BatchItemResult earlier;
    earlier.text = "earlier";
    session_ptr->batch_results.push_back(earlier);
#if QL_TEST_SEAMS
    // The switch is set only around the batched call and removed before the first assertion, since
    // a failed ASSERT would leave the function and carry the variable into later tests.
    if (forced_failure) ::setenv(kFailBatchedEnv, "1", 1);
#endif
    logs().clear();
    const orlay_status st =
        descriptor.run_batch(session_ptr, batch.samples.data(), batch.counts.data(), 4, rp);
#if QL_TEST_SEAMS
    ::unsetenv(kFailBatchedEnv);
#endif
    ASSERT_EQ(st, ORLAY_OK) << all_logs();
    // One earlier item plus four new ones: the hook appends and does not clear the list, which is
    // why the loop below reads at i + 1.
    ASSERT_EQ(session_ptr->batch_results.size(), 5u);
    EXPECT_EQ(session_ptr->batch_results[0].text, "earlier");
    if (forced_failure) {
      EXPECT_TRUE(logged("granite5_ctc: encoder graph allocation failed — out of memory. Split long audio into "
                         "shorter segments, or use a smaller batch."))
          << all_logs();
    }
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const orlay::BatchItemResult& r = session_ptr->batch_results[i + 1];
      EXPECT_EQ(r.status, ORLAY_OK);
      EXPECT_EQ(r.text, texts[i]);
      std::vector<uint32_t> got;
      for (const auto& t : r.tokens) got.push_back(t.id);
      EXPECT_EQ(got, ids[i]);
    }
    // The batch is not trivially equal: the clips decode differently.
    EXPECT_NE(texts[0], texts[1]);
  }
}

}  // namespace
