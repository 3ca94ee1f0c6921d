// The granite_speech_nar family on tiny model files: what a load derives and
// each refusal with its line, the stacked rows, the capture mapping, the BPE
// draft, the interleaved ids and the collapse as tables, the decoder's
// bidirectional attention, and the run's statuses (empty draft, too long,
// abort between the graphs, a run after a failed one).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/granite_speech_nar/granite_speech_nar.h"
#include "arch/granite_speech_nar/tests/granite_speech_nar_fixture.h"
#include "session/session_graph.h"
#include "testing/family_test.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay;
using namespace orlay::granite_nar;
using orlay_testing::GraniteNarFixture;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;

// Pins the CPU back end and gives the tests typed access to the family's own model and session, so
// they can read state that the C interface hides, such as the draft, the audio token count and the
// stage times. The casts are unchecked, so they hold only for handles made from a
// granite_speech_nar fixture.
class GraniteNar : public orlay_testing::FamilyTest {
 protected:
  GraniteNar() { backend_request = ORLAY_BACKEND_CPU; }

  static orlay_run_params params() { return run_params(); }

  static const GraniteNarModel& nar(const ModelPtr& m) { return *static_cast<const GraniteNarModel*>(m.get()); }
  static GraniteNarSession& ns(const SessionPtr& s) { return *static_cast<GraniteNarSession*>(s.get()); }

};

// Counts lines, not occurrences: a line holding the text twice adds one. The tests use this to
// tell a message logged once from one repeated further up the call chain.
size_t count_logged(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : orlay_testing::captured_log_lines()) n += line.find(text) != std::string::npos;
  return n;
}

// For messages whose tail depends on the weights, such as the length of a draft; only the fixed
// part is matched.
bool logged_part(const std::string& text) { return count_logged(text) > 0; }

