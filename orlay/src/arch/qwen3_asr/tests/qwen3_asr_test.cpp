// The qwen3_asr family on tiny model files: the key and tensor checks with
// their texts, derived numbers, chunk plans, the prompt and answer rules,
// the run's statuses on structured decoders, step logits against a fresh
// prefill, and the batched run against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/qwen3_asr/tests/qwen3_fixture.h"
#include "decode/generation_budget.h"
#include "model/gguf_loader.h"
#include "session/session_graph.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay;
using namespace orlay::qwen3_asr;
using orlay_testing::logged;
using orlay_testing::QwenFixture;
using orlay_testing::TempDir;

using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;

// Tests the family at three levels: plain helpers for plans, prompts and answers, graph builders
// driven by hand through a SessionGraph, and whole runs through orlay_run and
// descriptor.run_batch. A test that needs a model sets up a QwenFixture, loads it and opens its
// sessions on the result, so fixture fields must be changed before load reads them. Decoders with
// a known output (zero_layers, eos_echo) pin statuses and texts, while the other comparisons
// compute the same thing in two ways and match the results. The captured log is shared state, so a
// test that counts its lines clears it first.
class Qwen3Asr : public orlay_testing::FamilyTest {
 protected:
  Qwen3Asr() { file_prefix = "q"; }
};

// ---- model file ----

TEST_F(Qwen3Asr, LoadsWithItsDerivedNumbers) {
  QwenFixture fx;
  fx.max_positions = 4096;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const auto& q = *static_cast<QwenAsrModel*>(m.get());
  EXPECT_EQ(q.variant, "qwen3-asr");
  // The 304 is the prompt reserve of 48 plus the generation reserve of 256 checked below. That
  // leaves 3792 positions of 80 ms each, so 303360 ms. The int64_t matters: the product before the
  // division is 4853760000, which doesn't fit in 32 bits.
  EXPECT_EQ(q.caps.max_audio_ms, int64_t{4096 - 304} * 160 * 8000 / 16000);
  EXPECT_TRUE(q.context_budget.present);
  EXPECT_EQ(q.context_budget.max_positions, 4096);
  EXPECT_EQ(q.context_budget.prompt_reserve, 48);
  EXPECT_EQ(q.context_budget.generation_reserve, 256);
  EXPECT_DOUBLE_EQ(q.context_budget.audio_ms_per_position, 80.0);
  // This counts elements and not bytes, 64 here, so the figure doesn't depend on the type of the
  // cache. The factor 8 is the decoder's head width, whose half is the 4 in the mrope refusal of
  // the next test.
  EXPECT_EQ(q.context_budget.kv_elements_per_position, 2 * 2 * 2 * 8);
  EXPECT_EQ(q.features & (1ull << 3), 1ull << 3);
  EXPECT_NE(q.features & (1ull << ORLAY_FEATURE_VOCABULARY), 0u);
  EXPECT_NE(q.features & (1ull << ORLAY_FEATURE_CONTEXT_PROMPT), 0u);
  EXPECT_EQ(q.hparams.eos_id, fx.eos());
  EXPECT_EQ(q.hparams.n_vocab, 320);
  // The tokenizer holds the newline as a byte-level piece of two bytes, not as a raw newline
  // character, so the lookup must use that form.
  EXPECT_EQ(q.newline_id, fx.id_of("\xC4\x8A"));
  EXPECT_EQ(q.assistant_id, fx.id_of("assistant"));
  EXPECT_TRUE(q.frontend.has_value());
  // gate_up has to hold the bytes of gate followed directly by those of up. The tensors are read
  // through the backend calls because their data need not be in memory the test can address.
  for (const DecoderBlock& b : q.weights.dec_blocks) {
    ASSERT_NE(b.gate_up, nullptr);
    std::vector<uint8_t> packed(ggml_nbytes(b.gate_up)), gate(ggml_nbytes(b.gate)), up(ggml_nbytes(b.up));
    ggml_backend_tensor_get(b.gate_up, packed.data(), 0, packed.size());
    ggml_backend_tensor_get(b.gate, gate.data(), 0, gate.size());
    ggml_backend_tensor_get(b.up, up.data(), 0, up.size());
    // This must be a fatal check: the std::equal calls below take their length from gate and up
    // and would read past the end of a shorter packed buffer.
    ASSERT_EQ(packed.size(), gate.size() + up.size());
    EXPECT_TRUE(std::equal(gate.begin(), gate.end(), packed.begin())) << "gate first";
    EXPECT_TRUE(std::equal(up.begin(), up.end(), packed.begin() + static_cast<std::ptrdiff_t>(gate.size())));
  }
  // 304 positions or fewer leave no audio, and the model still loads.
  fx.max_positions = 304;
  ModelPtr small;
  ASSERT_EQ(load(fx, small), ORLAY_OK);
  EXPECT_EQ(small->caps.max_audio_ms, 0);
  // Both results are an eighth of the mel count, which is what three halvings give: 128, 64, 32,
  // 16 and 80, 40, 20, 10.
  EXPECT_EQ(stem_freq_bins(128), 16);
  EXPECT_EQ(stem_freq_bins(80), 10);
}

