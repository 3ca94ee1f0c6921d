// The granite_speech family on tiny model files: what a load derives and
// every refusal with its text, the prompt and task rules as byte-exact
// tables, the answer parsers, the stacked rows, the decoder's step against
// its prefill, the run's statuses on scripted decoders (end first, word
// times, repetition, abort, input too long) and the batch against singles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "arch/granite_speech/tests/granite_speech_fixture.h"
#include "core/packed_product.h"
#include "session/session_graph.h"
#include "testing/compute_fault.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay;
using namespace orlay::granite;
using orlay_testing::GraniteSpeechFixture;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;

// Loads tiny generated models and drives the family at three depths: the free functions for
// prompts, parsing and budgets, the graph builders with a hand-filled cache, and whole runs
// through the public call or the family's descriptor. A case table edits a fixture or the run
// parameters, the model is loaded from the result, and status, text and captured log lines are
// compared. The session carries the shared state (cache, timers, batch results, hooks), so tests
// clear or restore it between calls. Captured log lines are shared as well and are cleared before
// the call under test.
class Granite : public orlay_testing::FamilyTest {
 protected:
  // Asking for the CPU keeps the comparisons below on one back end, among them one that demands
  // bit-equal logits from two differently built graphs.
  Granite() { backend_request = ORLAY_BACKEND_CPU; }

  static orlay_run_params params() { return run_params(); }

  // The handles are downcast without a check, so both accessors hold only for a non-null model or
  // session made by this family. They reach fields the public interface does not give, such as the
  // hyperparameters, the cache and the phase timers.
  static const GraniteModel& granite(const ModelPtr& m) { return *static_cast<const GraniteModel*>(m.get()); }
  static GraniteSession& gs(const SessionPtr& s) { return *static_cast<GraniteSession*>(s.get()); }

  // The fixture's model and a session with a cache of n_ctx positions.
  void open_decoder(const GraniteSpeechFixture& fx, ggml_type kv_type, int32_t n_ctx, ModelPtr& m, SessionPtr& s) {
    // An ASSERT in a helper returns from the helper alone. Callers therefore wrap this one in
    // ASSERT_NO_FATAL_FAILURE, or a failed load would leave them going on with a null model.
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    s = session(m.get());
    const GraniteHparams& hp = granite(m).hparams;
    // The cache is filled in directly instead of by a run, which lets a test choose its length and
    // element type. It is sized from the hyperparameters of the loaded model, so the load has to
    // come first.
    ASSERT_TRUE(causal_lm::kv_init(gs(s).kv, granite(m).store.backends.primary, n_ctx, hp.dec_n_kv_heads,
                                   hp.dec_head_dim, hp.dec_n_layers, kv_type));
  }

