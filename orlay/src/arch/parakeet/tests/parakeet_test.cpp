// The parakeet family: the keys with a table of broken files, the tensor
// catalogue, the load and its weight transforms, the greedy decoders on
// hand-made heads and on loaded ones, the result assembly; then the encoder
// graphs and offline runs: the graph inputs per attention option, the
// host-made masks and positions, the single run and its roads, the padded
// batch against single runs, the long-form segmenter on scripted scans and
// the joined long-form result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/reference_kit.h"

namespace {

using namespace orlay::parakeet;
using orlay_testing::GgufBuilder;
using parakeet_fixture::Fixture;
using L = orlay::conformer::ConformerLayerWeights;

// One message as the library handed it over: its level and an owned copy of the text, so a line
// can still be compared after the call that logged it has returned.
struct LogLine {
  int level;
  std::string text;
};
// The log callback is a lambda without captures and gets a null user pointer, so it can reach the
// list only through a function like this one. The list is a static shared by the tests of the
// process, which is why SetUp empties it and why the helpers clear it again just before the call
// under test.
std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> lines;
  return lines;
}

class ParakeetTest : public ::testing::Test {
 protected:
  // Clears before installing the callback, so a test starts with no lines of the one before. A
  // derived fixture that overrides SetUp has to call this one first, as ParakeetResult does, or
  // its tests would read an unfilled log.
  void SetUp() override {
    log_lines().clear();
    orlay_log_set([](int level, const char* text, void*) { log_lines().push_back({level, text}); }, nullptr);
  }
  // Takes the callback out again, so messages from tests that don't use this fixture no longer
  // land in the list. Those tests collect their lines through the log capture helper instead.
  void TearDown() override { orlay_log_set(nullptr, nullptr); }

  // Keeps the order of logging and matches the level exactly. Tests compare the whole returned
  // vector with a vector of one line, so a second error line, or the right line logged at another
  // level, fails them.
  static std::vector<std::string> lines_at(int level) {
    std::vector<std::string> out;
    for (const LogLine& l : log_lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  // Joins the lines with their levels for failure messages; no check depends on this format.
  static std::string all_lines() {
    std::string s;
    for (const LogLine& l : log_lines()) s += std::to_string(l.level) + ": " + l.text + "\n";
    return s;
  }

  // The keys of `b` through load_hparams.
  orlay_status read_keys(const GgufBuilder& b, ParakeetHparams& hp) {
    // The counter gives each call in a test its own file name, so a later file does not overwrite
    // one written before it.
    const auto path = dir.file("keys" + std::to_string(files++) + ".gguf");
    EXPECT_TRUE(b.write(path));
    // The two fields are no_alloc and the tensor context pointer: gguf reads the keys and the
    // tensor descriptions but loads no tensor data, which is all that key parsing needs.
    const gguf_init_params init = {true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), init);
    EXPECT_NE(ctx, nullptr);
    // Cleared after the file is written and opened, so the checks below see only what load_hparams
    // itself logged.
    log_lines().clear();
    const orlay_status s = load_hparams(ctx, hp);
    // The context is freed before the caller looks at hp, so load_hparams must have copied its
    // strings and arrays; a pointer into the context would dangle here.
    gguf_free(ctx);
    return s;
  }

  // Loads a whole file through the load hook.
  orlay_status load_file(const GgufBuilder& b, std::unique_ptr<ParakeetModel>& out) {
    const auto path = dir.file("model" + std::to_string(files++) + ".gguf");
    EXPECT_TRUE(b.write(path));
    // The loader is local and ends with this function, while the model goes on living in the
    // caller's pointer. Tests read weights and decode after the return, so a loaded model may not
    // lean on the loader.
    orlay::GgufLoader loader;
    EXPECT_EQ(loader.open(path.c_str()), ORLAY_OK);
    orlay_model_params mp;
    orlay_model_params_init(&mp);
    // Asks for the CPU backend, so the results don't depend on which accelerators the test machine
    // has.
    mp.backend_request = ORLAY_BACKEND_CPU;
    log_lines().clear();
    orlay_model* model = nullptr;
    const orlay_status s = load(loader, mp, &model);
    // A refused load leaves model null, and the cast keeps it null, so out ends up empty and a
    // test can check that nothing was handed over. If out held an earlier model, that one is
    // destroyed here, after the new load has finished; references into it are dead from then on.
    out.reset(static_cast<ParakeetModel*>(model));
    return s;
  }

  // gtest builds a new fixture object for each test, so the directory and the counter below start
  // afresh and file names cannot clash between tests.
  orlay_testing::TempDir dir;
  int files = 0;
};

// ---------------------------------------------------------------- keys

TEST_F(ParakeetTest, EachHeadReadsItsKeys) {
  // The expected values per head: kind is the parsed head_kind, max_symbols the limit per frame,
  // and durations the length of the TDT duration list, which stays empty for the two heads without
  // durations.
  struct Case {
    std::string head;
    int32_t kind;
    int32_t max_symbols;
    size_t durations;
  };
  for (const Case& c : {Case{"tdt", kHeadTdt, 10, 4}, Case{"rnnt", kHeadRnnt, 10, 0}, Case{"ctc", kHeadCtc, 0, 0}}) {
    SCOPED_TRACE(c.head);
    Fixture fx;
    fx.head = c.head;
    GgufBuilder b;
    fx.keys(b);
    // An RNN-T head keeps 10 whatever the file says; TDT reads the key.
    if (c.head != "ctc") b.u32("stt.parakeet.tdt.max_symbols", c.head == "tdt" ? 10 : 3);
    ParakeetHparams hp;
    ASSERT_EQ(read_keys(b, hp), ORLAY_OK) << all_lines();
    EXPECT_EQ(hp.head_kind, c.kind);
    EXPECT_EQ(hp.max_symbols, c.max_symbols);
    EXPECT_EQ(hp.tdt_durations.size(), c.durations);
    // No choices key: one pair of the two contexts, (-1, -1) when absent too.
    ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
    EXPECT_EQ(hp.att_context_size_choices[0], (ContextPair{-1, -1}));
    // A CTC head has no predictor, so its vocabulary size stays 0 instead of taking the
    // tokenizer's size.
    EXPECT_EQ(hp.pred_vocab, c.head == "ctc" ? 0 : fx.vocab());
    EXPECT_FALSE(hp.has_vad);
    EXPECT_FLOAT_EQ(hp.seg_scan_block_seconds, 120.0f);
    // Here -1 stands for an absent key. It cannot be mistaken for a real id, since ids are checked
    // against a range that starts at 0.
    EXPECT_EQ(hp.prompt_auto_id, -1);
  }
  // Present keys: contexts, choices as pairs, prompt dictionary, VAD.
  Fixture fx;
  GgufBuilder b;
  fx.keys(b);
  // These two must be set together with the choices below: the first pair of the list has to
  // repeat (left, right), here (70, 13), or the file is refused as inconsistent.
  b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
  // The pairs lie flat in one array: six integers are read two at a time as (70, 13), (70, 0) and
  // (70, 1). An odd or zero length is refused.
  b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 0, 70, 1});
  b.u32("stt.parakeet.prompt.num_prompts", 3).u32("stt.parakeet.prompt.hidden", 5);
  b.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "relu");
  b.str_array("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
  // Indices and the automatic id are checked against num_prompts, not against each other. With 3
  // prompts the valid range is 0 to 2, so the indices 0 and 2 pass, and so does the automatic id 1
  // although no locale maps to it.
  b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2}).u32("stt.parakeet.prompt.auto_id", 1);
  Fixture::vad_keys(b);
  b.f32("stt.parakeet.segmenter.max_segment_seconds", 120.0f);  // equal to the scan block: accepted
  ParakeetHparams hp;
  ASSERT_EQ(read_keys(b, hp), ORLAY_OK) << all_lines();
  EXPECT_EQ(hp.att_context_size_choices,
            (std::vector<ContextPair>{{70, 13}, {70, 0}, {70, 1}}));
  EXPECT_TRUE(hp.has_prompt);
  EXPECT_EQ(hp.prompt_indices, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(hp.prompt_auto_id, 1);
  EXPECT_TRUE(hp.has_vad);
  EXPECT_EQ(hp.vad_context_kernel, 3);
}

// One broken file per row: status 4 and exactly the one error line. An
// empty line means the file is accepted.
TEST_F(ParakeetTest, BrokenKeysAreRefusedWithTheirLine) {
  using Mutate = std::function<void(Fixture&, GgufBuilder&)>;
  // what names the row in failure output, mutate breaks an otherwise valid key set, and line is
  // the complete error text. A row whose line is empty expects the file to load.
  struct Row {
    const char* what;
    Mutate mutate;
    std::string line;
  };
  // Adapts a change that needs only the builder to the two-argument form of the table, for the
  // rows that keep the fixture's TDT head.
  const auto keys = [](std::function<void(GgufBuilder&)> f) { return [f](Fixture&, GgufBuilder& b) { f(b); }; };
  // The loop has already written the keys of the default TDT head when a row's change runs.
  // Setting fx.head alone would therefore do nothing to the file; the keys are written a second
  // time for the new head, and only then is the row's own change applied on top.
  const auto head = [](const char* h, std::function<void(GgufBuilder&)> f) {
    return [h, f](Fixture& fx, GgufBuilder& b) {
      fx.head = h;
      fx.keys(b);
      f(b);
    };
  };
  // A complete and valid prompt section: two prompts, two locales, indices 0 and 1 inside [0, 2).
  // The prompt rows call it first and then spoil one part, so the error must come from that part
  // alone.
  const auto prompt = [](GgufBuilder& b) {
    b.u32("stt.parakeet.prompt.num_prompts", 2).u32("stt.parakeet.prompt.hidden", 5);
    b.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "relu");
    b.str_array("stt.parakeet.prompt.dictionary.locales", {"en", "de"});
    b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 1});
  };
  // Both prefixes stop right after the opening quote; a row adds the key name, the closing quote
  // and the rest of the message. Missing and mistyped required keys share one text, while an
  // optional key can only fail by its type.
  const std::string req = "parakeet: required KV \"";
  const std::string opt = "parakeet: optional KV \"";
  // Rows rely on the order of the checks, because just one line may be logged. The window row has
  // an n_fft of 400, which is also no power of two, yet must report win_length 512 > 400; the row
  // for 400 itself sets win_length to 400, so the window check passes and the power-of-two check
  // is reached. The max_symbols row uses 0x80000000, which is 2147483648, one more than an int32
  // can hold, and gets the wrong-type message.
  const std::vector<Row> rows = {
      // Encoder geometry and contexts.
      {"n_layers missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.encoder.n_layers"); }),
       req + "stt.parakeet.encoder.n_layers\" missing or wrong type"},
      {"d_model as INT32", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.d_model", 8); }),
       req + "stt.parakeet.encoder.d_model\" missing or wrong type"},
      {"use_bias as a string", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.use_bias", "yes"); }),
       opt + "stt.parakeet.encoder.use_bias\" has wrong type"},
      {"left context as UINT32", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.att_context_left", 70); }),
       opt + "stt.parakeet.encoder.att_context_left\" has wrong type"},
      {"left context below -1", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.att_context_left", -2); }),
       "parakeet: att_context_left/right must be >= -1 (got -2, -1)"},
      {"choices of floats",
       keys([](GgufBuilder& b) { b.f32_array("stt.parakeet.encoder.att_context_size_choices", {1, 2}); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
      {"choices empty",
       keys([](GgufBuilder& b) { b.empty_array("stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
      {"choices odd",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, 4}); }),
       "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
      {"choices start elsewhere",
       keys([](GgufBuilder& b) {
         // Each pair is valid alone; what is refused is that the list starts with (70, 1) while
         // the two context keys say (70, 13).
         b.i32("stt.parakeet.encoder.att_context_left", 70).i32("stt.parakeet.encoder.att_context_right", 13);
         b.i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 1, 70, 13});
       }),
       "parakeet: att_context_size_choices[0] = (70, 1) but att_context_left/right = (70, 13); GGUF is inconsistent"},
      {"choice below -1",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_context_size_choices", {-1, -1, -3, 2}); }),
       "parakeet: att_context_size_choices[1] = (-3, 2) has a context below -1"},
      {"chunk menu as a string", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_chunk_left_choices", "70"); }),
       "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
      {"negative chunk menu entry",
       keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, -1}); }),
       "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices entry -1 is negative"},
      {"with_rc missing a menu",
       keys([](GgufBuilder& b) {
         // This style needs all three menus. Left and chunk get one entry each and right is left
         // out, which gives the counts 1/1/0 in the message.
         b.str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
         b.i32_array("stt.parakeet.encoder.att_chunk_left_choices", {70});
         b.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2});
       }),
       "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
       "arrays in the GGUF; got 1/1/0 entries"},
      {"style in capitals", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.att_context_style", "Regular"); }),
       "parakeet: unsupported att_context_style \"Regular\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
      {"conv context below -1", keys([](GgufBuilder& b) { b.i32("stt.parakeet.encoder.conv_context_right", -5); }),
       "parakeet: conv_context_left/right must be >= -1 (got -1, -5)"},
      {"conv norm", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.conv_norm_type", "group_norm"); }),
       "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
      {"streaming integer as UINT32",
       keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9); }),
       opt + "stt.parakeet.encoder.streaming.pre_encode_cache_size\" has wrong type"},
      // Head.
      {"head kind", keys([](GgufBuilder& b) { b.str("stt.parakeet.head_kind", "ctc2"); }),
       "parakeet: unsupported head_kind \"ctc2\" (allowed: tdt, rnnt, ctc)"},
      {"predictor vocab missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.predictor.vocab"); }),
       req + "stt.parakeet.predictor.vocab\" missing or wrong type"},
      {"joint activation missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.joint.activation"); }),
       req + "stt.parakeet.joint.activation\" missing or wrong type"},
      {"durations missing", keys([](GgufBuilder& b) { b.remove("stt.parakeet.tdt.durations"); }),
       "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
      {"max_symbols as INT32", keys([](GgufBuilder& b) { b.i32("stt.parakeet.tdt.max_symbols", 10); }),
       opt + "stt.parakeet.tdt.max_symbols\" has wrong type"},
      // Front-end keys.
      {"f_max missing", keys([](GgufBuilder& b) { b.remove("stt.frontend.f_max"); }),
       req + "stt.frontend.f_max\" missing or wrong type"},
      {"hop as INT32", keys([](GgufBuilder& b) { b.i32("stt.frontend.hop_length", 160); }),
       req + "stt.frontend.hop_length\" missing or wrong type"},
      // Prompt.
      {"prompt without locales",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.remove("stt.parakeet.prompt.dictionary.locales");
       }),
       "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
      {"prompt lengths differ",
       keys([&](GgufBuilder& b) {
         prompt(b);
         // Written after the valid section, so it replaces the two indices by one and leaves 2
         // locales against 1 index.
         b.i32_array("stt.parakeet.prompt.dictionary.indices", {0});
       }),
       "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"},
      {"prompt activation",
       keys([&](GgufBuilder& b) {
         prompt(b);
         b.str("stt.parakeet.prompt.activation", "gelu");
       }),
       "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
      {"prompt index",
       keys([&](GgufBuilder& b) {
         prompt(b);
         // With two prompts the range is half open, so 2 is the first value outside it while 0
         // still passes.
         b.i32_array("stt.parakeet.prompt.dictionary.indices", {0, 2});
       }),
       "parakeet: prompt dictionary index 2 out of range [0, 2)"},
      {"prompt auto id",
       keys([&](GgufBuilder& b) {
         prompt(b);
         // The automatic id is held to the same range as the dictionary indices: 5 is not below
         // the 2 prompts.
         b.u32("stt.parakeet.prompt.auto_id", 5);
       }),
       "parakeet: prompt.auto_id 5 out of range [0, 2)"},
      {"no prompt: nothing else needed", keys([](GgufBuilder& b) { b.u32("stt.parakeet.prompt.num_prompts", 0); }), ""},
      // Masking, budget, VAD and segmenter.
      {"length masking", keys([](GgufBuilder& b) { b.str("stt.parakeet.encoder.length_masking", "full"); }),
       "parakeet: unsupported encoder.length_masking \"full\""},
      {"symbol budget", keys([](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "shared"); }),
       "parakeet: unsupported tdt.symbol_budget \"shared\""},
      {"vad kernel 4",
       keys([](GgufBuilder& b) {
         // The valid VAD keys come first and the kernel is replaced after them. The message prints
         // activation, hidden size and kernel together, so the 4 of the hidden size comes from the
         // fixture and only the kernel's 4 is the broken value; the next row shows that 3 loads.
         Fixture::vad_keys(b);
         b.u32("stt.parakeet.vad.context_kernel", 4);
       }),
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 4)"},
      {"vad kernel 3", keys([](GgufBuilder& b) { Fixture::vad_keys(b); }), ""},
      {"segment range empty",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         // The maximum no longer leaves a usable range above the minimum of the VAD keys. This is
         // caught by the combined VAD and segmenter check, so the message is the one of the kernel
         // row although the kernel printed in it is a valid 3.
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 1.0f);
       }),
       "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
      {"threshold above 1",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.vad.speech_threshold", 1.5f);
       }),
       "parakeet: vad.speech_threshold 1.5 is outside [0, 1]"},
      {"max segment 0",
       keys([](GgufBuilder& b) {
         // The minimum is lowered to -1 together with the maximum of 0. The range then stays
         // non-empty, the combined check lets it through, and the later check that the maximum is
         // above 0 gets to answer.
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 0.0f);
         b.f32("stt.parakeet.segmenter.min_segment_seconds", -1.0f);
       }),
       "parakeet: segmenter.max_segment_seconds must be > 0 (got 0)"},
      {"min pause 0",
       keys([](GgufBuilder& b) {
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.min_pause_seconds", 0.0f);
       }),
       "parakeet: segmenter.min_pause_seconds must be > 0 (got 0)"},
      {"scan block below the last block",
       keys([](GgufBuilder& b) {
         // Minimum 0.1, maximum 0.2 and scan block 0.25 are in rising order, so the comparisons
         // between them hold. What remains wrong is that a block of 0.25 s is shorter than the 0.5
         // s that the last scan block is given.
         Fixture::vad_keys(b);
         b.f32("stt.parakeet.segmenter.scan_block_seconds", 0.25f);
         b.f32("stt.parakeet.segmenter.max_segment_seconds", 0.2f);
         b.f32("stt.parakeet.segmenter.min_segment_seconds", 0.1f);
       }),
       "parakeet: segmenter.scan_block_seconds 0.25 is shorter than the 0.5 s last block"},
      {"VAD with chunked attention",
       keys([](GgufBuilder& b) {
         // The VAD keys are valid by themselves; the conflict is with the attention style, which
         // must be regular for a model with this head.
         Fixture::vad_keys(b);
         b.str("stt.parakeet.encoder.att_context_style", "chunked_limited");
       }),
       "parakeet: kestrel masking / VAD head require regular attention"},
      {"global budget on RNN-T", head("rnnt", [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "global"); }),
       "parakeet: tdt.symbol_budget=global requires a TDT head"},
      {"per-frame budget on CTC", head("ctc", [](GgufBuilder& b) { b.str("stt.parakeet.tdt.symbol_budget", "per_frame"); }),
       ""},
      // Speaker kernels.
      {"speaker kernel type",
       keys([](GgufBuilder& b) {
         // Layer 0 is the one supported place for the kernels, so the layer list passes and the
         // type is what gets refused.
         b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {0});
         b.str("stt.parakeet.encoder.spk_kernel_type", "conv");
       }),
       "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
      {"speaker kernel layer",
       keys([](GgufBuilder& b) {
         // The list is checked entry by entry: 0 is accepted and 2 is the one named in the
         // message.
         b.i32_array("stt.parakeet.encoder.spk_kernel_layers", {0, 2});
         b.str("stt.parakeet.encoder.spk_kernel_type", "ff");
       }),
       "parakeet: spk_kernel_layers entry 2 unsupported (only layer-0 injection implemented)"},
      // Encoder and head values.
      {"heads do not divide", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_heads", 3); }),
       "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
      {"conv kernel 0", keys([](GgufBuilder& b) { b.u32("stt.parakeet.encoder.conv_kernel", 0); }),
       "parakeet: encoder hparams must be positive"},
      {"predictor vocab 1", keys([](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 1); }),
       "parakeet: predictor hparams must be positive"},
      {"predictor vocab 2", keys([](GgufBuilder& b) { b.u32("stt.parakeet.predictor.vocab", 2); }), ""},
      {"joint activation", keys([](GgufBuilder& b) { b.str("stt.parakeet.joint.activation", "gelu"); }),
       "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
      {"durations shorter", keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.tdt.durations", {0, 1, 2}); }),
       "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (4)"},
      {"negative duration", keys([](GgufBuilder& b) { b.i32_array("stt.parakeet.tdt.durations", {0, 1, -1, 2}); }),
       "parakeet: stt.parakeet.tdt.durations contains negative value -1"},
      {"per-frame TDT without symbols", keys([](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 0); }), ""},
      {"global TDT without symbols",
       keys([](GgufBuilder& b) {
         // A limit of 0 is accepted for the per-frame budget and for the global one. What it means
         // is settled in the decoders: a global budget of 0 decodes nothing, a per-frame 0 leaves
         // the iteration cap as the bound.
         b.u32("stt.parakeet.tdt.max_symbols", 0);
         b.str("stt.parakeet.tdt.symbol_budget", "global");
       }),
       ""},
      {"max_symbols past the i32 range", keys([](GgufBuilder& b) { b.u32("stt.parakeet.tdt.max_symbols", 0x80000000u); }),
       opt + "stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"RNN-T with durations", head("rnnt", [](GgufBuilder& b) { b.u32("stt.parakeet.joint.num_extra_outputs", 2); }),
       "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
      {"CTC without predictor keys", head("ctc", [](GgufBuilder&) {}), ""},
      // Front-end values.
      {"window longer than the FFT",
       keys([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400).u32("stt.frontend.win_length", 512); }),
       "parakeet: frontend win_length (512) > n_fft (400)"},
      {"empty mel band", keys([](GgufBuilder& b) { b.f32("stt.frontend.f_min", 8000.0f); }),
       "parakeet: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {"negative dither", keys([](GgufBuilder& b) { b.f32("stt.frontend.dither", -0.5f); }),
       "parakeet: frontend dither must be >= 0 (got -0.500000)"},
      {"front-end type", keys([](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); }),
       "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"window kind", keys([](GgufBuilder& b) { b.str("stt.frontend.window", "hamming"); }),
       "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
      {"normalisation", keys([](GgufBuilder& b) { b.str("stt.frontend.normalize", "global"); }),
       "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
      {"FFT 400, last of all",
       keys([](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 400).u32("stt.frontend.win_length", 400); }),
       "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
  };
  // Each row gets a fresh fixture and builder, so no change carries over. The valid keys are
  // written before the row's change, since the change works by replacing or removing them.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture fx;
    GgufBuilder b;
    fx.keys(b);
    row.mutate(fx, b);
    ParakeetHparams hp;
    const orlay_status s = read_keys(b, hp);
    // Accepted rows stop here; they check the status but not the log.
    if (row.line.empty()) {
      EXPECT_EQ(s, ORLAY_OK) << all_lines();
      continue;
    }
    EXPECT_EQ(s, ORLAY_ERR_GGUF_LOAD);
    // Compares the full list of error lines, so the parser has to stop at the first fault: a
    // second message would fail the row just as a different text would.
    EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{row.line}) << all_lines();
  }
  // A null context must be refused before anything is read. The temporary hparams object lives
  // until the end of the full expression, so the reference passed in is valid during the call.
  EXPECT_EQ(load_hparams(nullptr, *std::make_unique<ParakeetHparams>()), ORLAY_ERR_INVALID_ARGUMENT);
}

