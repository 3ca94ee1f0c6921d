// The canary family: sizing rules, the model file with a table of broken and
// unusual files, the prompt layouts and the transcript prefix, whole runs on
// scripted decoders (statuses 0, 1, 10, 17, 18, 19, the prompt length end to
// end, both generation roads, the cache's reuse) and batches on both roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/canary/canary_session.h"
#include "arch/canary/tests/canary_fixture.h"
#include "arch/cohere/cohere_session.h"
#include "encdec/tests/encdec_test_harness.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/tensor_values.h"

namespace {

using namespace orlay;
using namespace orlay::canary;
using canary_test::CanaryFixture;
using canary_test::chain_from;
using canary_test::test_audio;
using encdec_test::all_lines;
using encdec_test::count_lines;
using orlay_testing::captured_log_lines;
using orlay_testing::logged;
using B = orlay_testing::GgufBuilder;

// Words built with this prefix match the fixture's pieces byte for byte; id_of gives -1 for a word
// that does not.
#define SP "\xE2\x96\x81"

// The line's beginning, up to the sizes, so count_lines tells how many caches were made whatever
// their shape; zero means a run stopped before it came to the decoder.
constexpr const char* kAllocated = "canary kv_cache: allocated";

// Runs one canary file at a time: load builds it in memory, open adds a session, run and batch
// work on that session, and the tests read statuses, texts and cache fields from it afterwards. A
// new open puts another model and session in place, so references taken from canary() or session()
// belong to the latest open.
class CanaryTest : public encdec_test::EncDecTest {
 protected:
  // The edit comes after fill, so a key it sets stands in for the fixture's, while the tensors
  // keep the shapes of the fixture's fields. A key changed this way can thus disagree with the
  // tensors, which several refusal cases need.
  orlay_status load(const CanaryFixture& fx, const std::function<void(B&)>& edit = {}) {
    B b;
    fx.fill(b);
    if (edit) edit(b);
    return load_built(b);
  }

  // Sets the device kind after the session is open: the file stays on the backend it was loaded
  // on, and the field that picks the generation road changes. DEVICE_CPU takes the rebuilt steps
  // and runs batches one by one, DEVICE_VULKAN the reused step graph and the batched road. It
  // returns void because gtest's ASSERT macros need that; a failed assert leaves this helper, not
  // the test that called it.
  void open(const CanaryFixture& fx, int32_t n_ctx = 0, DeviceKind kind = DEVICE_CPU, int32_t kv_type = 0,
            const std::function<void(B&)>& edit = {}) {
    ASSERT_EQ(load(fx, edit), ORLAY_OK) << all_lines();
    ASSERT_EQ(open_session(n_ctx, kv_type), ORLAY_OK);
    canary().store.backends.primary_kind = kind;
  }

  CanaryModel& canary() { return *static_cast<CanaryModel*>(model_); }
  CanarySession& session() { return *static_cast<CanarySession*>(session_); }

  // Starts from the API's defaults and stores the two pointers as they are, so a string passed
  // here must outlive the run.
  static orlay_run_params params(const char* language = nullptr, const char* prefix = nullptr) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.language = language;
    p.prefix = prefix;
    return p;
  }

  orlay_status run(const std::vector<float>& audio, const orlay_run_params& p = params()) {
    return orlay_run(session_, audio.data(), static_cast<int>(audio.size()), &p);
  }

  // A null entry stands for an item without samples; the batch gives it a status of its own
  // instead of failing.
  orlay_status batch(const std::vector<const std::vector<float>*>& inputs, const orlay_run_params& p = params()) {
    return batch_of(descriptor, inputs, p);
  }

  std::string text() const { return orlay_result_text(session_); }
};

// ---------------------------------------------------------------- sizing rules

TEST(CanarySizing, DecoderContextAndBudget) {
  CanaryHparams hp;
  hp.max_position = 1024;
  // A session n_ctx above zero can lower the file's max_position, not raise it: 300 stays 300,
  // 5000 becomes 1024. Zero and -3 count as no wish of the session's, and a file with max_position
  // 0 counts as 1024.
  struct Case {
    int32_t max_position, session_n_ctx, n_ctx;
  };
  for (const Case& c : {Case{1024, 0, 1024}, Case{1024, 300, 300}, Case{1024, 1024, 1024}, Case{1024, 5000, 1024},
                        Case{1024, -3, 1024}, Case{0, 0, 1024}, Case{0, 2000, 1024}, Case{64, 10, 10}}) {
    hp.max_position = c.max_position;
    EXPECT_EQ(decoder_context(hp, c.session_n_ctx), c.n_ctx) << c.max_position << " / " << c.session_n_ctx;
  }
  // The cases follow from 12 tokens per second: 1000 frames of 80 ms are 80 s and give 960, which
  // the 1014 places left in a context of 1024 do not cut. With 20 places and 10 prompt tokens 10
  // remain, and a prompt of 10 in 8 gives 0, not -2. A frame length of 0 ms still gives a budget,
  // 600 for 600 frames.
  struct Budget {
    int32_t t_enc;
    double frame_ms;
    int32_t n_ctx, n_prompt, want;
  };
  // 100 frames of 80 ms: 96, raised to 512; limited by the context left.
  for (const Budget& b : {Budget{100, 80.0, 1024, 10, 512}, Budget{1000, 80.0, 1024, 10, 960},
                          Budget{1000, 80.0, 2048, 10, 960}, Budget{100, 80.0, 20, 10, 10},
                          Budget{100, 80.0, 10, 10, 0}, Budget{100, 80.0, 8, 10, 0}, Budget{600, 0.0, 4096, 5, 600}}) {
    EXPECT_EQ(max_new_tokens(b.t_enc, b.frame_ms, b.n_ctx, b.n_prompt), b.want) << b.t_enc << " " << b.n_ctx;
  }
}

// For width 4 and 3 frames the table has 2 x 3 - 1 = 5 rows, one per distance from 2 down to -2,
// and a row alternates the sine and cosine of the distance times one of the width / 2 = 2 inverse
// frequencies.
TEST(CanarySizing, RelativePositionTable) {
  std::vector<float> inv, table;
  relative_position_table(4, 3, inv, table);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_FLOAT_EQ(inv[0], 1.0f);
  EXPECT_NEAR(inv[1], 0.01f, 1e-7);  // 10000^(-2/4)
  ASSERT_EQ(table.size(), 5u * 4u);
  // Rows for the distances 2, 1, 0, -1, -2.
  for (int row = 0; row < 5; ++row) {
    const float p = static_cast<float>(2 - row);
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(table[row * 4 + 2 * j], std::sin(p * inv[j]), 1e-6) << row;
      EXPECT_NEAR(table[row * 4 + 2 * j + 1], std::cos(p * inv[j]), 1e-6) << row;
    }
  }
  // Row 2 is distance 0, where sin 0 = 0 and cos 0 = 1 come out exactly, so no tolerance is given.
  EXPECT_EQ(table[2 * 4 + 0], 0.0f);
  EXPECT_EQ(table[2 * 4 + 1], 1.0f);
}

// The session's kv_type code against ggml's type numbers: one mapping for
// the encoder attention and the two caches (0 default, 1 F32, 2 F16).
TEST(CanarySizing, KvTypeMapping) {
  // The codes and ggml's numbers cross: session code 1 asks for F32, while 1 is F16 to ggml. The
  // encoder keeps an automatic choice for code 0, the caches settle on F16 there.
  struct Case {
    int32_t kv_type, encoder, cache;
    ggml_type cache_type;
  };
  for (const Case& c : {Case{0, conformer::kFlashKvAuto, 1, GGML_TYPE_F16}, Case{1, 0, 0, GGML_TYPE_F32},
                        Case{2, GGML_TYPE_F16, 1, GGML_TYPE_F16}}) {
    EXPECT_EQ(encdec::encoder_flash_kv_type(c.kv_type), c.encoder) << c.kv_type;
    EXPECT_EQ(encdec::single_cache_type(c.kv_type), c.cache) << c.kv_type;
    EXPECT_EQ(encdec::batched_cache_type(c.kv_type), c.cache) << c.kv_type;
  }
  // The table above writes ggml's types as plain 0 and 1, which holds just as long as these two
  // numbers do.
  EXPECT_EQ(GGML_TYPE_F32, 0);
  EXPECT_EQ(GGML_TYPE_F16, 1);
}

// ---------------------------------------------------------------- model file