// Table-driven: a case makes one change to an otherwise valid fixture, so the refusal can only
// come from that change. The texts carry the offending numbers, which means a changed fixture
// default also changes the expected strings.
TEST_F(Qwen3Asr, EachKeyCheckAndTensorIsRefusedWithItsText) {
  struct Case {
    const char* name;
    std::function<void(QwenFixture&)> change;
    std::string message;
  };
  // A missing key and a key of the wrong type share one text, so the INT32 case and the omitted
  // keys can use the same prefix.
  const std::string req = "qwen3_asr: required KV \"";
  // Many expected numbers follow from the fixture: the mrope sections normally add up to 4, half
  // of the head width 8, and setting w to 2 makes them 5. The largest window is 1073741823 because
  // a chunk is two windows long: twice that is 2147483646, which still fits in an int32_t, while
  // 1u << 30 doubled would not. In the gate/up case "1 vs 0" are the ggml type numbers of F16 and
  // F32.
  std::vector<Case> cases = {
      {"INT32 key", [](QwenFixture& f) { f.as_i32.insert("stt.qwen3_asr.encoder.n_layers"); },
       req + "stt.qwen3_asr.encoder.n_layers\" missing or wrong type"},
      {"missing key", [](QwenFixture& f) { f.omit.insert("stt.frontend.hop_length"); },
       req + "stt.frontend.hop_length\" missing or wrong type"},
      {"missing string", [](QwenFixture& f) { f.omit.insert("stt.qwen3_asr.decoder.hidden_act"); },
       req + "stt.qwen3_asr.decoder.hidden_act\" missing or wrong type"},
      {"missing float", [](QwenFixture& f) { f.omit.insert("stt.qwen3_asr.decoder.rope_theta"); },
       req + "stt.qwen3_asr.decoder.rope_theta\" missing or wrong type"},
      {"chunk_length type", [](QwenFixture& f) { f.str_override["stt.frontend.chunk_length"] = "30"; },
       "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
      {"encoder zero", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.encoder.n_heads"] = 0; },
       "qwen3_asr: encoder hparams must be positive"},
      {"encoder heads", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.encoder.n_heads"] = 3; },
       "qwen3_asr: encoder d_model (16) not divisible by n_heads (3)"},
      {"decoder zero", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.decoder.intermediate_size"] = 0; },
       "qwen3_asr: decoder hparams must be positive"},
      {"kv heads", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.decoder.n_kv_heads"] = 3; },
       "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"hidden_act", [](QwenFixture& f) { f.str_override["stt.qwen3_asr.decoder.hidden_act"] = "gelu"; },
       "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"activation", [](QwenFixture& f) { f.str_override["stt.qwen3_asr.encoder.activation"] = "relu"; },
       "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"frontend", [](QwenFixture& f) { f.str_override["stt.frontend.type"] = "fbank"; },
       "qwen3_asr: unsupported frontend type \"fbank\""},
      {"untied", [](QwenFixture& f) { f.bool_override["stt.qwen3_asr.decoder.tie_word_embeddings"] = false; },
       "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)"},
      {"mrope sum", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.decoder.rope_mrope_section_w"] = 2; },
       "qwen3_asr: mrope_section t+h+w (5) != head_dim/2 (4); single-modality RoPE reduction no longer valid"},
      {"not interleaved", [](QwenFixture& f) { f.bool_override["stt.qwen3_asr.decoder.rope_mrope_interleaved"] = false; },
       "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved MRoPE "
       "layout"},
      {"output dim", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.encoder.output_dim"] = 16; },
       "qwen3_asr: enc_output_dim (16) != dec_hidden (32); audio injection requires matching dims"},
      {"mel count", [](QwenFixture& f) { f.u32_override["stt.frontend.num_mels"] = 20; },
       "qwen3_asr: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"front end", [](QwenFixture& f) { f.u32_override["stt.frontend.win_length"] = 512; },
       "qwen3_asr: front end: win_length must be 1..n_fft (400), got 512"},
      {"no window", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.encoder.n_window"] = 0; },
       "qwen3_asr: encoder n_window (0) must be between 1 and 1073741823"},
      {"huge window", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.encoder.n_window"] = 1u << 30; },
       "qwen3_asr: encoder n_window (1073741824) must be between 1 and 1073741823"},
      {"odd head", [](QwenFixture& f) { f.head_dim = 7; },
       "qwen3_asr: decoder head_dim (7) must be even for the rotary embedding"},
      {"audio id", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.audio_token_id"] = 320; },
       "qwen3_asr: audio_token_id=320 outside the decoder vocabulary [0, 320)"},
      {"audio end id", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.audio_end_token_id"] = 5000; },
       "qwen3_asr: audio_end_token_id=5000 outside the decoder vocabulary [0, 320)"},
      {"chat piece", [](QwenFixture& f) { f.drop_pieces = {"\xC4\x8A"}; },
       "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"assistant piece", [](QwenFixture& f) { f.drop_pieces = {"assistant"}; },
       "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
      {"vocab size", [](QwenFixture& f) { f.u32_override["stt.qwen3_asr.decoder.vocab_size"] = 321; },
       "qwen3_asr: tokenizer vocab (320) != decoder vocab_size (321)"},
      {"no eos", [](QwenFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"tensor", [](QwenFixture& f) { f.omit.insert("enc.ln_post.bias"); },
       "qwen3_asr: missing tensor \"enc.ln_post.bias\""},
      {"block tensor", [](QwenFixture& f) { f.omit.insert("dec.blocks.1.attn.k_norm.weight"); },
       "qwen3_asr: missing tensor \"dec.blocks.1.attn.k_norm.weight\""},
      {"embedding", [](QwenFixture& f) { f.omit.insert("dec.token_embd.weight"); },
       "qwen3_asr: missing tensor \"dec.token_embd.weight\""},
      {"gate/up types", [](QwenFixture& f) { f.type_of["dec.blocks.1.ffn.gate.weight"] = GGML_TYPE_F16; },
       "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
      {"conv stem shape", [](QwenFixture& f) { f.type_of["enc.conv.0.bias"] = GGML_TYPE_F16; },
       "qwen3_asr: tensor \"enc.conv.0.bias\" type mismatch: expected one of {f32}, got f16"},
  };
  // This vector has to outlive the cases: they keep pointers to its names and references to its
  // elements. It must not be resized after the loop below for the same reason.
  const auto epsilons = orlay_testing::hostile_epsilons("qwen3_asr", {"stt.qwen3_asr.decoder.rms_norm_eps"});
  for (const auto& e : epsilons) {
    // The capture by reference binds to the vector's element, not to something local to this loop
    // pass, so it stays valid when the case runs later.
    cases.push_back({e.name.c_str(), [&e](QwenFixture& f) { f.f32_override[e.key] = e.value; }, e.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line left by an earlier case could satisfy the check of the current one.
    orlay_testing::captured_log_lines().clear();
    QwenFixture fx;
    c.change(fx);
    ModelPtr m;
    EXPECT_EQ(load(fx, m), ORLAY_ERR_GGUF_LOAD);
    // A refused load must leave the caller's pointer null, so there is no half-built model to
    // free.
    EXPECT_EQ(m, nullptr);
    // The last captured line is printed to show what was refused instead. The empty check comes
    // first because back() on an empty container is undefined.
    EXPECT_TRUE(logged(c.message)) << (orlay_testing::captured_log_lines().empty()
                                           ? std::string("(nothing logged)")
                                           : orlay_testing::captured_log_lines().back());
  }
  // Absent flags default to true; INT32 ids are refused like any count.
  QwenFixture fx;
  // The counterpart of the "untied" case: the same key written as true loads, so that refusal
  // depends on the value and not on the key being present.
  fx.bool_override["stt.qwen3_asr.decoder.tie_word_embeddings"] = true;
  ModelPtr m;
  EXPECT_EQ(load(fx, m), ORLAY_OK);
}

// Calls bind_tensors directly on a hand-made context. The hparams and the tensor shapes must agree
// with each other, or another check would refuse the set before the embedding's type is looked at.
TEST_F(Qwen3Asr, EmbeddingOfANonMatrixTypeIsRefused) {
  Hparams hp;
  // With no layers on either side the binder asks for no block tensors, so the fifteen tensors
  // created below are enough.
  hp.enc_n_layers = 0;
  hp.dec_n_layers = 0;
  hp.dec_hidden_size = 4;
  hp.dec_vocab_size = 3;
  hp.enc_d_model = 4;
  hp.enc_downsample_hidden = 1;
  hp.enc_num_mel_bins = 8;
  hp.enc_output_dim = 4;
  // The last field is no_alloc: the context holds only tensor headers and no data, which is enough
  // because binding is tested by name, shape and type. There is room for 64 headers.
  ggml_context* ctx = ggml_init({64 * ggml_tensor_overhead(), nullptr, true});
  // The catalogue's other tensors, then an I32 embedding.
  const auto t = [&](const char* name, ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor* x = ggml_new_tensor(ctx, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(x, name);
  };
  // ggml lists the fastest dimension first, so this is a 3 by 3 kernel followed by the channel
  // counts, both 1 because enc_downsample_hidden is 1.
  t("enc.conv.0.weight", GGML_TYPE_F32, {3, 3, 1, 1});
  t("enc.conv.0.bias", GGML_TYPE_F32, {1});
  t("enc.conv.1.weight", GGML_TYPE_F32, {3, 3, 1, 1});
  t("enc.conv.1.bias", GGML_TYPE_F32, {1});
  t("enc.conv.2.weight", GGML_TYPE_F32, {3, 3, 1, 1});
  t("enc.conv.2.bias", GGML_TYPE_F32, {1});
  // The input width of 1 is one channel times one frequency bin, since the 8 mel bins shrink by a
  // factor of eight in the stem. The output width is enc_d_model.
  t("enc.conv_out.weight", GGML_TYPE_F32, {1, 4});
  for (const char* n : {"enc.ln_post.weight", "enc.ln_post.bias", "enc.proj1.bias", "enc.proj2.bias",
                        "dec.output_norm.weight"}) {
    t(n, GGML_TYPE_F32, {4});
  }
  t("enc.proj1.weight", GGML_TYPE_F32, {4, 4});
  t("enc.proj2.weight", GGML_TYPE_F32, {4, 4});
  // The shape is the right one, hidden size 4 by vocabulary 3, so only the type is left to refuse.
  t("dec.token_embd.weight", GGML_TYPE_I32, {4, 3});
  Weights w;
  EXPECT_EQ(bind_tensors(ctx, hp, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("qwen3_asr: dec.token_embd.weight has type i32, not a weight-matrix type"));
  // A null context is a caller's error and gets its own status, distinct from the
  // ORLAY_ERR_GGUF_LOAD of a bad file.
  EXPECT_EQ(bind_tensors(nullptr, hp, w), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(load_hparams(nullptr, hp), ORLAY_ERR_INVALID_ARGUMENT);
  // Freed at the very end because the tensors handed to the binder live in this context.
  ggml_free(ctx);
}

// ---- encoder plan ----

TEST_F(Qwen3Asr, ChunkPlans) {
  Hparams hp;
  hp.enc_n_window = 50;
  // The cases are filled by position, so the order of these fields must match the lists below.
  struct Case {
    int32_t frames, chunks, last, per_chunk, tokens_last, padded, valid;
  };
  // A chunk is two windows, 100 frames, and its length is halved three times, rounding up: 100,
  // 50, 25, 13. For 150 frames the second chunk has 50 left, giving 25, 13, 7. Padded tokens count
  // both chunks in full, 2 * 13 = 26, and valid tokens only the real ones, 13 + 7 = 20. A single
  // frame still yields one token.
  for (const Case& c : {Case{3000, 30, 100, 13, 13, 390, 390}, Case{150, 2, 50, 13, 7, 26, 20},
                        Case{1, 1, 1, 13, 1, 13, 1}, Case{1000, 10, 100, 13, 13, 130, 130}}) {
    const ChunkPlan p = plan_chunks(c.frames, hp);
    EXPECT_EQ(p.chunk_frames, 100);
    EXPECT_EQ(p.n_chunks, c.chunks) << c.frames;
    EXPECT_EQ(p.last_frames, c.last) << c.frames;
    EXPECT_EQ(p.tokens_per_chunk, c.per_chunk) << c.frames;
    EXPECT_EQ(p.tokens_last, c.tokens_last) << c.frames;
    EXPECT_EQ(p.padded_tokens, c.padded) << c.frames;
    EXPECT_EQ(p.valid_tokens, c.valid) << c.frames;
  }
  // No frames is a valid input: the chunk size is still filled in, while the chunk and token
  // counts are zero.
  const ChunkPlan none = plan_chunks(0, hp);
  EXPECT_EQ(none.chunk_frames, 100);
  EXPECT_EQ(none.n_chunks, 0);
  EXPECT_EQ(none.valid_tokens, 0);
  EXPECT_EQ(sinusoid_table(5, 3, 10000.0), std::vector<float>(15, 0.0f)) << "odd width: zeros";
  // The first argument is the width and the second the number of positions, so position 1 starts
  // at index 4. Within a row the sines fill the first half and the cosines the second. With a half
  // of 2, the rates run from 1 at k 0 down to 1/10000 at k 1.
  const std::vector<float> t = sinusoid_table(4, 2, 10000.0);
  EXPECT_FLOAT_EQ(t[0], 0.0f);                                   // sin(0)
  EXPECT_FLOAT_EQ(t[2], 1.0f);                                   // cos(0)
  EXPECT_FLOAT_EQ(t[4], static_cast<float>(std::sin(1.0)));      // p 1, k 0
  EXPECT_FLOAT_EQ(t[5], static_cast<float>(std::sin(1e-4)));     // p 1, k 1: 1/10000
  // 1000 frames: 130 audio tokens at 80 ms, a budget of 124 raised to 256.
  EXPECT_EQ(generation_budget(130, 80.0), 124);
  // The three results fit a size that doubles from 1024 and is capped by the context: 1800 goes to
  // 2048, 100 gets the minimum of 1024, and 5000 would go to 8192 but is cut to 6000. Rounding to
  // multiples of 1024 would have given 5120 in the last case.
  EXPECT_EQ(kv_window(1800, 65536), 2048);
  EXPECT_EQ(kv_window(100, 65536), 1024);
  EXPECT_EQ(kv_window(5000, 6000), 6000);
}

// ---- prompt and answer ----

TEST_F(Qwen3Asr, PromptLayoutHintAndContext) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const auto& q = *static_cast<QwenAsrModel*>(m.get());
  const ChatIds c = chat_ids(q);
  std::vector<int32_t> ids;
  std::vector<int64_t> audio;
  const std::vector<int32_t> context = {fx.id_of("la")};
  const std::vector<int32_t> hint = {fx.id_of("ng"), fx.id_of("<asr_text>")};
  // The hint is passed by pointer so that null can mean no hint. The context is passed by
  // reference, and an empty one leaves the system turn without content.
  build_prompt(q.hparams, c, 2, context, &hint, ids, audio);
  const int32_t a = q.hparams.audio_token_id;
  EXPECT_EQ(ids, (std::vector<int32_t>{c.im_start, c.system, c.newline, context[0], c.im_end, c.newline, c.im_start,
                                       c.user, c.newline, q.hparams.audio_start_token_id, a, a,
                                       q.hparams.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant,
                                       c.newline, hint[0], hint[1]}));
  EXPECT_EQ(audio, (std::vector<int64_t>{10, 11})) << "9 + context ids, then consecutive";
  // The fixed part of the prompt is 15 tokens: 9 up to and including the audio start token and 6
  // from the audio end token on. The same vectors are passed again to show that old contents are
  // replaced and not appended to, as they held 20 ids before.
  build_prompt(q.hparams, c, 0, {}, nullptr, ids, audio);
  EXPECT_EQ(ids.size(), 15u);

  std::vector<int32_t> h;
  ASSERT_EQ(render_language_hint(q.tok, "en", h), ORLAY_OK);
  std::vector<int32_t> expected;
  ASSERT_EQ(q.tok.encode("language English", expected), ORLAY_OK);
  // The marker is added as a single id. The text in front of it is encoded by itself, so the
  // marker is never split into ordinary pieces.
  expected.push_back(fx.id_of("<asr_text>"));
  EXPECT_EQ(h, expected);
  // Codes are matched exactly: upper case, three letters and a region suffix are refused instead
  // of being mapped to a near match.
  for (const char* bad : {"EN", "eng", "zh-CN"}) {
    EXPECT_EQ(render_language_hint(q.tok, bad, h), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(logged(std::string("qwen3_asr: no canonical publisher name for language=\"") + bad + "\""));
  }
  // An empty or null code is an invalid argument, not an unsupported language, so callers must
  // leave out the hint themselves when no language is set.
  EXPECT_EQ(render_language_hint(q.tok, "", h), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(render_language_hint(q.tok, nullptr, h), ORLAY_ERR_INVALID_ARGUMENT);
  // Pins one entry by its index, so inserting or reordering rows ahead of it in the table fails
  // here.
  EXPECT_EQ(std::string(language_names[29].code), "mk");

  // Vocabulary terms, then the context with its leading space.
  const char* terms[] = {"foo", nullptr, "", "bar"};
  orlay_run_params p = run_params();
  p.vocabulary = terms;
  // The count covers the null and the empty entry too. Both are skipped without leaving a double
  // space, so the four terms become "foo bar".
  p.n_vocabulary = 4;
  p.prompt = "meeting notes";
  std::vector<int32_t> got;
  ASSERT_EQ(build_context_prompt(q.tok, &p, 1000, got), ORLAY_OK);
  std::vector<int32_t> want, tail;
  // The expected ids come from two separate encodes joined afterwards. Encoding the whole string
  // at once could merge pieces across the boundary and give other ids.
  q.tok.encode("foo bar", want);
  q.tok.encode(" meeting notes", tail);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(got, want);
  orlay_testing::captured_log_lines().clear();
  // A budget below zero isn't an error: the call succeeds, empties the ids left from the call
  // above and logs one warning.
  ASSERT_EQ(build_context_prompt(q.tok, &p, -5, got), ORLAY_OK);
  EXPECT_TRUE(got.empty()) << "no budget, no system turn";
  EXPECT_EQ(orlay_testing::captured_log_lines().size(), 1u) << "the budget warning";
  ASSERT_EQ(build_context_prompt(q.tok, nullptr, 100, got), ORLAY_OK);
  EXPECT_TRUE(got.empty());
}

// Checks how an answer's ids are split into language, text and raw text. The ids are built from
// readable strings, so the table shows the answer as the model would write it.
TEST_F(Qwen3Asr, AnswerParsing) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const auto& q = *static_cast<QwenAsrModel*>(m.get());
  // Cuts the text at the markers and encodes the parts between them. For "<asr_text>a<asr_text>b"
  // the first part is empty, then come the marker, "a", the marker and "b". The last part has no
  // marker after it and ends the loop.
  const auto ids_of = [&](const std::string& text) {
    // Byte-level text with the marker as its own piece.
    std::vector<int32_t> ids;
    size_t at = 0;
    while (at < text.size()) {
      const size_t next = text.find("<asr_text>", at);
      std::vector<int32_t> part;
      q.tok.encode(text.substr(at, next == std::string::npos ? std::string::npos : next - at), part);
      ids.insert(ids.end(), part.begin(), part.end());
      if (next == std::string::npos) break;
      ids.push_back(fx.id_of("<asr_text>"));
      // The marker is 10 characters long, so the search goes on right behind it.
      at = next + 10;
    }
    return ids;
  };
  struct Case {
    std::string answer;
    bool hinted;
    std::string text;
    std::string language;
  };
  // Only the first marker separates, so a second one stays in the text, and white space after the
  // marker is kept. A language is reported only when no hint was given and the name is known:
  // Klingon gives none. White space behind the name is ignored, but the doubled space in front of
  // Dutch makes the name unknown. Without a marker the whole answer is the text.
  for (const Case& c : {Case{"language English<asr_text>Hello.", false, "Hello.", "en"},
                        Case{"language Klingon<asr_text>Hi", false, "Hi", ""},
                        Case{"<asr_text>Hi", false, "Hi", ""},
                        Case{"language German<asr_text>Hallo", true, "Hallo", ""},
                        Case{"Hello there", true, "Hello there", ""},
                        Case{"Yes.", false, "Yes.", ""},
                        Case{"<asr_text>a<asr_text>b", false, "a<asr_text>b", ""},
                        Case{"language  Dutch \n<asr_text>x", false, "x", ""},
                        Case{"language English \t\n<asr_text> Hi \n", false, " Hi \n", "en"}}) {
    SCOPED_TRACE(c.answer);
    std::vector<int32_t> ids = ids_of(c.answer);
    // The end token is part of the decoded ids but must not show up in raw_text, which is compared
    // with the answer as written.
    ids.push_back(q.hparams.eos_id);
    BatchItemResult r;
    // 32000 samples at 16 kHz are the 2000 ms expected as the end of the only segment.
    extract_asr_text(r, q, ids, c.hinted, 32000);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.raw_text, c.answer);
    EXPECT_EQ(r.detected_language, c.language);
    EXPECT_EQ(r.has_result, 1);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 2000);
    EXPECT_EQ(r.segments[0].text, c.text);
    EXPECT_TRUE(r.tokens.empty());
  }
}

// ---- runs ----

TEST_F(Qwen3Asr, EchoingDecoderStopsAsRepetitionWithOneCopy) {
  QwenFixture fx;
  // With this fixture the decoder repeats the last token it was given, which makes the output
  // predictable: the prompt ends in a newline, or in the marker when a language hint is set.
  fx.zero_layers = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 1);
  orlay_run_params p = run_params();
  // The repetition status still comes with a result: the text up to the cut can be read from the
  // session afterwards.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
  EXPECT_STREQ(orlay_result_text(s.get()), "\n") << "the last prompt token, once";
  EXPECT_TRUE(logged("qwen3_asr run: output began repeating a 1-token block; decode stopped with the repeats dropped "
                     "(1 tokens kept). The transcript may be incomplete."));
  // With a hint the marker is echoed: the text after it is empty.
  p.language = "en";
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  EXPECT_STREQ(orlay_result_raw_text(s.get()), "<asr_text>");
  // The language is checked on a session that already holds a result, so the refusal has to come
  // from this call's parameters.
  p.language = "xx";
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
}

// An immediate end token is a successful run, not a failure: the text is empty, but one segment
// still spans the whole audio, 24000 samples or 1500 ms.
TEST_F(Qwen3Asr, EndTokenFirstGivesAnEmptyText) {
  QwenFixture fx;
  fx.eos_echo = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(24000, 2);
  orlay_run_params p = run_params();
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 24000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
  orlay_segment seg{};
  // The caller states the size of its own struct before the call, the same way
  // orlay_session_params is passed further down.
  seg.struct_size = sizeof(seg);
  ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
  EXPECT_EQ(seg.t1_ms, 1500);
}

// The 261 tokens come from 20 full chunks of 13 plus one token for the single frame left over.
// With 400 positions the model offers (400 - 304) * 80 = 7680 ms of audio, far less than these 20
// s. The prompt itself would fit at 276 tokens; it is the 256 reserved for output that doesn't.
TEST_F(Qwen3Asr, PromptWithoutRoomIsRefused) {
  QwenFixture fx;
  fx.zero_layers = true;
  fx.max_positions = 400;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  // 20 s: 2001 frames, 261 audio tokens; 276 + 256 > 400.
  const std::vector<float> pcm = noise(320000, 3);
  orlay_run_params p = run_params();
  // Loading and opening the session may have logged lines, so the count below has to start from
  // nothing.
  orlay_testing::captured_log_lines().clear();
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 320000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(orlay_testing::captured_log_lines().size(), 1u) << "one line for the failure";
  EXPECT_TRUE(logged("qwen3_asr run: input too long — 261 audio + 15 prompt tokens leave no room for output within "
                     "the 400-token context (need 532). Shorten the audio (see orlay_capabilities.max_audio_ms) or "
                     "split it into segments."));
  EXPECT_EQ(orlay_result_n_segments(s.get()), 0u) << "nothing stored";
}

TEST_F(Qwen3Asr, ContextSizeFollowsTheSession) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const Hparams& hp = static_cast<QwenAsrModel*>(m.get())->hparams;
  // A request of 0 means the model's own maximum, and one above it is cut down to it. The sessions
  // are declared after the model and so are destroyed before it, which matters because they use
  // its backends.
  SessionPtr a = session(m.get(), 1000);
  SessionPtr b = session(m.get(), 0);
  SessionPtr c = session(m.get(), 70000);
  EXPECT_EQ(context_size(*a, hp), 1000);
  EXPECT_EQ(context_size(*b, hp), 65536);
  EXPECT_EQ(context_size(*c, hp), 65536);
  // The capacity of the cache is not the session's limit: this session is held to 1000 tokens, yet
  // its first cache has 2048 cells. Code that needs the limit must ask context_size.
  EXPECT_EQ(static_cast<QwenAsrSession*>(a.get())->kv.n_ctx, 2048) << "the first cache";
  EXPECT_EQ(static_cast<QwenAsrSession*>(a.get())->kv.k->type, GGML_TYPE_F16);
  orlay_session_params p{};
  p.struct_size = sizeof(p);
  p.kv_type = 1;
  orlay_session* f32 = nullptr;
  ASSERT_EQ(orlay_session_init(m.get(), &p, &f32), ORLAY_OK);
  EXPECT_EQ(static_cast<QwenAsrSession*>(f32)->kv.k->type, GGML_TYPE_F32) << "kv_type 1 is F32";
  // This session came from the C API as a raw pointer, so no SessionPtr frees it.
  orlay_session_free(f32);
}

TEST_F(Qwen3Asr, AbortBeforeAndDuringTheDecode) {
  QwenFixture fx;
  fx.zero_layers = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 4);
  orlay_run_params p = run_params();
  // A callback that says stop at its first poll covers the abort before any token is decoded.
  orlay_set_abort_callback(s.get(), [](void*) { return true; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // Stop once the decode is under way: the callback counts its polls.
  static int polls;
  // The counter is static so that the lambda needs no capture and can convert to a plain function
  // pointer. It therefore keeps its value between repeated runs of the test and must be reset
  // here.
  polls = 0;
  // The first 200 polls let the run continue and the 201st stops it.
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls > 200; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  EXPECT_GT(polls, 200);
  // Removing the callback before the last run shows that an abort leaves the session usable and
  // that no stop request lingers.
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION) << "the next run works";
}

// Decoding one token on top of a filled cache must give the same logits as reading the whole
// sequence at once. A mistake in positions, mask or cache cell shows up here as a difference, even
// when both paths run without an error.
TEST_F(Qwen3Asr, StepLogitsEqualAFreshPrefill) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const auto& q = *static_cast<QwenAsrModel*>(m.get());
  const Hparams& hp = q.hparams;
  orlay_session sess;
  SessionGraph sg(sess, q.store.backends.backends, "test");
  const int32_t t_enc = 5;
  std::vector<float> audio(static_cast<size_t>(hp.dec_hidden_size * t_enc));
  std::mt19937 rng(9);
  for (float& v : audio) v = std::uniform_real_distribution<float>(-1, 1)(rng);
  std::vector<int32_t> prompt;
  std::vector<int64_t> positions;
  // Without context or hint the prompt has 15 + 5 = 20 tokens, with the audio at positions 9 to
  // 13. The literal 9 in the prefill below relies on that layout.
  build_prompt(hp, chat_ids(q), t_enc, {}, nullptr, prompt, positions);
  // Runs one full prefill, fills the given cache and returns the logits of the last token. It
  // returns nothing itself because gtest's fatal assertions can only be used in functions that
  // return void.
  const auto prefill = [&](const std::vector<int32_t>& ids, KvCache& kv, std::vector<float>& logits, bool flash) {
    const auto T = static_cast<int32_t>(ids.size());
    ASSERT_EQ(sg.begin(20000, 16384), ORLAY_OK);
    // The three parts must add up to T: 9 tokens before the audio, 5 of audio and the rest after
    // it, which is 6 for the prompt and 7 once the next token is appended.
    const PrefillGraph g = build_decoder(sg.ctx(), q.weights, hp, kv, T, t_enc, 9, T - 9 - t_enc, flash, true, 0, 1);
    ASSERT_NE(g.graph, nullptr);
    sg.adopt(g.graph);
    // The inputs have no memory until the graph is allocated, so the uploads below must come after
    // this.
    ASSERT_EQ(sg.alloc("prefill"), ORLAY_OK);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * 4);
    ggml_backend_tensor_set(g.enc_out, audio.data(), 0, audio.size() * 4);
    std::vector<int32_t> pos(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // The mask has T by T entries in half precision, held here as raw 16-bit values, which is why
    // its upload counts 2 bytes per entry.
    std::vector<uint16_t> mask(static_cast<size_t>(T) * T);
    causal_lm::build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    logits.resize(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * 4);
  };
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "masked");
    KvCache kv;
    // The cache has room for 64 tokens, more than the 21 used and the 32 the step looks at. It is
    // F32 so that half-precision rounding in the cache doesn't blur the comparison.
    ASSERT_TRUE(causal_lm::kv_init(kv, q.store.backends.primary, 64, hp.dec_n_kv_heads, hp.dec_head_dim,
                                   hp.dec_n_layers, GGML_TYPE_F32));
    std::vector<float> logits;
    prefill(prompt, kv, logits, flash);
    const int32_t next = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // One step with that token.
    ASSERT_EQ(sg.begin(20000, 16384), ORLAY_OK);
    const StepGraph st = build_step(sg.ctx(), q.weights, hp, kv, 32, flash);
    ASSERT_NE(st.graph, nullptr);
    sg.adopt(st.graph);
    ASSERT_EQ(sg.alloc("step"), ORLAY_OK);
    // The prompt fills cells 0 to 19, so the new token takes position and cell 20, which is the
    // prompt's length.
    const auto p = static_cast<int32_t>(prompt.size());
    ggml_backend_tensor_set(st.input_id, &next, 0, 4);
    ASSERT_TRUE(causal_lm::upload_positions(st.position, st.kv_idx, &p, 1, kv.n_ctx));
    // 0xFC00 is minus infinity in half precision, which hides a cell from attention. The next line
    // opens the first p + 1 = 21 cells: the 20 of the prompt and the one this step writes. The
    // other 11 of the 32 hold nothing yet and must stay hidden.
    std::vector<uint16_t> mask(32, 0xFC00);
    std::fill(mask.begin(), mask.begin() + p + 1, 0);
    ggml_backend_tensor_set(st.mask, mask.data(), 0, mask.size() * 2);
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    std::vector<float> step_logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(st.logits, step_logits.data(), 0, step_logits.size() * 4);
    // The graph picks the best token itself, so its choice is compared with one made from the
    // logits on the host. Starting at -1 keeps an unwritten value from passing as token 0.
    int32_t arg = -1;
    ggml_backend_tensor_get(st.argmax, &arg, 0, 4);
    EXPECT_EQ(arg, static_cast<int32_t>(std::max_element(step_logits.begin(), step_logits.end()) -
                                        step_logits.begin()));
    // A fresh prefill of the prompt and the token gives the same last logits.
    std::vector<int32_t> longer = prompt;
    longer.push_back(next);
    // A separate cache, so the second prefill can't lean on cells written by the first or by the
    // step.
    KvCache fresh;
    ASSERT_TRUE(causal_lm::kv_init(fresh, q.store.backends.primary, 64, hp.dec_n_kv_heads, hp.dec_head_dim,
                                   hp.dec_n_layers, GGML_TYPE_F32));
    std::vector<float> again;
    prefill(longer, fresh, again, flash);
    for (size_t i = 0; i < again.size(); ++i) ASSERT_NEAR(step_logits[i], again[i], 1e-4) << i;
  }
  // Builder refusals.
  ASSERT_EQ(sg.begin(40000, 1024), ORLAY_OK);
  KvCache none;
  // A refused build returns a null graph and logs its reason; nothing is computed. The lengths
  // here are consistent, 9 + 5 + 6 = 20, so the missing cache is the only fault.
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, hp, none, 20, 5, 9, 6, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr decoder: kv_cache not initialized"));
  KvCache kv;
  ASSERT_TRUE(causal_lm::kv_init(kv, q.store.backends.primary, 16, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.dec_n_layers, GGML_TYPE_F16));
  // 21 tokens would also exceed the 16 cells, yet the expected text is about the lengths, so that
  // check has to come before the capacity check.
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, hp, kv, 21, 5, 9, 6, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr decoder: prefix_len(9) + T_enc(5) + suffix_len(6) != T_prompt(21)"));
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, hp, kv, 20, 5, 9, 6, true, true, 0, 1).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr decoder: T_prompt=20 exceeds kv_cache.n_ctx=16"));
  // One cell past the capacity of 16, which pins the limit itself.
  EXPECT_EQ(build_step(sg.ctx(), q.weights, hp, kv, 17, true).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  // A cache made by kv_init as above serves one sequence, so a batched step for two is turned
  // down.
  EXPECT_EQ(build_step_batched(sg.ctx(), q.weights, hp, kv, 8, 2, true).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr step(batched): kv_cache.n_batch=1 != 2"));
  EXPECT_EQ(build_prefill_batched(sg.ctx(), q.weights, hp, kv, 8, 4, 1, false).graph, nullptr);
  EXPECT_TRUE(logged("qwen3_asr prefill(batched): requires use_flash"));
  // Audio at the very start or end of the prompt builds without the empty part.
  EXPECT_NE(build_decoder(sg.ctx(), q.weights, hp, kv, 5, 5, 0, 0, false, true, 0, 1).graph, nullptr);
  EXPECT_NE(build_decoder(sg.ctx(), q.weights, hp, kv, 8, 5, 0, 3, false, true, 0, 1).graph, nullptr);
}

// ---- encoder ----

// The stem runs chunks in groups (several per group past 64 chunks); each
// chunk's rows match that chunk run alone, groups of one, two and three.
TEST_F(Qwen3Asr, StemRowsOfManyChunksMatchEachChunkAlone) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const auto& q = *static_cast<QwenAsrModel*>(m.get());
  const Hparams& hp = q.hparams;
  orlay_session sess;
  SessionGraph sg(sess, q.store.backends.backends, "test");
  // Builds the encoder for the given number of full chunks, runs it and reads back the rows the
  // stem produces, before the rest of the encoder works on them.
  const auto stem_rows = [&](int32_t n_chunks, const std::vector<float>& chunks, std::vector<float>& rows) {
    const ChunkPlan plan = plan_chunks(n_chunks * 2 * hp.enc_n_window, hp);
    ASSERT_EQ(plan.n_chunks, n_chunks);
    ASSERT_EQ(sg.begin(kGraphTensors, kGraphNodes), ORLAY_OK);
    const EncoderGraph g = build_encoder(sg.ctx(), q.weights, hp, plan, false);
    ASSERT_NE(g.graph, nullptr);
    // The stem's rows are an intermediate value whose memory the allocator may reuse for later
    // nodes. Marking them as an output keeps them readable after the run, and it has to happen
    // before the allocation.
    ggml_set_output(g.subsample_out);
    sg.adopt(g.graph);
    ASSERT_EQ(sg.alloc("encoder"), ORLAY_OK);
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(g.mel_in)), chunks.size());
    ggml_backend_tensor_set(g.mel_in, chunks.data(), 0, chunks.size() * 4);
    // The whole graph is computed, so its other inputs need defined values too. Zeros add no
    // position signal and mask nothing.
    const std::vector<float> pos(static_cast<size_t>(ggml_nelements(g.pos_emb_in)), 0.0f);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * 4);
    const std::vector<float> mask(static_cast<size_t>(ggml_nelements(g.attn_mask_in)), 0.0f);
    ggml_backend_tensor_set(g.attn_mask_in, mask.data(), 0, mask.size() * 4);
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    rows.resize(static_cast<size_t>(ggml_nelements(g.subsample_out)));
    ggml_backend_tensor_get(g.subsample_out, rows.data(), 0, rows.size() * 4);
  };
  const size_t chunk_values = static_cast<size_t>(2 * hp.enc_n_window) * hp.enc_num_mel_bins;
  std::mt19937 rng(5);
  // 7 chunks stay below the 64 mark, while 100 and 130 pass it and are run in groups.
  for (const int32_t n_chunks : {7, 100, 130}) {
    SCOPED_TRACE(n_chunks);
    std::vector<float> mel(chunk_values * n_chunks);
    for (float& v : mel) v = std::uniform_real_distribution<float>(-1, 1)(rng);
    std::vector<float> all;
    // A fatal assertion inside the lambda only leaves the lambda. The wrapper makes such a failure
    // end the test before the rows are used.
    ASSERT_NO_FATAL_FAILURE(stem_rows(n_chunks, mel, all));
    const size_t per_chunk = all.size() / n_chunks;
    // The first four chunks cover the borders between groups of up to three, and the last two
    // cover the end, where a group may be incomplete.
    for (const int32_t c : {0, 1, 2, 3, n_chunks / 2, n_chunks - 2, n_chunks - 1}) {
      // Chunks lie one after another in the buffer, so a plain slice is a complete input for a
      // single chunk.
      const std::vector<float> one(mel.begin() + c * chunk_values, mel.begin() + (c + 1) * chunk_values);
      std::vector<float> alone;
      ASSERT_NO_FATAL_FAILURE(stem_rows(1, one, alone));
      ASSERT_EQ(alone.size(), per_chunk);
      for (size_t i = 0; i < per_chunk; ++i) {
        // The tolerance is absolute near zero and relative for large values: 1e-5 at 0 and 1e-4 at
        // 9.
        ASSERT_NEAR(all[c * per_chunk + i], alone[i], 1e-5f * (1.0f + std::fabs(alone[i]))) << "chunk " << c << " at " << i;
      }
    }
  }
}