// ---------------------------------------------------------------- tensors

TEST(ParakeetCatalogue, FrequencyWidthAfterSubsampling) {
  // The expected widths fit three halvings that differ in rounding. Regular attention goes 80, 40,
  // 20, 10 and 128, 64, 32, 16; chunked_limited adds one after each halving, 80, 41, 21, 11 and
  // 128, 65, 33, 17. The style with right context follows the regular rule. The catalogue uses
  // this width for the size of the encoder's input projection.
  struct Case {
    int32_t mels;
    int32_t style;
    int32_t width;
  };
  for (const Case& c : {Case{80, kStyleChunkedLimited, 11}, Case{80, kStyleRegular, 10},
                        Case{80, kStyleChunkedLimitedWithRc, 10}, Case{128, kStyleRegular, 16},
                        Case{128, kStyleChunkedLimited, 17}, Case{16, kStyleRegular, 2}}) {
    ParakeetHparams hp;
    hp.fe_num_mels = c.mels;
    hp.att_context_style = c.style;
    EXPECT_EQ(subsampled_mel_width(hp), c.width) << c.mels << " mels, style " << c.style;
  }
}


// ---------------------------------------------------------------- load

std::vector<float> values_of(const ggml_tensor* t) {
  std::vector<float> v;
  // A failed read is recorded as a test failure but does not stop the caller, which then works on
  // whatever the vector holds.
  EXPECT_TRUE(read_tensor_to_f32(t, v));
  return v;
}

// Adds the weights that vad_keys announces, with d as the encoder width. The 4 is the hidden size
// and the 3 the context kernel of those keys, so keys and tensors have to be changed together.
// Extents are in ggml order, fastest first: kernel, inputs, outputs.
void vad_tensors(GgufBuilder& b, int64_t d) {
  b.tensor("vad.proj.weight", GGML_TYPE_F32, {1, d, 4}).tensor("vad.proj.bias", GGML_TYPE_F32, {4});
  b.tensor("vad.ctx.weight", GGML_TYPE_F32, {3, 4, 4}).tensor("vad.ctx.bias", GGML_TYPE_F32, {4});
  b.tensor("vad.out.weight", GGML_TYPE_F32, {1, 4, 1}).tensor("vad.out.bias", GGML_TYPE_F32, {1});
}

// Loads one small model per head and checks what the load derives from it. The fixture's
// vocabulary is 9 with the blank, so TDT, which adds 4 duration outputs, has a joint of 13
// outputs, RNN-T has 9, and a CTC head has 9 classes and neither predictor nor joint.
TEST_F(ParakeetTest, EveryHeadLoads) {
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    Fixture fx;
    fx.head = head;
    GgufBuilder b;
    fx.fill(b);
    std::unique_ptr<ParakeetModel> m;
    ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
    EXPECT_EQ(m->variant, "tdt-0.6b-v2");
    EXPECT_EQ(m->descriptor, &descriptor);
    EXPECT_EQ(m->caps.timestamps, ORLAY_TIMESTAMPS_TOKEN);
    EXPECT_EQ(m->caps.sample_rate, 16000);
    // Bit 3 is set for all three heads. A model with a VAD head has bit 2 as well, which a later
    // test checks.
    EXPECT_EQ(m->features, uint64_t{1} << 3);
    // One encoder frame covers 8 mel frames of 160 samples, 1280 samples at 16000 Hz, which is 80
    // ms. Token times are multiples of this step.
    EXPECT_DOUBLE_EQ(m->frame_ms, 80.0);
    const ParakeetDecoder& d = m->decoder;
    EXPECT_EQ(d.blank_id, fx.vocab() - 1);  // the blank is the last class
    if (fx.ctc()) {
      EXPECT_EQ(m->hparams.n_classes, fx.vocab());
      EXPECT_EQ(d.ctc_blank, fx.vocab() - 1);
      EXPECT_EQ(d.ctc_w.size(), static_cast<size_t>(fx.vocab() * fx.d_model));
      EXPECT_FALSE(d.predictor.ready);
      EXPECT_FALSE(d.joint.ready);
      EXPECT_EQ(d.max_symbols, 0);
    } else {
      EXPECT_EQ(m->hparams.n_classes, 0);
      EXPECT_TRUE(d.ctc_w.empty());
      EXPECT_TRUE(d.predictor.ready);
      EXPECT_TRUE(d.joint.ready);
      EXPECT_EQ(d.predictor.layers.size(), 2u);
      // Token classes and durations share one output row, tokens first. The decoders split it at
      // the vocabulary size, so its width must be the sum of the two.
      EXPECT_EQ(d.joint.n_out, fx.vocab() + fx.extra());
      EXPECT_EQ(d.durations, fx.head == "tdt" ? fx.durations : std::vector<int32_t>{});
      // Uploaded: the host copies are gone. The joint's per-call rows stay
      // on the host, F32 as the file holds them.
      EXPECT_TRUE(d.joint.enc_w.empty());
      EXPECT_TRUE(d.predictor.layers[0].wx.empty());
      // The output weight is a matrix of joint outputs by joint hidden size. It stays filled after
      // the upload, unlike enc_w, because the joint reads it on the host in every call.
      EXPECT_EQ(d.joint.out_w.size(), static_cast<size_t>((fx.vocab() + fx.extra()) * fx.joint_hidden));
      EXPECT_TRUE(d.joint.out_w16.empty());
    }
    // BatchNorm folded into slots 31 and 32; the statistics stay bound.
    EXPECT_NE(m->weights.layers[0].t[L::kBnScale], nullptr);
    EXPECT_NE(m->weights.layers[0].t[L::kBnVar], nullptr);
    EXPECT_EQ(m->weights.layers[0].t[L::kQB], nullptr);  // use_bias off
    // Declared after the model, so it is destroyed before it at the end of the loop body: a
    // session has to go before the model it was opened on.
    std::unique_ptr<orlay_session> s;
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 3;
    orlay_session* raw = nullptr;
    ASSERT_EQ(init_context(m.get(), sp, &raw), ORLAY_OK);
    s.reset(raw);
    EXPECT_EQ(s->n_threads, 3);
    // -1 says that no token has been emitted yet, the same starting value the streaming tests pass
    // for the last token.
    EXPECT_EQ(static_cast<ParakeetSession*>(raw)->stream_last_token, -1);
  }
}

// Two loads are compared: a batch-norm model with F16 pointwise weights, where the loader has to
// compute new tensors, and a layer-norm model with F32 weights, where it must leave those slots
// empty.
TEST_F(ParakeetTest, LoadTransformsTheWeights) {
  // Fold of gamma 1, beta 0, mean 0, var 1: scale 1/sqrt(1.00001), shift 0.
  Fixture fx;
  fx.values = {{"enc.blocks.0.conv.bn.weight", std::vector<float>(8, 1.0f)},
               {"enc.blocks.0.conv.bn.bias", std::vector<float>(8, 0.0f)},
               {"enc.blocks.0.conv.bn.running_mean", std::vector<float>(8, 0.0f)},
               {"enc.blocks.0.conv.bn.running_var", std::vector<float>(8, 1.0f)}};
  // The half-precision type is what triggers the promotion checked below; with F32 weights no
  // extra buffer is made.
  fx.pointwise_type = GGML_TYPE_F16;
  fx.use_bias = true;
  GgufBuilder b;
  fx.fill(b);
  std::unique_ptr<ParakeetModel> m;
  ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
  const L& layer = m->weights.layers[0];
  for (const float v : values_of(layer.t[L::kBnScale])) EXPECT_FLOAT_EQ(v, static_cast<float>(1.0 / std::sqrt(1.00001)));
  for (const float v : values_of(layer.t[L::kBnShift])) EXPECT_EQ(v, 0.0f);
  // F16 pointwise weights became F32 copies of the same values.
  for (const L::Slot slot : {L::kPw1W, L::kPw2W}) {
    ASSERT_NE(layer.t[slot], nullptr);
    EXPECT_EQ(layer.t[slot]->type, GGML_TYPE_F32);
  }
  EXPECT_NE(m->promoted.buffer, nullptr);
  const std::vector<float> pw1 = values_of(layer.t[L::kPw1W]);
  const std::vector<float>& made = b.values_of("enc.blocks.0.conv.pointwise1.weight");
  ASSERT_EQ(pw1.size(), made.size());
  // F16 keeps 11 significant bits, so rounding changes a value by at most about 0.0005 of its
  // size. The relative bound of 0.001 leaves room for that, and the small absolute term covers
  // values near zero.
  for (size_t i = 0; i < made.size(); ++i) EXPECT_NEAR(pw1[i], made[i], 1e-3f * std::fabs(made[i]) + 1e-6f);
  EXPECT_NE(layer.t[L::kQB], nullptr);  // use_bias on

  // A layer-norm model: no fold, no statistics; F32 pointwise: no promotion.
  Fixture ln;
  ln.layer_norm = true;
  GgufBuilder lb;
  ln.fill(lb);
  // Loading into the same pointer destroys the first model, and with it the weights that the
  // reference layer points into. The checks below go through m again for that reason; layer must
  // not be used after this line.
  ASSERT_EQ(load_file(lb, m), ORLAY_OK) << all_lines();
  EXPECT_EQ(m->hparams.conv_norm_type, kConvLayerNorm);
  EXPECT_EQ(m->weights.layers[0].t[L::kBnScale], nullptr);
  EXPECT_EQ(m->weights.layers[0].t[L::kBnShift], nullptr);
  EXPECT_EQ(m->weights.layers[0].t[L::kBnMean], nullptr);
  // The layer-norm weight is bound in the slot that otherwise holds the batch-norm weight, so this
  // slot is filled in both kinds of model and only the statistics and the folded pair tell them
  // apart.
  EXPECT_NE(m->weights.layers[0].t[L::kBnW], nullptr);
  EXPECT_EQ(m->promoted.buffer, nullptr);
}