TEST_F(CanaryTest, LoadsWithItsCapabilitiesAndTables) {
  // The fixture's defaults: encoder width 32 and decoder width 64, hence a projection, and the
  // canary2 layout with a sub-tokenizer table, which turns the prefix feature on.
  CanaryFixture fx;
  ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
  const CanaryModel& m = canary();
  const CanaryHparams& hp = m.hparams;
  EXPECT_EQ(m.variant, "canary-test");
  EXPECT_EQ(m.caps.sample_rate, 16000);
  EXPECT_EQ(m.caps.translate, 1);
  EXPECT_EQ(m.caps.timestamps, 0);
  for (const int bit : {3, static_cast<int>(ORLAY_FEATURE_PNC), static_cast<int>(ORLAY_FEATURE_TRANSCRIPT_PREFIX)}) {
    EXPECT_NE(m.features & (1ull << bit), 0u) << bit;
  }
  // The file has both itn tokens, yet the feature stays off; a run that asks for it is warned and
  // goes on.
  EXPECT_EQ(m.features & (1ull << ORLAY_FEATURE_ITN), 0u);
  // 5000 positions x 8 x 160 samples at 16 kHz; one frame 80 ms.
  EXPECT_EQ(m.caps.max_audio_ms, 400000);
  EXPECT_DOUBLE_EQ(m.frame_ms, 80.0);
  EXPECT_EQ(hp.eos_id, fx.eos());
  EXPECT_EQ(hp.prompt_format, "canary2");
  EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(hp.lang_offsets[1], fx.range_first("de"));
  // The vocabulary also holds <|fr|>, but a language counts when it has a special.lang key, and
  // the fixture writes those for en and de.
  EXPECT_EQ(hp.language_codes, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(hp.language_token_ids, (std::vector<int32_t>{fx.id_of("<|en|>"), fx.id_of("<|de|>")}));
  EXPECT_EQ(hp.translation_pairs, (std::vector<std::string>{"en>de", "de>en"}));
  EXPECT_EQ(hp.translate_id, fx.id_of("<|translate|>"));
  EXPECT_EQ(hp.pad_mode, "constant");
  EXPECT_TRUE(hp.pre_ln);
  EXPECT_NE(m.weights.enc_proj_w, nullptr);
  // The head is a tensor of its own, not tied to the token table; the scripted decoder fills both
  // with the same codes, so its outputs would not show a mix-up.
  EXPECT_NE(m.weights.head_w, m.weights.token_embd);
  using S = conformer::ConformerLayerWeights;
  // The file stores BatchNorm statistics, and loading must leave the scale and shift folded from
  // them in each layer.
  for (const auto& l : m.weights.enc_layers) {
    ASSERT_NE(l.t[S::kBnScale], nullptr);
    ASSERT_NE(l.t[S::kBnShift], nullptr);
  }
  ASSERT_TRUE(m.frontend.has_value());
}

// Files that load, and what they load as.
TEST_F(CanaryTest, UnusualFilesLoadAsTheyShould) {
  const std::string t = "stt.canary.tokenizer.";
  // `fix` changes the fixture before the file is built, for omitted or reshaped entries; `keys`
  // rewrites single keys afterwards; `check` reads the loaded model. An empty `fix` or `keys`
  // leaves that stage out.
  struct Case {
    const char* name;
    std::function<void(CanaryFixture&)> fix;
    std::function<void(B&)> keys;
    std::function<void(const CanaryModel&, const CanaryFixture&)> check;
  };
  const std::vector<Case> cases = {
      {"lang_codes without lang_sizes: empty sub-tokenizer table, no prefix feature",
       [](CanaryFixture& f) { f.omit.insert("stt.canary.tokenizer.lang_sizes"); }, {},
       [](const CanaryModel& m, const CanaryFixture&) {
         // Codes, offsets and sizes form one table: without the sizes, or with unequal lengths,
         // the whole table is dropped and a canary2 file loses the prefix feature, since no range
         // is left to encode a prefix with.
         EXPECT_TRUE(m.hparams.lang_codes.empty());
         EXPECT_TRUE(m.hparams.lang_offsets.empty());
         EXPECT_EQ(m.features & (1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX), 0u);
         EXPECT_EQ(m.hparams.language_codes.size(), 2u);  // the language tokens stay
       }},
      {"lengths that differ empty the table", {}, [&](B& b) { b.i32_array(t + "lang_sizes", {5}); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_TRUE(m.hparams.lang_codes.empty()); }},
      {"single_sp: no sub-tokenizer table, prefix feature on, lang_codes still name languages", {},
       [&](B& b) { b.boolean(t + "single_sp", true).str_array("general.languages", {"de"}); },
       [](const CanaryModel& m, const CanaryFixture&) {
         // With one SentencePiece model for the languages no ranges are needed, so the prefix
         // feature stays though the table is empty. "en" can come from lang_codes alone here, as
         // general.languages names just "de".
         EXPECT_TRUE(m.hparams.lang_codes.empty());
         EXPECT_NE(m.features & (1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX), 0u);
         EXPECT_EQ(m.hparams.language_codes, (std::vector<std::string>{"en", "de"}));
       }},
      {"format canary: no prefix feature", {}, [&](B& b) { b.str(t + "prompt_format", "canary"); },
       [](const CanaryModel& m, const CanaryFixture&) {
         EXPECT_EQ(m.features & (1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX), 0u);
       }},
      {"language order: lang_codes first, each code once, codes without a key left out", {},
       [&](B& b) {
         // "es" has no special.lang key and drops out; "fr" gets 21, its index in the fixture's
         // vocabulary; "en" and "de" come a second time and are not added again.
         b.str_array(t + "lang_codes", {"de", "en"}).str_array("general.languages", {"en", "fr", "de", "es"});
         b.u32("stt.canary.special.lang.fr_id", 21);
       },
       [](const CanaryModel& m, const CanaryFixture& f) {
         EXPECT_EQ(m.hparams.language_codes, (std::vector<std::string>{"de", "en", "fr"}));
         EXPECT_EQ(m.hparams.language_token_ids,
                   (std::vector<int32_t>{f.id_of("<|de|>"), f.id_of("<|en|>"), f.id_of("<|fr|>")}));
       }},
      {"special id INT32 -5 is kept", {}, [&](B& b) { b.i32("stt.canary.special.nospeech_id", -5); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_EQ(m.hparams.nospeech_id, -5); }},
      {"special id as UINT32 0xFFFFFFFF reads as absent", {},
       [&](B& b) { b.u32("stt.canary.special.translate_id", 0xFFFFFFFFu); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_EQ(m.hparams.translate_id, -1); }},
      {"optional keys absent", [](CanaryFixture& f) {
         // The projection tensors go with their key, and the encoder takes the decoder's width 64,
         // because a file without a projection is refused when the two widths differ.
         f.omit = {"stt.frontend.pad_mode", "stt.canary.special.itn_id", "stt.translation.pairs",
                   "stt.canary.decoder.encoder_decoder_proj", "enc.proj.weight", "enc.proj.bias"};
         f.enc_d_model = 64;
         f.proj = true;  // the key is left out: no projection
       },
       {},
       [](const CanaryModel& m, const CanaryFixture&) {
         EXPECT_EQ(m.hparams.pad_mode, "reflect");
         EXPECT_EQ(m.hparams.itn_id, -1);
         EXPECT_TRUE(m.hparams.translation_pairs.empty());
         EXPECT_FALSE(m.hparams.encoder_decoder_proj);
         EXPECT_EQ(m.weights.enc_proj_w, nullptr);
       }},
      {"no tokenizer eos: endoftext_id ends the output",
       [](CanaryFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); }, {},
       [](const CanaryModel& m, const CanaryFixture& f) { EXPECT_EQ(m.hparams.eos_id, f.eos()); }},
      {"swish activation", {}, [&](B& b) { b.str("stt.canary.decoder.activation", "swish"); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_FALSE(decoder_view(m).relu); }},
      {"Q8_0 token table [D, V]",
       [](CanaryFixture& f) { f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_Q8_0, {64, f.vocab()}}; }, {},
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_EQ(m.weights.token_embd->type, GGML_TYPE_Q8_0); }},
      {"80 mels load (the encoder graph refuses them)",
       [](CanaryFixture& f) { f.tensor_override["enc.pre_encode.out.weight"] = {GGML_TYPE_F32, {4 * 10, 32}}; },
       [&](B& b) { b.u32("stt.frontend.num_mels", 80); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_EQ(m.hparams.num_mels, 80); }},
      {"max_audio_ms 0 without positions", {}, [&](B& b) { b.u32("stt.canary.encoder.pos_emb_max_len", 0); },
       [](const CanaryModel& m, const CanaryFixture&) { EXPECT_EQ(m.caps.max_audio_ms, 0); }},
      {"max_audio_ms at 8 kHz hop 80", {},
       [&](B& b) { b.u32("stt.canary.encoder.pos_emb_max_len", 100).u32("stt.frontend.sample_rate", 8000).u32("stt.frontend.hop_length", 80); },
       [](const CanaryModel& m, const CanaryFixture&) {
         EXPECT_EQ(m.caps.max_audio_ms, 8000);  // 100 x 8 x 80 x 1000 / 8000
         EXPECT_DOUBLE_EQ(m.frame_ms, 80.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanaryFixture fx;
    if (c.fix) c.fix(fx);
    ASSERT_EQ(load(fx, c.keys), ORLAY_OK) << all_lines();
    c.check(canary(), fx);
  }
}

// Each case spoils a file that otherwise loads and expects the load status, mostly with a set log
// line. The texts carry the fixture's numbers, such as 46 pieces, encoder width 32 and decoder
// width 64, so a change of the fixture's defaults or vocabulary changes them too.
TEST_F(CanaryTest, BrokenFilesAreRefusedWithOneLine) {
  struct Case {
    const char* name;
    std::function<void(CanaryFixture&)> fix;
    std::function<void(B&)> keys;
    // Empty where the refusal counts and the wording is left open.
    std::string line;
  };
  const std::string mel = "stt.frontend.", enc = "stt.canary.encoder.", dec = "stt.canary.decoder.";
  const std::string sp = "stt.canary.special.", tok = "stt.canary.tokenizer.";
  // A default fixture gives the ranges that the files below are built with; en is 23 and de_n is
  // 10.
  const CanaryFixture plain;
  const int32_t en = plain.range_first("en");
  const int32_t de_n = plain.range_last("de") - plain.range_first("de");
  // Builds the half-open range as the loader prints it: an offset of 44 with 10 pieces gives [44,
  // 54), past the 46 pieces, and a size of 0 gives [23, 23), refused as empty.
  const auto range_line = [](int64_t first, int64_t end, const std::string& lang) {
    return "canary: sub-tokenizer range [" + std::to_string(first) + ", " + std::to_string(end) + ") of '" + lang +
           "' is not inside the decoder vocabulary [0, 46)";
  };
  const std::vector<Case> cases = {
      // Keys.
      {"missing n_layers", [](CanaryFixture& f) { f.omit.insert("stt.canary.encoder.n_layers"); }, {},
       "canary: required KV \"stt.canary.encoder.n_layers\" missing or wrong type"},
      {"INT32 d_model", {}, [&](B& b) { b.i32(dec + "d_model", 64); },
       "canary: required KV \"stt.canary.decoder.d_model\" missing or wrong type"},
      {"missing prompt format", [](CanaryFixture& f) { f.omit.insert("stt.canary.tokenizer.prompt_format"); }, {},
       "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
      {"single_sp as int", {}, [&](B& b) { b.u32(tok + "single_sp", 1); },
       "canary: optional KV \"stt.canary.tokenizer.single_sp\" has wrong type"},
      {"missing pad id", [](CanaryFixture& f) { f.omit.insert("stt.canary.special.pad_id"); }, {},
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"startoftranscript as string", {}, [&](B& b) { b.str(sp + "startoftranscript_id", "2"); },
       "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
      {"optional id as float", {}, [&](B& b) { b.f32(sp + "pnc_id", 6.0f); },
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"language key as string", {}, [&](B& b) { b.str(sp + "lang.de_id", "20"); },
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"pairs as string", {}, [&](B& b) { b.str("stt.translation.pairs", "en>de"); },
       "canary: general.languages, stt.translation.target_languages or stt.translation.pairs is not an array of "
       "strings"},
      {"languages as string", {}, [&](B& b) { b.str("general.languages", "en"); },
       "canary: general.languages, stt.translation.target_languages or stt.translation.pairs is not an array of "
       "strings"},
      {"encoder size 0", {}, [&](B& b) { b.u32(enc + "d_ff", 0); }, "canary: encoder hparams must be positive"},
      {"encoder heads", {}, [&](B& b) { b.u32(enc + "n_heads", 5); },
       "canary: encoder d_model (32) not divisible by n_heads (5)"},
      {"vocab 0", {}, [&](B& b) { b.u32(dec + "vocab_size", 0); }, "canary: decoder hparams must be positive"},
      {"decoder heads", {}, [&](B& b) { b.u32(dec + "n_heads", 7); },
       "canary: decoder d_model (64) not divisible by n_heads (7)"},
      {"gelu", {}, [&](B& b) { b.str(dec + "activation", "gelu"); },
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"fbank", {}, [&](B& b) { b.str(mel + "type", "fbank"); },
       "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"hamming", {}, [&](B& b) { b.str(mel + "window", "hamming"); },
       "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"normalize", {}, [&](B& b) { b.str(mel + "normalize", "all"); },
       "canary: unsupported frontend normalize \"all\""},
      {"n_fft 400", {}, [&](B& b) { b.u32(mel + "n_fft", 400); }, "canary: frontend n_fft (400) must be a power of 2"},
      {"n_fft 0", {}, [&](B& b) { b.u32(mel + "n_fft", 0); }, "canary: frontend n_fft (0) must be a power of 2"},
      {"pad edge", {}, [&](B& b) { b.str(mel + "pad_mode", "edge"); }, "canary: unsupported frontend pad_mode \"edge\""},
      {"format", {}, [&](B& b) { b.str(tok + "prompt_format", "canary3"); },
       "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
      // Front-end sizes the mel front end divides by or frames with.
      {"hop 0", {}, [&](B& b) { b.u32(mel + "hop_length", 0); }, "canary: frontend hop_length (0) must be positive"},
      {"sample rate 0", {}, [&](B& b) { b.u32(mel + "sample_rate", 0); },
       "canary: frontend sample_rate (0) must be positive"},
      {"window over n_fft", {}, [&](B& b) { b.u32(mel + "win_length", 600); },
       "canary: frontend win_length (600) exceeds n_fft (512)"},
      {"empty band", {}, [&](B& b) { b.f32(mel + "f_min", 8000.0f); },
       "canary: frontend mel band needs 0 <= f_min < f_max (f_min=8000, f_max=8000)"},
      // Widths the cross-attention cannot take.
      {"E != D without projection", {}, [&](B& b) { b.boolean(dec + "encoder_decoder_proj", false); },
       "canary: encoder d_model (32) differs from decoder d_model (64) and the file has no encoder_decoder_proj"},
      {"ceiling", {}, [&](B& b) { b.u32(dec + "n_layers", 129); },
       "canary: stt.canary.decoder.n_layers (129) exceeds the engine's limit of 128"},
      // Vocabulary and ids.
      {"tokenizer vocabulary", {}, [&](B& b) { b.u32(dec + "vocab_size", 40); },
       "canary: tokenizer vocab (46) != stt.canary.decoder.vocab_size (40)"},
      {"no end token", [](CanaryFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       [&](B& b) { b.i32(sp + "endoftext_id", -1); },
       "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 regenerate GGUF"},
      {"special id past the table", {}, [&](B& b) { b.u32(sp + "transcribe_id", 46); },
       "canary: stt.canary.special.transcribe_id (46) outside the decoder vocabulary [0, 46)"},
      {"start id past the table", {}, [&](B& b) { b.u32(sp + "startoftranscript_id", 1000); },
       "canary: stt.canary.special.startoftranscript_id (1000) outside the decoder vocabulary [0, 46)"},
      {"language id past the table", {}, [&](B& b) { b.u32(sp + "lang.de_id", 70); },
       "canary: stt.canary.special.lang.de_id (70) outside the decoder vocabulary [0, 46)"},
      {"sub-tokenizer offset past the table", {}, [&](B& b) { b.i32_array(tok + "lang_offsets", {en, 100000}); },
       range_line(100000, 100000 + de_n, "de")},
      {"sub-tokenizer range running past the table", {}, [&](B& b) { b.i32_array(tok + "lang_offsets", {en, 44}); },
       range_line(44, 44 + de_n, "de")},
      {"empty sub-tokenizer range", {}, [&](B& b) { b.i32_array(tok + "lang_sizes", {0, de_n}); },
       range_line(en, en, "en")},
      {"unknown id past the table", {}, [](B& b) { b.u32("tokenizer.ggml.unknown_token_id", 46); },
       "canary: tokenizer.ggml.unknown_token_id (46) outside the decoder vocabulary [0, 46)"},
      // Tensors.
      {"missing depthwise bias", [](CanaryFixture& f) { f.omit.insert("enc.blocks.1.conv.depthwise.bias"); }, {},
       "canary: missing tensor \"enc.blocks.1.conv.depthwise.bias\""},
      {"missing projection", [](CanaryFixture& f) { f.omit.insert("enc.proj.weight"); }, {},
       "canary: missing tensor \"enc.proj.weight\""},
      {"missing head", [](CanaryFixture& f) { f.omit.insert("dec.head.weight"); }, {},
       "canary: missing tensor \"dec.head.weight\""},
      {"missing cross K bias", [](CanaryFixture& f) { f.omit.insert("dec.layer.1.cross_attn.k.bias"); }, {},
       "canary: missing tensor \"dec.layer.1.cross_attn.k.bias\""},
      {"no token table", [](CanaryFixture& f) { f.omit.insert("dec.embed.token.weight"); }, {},
       "canary: missing tensor \"dec.embed.token.weight\""},
      {"token table [V, D]",
       [](CanaryFixture& f) { f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_F32, {f.vocab(), 64}}; }, {},
       "canary: dec.embed.token.weight shape [46,64] expected [64,46]"},
      {"token table of rank 3",
       [](CanaryFixture& f) { f.tensor_override["dec.embed.token.weight"] = {GGML_TYPE_F32, {64, f.vocab(), 2}}; }, {},
       "canary: dec.embed.token.weight has rank above 2 ([64,46,2,1]); expected [64,46]"},
      {"quantised depthwise",
       [](CanaryFixture& f) { f.tensor_override["enc.blocks.0.conv.depthwise.weight"] = {GGML_TYPE_Q8_0, {32, 1, 32}}; },
       [&](B& b) { b.u32(enc + "conv_kernel", 32); },
       "canary: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
      {"position table rows",
       [](CanaryFixture& f) { f.tensor_override["dec.embed.pos_enc"] = {GGML_TYPE_F32, {64, 100}}; }, {},
       "canary: tensor \"dec.embed.pos_enc\" shape mismatch: expected ne[1]=128, got 100"},
      {"head bias length", [](CanaryFixture& f) { f.tensor_override["dec.head.bias"] = {GGML_TYPE_F32, {64}}; }, {},
       "canary: tensor \"dec.head.bias\" shape mismatch: expected ne[0]=46, got 64"},
      // BatchNorm statistics that fold to no finite scale.
      {"negative variance",
       [](CanaryFixture& f) {
         // One bad value at index 3 among ones: the check has to look past the first channel.
         f.values_override["enc.blocks.1.conv.bn.running_var"] =
             orlay_testing::TensorValues::by_index([](int64_t i) { return i == 3 ? -1.0f : 1.0f; });
       },
       {}, ""},
      {"infinite variance",
       [](CanaryFixture& f) {
         f.values_override["enc.blocks.0.conv.bn.running_var"] =
             orlay_testing::TensorValues::by_index([](int64_t i) { return i == 0 ? INFINITY : 1.0f; });
       },
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured_log_lines().clear();
    CanaryFixture fx;
    if (c.fix) c.fix(fx);
    EXPECT_EQ(load(fx, c.keys), ORLAY_ERR_GGUF_LOAD) << all_lines();
    EXPECT_EQ(model_, nullptr);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
    EXPECT_GE(count_lines("canary"), 1) << all_lines();
  }
}

// ---------------------------------------------------------------- prompts

TEST_F(CanaryTest, PromptLayouts) {
  CanaryFixture fx;
  ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
  // A copy, so the edits of the format canary cases leave the loaded model as it is; the canary2
  // checks below change the model itself and put it back.
  CanaryHparams hp = canary().hparams;
  const auto id = [&](const char* p) { return fx.id_of(p); };
  const int32_t en = id("<|en|>"), de = id("<|de|>");
  const int32_t sot = id("<|startoftranscript|>"), pnc = id("<|pnc|>"), nopnc = id("<|nopnc|>");
  const int32_t tr = id("<|transcribe|>"), tl = id("<|translate|>");
  // An empty `want` means that no prompt can be built. The five ids are start, source, task,
  // target and punctuation; a target other than the source makes the task translation even when
  // `task` says asr, and an id below zero, -1 or -5, counts as not there.
  struct Case {
    const char* name;
    std::function<void(CanaryHparams&)> edit;
    int32_t source, target;
    const char* task;
    bool pnc;
    std::vector<int32_t> want;
  };
  const std::vector<Case> cases = {
      {"asr de/de", {}, de, de, "asr", true, {sot, de, tr, de, pnc}},
      {"asr without punctuation", {}, en, en, "asr", false, {sot, en, tr, en, nopnc}},
      {"translate en->de", {}, en, de, "translate", true, {sot, en, tl, de, pnc}},
      {"translate to the source still translates", {}, en, en, "translate", true, {sot, en, tl, en, pnc}},
      {"asr with another target translates", {}, en, de, "asr", true, {sot, en, tl, de, pnc}},
      {"null task is asr", {}, de, de, nullptr, true, {sot, de, tr, de, pnc}},
      {"translate without translate_id falls back", [](CanaryHparams& h) { h.translate_id = -1; }, en, de,
       "translate", true, {sot, en, tr, de, pnc}},
      {"asr without transcribe_id", [](CanaryHparams& h) { h.transcribe_id = -1; }, en, en, "asr", true, {}},
      {"no nopnc", [](CanaryHparams& h) { h.nopnc_id = -1; }, en, en, "asr", false, {}},
      {"missing source", {}, -1, en, "asr", true, {}},
      {"missing start", [](CanaryHparams& h) { h.startoftranscript_id = -5; }, en, en, "asr", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanaryHparams h = hp;
    if (c.edit) c.edit(h);
    EXPECT_EQ(build_canary_prompt(h, c.source, c.target, c.task, c.pnc), c.want);
  }

  // canary2: nine ids, a leading ▁ with one SentencePiece model, then the prefix.
  CanaryModel& m = canary();
  // Source and target stand at 3 and 4 and the punctuation choice at 5, which the nopnc check
  // below reads by index.
  const std::vector<int32_t> nine = {id("<|startofcontext|>"), sot, id("<|emo:undefined|>"), en, de, pnc,
                                     id("<|noitn|>"), id("<|notimestamp|>"), id("<|nodiarize|>")};
  EXPECT_EQ(build_canary2_prompt(m, en, de, true, {}), nine);
  m.hparams.single_sp = true;
  const std::vector<int32_t> two = {id(SP "hello"), id(SP "world")};
  const std::vector<int32_t> twelve = build_canary2_prompt(m, en, de, true, two);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[0], id(SP));
  EXPECT_EQ(std::vector<int32_t>(twelve.begin() + 1, twelve.begin() + 10), nine);
  EXPECT_EQ(twelve[11], id(SP "world"));
  m.hparams.single_sp = false;
  EXPECT_EQ(build_canary2_prompt(m, en, de, false, {})[5], nopnc);
  // One id at a time is taken away and put back, so an empty prompt is the doing of that id. The
  // builder refuses instead of leaving a gap in the layout.
  for (int32_t CanaryHparams::*field : {&CanaryHparams::nodiarize_id, &CanaryHparams::noitn_id,
                                        &CanaryHparams::notimestamp_id, &CanaryHparams::startofcontext_id}) {
    const int32_t keep = m.hparams.*field;
    m.hparams.*field = -1;
    EXPECT_TRUE(build_canary2_prompt(m, en, de, true, {}).empty());
    m.hparams.*field = keep;
  }
}

TEST_F(CanaryTest, LanguagesPairsAndPrefix) {
  CanaryFixture fx;
  // "de" listed twice in the sub-tokenizer table: the later range (here the
  // English one) serves a German prefix; the language table keeps "de" once,
  // with its own token.
  ASSERT_EQ(load(fx,
                 [&](B& b) {
                   b.str_array("stt.canary.tokenizer.lang_codes", {"en", "de", "de"});
                   b.i32_array("stt.canary.tokenizer.lang_offsets",
                               {fx.range_first("en"), fx.range_first("de"), fx.range_first("en")});
                   b.i32_array("stt.canary.tokenizer.lang_sizes",
                               {fx.range_last("en") - fx.range_first("en"), fx.range_last("de") - fx.range_first("de"),
                                fx.range_last("en") - fx.range_first("en")});
                 }),
            ORLAY_OK)
      << all_lines();
  // Refers to the loaded model, so the changes made through canary().hparams further down are seen
  // by the later encode_prefix call.
  const CanaryModel& m = canary();
  EXPECT_EQ(m.hparams.language_codes, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(language_token_id(m.hparams, "de"), fx.id_of("<|de|>"));
  EXPECT_EQ(language_token_id(m.hparams, "fr"), -1);
  // A null code and a code cut short find nothing: the whole code must match.
  EXPECT_EQ(language_token_id(m.hparams, nullptr), -1);
  EXPECT_EQ(language_token_id(m.hparams, "d"), -1);

  std::vector<int32_t> ids;
  // Spaces collapse and trim; pieces outside the range are unknown.
  ASSERT_EQ(encode_prefix(m, " a  ba ", "en", ids), ORLAY_OK) << all_lines();
  // The text becomes the marked words "a" and "ba": 31 for the first, then 32 and 33, since "ba"
  // is no piece and splits into a marked b and a bare a.
  EXPECT_EQ(ids, (std::vector<int32_t>{fx.id_of(SP "a"), fx.id_of(SP "b"), fx.id_of("a")}));
  ASSERT_EQ(encode_prefix(m, "x", "en", ids), ORLAY_OK) << all_lines();
  // The bare x is a German piece (43) and the word marker alone is id 22; both lie outside the
  // English ids 23 to 35, and one <unk>, id 0, comes out.
  EXPECT_EQ(ids, (std::vector<int32_t>{0}));
  // The later "de" entry (the English range) serves German.
  ASSERT_EQ(encode_prefix(m, "a", "de", ids), ORLAY_OK) << all_lines();
  EXPECT_EQ(ids, (std::vector<int32_t>{fx.id_of(SP "a")}));
  struct Case {
    const char* name;
    const char* prefix;
    const char* language;
    orlay_status status;
    std::string line;
  };
  for (const Case& c : {Case{"empty", "", "en", ORLAY_OK, ""}, Case{"null", nullptr, "fr", ORLAY_OK, ""},
                        Case{"control token", "so <|endoftext|>", "en", ORLAY_ERR_INVALID_ARGUMENT, ""},
                        Case{"no sub-vocabulary", "bonjour", "fr", ORLAY_ERR_UNSUPPORTED_LANGUAGE,
                             "canary run: no tokenizer for prefix language 'fr'"}}) {
    SCOPED_TRACE(c.name);
    captured_log_lines().clear();
    // Starts filled, so that an empty result shows encode_prefix clearing the list, on refusals as
    // well as on an empty or null prefix. The null prefix passes with "fr" because there is
    // nothing to encode and the language does not matter then.
    ids = {7};
    EXPECT_EQ(encode_prefix(m, c.prefix, c.language, ids), c.status) << all_lines();
    EXPECT_TRUE(ids.empty());
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
  }
  // A negative offset is no range.
  CanaryHparams& hp = canary().hparams;
  // The one "en" entry now starts at -1; it is treated like a language without a sub-vocabulary,
  // not read as an index.
  hp.lang_offsets[0] = -1;
  EXPECT_EQ(encode_prefix(m, "hello", "en", ids), ORLAY_ERR_UNSUPPORTED_LANGUAGE);

  // An empty list advertises any pair, even with an empty or unknown code. Once it has an entry,
  // direction and spelling must match exactly: de to en, an empty or null code and "de " with a
  // space are refused.
  struct Pair {
    std::vector<std::string> pairs;
    const char* source;
    const char* target;
    bool want;
  };
  for (const Pair& p : {Pair{{}, "en", "xx", true}, Pair{{}, "", "de", true}, Pair{{"en>de"}, "en", "de", true},
                        Pair{{"en>de"}, "de", "en", false}, Pair{{"en>de"}, "en", "", false},
                        Pair{{"en>de"}, nullptr, "de", false}, Pair{{"en>de"}, "en", "de ", false}}) {
    hp.translation_pairs = p.pairs;
    EXPECT_EQ(is_pair_advertised(hp, p.source, p.target), p.want) << p.pairs.size() << " " << (p.source ? p.source : "null");
  }
}

// ---------------------------------------------------------------- runs

// Rules that end a chain of words started by the last prompt token.
std::vector<CanaryFixture::Rule> words_after(const CanaryFixture& fx, const std::string& last,
                                             const std::vector<std::string>& words, bool end = true) {
  // `last` has to be the prompt's final token, as its output is the first generated one:
  // <|nodiarize|> for canary2 without a prefix.
  return chain_from(fx, last, words, end);
}

TEST_F(CanaryTest, ChainRunsGiveTheirStatuses) {
  const std::vector<float> audio = test_audio(16000, 1);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool end;
    int32_t n_ctx;
    orlay_status status;
    std::string text;
    std::string line;
  };
  const std::string trunc =
      "canary run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget / decoder context "
      "(%d) before end-of-stream; the transcript may be incomplete.";
  const auto truncated = [&](int n, int ctx) {
    char line[512];
    std::snprintf(line, sizeof line, trunc.c_str(), n, ctx);
    return std::string(line);
  };
  // The end token takes a step too: in a context of 11 the two steps hold one word and the end,
  // which is a normal finish, but not three words, which is a truncation after the second.
  const std::vector<Case> cases = {
      {"hello world", {SP "hello", SP "world"}, true, 0, ORLAY_OK, "hello world", ""},
      {"first token is the end", {}, true, 0, ORLAY_OK, "", ""},
      // Nine prompt tokens: a context of 11 leaves two steps, 10 one, 9 none
      // (the prompt pass's token always counts).
      {"n_ctx 11", {SP "hello", SP "world", SP "one"}, true, 11, ORLAY_ERR_OUTPUT_TRUNCATED, "hello world",
       truncated(2, 11)},
      {"n_ctx 10", {SP "hello", SP "world"}, true, 10, ORLAY_ERR_OUTPUT_TRUNCATED, "hello", truncated(1, 10)},
      {"n_ctx 9", {SP "hello", SP "world"}, true, 9, ORLAY_ERR_OUTPUT_TRUNCATED, "hello", truncated(1, 9)},
      {"ends exactly at the budget", {SP "hello"}, true, 11, ORLAY_OK, "hello", ""},
  };
  // The same outcomes are expected on both roads; a context of 9 to 11 must cut both at the same
  // token.
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == DEVICE_CPU ? " (rebuilt steps)" : " (reused step graph)"));
      CanaryFixture fx;
      fx.rules = words_after(fx, "<|nodiarize|>", c.words, c.end);
      open(fx, c.n_ctx, kind);
      captured_log_lines().clear();
      EXPECT_EQ(run(audio), c.status) << all_lines();
      EXPECT_EQ(text(), c.text);
      // An output that ends at once is no result.
      EXPECT_EQ(session_->has_result, c.text.empty() ? 0 : 1);
      EXPECT_EQ(orlay_result_n_segments(session_), c.text.empty() ? 0u : 1u);
      EXPECT_EQ(session_->truncated, c.status == ORLAY_ERR_OUTPUT_TRUNCATED ? 1 : 0);
      if (!c.line.empty()) {
        EXPECT_TRUE(logged(c.line)) << all_lines();
      }
    }
  }
  // A loop: the in-loop guard stops it and keeps one copy of the block.
  CanaryFixture fx;
  // The chain is left open at its end and then closed back to "one" by a separate rule; with the
  // end rule in place "three" would fire two rules.
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "one", SP "two", SP "three"}, false);
  fx.rules.push_back({fx.id_of(SP "three"), -1, fx.id_of(SP "one")});
  open(fx);
  captured_log_lines().clear();
  EXPECT_EQ(run(audio), ORLAY_ERR_OUTPUT_REPETITION) << all_lines();
  EXPECT_EQ(text(), "one two three");
  EXPECT_EQ(count_lines("canary run: output began repeating a 3-token block"), 1) << all_lines();
  EXPECT_EQ(session_->repeated, 1);
}