// Each row edits a fresh default fixture, loads it and compares the status, the logged line and,
// on success, the derived values. A new load rule needs a row here with its exact message, since
// the text is matched as well as the status.
TEST_F(GraniteNar, LoadDerivesAndRefuses) {
  using Edit = std::function<void(GraniteNarFixture&)>;
  struct Case {
    const char* name;
    Edit edit;
    orlay_status status;
    const char* line;                                   // a logged line (part), or null
    std::function<void(const GraniteNarModel&)> check;  // on success
  };
  // A window of 15 encoder frames gives 15 / 5 = 3 audio tokens. The encoder makes 50 frames a
  // second, so a token of 5 frames lasts 100 ms, which is the figure checked below.
  const auto rate_15_5 = [](GraniteNarFixture& f) {
    f.block = 15;
    f.downsample = 5;
  };
  // Several rows sit right at a limit. Context 8 needs offset 7 and is refused against a table of
  // 6, while context 7 needs 6 and loads. With blank 0 a class c names token c - 1, so 302 classes
  // reach token 300, one past the last id of a 300-token vocabulary.
  std::vector<Case> cases = {
      {"257 positions hold no window",
       [&](GraniteNarFixture& f) {
         // The limit expected for 4096 positions leaves 256 of them out of the audio share. The
         // same reserve on 257 leaves one position, less than the 3 tokens of a window, hence a
         // limit of 0 with a load that still succeeds.
         rate_15_5(f);
         f.max_positions = 257;
       },
       ORLAY_OK, nullptr, [](const GraniteNarModel& m) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
      {"4096 positions",
       [&](GraniteNarFixture& f) {
         rate_15_5(f);
         f.max_positions = 4096;
       },
       ORLAY_OK, nullptr,
       [](const GraniteNarModel& m) {
         // 4096 - 256 = 3840 positions at 100 ms each give 384000 ms.
         EXPECT_EQ(m.caps.max_audio_ms, 384000);
         EXPECT_TRUE(m.context_budget.present);
         EXPECT_DOUBLE_EQ(m.context_budget.audio_ms_per_position, 100.0);
         // Keys and values (2) for 2 decoder layers, 2 key/value heads and a head width of 8: 64
         // elements.
         EXPECT_EQ(m.context_budget.kv_elements_per_position, 2 * 2 * 2 * 8);
         EXPECT_EQ(m.variant, "granite-speech-nar");
         EXPECT_EQ(m.hparams.layer_indices, (std::vector<int32_t>{2, -1}));
         EXPECT_NE(m.weights.ctc_bpe_w, nullptr);
       }},
      {"no layer_indices with one capture",
       [](GraniteNarFixture& f) { f.layer_indices.clear(); }, ORLAY_OK, nullptr,
       [](const GraniteNarModel& m) { EXPECT_EQ(m.hparams.layer_indices, std::vector<int32_t>{-1}); }},
      {"no layer_indices with two captures",
       [](GraniteNarFixture& f) {
         // Without the key the model falls back to the single index -1, so a projector that
         // announces two captures contradicts it.
         f.layer_indices.clear();
         f.u32_override["stt.granite_nar.projector.num_encoder_layers"] = 2;
       },
       ORLAY_ERR_GGUF_LOAD, "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)", nullptr},
      {"headless", [](GraniteNarFixture& f) { f.bpe_classes = 0; }, ORLAY_OK,
       "granite_nar: the model has no BPE CTC head",
       [](const GraniteNarModel& m) { EXPECT_EQ(m.weights.ctc_bpe_w, nullptr); }},
      {"vocabulary one off",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.text.vocab_size"] = 301; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: tokenizer vocab (300) != dec_vocab_size (301)", nullptr},
      {"empty variant",
       [](GraniteNarFixture& f) {
         // An empty variant normally means that no key is written; the flag forces an empty string
         // into the file, which must give the same default name as an absent key.
         f.variant = "";
         f.write_variant = true;
       },
       ORLAY_OK, nullptr, [](const GraniteNarModel& m) { EXPECT_EQ(m.variant, "granite-speech-nar"); }},
      {"named variant", [](GraniteNarFixture& f) { f.variant = "nar-small"; }, ORLAY_OK, nullptr,
       [](const GraniteNarModel& m) { EXPECT_EQ(m.variant, "nar-small"); }},
      {"missing blank id",
       [](GraniteNarFixture& f) { f.omit.insert("stt.granite_nar.encoder.bpe_blank_id"); }, ORLAY_OK,
       "required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type",
       [](const GraniteNarModel& m) {
         // A missing blank id is reported but does not stop the load: the field keeps 0.
         EXPECT_EQ(m.hparams.enc_bpe_blank_id, 0);
         // The shorter text also catches a second message about this key in other words, which the
         // full line checked by the loop would miss.
         EXPECT_EQ(count_logged("encoder.bpe_blank_id"), 1u);
       }},
      {"input_dim not two mel frames",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.encoder.input_dim"] = 17; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: encoder.input_dim (17) != 2 x num_mels (8)", nullptr},
      {"encoder_dim not the encoder width",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.projector.encoder_dim"] = 12; },
       ORLAY_ERR_GGUF_LOAD, "granite_nar: projector.encoder_dim (12) != encoder.hidden (16)", nullptr},
      {"context past the position table",
       [](GraniteNarFixture& f) { f.context_size = 8; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: context_size (8) - 1 > max_pos_emb (6)", nullptr},
      {"context at the position table", [](GraniteNarFixture& f) { f.context_size = 7; }, ORLAY_OK, nullptr, nullptr},
      {"one encoder layer",
       [](GraniteNarFixture& f) {
         // A single capture of the last layer suits a one-layer stack, so the layer count is the
         // only thing wrong with this file.
         f.enc_layers = 1;
         f.layer_indices = {-1};
       },
       ORLAY_ERR_GGUF_LOAD, "granite_nar: encoder.n_layers (1) < 2", nullptr},
      {"downsample 0",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.projector.downsample_rate"] = 0; },
       ORLAY_ERR_GGUF_LOAD, "granite_nar: projector.block_size (6) is not a multiple of downsample_rate (0)", nullptr},
      {"block not a multiple",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.projector.downsample_rate"] = 4; },
       ORLAY_ERR_GGUF_LOAD, "granite_nar: projector.block_size (6) is not a multiple of downsample_rate (4)", nullptr},
      {"query heads not a multiple of key heads",
       [](GraniteNarFixture& f) { f.dec_kv_heads = 3; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: text.n_heads (4) is not a multiple of n_kv_heads (3)", nullptr},
      {"draft ids past the vocabulary",
       [](GraniteNarFixture& f) { f.bpe_classes = 302; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: encoder.bpe_output_dim (302) with blank 0 names tokens past vocab_size (300)", nullptr},
      {"decoder width not the projector's",
       [](GraniteNarFixture& f) { f.u32_override["stt.granite_nar.projector.llm_dim"] = 24; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: dec_hidden (32) != prj_llm_dim (24)", nullptr},
      {"no end token",
       [](GraniteNarFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: tokenizer has no eos_token_id", nullptr},
      {"end token past the vocabulary",
       [](GraniteNarFixture& f) { f.u32_override["tokenizer.ggml.eos_token_id"] = 300; }, ORLAY_ERR_GGUF_LOAD,
       "granite_nar: tokenizer.ggml.eos_token_id (300) outside the decoder vocabulary [0, 300)", nullptr},
      {"missing tensor", [](GraniteNarFixture& f) { f.omit.insert("prj.window_positions"); }, ORLAY_ERR_GGUF_LOAD,
       "prj.window_positions", nullptr},
  };
  const auto epsilons = orlay_testing::hostile_epsilons(
      "granite_nar", {"stt.granite_nar.projector.layernorm_eps", "stt.granite_nar.text.rms_norm_eps"});
  for (const auto& e : epsilons) {
    // The row keeps pointers into e.name and e.line, and the lambda holds e by reference. That
    // works because e is bound to the element inside epsilons, which outlives the loop over the
    // cases; iterating by value would leave them dangling.
    cases.push_back({e.name.c_str(), [&e](GraniteNarFixture& f) { f.f32_override[e.key] = e.value; },
                     ORLAY_ERR_GGUF_LOAD, e.line.c_str(), nullptr});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are exact, so lines from the previous row must go first.
    orlay_testing::captured_log_lines().clear();
    GraniteNarFixture fx;
    c.edit(fx);
    ModelPtr m;
    // A wrong status ends the whole test, because the checks after it would read a model that may
    // not exist.
    ASSERT_EQ(load(fx, m), c.status);
    if (c.line != nullptr) {
      // Exactly one line: a refusal that is logged again by a caller fails here too.
      EXPECT_EQ(count_logged(c.line), 1u) << c.line;
    }
    // Some successful rows have no check, and calling an empty std::function throws.
    if (c.status == ORLAY_OK && c.check) c.check(nar(m));
    if (c.status != ORLAY_OK) {
      // A refused load must not hand out a half-built model.
      EXPECT_EQ(m.get(), nullptr);
    }
  }
}

// Compares mel_stack with the front end's own mel output on the same samples. The frame counts are
// found by trying clip lengths rather than by assuming a hop size.
TEST_F(GraniteNar, StackedRowsDropAnOddFrame) {
  ModelPtr m;
  ASSERT_EQ(load(GraniteNarFixture{}, m), ORLAY_OK);
  const MelFrontend& fe = *nar(m).frontend;
  // The shortest clip of each mel frame count the front end gives.
  const std::vector<float> audio = orlay_testing::granite_nar_audio(4000, 3);
  // Both maps are keyed by mel frame count: one holds the shortest clip length that gives it, the
  // other the mel values of that same clip.
  std::map<int32_t, int32_t> first_n;
  std::map<int32_t, std::vector<float>> mel_of;
  // Lengths that the front end refuses are skipped, so they take no part in the comparison.
  for (int32_t n = 1; n < 1200; ++n) {
    std::vector<float> mel;
    int32_t n_mels = 0, got = 0;
    if (fe.compute(audio.data(), static_cast<size_t>(n), mel, n_mels, got, 1) != ORLAY_OK) continue;
    // emplace succeeds only for a new frame count, and n rises, so the first length kept is the
    // shortest. The mel is stored in the same step to keep the pair in agreement.
    if (first_n.emplace(got, n).second) mel_of[got] = mel;
  }
  // Without these counts the loop below could pass while testing no odd case: 3 and 5 frames drop
  // one, 4 drops none.
  ASSERT_TRUE(first_n.count(3) != 0 && first_n.count(4) != 0 && first_n.count(5) != 0);
  for (const auto& [frames, n] : first_n) {
    SCOPED_TRACE(frames);
    const std::vector<float>& mel = mel_of[frames];
    std::vector<float> rows;
    int32_t t = -1;
    const orlay_status st = mel_stack(fe, audio.data(), n, 1, rows, t);
    // One row needs two mel frames, so a shorter clip is an argument error and not an empty
    // result.
    if (frames < 2) {
      EXPECT_EQ(st, ORLAY_ERR_INVALID_ARGUMENT);
      continue;
    }
    ASSERT_EQ(st, ORLAY_OK);
    // Integer division: 5 frames give 2 rows and the fifth is dropped, as 4 frames also give 2.
    EXPECT_EQ(t, frames / 2);
    // A row is two frames of 8 mel bands, 16 values.
    ASSERT_EQ(rows.size(), static_cast<size_t>(t) * 16);
    // Row i: mel frame 2i then 2i + 1, band-major input.
    const auto stride = mel.size() / 8;
    // The stride is taken from the buffer size, so the comparison does not depend on each band
    // holding exactly the reported number of frames. Row 1, band 3 must equal band 3 at frame 2,
    // and its value 8 places further on must equal band 3 at frame 3.
    for (int32_t i = 0; i < t; ++i) {
      for (size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(rows[static_cast<size_t>(i) * 16 + j], mel[j * stride + static_cast<size_t>(2 * i)]);
        EXPECT_EQ(rows[static_cast<size_t>(i) * 16 + 8 + j], mel[j * stride + static_cast<size_t>(2 * i + 1)]);
      }
    }
  }
}

// A positive index k means the output of block k - 1, and 0 also gives block 0. Negative ones
// count from the end: with 12 blocks -1 is 11 and -12 is 0. Order and duplicates are kept. Index
// 13 maps to block 12, outside the stack, without clamping; the mapping itself reports nothing.
TEST(GraniteNarTables, CaptureBlocks) {
  struct Case {
    std::vector<int32_t> indices;
    int32_t n;
    std::vector<int32_t> blocks;
  } cases[] = {
      {{-1}, 12, {11}}, {{6}, 12, {5}}, {{0}, 12, {0}}, {{1}, 12, {0}},
      {{13}, 12, {12}}, {{-12, 12, 3, 3}, 12, {0, 11, 2, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(capture_blocks(c.indices, c.n), c.blocks);
}

// Frames are pooled in spans of `window`, weighted by importance; the best class of each span then
// goes through the usual CTC collapse. The table fixes both halves, and the degenerate inputs that
// must give an empty draft.
TEST(GraniteNarTables, BpeDraft) {
  // This is a plain TEST without the family fixture, so it has to start and stop the log capture
  // itself.
  orlay_testing::start_log_capture();
  // Frames of vb classes, each a one-hot lean towards `winner`.
  const auto frames = [](std::vector<int32_t> winners, int32_t vb) {
    std::vector<float> v;
    for (const int32_t w : winners) {
      // The values lie frame after frame, vb at a time, which is the layout bpe_ctc reads.
      for (int32_t c = 0; c < vb; ++c) v.push_back(c == w ? 2.0f : 0.0f);
    }
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> importance;
    std::vector<float> logits;
    int32_t vb, t, window, blank;
    std::vector<int32_t> draft;
  };
  // With blank 0 a label is its class less one, so class 5 gives 4; with blank 7 class 0 stays 0.
  // In the weighted row the first span holds classes 3 and 5 at 0.9 and 0.1, so 3 wins and gives
  // 2, while the second span favours 5 and gives 4. A span of zero importance acts as a blank: it
  // emits nothing and separates the two 4s. Five frames with a window of 2 leave a last span of
  // one frame, which still counts.
  const std::vector<Case> cases = {
      {"5,5 collapse", {1, 1, 1, 1}, frames({5, 5, 5, 5}, 8), 8, 4, 2, 0, {4}},
      {"5,0,5 repeats over a blank", {1, 1, 1, 1, 1, 1}, frames({5, 5, 0, 0, 5, 5}, 8), 8, 6, 2, 0, {4, 4}},
      {"zero-importance span", {1, 1, 0, 0, 1, 1}, frames({5, 5, 3, 3, 5, 5}, 8), 8, 6, 2, 0, {4, 4}},
      {"blank 7 keeps labels", {1, 1, 1, 1}, frames({0, 0, 7, 7}, 8), 8, 4, 2, 7, {0}},
      {"importance weighs the frames", {0.9f, 0.1f, 0.2f, 0.8f}, frames({3, 5, 3, 5}, 8), 8, 4, 2, 0, {2, 4}},
      {"a short last span", {1, 1, 1, 1, 1}, frames({2, 2, 4, 4, 6}, 8), 8, 5, 2, 0, {1, 3, 5}},
      {"one class names nothing", {1, 1}, frames({0, 0}, 1), 1, 2, 2, 0, {}},
      {"no window", {1, 1}, frames({2, 2}, 8), 8, 2, 0, 0, {}},
      {"too few importance values", {1}, frames({2, 2}, 8), 8, 2, 2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stale 99 shows that the output is replaced, also on the early exits that give an empty
    // draft.
    std::vector<int32_t> draft = {99};
    bpe_ctc(c.importance, c.logits, c.vb, c.t, c.window, c.blank, draft);
    EXPECT_EQ(draft, c.draft);
  }
  // Two frames need two importance values; the row with only one logs this and returns no draft.
  EXPECT_TRUE(logged("granite_nar BPE CTC: importance has 1 entries, need >= 2"));
  orlay_testing::stop_log_capture();
}

// The end id goes before, between and after the draft tokens, which makes 2n + 1 ids, and the
// result is filled with end ids up to 8. Three tokens make 7 and get one more; four make 9 and get
// none. Repeated draft tokens stay.
TEST(GraniteNarTables, InterleaveAndCollapse) {
  constexpr int32_t e = 256;
  const struct {
    std::vector<int32_t> draft, ids;
  } inter[] = {
      {{}, {e, e, e, e, e, e, e, e}},
      {{1, 2, 3}, {e, 1, e, 2, e, 3, e, e}},
      {{1, 2, 3, 4}, {e, 1, e, 2, e, 3, e, 4, e}},
      {{5, 5, 5, 5, 5}, {e, 5, e, 5, e, 5, e, 5, e, 5, e}},
  };
  for (const auto& c : inter) EXPECT_EQ(interleave(c.draft, e), c.ids);
  // Runs are merged before the end id is removed. In 3, e, e, 3 the end ids therefore keep both 3s
  // apart, while 5, 5 becomes a single 5; removing the end ids first would merge the 3s.
  const struct {
    std::vector<int32_t> argmax, out;
  } coll[] = {
      {{e, 5, 5, e, 5, 7}, {5, 5, 7}},
      {{5, 5, 5}, {5}},
      {{e, e, e}, {}},
      {{3, e, e, 3, 4, 4, e}, {3, 3, 4}},
      {{}, {}},
  };
  for (const auto& c : coll) EXPECT_EQ(collapse(c.argmax, e), c.out);
}

// Every text position sees the last one: changing the last id changes the
// logits of every text position.
TEST_F(GraniteNar, DecoderAttendsBothWays) {
  ModelPtr m;
  ASSERT_EQ(load(GraniteNarFixture{}, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const GraniteNarModel& model = nar(m);
  // The audio part is 3 rows of the decoder width 32. The 8 text ids have the shape interleave
  // gives for three draft tokens.
  const int32_t n_audio = 3, n_text = 8;
  // Drawn once and used for both graphs, so that the last text id is the only difference between
  // them.
  const std::vector<float> audio = orlay_testing::random_values(5, static_cast<size_t>(n_audio) * 32, 1.0f);
  // Each call builds its own graph in the order begin, build, adopt, allocate, set inputs,
  // compute, read. Inputs can only be written after the allocation, as the tensors have no memory
  // before it.
  const auto logits_for = [&](int32_t last) {
    SessionGraph sg(ns(s), model.store.backends.backends, "test");
    // The lambda returns a value, so the fatal ASSERT macros, which return void, cannot be used in
    // it.
    EXPECT_EQ(sg.begin(1 << 15, kDecoderNodes), ORLAY_OK);
    const GraniteNarDecoderGraph g = build_decoder(sg.ctx(), model.weights, model.hparams, n_audio, n_text);
    EXPECT_NE(g.graph, nullptr);
    sg.adopt(g.graph);
    EXPECT_EQ(sg.alloc("decoder"), ORLAY_OK);
    std::vector<int32_t> ids = {256, 1, 256, 2, 256, 3, 256, last};
    // Positions run on from audio to text, 0 to 10, in one sequence.
    std::vector<int32_t> pos(static_cast<size_t>(n_audio + n_text));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.text_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    EXPECT_EQ(sg.compute(1), ORLAY_OK);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.text_logits)));
    // The logits are copied out before sg goes out of scope and takes its graph with it.
    ggml_backend_tensor_get(g.text_logits, out.data(), 0, out.size() * sizeof(float));
    return out;
  };
  const std::vector<float> a = logits_for(256);
  const std::vector<float> b = logits_for(7);
  // Logits exist for the text positions only: 300 × 8 values, none for the 3 audio rows.
  ASSERT_EQ(a.size(), static_cast<size_t>(300 * n_text));
  // Under a causal mask positions 0 to 6 could not see id 7 and their difference would be exactly
  // zero. The largest difference over the vocabulary is used, since single logits may barely move.
  for (int32_t p = 0; p < n_text; ++p) {
    float diff = 0.0f;
    for (int32_t v = 0; v < 300; ++v) diff = std::max(diff, std::abs(a[p * 300 + v] - b[p * 300 + v]));
    EXPECT_GT(diff, 1e-5f) << "text position " << p;
  }
  SessionGraph sg(ns(s), model.store.backends.backends, "test");
  ASSERT_EQ(sg.begin(1 << 12, kDecoderNodes), ORLAY_OK);
  // Without audio the builder must refuse with a null graph and a message, before there is
  // anything to allocate.
  EXPECT_EQ(build_decoder(sg.ctx(), model.weights, model.hparams, 0, 8).graph, nullptr);
  EXPECT_TRUE(logged("granite_nar decoder: invalid (n_audio=0, n_text=8)"));
}

// One second of audio traced through the stages: 16000 samples give 50 encoder frames, and a
// downsample rate of 2 makes them 25 audio tokens.
TEST_F(GraniteNar, RunTranscribesAndIgnoresItsParameters) {
  ModelPtr m;
  ASSERT_EQ(load(GraniteNarFixture{}, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = orlay_testing::granite_nar_audio(16000, 5);
  orlay_run_params p = params();
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  // Held in a string of its own, because the same session runs again before the last comparison.
  const std::string text = orlay_result_text(s.get());
  EXPECT_FALSE(ns(s).draft.empty());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(ns(s).t, 50);
  EXPECT_EQ(ns(s).n_audio, 25);
  // The family gives no finer timing: one segment spans the clip and carries the whole text.
  ASSERT_EQ(ns(s).segments.size(), 1u);
  EXPECT_EQ(ns(s).segments[0].t0_ms, 0);
  EXPECT_EQ(ns(s).segments[0].t1_ms, 1000);
  EXPECT_EQ(ns(s).segments[0].text, text);
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())), text);
  // Run parameters change nothing.
  orlay_run_params q = params();
  q.pnc = ORLAY_TOGGLE_OFF;
  q.keep_special_tokens = 1;
  q.speculative_tokens = 4;
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &q), ORLAY_OK);
  EXPECT_EQ(std::string(orlay_result_text(s.get())), text);
}

// A run with nothing to decode is a success, not an error: the text is empty, yet one segment
// still covers the clip. At 16 samples per millisecond 8000 samples end at 500 ms and 400 at 25
// ms.
TEST_F(GraniteNar, EmptyDraftsGiveEmptyText) {
  const std::vector<float> pcm = orlay_testing::granite_nar_audio(8000, 2);
  struct Case {
    const char* name;
    std::function<void(GraniteNarFixture&)> edit;
    int32_t samples;
    int64_t t1_ms;
  };
  const std::vector<Case> cases = {
      {"no BPE head", [](GraniteNarFixture& f) { f.bpe_classes = 0; }, 8000, 500},
      {"no pooling window", [](GraniteNarFixture& f) { f.pool_window = 0; }, 8000, 500},
      // One encoder frame: a draft, but fewer frames than one audio token.
      {"shorter than one audio token", [](GraniteNarFixture& f) { f.pool_window = 1; }, 400, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteNarFixture fx;
    c.edit(fx);
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    SessionPtr s = session(m.get());
    orlay_run_params p = params();
    ASSERT_EQ(orlay_run(s.get(), pcm.data(), c.samples, &p), ORLAY_OK);
    EXPECT_EQ(std::string(orlay_result_text(s.get())), "");
    ASSERT_EQ(ns(s).segments.size(), 1u);
    EXPECT_EQ(ns(s).segments[0].t1_ms, c.t1_ms);
    // A count of 0 shows that the run ended before the projector stage produced audio tokens.
    EXPECT_EQ(ns(s).n_audio, 0);
  }
}

// After the separate failure cases one session goes through errors, aborts and good runs in turn.
// Each good run must give the reference text again, which shows that a failed run leaves nothing
// behind in the session.
TEST_F(GraniteNar, RunFailuresAndRecovery) {
  ModelPtr m;
  ASSERT_EQ(load(GraniteNarFixture{}, m), ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::granite_nar_audio(16000, 5);
  orlay_run_params p = params();
  std::string text;
  {
    // The reference text comes from a session that has seen no failure.
    SessionPtr s = session(m.get());
    ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
    text = orlay_result_text(s.get());
  }
  // A context too small for 25 audio tokens and the interleaved draft.
  SessionPtr small = session(m.get(), 30);
  // The clip gives 25 audio tokens and the interleaved ids number at least 8, so at least 33
  // positions are needed whatever the draft length. The message is matched in two parts because
  // the number between them depends on the weights.
  EXPECT_EQ(orlay_run(small.get(), pcm.data(), 16000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged_part("granite_nar run: input too long — 25 audio + "));
  EXPECT_TRUE(logged_part("exceed the 30-token context."));
  // A session may lower the model's context, never raise it: on a model of
  // 30 positions a larger n_ctx still leaves 30.
  {
    GraniteNarFixture short_fx;
    short_fx.max_positions = 30;
    ModelPtr short_m;
    ASSERT_EQ(load(short_fx, short_m), ORLAY_OK);
    // 0 asks for no limit of its own, 31 is just above the model's 30 and 4096 far above; each
    // must end at 30.
    for (const int32_t n_ctx : {0, 31, 4096}) {
      SCOPED_TRACE(n_ctx);
      // The earlier session logged the same ending, so without clearing, the check below would
      // pass on that old line.
      orlay_testing::captured_log_lines().clear();
      SessionPtr ss = session(short_m.get(), n_ctx);
      EXPECT_EQ(orlay_run(ss.get(), pcm.data(), 16000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
      EXPECT_TRUE(logged_part("exceed the 30-token context."));
      // A refused run must not show segments.
      EXPECT_EQ(orlay_result_n_segments(ss.get()), 0u);
    }
  }

  {
    // A scheduler that cannot be made: one line and a back-end failure.
    SessionPtr ss = session(m.get());
    // The hook belongs to this session alone, so the model can go on serving the sessions made
    // later.
    ns(ss).new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(orlay_run(ss.get(), pcm.data(), 16000, &p), ORLAY_ERR_BACKEND);
    EXPECT_EQ(count_logged("granite_nar run: sched_new failed"), 1u);
    // The broader text proves that no second line from the run follows the scheduler message; the
    // output is printed if one does.
    EXPECT_EQ(count_logged("granite_nar run"), 1u) << orlay_testing::captured_log_text();
  }

  SessionPtr s = session(m.get());
  // Too short for two mel frames, then a good run on the same session.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 100, &p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged_part("granite_nar run: mel/stack failed"));
  // The same session must recover after the refused clip.
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(std::string(orlay_result_text(s.get())), text);

  // Aborts between the graphs and inside one.
  static GraniteNarSession* probe;
  // The abort callbacks below are plain function pointers, so their lambdas cannot capture; they
  // reach the session through this static pointer.
  probe = &ns(s);
  // True only once the encoder time is recorded and while no audio tokens are counted, which is
  // the gap between encoder and projector. The earlier good run left a non-zero count, so the
  // condition also relies on the run resetting it.
  orlay_set_abort_callback(s.get(), [](void*) { return probe->encode_us > 0 && probe->n_audio == 0; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_EQ(ns(s).n_audio, 0) << "stopped before the projector";
  // The count becomes non-zero once the projector stage is done, so the next poll stops the run
  // ahead of the decoder. The zero decode time also shows that the value of the earlier good run
  // was cleared.
  orlay_set_abort_callback(s.get(), [](void*) { return probe->n_audio > 0; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_EQ(ns(s).decode_us, 0u) << "stopped before the decoder";
  orlay_set_abort_callback(s.get(), [](void*) { return true; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // Inside the encoder's computation: the first poll (before it) lets it
  // start, a later one stops it.
  static int polls;
  // Set here and not only at the declaration, as a static keeps its count when the test is
  // repeated in one process.
  polls = 0;
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls >= 3; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // The encoder time is recorded only when its computation completes, so zero places the abort
  // inside it.
  EXPECT_EQ(ns(s).encode_us, 0u) << "stopped inside the encoder";
  EXPECT_GE(polls, 3);
  // The callback stays set on the session until it is replaced; left in place, it would abort the
  // next run too.
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(std::string(orlay_result_text(s.get())), text);

  // A layer index past the stack is never captured.
  GraniteNarFixture fx;
  // Index 5 means block 4, but four layers end at block 3. The load accepts the file, and the
  // fault appears only when the encoder looks for its captures.
  fx.layer_indices = {2, 5};
  ModelPtr bad;
  ASSERT_EQ(load(fx, bad), ORLAY_OK);
  SessionPtr bs = session(bad.get());
  EXPECT_EQ(orlay_run(bs.get(), pcm.data(), 16000, &p), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("granite_nar encoder: missing capture for layer index 5"));
}

}  // namespace