// Streaming needs an RNN-T head and a chunked attention style; with chunked_limited the left
// context must also be finite, so (70, 13) qualifies and (-1, 13) does not. The last two rows show
// that the file's own capability key cannot switch it on for a regular model.
TEST_F(ParakeetTest, OnlyStreamingRnntModelsAdvertiseStreaming) {
  struct Case {
    const char* head;
    const char* style;
    int32_t left, right;
    bool capability_key;
    uint8_t streaming;
  };
  for (const Case& c : {Case{"rnnt", "chunked_limited", 70, 13, false, 1}, Case{"rnnt", "chunked_limited", -1, 13, false, 0},
                        Case{"rnnt", "chunked_limited_with_rc", -1, -1, false, 1},
                        Case{"tdt", "chunked_limited", 70, 13, false, 0}, Case{"ctc", "chunked_limited", 70, 13, false, 0},
                        Case{"rnnt", "regular", -1, -1, true, 0}, Case{"tdt", "regular", -1, -1, true, 0}}) {
    SCOPED_TRACE(std::string(c.head) + " " + c.style + " " + std::to_string(c.left));
    Fixture fx;
    fx.head = c.head;
    fx.style = c.style;
    GgufBuilder b;
    fx.fill(b);
    // Written after fill, so they replace the contexts of the fixture.
    b.i32("stt.parakeet.encoder.att_context_left", c.left).i32("stt.parakeet.encoder.att_context_right", c.right);
    if (std::string(c.style) == "chunked_limited_with_rc") {
      // The style with right context is refused without its three menus, so each gets a single
      // entry. Leaving one out would make the load fail before the capability is worked out.
      for (const char* k : {"left", "chunk", "right"}) {
        b.i32_array(std::string("stt.parakeet.encoder.att_chunk_") + k + "_choices", {1});
      }
    }
    if (c.capability_key) b.boolean("stt.capability.streaming", true);
    std::unique_ptr<ParakeetModel> m;
    ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
    EXPECT_EQ(m->caps.streaming, c.streaming);
  }
}