// The first output token is a function of the last prompt id and of its
// position: the whole prompt, prefix included, reaches the decoder at the
// positions the layout gives it.
TEST_F(CanaryTest, PromptLengthReachesTheDecoder) {
  const std::vector<float> audio = test_audio(16000, 2);
  // `position` counts from 0: nine fixed ids end at 8, the leading space piece moves that to 9,
  // and prefix tokens come after. "ab" is a marked a and a bare b, so with one model its end is 1
  // + 9 + 2 - 1 = 11. The format canary has five ids and ends at 4. `raw` has the prefix in front,
  // which text() leaves out.
  struct Case {
    const char* name;
    std::string format;
    bool single_sp;
    const char* prefix;
    std::string last;
    int32_t position;
    std::string raw;
  };
  for (const Case& c : {Case{"canary2", "canary2", false, nullptr, "<|nodiarize|>", 8, " one two"},
                        Case{"canary2 with one SentencePiece model", "canary2", true, nullptr, "<|nodiarize|>", 9,
                             " one two"},
                        Case{"canary2 with a two-token prefix", "canary2", false, "a b", SP "b", 10, " a b one two"},
                        Case{"canary2, one model, prefix", "canary2", true, "ab", "b", 11, " ab one two"},
                        Case{"canary", "canary", false, nullptr, "<|pnc|>", 4, " one two"}}) {
    SCOPED_TRACE(c.name);
    // With the rule one position late, the last prompt token keeps its own code, comes out as the
    // first output and then fires at the next position. One position early, the rule does not fire
    // on it at all, as its residual without a position code dots 0.71, below the threshold.
    for (const int32_t shift : {0, 1, -1}) {
      SCOPED_TRACE(shift);
      CanaryFixture fx;
      fx.prompt_format = c.format;
      fx.single_sp = c.single_sp;
      fx.rules = {{fx.id_of(c.last), c.position + shift, fx.id_of(SP "one")}};
      // The tokens these rules read come after the marked position, where an any-position rule
      // fires; on it they would stay silent.
      for (const auto& r : chain_from(fx, SP "one", {SP "two"})) fx.rules.push_back(r);
      open(fx);
      const orlay_status st = run(audio, params("en", c.prefix));
      if (shift == 0) {
        EXPECT_EQ(st, ORLAY_OK) << all_lines();
        EXPECT_EQ(text(), "one two");
        // The raw text is compared because text() drops special tokens: a stray <|nodiarize|> in
        // front of "one two" would not show there.
        EXPECT_EQ(std::string(orlay_result_raw_text(session_)), c.raw);
      } else {
        // Keyed one position off: the first token is another one.
        EXPECT_NE(std::string(orlay_result_raw_text(session_)), c.raw);
      }
    }
  }
}