// ---- batched run ----

TEST_F(Qwen3Asr, BatchItemsEqualSingleRuns) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // A small context makes every run stop at the same budget.
  SessionPtr s = session(m.get(), 300);
  // One second is 101 frames, so 13 + 1 = 14 audio tokens. With the 15 fixed prompt tokens and 256
  // for output that makes 285, which fits the context of 300.
  const std::vector<float> a = noise(16000, 11), b = noise(16000, 12), c = noise(16000, 13);
  const float* samples[] = {a.data(), b.data(), nullptr, c.data()};
  const int32_t counts[] = {16000, 16000, 0, 16000};
  orlay_run_params p = run_params();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  auto& qs = *static_cast<QwenAsrSession*>(s.get());
  ASSERT_EQ(qs.batch_results.size(), 4u);
  // Copied, not referenced, because the loop below clears the session's own list.
  const std::vector<BatchItemResult> batch = qs.batch_results;
  EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT) << "no samples";
  EXPECT_EQ(batch[2].has_result, 0);
  // The refused item counts here as well.
  EXPECT_EQ(qs.batched_utterances, 4);
  // Keeps the address of the cache's tensor, so that the comparison at the end can tell reuse from
  // a new allocation.
  ggml_tensor* const cache = qs.kv_batched.k;
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    qs.batch_results.clear();
    const orlay_status single = orlay_run(s.get(), samples[i], counts[i], &p);
    EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
    EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text, orlay_result_raw_text(s.get()));
    EXPECT_EQ(batch[static_cast<size_t>(i)].text, orlay_result_text(s.get()));
  }
  // The same shape again reuses the batched cache.
  qs.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(qs.kv_batched.k, cache);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(qs.batch_results[i].raw_text, batch[i].raw_text);
}