// One broken or unusual file per row: the load's status and its one line.
TEST_F(ParakeetTest, TensorCatalogueAndLoadRefusals) {
  // A row can act at two moments. change edits the fixture before the file is made, so keys and
  // tensors follow it together; after edits the finished builder, so a key can contradict the
  // tensors or the tokenizer.
  struct Row {
    const char* what;
    std::function<void(Fixture&)> change;
    std::function<void(GgufBuilder&)> after;
    orlay_status status;
    std::string line;
  };
  const auto none = [](GgufBuilder&) {};
  const std::vector<Row> rows = {
      {"subsampling by 4", [](Fixture&) {},
       [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.subsampling_factor", 4); }, ORLAY_ERR_GGUF_LOAD,
       "parakeet: the encoder runs subsampling_factor 8 over a multiple of 8 mels (the file has 4 and 16)"},
      {"20 mels", [](Fixture& f) { f.num_mels = 20; }, none, ORLAY_ERR_GGUF_LOAD,
       "parakeet: the encoder runs subsampling_factor 8 over a multiple of 8 mels (the file has 8 and 20)"},
      {"running variance missing", [](Fixture& f) { f.missing.insert("enc.blocks.0.conv.bn.running_var"); }, none,
       ORLAY_ERR_GGUF_LOAD, "parakeet: missing tensor \"enc.blocks.0.conv.bn.running_var\""},
      {"layer norm needs no statistics",
       [](Fixture& f) {
         // Layer norm keeps no running statistics, so the tensor whose absence is fatal in the row
         // above may be missing here.
         f.layer_norm = true;
         f.missing.insert("enc.blocks.0.conv.bn.running_var");
       },
       none, ORLAY_OK, ""},
      {"CTC head of one class",
       [](Fixture& f) {
         f.head = "ctc";
         // The last extent is the class count, blank included. One class would be the blank alone,
         // with nothing to emit.
         f.overrides["head.ctc.weight"] = {GGML_TYPE_F32, {1, 8, 1}};
       },
       none, ORLAY_ERR_GGUF_LOAD, "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
      {"CTC head missing", [](Fixture& f) {
         f.head = "ctc";
         f.missing.insert("head.ctc.weight");
       },
       none, ORLAY_ERR_GGUF_LOAD, "parakeet: missing tensor \"head.ctc.weight\""},
      {"pointwise weight stored 2-D", [](Fixture& f) { f.overrides["enc.blocks.0.conv.pointwise1.weight"] = {GGML_TYPE_F32, {8, 16}}; },
       none, ORLAY_ERR_GGUF_LOAD,
       "parakeet: tensor \"enc.blocks.0.conv.pointwise1.weight\" shape mismatch: expected ne[0]=1, got 8"},
      {"position bias transposed", [](Fixture& f) { f.overrides["enc.blocks.0.attn.pos_bias_u"] = {GGML_TYPE_F32, {2, 4}}; },
       none, ORLAY_ERR_GGUF_LOAD,
       "parakeet: tensor \"enc.blocks.0.attn.pos_bias_u\" shape mismatch: expected ne[0]=4, got 2"},
      {"trailing extent of 1", [](Fixture& f) { f.overrides["joint.enc.bias"] = {GGML_TYPE_F32, {10, 1}}; }, none, ORLAY_OK,
       ""},
      {"rank too high", [](Fixture& f) { f.overrides["joint.enc.bias"] = {GGML_TYPE_F32, {10, 2}}; }, none,
       ORLAY_ERR_GGUF_LOAD, "parakeet: tensor \"joint.enc.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"vector of F16",
       [](Fixture& f) { f.overrides["joint.out.bias"] = {GGML_TYPE_F16, {13}}; }, none, ORLAY_ERR_GGUF_LOAD,
       "parakeet: tensor \"joint.out.bias\" type mismatch: expected one of {f32}, got f16"},
      {"TDT model without any CTC tensor", [](Fixture&) {}, none, ORLAY_OK, ""},
      {"CTC model without predictor or joint", [](Fixture& f) { f.head = "ctc"; }, none, ORLAY_OK, ""},
      {"chunked 80 mels: C*11",
       [](Fixture& f) {
         // The chunked style turns 80 mels into a width of 11, and with the fixture's 4 channels
         // the projection takes 4 x 11 = 44 inputs. The fixture makes the tensor to fit, so this
         // row loads.
         f.style = "chunked_limited";
         f.num_mels = 80;
       },
       none, ORLAY_OK, ""},
      {"chunked 80 mels with the regular width",
       [](Fixture& f) {
         // The same model with a projection of 4 x 10 = 40 inputs, the width that regular
         // attention would give. The catalogue must ask for 44 and name the first extent.
         f.style = "chunked_limited";
         f.num_mels = 80;
         f.overrides["enc.pre_encode.out.weight"] = {GGML_TYPE_F32, {40, 8}};
       },
       none, ORLAY_ERR_GGUF_LOAD,
       "parakeet: tensor \"enc.pre_encode.out.weight\" shape mismatch: expected ne[0]=44, got 40"},
      {"VAD head bound", [](Fixture&) {},
       [](GgufBuilder& b) {
         Fixture::vad_keys(b);
         // Keys and tensors are both added; 8 is the fixture's encoder width.
         vad_tensors(b, 8);
       },
       ORLAY_OK, ""},
      {"tokenizer smaller than the head",
       [](Fixture&) {},
       [](GgufBuilder& b) { b.str_array("tokenizer.ggml.tokens", {"a", "b", "c", "d", "e"}); }, ORLAY_ERR_GGUF_LOAD,
       "parakeet: the head emits 8 token classes but the tokenizer holds 5 tokens"},
      {"CTC head larger than the tokenizer",
       [](Fixture& f) {
         // Weight and bias are both widened to 12 classes, so they agree with each other. Without
         // the blank that leaves 11 token classes for a tokenizer of 8, and an id from 8 to 10
         // would have no text.
         f.head = "ctc";
         f.overrides["head.ctc.weight"] = {GGML_TYPE_F32, {1, 8, 12}};
         f.overrides["head.ctc.bias"] = {GGML_TYPE_F32, {12}};
       },
       none, ORLAY_ERR_GGUF_LOAD, "parakeet: the head emits 11 token classes but the tokenizer holds 8 tokens"},
      {"embedded diarizer", [](Fixture&) {},
       [](GgufBuilder& b) { b.boolean("stt.parakeet.diarizer.embedded", true); }, ORLAY_ERR_GGUF_LOAD,
       "sortformer: missing KV stt.sortformer.max_speakers"},
      {"diarizer switched off", [](Fixture&) {},
       [](GgufBuilder& b) { b.boolean("stt.parakeet.diarizer.embedded", false); }, ORLAY_OK, ""},
      {"diarizer switch as a string", [](Fixture&) {},
       [](GgufBuilder& b) { b.str("stt.parakeet.diarizer.embedded", "true"); }, ORLAY_ERR_GGUF_LOAD,
       "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
      {"diarizer prefix as a number", [](Fixture&) {},
       [](GgufBuilder& b) { b.u32("stt.parakeet.diarizer.tensor_prefix", 1); }, ORLAY_ERR_GGUF_LOAD,
       "parakeet: optional KV \"stt.parakeet.diarizer.tensor_prefix\" has wrong type"},
      {"encoder deeper than the engine's limit", [](Fixture&) {},
       [](GgufBuilder& b) { b.u32("stt.parakeet.encoder.n_layers", 100000); }, ORLAY_ERR_GGUF_LOAD,
       "parakeet: stt.parakeet.encoder.n_layers (100000) exceeds the engine's limit of 128"},
  };
  // The order is fixed by what a row may touch: change the fixture, fill the builder from it, then
  // edit the builder.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture fx;
    row.change(fx);
    GgufBuilder b;
    fx.fill(b);
    row.after(b);
    std::unique_ptr<ParakeetModel> m;
    EXPECT_EQ(load_file(b, m), row.status) << all_lines();
    if (row.status == ORLAY_OK) {
      EXPECT_NE(m, nullptr);
      EXPECT_TRUE(lines_at(ORLAY_LOG_ERROR).empty()) << all_lines();
    } else {
      // A refused load must hand over no model, not a half-loaded one, and must log its single
      // line.
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{row.line}) << all_lines();
    }
  }
}

// Three small checks: the feature bit of the VAD head, the refusal of a foreign model, and the
// release hook of a session.
TEST_F(ParakeetTest, VadModelSetsItsFeatureAndOtherModelsOpenNoSession) {
  Fixture fx;
  GgufBuilder b;
  fx.fill(b);
  Fixture::vad_keys(b);
  vad_tensors(b, 8);
  std::unique_ptr<ParakeetModel> m;
  ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
  EXPECT_EQ(m->features, (uint64_t{1} << 3) | (uint64_t{1} << 2));
  EXPECT_NE(m->weights.vad_out_b, nullptr);
  // A model of another family.
  orlay_model other;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  orlay_session* s = nullptr;
  EXPECT_EQ(init_context(&other, sp, &s), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  // on_release forgets the encoder output of the freed compute context.
  ParakeetSession session;
  // The tensor only serves as a non-null address. Once the compute context is freed such a pointer
  // would dangle, so on_release has to null it.
  ggml_tensor dummy{};
  session.enc_out = &dummy;
  session.on_release();
  EXPECT_EQ(session.enc_out, nullptr);
}


// Every host copy of the head is checked before the decoders read it
// unchecked: a copy of the wrong size, or a type ggml cannot convert, is 4.
TEST_F(ParakeetTest, DecoderHostCopiesAreChecked) {
  Fixture fx;
  GgufBuilder b;
  fx.fill(b);
  std::unique_ptr<ParakeetModel> m;
  ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
  // slot is a pointer to a member of the weights, so one loop can swap a different tensor in each
  // row. n is the element count: the joint's hidden size is 10, joint.pred.weight holds 10 x 6 =
  // 60 values and the embedding 9 x 6 = 54. The integer row has the right count of 54, so its type
  // alone is refused.
  struct Row {
    const char* what;
    ggml_tensor* ParakeetWeights::*slot;
    ggml_type type;
    int64_t n;
    std::string line;
  };
  for (const Row& row : {Row{"joint.enc.bias short", &ParakeetWeights::joint_enc_b, GGML_TYPE_F32, 9,
                             "parakeet decoder: joint.enc.bias size 9 != expected 10"},
                         Row{"joint.pred.weight short", &ParakeetWeights::joint_pred_w, GGML_TYPE_F32, 59,
                             "parakeet decoder: joint.pred.weight size 59 != expected 60"},
                         Row{"embedding of integers", &ParakeetWeights::pred_embed, GGML_TYPE_I32, 54,
                             "parakeet decoder: tensor \"bad\" type i32 has no to_float"},
                         Row{"embedding short", &ParakeetWeights::pred_embed, GGML_TYPE_F32, 53,
                             "parakeet decoder: pred.embed.weight size 53 != pred_vocab*pred_hidden 54"}}) {
    SCOPED_TRACE(row.what);
    // Owns the memory of the bad tensor and must live until load_decoder has returned, which it
    // does as a local of the loop body.
    HeadBuffer buffer;
    ggml_context* ctx = buffer.begin(1);
    ASSERT_NE(ctx, nullptr);
    ggml_tensor* bad = ggml_new_tensor_1d(ctx, row.type, row.n);
    ggml_set_name(bad, "bad");
    ASSERT_TRUE(buffer.allocate());
    // A copy of the weight table: replacing a pointer in it leaves the loaded model as it was, so
    // the next row starts from good weights again.
    ParakeetWeights w = m->weights;
    w.*row.slot = bad;
    ParakeetDecoder d;
    log_lines().clear();
    EXPECT_EQ(load_decoder(w, m->hparams, d), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{row.line}) << all_lines();
  }
  // A tensor without data is refused, not read.
  ggml_init_params init = {ggml_tensor_overhead(), nullptr, true};
  ggml_context* meta = ggml_init(init);
  ggml_tensor* unallocated = ggml_new_tensor_1d(meta, GGML_TYPE_F32, 4);
  std::vector<float> out;
  EXPECT_FALSE(read_tensor_to_f32(unallocated, out));
  EXPECT_FALSE(read_tensor_to_f32(nullptr, out));
  ggml_free(meta);
}

// ---------------------------------------------------------------- decoders

TEST(ParakeetGreedy, ArgmaxAndConfidence) {
  // Index 1 and index 2 share the maximum 3, and the first one must win. A length of 1 leaves only
  // index 0, which shows that the length is respected.
  const std::vector<float> ties = {1, 3, 3, 2};
  EXPECT_EQ(argmax_first(ties.data(), 4), 1);
  EXPECT_EQ(argmax_first(ties.data(), 1), 0);
  const std::vector<float> negative = {-2, -1, -3};
  EXPECT_EQ(argmax_first(negative.data(), 3), 1);
  struct Case {
    std::vector<float> logits;
    double want;
  };
  // Confidence is 1 minus the entropy of the softmax divided by the log of the class count. Logits
  // 0 and ln 3 give probabilities 0.25 and 0.75, an entropy of about 0.5623, and 1 - 0.5623 /
  // 0.6931 = 0.1887. Equal logits give 0. A single logit has entropy 0 and log 1 = 0, so it needs
  // the fixed answer 1.
  const double h = -(0.25 * std::log(0.25) + 0.75 * std::log(0.75));
  for (const Case& c : {Case{{0.0f, 0.0f, 0.0f, 0.0f}, 0.0}, Case{{5.0f}, 1.0},
                        Case{{0.0f, static_cast<float>(std::log(3.0))}, 1.0 - h / std::log(2.0)},
                        Case{{100.0f, 0.0f, 0.0f}, 1.0}}) {
    EXPECT_NEAR(entropy_confidence(c.logits.data(), static_cast<int32_t>(c.logits.size())), c.want, 2e-6)
        << c.logits.size() << " logits";
  }
}

// A transducer head whose joint hands the encoder frame through: logits =
// ReLU(frame) (joint.enc and joint.out the identity, the predictor's half
// zero), so each frame says its token and its duration.
struct PassThroughHead {
  // Builds a decoder without a file. The joint's hidden size equals its input and output size so
  // that both matrices can be the identity; for TDT with 5 tokens and 4 durations that size is 9.
  // The durations are counted here before they are moved into the decoder further down.
  PassThroughHead(int32_t kind, int32_t vocab, std::vector<int32_t> durations, int32_t max_symbols, bool global) {
    d.head_kind = kind;
    const int32_t n_out = vocab + static_cast<int32_t>(durations.size());
    PredictorRuntime& p = d.predictor;
    p.hidden = 2;
    p.vocab = vocab;
    // A hidden size of 2 and one layer are the smallest shapes that still run the LSTM: 5 tokens
    // need 10 embedding values.
    p.embedding.assign(static_cast<size_t>(vocab * 2), 0.5f);
    p.layers.resize(1);
    // Four gates of 2 outputs and 2 inputs each make 16 weights per matrix and 8 biases. The
    // values are not zero, so the predictor does compute something; it stays without effect
    // because the joint's predictor weights are zero.
    p.layers[0].wx.assign(16, 0.1f);
    p.layers[0].wh.assign(16, 0.1f);
    p.layers[0].bias.assign(8, 0.0f);
    EXPECT_TRUE(upload_predictor(p));
    JointRuntime& j = d.joint;
    j.enc_dim = j.hidden = j.n_out = n_out;
    j.pred_dim = 2;
    j.activation = "relu";
    j.enc_w.assign(static_cast<size_t>(n_out * n_out), 0.0f);
    // Copied while still all zero; the loop then writes the diagonal of both matrices.
    j.out_w = j.enc_w;
    for (int32_t i = 0; i < n_out; ++i) j.enc_w[static_cast<size_t>(i * n_out + i)] = j.out_w[static_cast<size_t>(i * n_out + i)] = 1.0f;
    j.enc_b.assign(static_cast<size_t>(n_out), 0.0f);
    j.pred_w.assign(static_cast<size_t>(n_out * 2), 0.0f);
    j.pred_b = j.out_b = j.enc_b;
    // Uploading has to come last, since the host copies of a loaded joint are gone after it and
    // later changes to them could not reach the graph.
    EXPECT_TRUE(upload_joint(j));
    d.durations = std::move(durations);
    d.max_symbols = max_symbols;
    d.global_budget = global;
    // The blank is the last token class, as in a loaded model. The duration outputs come after it
    // and don't count.
    d.blank_id = vocab - 1;
  }
  // One frame per (token, duration index) pair.
  std::vector<float> frames(const std::vector<std::pair<int32_t, int32_t>>& pairs) const {
    // Writes 3 at the wanted outputs and 0 elsewhere, which ReLU leaves as it is, so both maxima
    // are clear. With 5 tokens and 4 durations the pair (1, 2) sets entries 1 and 5 + 2 = 7 of a
    // 9-value frame. The second number is an index into the duration list, and a head without
    // durations ignores it.
    std::vector<float> enc;
    for (const auto& [token, duration] : pairs) {
      std::vector<float> f(static_cast<size_t>(d.joint.n_out), 0.0f);
      f[static_cast<size_t>(token)] = 3.0f;
      if (!d.durations.empty()) f[static_cast<size_t>(d.predictor.vocab + duration)] = 3.0f;
      enc.insert(enc.end(), f.begin(), f.end());
    }
    return enc;
  }
  ParakeetDecoder d;
};

// The integer part of a decoded step. Confidence is left out so that steps can be compared
// exactly; where it matters it is checked with a tolerance.
struct Emitted {
  int32_t token, frame, duration;
  bool operator==(const Emitted&) const = default;
};
std::vector<Emitted> emitted(const std::vector<DecodedStep>& steps) {
  std::vector<Emitted> out;
  for (const DecodedStep& s : steps) out.push_back({s.token, s.frame, s.duration});
  return out;
}
std::vector<Emitted> repeat(Emitted e, size_t n) { return std::vector<Emitted>(n, e); }

TEST_F(ParakeetTest, TransducerLoopsFollowTheirFrameRules) {
  constexpr int32_t kBlank = 4;  // vocabulary of 5, durations {0, 1, 2, 3}
  // want lists the steps that must be in the output even if the decode fails, and iterations
  // counts joint evaluations, which tells apart decodes that emit the same tokens.
  struct Case {
    const char* what;
    int32_t kind;
    int32_t max_symbols;
    bool global;
    std::vector<std::pair<int32_t, int32_t>> frames;  // (token, duration index)
    std::vector<Emitted> want;
    orlay_status status;
    int64_t iterations;  // -1: not checked
  };
  // Traces: 5 frames of blanks with duration 0 cost 10 tries each, 50 in all. Token 1 with
  // duration 2 jumps from frame 0 to frame 2, so frame 1 is not read. With a limit of 3 and
  // duration 0, frame 0 emits three times, then the decode moves on and one blank ends it: 4
  // iterations. A global budget is limit times frames, 1 x 3 = 3, and may be spent on frame 0
  // alone.
  const std::vector<Case> cases = {
      {"all blank", kHeadTdt, 10, false, {{kBlank, 1}, {kBlank, 1}, {kBlank, 1}}, {}, ORLAY_OK, 3},
      {"blank of duration 0 charges max_symbols per frame", kHeadTdt, 10, false,
       {{kBlank, 0}, {kBlank, 0}, {kBlank, 0}, {kBlank, 0}, {kBlank, 0}}, {}, ORLAY_OK, 50},
      {"a token's duration skips frames", kHeadTdt, 10, false, {{1, 2}, {2, 1}, {3, 1}},
       {{1, 0, 2}, {3, 2, 1}}, ORLAY_OK, 2},
      {"duration 0 stays until max_symbols", kHeadTdt, 3, false, {{1, 0}, {kBlank, 1}}, repeat({1, 0, 0}, 3),
       ORLAY_OK, 4},
      {"global: a blank of duration 0 moves one frame", kHeadTdt, 2, true, {{kBlank, 0}, {kBlank, 0}, {kBlank, 0}}, {},
       ORLAY_OK, 3},
      {"global: the budget ends the decode", kHeadTdt, 1, true, {{2, 0}, {kBlank, 1}, {kBlank, 1}},
       repeat({2, 0, 0}, 3), ORLAY_OK, 3},
      {"global without symbols decodes nothing", kHeadTdt, 0, true, {{2, 1}, {3, 1}}, {}, ORLAY_OK, 0},
      {"per frame without symbols: the cap fails the decode", kHeadTdt, 0, false, {{2, 0}, {kBlank, 1}},
       repeat({2, 0, 0}, 16 * (2 + 64)), ORLAY_ERR_BACKEND, 16 * (2 + 64)},
      {"per frame without symbols, blanks", kHeadTdt, 0, false, {{kBlank, 0}}, {}, ORLAY_ERR_BACKEND, 16 * 65},
      {"per frame without symbols, tokens that move on", kHeadTdt, 0, false, {{2, 1}, {3, 2}, {kBlank, 1}},
       {{2, 0, 1}, {3, 1, 2}}, ORLAY_OK, 2},
      {"RNN-T: all blank", kHeadRnnt, 10, false, {{kBlank, 0}, {kBlank, 0}}, {}, ORLAY_OK, -1},
      {"RNN-T: a token at every step, 10 per frame", kHeadRnnt, 10, false, {{1, 0}, {3, 0}},
       [] {
         // RNN-T has no durations: its steps are given duration 1, and a token stays on its frame.
         // Ten tokens on frame 0 reach the limit, then ten more come from frame 1.
         std::vector<Emitted> w = repeat({1, 0, 1}, 10);
         const std::vector<Emitted> second = repeat({3, 1, 1}, 10);
         w.insert(w.end(), second.begin(), second.end());
         return w;
       }(),
       ORLAY_OK, -1},
      {"RNN-T without symbols: the cap fails the decode", kHeadRnnt, 0, false, {{1, 0}, {3, 0}},
       repeat({1, 0, 1}, 16 * (2 + 64)), ORLAY_ERR_BACKEND, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An RNN-T head gets an empty duration list, which also makes its frames narrower: 5 values
    // instead of 9.
    PassThroughHead head(c.kind, 5, c.kind == kHeadTdt ? std::vector<int32_t>{0, 1, 2, 3} : std::vector<int32_t>{},
                         c.max_symbols, c.global);
    const std::vector<float> enc = head.frames(c.frames);
    const int32_t n = static_cast<int32_t>(c.frames.size());
    // A new session for each case, so flags left by a failed decode cannot leak into the next.
    ParakeetSession session;
    std::vector<DecodedStep> out;
    log_lines().clear();
    const orlay_status s = c.kind == kHeadTdt ? decode_tdt(head.d, session, enc.data(), n, head.d.joint.enc_dim, 1, out)
                                              : decode_rnnt(head.d, session, enc.data(), n, head.d.joint.enc_dim, 1, out);
    EXPECT_EQ(s, c.status) << all_lines();
    // Reaching the cap is an error status, not a truncated result, so this flag stays 0 in all
    // cases.
    EXPECT_EQ(session.truncated, 0);
    // Also checked when the decode failed: the steps made before the cap are still in the output,
    // 1056 of them for two frames.
    EXPECT_EQ(emitted(out), c.want);
    if (c.iterations >= 0) {
      const std::string prefix = "decoder: " + std::to_string(c.iterations) + " iters, " + std::to_string(c.want.size()) +
                                 " tokens, T_enc=" + std::to_string(n) + " ";
      // The iteration count is visible only in the debug summary, so the test compares the start
      // of the last debug line. Searching backwards from position 0 matches at the very start or
      // not at all.
      const std::vector<std::string> debug = lines_at(ORLAY_LOG_DEBUG);
      ASSERT_FALSE(debug.empty());
      EXPECT_EQ(debug.back().rfind(prefix, 0), 0u) << debug.back();
    }
    const std::string who = c.kind == kHeadTdt ? "parakeet decoder: " : "parakeet decoder (rnnt): ";
    // The cap is 16 x (frames + 64), so 1056 for 2 frames and 1040 for 1. It bounds loops that a
    // limit of 0 symbols would leave running on the same frame.
    EXPECT_EQ(lines_at(ORLAY_LOG_ERROR),
              c.status == ORLAY_OK ? std::vector<std::string>{}
                                   : std::vector<std::string>{who + "hit iteration cap (" + std::to_string(16 * (n + 64)) +
                                                              ") — pathological logits or loop bug"});
  }
}

// The TDT head has 5 tokens and 2 durations, so it wants frames of 7 values, and the RNN-T head
// wants 5. Each call is wrong in one respect, and the checks run before any frame is decoded.
TEST_F(ParakeetTest, DecoderArgumentsAreChecked) {
  PassThroughHead tdt(kHeadTdt, 5, {0, 1}, 10, false);
  PassThroughHead rnnt(kHeadRnnt, 5, {}, 10, false);
  const std::vector<float> enc = tdt.frames({{1, 1}});
  ParakeetSession session;
  std::vector<DecodedStep> out;
  LstmState state;
  int32_t last = -1;
  EXPECT_EQ(decode_tdt(tdt.d, session, nullptr, 1, 7, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(decode_tdt(tdt.d, session, enc.data(), 0, 7, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  log_lines().clear();
  EXPECT_EQ(decode_tdt(tdt.d, session, enc.data(), 1, 6, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{"parakeet decoder: enc d_model mismatch (got 6, expected 7)"});
  log_lines().clear();
  EXPECT_EQ(decode_rnnt(rnnt.d, session, enc.data(), 1, 6, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR),
            std::vector<std::string>{"parakeet decoder (rnnt): enc d_model mismatch (got 6, expected 5)"});
  log_lines().clear();
  // The frame width of 7 is right for this head, so the head kind is the reason for the refusal;
  // the next call has the right kind and the wrong width.
  EXPECT_EQ(decode_rnnt_stream(tdt.d, session, enc.data(), 1, 7, state, last, 0, 1, out), ORLAY_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR),
            std::vector<std::string>{"parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this "
                                     "model's head is not RNN-T"});
  log_lines().clear();
  EXPECT_EQ(decode_rnnt_stream(rnnt.d, session, enc.data(), 1, 7, state, last, 0, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR),
            std::vector<std::string>{"parakeet decoder (rnnt-stream): enc d_model mismatch (got 7, expected 5)"});
  // Covers all the refused calls above at once, since they share this vector.
  EXPECT_TRUE(out.empty());
  // The session's abort callback stops a decode between graph nodes.
  ParakeetSession aborting;
  // Answers yes at the first poll. The decode then ends with its own status, sets the session's
  // flag and emits nothing.
  aborting.abort_callback = [](void*) -> bool { return true; };
  EXPECT_EQ(decode_tdt(tdt.d, aborting, enc.data(), 1, 7, 1, out), ORLAY_ERR_ABORTED);
  EXPECT_EQ(aborting.aborted, 1);
  EXPECT_TRUE(out.empty());
}

// A chunk that fails must not advance the stream: the caller's LSTM state and last token have to
// be as they were before the call.
TEST_F(ParakeetTest, StreamingChunkAtTheCapLeavesTheCarriedStateAlone) {
  // max_symbols 0 and a token at every step: the chunk never leaves frame 0.
  PassThroughHead head(kHeadRnnt, 5, {}, 0, false);
  const std::vector<float> enc = head.frames({{2, 0}, {4, 0}});
  ParakeetSession session;
  LstmState state;
  // One layer of 2 units, the shape of the hand-made predictor. With another shape the state would
  // be taken as fresh and the test would not see its values kept.
  reset_lstm_state(state, 1, 2);
  // Values other than zero, and a last token other than -1, so that a reset to the starting state
  // would show up as a change.
  state.h[0] = {0.25f, -0.5f};
  const LstmState before = state;
  int32_t last = 3;
  std::vector<DecodedStep> out;
  log_lines().clear();
  // Two frames give a cap of 16 x (2 + 64) = 1056. The 40 is the number of this chunk's first
  // frame in the whole stream.
  EXPECT_EQ(decode_rnnt_stream(head.d, session, enc.data(), 2, 5, state, last, 40, 1, out), ORLAY_ERR_BACKEND);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{"parakeet decoder (rnnt-stream): hit iteration cap (1056)"});
  EXPECT_EQ(state.h, before.h);
  EXPECT_EQ(state.c, before.c);
  EXPECT_EQ(last, 3);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().frame, 40);  // global frames
}

// With identity weights and no bias the logits are the encoder frame itself, so a frame with a 3
// at class k decodes to k. Class 3 is the blank.
TEST_F(ParakeetTest, CtcCollapsesRepeatsAndBlanks) {
  ParakeetDecoder d;
  d.head_kind = kHeadCtc;
  d.n_classes = d.ctc_dim = 4;
  d.ctc_blank = d.blank_id = 3;
  d.ctc_w.assign(16, 0.0f);
  for (size_t i = 0; i < 4; ++i) d.ctc_w[i * 4 + i] = 1.0f;
  d.ctc_b.assign(4, 0.0f);
  // Builds one frame of 4 values per entry. An entry of -1 leaves the frame all zero: a four-way
  // tie that goes to class 0 with probability 0.25.
  auto frames = [](const std::vector<int32_t>& best) {
    std::vector<float> enc;
    for (const int32_t k : best) {
      std::vector<float> f(4, 0.0f);
      if (k >= 0) f[static_cast<size_t>(k)] = 3.0f;
      enc.insert(enc.end(), f.begin(), f.end());
    }
    return enc;
  };
  // The softmax probability of a logit 3 among three zeros, about 0.870. Unlike the transducer
  // heads' entropy measure, CTC confidence is the probability of the chosen class.
  const float p = static_cast<float>(std::exp(3.0) / (std::exp(3.0) + 3.0));
  struct Case {
    std::vector<int32_t> best;  // -1: all equal (class 0 by the first maximum)
    std::vector<Emitted> want;
  };
  // In 1, 1, 3, 1 the second 1 repeats its neighbour and is dropped, while the blank makes the
  // last 1 a new token at frame 3. In 0, 2, 2, -1 the last frame falls to class 0, which differs
  // from the 2 before it and is emitted again.
  for (const Case& c : {Case{{1, 1, 3, 1}, {{1, 0, 1}, {1, 3, 1}}}, Case{{3, 3, 3}, {}},
                        Case{{0, 2, 2, -1}, {{0, 0, 1}, {2, 1, 1}, {0, 3, 1}}}}) {
    const std::vector<float> enc = frames(c.best);
    std::vector<DecodedStep> out;
    ASSERT_EQ(decode_ctc(d, enc.data(), static_cast<int32_t>(c.best.size()), 4, 3, out), ORLAY_OK);
    EXPECT_EQ(emitted(out), c.want);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].confidence, c.best[static_cast<size_t>(out[i].frame)] < 0 ? 0.25f : p, 1e-6f);
    }
  }
  std::vector<DecodedStep> out;
  const std::vector<float> enc = frames({1});
  log_lines().clear();
  EXPECT_EQ(decode_ctc(d, enc.data(), 1, 5, 1, out), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(lines_at(ORLAY_LOG_ERROR), std::vector<std::string>{"parakeet decoder (ctc): enc d_model mismatch (got 5, expected 4)"});
}

// A loaded RNN-T model over encoder frames in chunks decodes as in one go;
// a carried state of the wrong shape decodes as a fresh one.
TEST_F(ParakeetTest, StreamingOverChunksEqualsOneDecode) {
  Fixture fx;
  fx.head = "rnnt";
  // Shifts the blank's score so that the random weights give a mix of blanks and tokens; the check
  // for more than two tokens below guards that the comparison has something to compare.
  fx.blank_lean = 0.3f;
  GgufBuilder b;
  fx.fill(b);
  std::unique_ptr<ParakeetModel> m;
  ASSERT_EQ(load_file(b, m), ORLAY_OK) << all_lines();
  const int32_t n = 24, dim = fx.d_model;
  // A fixed seed, so both ways of decoding, and each run of the test, see the same 24 frames.
  const std::vector<float> enc = orlay_testing::random_values(77, static_cast<size_t>(n * dim), 2.0f);
  ParakeetSession session;
  std::vector<DecodedStep> whole;
  ASSERT_EQ(decode_rnnt(m->decoder, session, enc.data(), n, dim, 2, whole), ORLAY_OK);
  ASSERT_GT(whole.size(), 2u);
  // Left empty on purpose for the first chunk: a state without the model's shape is replaced by a
  // fresh one, the same start as decode_rnnt has.
  LstmState state;
  int32_t last = -1;
  std::vector<DecodedStep> chunked;
  int32_t start = 0;
  // The lengths add up to 24 and include a chunk of a single frame. State and last token are
  // carried from call to call, and each call adds its steps to the same vector.
  for (const int32_t len : {5, 1, 11, 7}) {
    // start plays two parts: it moves the pointer to the chunk's first frame, and it is passed on
    // so that step frames count from the start of the stream. Without the second part the frames
    // of later chunks would begin at 0 again.
    ASSERT_EQ(decode_rnnt_stream(m->decoder, session, enc.data() + static_cast<size_t>(start * dim), len, dim, state,
                                 last, start, 1, chunked),
              ORLAY_OK);
    start += len;
  }
  ASSERT_EQ(start, n);
  ASSERT_EQ(emitted(chunked), emitted(whole));
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(chunked[i].confidence, whole[i].confidence, 1e-6f);
  // The carried token is the last one emitted, not the last class chosen, which may have been a
  // blank.
  EXPECT_EQ(last, whole.back().token);

  LstmState wrong;
  // One layer, while the fixture's predictor has two. The values and the last token are set to
  // something a fresh start would not have, so using either of them could change the decode.
  reset_lstm_state(wrong, 1, fx.pred_hidden);
  wrong.h[0].assign(static_cast<size_t>(fx.pred_hidden), 0.9f);
  int32_t wrong_last = 2;
  std::vector<DecodedStep> from_wrong;
  ASSERT_EQ(decode_rnnt_stream(m->decoder, session, enc.data(), n, dim, wrong, wrong_last, 0, 1, from_wrong), ORLAY_OK);
  EXPECT_EQ(emitted(from_wrong), emitted(whole));
  EXPECT_EQ(wrong.h.size(), 2u);  // replaced by the decode's state
}


// ---------------------------------------------------------------- result

class ParakeetResult : public ParakeetTest {
 protected:
  // Builds just a tokenizer and the few fields that assemble_result needs, with no weights. The
  // tokens that begin with the marker open a word; "c" and "d" continue one.
  void SetUp() override {
    ParakeetTest::SetUp();
    GgufBuilder b;
    b.str("tokenizer.ggml.model", "unigram");
    b.str_array("tokenizer.ggml.tokens", {"▁a", "▁b", "c", "▁", "<en-US>", "<unk>", "d", "<zh-Hans>"});
    // Type 2 marks the unknown token. The two locale tags have the normal type 1, so they can be
    // recognised as special only by their text.
    b.i32_array("tokenizer.ggml.token_type", {1, 1, 1, 1, 1, 2, 1, 1});
    const auto path = dir.file("tok.gguf");
    ASSERT_TRUE(b.write(path));
    const gguf_init_params init = {true, nullptr};
    gguf_context* ctx = gguf_init_from_file(path.c_str(), init);
    ASSERT_EQ(model.tok.load(ctx), ORLAY_OK);
    gguf_free(ctx);
    // 8 x 160 / 16000 s gives the 80 ms per encoder frame that the expected times below are built
    // on.
    model.hparams.subsampling_factor = 8;
    model.hparams.fe_hop_length = 160;
    model.hparams.fe_sample_rate = 16000;
    model.caps.timestamps = ORLAY_TIMESTAMPS_TOKEN;
    orlay_run_params_init(&params);
  }
  ParakeetModel model;
  orlay_run_params params{};
};

TEST_F(ParakeetResult, StepsBecomeTokensWordsAndOneSegment) {
  ParakeetSession s;
  // a, c, a lone marker of duration 0, b of 2 frames, a locale tag, d.
  s.steps = {{0, 0.9f, 0, 1}, {2, 0.8f, 1, 1}, {3, 0.7f, 2, 0}, {1, 0.6f, 3, 2}, {4, 0.5f, 5, 1}, {6, 0.4f, 6, 1}};
  ASSERT_EQ(assemble_result(s, model, params), ORLAY_OK);
  ASSERT_EQ(s.tokens.size(), 5u);  // the locale tag is dropped
  // A token runs from frame x 80 to (frame + duration) x 80 ms: "b" at frame 3 with duration 2
  // gives 240 to 400, and the marker with duration 0 has equal start and end. The tag at frame 5
  // leaves no entry, but the frames of later tokens are not moved up.
  const struct {
    uint32_t id;
    int64_t t0, t1;
    int32_t word;
    float p;
  } want_tokens[] = {{0, 0, 80, 0, 0.9f}, {2, 80, 160, 0, 0.8f}, {3, 160, 160, 1, 0.7f}, {1, 240, 400, 2, 0.6f},
                     {6, 480, 560, 2, 0.4f}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.tokens[i].id, want_tokens[i].id);
    EXPECT_EQ(s.tokens[i].t0_ms, want_tokens[i].t0);
    EXPECT_EQ(s.tokens[i].t1_ms, want_tokens[i].t1);
    EXPECT_EQ(s.tokens[i].word, want_tokens[i].word);
    // Compared exactly, because the step's confidence is passed through without any arithmetic.
    EXPECT_EQ(s.tokens[i].p, want_tokens[i].p);
    const int32_t id = static_cast<int32_t>(want_tokens[i].id);
    EXPECT_EQ(s.tokens[i].text, model.tok.decode(&id, 1));
  }
  // The lone marker opens a word of its own.
  ASSERT_EQ(s.words.size(), 3u);
  // A word spans from its first token's start to its last token's end. The third one covers 240 to
  // 560 although the dropped tag lies in the middle of it.
  const struct {
    int64_t t0, t1;
    int32_t first, count;
    std::vector<int32_t> ids;
  } want_words[] = {{0, 160, 0, 2, {0, 2}}, {160, 160, 2, 1, {3}}, {240, 560, 3, 2, {1, 6}}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.words[i].t0_ms, want_words[i].t0);
    EXPECT_EQ(s.words[i].t1_ms, want_words[i].t1);
    EXPECT_EQ(s.words[i].first_token, want_words[i].first);
    EXPECT_EQ(s.words[i].n_tokens, want_words[i].count);
    std::string text = model.tok.decode(want_words[i].ids.data(), static_cast<int32_t>(want_words[i].ids.size()));
    // Decoding a token with the marker can begin with a space, and word texts are stored without
    // it.
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    EXPECT_EQ(s.words[i].text, text);
  }
  EXPECT_EQ(s.words[0].text, "ac");
  // The marker's own word has no visible text, and the double space it would leave in the sentence
  // is collapsed to one.
  EXPECT_EQ(s.text, "ac bd");
  EXPECT_NE(s.raw_text.find("<en-US>"), std::string::npos);
  EXPECT_EQ(s.text.find("<en-US>"), std::string::npos);
  ASSERT_EQ(s.segments.size(), 1u);
  const orlay::SegmentEntry& seg = s.segments[0];
  EXPECT_EQ(seg.text, s.text);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 560);
  EXPECT_EQ(seg.n_words, 3);
  EXPECT_EQ(seg.n_tokens, 5);
  EXPECT_EQ(seg.speaker, 0);
  EXPECT_EQ(s.timestamps, ORLAY_TIMESTAMPS_TOKEN);  // auto: the model's level
  EXPECT_EQ(s.has_result, 1);

  // Kept special tokens appear as tokens.
  ParakeetSession kept;
  // The same steps with special tokens kept: the locale tag now counts, 6 tokens instead of 5. The
  // changed parameter belongs to this test's fixture object and does not reach other tests.
  kept.steps = s.steps;
  params.keep_special_tokens = 1;
  ASSERT_EQ(assemble_result(kept, model, params), ORLAY_OK);
  EXPECT_EQ(kept.tokens.size(), 6u);
}