TEST_F(CanaryTest, BothRoadsGiveTheSameTokens) {
  CanaryFixture fx;  // random weights: tokens depend on the audio
  fx.dec_layers = 3;
  const std::vector<float> audio = test_audio(20000, 4);
  for (const char* format : {"canary", "canary2"}) {
    SCOPED_TRACE(format);
    fx.prompt_format = format;
    std::vector<std::string> raw;
    std::vector<orlay_status> statuses;
    for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
      // 40 places keep a random decoder, which may not reach the end token by itself, to a short
      // run.
      open(fx, 40, kind);
      orlay_run_params p = params("en");
      p.keep_special_tokens = 1;
      statuses.push_back(run(audio, p));
      raw.push_back(orlay_result_raw_text(session_));
    }
    // The status itself is left open, since random weights may end in a truncation or a
    // repetition; the roads just have to agree.
    EXPECT_EQ(statuses[0], statuses[1]);
    EXPECT_EQ(raw[0], raw[1]);
    EXPECT_FALSE(raw[0].empty());
  }
}

TEST_F(CanaryTest, RefusalsOfARun) {
  const std::vector<float> audio = test_audio(16000, 1);
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello"});
  // `keys` edits the file, `n_ctx` sets the session and `params` the request; together they place
  // the refusal at one stage: language, pair, prefix, prompt build or context. In the cases
  // without a prefix the script would answer "hello" if the run got through.
  struct Case {
    const char* name;
    std::function<void(B&)> keys;
    int32_t n_ctx;
    orlay_run_params params;
    orlay_status status;
    std::string line;
  };
  // German to English is in the fixture's pair list, and the case below that uses it narrows the
  // list to en>de so that the direction is what fails.
  orlay_run_params translate = params("de");
  translate.task = ORLAY_TASK_TRANSLATE;
  translate.target_language = "en";
  orlay_run_params to_french = translate;
  to_french.language = "en";
  to_french.target_language = "fr";
  // With both lists gone, the token ids decide whether a language is known, and the refusal comes
  // with canary's own line.
  const auto no_lists = [](B& b) { b.remove("general.languages").remove("stt.translation.pairs"); };
  const std::vector<Case> cases = {
      {"source without a token", no_lists, 0, params("fr"), ORLAY_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: source language 'fr' has no token id (model supports 2 langs)"},
      {"target without a token", no_lists, 0, to_french, ORLAY_ERR_UNSUPPORTED_LANGUAGE,
       "canary run: target language 'fr' has no token id (model supports 2 langs)"},
      {"pair not advertised", [](B& b) { b.str_array("stt.translation.pairs", {"en>de"}); }, 0, translate, ORLAY_ERR_UNSUPPORTED_LANGUAGE, ""},
      {"no nodiarize", [](B& b) { b.remove("stt.canary.special.nodiarize_id"); }, 0, params(),
       ORLAY_ERR_INVALID_ARGUMENT, "canary run: failed to build prompt for format='canary2'"},
      {"prefix language outside the sub-tokenizer",
       [](B& b) {
         // French gets a listed name and a token id, 21, but no sub-vocabulary: the run gets past
         // the language lookup and stops at the prefix.
         b.str_array("general.languages", {"en", "de", "fr"}).u32("stt.canary.special.lang.fr_id", 21);
       },
       0, params("fr", "a"), ORLAY_ERR_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language 'fr'"},
      {"prefix with a control token", {}, 0, params("en", "a <|endoftext|>"), ORLAY_ERR_INVALID_ARGUMENT, ""},
      {"prefix longer than the context", {}, 11, params("en", "a b a"), ORLAY_ERR_INVALID_ARGUMENT,
       "canary run: a 12-token decoder prompt does not fit the 11-token decoder context; shorten the transcript "
       "prefix or raise orlay_session_params.n_ctx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(fx, c.n_ctx, DEVICE_CPU, 0, c.keys);
    captured_log_lines().clear();
    EXPECT_EQ(run(audio, c.params), c.status) << all_lines();
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
    EXPECT_EQ(session_->has_result, 0);
    EXPECT_EQ(count_lines(kAllocated), 0);  // refused before the decoder
  }
  // At the limit the prefix fits: 9 + 2 tokens in a context of 11.
  open(fx, 11);
  // With a prefix the prompt ends in the marked b, so the chain must start there; the open after
  // it builds the file with the new rules.
  fx.rules = words_after(fx, SP "b", {SP "hello"});
  open(fx, 11);
  // The prompt fills the context; the token of the prompt pass still counts, and then the budget
  // is gone before the end token.
  EXPECT_EQ(run(audio, params("en", "a b")), ORLAY_ERR_OUTPUT_TRUNCATED) << all_lines();
  EXPECT_EQ(text(), "hello");
}

TEST_F(CanaryTest, TranslationAndItnRequests) {
  const std::vector<float> audio = test_audio(16000, 1);
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello"});
  open(fx);
  // The file lists en>de and de>en.
  orlay_run_params p = params("en");
  p.task = ORLAY_TASK_TRANSLATE;
  p.target_language = "de";
  EXPECT_EQ(run(audio, p), ORLAY_OK) << all_lines();
  p.language = "de";
  // German to German is not in the file's list, and translation is refused although the language
  // is known and the session stays the same.
  p.target_language = "de";
  EXPECT_EQ(run(audio, p), ORLAY_ERR_UNSUPPORTED_LANGUAGE) << all_lines();
  // ITN is always asked off: the model does not claim it, so the core warns
  // and the prompt keeps noitn.
  p = params("en");
  p.itn = ORLAY_TOGGLE_ON;
  captured_log_lines().clear();
  EXPECT_EQ(run(audio, p), ORLAY_OK) << all_lines();
  EXPECT_EQ(text(), "hello");
  EXPECT_EQ(count_lines("orlay_run: caller requested itn=ON but model 'canary' (variant 'canary-test') does not "
                        "support itn control"),
            1)
      << all_lines();
}

TEST_F(CanaryTest, SpecialTokensLeaveTheTextUnlessKept) {
  const std::vector<float> audio = test_audio(16000, 1);
  CanaryFixture fx;
  // The chain mixes a language token and <unk> in between the words; both vanish from the text,
  // and the words around them join with a single space.
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello", "<|de|>", SP "world", "<unk>", SP "the"});
  open(fx);
  EXPECT_EQ(run(audio), ORLAY_OK) << all_lines();
  EXPECT_EQ(text(), "hello world the");
  const std::string raw = orlay_result_raw_text(session_);
  // The raw text keeps the special token even without keep_special_tokens; with the flag set,
  // below, the plain text has it too.
  EXPECT_NE(raw.find("<|de|>"), std::string::npos) << raw;
  orlay_run_params p = params();
  p.keep_special_tokens = 1;
  EXPECT_EQ(run(audio, p), ORLAY_OK);
  EXPECT_NE(text().find("<|de|>"), std::string::npos) << text();
}

TEST_F(CanaryTest, LengthGeometryAndKvType) {
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello"});
  fx.pos_emb_max_len = 20;
  // One mel frame per 160 samples plus one, then eight to an encoder frame, rounded up: 159 hops
  // give 160 mel frames and 20 encoder frames, the limit set above; 160 hops give 161 and 21, one
  // too many.
  const std::vector<float> at = test_audio(159 * 160, 1), past = test_audio(160 * 160, 1);
  struct Case {
    int32_t kv_type;
    ggml_type cache;
  };
  for (const Case& c : {Case{0, GGML_TYPE_F16}, Case{1, GGML_TYPE_F32}, Case{2, GGML_TYPE_F16}}) {
    open(fx, 0, DEVICE_CPU, c.kv_type);
    EXPECT_EQ(run(at), ORLAY_OK) << all_lines();
    EXPECT_EQ(text(), "hello");
    ASSERT_NE(session().kv.self_k, nullptr);
    // Code 0 lands on F16 like code 2, as in the mapping test above, here seen on the cache a run
    // has made.
    EXPECT_EQ(session().kv.self_k->type, c.cache) << c.kv_type;
  }
  captured_log_lines().clear();
  EXPECT_EQ(run(past), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged("canary run: input too long \xE2\x80\x94 21 encoder frames exceed the 20 the model supports "
                     "(~2 s max). See orlay_capabilities.max_audio_ms."))
      << all_lines();
  // 80 mels load; the encoder graph refuses them.
  fx.tensor_override["enc.pre_encode.out.weight"] = {GGML_TYPE_F32, {4 * 10, 32}};
  // The tensor override above matches 80 mels, 4 channels x 80 / 8 = 10 bins, so the file loads
  // and the refusal comes from the run.
  open(fx, 0, DEVICE_CPU, 0, [](B& b) { b.u32("stt.frontend.num_mels", 80); });
  captured_log_lines().clear();
  EXPECT_EQ(run(at), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("canary encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"))
      << all_lines();
}

TEST_F(CanaryTest, EncoderTapsAndWidths) {
  // Covers the widths with and without a projection, and 1, 2 and 24 layers, where the first,
  // middle and last layer fall together in different ways.
  for (const bool proj : {true, false}) {
    for (const int layers : {1, 2, 24}) {
      SCOPED_TRACE(std::to_string(layers) + (proj ? " with projection" : ""));
      CanaryFixture fx;
      fx.enc_layers = layers;
      fx.proj = proj;
      fx.enc_d_model = proj ? 16 : 64;
      fx.enc_heads = 2;
      fx.enc_d_ff = 16;
      fx.dec_layers = 1;
      open(fx);
      CanarySession& s = session();
      ASSERT_TRUE(encdec::ensure_compute_ctx(s, size_t{16} << 20));
      const EncoderGraph g = build_encoder_graph(s.compute_ctx, canary(), 100, 0, false, "CPU");
      ASSERT_NE(g.graph, nullptr);
      // 100 mel frames become 13 encoder frames, and relative positions need a row for each
      // distance from 12 to -12, 25 in all.
      EXPECT_EQ(g.pos_emb_in->ne[1], 2 * 13 - 1);
      EXPECT_EQ(g.output->ne[0], 64);  // the decoder width either way
      EXPECT_EQ(std::string(g.output->name), "enc.final");
      // native_out is the encoder's output before the projection. Without one it is the same
      // tensor as the output, so the comparison is on pointers.
      EXPECT_EQ(g.native_out == g.output, !proj);
      EXPECT_EQ(g.native_out, layers > 0 ? g.last_out : g.pre_encode_out);
      if (proj) {
        EXPECT_EQ(std::string(g.native_out->name), "enc.native");
      }
      // The middle tap is layer n / 2: with two layers the last one.
      EXPECT_EQ(middle_tap_layer(layers), layers / 2);
      if (layers == 24) {
        EXPECT_EQ(std::string(g.mid_out->name), "enc.block.12.out");
        EXPECT_EQ(std::string(g.block0_out->name), "enc.block.0.out");
        // With a projection the last layer's output is named enc.native, without one it goes out
        // as enc.final; in neither case does it carry a numbered block name.
        EXPECT_EQ(std::string(g.last_out->name), proj ? "enc.native" : "enc.final");
      }
      if (layers == 1) {
        EXPECT_EQ(g.mid_out, g.block0_out);
      }
      if (layers == 2) {
        EXPECT_EQ(g.mid_out, g.last_out);
      }
    }
  }
  ASSERT_TRUE(encdec::ensure_compute_ctx(session(), size_t{4} << 20));
  captured_log_lines().clear();
  // Zero mel frames: the builder returns no graph and writes one line rather than building an
  // empty one.
  EXPECT_EQ(build_encoder_graph(session().compute_ctx, canary(), 0, 0, false, "CPU").graph, nullptr);
  EXPECT_EQ(count_lines("canary encoder: invalid arg (ctx="), 1) << all_lines();
}

// The decoder builders speak canary's words and tap the sublayers of layers
// 0, n / 2 and n - 1 (up to layer 63).
TEST_F(CanaryTest, DecoderGraphsHaveCanaryTapsAndLines) {
  struct Case {
    int32_t layers;
    std::vector<int32_t> tapped;
  };
  // With one layer, 0, n / 2 and n - 1 fall together. With 70 layers they are 0, 35 and 69, and 69
  // is past the last layer that can be tapped, 63.
  for (const Case& c : {Case{1, {0}}, Case{4, {0, 2, 3}}, Case{70, {0, 35}}}) {
    SCOPED_TRACE(c.layers);
    CanaryFixture fx;
    fx.enc_layers = 1;
    fx.dec_layers = c.layers;
    open(fx);
    CanarySession& s = session();
    const encdec::DecoderView view = decoder_view(canary());
    ASSERT_TRUE(encdec::kv_cache_init(s.kv, canary().store.backends.primary, 12, 5, fx.dec_d_model, c.layers, 1, kWho));
    ASSERT_TRUE(encdec::ensure_compute_ctx(s, size_t{32} << 20));
    const encdec::DecoderGraph g = encdec::build_decoder_kv_graph(s.compute_ctx, view, s.kv, 3, 0, 5, true, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_TRUE(g.block_out.empty());
    // One slot per layer up to 64, null where the layer is not tapped; 70 layers still give 64
    // slots.
    ASSERT_EQ(g.ffn_out.size(), static_cast<size_t>(std::min(c.layers, 64)));
    for (int32_t l = 0; l < static_cast<int32_t>(g.ffn_out.size()); ++l) {
      const size_t u = static_cast<size_t>(l);
      const bool tapped = std::find(c.tapped.begin(), c.tapped.end(), l) != c.tapped.end();
      // ASSERT instead of EXPECT, because the names are read through these pointers right after.
      ASSERT_EQ(g.self_attn_out[u] != nullptr, tapped) << l;
      ASSERT_EQ(g.cross_attn_out[u] != nullptr, tapped) << l;
      ASSERT_EQ(g.ffn_out[u] != nullptr, tapped) << l;
      if (!tapped) continue;
      const std::string at = "dec.layer." + std::to_string(l) + ".";
      EXPECT_EQ(g.self_attn_out[u]->name, at + "self_attn.out");
      EXPECT_EQ(g.cross_attn_out[u]->name, at + "cross_attn.out");
      EXPECT_EQ(g.ffn_out[u]->name, at + "ffn.out");
      // The flag keeps ggml's allocator from reusing the tensor's memory, so its values are still
      // there after a graph has run.
      EXPECT_NE(g.ffn_out[u]->flags & GGML_TENSOR_FLAG_OUTPUT, 0);
    }
    // Freed before the next open replaces the model on whose backend the cache was made.
    encdec::kv_cache_free(s.kv);
  }

  CanaryFixture fx;
  open(fx);
  CanarySession& s = session();
  const encdec::DecoderView view = decoder_view(canary());
  ASSERT_TRUE(encdec::kv_cache_init(s.kv, canary().store.backends.primary, 12, 5, fx.dec_d_model, fx.dec_layers, 1, kWho));
  ASSERT_TRUE(encdec::ensure_compute_ctx(s, size_t{4} << 20));
  captured_log_lines().clear();
  EXPECT_EQ(encdec::build_cross_kv_graph(s.compute_ctx, view, s.kv, 0).graph, nullptr);
  EXPECT_EQ(count_lines("canary cross_kv: invalid arg (ctx="), 1) << all_lines();
  EXPECT_EQ(encdec::build_decoder_kv_graph(s.compute_ctx, view, s.kv, 0, 0, 5, true, true).graph, nullptr);
  EXPECT_EQ(count_lines("canary decoder_kv: invalid arg (ctx="), 1) << all_lines();
  EXPECT_EQ(encdec::build_step_graph(s.compute_ctx, view, s.kv, 0, 5, true).graph, nullptr);
  EXPECT_TRUE(logged("canary step: invalid arg (max_n_kv=0, T_enc=5)")) << all_lines();
  // The cache holds 12 positions, so 13 is refused, while 12, in the batched call below, gets as
  // far as the flash check.
  EXPECT_EQ(encdec::build_step_graph(s.compute_ctx, view, s.kv, 13, 5, true).graph, nullptr);
  EXPECT_TRUE(logged("canary step: max_n_kv=13 exceeds kv_cache.n_ctx=12")) << all_lines();
  EXPECT_EQ(encdec::build_step_graph_batched(s.compute_ctx, view, s.kv, 12, 5, 1, false).graph, nullptr);
  EXPECT_TRUE(logged("canary step(batched): requires flash path")) << all_lines();
  EXPECT_EQ(captured_log_lines().size(), 5u) << all_lines();
  // The builders come from the shared encdec namespace, so a line has to name the family that
  // calls them; "cohere" would mean the wrong one.
  for (const std::string& line : captured_log_lines()) EXPECT_EQ(line.find("cohere"), std::string::npos) << line;
}

TEST_F(CanaryTest, CacheIsReusedOnlyForItsOwnShape) {
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello", SP "world"});
  open(fx);
  // The first two give 13 encoder frames from different audio, the third 26, so length and content
  // are told apart.
  const std::vector<float> one_s = test_audio(16000, 1), also_one_s = test_audio(16000, 3), two_s = test_audio(32000, 2);
  ASSERT_EQ(run(one_s), ORLAY_OK) << all_lines();
  EXPECT_EQ(count_lines(kAllocated), 1);
  // (128 + 13) positions x 64 values x 2 for K and V x 2 layers x 2 bytes are 72192 bytes, about
  // 0.07 MB, printed as 0.1.
  EXPECT_TRUE(logged("canary kv_cache: allocated 0.1 MB (f16) (self: 128 session x 2 layers, cross: 13 T_enc x 2 "
                     "layers)"))
      << all_lines();
  ASSERT_EQ(run(also_one_s), ORLAY_OK);
  EXPECT_EQ(count_lines(kAllocated), 1);  // same T_enc: reused
  ASSERT_EQ(run(two_s), ORLAY_OK);
  EXPECT_EQ(count_lines(kAllocated), 2);
  EXPECT_EQ(session().kv.t_enc, 26);
  // After a batch on the batched road, a single run of the same T_enc must
  // not take the batched cache (another n_seq and n_ctx).
  canary().store.backends.primary_kind = DEVICE_VULKAN;
  // Leaves a batched cache for two sequences with the same 26 frames, so a check of t_enc by
  // itself would take it for the next single run.
  ASSERT_EQ(batch({&two_s, &two_s}), ORLAY_OK) << all_lines();
  EXPECT_EQ(session().kv.n_seq, 2);
  EXPECT_EQ(session().kv.t_enc, 26);
  canary().store.backends.primary_kind = DEVICE_CPU;
  captured_log_lines().clear();
  ASSERT_EQ(run(two_s), ORLAY_OK) << all_lines();
  EXPECT_EQ(count_lines(kAllocated), 1);
  EXPECT_EQ(session().kv.n_seq, 1);
  EXPECT_EQ(session().kv.n_ctx, fx.max_position);
  EXPECT_EQ(text(), "hello world");
  // Another session n_ctx with the same T_enc: a new cache.
  open(fx, 64);
  ASSERT_EQ(run(two_s), ORLAY_OK);
  EXPECT_EQ(session().kv.n_ctx, 64);
}

TEST_F(CanaryTest, BatchItemsEqualSingleRunsOnBothRoads) {
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello", SP "world", SP "one"});
  // 40 frames of 80 ms are 3.2 s: the 2.5 s of b take 32 frames and fit, the 4 s of too_long take
  // 51 and do not.
  fx.pos_emb_max_len = 40;
  const std::vector<float> a = test_audio(16000, 1), b = test_audio(40000, 2), c = test_audio(8000, 3);
  const std::vector<float> too_long = test_audio(16000 * 4, 4);
  // A null and a too long item stand among good ones, to show that each keeps its own status and
  // place without harm to its neighbours.
  const std::vector<const std::vector<float>*> inputs = {&a, &b, nullptr, &c, &too_long};
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind);
    open(fx, 0, kind);
    ASSERT_EQ(batch(inputs), ORLAY_OK) << all_lines();
    const std::vector<BatchItemResult> got = session_->batch_results;
    ASSERT_EQ(got.size(), inputs.size());
    // The batched road sizes its cache for the five inputs, the null and the too long one
    // included; one by one, the cache has one sequence.
    EXPECT_EQ(session().kv.n_seq, kind == DEVICE_VULKAN ? 5 : 1);
    for (size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE(i);
      if (inputs[i] == nullptr) {
        EXPECT_EQ(got[i].status, ORLAY_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(got[i].has_result, 0);
        continue;
      }
      const orlay_status st = run(*inputs[i]);
      EXPECT_EQ(got[i].status, st);
      EXPECT_EQ(got[i].text, text());
      EXPECT_EQ(got[i].raw_text, orlay_result_raw_text(session_));
      EXPECT_EQ(got[i].has_result, session_->has_result);
    }
    EXPECT_EQ(got[0].text, "hello world one");
    EXPECT_EQ(got[4].status, ORLAY_ERR_AUDIO_TOO_LONG);
  }
  // Outputs that end at once: one by one, as the single run, no result; on
  // the batched road an empty item with a result (one empty segment).
  fx.rules = words_after(fx, "<|nodiarize|>", {});
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind);
    open(fx, 0, kind);
    ASSERT_EQ(batch({&a, &c}), ORLAY_OK) << all_lines();
    ASSERT_EQ(session_->batch_results.size(), 2u);
    // The two roads differ here, and the test pins the difference: has_result and the segment
    // count follow the road, status and text do not.
    const bool batched = kind == DEVICE_VULKAN;
    for (const BatchItemResult& r : session_->batch_results) {
      EXPECT_EQ(r.status, ORLAY_OK);
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.has_result, batched ? 1 : 0);
      ASSERT_EQ(r.segments.size(), batched ? 1u : 0u);
      if (batched) {
        EXPECT_EQ(r.segments[0].text, "");
      }
    }
  }
  // Random weights on the batched road equal single runs.
  CanaryFixture random;
  const std::vector<float> d = test_audio(24000, 6);
  open(random, 40, DEVICE_VULKAN);
  // Here the tokens depend on each item's audio, so a mix-up between sequences, which the scripted
  // decoder cannot show, could change a text.
  ASSERT_EQ(batch({&a, &d}), ORLAY_OK) << all_lines();
  const std::vector<BatchItemResult> got = session_->batch_results;
  for (size_t i = 0; i < 2; ++i) {
    const orlay_status st = run(i == 0 ? a : d);
    EXPECT_EQ(got[i].status, st);
    EXPECT_EQ(got[i].text, text()) << i;
  }
  // No utterance with samples: one status-1 item each.
  open(fx, 0, DEVICE_VULKAN);
  // The call succeeds although no item does: bad items are reported one by one.
  ASSERT_EQ(batch({nullptr, nullptr}), ORLAY_OK);
  ASSERT_EQ(session_->batch_results.size(), 2u);
  EXPECT_EQ(session_->batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
}

// The prompt pass takes 9 positions and yields "one"; feeding it makes n_past 10 and yields "two",
// feeding that makes 11 and yields "three". The callback then stops the run, and the three tokens
// stay as its text.
TEST_F(CanaryTest, AbortBetweenStepsKeepsTheTokens) {
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "one", SP "two", SP "three", SP "four", SP "five"});
  open(fx);
  // A lambda without captures turns into the C function pointer; the session comes back as the
  // user pointer, which lets the callback read how far the cache is filled.
  orlay_set_abort_callback(
      session_, [](void* s) { return static_cast<CanarySession*>(s)->kv.n_past >= 11; }, session_);
  const std::vector<float> audio = test_audio(16000, 1);
  EXPECT_EQ(run(audio), ORLAY_ERR_ABORTED) << all_lines();
  EXPECT_EQ(text(), "one two three");
  EXPECT_EQ(session_->aborted, 1);
  orlay_set_abort_callback(session_, nullptr, nullptr);
  // The same session again, with no callback: nothing of the aborted run may carry over.
  EXPECT_EQ(run(audio), ORLAY_OK);
  EXPECT_EQ(text(), "one two three four five");
}