TEST_F(Qwen3Asr, BatchOfDifferentLengthsMatchesSingleRuns) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get(), 340);
  // 1, 1.5 and 2.5 s: 14, 20 and 33 audio tokens; the shorter ones padded in
  // the encoder (by the mask) and in the prefill.
  const std::vector<float> a = noise(16000, 21), b = noise(24000, 22), c = noise(40000, 23);
  // The longest item comes first and the others are out of order, so a result stored by length and
  // not by input position would fail the comparison.
  const float* samples[] = {c.data(), a.data(), b.data()};
  const int32_t counts[] = {40000, 16000, 24000};
  orlay_run_params p = run_params();
  auto& qs = *static_cast<QwenAsrSession*>(s.get());
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 3, p), ORLAY_OK);
  const std::vector<BatchItemResult> batch = qs.batch_results;
  // Also a copy, taken before the single runs use the session again.
  const std::vector<std::vector<float>> encoded = qs.batch_audio_embeds;
  ASSERT_EQ(batch.size(), 3u);
  ASSERT_EQ(encoded.size(), 3u);
  const size_t d = static_cast<size_t>(static_cast<const QwenAsrModel*>(m.get())->hparams.enc_output_dim);
  // In the order of the samples. For 2.5 s there are 251 frames: two full chunks give 26 tokens
  // and the last 51 frames give 7, so 33.
  const size_t frames[] = {33, 14, 20};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const orlay_status single = orlay_run(s.get(), samples[i], counts[i], &p);
    ASSERT_GE(single, 0);
    EXPECT_EQ(batch[i].status, single);
    // The whole text, and the encoder output on every valid frame.
    EXPECT_FALSE(std::string(orlay_result_raw_text(s.get())).empty());
    EXPECT_EQ(batch[i].raw_text, orlay_result_raw_text(s.get()));
    EXPECT_EQ(batch[i].text, orlay_result_text(s.get()));
    // An exact size, so the padding added for the longer items must have been removed from the
    // shorter ones.
    ASSERT_EQ(qs.audio_embeds.size(), frames[i] * d);
    ASSERT_EQ(encoded[i].size(), qs.audio_embeds.size());
    for (size_t k = 0; k < encoded[i].size(); ++k) {
      ASSERT_NEAR(encoded[i][k], qs.audio_embeds[k], 1e-5) << "frame " << k / d << " value " << k % d;
    }
  }
}