// The result is built in full and then cut down to the asked level. The numbers in got are the
// levels themselves: token 4, word 3, segment 2, none 0. Text and the single segment survive at
// each level.
TEST_F(ParakeetResult, GranularityTrimsWhatWasNotAskedFor) {
  struct Case {
    int32_t asked, got;
    size_t tokens, words;
    int64_t seg_t1;
    int32_t seg_words, seg_tokens, word_tokens;
  };
  // "a", "c" and "b" at frames 0, 1 and 3 end at 4 x 80 = 320 ms. Asking for words drops the token
  // list, so the words' token counts go to 0 too, since they would point into an empty list.
  // Asking for none also clears the segment's end time.
  for (const Case& c : {Case{ORLAY_TIMESTAMPS_AUTO, 4, 3, 2, 320, 2, 3, 2}, Case{ORLAY_TIMESTAMPS_TOKEN, 4, 3, 2, 320, 2, 3, 2},
                        Case{ORLAY_TIMESTAMPS_WORD, 3, 0, 2, 320, 2, 0, 0}, Case{ORLAY_TIMESTAMPS_SEGMENT, 2, 0, 0, 320, 0, 0, 0},
                        Case{ORLAY_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0}}) {
    SCOPED_TRACE(c.asked);
    ParakeetSession s;
    s.steps = {{0, 1.0f, 0, 1}, {2, 1.0f, 1, 1}, {1, 1.0f, 3, 1}};
    params.timestamps = c.asked;
    ASSERT_EQ(assemble_result(s, model, params), ORLAY_OK);
    EXPECT_EQ(s.timestamps, c.got);
    EXPECT_EQ(s.tokens.size(), c.tokens);
    ASSERT_EQ(s.words.size(), c.words);
    // Two of the levels have no words, and there is no first word to look at.
    if (!s.words.empty()) {
      EXPECT_EQ(s.words[0].n_tokens, c.word_tokens);
    }
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, c.seg_t1);
    EXPECT_EQ(s.segments[0].n_words, c.seg_words);
    EXPECT_EQ(s.segments[0].n_tokens, c.seg_tokens);
    EXPECT_EQ(s.text, "ac b");
  }
}

// No steps at all, and steps that are all dropped as special, a locale tag and the unknown token,
// have to look alike: success, but has_result 0 and no empty segment.
TEST_F(ParakeetResult, NothingKeptLeavesNoResult) {
  for (const std::vector<DecodedStep>& steps : {std::vector<DecodedStep>{}, std::vector<DecodedStep>{{4, 1.0f, 0, 1}, {5, 1.0f, 1, 1}}}) {
    ParakeetSession s;
    s.steps = steps;
    ASSERT_EQ(assemble_result(s, model, params), ORLAY_OK);
    EXPECT_EQ(s.has_result, 0);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.tokens.empty());
  }
}

TEST_F(ParakeetResult, SpecialTokensAndSpaces) {
  // The tags count as special by their form, the unknown token by its type. The lone marker is an
  // ordinary token, which is why it could open a word above.
  const struct {
    int32_t id;
    bool special;
  } ids[] = {{4, true}, {7, true}, {5, true}, {0, false}, {2, false}, {3, false}, {6, false}};
  for (const auto& c : ids) EXPECT_EQ(is_special_token(model.tok, c.id), c.special) << c.id;
  // Runs of spaces become one and the ends are trimmed. Tabs and line breaks are left alone, and a
  // single space on either side of a line break stays.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"  a   b  ", "a b"}, {"a\tb", "a\tb"}, {"", ""}, {"   ", ""}, {"a \n b", "a \n b"}}) {
    std::string text = in;
    collapse_spaces(text);
    EXPECT_EQ(text, out) << "[" << in << "]";
  }
}

}  // namespace

// ---------------------------------------------------------------- encoder graphs and runs