// The prompt check before a run: 9 (10 with one SentencePiece model) plus the
// prefix tokens against the decoder context; only canary2 prefixes count.
TEST_F(CanaryTest, CheckPromptCountsThePrefix) {
  // A context of 11 is the limit: 9 + 2 and 10 + 1 fit, 9 + 3 and 10 + 2 make the 12 of the error
  // line. Without a canary2 prefix the check passes even at a context of 5, which is too small for
  // the nine fixed ids; that refusal comes from the run.
  struct Case {
    const char* name;
    std::string format;
    bool single_sp;
    int32_t n_ctx;
    const char* prefix;
    orlay_status status;
    std::string line;
  };
  const std::string too_long =
      "canary run: a 12-token decoder prompt does not fit the 11-token decoder context; shorten the transcript prefix "
      "or raise orlay_session_params.n_ctx";
  for (const Case& c : {Case{"fits", "canary2", false, 11, "a b", ORLAY_OK, ""},
                        Case{"one over", "canary2", false, 11, "a b a", ORLAY_ERR_INVALID_ARGUMENT, too_long},
                        Case{"one model adds the space piece", "canary2", true, 11, "a b", ORLAY_ERR_INVALID_ARGUMENT,
                             too_long},
                        Case{"one model, fits", "canary2", true, 11, "a", ORLAY_OK, ""},
                        Case{"no prefix", "canary2", false, 5, nullptr, ORLAY_OK, ""},
                        Case{"format canary takes no prefix", "canary", false, 5, "a b a", ORLAY_OK, ""},
                        Case{"control text", "canary2", false, 100, "<|pnc|>", ORLAY_ERR_INVALID_ARGUMENT, ""},
                        Case{"language without a range", "canary2", false, 100, "a", ORLAY_ERR_UNSUPPORTED_LANGUAGE,
                             "canary run: no tokenizer for prefix language 'fr'"}}) {
    SCOPED_TRACE(c.name);
    CanaryFixture fx;
    fx.prompt_format = c.format;
    fx.single_sp = c.single_sp;
    open(fx, c.n_ctx);
    captured_log_lines().clear();
    // The case name chooses the language, so renaming that case would send it with "en", where "a"
    // has a range.
    orlay_run_params p = params(std::string(c.name) == "language without a range" ? "fr" : "en", c.prefix);
    EXPECT_EQ(check_prompt(session_, p), c.status) << all_lines();
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << all_lines();
    }
  }
}