  // The logits of a prefill of the tokens `ids` with the three audio rows
  // after the first two, on one thread.
  static void prefill_logits(GraniteSession& g, const GraniteModel& gm, const std::vector<int32_t>& ids,
                             const std::vector<float>& audio, bool flash, bool last_only, std::vector<float>& logits) {
    // Two text rows, three audio rows and t - 5 closing text rows make up the prompt, so t must be
    // at least 5. With t = 8 the split is 2 + 3 + 3; build_decoder refuses parts that do not add
    // up to t.
    const auto t = static_cast<int32_t>(ids.size());
    // The order is fixed: begin opens the context the builder allocates its tensors in, adopt
    // hands the finished graph over, and alloc gives the tensors memory. Inputs can be set only
    // after alloc, and the logits can be read only after compute.
    SessionGraph sg(g, gm.store.backends.backends, "test");
    ASSERT_EQ(sg.begin(40000, kPrefillNodes), ORLAY_OK);
    const GranitePrefillGraph pg =
        build_decoder(sg.ctx(), gm.weights, gm.hparams, g.kv, t, 3, 2, t - 5, flash, last_only);
    ASSERT_NE(pg.graph, nullptr);
    sg.adopt(pg.graph);
    ASSERT_EQ(sg.alloc("prefill"), ORLAY_OK);
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_features, audio.data(), 0, audio.size() * sizeof(float));
    std::vector<int32_t> pos(ids.size());
    for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The mask is a t by t square of 16-bit floats, held here as raw uint16_t bit patterns. The
    // last argument, 0, says that no earlier tokens are in the cache, in line with positions that
    // start at 0.
    std::vector<uint16_t> mask(static_cast<size_t>(t * t));
    causal_lm::build_prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(pg.attn_mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    // One row of vocabulary size is read, the scores after the last prompt token. That makes
    // prefills of different lengths, and a single step, directly comparable.
    logits.resize(static_cast<size_t>(gm.hparams.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  }

};

// ---- model file ----

TEST_F(Granite, LoadDerivesVariantCapabilitiesAndBudget) {
  // Each case edits the default fixture and lists what the load must derive from it. Values that
  // follow from the fixture itself, such as the cache size per position or the encoder width, are
  // computed in the loop instead of being listed.
  struct Case {
    const char* name;
    std::function<void(GraniteSpeechFixture&)> edit;
    std::string variant;
    int32_t timestamps;
    uint64_t feature_bits;  // of 6, 7, 10
    int64_t max_audio_ms;
  };
  // The three bits are masked out of the feature word before comparing, so other features do not
  // disturb a case. Bit 3 is checked apart from them, as set in each case.
  const uint64_t b6 = uint64_t{1} << 6, b7 = uint64_t{1} << 7, b10 = uint64_t{1} << 10;
  // 6 frames a window, 3 queries: 2 windows frames per audio token of 2 hops,
  // 40 ms; (4096 - 320) / 3 windows of 120 ms.
  const std::vector<Case> cases = {
      {"defaults", [](GraniteSpeechFixture&) {}, "granite-speech", 0, 0, 150960},
      {"variant and word timestamps",
       [](GraniteSpeechFixture& f) {
         f.variant = "granite-speech-4.1-2b";
         // This one key lifts the timestamp level from 0 to 3, the level that runs with word times
         // report further down. The variant name alone does not: it is stored as given and leaves
         // the audio limit unchanged.
         f.capabilities["stt.capability.word_timestamps"] = true;
       },
       "granite-speech-4.1-2b", 3, 0, 150960},
      {"feature keys",
       [](GraniteSpeechFixture& f) {
         f.capabilities["stt.capability.speaker_diarization"] = true;
         f.capabilities["stt.capability.vocabulary"] = true;
         f.capabilities["stt.capability.transcript_prefix"] = true;
       },
       "granite-speech", 0, b6 | b7 | b10, 150960},
      {"downsample 0 means three queries", [](GraniteSpeechFixture& f) { f.downsample = 0; }, "granite-speech", 0, 0,
       150960},
      {"320 positions leave no audio", [](GraniteSpeechFixture& f) { f.max_positions = 320; }, "granite-speech", 0, 0,
       0},
      {"tied head without an output matrix",
       [](GraniteSpeechFixture& f) {
         // Both edits are needed here: tying marks the head as shared, and leaving the matrix out
         // shows that the load does not ask for it then. The same omission without tying is among
         // the refusals of the next test.
         f.tied = true;
         f.omit.insert("dec.output.weight");
       },
       "granite-speech", 0, 0, 150960},
      {"two captures of a three-block encoder",
       [](GraniteSpeechFixture& f) {
         // Blocks count from 1 and the last block cannot be listed, so two captures need three
         // blocks. The projector input then grows to 16 x (1 + 2) = 48 values a row.
         f.enc_layers = 3;
         f.cat_hidden_layers = {1, 2};
       },
       "granite-speech", 0, 0, 150960},
      {"no role pieces", [](GraniteSpeechFixture& f) { f.role_pieces = false; }, "granite-speech", 0, 0, 150960},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteSpeechFixture fx;
    c.edit(fx);
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    const GraniteModel& g = granite(m);
    EXPECT_EQ(g.variant, c.variant);
    EXPECT_EQ(g.caps.timestamps, c.timestamps);
    EXPECT_EQ(g.caps.translate, 1);
    EXPECT_EQ(g.features & (b6 | b7 | b10), c.feature_bits);
    EXPECT_NE(g.features & (uint64_t{1} << 3), 0u);
    // The limit counts whole windows: (4096 - 320) / 3 gives 1258 with the remainder dropped, and
    // 1258 x 120 ms = 150960 ms. With 320 positions nothing is left after the reserve, and the
    // limit is 0 while the load still succeeds.
    EXPECT_EQ(g.caps.max_audio_ms, c.max_audio_ms);
    EXPECT_TRUE(g.context_budget.present);
    EXPECT_DOUBLE_EQ(g.context_budget.audio_ms_per_position, 40.0);
    // The factor 2 stands for keys and values. The default fixture gives 2 x 2 layers x 2 heads x
    // 8 = 64 elements for each position, counted with the key/value heads and not with the larger
    // number of query heads.
    EXPECT_EQ(g.context_budget.kv_elements_per_position, 2 * fx.dec_layers * fx.dec_kv_heads * fx.dec_head_dim);
    EXPECT_EQ(g.hparams.prj_encoder_hidden_size, fx.encoder_width());
    EXPECT_EQ(g.roles.start_of_role >= 0, fx.role_pieces);
    // A tied model leaves the output pointer null, so code that uses the head has to test it and
    // fall back to the embedding matrix.
    EXPECT_EQ(g.weights.output == nullptr, fx.tied);
    for (const DecoderLayer& l : g.weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
    for (const EncoderBlock& b : g.weights.enc_blocks) EXPECT_NE(b.t[EncoderBlock::kBnScale], nullptr);
  }
}

// Each case breaks one rule of an otherwise valid file. A refused load must return the load
// status, leave the model handle null and, where a line is given, log that exact text, so
// rewording a message in the loader means changing it here too.
TEST_F(Granite, EachRefusalHasItsStatusAndText) {
  struct Case {
    const char* name;
    std::function<void(GraniteSpeechFixture&)> edit;
    const char* line;
  };
  using F = GraniteSpeechFixture;
  std::vector<Case> cases = {
      {"capture 0", [](F& f) { f.cat_hidden_layers = {0}; },
       "granite: cat_hidden_layers entry 0 names no block (blocks count from 1); the projector input would lose a "
       "capture"},
      {"capture listed twice",
       [](F& f) {
         // Three blocks make block 2 a valid capture, so the repetition is the one thing wrong.
         // With the default two blocks the range check would have a reason to refuse it as well.
         f.enc_layers = 3;
         f.cat_hidden_layers = {2, 2};
       },
       "granite: cat_hidden_layers lists block 2 twice; each block is captured once"},
      {"capture past the blocks", [](F& f) { f.cat_hidden_layers = {2}; },
       "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {"windows of four queries", [](F& f) { f.window = 8; },
       "granite: window_size / downsample_rate (8 / 2 = 4) must equal the 3 queries of proj.query"},
      {"stacked rows narrower than the projection",
       [](F& f) { f.u32_override["stt.granite.encoder.input_dim"] = 12; },
       "granite: encoder input_dim (12) != 2 x num_mels (8): stacked rows hold two mel frames"},
      {"context past the position table",
       [](F& f) {
         // The default table of 6 positions covers the default context of 4. Raising the context
         // to 8 while the table stays at 6 breaks the relation between them, although each value
         // is plausible alone.
         f.context_size = 8;
         f.max_pos_emb = 6;
       },
       "granite: context_size (8) > max_pos_emb (6)"},
      {"even convolution kernel", [](F& f) { f.conv_kernel = 4; },
       "granite: conv_kernel_size 4 is even; the convolution keeps the frame count only with an odd kernel"},
      {"projector width of one capture",
       [](F& f) {
         // The override states the width that fits one capture, 16 x (1 + 1) = 32, while the two
         // captures need 48. It replaces the stored key and leaves the rest of the file built for
         // two captures.
         f.enc_layers = 3;
         f.cat_hidden_layers = {1, 2};
         f.u32_override["stt.granite.projector.encoder_hidden_size"] = 32;
       },
       "granite: prj.encoder_hidden_size (32) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 2) = 48"},
      {"heads not the hidden width", [](F& f) { f.enc_head_dim = 6; },
       "granite: encoder n_heads * head_dim (2 * 6) != hidden (16)"},
      {"normalize", [](F& f) { f.str_override["stt.frontend.normalize"] = "per_feature"; },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"mel norm", [](F& f) { f.str_override["stt.frontend.mel_norm"] = "slaney"; },
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"projector activation", [](F& f) { f.str_override["stt.granite.projector.hidden_act"] = "relu"; },
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"zero multiplier", [](F& f) { f.residual_multiplier = 0.0f; },
       "granite: decoder multipliers must be > 0 (emb=2, logits=0.5, attn=0.25, residual=0)"},
      {"vocabulary", [](F& f) { f.u32_override["stt.granite.decoder.vocab_size"] = 301; },
       "granite: tokenizer vocab (300) != decoder vocab_size (301)"},
      {"no end token", [](F& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       "granite: tokenizer has no eos_token_id"},
      {"audio id past the vocabulary", [](F& f) { f.u32_override["stt.granite.audio_token_id"] = 100000; },
       "granite: audio_token_id (100000) outside the decoder vocabulary [0, 300)"},
      {"untied without its head", [](F& f) { f.omit.insert("dec.output.weight"); }, nullptr},
  };
  // This list has to outlive the case table. The cases keep pointers into the names and lines of
  // its elements, and their lambdas refer to the elements themselves.
  const auto epsilons = orlay_testing::hostile_epsilons(
      "granite", {"stt.granite.projector.layer_norm_eps", "stt.granite.decoder.rms_norm_eps"});
  // The loop variable must stay a reference. A copy would die at the end of its turn and leave the
  // stored character pointers and the captured reference dangling when the cases run.
  for (const auto& e : epsilons) {
    cases.push_back({e.name.c_str(), [&e](F& f) { f.f32_override[e.key] = e.value; }, e.line.c_str()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteSpeechFixture fx;
    c.edit(fx);
    // Without clearing, a line logged by an earlier case could satisfy the check of this one.
    orlay_testing::captured_log_lines().clear();
    ModelPtr m;
    EXPECT_EQ(load(fx, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    // A null line means that the status and the null handle are checked and the wording is left
    // open, as for the untied model without its head.
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line));
    }
  }
}

// ---- prompt and tasks ----

TEST(GranitePrompt, LanguageNames) {
  // Matching ignores case and takes codes as well as names, but by a fixed list: ZH-CN is known
  // while pt-br is not, and cmn is known while zho is not. Null and empty input give null instead
  // of a default language, so callers must handle a missing name.
  const struct {
    const char* in;
    const char* name;
  } cases[] = {{"ZH-CN", "Mandarin"}, {"chinese", "Mandarin"}, {"cmn", "Mandarin"}, {"De", "German"},
               {"fre", "French"},     {"eng", "English"},      {"zho", nullptr},     {"", nullptr},
               {nullptr, nullptr},    {"pt-br", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in == nullptr ? "null" : c.in);
    const char* got = language_name(c.in);
    if (c.name == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.name);
    }
  }
}

// Prompt text is compared byte for byte after decoding, in two halves: what stands before the
// audio rows and what follows them. Leading blanks and capital letters count, since the variants
// differ in them: the plus variant puts a blank before its request and starts it with a capital
// once keywords are added.
TEST_F(Granite, PromptTextsByVariantTaskAndTemplate) {
  const std::string roles_before_other =
      "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are professional, "
      "accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>";
  const std::string roles_before_plus =
      "<|start_of_role|>system<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, "
      "2024.\nYou are Granite, developed by IBM. You are a helpful AI assistant<|end_of_text|>\n<|start_of_role|>user"
      "<|end_of_role|>";
  const std::string tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";
  // Static storage lets the captureless lambdas below name the array, and it keeps the pointer
  // they store in the parameters valid after the lambda has returned.
  static const char* const kTerms[] = {"foo", "bar"};
  struct Case {
    const char* name;
    std::string variant;
    // From here to the edit, the fields describe the model: whether the role pieces exist, and
    // whether word timestamps and speaker attribution are offered. The same request can yield a
    // different prompt or a refusal depending on them.
    bool roles = true;
    bool word_caps = false;
    bool diarization = false;
    std::function<void(orlay_run_params&)> edit;
    // The keyword budget handed to build_prompt. At 0 the two terms are dropped and the prompt
    // returns to the plain wording, so a list that does not fit changes the sentence and does not
    // fail the run.
    int32_t budget = 1000;
    orlay_status status;
    std::string before;  // empty with a refusal
    std::string after;
    const char* line = nullptr;
  };
  // The default request, shared by the cases that fall back to it. A model without word timestamps
  // or attribution ignores those requests and gives this same text with status OK.
  const std::string plain = "can you transcribe the speech into a written format?";
  const std::vector<Case> cases = {
      {"default plain", "", true, false, false, nullptr, 1000, ORLAY_OK, roles_before_other, plain + tail},
      {"4.1-2b plain", "granite-speech-4.1-2b", true, false, false, nullptr, 1000, ORLAY_OK, roles_before_other,
       "transcribe the speech with proper punctuation and capitalization." + tail},
      {"plus plain", "granite-speech-4.1-2b-plus", true, false, false, nullptr, 1000, ORLAY_OK, roles_before_plus,
       " " + plain + tail},
      {"plus with keywords", "granite-speech-4.1-2b-plus", true, false, false,
       [](orlay_run_params& p) {
         p.vocabulary = kTerms;
         p.n_vocabulary = 2;
       },
       1000, ORLAY_OK, roles_before_plus,
       " Can you transcribe the speech into a written format? Keywords: foo, bar" + tail},
      {"keywords past a budget of 0", "granite-speech-4.1-2b-plus", true, false, false,
       [](orlay_run_params& p) {
         p.vocabulary = kTerms;
         p.n_vocabulary = 2;
       },
       0, ORLAY_OK, roles_before_plus, " " + plain + tail},
      {"translate ZH-CN", "", true, false, false,
       [](orlay_run_params& p) {
         p.task = ORLAY_TASK_TRANSLATE;
         p.target_language = "ZH-CN";
       },
       1000, ORLAY_OK, roles_before_other, "translate the speech to Mandarin." + tail},
      {"translate with keywords on 4.1-2b", "granite-speech-4.1-2b", true, false, false,
       [](orlay_run_params& p) {
         p.task = ORLAY_TASK_TRANSLATE;
         p.target_language = "de";
         p.vocabulary = kTerms;
         p.n_vocabulary = 1;
       },
       1000, ORLAY_OK, roles_before_other, "translate the speech to German. Keywords: foo" + tail},
      {"translate with keywords elsewhere", "", true, false, false,
       [](orlay_run_params& p) {
         // Keywords are an extra, not a condition: the translation still goes ahead without them,
         // and a line reports how many terms were ignored. On the 4.1-2b variant the same request
         // keeps its keywords.
         p.task = ORLAY_TASK_TRANSLATE;
         p.target_language = "de";
         p.vocabulary = kTerms;
         p.n_vocabulary = 2;
       },
       1000, ORLAY_OK, roles_before_other, "translate the speech to German." + tail,
       "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"},
      {"translate zho", "", true, false, false,
       [](orlay_run_params& p) {
         // The target passes through the same fixed language list, in which zho is unknown. The
         // request is refused instead of putting the raw code into the prompt.
         p.task = ORLAY_TASK_TRANSLATE;
         p.target_language = "zho";
       },
       1000, ORLAY_ERR_INVALID_ARGUMENT, "", "", "granite: target_language 'zho' is not advertised"},
      {"translate without a target", "", true, false, false,
       [](orlay_run_params& p) { p.task = ORLAY_TASK_TRANSLATE; }, 1000, ORLAY_ERR_INVALID_ARGUMENT, "", "",
       "granite: translate task requires --target-language"},
      {"word timestamps with keywords", "", true, true, false,
       [](orlay_run_params& p) {
         // The task decides first and the keywords give way to it. The word-time request has a
         // wording of its own, and the two terms are dropped with a line in the log.
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
         p.vocabulary = kTerms;
         p.n_vocabulary = 2;
       },
       1000, ORLAY_OK, roles_before_other,
       " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
       "centiseconds, e.g. hello [T:45] world [T:82]" +
           tail,
       "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); "
       "ignoring 2 term(s)"},
      {"word timestamps on a model without them", "", true, false, false,
       [](orlay_run_params& p) { p.timestamps = ORLAY_TIMESTAMPS_WORD; }, 1000, ORLAY_OK, roles_before_other,
       plain + tail},
      {"speaker attribution", "", true, false, true, [](orlay_run_params& p) { p.diarize = ORLAY_TOGGLE_ON; }, 1000,
       ORLAY_OK, roles_before_other,
       " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
       "before speaker turns." +
           tail},
      {"diarize without the feature", "", true, false, false, [](orlay_run_params& p) { p.diarize = ORLAY_TOGGLE_ON; },
       1000, ORLAY_OK, roles_before_other, plain + tail},
      {"attribution and word timestamps", "", true, true, true,
       [](orlay_run_params& p) {
         // Each task has its own instruction sentence and the prompt holds one of them, so asking
         // for both is refused even on a model that offers both.
         p.diarize = ORLAY_TOGGLE_ON;
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
       },
       1000, ORLAY_ERR_INVALID_ARGUMENT, "", "",
       "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
      {"plain template with a prefix", "", false, false, false, [](orlay_run_params& p) { p.prefix = "so"; }, 1000,
       ORLAY_OK, "USER: ", plain + "\n ASSISTANT:so"},
      {"prefix with word timestamps", "", true, true, false,
       [](orlay_run_params& p) {
         // The prefix counts as given as soon as its pointer is not null, so even an empty string
         // conflicts with word timestamps. In plain transcription the same empty string is
         // accepted and adds no text.
         p.prefix = "";
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
       },
       1000, ORLAY_ERR_INVALID_ARGUMENT, "", "",
       "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
       "attribution)"},
      {"empty prefix adds nothing", "", true, false, false, [](orlay_run_params& p) { p.prefix = ""; }, 1000, ORLAY_OK,
       roles_before_other, plain + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteSpeechFixture fx;
    fx.variant = c.variant;
    fx.role_pieces = c.roles;
    if (c.word_caps) fx.capabilities["stt.capability.word_timestamps"] = true;
    if (c.diarization) fx.capabilities["stt.capability.speaker_diarization"] = true;
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    orlay_run_params p = params();
    if (c.edit) c.edit(p);
    orlay_testing::captured_log_lines().clear();
    std::vector<int32_t> before, after;
    int64_t vocab_tokens = -1;
    const GraniteModel& g = granite(m);
    EXPECT_EQ(build_prompt(g, &p, c.budget, before, after, &vocab_tokens), c.status);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(c.line));
    }
    // The token lists are compared for accepted prompts only; a refusal is judged by its status
    // and its log line.
    if (c.status != ORLAY_OK) continue;
    EXPECT_EQ(g.tok.decode(before.data(), static_cast<int32_t>(before.size())), c.before);
    EXPECT_EQ(g.tok.decode(after.data(), static_cast<int32_t>(after.size())), c.after);
    // Decoded text cannot tell one role token from the same characters spelled out byte by byte.
    // Comparing the first and last ids shows that the role markers were encoded as single
    // vocabulary pieces.
    if (c.roles) {
      EXPECT_EQ(before.front(), fx.id_of("<|start_of_role|>"));
      EXPECT_EQ(after.back(), fx.id_of("<|end_of_role|>"));
    }
  }
  // The parameters left out: plain transcription of the variant.
  GraniteSpeechFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  std::vector<int32_t> before, after;
  // Null parameters and a null token counter are both accepted, so a caller without options still
  // gets the plain prompt.
  ASSERT_EQ(build_prompt(granite(m), nullptr, 1000, before, after, nullptr), ORLAY_OK);
  EXPECT_EQ(granite(m).tok.decode(after.data(), static_cast<int32_t>(after.size())), plain + tail);
}

// The early check on a session and build_prompt are separate gates and can answer differently.
// Attribution with word timestamps gives the unsupported-timestamps status here, while
// build_prompt calls the same pair an invalid argument.
TEST_F(Granite, CheckPromptRefusesWhatTheFamilyCannotServe) {
  GraniteSpeechFixture fx;
  fx.capabilities["stt.capability.speaker_diarization"] = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  GraniteSpeechFixture plain;
  ModelPtr without;
  ASSERT_EQ(load(plain, without), ORLAY_OK);
  SessionPtr s = session(m.get());
  SessionPtr s_plain = session(without.get());
  struct Case {
    const char* name;
    bool diarization;
    std::function<void(orlay_run_params&)> edit;
    orlay_status status;
  };
  const std::vector<Case> cases = {
      {"prefix with word timestamps", true,
       [](orlay_run_params& p) {
         p.prefix = "x";
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
       },
       ORLAY_ERR_INVALID_ARGUMENT},
      {"prefix with attribution", true,
       [](orlay_run_params& p) {
         // An empty prefix still counts as a prefix, as in build_prompt, and so conflicts with
         // attribution.
         p.prefix = "";
         p.diarize = ORLAY_TOGGLE_ON;
       },
       ORLAY_ERR_INVALID_ARGUMENT},
      {"attribution with word timestamps", true,
       [](orlay_run_params& p) {
         // This is the one refusal in the table with a status of its own. The conflict is reported
         // as a timestamp level that cannot be had, not as a malformed request.
         p.diarize = ORLAY_TOGGLE_ON;
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
       },
       ORLAY_ERR_UNSUPPORTED_TIMESTAMPS},
      {"attribution while translating", true,
       [](orlay_run_params& p) {
         p.diarize = ORLAY_TOGGLE_ON;
         p.task = ORLAY_TASK_TRANSLATE;
       },
       ORLAY_ERR_INVALID_ARGUMENT},
      {"attribution with automatic timestamps", true, [](orlay_run_params& p) { p.diarize = ORLAY_TOGGLE_ON; },
       ORLAY_OK},
      {"prefix and diarize on a model without attribution", false,
       [](orlay_run_params& p) {
         // Without the feature the attribution request has no effect, so nothing is left for the
         // prefix to conflict with. The same pair on the model with attribution is refused above.
         p.prefix = "x";
         p.diarize = ORLAY_TOGGLE_ON;
       },
       ORLAY_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orlay_run_params p = params();
    c.edit(p);
    EXPECT_EQ(check_prompt(c.diarization ? s.get() : s_plain.get(), p), c.status);
  }
}

// ---- output parsing ----

TEST(GraniteParse, WordTimestamps) {
  // The expected times are in milliseconds while the tags count centiseconds, so [T:45] becomes
  // 450. A word starts where the previous one ended, which is why world in the first case runs
  // from 450 to 820.
  struct Word {
    std::string text;
    int64_t t0, t1;
  };
  // Tags wrap at 1000: after 950, a 20 is read as 1020 and gives 10200 ms. Words with no tag
  // behind them end at the clip's duration. Anything that is not a complete tag stays in the text,
  // and the nine-digit case shows that a tag's time is not cut to the duration.
  const struct Case {
    const char* name;
    std::string text;
    int64_t duration;
    std::string joined;
    std::vector<Word> words;
  } cases[] = {
      {"two words", "hello [T:45] world [T:82]", 2000, "hello world", {{"hello", 0, 450}, {"world", 450, 820}}},
      {"a wrap and a trailing word", "a [T:950] b [T:20] c", 20000, "a b c",
       {{"a", 0, 9500}, {"b", 9500, 10200}, {"c", 10200, 20000}}},
      {"blanks inside the tag", "x [T: 12 ] y[T:\t30\n]", 1000, "x y", {{"x", 0, 120}, {"y", 120, 300}}},
      {"not tags", "a [T:] b [T:x] c [t:5] d", 900, "a [T:] b [T:x] c [t:5] d", {{"a [T:] b [T:x] c [t:5] d", 0, 900}}},
      {"an underscore moves the start", "_ [T:10] a [T:30]", 500, "a", {{"a", 100, 300}}},
      {"ten digits stay text", "[T:1234567890] a [T:5]", 500, "[T:1234567890] a", {{"[T:1234567890] a", 0, 50}}},
      {"nine digits are a tag", "a [T:123456789]", 500, "a", {{"a", 0, 1234567890}}},
      {"digits up to the end", "a [T:12", 700, "a [T:12", {{"a [T:12", 0, 700}}},
      {"nothing", "", 700, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    // The returned text is the words joined by single blanks with the tags taken out. An
    // underscore yields no word but still moves the clock, so the next word starts at its tag: 100
    // and not 0.
    EXPECT_EQ(parse_word_timestamps(c.text, c.duration, words, segments), c.joined);
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
      EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
    }
    // Empty text leaves the segment list empty as well. Otherwise one segment covers all words,
    // from the start of the first to the end of the last.
    if (c.words.empty()) {
      EXPECT_TRUE(segments.empty());
    } else {
      ASSERT_EQ(segments.size(), 1u);
      EXPECT_EQ(segments[0].text, c.joined);
      EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
      EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
      EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
  }
}

// A tag opens a segment that lasts until the next tag. Text before the first tag becomes a segment
// of speaker 0, which adds no entry to the turn list, so the two lists can differ in length.
TEST(GraniteParse, SpeakerTurns) {
  struct Seg {
    std::string text;
    int32_t speaker;
  };
  // Back-to-back tags keep an empty segment for the first speaker and add no blank to the joined
  // text. Number 0, a missing bracket and a number too large for 32 bits are not tags, and if no
  // tag remains the function reports that it found none.
  const struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string joined;
    std::vector<Seg> segments;
    std::vector<int32_t> turns;
  } cases[] = {
      {"two speakers", "[Speaker 1]: hi [Speaker 2]: yo", true, "hi yo", {{"hi", 1}, {"yo", 2}}, {1, 2}},
      {"speaker 0 before the first tag", "so [Speaker 1]: hi", true, "so hi", {{"so", 0}, {"hi", 1}}, {1}},
      {"back to back", "[Speaker 1][Speaker 2]: a", true, "a", {{"", 1}, {"a", 2}}, {1, 2}},
      {"two spaces after the tag", "[Speaker 3]:  a", true, "a", {{"a", 3}}, {3}},
      {"number 0 and a missing bracket are text", "[Speaker 0]: a [Speaker 2 b", false, "", {}, {}},
      {"a number past 32 bits is text", "[Speaker 99999999999]: a", false, "", {}, {}},
      {"no tag", "plain words", false, "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start with recognisable contents: one segment and the word untouched. When no
    // tag is found they must come back unchanged, so a caller can keep its earlier result; when
    // tags are found they are replaced, not appended to.
    std::vector<SegmentEntry> segments(1);
    std::vector<SpeakerTurnEntry> turns;
    std::string text = "untouched";
    EXPECT_EQ(split_speaker_turns(c.text, segments, turns, text), c.found);
    if (!c.found) {
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(text, "untouched");
      continue;
    }
    EXPECT_EQ(text, c.joined);
    ASSERT_EQ(segments.size(), c.segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.segments[i].text);
      EXPECT_EQ(segments[i].speaker, c.segments[i].speaker);
      // The tags carry no times, so the segments keep zeros instead of an estimate.
      EXPECT_EQ(segments[i].t0_ms, 0);
      EXPECT_EQ(segments[i].t1_ms, 0);
    }
    ASSERT_EQ(turns.size(), c.turns.size());
    for (size_t i = 0; i < turns.size(); ++i) EXPECT_EQ(turns[i].speaker, c.turns[i]);
  }
}

// The requested mode chooses the parser, not the look of the text: the same kind of [T:40] tag
// becomes a time in word mode and stays in the transcript in plain mode. The raw text is kept as
// decoded in each mode.
TEST_F(Granite, FinishedResultsByMode) {
  GraniteSpeechFixture fx;
  fx.capabilities["stt.capability.word_timestamps"] = true;
  fx.capabilities["stt.capability.speaker_diarization"] = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  struct Case {
    const char* name;
    std::function<void(orlay_run_params&)> edit;
    std::string text;
    std::string result;
    // The level reported is the one reached, not the one asked for. Word mode with an empty answer
    // finds no words and reports 0.
    int32_t level;
    size_t words, segments, turns;
  };
  const std::vector<Case> cases = {
      {"word mode", [](orlay_run_params& p) { p.timestamps = ORLAY_TIMESTAMPS_WORD; }, "hi [T:40]", "hi", 3, 1, 1, 0},
      {"word mode without words", [](orlay_run_params& p) { p.timestamps = ORLAY_TIMESTAMPS_WORD; }, "", "", 0, 0, 1,
       0},
      {"attribution", [](orlay_run_params& p) { p.diarize = ORLAY_TOGGLE_ON; }, "[Speaker 1]: a [Speaker 2]: b", "a b",
       0, 0, 2, 2},
      {"attribution without tags", [](orlay_run_params& p) { p.diarize = ORLAY_TOGGLE_ON; }, "a b", "a b", 0, 0, 1, 0},
      {"plain", nullptr, "a [T:40] b", "a [T:40] b", 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orlay_run_params p = params();
    if (c.edit) c.edit(p);
    BatchItemResult item;
    finish_batch_result(granite(m), &p, c.text, 2000, item);
    EXPECT_EQ(item.text, c.result);
    EXPECT_EQ(item.raw_text, c.text);
    EXPECT_EQ(item.timestamps, c.level);
    EXPECT_EQ(item.words.size(), c.words);
    ASSERT_EQ(item.segments.size(), c.segments);
    EXPECT_EQ(item.speaker_turns.size(), c.turns);
    // Whenever a parser yields neither words nor turns, the result falls back to one segment over
    // the whole clip, here 0 to 2000 ms, holding the full text. That also covers attribution whose
    // answer has no tags.
    if (c.words == 0 && c.turns == 0) {
      EXPECT_EQ(item.segments[0].t0_ms, 0);
      EXPECT_EQ(item.segments[0].t1_ms, 2000);
      EXPECT_EQ(item.segments[0].text, c.text);
    }
  }
}

// ---- stacked rows, budget, decoder ----

TEST_F(Granite, StackedRowsPairConsecutiveFrames) {
  GraniteSpeechFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const MelFrontend& fe = *granite(m).frontend;
  // 300 samples give one frame: no stacked row.
  for (const int32_t n : {16000, 16160, 300}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = orlay_testing::granite_speech_audio(n, 3);
    std::vector<float> mel;
    int32_t bands = 0, frames = 0;
    // The reference is the frontend's own output for the same samples. Stacking only rearranges
    // those values, so the comparison below is exact and needs no tolerance.
    ASSERT_EQ(fe.compute(pcm.data(), pcm.size(), mel, bands, frames, 1), ORLAY_OK);
    std::vector<float> rows;
    // The count starts at -1 so that the expected 0 on failure shows the function wrote it.
    int32_t n_rows = -1;
    const orlay_status st = mel_stack(fe, pcm.data(), n, 1, rows, n_rows);
    if (frames < 2) {
      EXPECT_EQ(frames, 1);
      EXPECT_EQ(st, ORLAY_ERR_INVALID_ARGUMENT);
      EXPECT_EQ(n_rows, 0);
      continue;
    }
    ASSERT_EQ(st, ORLAY_OK);
    // Integer division drops a last frame without a partner: 101 frames would give 50 rows, the
    // same as 100.
    ASSERT_EQ(n_rows, frames / 2);
    for (int32_t i = 0; i < n_rows; ++i) {
      for (int32_t j = 0; j < bands; ++j) {
        // The mel data lies band by band, so band j of frame t is at j * frames + t. A stacked row
        // lies the other way, with all bands of frame 2i followed by all bands of frame 2i + 1,
        // which makes it 2 x 8 = 16 values wide here.
        ASSERT_EQ(rows[static_cast<size_t>(i * 2 * bands + j)], mel[static_cast<size_t>(j * frames + 2 * i)]);
        ASSERT_EQ(rows[static_cast<size_t>(i * 2 * bands + bands + j)],
                  mel[static_cast<size_t>(j * frames + 2 * i + 1)]);
      }
    }
  }
  std::vector<float> rows;
  int32_t n_rows = 0;
  // A null pointer is refused even though the count claims 100 samples.
  EXPECT_EQ(mel_stack(fe, nullptr, 100, 1, rows, n_rows), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(Granite, TokenBudgetAndDecoderContext) {
  GraniteSpeechFixture fx;
  fx.capabilities["stt.capability.word_timestamps"] = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  orlay_run_params words = params();
  words.timestamps = ORLAY_TIMESTAMPS_WORD;
  // 40 ms an audio token, 12 tokens a second.
  EXPECT_EQ(token_budget(granite(m), nullptr, 0), 0);
  // Fractions are dropped: 10 audio tokens cover 400 ms, and 0.4 s x 12 = 4.8 gives 4. This is the
  // bare estimate; the floor of 256 new tokens seen in the truncation test is not part of this
  // function.
  EXPECT_EQ(token_budget(granite(m), nullptr, 10), 4);
  EXPECT_EQ(token_budget(granite(m), nullptr, 1000), 480);
  // Word timestamps triple the allowance, from 480 to 1440, because the tag behind each word costs
  // tokens of its own.
  EXPECT_EQ(token_budget(granite(m), &words, 1000), 1440);
  orlay_session s0;
  EXPECT_EQ(decoder_context(s0, granite(m).hparams), 4096);
  // A session may ask for less context than the model has but not for more: 600 is taken as it is,
  // and 9000 is cut to the model's 4096. A session that sets nothing gets the full 4096.
  s0.n_ctx = 600;
  EXPECT_EQ(decoder_context(s0, granite(m).hparams), 600);
  s0.n_ctx = 9000;
  EXPECT_EQ(decoder_context(s0, granite(m).hparams), 4096);
}

// One step after a prefill of T tokens gives the logits a prefill of T + 1
// gives at its last position; the prefill's separate gate and up and the
// step's packed matrix agree.
TEST_F(Granite, StepAfterPrefillEqualsTheLongerPrefill) {
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "no flash");
    ModelPtr m;
    SessionPtr s;
    ASSERT_NO_FATAL_FAILURE(open_decoder(GraniteSpeechFixture{}, GGML_TYPE_F32, 64, m, s));
    GraniteSession& g = gs(s);
    const GraniteModel& gm = granite(m);
    const GraniteHparams& hp = gm.hparams;
    // The zeros hold the places of the three audio rows, whose values come from the audio tensor.
    const std::vector<int32_t> ids = {3, 70, 0, 0, 0, 120, 9, 44};  // 2 text, 3 audio, 3 text
    const std::vector<float> audio = orlay_testing::random_values(5, 3 * static_cast<size_t>(hp.dec_hidden), 0.5f);
    const auto prefill = [&](int32_t t, std::vector<float>& logits) {
      prefill_logits(g, gm, std::vector<int32_t>(ids.begin(), ids.begin() + t), audio, flash, false, logits);
    };
    std::vector<float> full, shorter, stepped;
    // Both prefills write into the same session cache. The seven-token one runs last and leaves
    // rows 0 to 6 filled, the history that the step below continues from.
    prefill(8, full);
    prefill(7, shorter);
    {
      SessionGraph sg(g, gm.store.backends.backends, "test");
      ASSERT_EQ(sg.begin(20000, kStepNodes), ORLAY_OK);
      // The step looks at 16 cache rows, fewer than the 64 allocated, so its mask has 16 entries
      // and not the full length of the cache.
      const GraniteStepGraph st = build_step(sg.ctx(), gm.weights, hp, g.kv, 16, flash);
      ASSERT_NE(st.graph, nullptr);
      sg.adopt(st.graph);
      ASSERT_EQ(sg.alloc("step"), ORLAY_OK);
      // The new token is the eighth, so its position and its cache row are both 7. They are
      // separate inputs of different integer widths, and each has to be set.
      const int32_t p = 7;
      const int64_t row = 7;
      ggml_backend_tensor_set(st.input_id, &ids[7], 0, sizeof(int32_t));
      ggml_backend_tensor_set(st.position, &p, 0, sizeof(int32_t));
      ggml_backend_tensor_set(st.kv_idx, &row, 0, sizeof(int64_t));
      // 0xFC00 is minus infinity as a 16-bit float and hides a row; 0 lets it through. The first
      // eight rows are opened: the seven of the prefill and the one the step writes for its own
      // token.
      std::vector<uint16_t> mask(16, 0xFC00);
      std::fill(mask.begin(), mask.begin() + 8, 0);
      ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * sizeof(uint16_t));
      ASSERT_EQ(sg.compute(1), ORLAY_OK);
      stepped.resize(full.size());
      ggml_backend_tensor_get(st.logits, stepped.data(), 0, stepped.size() * sizeof(float));
    }
    double worst = 0.0, scale = 0.0, moved = 0.0;
    for (size_t i = 0; i < full.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(full[i] - stepped[i])));
      scale = std::max(scale, static_cast<double>(std::fabs(full[i])));
      moved = std::max(moved, static_cast<double>(std::fabs(full[i] - shorter[i])));
    }
    // The tolerance is relative for large logits and absolute below 1. A small difference is
    // allowed because the two graphs multiply their matrices by different routes.
    EXPECT_LT(worst, 1e-4 * std::max(scale, 1.0));
    // This guards the comparison above: if the last token had no influence, a step that ignored
    // its input would pass as well.
    EXPECT_GT(moved, 1e-2) << "the last token changes the logits";
  }
}

// The last row's feed-forward alone gives the whole prefill's logits bit for
// bit, with prompts past and below kPackedMinColumns.
TEST_F(Granite, TheLastRowAloneGivesTheWholePrefillsLogits) {
  GraniteSpeechFixture fx;
  // The decoder width must stay equal to heads times head width, so the two are raised together: 4
  // x 16 = 64.
  fx.dec_hidden = 64;  // every decoder matrix long enough for the packed kernel
  fx.dec_head_dim = 16;
  fx.dec_intermediate = 96;
  fx.matrix_type = GGML_TYPE_F16;
  ModelPtr m;
  SessionPtr s;
  // The cache has 96 rows, and the longer prompt is kPackedMinColumns + 12 tokens. Should that
  // constant grow past 84, the prompt would no longer fit and the builder would refuse it.
  ASSERT_NO_FATAL_FAILURE(open_decoder(fx, GGML_TYPE_F16, 96, m, s));
  GraniteSession& g = gs(s);
  const GraniteModel& gm = granite(m);
  const std::vector<float> audio =
      orlay_testing::random_values(5, 3 * static_cast<size_t>(gm.hparams.dec_hidden), 0.5f);
  for (const int32_t t : {static_cast<int32_t>(kPackedMinColumns) + 12, 9}) {
    for (const bool flash : {true, false}) {
      SCOPED_TRACE("T " + std::to_string(t) + (flash ? " flash" : ""));
      std::vector<int32_t> ids(static_cast<size_t>(t));
      // The factor 7 shares no divisor with the vocabulary of 300, so the ids do not repeat within
      // these prompts. The three audio places get ordinary ids as well, the same in both prefills.
      for (int32_t i = 0; i < t; ++i) ids[static_cast<size_t>(i)] = (7 * i + 3) % fx.vocab;
      std::vector<float> whole, alone;
      prefill_logits(g, gm, ids, audio, flash, false, whole);
      prefill_logits(g, gm, ids, audio, flash, true, alone);
      // Equality is exact because computing one row must take the same arithmetic path as
      // computing all of them. A kernel chosen by the number of rows present would show up here as
      // a difference in the last bits.
      EXPECT_EQ(alone, whole);
    }
  }
}

// Graphs are only built here, never computed. A builder that refuses returns a null graph, and the
// same context goes on serving the next builder, so a refusal must not spoil it.
TEST_F(Granite, BuildersRefuseWhatDoesNotFit) {
  GraniteSpeechFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  GraniteSession& g = gs(s);
  const GraniteModel& gm = granite(m);
  const GraniteHparams& hp = gm.hparams;
  ASSERT_TRUE(causal_lm::kv_init(g.kv, gm.store.backends.primary, 32, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.dec_n_layers, GGML_TYPE_F16));
  SessionGraph sg(g, gm.store.backends.backends, "test");
  ASSERT_EQ(sg.begin(40000, kPrefillNodes), ORLAY_OK);
  orlay_testing::captured_log_lines().clear();
  // The parts add up to 2 + 3 + 4 = 9 and not to 10. The next call uses parts that do add up to
  // 40, so that the cache length of 32 is what stops it.
  EXPECT_EQ(build_decoder(sg.ctx(), gm.weights, hp, g.kv, 10, 3, 2, 4, true).graph, nullptr);
  EXPECT_TRUE(logged("granite decoder: prefix(2)+n_audio(3)+suffix(4) != T_prompt(10)"));
  EXPECT_EQ(build_decoder(sg.ctx(), gm.weights, hp, g.kv, 40, 3, 2, 35, true).graph, nullptr);
  EXPECT_TRUE(logged("granite decoder: T_prompt=40 exceeds kv_cache.n_ctx=32"));
  EXPECT_EQ(build_step(sg.ctx(), gm.weights, hp, g.kv, 33, true).graph, nullptr);
  EXPECT_TRUE(logged("granite step: max_n_kv=33 exceeds kv_cache.n_ctx=32"));
  EXPECT_EQ(build_prefill_batched(sg.ctx(), gm.weights, hp, g.kv, 8, 3, 1, false).graph, nullptr);
  EXPECT_TRUE(logged("granite prefill(batched): invalid arg"));
  // The batched step is judged by its null graph alone; no text is compared for it.
  EXPECT_EQ(build_step_batched(sg.ctx(), gm.weights, hp, g.kv, 8, 1, false).graph, nullptr);
  // The encoder: whole blocks need no padding input, one frame masks the rest of its block.
  const GraniteEncoderGraph whole = build_encoder(sg.ctx(), gm.weights, hp, 8);
  EXPECT_NE(whole.graph, nullptr);
  EXPECT_EQ(whole.zero_pad, nullptr);
  // Eight rows fill two blocks of four exactly, so all four places of the last block are valid. A
  // single row needs three rows of padding to complete its block.
  EXPECT_EQ(whole.last_valid, 4);
  const GraniteEncoderGraph one = build_encoder(sg.ctx(), gm.weights, hp, 1);
  ASSERT_NE(one.zero_pad, nullptr);
  EXPECT_EQ(one.zero_pad->ne[1], 3);
  EXPECT_EQ(one.out->ne[0], fx.encoder_width());
  // Four encoder rows need one window of six, two of them padding. A window yields three audio
  // rows whether it is full or not, so padding does not lower the audio count.
  const GraniteProjectorGraph pg = build_projector(sg.ctx(), gm.weights, hp, 4);
  EXPECT_EQ(pg.n_windows, 1);
  EXPECT_EQ(pg.n_audio, 3);
  EXPECT_EQ(pg.pad, 2);
}

// ---- runs ----

TEST_F(Granite, ScriptedAnswersThroughTheRun) {
  // Each answer is checked twice, through the public run and as a batch of two equal clips, and
  // both must agree in status, text, raw text, level and number of words.
  struct Case {
    const char* name;
    std::function<void(GraniteSpeechFixture&, orlay_run_params&)> edit;
    orlay_status status;
    std::string text, raw;
    int32_t level;
    size_t words;
  };
  const std::vector<Case> cases = {
      {"end token first", [](GraniteSpeechFixture& f, orlay_run_params&) { f.answer = ""; }, ORLAY_OK, "", "", 0, 0},
      {"two letters", [](GraniteSpeechFixture& f, orlay_run_params&) { f.answer = "hi"; }, ORLAY_OK, "hi", "hi", 0, 0},
      {"word times",
       [](GraniteSpeechFixture& f, orlay_run_params& p) {
         // A scripted decoder picks the next token from the current one alone. The characters of
         // an answer must therefore differ from each other, since one that occurred twice would
         // have two successors; this text meets that.
         f.capabilities["stt.capability.word_timestamps"] = true;
         f.answer = "hi[T:45]";
         p.timestamps = ORLAY_TIMESTAMPS_WORD;
       },
       ORLAY_OK, "hi", "hi[T:45]", 3, 1},
      {"a prefix continued",
       [](GraniteSpeechFixture& f, orlay_run_params& p) {
         f.capabilities["stt.capability.transcript_prefix"] = true;
         // The script begins at the last prompt token. With the prefix so, that token is the
         // letter o and no longer the end-of-role piece, so the chain has to be hooked on there or
         // the answer would not start.
         f.start = 'o';
         f.answer = " ky";
         p.prefix = "so";
       },
       ORLAY_OK, "ky", "so ky", 0, 0},
  };
  const std::vector<float> pcm = orlay_testing::granite_speech_audio(16000, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraniteSpeechFixture fx;
    fx.scripted = true;
    orlay_run_params p = params();
    c.edit(fx, p);
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    SessionPtr s = session(m.get());
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), c.status);
    // The text and the raw text part ways with a prefix: the result holds the new part without its
    // leading blank, ky, while the raw text holds the prefix and the answer as one string, so ky.
    EXPECT_EQ(std::string(orlay_result_text(s.get())), c.text);
    EXPECT_EQ(std::string(orlay_result_raw_text(s.get())), c.raw);
    EXPECT_EQ(orlay_result_timestamps(s.get()), c.level);
    EXPECT_EQ(orlay_result_n_words(s.get()), c.words);
    EXPECT_EQ(gs(s).kv.n_ctx % 256, 0) << "cache rows come in multiples of 256";
    // The run's timers hold the mel, the encoder and the prefill.
    EXPECT_EQ(gs(s).encode_us, static_cast<uint64_t>(gs(s).last_phases.encoder_us));
    EXPECT_EQ(gs(s).decode_us, static_cast<uint64_t>(gs(s).last_phases.prefill_us));
    EXPECT_GT(gs(s).decode_us, 0u);
    if (c.words == 0) {
      ASSERT_EQ(orlay_result_n_segments(s.get()), 1u);
      orlay_segment seg;
      orlay_segment_init(&seg);
      ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
      EXPECT_EQ(seg.t0_ms, 0);
      EXPECT_EQ(seg.t1_ms, 1000);
    } else {
      orlay_word w;
      orlay_word_init(&w);
      ASSERT_EQ(orlay_result_get_word(s.get(), 0, &w), ORLAY_OK);
      // The single word starts at 0 and ends at its tag, 45 centiseconds. The clip is 1000 ms
      // long, so an end of 450 can only have come from the tag.
      EXPECT_EQ(w.t0_ms, 0);
      EXPECT_EQ(w.t1_ms, 450);
    }
    // Each item of a batch gives what the single run gave.
    const float* samples[] = {pcm.data(), pcm.data()};
    const int32_t counts[] = {16000, 16000};
    // The batch is called on the descriptor, beneath the public interface, so the test empties the
    // result list itself before each call.
    gs(s).batch_results.clear();
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_OK);
    EXPECT_EQ(gs(s).batched_utterances, 2) << "the batched decode, not single runs";
    ASSERT_EQ(gs(s).batch_results.size(), 2u);
    for (const BatchItemResult& r : gs(s).batch_results) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.text, c.text);
      EXPECT_EQ(r.raw_text, c.raw);
      EXPECT_EQ(r.timestamps, c.level);
      EXPECT_EQ(r.words.size(), c.words);
      ASSERT_FALSE(r.segments.empty());
      EXPECT_EQ(r.segments[0].text, c.text);
    }
  }
}