namespace {

using namespace orlay::parakeet;
using orlay_testing::GgufBuilder;
using parakeet_fixture::Fixture;

std::unique_ptr<ParakeetModel> load_fixture(orlay_testing::TempDir& dir, const Fixture& fx,
                                            const std::function<void(GgufBuilder&)>& keys = {}) {
  // Counts over the whole process, so two calls with the same directory cannot write to one file.
  static int files = 0;
  GgufBuilder b;
  fx.fill(b);
  // Extra keys go in after the fixture's own, so they replace what the fixture wrote.
  if (keys) keys(b);
  const auto path = dir.file("run" + std::to_string(files++) + ".gguf");
  if (!b.write(path)) return nullptr;
  return parakeet_fixture::load_on_cpu(path);
}

// Returns null when the session cannot be opened. The session refers to the model, so callers
// declare the model first and it outlives the session.
std::unique_ptr<ParakeetSession> open_session(ParakeetModel& m, int32_t threads = 2) {
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  sp.n_threads = threads;
  orlay_session* raw = nullptr;
  if (init_context(&m, sp, &raw) != ORLAY_OK) return nullptr;
  return std::unique_ptr<ParakeetSession>(static_cast<ParakeetSession*>(raw));
}

// Parameters as the library initialises them; tests change single fields of the copy.
orlay_run_params defaults() {
  orlay_run_params p;
  orlay_run_params_init(&p);
  return p;
}

// Quiet noise plus a tone whose phase factor starts over every 977 samples, which makes the signal
// change along its length. It depends only on length and seed, so a test can make the same audio
// again.
std::vector<float> speech_like(int32_t n, uint64_t seed) {
  std::vector<float> noise = orlay_testing::random_values(seed, static_cast<size_t>(n), 0.05f);
  for (int32_t i = 0; i < n; ++i) {
    noise[static_cast<size_t>(i)] += 0.3f * std::sin(0.002f * static_cast<float>(i) * static_cast<float>(i % 977));
  }
  return noise;
}

// Token entries hold unsigned ids; the signed copies compare directly between a single run and a
// batch.
std::vector<int32_t> ids_of(const std::vector<orlay::TokenEntry>& tokens) {
  std::vector<int32_t> ids;
  for (const auto& t : tokens) ids.push_back(static_cast<int32_t>(t.id));
  return ids;
}

// Mel frames that the three subsampling stages turn into t frames.
int32_t mel_frames_for(int32_t t, bool chunked_limited) {
  // Tries lengths upwards and returns the first that gives t frames, so it follows the library's
  // own stage formula and needs no inverse of it. The search is bounded and gives -1 if no length
  // fits; the graph test asserts a positive count.
  for (int32_t n = 1; n < 64 * t + 64; ++n) {
    int64_t x = n;
    for (int i = 0; i < 3; ++i) x = orlay::conformer::pre_encode_stage_frames(x, chunked_limited);
    if (x == t) return n;
  }
  return -1;
}

// A graph built into a throwaway metadata context.
struct Built {
  explicit Built(int32_t layers) {
    // Sized from the same two functions as the real runs, by layer count. With no_alloc set the
    // context holds descriptions only, so shapes can be read but nothing can be computed. The
    // graph's tensors live in here and are gone once this object is destroyed.
    const ggml_init_params init = {encoder_graph_tensors(layers) * ggml_tensor_overhead() +
                                       ggml_graph_overhead_custom(encoder_graph_nodes(layers), false),
                                   nullptr, true};
    ctx = ggml_init(init);
  }
  ~Built() { ggml_free(ctx); }
  ggml_context* ctx = nullptr;
};

std::vector<int64_t> shape(const ggml_tensor* t) {
  // An input the graph does not have gives an empty list, so the table writes {} for an absent
  // mask.
  if (t == nullptr) return {};
  return {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
}

// ---------------------------------------------------------------- graph inputs

TEST(ParakeetEncoderGraph, InputShapesFollowTheAttentionOptions) {
  orlay_testing::TempDir dir;
  Fixture regular;
  regular.n_layers = 2;
  Fixture chunked = regular;
  chunked.style = "chunked_limited";
  const auto m_regular = load_fixture(dir, regular);
  const auto m_chunked = load_fixture(dir, chunked);
  ASSERT_NE(m_regular, nullptr);
  ASSERT_NE(m_chunked, nullptr);
  // The shapes are in ggml order. masks asks for length masks, with_lengths passes the lengths of
  // a window, and blocked tells whether chunked attention uses its compact layout.
  struct Row {
    const char* what;
    const ParakeetModel* model;
    std::function<void(ParakeetHparams&)> edit;
    int32_t t;  // encoder frames
    int32_t n_utts;
    bool masks;
    bool with_lengths;
    std::vector<int64_t> pos, chunk, attn_pad, conv_pad;
    bool blocked;
  };
  // Right context 13 makes chunks of C = 14 frames, and with 70 frames on the left a query sees W
  // = 84 keys. 12 W is 1008, the last length with the full mask; 1009 frames are cut into 73
  // chunks, and the compact layout needs 84 + 14 - 1 = 97 positions where the full one needs 2 x
  // 1008 - 1 = 2015.
  auto ctx_70_13 = [](ParakeetHparams& hp) { hp.att_context_left = 70, hp.att_context_right = 13; };
  const std::vector<Row> rows = {
      {"(70,13) just above 12 W: blocked", m_chunked.get(), ctx_70_13, 1009, 1, false, false, {8, 97, 1, 1},
       {84, 14, 1, 73}, {}, {}, true},
      {"(70,13) at 12 W: full", m_chunked.get(), ctx_70_13, 1008, 1, false, false, {8, 2015, 1, 1},
       {1008, 1008, 1, 1}, {}, {}, false},
      {"(70,13) batch of two: full", m_chunked.get(), ctx_70_13, 1009, 2, false, false, {8, 2017, 1, 1},
       {1009, 1009, 1, 1}, {}, {}, false},
      {"regular, limited (4,2): a band", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_left = 4, hp.att_context_right = 2; }, 20, 1, false, false,
       {8, 7, 1, 1}, {}, {}, {}, false},
      {"regular, unlimited", m_regular.get(), {}, 20, 1, false, false, {8, 39, 1, 1}, {}, {}, {}, false},
      {"chunked with rc, no lengths: no mask, a band", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_style = kStyleChunkedLimitedWithRc, hp.att_context_left = 4,
                                 hp.att_context_right = 1; },
       20, 1, false, false, {8, 6, 1, 1}, {}, {}, {}, false},
      {"chunked with rc, a window's lengths: full mask, conv mask", m_regular.get(),
       [](ParakeetHparams& hp) { hp.att_context_style = kStyleChunkedLimitedWithRc, hp.att_context_left = 4,
                                 hp.att_context_right = 1; },
       20, 1, false, true, {8, 39, 1, 1}, {20, 20, 1, 1}, {}, {20, 1, 1, 1}, false},
      {"batch with length masks", m_regular.get(), {}, 20, 3, true, false, {8, 39, 1, 1}, {}, {20, 1, 1, 3},
       {20, 1, 3, 1}, false},
      {"one utterance asks length masks: none without kestrel", m_regular.get(), {}, 20, 1, true, false,
       {8, 39, 1, 1}, {}, {}, {}, false},
      {"one utterance, kestrel: length masks", m_regular.get(), [](ParakeetHparams& hp) { hp.kestrel_masking = true; },
       20, 1, true, false, {8, 39, 1, 1}, {}, {20, 1, 1, 1}, {20, 1, 1, 1}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Edited as a copy: the model keeps its own settings, and one set of weights serves rows with
    // different attention options.
    ParakeetHparams hp = r.model->hparams;
    if (r.edit) r.edit(hp);
    const int32_t frames = mel_frames_for(r.t, hp.att_context_style == kStyleChunkedLimited);
    ASSERT_GT(frames, 0);
    Built b(hp.n_layers);
    // Only the length before subsampling and the final one are filled in. That is enough here,
    // since the test looks at the shapes of the inputs and not at mask values.
    const SubsampledLengths lengths{frames, 0, 0, r.t - 3};
    const EncoderGraph g = build_encoder_graph(b.ctx, r.model->weights, hp, frames, kPrecisionAuto, "CPU",
                                               r.with_lengths ? &lengths : nullptr, r.n_utts, r.masks, false, 0);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(shape(g.mel_in), (std::vector<int64_t>{frames, 16, 1, r.n_utts}));
    EXPECT_EQ(g.output->ne[1], r.t);
    EXPECT_EQ(shape(g.pos_emb_in), r.pos);
    EXPECT_EQ(shape(g.chunked_mask_in), r.chunk);
    EXPECT_EQ(shape(g.attn_pad_mask_in), r.attn_pad);
    EXPECT_EQ(shape(g.conv_pad_mask_in), r.conv_pad);
    EXPECT_EQ(g.blocked_layout, r.blocked);
    // The stage masks come together with the attention padding mask. The additional extents of the
    // stages belong to kestrel masking, so the plain batch row has the first kind and not the
    // second.
    EXPECT_EQ(g.stage_masks.valid_s1 != nullptr, !r.attn_pad.empty());
    EXPECT_EQ(g.stage_masks.extent_s3 != nullptr, !r.attn_pad.empty() && hp.kestrel_masking);
    EXPECT_EQ(g.mid_index, 1);
    EXPECT_EQ(g.last_index, 1);
    EXPECT_NE(g.block0_ff1, nullptr);
    EXPECT_NE(g.block0_out, nullptr);
    EXPECT_EQ(g.layer_outputs.size(), 2u);
    // In the blocked layout the first row of the table stands for the largest distance to the
    // right edge of a window: 84 - 1 = 83.
    if (r.blocked) { EXPECT_EQ(pos_emb_start(hp, g), 83); }
  }

  // Geometry the graphs cannot run is refused with its line.
  struct Refusal {
    std::function<void(ParakeetHparams&)> edit;
    const char* line;
  };
  for (const Refusal& r : {Refusal{[](ParakeetHparams& hp) { hp.subsampling_factor = 4; },
                                   "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
                           Refusal{[](ParakeetHparams& hp) { hp.fe_num_mels = 100; },
                                   "parakeet encoder: n_mels=100 not divisible by subsampling_factor=8"}}) {
    // Again a copy, so that one refused setting does not reach the next row.
    ParakeetHparams hp = m_regular->hparams;
    r.edit(hp);
    Built b(hp.n_layers);
    orlay_testing::start_log_capture();
    const EncoderGraph g = build_encoder_graph(b.ctx, m_regular->weights, hp, 100, kPrecisionAuto, "CPU", nullptr, 1,
                                               false, false, 0);
    orlay_testing::stop_log_capture();
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(orlay_testing::logged(r.line)) << r.line;
  }
  // 80 and 128 mels are encoder geometries.
  for (const int mels : {80, 128}) {
    // Only the log is looked at. The weights are those of a 16-mel model, so the test asks no more
    // than that these two mel counts are not turned away as not divisible by 8.
    ParakeetHparams hp = m_regular->hparams;
    hp.fe_num_mels = mels;
    Built b(hp.n_layers);
    orlay_testing::start_log_capture();
    build_encoder_graph(b.ctx, m_regular->weights, hp, 100, kPrecisionAuto, "CPU", nullptr, 1, false, false, 0);
    orlay_testing::stop_log_capture();
    for (const std::string& line : orlay_testing::captured_log_lines()) {
      EXPECT_EQ(line.find("not divisible"), std::string::npos) << line;
    }
  }
}

TEST(ParakeetEncoderGraph, SpeakerInputsFollowTheRequestAndTheModel) {
  orlay_testing::TempDir dir;
  Fixture plain;
  Fixture kernels;
  kernels.spk_kernels = true;
  kernels.bg_kernel = true;
  const auto m_plain = load_fixture(dir, plain);
  const auto m_kernels = load_fixture(dir, kernels);
  ASSERT_NE(m_plain, nullptr);
  ASSERT_NE(m_kernels, nullptr);
  struct Row {
    const ParakeetModel* model;
    bool request;
    int32_t kept;
    bool masks;
    bool gather;
  };
  // The mask inputs need both a request and a model with the kernels. A request to a model without
  // them still builds a plain graph; refusing it is up to the run. A kept count above 0 adds the
  // gather step, and the output then has that many frames.
  for (const Row& r : {Row{m_plain.get(), true, 0, false, false}, Row{m_kernels.get(), false, 0, false, false},
                       Row{m_kernels.get(), true, 0, true, false}, Row{m_kernels.get(), true, 5, true, true}}) {
    Built b(1);
    const EncoderGraph g =
        build_encoder_graph(b.ctx, r.model->weights, r.model->hparams, 160, kPrecisionAuto, "CPU", nullptr, 1, false,
                            r.request, r.kept);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.spk_mask_in != nullptr, r.masks);
    EXPECT_EQ(g.bg_mask_in != nullptr, r.masks);
    EXPECT_EQ(g.mt_keep_in != nullptr, r.gather);
    if (r.gather) { EXPECT_EQ(g.output->ne[1], 5); }
    if (r.masks) { EXPECT_EQ(g.spk_mask_in->ne[1], g.output->ne[1]); }
  }
}

// ---------------------------------------------------------------- host inputs

TEST(ParakeetHostInputs, ChunkMasksAndPositions) {
  ParakeetHparams hp;
  hp.att_context_style = kStyleChunkedLimited;
  hp.att_context_left = 2;
  hp.att_context_right = 1;  // C 2, one left chunk, W 4
  // Full layout: query q sees the keys of its chunk and of the chunk before.
  const int32_t t = 5;
  // A value of 0 leaves a cell open. Queries 2 and 3 form the second chunk and see keys 0 to 3;
  // query 4 is alone in the third chunk and sees its own chunk and the one before, keys 2 to 4.
  const std::vector<float> full = chunked_mask_values(hp, t, false, t);
  const char* open_full[] = {"11000", "11000", "11110", "11110", "00111"};
  for (int q = 0; q < t; ++q) {
    for (int k = 0; k < t; ++k) {
      EXPECT_EQ(full[static_cast<size_t>(q * t + k)] == 0.0f, open_full[q][k] == '1') << q << "," << k;
    }
  }
  // Blocked layout: 3 chunks of 2 rows of 4 columns; the padding query
  // (frame 5) has exactly one open cell, and every open cell is the same
  // key as in the full layout.
  const std::vector<float> blocked = chunked_mask_values(hp, t, true, 4);
  ASSERT_EQ(blocked.size(), 4u * 2u * 3u);
  for (int c = 0; c < 3; ++c) {
    for (int k = 0; k < 2; ++k) {
      const int q = c * 2 + k;
      int open = 0;
      for (int col = 0; col < 4; ++col) {
        const bool is_open = blocked[static_cast<size_t>((c * 2 + k) * 4 + col)] == 0.0f;
        open += is_open ? 1 : 0;
        // Column 0 of a chunk is the first key of the chunk before it. For chunk 2, column 0 is
        // key 2 and column 3 is key 5, which lies past the 5 frames and must be closed; for chunk
        // 0 the first two columns are keys -2 and -1.
        const int key = c * 2 - 2 + col;
        if (q < t) { EXPECT_EQ(is_open, key >= 0 && key < t && full[static_cast<size_t>(q * t + key)] == 0.0f); }
      }
      // Five frames fill three chunks of two with one query too many. Its result is not used, but
      // a row with no open cell would leave the softmax nothing to weigh, so one cell stays open.
      if (q >= t) { EXPECT_EQ(open, 1) << "padding row " << q; }
    }
  }
  // Position rows hold p0 - r with sin at even and cos at odd entries.
  const std::vector<float> pe = pos_emb_values(4, 3, 1);
  // The second frequency: exp(-2 x ln 10000 / 4) = 1/100. Three rows from position 1 hold the
  // positions 1, 0 and -1, and the row of position 0 is sines of 0 and cosines of 1.
  const float inv1 = std::exp(2.0f * (-std::log(10000.0f) / 4.0f));
  const float want[3][4] = {{std::sin(1.0f), std::cos(1.0f), std::sin(inv1), std::cos(inv1)},
                            {0.0f, 1.0f, 0.0f, 1.0f},
                            {std::sin(-1.0f), std::cos(-1.0f), std::sin(-inv1), std::cos(-inv1)}};
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(pe[static_cast<size_t>(r * 4 + i)], want[r][i]);
  }
  // The prompt one-hot: the id of each utterance, ids[0] beyond the list.
  std::vector<float> oh;
  // Three prompts, two frames, two utterances: 12 values. The list has one id, 2, so the second
  // utterance takes it over as well.
  ASSERT_TRUE(fill_prompt_onehot(oh, 3, 2, 2, {2}));
  EXPECT_EQ(oh, (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
  // Id 3 is outside [0, 3), and an empty list has no first id to fall back on; both are refused.
  EXPECT_FALSE(fill_prompt_onehot(oh, 3, 2, 1, {3}));
  EXPECT_FALSE(fill_prompt_onehot(oh, 3, 2, 1, {}));
}

TEST(ParakeetHostInputs, SubsampledLengthsAndPromptIds) {
  ParakeetHparams hp;
  hp.fe_hop_length = 160;
  struct Row {
    int32_t style;
    bool kestrel;
    int64_t samples;
    int32_t frames;
    SubsampledLengths want;
  };
  // One second gives 101 mel frames. Regular stages halve and round up: 51, 26, 13. The
  // chunked_limited stages end at 14 instead. Kestrel counts from the samples, 16000 / 160 = 100,
  // without the extra frame, and goes 50, 25, 13.
  for (const Row& r : {Row{kStyleRegular, false, 16000, 101, {101, 51, 26, 13}},
                       Row{kStyleChunkedLimited, false, 16000, 101, {101, 51, 26, 14}},
                       Row{kStyleRegular, true, 16000, 101, {100, 50, 25, 13}}}) {
    hp.att_context_style = r.style;
    hp.kestrel_masking = r.kestrel;
    const SubsampledLengths l = subsampled_lengths(hp, r.samples, r.frames);
    EXPECT_EQ((std::vector<int32_t>{l.before, l.after1, l.after2, l.after3}),
              (std::vector<int32_t>{r.want.before, r.want.after1, r.want.after2, r.want.after3}));
  }
  hp.has_prompt = true;
  hp.prompt_locales = {"en-US", "de-DE"};
  hp.prompt_indices = {3, 1};
  // The locale's place in the list selects the index: "de-DE" is second and maps to 1. The match
  // is exact, so a different case is an unknown language and gives -1.
  EXPECT_EQ(prompt_id_for_language(hp, "de-DE"), 1);
  EXPECT_EQ(prompt_id_for_language(hp, "de-de"), -1);
  EXPECT_EQ(prompt_id_for_language(hp, nullptr), 3);  // no auto id: the first entry
  // Once an automatic id is set, it takes the place of the first dictionary entry when no language
  // is given.
  hp.prompt_auto_id = 2;
  EXPECT_EQ(prompt_id_for_language(hp, ""), 2);
  // Without a prompt section the dictionary is not consulted, even for a locale that is still
  // listed in it.
  hp.has_prompt = false;
  EXPECT_EQ(prompt_id_for_language(hp, "en-US"), -1);
}

// ---------------------------------------------------------------- single run

TEST(ParakeetRun, EveryHeadTranscribesThroughTheCInterface) {
  orlay_testing::TempDir dir;
  for (const char* head : {"tdt", "rnnt", "ctc"}) {
    SCOPED_TRACE(head);
    Fixture fx;
    fx.head = head;
    fx.blank_lean = -0.5f;
    GgufBuilder b;
    fx.fill(b);
    const auto path = dir.file(std::string(head) + ".gguf");
    ASSERT_TRUE(b.write(path));
    orlay_model* model = nullptr;
    // Goes through the public functions with null parameters, so the defaults and the choice of
    // this model family by the file's keys are covered as well, which the other tests of this part
    // bypass.
    ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &model), ORLAY_OK);
    orlay_session* session = nullptr;
    ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
    const std::vector<float> audio = speech_like(24000, 7);
    const orlay_run_params p = defaults();
    ASSERT_EQ(orlay_run(session, audio.data(), static_cast<int>(audio.size()), &p), ORLAY_OK);
    // The public handle is in fact the family's session, and the cast gives access to the encoder
    // output that the interface does not show.
    const auto& s = *static_cast<ParakeetSession*>(session);
    EXPECT_FALSE(s.tokens.empty());
    EXPECT_EQ(s.has_result, 1);
    // 24000 samples at a hop of 160 make 151 mel frames, and three halvings rounded up give 76, 38
    // and 19.
    EXPECT_EQ(s.encoded.size(), static_cast<size_t>(fx.d_model) * 19u);  // 151 mel frames -> 19
    EXPECT_GT(s.encode_us, 0u);
    // The session is freed before its model, the order that the session's reference to the model
    // requires.
    orlay_session_free(session);
    orlay_model_free(model);
  }
}