// Separates failures of one item, which are stored in its result while the call returns ORLAY_OK,
// from failures of the call itself, which store nothing.
TEST_F(Qwen3Asr, BatchStatusCases) {
  QwenFixture fx;
  fx.zero_layers = true;
  fx.max_positions = 400;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  auto& qs = *static_cast<QwenAsrSession*>(s.get());
  const std::vector<float> long_a = noise(320000, 5), long_b = noise(320000, 6), short_a = noise(16000, 7);
  orlay_run_params p = run_params();
  {
    const float* samples[] = {long_a.data(), long_b.data()};
    const int32_t counts[] = {320000, 320000};
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_OK);
    ASSERT_EQ(qs.batch_results.size(), 2u);
    for (const BatchItemResult& r : qs.batch_results) EXPECT_EQ(r.status, ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logged("qwen3_asr run_batch: utterance 1 input too long — 261 audio + 15 prompt tokens exceed the "
                       "400-token context. See orlay_capabilities.max_audio_ms."));
  }
  {
    // Cleared so that the size check counts only what this call stored.
    qs.batch_results.clear();
    // One item that is too long must not stop the other from being decoded.
    const float* samples[] = {long_a.data(), short_a.data()};
    const int32_t counts[] = {320000, 16000};
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_OK);
    ASSERT_EQ(qs.batch_results.size(), 2u);
    EXPECT_EQ(qs.batch_results[0].status, ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(qs.batch_results[1].status, ORLAY_ERR_OUTPUT_REPETITION) << "the echo, cut by the guard";
    EXPECT_EQ(qs.batch_results[1].text, "\n");
  }
  {
    qs.batch_results.clear();
    const float* samples[] = {short_a.data(), short_a.data()};
    const int32_t counts[] = {16000, 16000};
    // The language belongs to the whole call and not to an item, so a bad one fails the batch
    // before any result is stored.
    p.language = "tlh";
    EXPECT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(qs.batch_results.empty());
    // The parameters are shared by the calls that follow, so the bad language has to be taken out
    // again.
    p.language = nullptr;
    // One utterance takes the single run.
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 1, p), ORLAY_OK);
    ASSERT_EQ(qs.batch_results.size(), 1u);
    EXPECT_EQ(qs.batch_results[0].status, ORLAY_ERR_OUTPUT_REPETITION);
  }
  EXPECT_EQ(descriptor.run_batch(s.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
}

// ---- failure lines ----

TEST_F(Qwen3Asr, AGraphAllocationFailureIsOneLine) {
  QwenFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const auto& q = *static_cast<const QwenAsrModel*>(m.get());
  // The graph's own failure lines off, as the run has them: the family's line
  // is the only one. (A CPU buffer or scheduler that cannot be made is not
  // reachable here; a graph never begun is.)
  SessionGraph sg(*s, q.store.backends.backends, "qwen3_asr run");
  sg.set_failure_lines(false);
  const char* line = "qwen3_asr run: encoder graph allocation failed — out of memory.";
  // Lines from loading the model and opening the session would otherwise be counted below.
  orlay_testing::captured_log_lines().clear();
  EXPECT_NE(alloc_graph(sg, "encoder", line), ORLAY_OK);
  ASSERT_EQ(orlay_testing::captured_log_lines().size(), 1u);
  EXPECT_EQ(orlay_testing::captured_log_lines()[0], line);
}

}  // namespace