TEST_F(Granite, RunStatusesTooShortTooLongRepetitionAbort) {
  GraniteSpeechFixture fx;
  fx.scripted = true;
  fx.answer = "ab";
  fx.loop_to = 0;  // a b a b ...
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const std::vector<float> pcm = orlay_testing::granite_speech_audio(16000, 9);
  orlay_run_params p = params();
  {
    // One mel frame: no stacked row.
    SessionPtr s = session(m.get());
    orlay_testing::captured_log_lines().clear();
    // The descriptor is called directly, so the refusal and its log line come from the family's
    // own run.
    EXPECT_EQ(descriptor.run(s.get(), pcm.data(), 300, p), ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logged(std::string("granite run: mel/stack failed (") +
                       orlay_status_string(ORLAY_ERR_INVALID_ARGUMENT) + ")"));
  }
  // 1 s: 50 rows, 9 windows of 6, 27 audio tokens; the prompt around them.
  std::vector<int32_t> before, after;
  ASSERT_EQ(build_prompt(granite(m), &p, 1000, before, after, nullptr), ORLAY_OK);
  const auto t_prompt = static_cast<int32_t>(before.size() + 27 + after.size());
  {
    // This context is one position short: the run wants room for 256 new tokens after the prompt.
    // The session made later with t_prompt + 256 is the smallest that is accepted.
    SessionPtr s = session(m.get(), t_prompt + 255);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
    // The audio count is set even though the run is refused, so a caller can see how much the clip
    // would have taken.
    EXPECT_EQ(gs(s).n_audio, 27);
    EXPECT_TRUE(logged("granite run: input too long — 27 audio + " + std::to_string(t_prompt - 27) +
                       " prompt tokens leave no room for output within the " + std::to_string(t_prompt + 255) +
                       "-token context (need " + std::to_string(t_prompt + 256) +
                       "). Shorten the audio (see orlay_capabilities.max_audio_ms), split it into segments, or "
                       "shorten the transcript prefix."));
  }
  {
    // A scheduler that cannot be made: one line and a back-end failure.
    SessionPtr s = session(m.get());
    gs(s).new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(descriptor.run(s.get(), pcm.data(), 16000, p), ORLAY_ERR_BACKEND);
    size_t run_lines = 0;
    // The comparison adds 1 for each line that begins with the family's name. The count must be 1,
    // so a failure is not reported a second time further up.
    for (const std::string& line : orlay_testing::captured_log_lines()) run_lines += line.rfind("granite", 0) == 0;
    EXPECT_EQ(run_lines, 1u);
    EXPECT_TRUE(logged("granite run: ggml_backend_sched_new failed"));
  }
  SessionPtr s = session(m.get(), t_prompt + 256);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
  // Stopping on a repetition also counts as a truncated answer, so both flags are set. The reverse
  // does not hold: running out of budget sets the first flag alone.
  EXPECT_EQ(gs(s).truncated, 1);
  EXPECT_EQ(gs(s).repeated, 1);
  const std::string raw = orlay_result_raw_text(s.get());
  EXPECT_EQ(raw.rfind("ab", 0), 0u) << raw;
  // The loop is noticed early. Without detection the a b chain would fill the whole allowance of
  // 256 tokens.
  EXPECT_LT(raw.size(), 64u);
  // An abort in the middle of the decode ends the run with 13; the next run works.
  struct Probe {
    GraniteSession* s;
    int32_t t_prompt;
  };
  // The callback is a plain function pointer, so its lambda cannot capture; a static variable is
  // visible to it without capturing. It is assigned in a separate statement because a static
  // initialiser runs once and would keep an old session's pointer if the test were repeated in one
  // process.
  static Probe probe;
  probe = {&gs(s), t_prompt};
  orlay_set_abort_callback(
      s.get(), [](void*) { return probe.s->kv.n_past >= probe.t_prompt + 3; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // The prefill leaves the cache at t_prompt and each step adds one row, so the abort is seen
  // after exactly three steps.
  EXPECT_EQ(gs(s).kv.n_past, t_prompt + 3) << "stopped between decode steps";
  // Aborts between the stages: after the encoder nothing of the projector
  // runs, after the projector nothing of the prefill.
  orlay_set_abort_callback(
      s.get(), [](void*) { return probe.s->last_phases.encoder_us > 0; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_EQ(gs(s).last_phases.projector_us, 0);
  EXPECT_EQ(gs(s).aborted, 1);
  orlay_set_abort_callback(
      s.get(), [](void*) { return probe.s->last_phases.projector_us > 0; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_EQ(gs(s).last_phases.prefill_us, 0);
  // The earlier abort left the cache at t_prompt + 3. Here it is empty, so no rows of an old run
  // are taken for those of this one.
  EXPECT_EQ(gs(s).kv.n_past, 0);
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  // With the callback removed, the same session gives the same outcome as before the three aborts.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
}

// 300 distinct tokens never repeat a block: the budget stops them.
TEST_F(Granite, AnAnswerPastTheBudgetIsTruncated) {
  GraniteSpeechFixture fx;
  fx.scripted = true;
  for (int32_t id = 0; id < fx.vocab; ++id) {
    // The chain takes the ids below 256 and those after the end-of-role piece. That piece is where
    // the script starts, so having it in the answer as well would give it two successors.
    if (id < 256 || id > fx.id_of("<|end_of_role|>")) fx.answer_ids.push_back(id);
  }
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = orlay_testing::granite_speech_audio(16000, 9);
  orlay_run_params p = params();
  orlay_testing::captured_log_lines().clear();
  // The estimate for this clip is 27 x 40 ms x 12 a second, about 12 tokens, so the floor of 256
  // decides. The chain is at least that long and the default context leaves room for it, so
  // neither the end token nor the context stops the run first.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  // 27 audio tokens: max(256, 27 x 40 ms x 12 / s) new tokens.
  ASSERT_EQ(gs(s).last_tokens.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(gs(s).last_tokens[i], fx.answer_ids[i]) << i;
  EXPECT_EQ(gs(s).truncated, 1);
  EXPECT_EQ(gs(s).repeated, 0);
  EXPECT_TRUE(logged("granite run: output truncated at 256 tokens — decode reached the generation budget before "
                     "end-of-stream; the transcript may be incomplete."));
  EXPECT_EQ(orlay_result_n_segments(s.get()), 1u) << "a truncated answer still leaves its result";
}

// The lines of the family.
std::vector<std::string> granite_lines() { return orlay_testing::captured_lines_starting("granite"); }

// A compute that ggml fails: the single run's one line carries ggml's own
// code and the run gives 8; in the batch, encode_one fails silently (the
// utterance is skipped) and the prefill and steps give 8 without a line.
TEST_F(Granite, AFailedComputeIsGgmlsCodeInOneLineAndSilentInTheBatch) {
  GraniteSpeechFixture fx;
  fx.scripted = true;
  fx.answer = "ab";
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  GraniteSession& g = gs(s);
  const std::vector<float> a = orlay_testing::granite_speech_audio(16000, 11);
  const std::vector<float> b = orlay_testing::granite_speech_audio(16000, 12);
  orlay_run_params p = params();
  ASSERT_EQ(orlay_run(s.get(), a.data(), 16000, &p), ORLAY_OK);
  // A healthy run comes first. It supplies the answer that surviving batch items are compared
  // with, and it leaves a result behind, so the later check for zero segments shows that a failed
  // run clears it.
  const std::string answer = orlay_result_raw_text(s.get());
  // The hook stands in for the session's compute call and stays in place until it is set back to
  // null. arm_compute_fault picks which compute fails, counted from the moment of arming, so it is
  // called again before each run.
  g.graph_compute = orlay_testing::faulty_compute;
  const std::string code = " (" + std::to_string(orlay_testing::kFaultStatus) + ")";
  // Computes of a run: encoder, projector, prefill, then the steps.
  const struct {
    int fail_at;
    const char* line;
  } single[] = {
      {1, "granite run: encoder graph compute failed"},
      {2, "granite run: projector graph compute failed"},
      {3, "granite run: decoder prefill compute failed"},
      {4, "granite run: step compute failed"},
  };
  for (const auto& c : single) {
    SCOPED_TRACE(c.line);
    orlay_testing::arm_compute_fault(c.fail_at);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(orlay_run(s.get(), a.data(), 16000, &p), ORLAY_ERR_BACKEND);
    EXPECT_EQ(granite_lines(), std::vector<std::string>{c.line + code});
    EXPECT_EQ(orlay_result_n_segments(s.get()), 0u);
  }

  // Computes of a batch of two: encoder and projector of each, the prefill,
  // then the steps.
  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 16000};
  for (const int fail_at : {1, 2, 3, 4}) {
    SCOPED_TRACE(fail_at);
    g.batch_results.clear();
    orlay_testing::arm_compute_fault(fail_at);
    orlay_testing::captured_log_lines().clear();
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_OK);
    ASSERT_EQ(g.batch_results.size(), 2u);
    // Each utterance is encoded on its own, with two computes apiece: the first and second belong
    // to item 0, the third and fourth to item 1. A failure there costs that item alone, and the
    // other is still decoded to the full answer.
    const size_t failed = fail_at <= 2 ? 0 : 1;
    EXPECT_EQ(g.batch_results[failed].status, ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(g.batch_results[1 - failed].status, ORLAY_OK);
    EXPECT_EQ(g.batch_results[1 - failed].raw_text, answer);
    EXPECT_EQ(granite_lines(), std::vector<std::string>{});
  }
  // The fifth compute is the shared prefill and the sixth the first shared step. All items depend
  // on them, so the whole call fails and no partial results are left.
  for (const int fail_at : {5, 6}) {
    SCOPED_TRACE(fail_at);
    g.batch_results.clear();
    orlay_testing::arm_compute_fault(fail_at);
    orlay_testing::captured_log_lines().clear();
    EXPECT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_ERR_BACKEND);
    EXPECT_TRUE(g.batch_results.empty());
    EXPECT_EQ(granite_lines(), std::vector<std::string>{});
    EXPECT_EQ(orlay_testing::captured_lines_starting("batched decode"), std::vector<std::string>{});
  }
  g.graph_compute = nullptr;

  // A scheduler that cannot be made: encode_one skips each utterance
  // without a line.
  SessionPtr fresh = session(m.get());
  gs(fresh).new_sched = [](ggml_backend_t*, int, size_t) -> ggml_backend_sched_t { return nullptr; };
  orlay_testing::captured_log_lines().clear();
  ASSERT_EQ(descriptor.run_batch(fresh.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(gs(fresh).batch_results.size(), 2u);
  for (const BatchItemResult& r : gs(fresh).batch_results) EXPECT_EQ(r.status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(granite_lines(), std::vector<std::string>{});
  gs(fresh).new_sched = nullptr;
  EXPECT_EQ(orlay_run(fresh.get(), a.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(orlay_result_raw_text(fresh.get()), answer);
}

// The weights are random here, not scripted, so the answers depend on the audio and may end by
// budget or repetition. For that reason the batch status is compared with the single run's and not
// with a fixed value.
TEST_F(Granite, BatchItemsEqualSingleRuns) {
  GraniteSpeechFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const std::vector<float> a = orlay_testing::granite_speech_audio(16000, 11);
  const std::vector<float> b = orlay_testing::granite_speech_audio(40000, 12);
  const std::vector<float> c = orlay_testing::granite_speech_audio(24000, 13);
  std::vector<int32_t> before, after;
  orlay_run_params p = params();
  ASSERT_EQ(build_prompt(granite(m), &p, 1000, before, after, nullptr), ORLAY_OK);
  // 2.5 s: 125 rows, 21 windows, 63 audio tokens: too long for this context,
  // while 1 s (27) and 1.5 s (75 rows, 13 windows, 39) fit.
  const int32_t n_ctx = static_cast<int32_t>(before.size() + after.size()) + 40 + 256;
  SessionPtr s = session(m.get(), n_ctx);
  GraniteSession& g = gs(s);
  // The clip that is too long and the null one stand between the good ones, so the test also shows
  // that results keep the order of the input and that a bad item does not shift or stop the
  // others.
  const float* samples[] = {b.data(), a.data(), nullptr, c.data()};
  const int32_t counts[] = {40000, 16000, 0, 24000};
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(g.batch_results.size(), 4u);
  // A copy is needed because the list in the session is cleared in the loop below while these
  // results are still being compared.
  const std::vector<BatchItemResult> batch = g.batch_results;
  EXPECT_EQ(batch[0].status, ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  // The counter covers the utterances handed in, including the two that were turned away.
  EXPECT_EQ(g.batched_utterances, 4);
  for (int i : {1, 3}) {
    SCOPED_TRACE(i);
    g.batch_results.clear();
    const orlay_status single = orlay_run(s.get(), samples[i], counts[i], &p);
    EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
    EXPECT_EQ(batch[static_cast<size_t>(i)].has_result, 1);
    EXPECT_FALSE(batch[static_cast<size_t>(i)].raw_text.empty());
    EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text, orlay_result_raw_text(s.get()));
    EXPECT_EQ(batch[static_cast<size_t>(i)].segments.size(), orlay_result_n_segments(s.get()));
  }
  EXPECT_EQ(orlay_run(s.get(), samples[0], counts[0], &p), ORLAY_ERR_AUDIO_TOO_LONG);
  // A refused prompt: the batch answers with the status the single run gives.
  const struct {
    const char* name;
    std::function<void(orlay_run_params&)> edit;
  } refusals[] = {
      {"unknown target", [](orlay_run_params& q) {
         q.task = ORLAY_TASK_TRANSLATE;
         q.target_language = "zho";
       }},
      {"control text in the prefix", [](orlay_run_params& q) { q.prefix = "<|end_of_text|>"; }},
      {"malformed UTF-8 in the prefix", [](orlay_run_params& q) { q.prefix = "so \xff\xfe"; }},
      {"malformed UTF-8 in a keyword", [](orlay_run_params& q) {
         // A lone 0xC3 opens a two-byte UTF-8 character that never finishes, so one broken term
         // refuses the request even though the other is fine. The array is static because the
         // parameters keep a pointer to it after the lambda returns.
         static const char* const kBad[] = {"ok", "\xc3"};
         q.vocabulary = kBad;
         q.n_vocabulary = 2;
       }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    orlay_run_params q = params();
    r.edit(q);
    const orlay_status single = descriptor.run(s.get(), a.data(), 16000, q);
    EXPECT_EQ(single, ORLAY_ERR_INVALID_ARGUMENT);
    g.batch_results.clear();
    // The prompt is shared by the whole batch, so its refusal is the return value of the call and
    // not a status on each item, even though the inputs include a null clip and one that is too
    // long.
    EXPECT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, q), single);
  }
  // A prompt refused with a status of its own (a vocabulary the engine cannot
  // encode with gives 2 in the single run) refuses the batch's arguments.
  {
    GraniteSpeechFixture unencodable;
    unencodable.tokenizer_model = "unigram";
    ModelPtr um;
    ASSERT_EQ(load(unencodable, um), ORLAY_OK);
    SessionPtr us = session(um.get(), n_ctx);
    EXPECT_EQ(descriptor.run(us.get(), a.data(), 16000, p), ORLAY_ERR_NOT_IMPLEMENTED);
    // The batch does not pass this status on as it does for the refusals above, so a caller who
    // needs the exact reason has to make a single run.
    EXPECT_EQ(descriptor.run_batch(us.get(), samples, counts, 4, p), ORLAY_ERR_INVALID_ARGUMENT);
  }
  // One utterance takes the single run.
  g.batch_results.clear();
  // Both arrays are moved on by one, which makes the 1 s clip the only item. Its text must equal
  // what it gave inside the batch of four.
  ASSERT_EQ(descriptor.run_batch(s.get(), samples + 1, counts + 1, 1, p), ORLAY_OK);
  ASSERT_EQ(g.batch_results.size(), 1u);
  EXPECT_EQ(g.batch_results[0].raw_text, batch[1].raw_text);
  // Null arrays with a count of 2 are refused as a call, unlike a null clip inside a valid array,
  // which fails as an item.
  EXPECT_EQ(descriptor.run_batch(s.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