TEST(ParakeetRun, PromptLanguagesAndTheAutoId) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.num_prompts = 4;
  fx.prompt_locales = {"en-US", "de-DE", "fr-FR"};
  fx.prompt_indices = {0, 1, 2};
  fx.prompt_auto_id = 1;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16000, 3);
  // Runs the same audio with a different language and returns the status with a copy of the
  // encoder output, which the next run overwrites.
  auto encode = [&](const char* language) {
    orlay_run_params p = defaults();
    p.language = language;
    // Cleared first, so a refused run cannot pass with the result of the run before.
    s->reset_result();
    const orlay_status st = run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), p);
    return std::make_pair(st, s->encoded);
  };
  const auto none = encode(nullptr);
  const auto german = encode("de-DE");
  const auto french = encode("fr-FR");
  ASSERT_EQ(none.first, ORLAY_OK);
  ASSERT_EQ(german.first, ORLAY_OK);
  ASSERT_EQ(french.first, ORLAY_OK);
  EXPECT_EQ(none.second, german.second);  // auto id 1 is de-DE's prompt
  // Shows that the prompt reaches the encoder at all; without this, equal outputs for no language
  // and German would prove nothing.
  EXPECT_NE(none.second, french.second);
  orlay_testing::start_log_capture();
  EXPECT_EQ(encode("xx-YY").first, ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run: language \"xx-YY\" not in prompt dictionary"));
  EXPECT_EQ(s->has_result, 0);
  // The batch refuses it the same way.
  orlay_run_params p = defaults();
  p.language = "xx-YY";
  // Both entries point at the same buffer, and the counts stay within its 16000 samples.
  const float* ptrs[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {16000, 12000};
  orlay_testing::start_log_capture();
  EXPECT_EQ(run_batch(s.get(), ptrs, counts, 2, p), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run_batch: language \"xx-YY\" not in prompt dictionary"));
}

TEST(ParakeetRun, OneSegmentOfSamplesRunsInOnePassAndOneMoreIsLongForm) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;  // all speech
  // One second at 16000 Hz makes 16000 samples the longest input for a single pass.
  fx.max_segment_seconds = 1.0f;
  fx.min_segment_seconds = 0.5f;
  fx.scan_block_seconds = 2.0f;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(needs_long_form(*m, 16000));
  EXPECT_TRUE(needs_long_form(*m, 16001));
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16001, 5);
  // 16001 samples fit in one scan block of two seconds. The cut at the maximum leaves a single
  // sample, and a remainder below 320 samples is dropped, so the long-form road reports 1 segment,
  // not 2.
  for (const int32_t n : {16000, 16001}) {
    SCOPED_TRACE(n);
    orlay_testing::start_log_capture();
    ASSERT_EQ(run(s.get(), audio.data(), n, defaults()), ORLAY_OK);
    orlay_testing::stop_log_capture();
    const bool long_form = orlay_testing::logged("parakeet long-form: 1 scan blocks, 1 segments");
    EXPECT_EQ(long_form, n == 16001);
  }
}

// The two modes of a speaker's mask: masked features, or the speaker kernels
// (refused with its line by a model without them).
TEST(ParakeetRun, MultitalkerMaskModes) {
  orlay_testing::TempDir dir;
  Fixture fx;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(16000, 4);
  // The reference run without a mask. Its mel features are the input from which the expected
  // masked features are worked out below.
  ASSERT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), nullptr), ORLAY_OK);
  const std::vector<float> plain_mel = s->mel;
  const std::vector<float> plain = s->encoded;
  // Features of the speaker's frames stay, of the others become 0; exact
  // zeros take the fill value (activity index: feature frame / 8).
  MultitalkerMask mask;
  mask.use_speaker_kernels = 0;
  mask.fill_value = -16.6355f;
  const size_t frames = plain_mel.size() / 16;
  // 16000 samples give 13 encoder frames. With 13 active no frame is masked, and the encoder
  // output can change only through the exact zeros that take the fill value. With 6 active,
  // feature frames 0 to 47 are kept.
  for (const size_t active : {size_t{13}, size_t{6}}) {
    SCOPED_TRACE(active);
    // assign sets the active part, resize then fills the rest up to 13 entries. The 0.5 there sits
    // on the threshold and must count as inactive.
    mask.speaker_activity.assign(active, 0.9f);
    mask.speaker_activity.resize(13, 0.5f);  // not above the threshold
    ASSERT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), &mask), ORLAY_OK);
    for (size_t r = 0; r < 16; ++r) {
      for (size_t j = 0; j < frames; ++j) {
        const float was = plain_mel[r * frames + j];
        // The order of the tests matters: an exact zero takes the fill value in active and
        // inactive frames alike, and only then is the frame's activity asked. A value masked to 0
        // therefore stays 0 and is not filled afterwards.
        const float want = was == 0.0f ? mask.fill_value : j / 8 < active ? was : 0.0f;
        ASSERT_EQ(s->mel[r * frames + j], want) << r << "," << j;
      }
    }
    EXPECT_NE(s->encoded, plain);
  }
  // Speaker kernels asked of a model without them.
  mask.use_speaker_kernels = 1;
  orlay_testing::start_log_capture();
  EXPECT_EQ(run_single(*s, *m, audio.data(), 16000, defaults(), &mask), ORLAY_ERR_INVALID_ARGUMENT);
  orlay_testing::stop_log_capture();
  EXPECT_TRUE(orlay_testing::logged("parakeet run: speaker supervision requested but model has no spk kernel"));
}

// A graph the model cannot have built fails with 4 and a line naming it.
TEST(ParakeetRun, AGraphThatCannotBeBuiltIsNamed) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  // The loader refuses 20 mels, so the value is put in after loading. 20 is not a multiple of 8,
  // which the graph builder rejects, and the run has to turn that into a status and a line.
  m->hparams.fe_num_mels = 20;  // what no loaded model has
  m->hparams.has_vad = true;
  const std::vector<float> audio = speech_like(8000, 1);
  orlay_testing::start_log_capture();
  EXPECT_EQ(run(s.get(), audio.data(), 8000, defaults()), ORLAY_ERR_GGUF_LOAD);
  const float* ptrs[2] = {audio.data(), audio.data()};
  // The batch is built for its longest utterance, so its message names 51 mel frames, which is
  // 8000 / 160 + 1.
  const int32_t counts[2] = {8000, 7000};
  EXPECT_EQ(run_batch(s.get(), ptrs, counts, 2, defaults()), ORLAY_ERR_GGUF_LOAD);
  std::vector<float> probs;
  // Without one of its weights the VAD graph cannot be built either. This is done last because the
  // change stays in the model.
  m->weights.vad_proj_w = nullptr;
  EXPECT_EQ(run_vad_head(*s, *m, audio.data(), 8000, 0, probs), ORLAY_ERR_GGUF_LOAD);
  orlay_testing::stop_log_capture();
  const std::string all = orlay_testing::captured_log_text();
  EXPECT_NE(all.find("parakeet run: the encoder graph could not be built (51 mel frames)"), std::string::npos) << all;
  EXPECT_NE(all.find("parakeet run_batch: the encoder graph could not be built (2 utterances, 51 mel frames)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("parakeet vad: the voice-activity graph could not be built (51 mel frames)"), std::string::npos)
      << all;
}

// The graph grows with the layer count: a deep encoder, whose graph has
// more than 8192 nodes, runs.
TEST(ParakeetRun, ADeepEncoderFitsItsGraph) {
  orlay_testing::TempDir dir;
  Fixture fx;
  // 128 is the most layers the loader accepts. Width, heads and feed-forward size are as small as
  // possible, so that the run stays cheap in spite of the depth.
  fx.n_layers = 128;
  fx.d_model = 4;
  fx.n_heads = 1;
  fx.d_ff = 4;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  {
    Built b(fx.n_layers);
    const EncoderGraph g =
        build_encoder_graph(b.ctx, m->weights, m->hparams, 51, kPrecisionAuto, "CPU", nullptr, 1, false, false, 0);
    ASSERT_NE(g.graph, nullptr);
    // Confirms that the model really passes the 8192 nodes named above; otherwise the run below
    // would not show that the graph size follows the depth.
    EXPECT_GT(ggml_graph_n_nodes(g.graph), 8192);
  }
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(8000, 2);
  EXPECT_EQ(run(s.get(), audio.data(), 8000, defaults()), ORLAY_OK);
}

// ---------------------------------------------------------------- batch

TEST(ParakeetBatch, ARaggedBatchEqualsSingleRuns) {
  orlay_testing::TempDir dir;
  struct Row {
    const char* head;
    bool kestrel;  // length masks from the sample counts, also for one utterance
  };
  for (const Row& row : {Row{"tdt", false}, Row{"ctc", false}, Row{"ctc", true}}) {
    SCOPED_TRACE(std::string(row.head) + (row.kestrel ? " kestrel" : ""));
    Fixture fx;
    fx.head = row.head;
    fx.n_layers = 2;
    fx.blank_lean = -0.5f;
    // The kestrel key is added for one row only. With it the length masks also apply to a single
    // utterance, so both ways of running must still agree.
    const auto m = load_fixture(dir, fx, [&](GgufBuilder& b) {
      if (row.kestrel) b.str("stt.parakeet.encoder.length_masking", "kestrel");
    });
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->hparams.kestrel_masking, row.kestrel);
    const auto s = open_session(*m);
    const std::vector<std::vector<float>> audio = {speech_like(24000, 11), speech_like(9000, 12),
                                                   speech_like(17000, 13)};
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> enc;
    // The single runs come first and their results are copied, because the batch reuses the same
    // session.
    for (const auto& a : audio) {
      s->reset_result();
      ASSERT_EQ(run_single(*s, *m, a.data(), static_cast<int32_t>(a.size()), defaults(), nullptr), ORLAY_OK);
      ids.push_back(ids_of(s->tokens));
      enc.push_back(s->encoded);
    }
    const float* ptrs[3] = {audio[0].data(), audio[1].data(), audio[2].data()};
    const int32_t counts[3] = {24000, 9000, 17000};
    // Emptied by the test, so that the size checked after the call counts the items of this batch
    // alone.
    s->batch_results.clear();
    ASSERT_EQ(run_batch(s.get(), ptrs, counts, 3, defaults()), ORLAY_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    // The batch's encoder output lies utterance after utterance, each padded to the longest. The
    // quotient is that common frame count and gives the step from one utterance to the next.
    const size_t t_enc = s->encoded.size() / 3 / static_cast<size_t>(fx.d_model);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s->batch_results[i].status, ORLAY_OK);
      EXPECT_EQ(ids_of(s->batch_results[i].tokens), ids[i]);
      // Valid frames of the padded batch equal the single run's.
      const float* got = s->encoded.data() + i * t_enc * static_cast<size_t>(fx.d_model);
      // Runs only over the values that the single run produced. What the batch holds in the
      // padding frames is not compared.
      for (size_t k = 0; k < enc[i].size(); ++k) ASSERT_NEAR(got[k], enc[i][k], 1e-4f) << "value " << k;
    }
    // A null utterance: serial, that item 1, the others their results.
    const float* with_null[3] = {audio[0].data(), nullptr, audio[2].data()};
    s->batch_results.clear();
    ASSERT_EQ(run_batch(s.get(), with_null, counts, 3, defaults()), ORLAY_OK);
    ASSERT_EQ(s->batch_results.size(), 3u);
    EXPECT_EQ(s->batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].has_result, 0);
    EXPECT_EQ(ids_of(s->batch_results[0].tokens), ids[0]);
    EXPECT_EQ(ids_of(s->batch_results[2].tokens), ids[2]);
  }
}

// A single chunked_limited utterance just above 12 W frames takes the
// blocked layout; a batch of two copies of it the full one. Both agree.
TEST(ParakeetBatch, BlockedChunksEqualTheFullMask) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.style = "chunked_limited";
  fx.n_layers = 2;
  const auto m = load_fixture(dir, fx, [](GgufBuilder& b) {
    b.i32("stt.parakeet.encoder.att_context_left", 2).i32("stt.parakeet.encoder.att_context_right", 1);
  });
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  // Contexts (2, 1) give chunks of 2 frames and windows of 4, so the blocked layout starts above
  // 48 frames, and 49 is the shortest length that uses it.
  const int32_t frames = mel_frames_for(49, true);  // 12 W + 1 with W = 4
  // A signal of n samples yields n / 160 + 1 mel frames, so one hop less than the wanted count is
  // needed. The size check after the run confirms the 49 frames.
  const int32_t n = (frames - 1) * 160;
  const std::vector<float> audio = speech_like(n, 21);
  ASSERT_EQ(run_single(*s, *m, audio.data(), n, defaults(), nullptr), ORLAY_OK);
  ASSERT_EQ(s->encoded.size(), 49u * static_cast<size_t>(fx.d_model));
  const std::vector<float> blocked = s->encoded;
  // Two utterances of equal length rule out the blocked layout without adding padding, so the two
  // runs differ in the attention layout and not in the data.
  const float* ptrs[2] = {audio.data(), audio.data()};
  const int32_t counts[2] = {n, n};
  s->batch_results.clear();
  ASSERT_EQ(run_batch(s.get(), ptrs, counts, 2, defaults()), ORLAY_OK);
  // Compares the first copy in the batch. The bound is wider than for the ragged batch, since here
  // the two sides compute attention in different shapes.
  for (size_t k = 0; k < blocked.size(); ++k) ASSERT_NEAR(s->encoded[k], blocked[k], 2e-3f) << "value " << k;
}

// An abort is polled before each batch item, each scan block and each
// segment: 13, and what was made before it stays. The callback answers from
// what the session holds, since the graphs poll it too.
TEST(ParakeetBatch, AbortsKeepEarlierItems) {
  orlay_testing::TempDir dir;
  Fixture fx;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;
  fx.max_segment_seconds = 1.0f;
  fx.min_segment_seconds = 0.5f;
  fx.scan_block_seconds = 1.0f;
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const std::vector<float> audio = speech_like(40000, 9);  // 2.5 s: 3 segments
  using Stop = bool (*)(const ParakeetSession&);
  // stop looks at the session and says when to abort; items is the number of results that must be
  // left.
  struct Row {
    const char* what;
    Stop stop;
    std::vector<int32_t> counts;
    size_t items;
  };
  // The first row stays within one second per item and runs as one batch, with the results made
  // one after the other. In the second row 40000 samples are above the one-second maximum, so the
  // whole batch goes serially.
  const std::vector<Row> rows = {
      {"batched: before the third item", [](const ParakeetSession& s) { return s.batch_results.size() >= 2; },
       {8000, 9000, 7000}, 2},
      {"serial long-form: before the second utterance",
       [](const ParakeetSession& s) { return s.batch_results.size() >= 1; }, {40000, 8000}, 1},
  };
  // The callback is a plain function pointer and cannot capture, so the session and the condition
  // travel through the user pointer. The object has to live as long as the run does.
  struct Hook {
    const ParakeetSession* session;
    Stop stop;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto s = open_session(*m);
    Hook hook{s.get(), r.stop};
    s->abort_callback = [](void* user) -> bool {
      auto* h = static_cast<Hook*>(user);
      return h->stop(*h->session);
    };
    s->abort_user_data = &hook;
    // All items share one buffer and differ only in how many samples they take from it.
    std::vector<const float*> ptrs(r.counts.size(), audio.data());
    EXPECT_EQ(run_batch(s.get(), ptrs.data(), r.counts.data(), static_cast<int32_t>(r.counts.size()), defaults()),
              ORLAY_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    ASSERT_EQ(s->batch_results.size(), r.items);
    // The status of the call is the abort, while the items finished before it keep their own
    // success.
    for (const auto& item : s->batch_results) EXPECT_EQ(item.status, ORLAY_OK);
  }
  // Long-form: before the first scan block nothing has been computed.
  {
    const auto s = open_session(*m);
    s->abort_callback = [](void*) -> bool { return true; };
    EXPECT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_ERR_ABORTED);
    // An empty feature buffer shows that the poll comes before the first block is computed, not
    // after.
    EXPECT_TRUE(s->mel.empty());
  }
  // Long-form: before the second segment, after the first one's result.
  {
    const auto s = open_session(*m);
    // Segments are empty while the first one is being worked on, so the polls inside its graphs
    // are answered with no, and the first yes falls between the first and the second segment.
    Hook hook{s.get(), [](const ParakeetSession& x) { return !x.segments.empty(); }};
    s->abort_callback = [](void* user) -> bool {
      auto* h = static_cast<Hook*>(user);
      return h->stop(*h->session);
    };
    s->abort_user_data = &hook;
    EXPECT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_ERR_ABORTED);
    EXPECT_EQ(s->aborted, 1);
    EXPECT_EQ(s->segments.size(), 1u);  // what the first segment's run left
  }
}

