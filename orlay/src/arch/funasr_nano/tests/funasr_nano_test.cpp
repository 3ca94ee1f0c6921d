// The funasr_nano family on tiny model files: the key, tokenizer and tensor
// checks with their texts, the budget numbers, the chat prompt byte for byte,
// the audio positions, the graph builders' refusals, the run's statuses on
// structured decoders, the cache growth, and the batched run against single
// runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/funasr_nano/tests/funasr_nano_fixture.h"
#include "decode/repetition_guard.h"
#include "session/session_graph.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay;
using namespace orlay::funasr_nano;
using orlay_testing::FunAsrNanoFixture;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;
using Decoder = FunAsrNanoFixture::Decoder;

// The texts of the prompt, as the family's users know them.
const std::string kHeader = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// Used when a language is given: its code follows directly, so "zh" gives this text, then "zh",
// then the colon. Without a language, or with an empty one, kTask stands in its place.
const std::string kTaskIn = "语音转写成";
const std::string kTask = "语音转写";
// Added after the task only when text normalisation is off, so a run with it on has no such clause
// in its prompt.
const std::string kNoItn = "，不进行文本规整";
const std::string kColon = "：";
// In UTF-8 this text is 158 bytes, which the hot-word budget test counts as 158 ids. A changed
// character here moves the numbers in that test and in the serial batch test.
const std::string kHotPrefix =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**\n\n\n热词列表：[";

class FunAsrNano : public orlay_testing::FamilyTest {
 protected:
  // The builders log pointers as text, and what %p prints differs between platforms. Formatting
  // the expected pointer with the same conversion keeps the log comparison independent of that.
  static std::string pointer_text(const void* p) {
    char text[64];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
  }

  // The cast is unchecked: the handle must hold a model of this family, and loading must have
  // succeeded, since an empty handle would be dereferenced. The reference is borrowed and ends
  // with the handle.
  static const FunAsrNanoModel& nano(const ModelPtr& m) { return *static_cast<const FunAsrNanoModel*>(m.get()); }
  // Gives the tests the concrete session with its caches, buffers and switches, which the public
  // handle does not show. The same rule holds as for the model: a non-empty handle of this family
  // only.
  static FunAsrNanoSession& nano(const SessionPtr& s) { return *static_cast<FunAsrNanoSession*>(s.get()); }

  // The prompt a run of `n_samples` samples builds without hot words.
  static std::vector<int32_t> plain_prompt(const FunAsrNanoModel& m, int32_t n_samples, const char* language,
                                           bool itn_on, int32_t& n_audio) {
    std::vector<float> feats;
    // The samples live in a temporary that lasts until the end of this statement, which covers the
    // call. Only the returned frame count is used further on; the features themselves do not enter
    // the prompt.
    const int32_t t = m.fbank->compute(noise(n_samples, 1).data(), static_cast<size_t>(n_samples), feats);
    n_audio = audio_token_count(t, m.hparams.use_low_frame_rate);
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns one. A failure here is reported and the caller carries on
    // with the ids as they are.
    EXPECT_EQ(build_chat_prompt(m.tok, m.markers, "", language, itn_on, n_audio, ids, prefix), ORLAY_OK);
    return ids;
  }

};

// ---- model file ----

TEST_F(FunAsrNano, LoadsWithItsBudgetCapabilitiesAndMarkers) {
  FunAsrNanoFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const FunAsrNanoModel& q = nano(m);
  EXPECT_EQ(q.variant, "fun-asr-nano-2512");
  EXPECT_EQ(q.caps.sample_rate, 16000);
  EXPECT_EQ(q.caps.timestamps, ORLAY_TIMESTAMPS_NONE);
  // The feature constants are bit positions, not masks, hence the shift. The failing position is
  // printed with the assertion.
  for (const int bit : {3, static_cast<int>(ORLAY_FEATURE_ITN), static_cast<int>(ORLAY_FEATURE_VOCABULARY)}) EXPECT_NE(q.features & (1ull << bit), 0u) << bit;
  EXPECT_TRUE(q.context_budget.present);
  EXPECT_EQ(q.context_budget.max_positions, 2048);
  EXPECT_EQ(q.context_budget.prompt_reserve, 48);
  EXPECT_EQ(q.context_budget.generation_reserve, 256);
  EXPECT_DOUBLE_EQ(q.context_budget.audio_ms_per_position, 480.0);
  EXPECT_EQ(q.context_budget.kv_elements_per_position, 8 * 2 * 2 * 2);
  // Follows from the three numbers above: 2048 - 48 - 256 leaves 1744 positions for audio, and
  // 1744 * 480 ms = 837120 ms.
  EXPECT_EQ(q.caps.max_audio_ms, 837120);
  EXPECT_EQ(q.markers.im_start, fx.id_of("<|im_start|>"));
  EXPECT_EQ(q.markers.im_end, fx.id_of("<|im_end|>"));
  EXPECT_EQ(q.markers.newline, 10);
  EXPECT_EQ(q.markers.assistant, fx.id_of("assistant"));
  EXPECT_EQ(q.hparams.eos_id, fx.eos());
  EXPECT_EQ(q.hparams.n_vocab, 300);
  ASSERT_NE(q.fbank, nullptr);
  EXPECT_FALSE(q.fbank->config().apply_cmvn);
  // 8 mel bins times 7 stacked frames. The encoder's d_input must equal this product, as the
  // refusal test shows.
  EXPECT_EQ(q.fbank->config().out_dim, 56);

  // The budget numbers: 480 ms per token with low frame rate, 60 ms without.
  struct Budget {
    int32_t max_pos;
    bool lfr;
    int64_t max_ms;
    double token_ms;
  };
  // The reserves take 48 + 256 = 304 positions. A context of 304 therefore leaves 0 ms, and one of
  // 305 leaves one position, which is 60 ms without low frame rate. 2048 leaves 1744 positions, or
  // 1744 * 60 = 104640 ms in the second case.
  for (const Budget& c : {Budget{2048, true, 837120, 480.0}, Budget{2048, false, 104640, 60.0},
                          Budget{304, true, 0, 480.0}, Budget{305, false, 60, 60.0}}) {
    // Only the fields the two functions are given here are set. A hop of 160 samples at 16000 Hz
    // is 10 ms, times lfr_n 6 is 60 ms per encoder frame, and low frame rate makes it eight times
    // that, 480 ms.
    Hparams hp;
    hp.dec_max_pos = c.max_pos;
    hp.use_low_frame_rate = c.lfr;
    hp.hop_length = 160;
    hp.lfr_n = 6;
    hp.sample_rate = 16000;
    EXPECT_EQ(max_audio_ms(hp), c.max_ms) << c.max_pos << " " << c.lfr;
    EXPECT_DOUBLE_EQ(ms_per_audio_token(hp), c.token_ms);
  }
  FunAsrNanoFixture short_context;
  // Exactly the two reserves and nothing for audio. Such a file still loads; the limit is reported
  // as 0 and not as a negative number.
  short_context.max_positions = 304;
  ModelPtr s;
  ASSERT_EQ(load(short_context, s), ORLAY_OK);
  EXPECT_EQ(nano(s).caps.max_audio_ms, 0);
  EXPECT_TRUE(nano(s).context_budget.present) << "the block is written even without room for audio";
}

TEST_F(FunAsrNano, AcceptedVariationsLoad) {
  struct Case {
    const char* name;
    // Edits the fixture before the model file is written; may be empty, and is then skipped.
    std::function<void(FunAsrNanoFixture&)> change;
    // Handed to the loader helper to write further keys into the file, for values the fixture has
    // no field for.
    std::function<void(orlay_testing::GgufBuilder&)> keys;
    // Must be set in every case, since it is called without a test and an empty std::function
    // throws when called.
    std::function<void(const FunAsrNanoModel&)> check;
  };
  // These files must load although something in them is unusual. An empty variant falls back to
  // the family's default name, zero tp or adaptor blocks give empty layer lists, and an optional
  // key of the wrong type costs a log line and leaves the field empty.
  const std::vector<Case> cases = {
      {"empty variant", {}, [](orlay_testing::GgufBuilder& b) { b.str("stt.variant", ""); },
       [](const FunAsrNanoModel& m) { EXPECT_EQ(m.variant, "fun-asr-nano-2512"); }},
      {"named variant", {}, [](orlay_testing::GgufBuilder& b) { b.str("stt.variant", "nano-test"); },
       [](const FunAsrNanoModel& m) { EXPECT_EQ(m.variant, "nano-test"); }},
      {"no tp layers", [](FunAsrNanoFixture& f) { f.tp_blocks = 0; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_TRUE(m.weights.tp_layers.empty()); }},
      {"no adaptor blocks", [](FunAsrNanoFixture& f) { f.ad_blocks = 0; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_TRUE(m.weights.blocks.empty()); }},
      {"swish", [](FunAsrNanoFixture& f) { f.str_override["stt.funasr_nano.decoder.activation"] = "swish"; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_EQ(m.hparams.dec_activation, "swish"); }},
      {"Q8_0 embedding", [](FunAsrNanoFixture& f) { f.type_of["dec.token_embd.weight"] = GGML_TYPE_Q8_0; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_EQ(m.weights.token_embd->type, GGML_TYPE_Q8_0); }},
      {"wrong-typed chat template", {}, [](orlay_testing::GgufBuilder& b) { b.u32("tokenizer.chat_template", 3); },
       [](const FunAsrNanoModel& m) {
         EXPECT_EQ(m.chat_template, "");
         EXPECT_TRUE(logged("funasr_nano: optional KV \"tokenizer.chat_template\" has wrong type"));
       }},
      {"without low frame rate", [](FunAsrNanoFixture& f) { f.use_lfr = false; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_DOUBLE_EQ(m.context_budget.audio_ms_per_position, 60.0); }},
      {"language list", [](FunAsrNanoFixture& f) { f.languages = {"zh", "en"}; }, {},
       [](const FunAsrNanoModel& m) { EXPECT_EQ(m.languages, (std::vector<std::string>{"zh", "en"})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The captured log is shared between cases. Without clearing it, a line from an earlier case
    // could satisfy a later check.
    orlay_testing::captured_log_lines().clear();
    FunAsrNanoFixture fx;
    if (c.change) c.change(fx);
    ModelPtr m;
    // A fatal failure leaves the whole test, so the cases after a file that does not load are not
    // run.
    ASSERT_EQ(load(fx, m, c.keys), ORLAY_OK);
    c.check(nano(m));
  }
}

TEST_F(FunAsrNano, EachRefusalHasItsText) {
  struct Case {
    const char* name;
    std::function<void(FunAsrNanoFixture&)> change;
    // The full log text is compared, numbers included, so rewording a message in the loader means
    // changing it here too.
    std::string message;
  };
  // Key prefixes. The lambdas below capture them by value, so the stored functions do not depend
  // on these locals.
  const std::string e = "stt.funasr_nano.encoder.";
  const std::string a = "stt.funasr_nano.adaptor.";
  const std::string d = "stt.funasr_nano.decoder.";
  // Each case spoils one thing in a file that otherwise loads, so the message names its cause. The
  // exception leaves out both a marker and a required encoder key and expects the marker's
  // message, which pins down that a missing key does not hide the tokenizer fault. The value
  // 0x80000000 is 2147483648, one more than INT32_MAX.
  std::vector<Case> cases = {
      {"one encoder block", [](FunAsrNanoFixture& f) { f.enc_blocks = 1; },
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=16 d_input=56 n_heads=2 d_ff=24 "
       "kernel=5 — kernel must be positive and odd)"},
      {"even kernel", [](FunAsrNanoFixture& f) { f.kernel = 4; },
       "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=2 d_model=16 d_input=56 n_heads=2 d_ff=24 "
       "kernel=4 — kernel must be positive and odd)"},
      {"heads", [](FunAsrNanoFixture& f) { f.enc_heads = 3; },
       "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"d_input", [e](FunAsrNanoFixture& f) { f.u32_override[e + "d_input"] = 48; },
       "funasr_nano: encoder d_input (48) must equal num_mels (8) × lfr_m (7) = 56"},
      {"attention", [e](FunAsrNanoFixture& f) { f.str_override[e + "attention_type"] = "mha"; },
       "funasr_nano: unsupported encoder attention type \"mha\""},
      {"adaptor heads", [a](FunAsrNanoFixture& f) { f.u32_override[a + "d_head"] = 7; },
       "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (7)"},
      {"adaptor activation", [a](FunAsrNanoFixture& f) { f.str_override[a + "activation"] = "gelu"; },
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"decoder zero", [d](FunAsrNanoFixture& f) { f.u32_override[d + "intermediate_size"] = 0; },
       "funasr_nano: decoder hparams must be positive"},
      {"kv heads", [](FunAsrNanoFixture& f) { f.kv_heads = 3; },
       "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu decoder", [d](FunAsrNanoFixture& f) { f.str_override[d + "activation"] = "gelu"; },
       "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied", [d](FunAsrNanoFixture& f) { f.bool_override[d + "tie_word_embeddings"] = false; },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
       "lm_head)"},
      {"llm_dim", [a](FunAsrNanoFixture& f) { f.u32_override[a + "llm_dim"] = 40, f.u32_override[a + "d_head"] = 10; },
       "funasr_nano: adaptor.llm_dim (40) != decoder.hidden_size (32)"},
      {"frontend", [](FunAsrNanoFixture& f) { f.str_override["stt.frontend.type"] = "mel"; },
       "funasr_nano: unsupported frontend type \"mel\""},
      {"window", [](FunAsrNanoFixture& f) { f.str_override["stt.frontend.window"] = "hann"; },
       "funasr_nano: unsupported frontend window \"hann\""},
      {"normalize", [](FunAsrNanoFixture& f) { f.str_override["stt.frontend.normalize"] = "per_feature"; },
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
       "at convert)"},
      {"fbank style", [](FunAsrNanoFixture& f) { f.str_override["stt.frontend.fbank_style"] = "whisper"; },
       "funasr_nano: unsupported fbank_style \"whisper\""},
      {"INT32 count", [e](FunAsrNanoFixture& f) { f.as_i32.insert(e + "n_blocks"); },
       "funasr_nano: required KV \"stt.funasr_nano.encoder.n_blocks\" missing or wrong type"},
      {"missing float", [a](FunAsrNanoFixture& f) { f.omit.insert(a + "layer_norm_eps"); },
       "funasr_nano: required KV \"stt.funasr_nano.adaptor.layer_norm_eps\" missing or wrong type"},
      {"count past INT32_MAX", [e](FunAsrNanoFixture& f) { f.u32_override[e + "tp_blocks"] = 0x80000000u; },
       "funasr_nano: KV \"stt.funasr_nano.encoder.tp_blocks\" value 2147483648 is out of range"},
      {"tokenizer one short", [d](FunAsrNanoFixture& f) { f.u32_override[d + "vocab_size"] = 301; },
       "funasr_nano: tokenizer vocab (300) != decoder vocab_size (301)"},
      {"no end token", [](FunAsrNanoFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       "funasr_nano: GGUF tokenizer has no eos_token_id"},
      {"no im_start, bad keys too",
       [e](FunAsrNanoFixture& f) { f.omit.insert("<|im_start|>"), f.omit.insert(e + "n_blocks"); },
       "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
      {"no assistant", [](FunAsrNanoFixture& f) { f.omit.insert("assistant"); },
       "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
      {"missing tensor", [](FunAsrNanoFixture& f) { f.omit.insert("enc.tp_encoders.1.attn.fsmn.weight"); },
       "funasr_nano: missing tensor \"enc.tp_encoders.1.attn.fsmn.weight\""},
      {"fsmn as BF16", [](FunAsrNanoFixture& f) { f.type_of["enc.encoders.0.attn.fsmn.weight"] = GGML_TYPE_BF16; },
       "funasr_nano: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      {"embedding width", [](FunAsrNanoFixture& f) { f.omit.insert("dec.token_embd.weight"); },
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
      {"gate and up types", [](FunAsrNanoFixture& f) { f.type_of["dec.layers.1.ffn.gate.weight"] = GGML_TYPE_F16; },
       "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
      // Files this build refuses beyond the listed checks.
      {"cmvn without statistics", [](FunAsrNanoFixture& f) { f.bool_override["stt.frontend.apply_cmvn"] = true; },
       "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)"},
      {"adaptor input width", [a](FunAsrNanoFixture& f) { f.u32_override[a + "encoder_dim"] = 24; },
       "funasr_nano: adaptor.encoder_dim (24) != encoder d_model (16)"},
      {"layers past the ceiling", [](FunAsrNanoFixture& f) { f.dec_layers = 129; },
       "funasr_nano: stt.funasr_nano.decoder.n_layers (129) exceeds the engine's limit of 128"},
      {"adaptor blocks past the ceiling", [a](FunAsrNanoFixture& f) { f.u32_override[a + "n_blocks"] = 5000; },
       "funasr_nano: stt.funasr_nano.adaptor.n_blocks (5000) exceeds the engine's limit of 128"},
      {"sample rate past the ceiling",
       [](FunAsrNanoFixture& f) { f.u32_override["stt.frontend.sample_rate"] = 192001; },
       "funasr_nano: stt.frontend.sample_rate (192001) exceeds the engine's limit of 192000"},
      {"positions past the ceiling", [](FunAsrNanoFixture& f) { f.max_positions = 131073; },
       "funasr_nano: stt.funasr_nano.decoder.max_position_embeddings (131073) exceeds the engine's limit of 131072"},
      {"odd head width", [](FunAsrNanoFixture& f) { f.head_dim = 7, f.heads = 4; },
       "funasr_nano: decoder head_dim (7) must be even for the rotary embedding"},
  };
  // This list must outlive the cases built from it: they keep a pointer into each name and a
  // reference to each element. Do not turn it into a temporary or add to it after the loop.
  const auto epsilons = orlay_testing::hostile_epsilons("funasr_nano", {a + "layer_norm_eps", d + "rms_norm_eps"});
  for (const auto& eps : epsilons) {
    cases.push_back({eps.name.c_str(), [&eps](FunAsrNanoFixture& f) { f.f32_override[eps.key] = eps.value; },
                     eps.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orlay_testing::captured_log_lines().clear();
    FunAsrNanoFixture fx;
    c.change(fx);
    ModelPtr m;
    // A refusal has three parts that must hold together: the load status, no model handed out, and
    // the exact text in the log. On a mismatch the last captured line is printed to show what was
    // said instead.
    EXPECT_EQ(load(fx, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(logged(c.message)) << (orlay_testing::captured_log_lines().empty()
                                           ? std::string("(nothing logged)")
                                           : orlay_testing::captured_log_lines().back());
  }
  // A Q4_K gate beside a Q6_K up (both need rows of 256 values).
  FunAsrNanoFixture wide;
  // Four heads of width 64 keep the hidden size of 256 consistent, so the only thing wrong in this
  // file is the pair of types.
  wide.hidden = 256;
  wide.head_dim = 64;
  wide.type_of["dec.layers.0.ffn.gate.weight"] = GGML_TYPE_Q4_K;
  wide.type_of["dec.layers.0.ffn.up.weight"] = GGML_TYPE_Q6_K;
  ModelPtr m;
  EXPECT_EQ(load(wide, m), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("funasr_nano: ffn gate/up dtype mismatch at layer 0"));
  // The same fixture with only the second type changed now loads, which shows that the mismatch
  // was the cause and not the K-quant type or the wider model.
  wide.type_of["dec.layers.0.ffn.up.weight"] = GGML_TYPE_Q4_K;
  EXPECT_EQ(load(wide, m), ORLAY_OK) << "matching K-quant types pack";
}

// ---- chat prompt ----

TEST_F(FunAsrNano, PromptIdsByteForByte) {
  FunAsrNanoFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const FunAsrNanoModel& q = nano(m);
  const int32_t start = fx.id_of("<|im_start|>");
  const int32_t end = fx.id_of("<|im_end|>");
  const auto bytes = FunAsrNanoFixture::bytes_of;
  // Joins id lists in order. The expected prompts are put together from pieces by this helper and
  // not by the encoder under test, so both sides cannot share a mistake.
  const auto cat = [](std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // The header and the assistant opening, with their markers as single ids.
  const std::vector<int32_t> header = cat({{start}, bytes("system\nYou are a helpful assistant."), {end},
                                           bytes("\n"), {start}, bytes("user\n")});
  // Closes the user turn and opens the assistant's. It comes after the audio positions, so it is
  // no part of the prefix length checked below.
  const std::vector<int32_t> opening = cat({{end}, bytes("\n"), {start}, bytes("assistant\n")});
  // Guards the constant against edits: 12 + 35 + 10 + 1 + 12 + 5 bytes, counting the two start
  // markers as 12 bytes each and the end marker as 10.
  ASSERT_EQ(kHeader.size(), 75u);

  struct Case {
    const char* name;
    const char* language;
    bool itn_on;
    // May contain empty strings and null pointers. The case with "alpha", "", null and "beta"
    // expects "alpha, beta", so skipped terms leave no separator behind.
    std::vector<const char*> terms;
    int32_t n_audio;
    std::string user;  // after the header
  };
  const std::vector<Case> cases = {
      {"zh, normalisation off", "zh", false, {}, 3, kTaskIn + "zh" + kNoItn + kColon},
      {"no language, normalisation on", nullptr, true, {}, 2, kTask + kColon},
      {"empty language", "", false, {}, 1, kTask + kNoItn + kColon},
      {"alpha, empty, NULL, beta", "en", true, {"alpha", "", nullptr, "beta"}, 4,
       kHotPrefix + "alpha, beta]\n" + kTaskIn + "en" + kColon},
      {"no audio", nullptr, false, {"x"}, 0, kHotPrefix + "x]\n" + kTask + kNoItn + kColon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orlay_run_params p = run_params();
    // An empty list is passed as a null pointer with count 0, the form of a run without hot words.
    p.vocabulary = c.terms.empty() ? nullptr : c.terms.data();
    p.n_vocabulary = static_cast<int32_t>(c.terms.size());
    PromptFit fit;
    // A budget of 1000 is far above the longest block here, 171 ids, so no term is dropped and
    // only the layout is tested.
    ASSERT_EQ(build_context_block(q.tok, &p, 1000, "funasr_nano run", fit), ORLAY_OK);
    std::vector<int32_t> ids;
    // Starts at -1 so that a builder that forgets to write the length fails the check instead of
    // passing with a leftover value.
    int32_t prefix_len = -1;
    ASSERT_EQ(build_chat_prompt(q.tok, q.markers, fit.joined, c.language, c.itn_on, c.n_audio, ids, prefix_len),
              ORLAY_OK);
    const std::vector<int32_t> part1 = cat({header, bytes(c.user)});
    // Audio positions are filled with id 0 as placeholders; the prompt only reserves their places.
    // With no audio the opening follows the user text directly.
    const std::vector<int32_t> want =
        cat({part1, std::vector<int32_t>(static_cast<size_t>(c.n_audio), 0), opening});
    EXPECT_EQ(ids, want);
    // The prefix ends where the audio begins, so it covers the header and the user text but
    // neither the placeholders nor the opening.
    EXPECT_EQ(prefix_len, static_cast<int32_t>(part1.size()));
  }
  // Markers split the text; no merge spans them; an empty text adds nothing.
  std::vector<int32_t> ids = {7};
  // The encoder appends: the 7 already in the list must still be first afterwards. Two markers in
  // a row also check that no empty text between them produces an id.
  ASSERT_EQ(encode_with_chat_markers(q.tok, q.markers, "a<|im_end|><|im_start|>b<|im_end|>", ids), ORLAY_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 'a', end, start, 'b', end}));
  ASSERT_EQ(encode_with_chat_markers(q.tok, q.markers, "", ids), ORLAY_OK);
  EXPECT_EQ(ids.size(), 6u);
}

// Covers what is decided before a prompt is built: how many terms fit, which terms are refused
// outright, and which languages pass. The last part repeats the refusals through the run hook, to
// show that the hook makes these checks itself.
TEST_F(FunAsrNano, HotWordsBudgetAndControlTokens) {
  FunAsrNanoFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const FunAsrNanoModel& q = nano(m);
  const char* terms[] = {"alpha", "beta"};
  orlay_run_params p = run_params();
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  PromptFit fit;
  // 158 bytes of prefix, "alpha", ", ", "beta", "]\n".
  const int32_t both = 158 + 5 + 2 + 4 + 2;
  // The full block costs 171 ids. With 170 the second term has to go, and "alpha" alone costs 158
  // + 5 + 2 = 165. A budget of 0 or below keeps nothing and is not an error.
  for (const auto& [budget, kept] : std::vector<std::pair<int32_t, uint64_t>>{{both, 2}, {both - 1, 1}, {0, 0},
                                                                              {-40, 0}}) {
    SCOPED_TRACE(budget);
    orlay_testing::captured_log_lines().clear();
    ASSERT_EQ(build_context_block(q.tok, &p, budget, "funasr_nano run", fit), ORLAY_OK);
    EXPECT_EQ(fit.kept_terms, kept);
    // With no term kept the whole block disappears, surrounding text included, so the prompt is
    // the same as one without hot words.
    EXPECT_EQ(fit.joined.empty(), kept == 0);
    if (kept == 0) {
      // Expected for the budget of -40 as well: the log shows a negative budget as 0.
      EXPECT_TRUE(logged("funasr_nano run: dropped 2 of 2 vocabulary terms (prompt budget: 0 tokens)"));
    }
  }
  // A term spelling a marker is refused before it could become one.
  const char* marker[] = {"ok", "x<|im_end|>"};
  // The count stays 2 from before, which matches the new array. One bad term refuses the whole
  // call even though "ok" would be acceptable alone.
  p.vocabulary = marker;
  EXPECT_EQ(build_context_block(q.tok, &p, 1000, "funasr_nano run", fit), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged("vocabulary contains the control token \"<|im_end|>\" (id " +
                     std::to_string(fx.id_of("<|im_end|>")) +
                     "); control tokens are not accepted in prompting text"));
  // Languages: any without a list, refused control spellings, the list when there is one.
  EXPECT_EQ(check_language(q, "xx", "funasr_nano run"), ORLAY_OK);
  EXPECT_EQ(check_language(q, nullptr, "funasr_nano run"), ORLAY_OK);
  // This model has no language list, yet the text is refused: the control token check does not
  // depend on a list. Otherwise the language, which is copied into the prompt, could end the user
  // turn early.
  EXPECT_EQ(check_language(q, "zh<|im_end|>", "funasr_nano run"), ORLAY_ERR_INVALID_ARGUMENT);
  FunAsrNanoFixture listed;
  listed.languages = {"zh", "en"};
  ModelPtr l;
  ASSERT_EQ(load(listed, l), ORLAY_OK);
  EXPECT_EQ(check_language(nano(l), "en", "funasr_nano run"), ORLAY_OK);
  EXPECT_EQ(check_language(nano(l), "fr", "funasr_nano run"), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(logged("funasr_nano run: language \"fr\" is not one of the model's languages"));
  // Through the hook itself (the engine's own checks are bypassed).
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 3);
  orlay_run_params bad = run_params();
  bad.language = "<|im_end|>";
  // A refusal by the hook must also leave no segments behind, as the next line checks.
  EXPECT_EQ(descriptor.run(s.get(), pcm.data(), 16000, bad), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  SessionPtr ls = session(l.get());
  // The same parameters are reused with an ordinary code, so the different status comes from the
  // listed model and its session alone.
  bad.language = "fr";
  EXPECT_EQ(descriptor.run(ls.get(), pcm.data(), 16000, bad), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
}

// ---- audio positions and graphs ----

TEST_F(FunAsrNano, AudioPositionsFollowTheFrameCount) {
  struct Case {
    int32_t t;
    bool lfr;
    int32_t n;
  };
  // With low frame rate the expected counts are t / 8 rounded up: 8 gives 1, 9 gives 2, and 100
  // gives 13 from 12.5. Without it every frame is one position. Zero and negative frame counts
  // give 0.
  for (const Case& c : {Case{8, true, 1}, Case{9, true, 2}, Case{100, true, 13}, Case{1, true, 1}, Case{0, true, 0},
                        Case{100, false, 100}, Case{-3, false, 0}}) {
    EXPECT_EQ(audio_token_count(c.t, c.lfr), c.n) << c.t << " " << c.lfr;
  }
  // Only those first columns of the adaptor's output reach the decoder.
  FunAsrNanoFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // Declared after the model so that it is released first, as locals are destroyed in reverse
  // order and the session was made from a raw pointer to that model.
  SessionPtr sp = session(m.get());
  FunAsrNanoSession& s = nano(sp);
  std::vector<float> feats;
  // 16000 samples give (16000 - 400) / 160 + 1 = 98 frames with the fraction dropped, and stacking
  // with a step of 6 rounds 98 / 6 up to 17.
  const int32_t t = nano(m).fbank->compute(noise(16000, 4).data(), 16000, feats);
  ASSERT_EQ(t, 17);
  std::vector<float> audio;
  int32_t n_audio = 0;
  uint64_t us = 0;
  ASSERT_EQ(encode_utterance(s, feats, t, false, audio, n_audio, us), ORLAY_OK);
  EXPECT_EQ(n_audio, 3);
  // 17 frames become 3 positions of width 32, the decoder's hidden size. The adaptor itself still
  // produces 17 columns, and the copy must be exactly the first 96 values, not an average or a
  // resampling.
  ASSERT_EQ(audio.size(), 3u * 32u);
  ASSERT_EQ(s.adaptor_out.size(), 17u * 32u);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), s.adaptor_out.begin()));
  // Zero frames are refused here as well, so a caller that skips its own length check does not
  // reach the graph with an empty input.
  EXPECT_EQ(encode_utterance(s, feats, 0, false, audio, n_audio, us), ORLAY_ERR_INVALID_ARGUMENT);
}

// Builds graphs without computing them, so wiring, shapes and refusals are checked on their own. A
// refused build returns a null graph, and where a log line is expected it carries the offending
// numbers.
TEST_F(FunAsrNano, GraphBuildersTapAndRefuse) {
  FunAsrNanoFixture fx;
  // The smallest encoder the loader takes; one block is refused. With the tp and adaptor blocks
  // also at zero, the optional taps have nothing to point at and must be null.
  fx.enc_blocks = 2;
  fx.tp_blocks = 0;
  fx.ad_blocks = 0;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const FunAsrNanoModel& q = nano(m);
  SessionPtr sp = session(m.get());
  FunAsrNanoSession& s = nano(sp);
  SessionGraph sg(s, q.store.backends.backends, "test");
  ASSERT_EQ(sg.begin(40000, 16384), ORLAY_OK);
  const EncoderGraph e = build_encoder(sg.ctx(), q.weights, q.hparams, 10);
  ASSERT_NE(e.graph, nullptr);
  EXPECT_NE(e.enc0_out, nullptr);
  EXPECT_EQ(e.enc_mid_out, nullptr) << "one further layer: no middle tap";
  EXPECT_EQ(e.enc_last_out, nullptr);
  EXPECT_EQ(e.tp0_out, nullptr);
  // Three src[0] steps lead from the norm's result back to its input, which must be the after-norm
  // output when no tp layer lies between. The check depends on how the norm is composed, so adding
  // or removing an operation there changes the number of steps.
  EXPECT_EQ(e.tp_norm_out->src[0]->src[0]->src[0], e.after_norm_out) << "tp norm right after the after-norm";
  const AdaptorGraph a = build_adaptor(sg.ctx(), q.weights, q.hparams, 10);
  ASSERT_NE(a.graph, nullptr);
  EXPECT_EQ(a.block0_out, nullptr);
  EXPECT_STREQ(ggml_get_name(a.output), "adaptor.out");
  EXPECT_EQ(build_encoder(sg.ctx(), q.weights, q.hparams, 0).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano encoder: invalid arg (ctx=" + pointer_text(sg.ctx()) + ", n_lfr_frames=0)"));
  EXPECT_EQ(build_adaptor(sg.ctx(), q.weights, q.hparams, -1).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano adaptor: invalid arg (T_in=-1)"));

  // Decoder: no audio input without audio; the four numbers of a bad split.
  const PrefillGraph plain = build_decoder(sg.ctx(), q.weights, q.hparams, s.kv, 12, 0, 12, 0, true, true);
  ASSERT_NE(plain.graph, nullptr);
  EXPECT_EQ(plain.audio_in, nullptr);
  // Prompt length, audio, prefix and suffix: 5 + 3 + 4 = 12. The sum must match exactly; the
  // suffix of 5 tried below makes 13 and is refused.
  const PrefillGraph with = build_decoder(sg.ctx(), q.weights, q.hparams, s.kv, 12, 3, 5, 4, true, true);
  ASSERT_NE(with.graph, nullptr);
  ASSERT_NE(with.audio_in, nullptr);
  EXPECT_EQ(with.audio_in->ne[1], 3);
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, q.hparams, s.kv, 12, 3, 5, 5, true, true).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano decoder: prefix_len(5) + T_audio(3) + suffix_len(5) != T_prompt(12)"));
  // The split is valid this time, 3000 + 0 + 0, so only the cache size can be the reason for the
  // refusal.
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, q.hparams, s.kv, 3000, 0, 3000, 0, true, true).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano decoder: T_prompt=3000 exceeds kv_cache.n_ctx=2048"));
  KvCache none;
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, q.hparams, none, 12, 0, 12, 0, true, true).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano decoder: kv_cache not initialized"));
  EXPECT_EQ(build_step(sg.ctx(), q.weights, q.hparams, s.kv, 4096, true).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"));
  // A step over the full 2048 positions is allowed; the limit itself is inclusive. It also shows
  // that the single step, unlike the batched one, builds without flash attention.
  EXPECT_NE(build_step(sg.ctx(), q.weights, q.hparams, s.kv, 2048, false).graph, nullptr);
  // The batched builders need flash attention and a cache of as many slots.
  ASSERT_TRUE(causal_lm::kv_init_batched(s.kv_batched, q.store.backends.primary, 64, 2, 8, 2, GGML_TYPE_F16, 2));
  EXPECT_EQ(build_prefill_batched(sg.ctx(), q.weights, q.hparams, s.kv_batched, 8, 2, 2, false).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano prefill(batched): invalid arg"));
  EXPECT_EQ(build_step_batched(sg.ctx(), q.weights, q.hparams, s.kv_batched, 64, 2, false).graph, nullptr);
  EXPECT_TRUE(logged("funasr_nano step(batched): invalid arg"));
  // Three slots against a cache made for two. The refusal text was already logged just above and
  // would prove nothing, so only the null graph is checked.
  EXPECT_EQ(build_step_batched(sg.ctx(), q.weights, q.hparams, s.kv_batched, 64, 3, true).graph, nullptr);
  EXPECT_NE(build_prefill_batched(sg.ctx(), q.weights, q.hparams, s.kv_batched, 8, 2, 2, true).graph, nullptr);
  EXPECT_NE(build_step_batched(sg.ctx(), q.weights, q.hparams, s.kv_batched, 64, 2, true).graph, nullptr);
}

// ---- runs on structured decoders ----

TEST_F(FunAsrNano, EndTokenFirstAndTooShort) {
  FunAsrNanoFixture fx;
  fx.decoder = Decoder::kEosFirst;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(24000, 2);
  orlay_run_params p = run_params();
  // An immediate end token is a success with empty text. The result still has one segment over the
  // whole clip: 24000 samples at 16000 Hz are 1500 ms.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 24000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
  orlay_segment seg{};
  // The size has to be filled in before the call; it is the caller's statement of how large its
  // structure is.
  seg.struct_size = sizeof(seg);
  ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1500);
  // Shorter than one 400-sample frame: no features, no result.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 399, &p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged("funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"));
  // The successful run before left one segment, so a count of 0 shows that a failed run does not
  // leave the older result readable.
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 400, &p), ORLAY_OK) << "one frame is enough";
}

TEST_F(FunAsrNano, NoRoomForOutputAtTheBoundary) {
  FunAsrNanoFixture fx;
  fx.decoder = Decoder::kEosFirst;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  int32_t n_audio = 0;
  // The length includes the 5 audio positions, which is why the message below speaks of n - 5
  // prompt tokens. Audio: 32000 samples give 198 frames, then 33 after stacking, then 33 / 8
  // rounded up, 5.
  const auto n = static_cast<int32_t>(plain_prompt(nano(m), 32000, nullptr, false, n_audio).size());
  ASSERT_EQ(n_audio, 5);
  const std::vector<float> pcm = noise(32000, 1);
  orlay_run_params p = run_params();
  {
    // One position short of the prompt plus the 256 kept for output. The session with n + 256
    // further down passes, so the two pin the limit from both sides.
    SessionPtr s = session(m.get(), n + 255);
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 32000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logged("funasr_nano run: input too long — 5 audio + " + std::to_string(n - 5) +
                       " prompt tokens leave no room for output within the " + std::to_string(n + 255) +
                       "-token context (need " + std::to_string(n + 256) +
                       "). Shorten the audio (see orlay_capabilities.max_audio_ms) or split it into segments."));
    EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  }
  SessionPtr s = session(m.get(), n + 256);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 32000, &p), ORLAY_OK);
  // The budget: never below 256 unless the context leaves less.
  EXPECT_EQ(output_budget(nano(m), 5, 1000), 256);
  // The space left wins over the minimum of 256, and a negative remainder becomes 0. For 5 audio
  // tokens the duration alone would give only about 29, from 2.4 s times 12, so with enough room
  // the minimum applies.
  EXPECT_EQ(output_budget(nano(m), 5, 100), 100);
  EXPECT_EQ(output_budget(nano(m), 5, -4), 0);
  // 1000 tokens of 480 ms are 480 s, times 12 is 5760, well inside the 100000 positions left.
  EXPECT_EQ(output_budget(nano(m), 1000, 100000), 5760) << "12 tokens per second of 480 ms tokens";
  EXPECT_EQ(context_limit(*s, nano(m).hparams), n + 256);
  // A context of 0 asks for no limit of its own, so the model's 2048 positions apply.
  SessionPtr whole = session(m.get(), 0);
  EXPECT_EQ(context_limit(*whole, nano(m).hparams), 2048);
}

// The decoder emits the same three tokens forever, so only the repetition guard ends the run. The
// first run counts the abort polls, the second aborts shortly before that count, and the third
// shows that an aborted session can be used again.
TEST_F(FunAsrNano, ThreeTokenRepeatKeepsOneCopyAndAbortsMidDecode) {
  FunAsrNanoFixture fx;
  fx.decoder = Decoder::kScript;
  fx.script = {"cyc2", "cyc3", "cyc1"};
  fx.script_loops = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 1);
  orlay_run_params p = run_params();
  // Static so that a lambda without captures, the only kind that converts to a plain function
  // pointer, can reach it. It is reset before each run because it keeps its value.
  static int polls;
  polls = 0;
  // The counter never goes below zero, so this callback counts the polls and never aborts.
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls < 0; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
  // The repetition status still comes with text: the first copy of the block stays and the repeats
  // are removed.
  EXPECT_STREQ(orlay_result_raw_text(s.get()), "cyc2cyc3cyc1");
  EXPECT_TRUE(logged("funasr_nano run: output began repeating a 3-token block; decode stopped with the repeats "
                     "dropped (3 tokens kept). The transcript may be incomplete."));
  const int all = polls;
  // Makes sure that three polls before the end is well inside the decode loop and not in the steps
  // before it.
  ASSERT_GT(all, 60);
  // Polled per decode step: an abort a few steps before the end ends the run.
  static int limit;
  // Relies on the second run polling exactly as often as the first, which holds because the
  // scripted decoder and the input are the same.
  limit = all - 3;
  polls = 0;
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls >= limit; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION) << "the next run works";
}

// Low frame rate is off and the stacking step is 1, so one 10 ms frame is one audio position and a
// short clip is enough to outgrow the first cache. The model's limit of 8192 leaves room to grow.
TEST_F(FunAsrNano, CacheGrowsToCoverTheRunThenIsReused) {
  FunAsrNanoFixture fx;
  fx.decoder = Decoder::kEosFirst;
  fx.use_lfr = false;
  fx.lfr_n = 1;
  fx.max_positions = 8192;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  FunAsrNanoSession& s = nano(sp);
  ASSERT_EQ(s.kv.n_ctx, 2048);
  orlay_run_params p = run_params();
  // 20 s: about 2000 audio positions and 256 answer tokens: a 4096-position cache.
  const std::vector<float> long_clip = noise(320000, 5);
  // (320000 - 400) / 160 + 1 gives 1998 positions. With 256 for the answer that is 2254 before the
  // prompt text, past 2048, so the next size is 4096.
  ASSERT_EQ(orlay_run(sp.get(), long_clip.data(), 320000, &p), ORLAY_OK);
  EXPECT_EQ(s.kv.n_ctx, 4096);
  // Kept for its address: the same tensor after the next run means that the cache was not
  // allocated again, which the equal size alone would not show.
  ggml_tensor* const grown = s.kv.k;
  const std::vector<float> short_clip = noise(16000, 6);
  ASSERT_EQ(orlay_run(sp.get(), short_clip.data(), 16000, &p), ORLAY_OK);
  EXPECT_EQ(s.kv.n_ctx, 4096);
  EXPECT_EQ(s.kv.k, grown) << "a large enough cache is cleared and reused";
  // The expected sizes are the next power of two, at least 1024 and at most the second argument:
  // 2049 goes up to 4096, 100 is raised to 1024, and 5000 is cut to 3000.
  EXPECT_EQ(cache_size(2047, 8192), 2048);
  EXPECT_EQ(cache_size(2049, 8192), 4096);
  EXPECT_EQ(cache_size(100, 8192), 1024);
  EXPECT_EQ(cache_size(5000, 3000), 3000);
}

// ---- batched run ----

TEST_F(FunAsrNano, BatchItemsEqualSingleRuns) {
  FunAsrNanoFixture fx;
  fx.dec_gain = 2.0f;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  FunAsrNanoSession& s = nano(sp);
  const std::vector<float> a = noise(16000, 11), b = noise(40000, 12), c = noise(24000, 13);
  // The lengths differ and are not sorted, and the third item has no samples. Results must come
  // back in the caller's order, with the bad item failing alone.
  const float* samples[] = {b.data(), a.data(), nullptr, c.data()};
  const int32_t counts[] = {40000, 16000, 0, 24000};
  orlay_run_params p = run_params();
  p.language = "zh";
  const char* terms[] = {"foo", "bar"};
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  // The call reports success even though one item is invalid; that item's fault is only in its own
  // status.
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 4u);
  // A copy, because the session's list is cleared and refilled by the batches below while these
  // results stay the reference.
  const std::vector<BatchItemResult> batch = s.batch_results;
  EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(batch[2].has_result, 0);
  // The cache was made for four slots, the number of items passed in, although one of them had
  // nothing to decode.
  EXPECT_EQ(s.batched_slots, 4);
  ggml_tensor* const cache = s.kv_batched.k;
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    const orlay_status single = orlay_run(sp.get(), samples[i], counts[i], &p);
    EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
    // Without this, two empty texts would count as equal and the comparison would prove nothing.
    EXPECT_FALSE(batch[static_cast<size_t>(i)].raw_text.empty());
    EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text, orlay_result_raw_text(sp.get()));
    ASSERT_EQ(batch[static_cast<size_t>(i)].segments.size(), 1u);
    // Samples to milliseconds at 16000 Hz: 40000 / 16 = 2500. Each item keeps its own length, not
    // the longest one of the batch.
    EXPECT_EQ(batch[static_cast<size_t>(i)].segments[0].t1_ms, counts[i] / 16);
  }
  // Called directly through the descriptor, the hook gets no preparation from the public entry
  // point, so the test empties the list before each batch.
  s.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(s.kv_batched.k, cache) << "the same shape reuses the batched cache";
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.batch_results[i].raw_text, batch[i].raw_text);
  // Without flash attention, or for one utterance, the batch runs serially:
  // each item is what a single run without flash attention gives.
  causal_lm::kv_free(s.kv_batched);
  s.use_flash_decoder = false;
  s.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 4, p), ORLAY_OK);
  // The cache was freed just before, so a null tensor shows that no batched decode took place and
  // the items went through one at a time.
  EXPECT_EQ(s.kv_batched.k, nullptr);
  const std::vector<BatchItemResult> serial = s.batch_results;
  ASSERT_EQ(serial.size(), 4u);
  EXPECT_EQ(serial[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  // Compared with new single runs and not with the batch above, because switching flash attention
  // off can change the numbers and with them the text.
  for (int i : {0, 1, 3}) {
    const orlay_status single = orlay_run(sp.get(), samples[i], counts[i], &p);
    EXPECT_EQ(serial[static_cast<size_t>(i)].status, single) << i;
    EXPECT_EQ(serial[static_cast<size_t>(i)].raw_text, orlay_result_raw_text(sp.get())) << i;
  }
  s.use_flash_decoder = true;
  s.batch_results.clear();
  // A count of 1 reads only the first entry of the arrays, so the result is compared with item 0
  // of the first batch.
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 1, p), ORLAY_OK);
  ASSERT_EQ(s.batch_results.size(), 1u);
  EXPECT_EQ(s.batch_results[0].raw_text, batch[0].raw_text);
  // Null arrays with a positive count, and a count of 0, are faults of the call as a whole and not
  // of one item, so the call itself fails.
  EXPECT_EQ(descriptor.run_batch(sp.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(descriptor.run_batch(sp.get(), samples, counts, 0, p), ORLAY_ERR_INVALID_ARGUMENT);
}

// The items can share one batched prefill only if the hot-word block is kept for both. The test
// proves that this is decided before the encoder runs, by comparing the number of abort polls with
// that of the plain serial way.
TEST_F(FunAsrNano, BatchWhoseHotWordsDoNotFitGoesSerialBeforeEncoding) {
  FunAsrNanoFixture fx;
  fx.decoder = Decoder::kEosFirst;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // 163 hot-word ids fit the batch's C - 304 but not C - 304 - 11 of the 5 s clip.
  SessionPtr sp = session(m.get(), 304 + 170);
  FunAsrNanoSession& s = nano(sp);
  const std::vector<float> a = noise(16000, 1), b = noise(80000, 2);
  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 80000};
  orlay_run_params p = run_params();
  // The block for "foo" costs 158 + 3 + 2 = 163 ids. The context of 474 less 304 leaves 170, which
  // is enough; less the 11 audio positions of the 5 s clip it leaves 159, which is not. The 1 s
  // clip needs only 3 positions and leaves 167.
  const char* terms[] = {"foo"};
  p.vocabulary = terms;
  p.n_vocabulary = 1;
  // Every graph computation polls the callback: the count tells which graphs ran.
  static int polls;
  orlay_set_abort_callback(sp.get(), [](void*) { return ++polls < 0; }, nullptr);
  // One poll before each utterance of the serial road, then its run's own.
  int serial = 0;
  std::vector<orlay_status> one_by_one;
  for (int i = 0; i < 2; ++i) {
    polls = 0;
    // The order matters: these single runs give both the expected poll count and the expected
    // statuses before the batch is started on the same session.
    one_by_one.push_back(descriptor.run(sp.get(), samples[i], counts[i], p));
    serial += polls + 1;
  }
  s.batch_results.clear();
  polls = 0;
  ASSERT_EQ(descriptor.run_batch(sp.get(), samples, counts, 2, p), ORLAY_OK);
  // Encoding even one utterance for the batch and then again serially would add polls and break
  // the equality. The numbers also change if a poll is added to or taken from the serial loop.
  EXPECT_EQ(polls, serial) << "no utterance was encoded before the batch went serial";
  ASSERT_EQ(s.batch_results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s.batch_results[i].status, one_by_one[i]) << i;
  // The batched cache was never allocated, so the decision also came before any memory was taken
  // for it.
  EXPECT_EQ(s.kv_batched.k, nullptr);
}

}  // namespace