TEST_F(CanaryTest, SessionsAndTheBatchFallbacks) {
  CanaryFixture fx;
  fx.rules = words_after(fx, "<|nodiarize|>", {SP "hello"});
  // The kind is set after session_ was opened, so a second session is made to see how it sets its
  // flash flags on Metal: off for the encoder, on for the decoder.
  open(fx, 0, DEVICE_METAL);
  orlay_session* other = nullptr;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  ASSERT_EQ(orlay_session_init(model_, &sp, &other), ORLAY_OK);
  EXPECT_FALSE(static_cast<CanarySession*>(other)->flash_enc);
  EXPECT_TRUE(static_cast<CanarySession*>(other)->flash_dec);
  EXPECT_EQ(static_cast<CanarySession*>(other)->kv.n_seq, 1);
  orlay_session_free(other);
  // Another family's model is refused.
  orlay_model foreign;
  // A plain orlay_model, not a CanaryModel: init_context has to tell the family before it reaches
  // for canary's fields.
  EXPECT_EQ(init_context(&foreign, sp, &other), ORLAY_ERR_INVALID_ARGUMENT);
  // A prompt longer than the context takes the single runs even on the
  // batched road: each item carries the single run's refusal.
  open(fx, 5, DEVICE_VULKAN);
  const std::vector<float> a = test_audio(16000, 1);
  // The batch call itself returns OK and the refusal sits in each item; the null buffer below
  // shows that no cache was made for a prompt that cannot fit.
  ASSERT_EQ(batch({&a, &a}), ORLAY_OK) << all_lines();
  ASSERT_EQ(session_->batch_results.size(), 2u);
  for (const BatchItemResult& r : session_->batch_results) EXPECT_EQ(r.status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session().kv.buffer, nullptr);
  // A language without a token refuses the whole batched batch.
  open(fx, 0, DEVICE_VULKAN, 0, [](B& b) { b.remove("general.languages"); });
  // The language belongs to the whole request, not to one item, so the call fails as a whole and
  // leaves no item results.
  EXPECT_EQ(batch({&a, &a}, params("fr")), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(session_->batch_results.empty());
}

}  // namespace