// ---------------------------------------------------------------- long-form

SegmenterConfig config_16k() {
  // Only the rate and the three lengths are set; threshold, shortest pause and the other fields
  // keep the defaults of the type, which the expected values of the tests below depend on.
  SegmenterConfig c;
  c.sample_rate = 16000;
  c.max_segment_seconds = 30.0;
  c.min_segment_seconds = 1.0;
  c.scan_block_seconds = 120.0;
  return c;
}

TEST(ParakeetLongForm, ScanBlocksIntervalsAndPauses) {
  const SegmenterConfig c = config_16k();
  struct Blocks {
    int64_t samples;
    std::vector<int64_t> want;
  };
  // 130 s split into 120 and 10. For 120.3 s a full block would leave just 0.3 s, so the first one
  // gives up some of its length and the last gets 0.5 s, 8000 samples. An empty recording has no
  // blocks.
  for (const Blocks& b : {Blocks{130 * 16000, {120 * 16000, 10 * 16000}},
                          Blocks{static_cast<int64_t>(120.3 * 16000), {static_cast<int64_t>(119.8 * 16000), 8000}},
                          Blocks{120 * 16000, {120 * 16000}}, Blocks{0, {}}}) {
    EXPECT_EQ(make_scan_blocks(b.samples, c), b.want) << b.samples;
  }
  // A block setting of zero still walks forward.
  SegmenterConfig zero = c;
  // A block length of 0 would not move forward at all, so it is raised to one sample: 3 samples
  // make 3 blocks.
  zero.scan_block_seconds = 0.0;
  EXPECT_EQ(make_scan_blocks(3, zero), (std::vector<int64_t>{1, 1, 1}));

  // Probabilities -> intervals: frames of 0.08 s, a short gap merges, a
  // short run drops, NaN is silence, the end counts as silence.
  const float nan = std::nanf("");
  const std::vector<float> probs = {0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.6f, nan, 0.1f, 0.1f, 0.7f, 0.7f};
  const auto iv = probs_to_intervals(probs.data(), static_cast<int64_t>(probs.size()), c);
  ASSERT_EQ(iv.size(), 2u);
  EXPECT_NEAR(iv[0].start, 0.0, 1e-9);
  EXPECT_NEAR(iv[0].end, 0.32, 1e-9);  // 0.08 s gap merged
  EXPECT_NEAR(iv[1].start, 0.88, 1e-9);
  EXPECT_NEAR(iv[1].end, 1.04, 1e-9);  // frame 7 alone (0.08 s) was dropped

  // Pauses: sorted, overlapping speech covered, the tail counts.
  const auto pauses = find_pauses({{3.0, 4.0}, {0.5, 1.0}, {0.9, 2.0}, {2.1, 2.5}}, 5.0, c);
  // Sorted, the speech covers 0.5 to 2.0, 2.1 to 2.5 and 3.0 to 4.0. The gap of 0.1 s at 2.0 is
  // too short to count, which leaves the pauses 0 to 0.5, 2.5 to 3.0 and 4.0 to 5.0. The stretch
  // from 0.9 to 1.0 is spoken twice and must not confuse the walk.
  ASSERT_EQ(pauses.size(), 3u);
  EXPECT_DOUBLE_EQ(pauses[0].start, 0.0);
  EXPECT_DOUBLE_EQ(pauses[0].end, 0.5);
  EXPECT_DOUBLE_EQ(pauses[1].start, 2.5);
  EXPECT_DOUBLE_EQ(pauses[2].start, 4.0);
  EXPECT_DOUBLE_EQ(pauses[2].end, 5.0);
}

TEST(ParakeetLongForm, SegmentingCutsInPausesOrAtTheMaximum) {
  const SegmenterConfig c = config_16k();
  const int64_t sec = 16000;
  // want holds first sample and length of each segment, and scans how often the VAD may be asked:
  // not at all when the recording fits in one segment, otherwise once per scan block.
  struct Row {
    const char* what;
    int64_t samples;
    // Speech of the whole recording, in seconds.
    std::vector<SpeechInterval> speech;
    std::vector<SpeechSegment> want;
    int scans;
  };
  // The pause from 20 to 21 s is cut at 20.5 s, sample 328000. In the silent row the first segment
  // ends at the 30 s maximum; the rest of the pause, 30 to 61 s, has its middle at 45.5 s, sample
  // 728000. The piece before that cut holds no speech and is dropped, and 24.5 s remain, 392000
  // samples.
  const std::vector<Row> rows = {
      {"exactly one segment: no scan", 30 * sec, {{0, 30}}, {{0, 30 * sec}}, 0},
      {"no pause: cut at the maximum", 70 * sec, {{0, 70}}, {{0, 30 * sec}, {30 * sec, 30 * sec}, {60 * sec, 10 * sec}}, 1},
      {"a pause: cut in its middle", 40 * sec, {{0, 20}, {21, 40}}, {{0, 328000}, {328000, 40 * sec - 328000}}, 1},
      {"a silent stretch is dropped", 70 * sec, {{0, 10}, {61, 70}}, {{0, 30 * sec}, {728000, 392000}}, 1},
      {"130 s: blocks of 120 and 10 s", 130 * sec, {{0, 130}},
       {{0, 30 * sec}, {30 * sec, 30 * sec}, {60 * sec, 30 * sec}, {90 * sec, 30 * sec}, {120 * sec, 10 * sec}}, 2},
      {"a remainder under 320 samples is dropped", 60 * sec + 319, {{0, 61}}, {{0, 30 * sec}, {30 * sec, 30 * sec}},
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int scans = 0;
    // Plays the VAD: it cuts the recording's speech to the asked block and returns times relative
    // to the start of that block, as a real scan does. For the second block of the 130 s row,
    // speech from 0 to 130 becomes 0 to 10.
    const ScanJob scan = [&](int64_t start, int64_t count, std::vector<SpeechInterval>& out) {
      ++scans;
      out.clear();
      const double s0 = static_cast<double>(start) / sec, s1 = static_cast<double>(start + count) / sec;
      for (const SpeechInterval& s : r.speech) {
        if (s.end > s0 && s.start < s1) out.push_back({std::max(s.start, s0) - s0, std::min(s.end, s1) - s0});
      }
      return ORLAY_OK;
    };
    std::vector<SpeechSegment> got;
    ASSERT_EQ(segment_speech(r.samples, c, scan, got), ORLAY_OK);
    EXPECT_EQ(scans, r.scans);
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, r.want[i].first) << i;
      EXPECT_EQ(got[i].count, r.want[i].count) << i;
    }
  }
  // A failing scan ends segmentation with its status.
  std::vector<SpeechSegment> got;
  // The status is passed on unchanged, so an abort during scanning is reported as an abort.
  EXPECT_EQ(segment_speech(70 * sec, c, [](int64_t, int64_t, std::vector<SpeechInterval>&) { return ORLAY_ERR_ABORTED; },
                           got),
            ORLAY_ERR_ABORTED);
  // A maximum below one sample still cuts forward, one sample at a time.
  SegmenterConfig tiny = c;
  // 0.00001 s is 0.16 of a sample. Rounded down, the cut would stay where it is and the loop would
  // not end; at least one sample per step makes 50 segments out of 50 samples.
  tiny.max_segment_seconds = 1e-5;
  tiny.min_segment_seconds = 0.0;
  ASSERT_EQ(segment_speech(50, tiny,
                           [](int64_t, int64_t count, std::vector<SpeechInterval>& out) {
                             out = {{0.0, static_cast<double>(count) / 16000}};
                             return ORLAY_OK;
                           },
                           got),
            ORLAY_OK);
  EXPECT_EQ(got.size(), 50u);
}

// A VAD head that hears speech throughout, segments of at most one second:
// 40000 samples are cut at the maximum into 16000, 16000 and 8000.
Fixture all_speech(const char* head, float blank_lean) {
  Fixture fx;
  fx.head = head;
  fx.vad = true;
  fx.vad_out_bias = 20.0f;
  fx.blank_lean = blank_lean;
  fx.max_segment_seconds = 1.0f;
  fx.min_segment_seconds = 0.5f;
  // The 2.5 s of audio are scanned in two blocks, 2 s and 0.5 s, so the joining of speech across a
  // block border is run through as well.
  fx.scan_block_seconds = 2.0f;
  return fx;
}

TEST(ParakeetLongForm, SegmentsJoinOnTheRecordingsTimeLine) {
  orlay_testing::TempDir dir;
  const Fixture fx = all_speech("tdt", -1.0f);
  const auto m = load_fixture(dir, fx);
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(40000, 17);
  ASSERT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_OK);
  // Copies, because the same session runs the single segments below and overwrites its result.
  const std::vector<orlay::TokenEntry> tokens = s->tokens;
  const std::vector<orlay::WordEntry> words = s->words;
  const std::vector<orlay::SegmentEntry> segments = s->segments;
  const std::string text = s->text;
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(s->has_result, 1);
  // Each segment alone through the single run, shifted by its start.
  const int64_t firsts[3] = {0, 16000, 32000};
  const int64_t counts[3] = {16000, 16000, 8000};
  std::string joined;
  size_t tok = 0, word = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    s->reset_result();
    ASSERT_EQ(run_single(*s, *m, audio.data() + firsts[k], static_cast<int32_t>(counts[k]), defaults(), nullptr),
              ORLAY_OK);
    // 16 samples make a millisecond, so the second segment starts at 1000 ms and ends at 2000 ms.
    const int64_t offset = firsts[k] / 16, end = (firsts[k] + counts[k]) / 16;
    EXPECT_EQ(segments[static_cast<size_t>(k)].first_token, static_cast<int32_t>(tok));
    EXPECT_EQ(segments[static_cast<size_t>(k)].first_word, static_cast<int32_t>(word));
    for (const auto& t : s->tokens) {
      ASSERT_LT(tok, tokens.size());
      EXPECT_EQ(tokens[tok].id, t.id);
      // Times are shifted by the segment's start and cut off at its end. One second gives 13
      // encoder frames, 13 x 80 = 1040 ms, so a token in the last frame could otherwise reach 40
      // ms into the next segment.
      EXPECT_EQ(tokens[tok].t0_ms, std::min(t.t0_ms + offset, end));
      EXPECT_EQ(tokens[tok].t1_ms, std::min(t.t1_ms + offset, end));
      EXPECT_LE(tokens[tok].t1_ms, end);
      EXPECT_EQ(tokens[tok].segment, k);
      // Word indices count over the whole recording: the index within the segment plus the words
      // of the segments before it. The counter is raised only after this segment's tokens have
      // been compared.
      EXPECT_EQ(tokens[tok].word, t.word + static_cast<int32_t>(word));
      ++tok;
    }
    word += s->words.size();
    // Texts are joined by one space, and a segment without text adds neither text nor a space.
    if (!s->text.empty()) joined += (joined.empty() ? "" : " ") + s->text;
  }
  EXPECT_EQ(tok, tokens.size());
  EXPECT_EQ(word, words.size());
  EXPECT_EQ(text, joined);

  // Word timestamps: no token list, the ranges zeroed.
  orlay_run_params p = defaults();
  p.timestamps = ORLAY_TIMESTAMPS_WORD;
  s->reset_result();
  ASSERT_EQ(run(s.get(), audio.data(), 40000, p), ORLAY_OK);
  EXPECT_TRUE(s->tokens.empty());
  EXPECT_EQ(s->words.size(), words.size());
  EXPECT_EQ(s->timestamps, ORLAY_TIMESTAMPS_WORD);
  // With the token list gone, the words' ranges into it must be empty too.
  for (const auto& w : s->words) EXPECT_EQ(w.n_tokens, 0);

  // A head that hears no speech: no segment, no result.
  Fixture quiet = fx;
  // The bias is the opposite of the other model's, so that the VAD hears silence throughout. Such
  // a recording is a success without a result, like a decode that kept nothing.
  quiet.vad_out_bias = -20.0f;
  const auto mq = load_fixture(dir, quiet);
  ASSERT_NE(mq, nullptr);
  const auto sq = open_session(*mq);
  ASSERT_EQ(run(sq.get(), audio.data(), 40000, defaults()), ORLAY_OK);
  EXPECT_EQ(sq->has_result, 0);
  EXPECT_TRUE(sq->segments.empty());
  EXPECT_TRUE(sq->text.empty());
}

// A segment whose decode is stuck at the iteration cap fails the recording:
// no segment's text is handed out as if it were the whole of it.
TEST(ParakeetLongForm, AStuckMiddleSegmentFailsTheRecording) {
  orlay_testing::TempDir dir;
  const auto m = load_fixture(dir, all_speech("rnnt", -8.0f));  // a token on most frames
  ASSERT_NE(m, nullptr);
  const auto s = open_session(*m);
  const std::vector<float> audio = speech_like(40000, 17);
  // A normal run first, to make sure that there are three segments and that each emits tokens. A
  // segment with blanks alone might not get stuck on a token the way the rows below need.
  ASSERT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_OK);
  ASSERT_EQ(s->segments.size(), 3u);
  for (const auto& g : s->segments) ASSERT_GT(g.n_tokens, 0);
  // The poll before segment k > 0 finds segment k - 1's result in the
  // session: from the second such poll on, a token never moves the decode
  // past its frame.
  struct Watch {
    ParakeetSession* s;
    ParakeetModel* m;
    int boundaries;
    int stuck_from;
  };
  const struct {
    const char* what;
    int stuck_from;
    int frames;  // the stuck segment's encoder frames
  } rows[] = {{"middle segment", 1, 13}, {"last segment", 2, 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const int stuck_from = row.stuck_from;
    Watch w{s.get(), m.get(), 0, stuck_from};
    // The row before left a limit of 0 in the model; without setting it back, the first segment
    // would get stuck already.
    m->decoder.max_symbols = 10;
    orlay_set_abort_callback(
        s.get(),
        [](void* user) {
          auto& w = *static_cast<Watch*>(user);
          // The left side is tested first, so polls without a result don't count. The change is
          // made at one exact boundary, between two segments, and not while a decode is running.
          if (w.s->has_result != 0 && ++w.boundaries == w.stuck_from) w.m->decoder.max_symbols = 0;
          // Does not ask for an abort: the callback is used here only to act between two segments,
          // and the failure has to come from the decoder itself.
          return false;
        },
        &w);
    orlay_testing::start_log_capture();
    EXPECT_EQ(run(s.get(), audio.data(), 40000, defaults()), ORLAY_ERR_BACKEND);
    orlay_testing::stop_log_capture();
    // Removed before w goes out of scope at the end of this round, since the session would
    // otherwise keep a pointer to it.
    orlay_set_abort_callback(s.get(), nullptr, nullptr);
    // No further boundary is reached after the failure, so the segments that follow the stuck one
    // are not started.
    EXPECT_EQ(w.boundaries, stuck_from);
    EXPECT_TRUE(orlay_testing::logged("parakeet decoder (rnnt): hit iteration cap (" +
                                      std::to_string(16 * (row.frames + 64)) + ") — pathological logits or loop bug"))
        << orlay_testing::captured_log_text();
    // The segments before the stuck one did succeed, and still nothing of them may remain: neither
    // text nor segments nor tokens, and no truncated flag that would suggest a usable partial
    // result.
    EXPECT_EQ(s->has_result, 0);
    EXPECT_EQ(s->truncated, 0);
    EXPECT_TRUE(s->text.empty());
    EXPECT_TRUE(s->segments.empty());
    EXPECT_TRUE(s->tokens.empty());
  }
  m->decoder.max_symbols = 10;
}

}  // namespace
