// The moss family on tiny model files: the key, id, chunk and tensor checks
// with their texts, the vocabulary feature, token counts, time markers,
// hotword suffixes, the transcript parser (worked examples and a fuzz), the
// run's statuses on structured decoders, chunked against single-shot
// prefill, and the batched run against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "arch/moss/tests/moss_fixture.h"
#include "decode/repetition_guard.h"
#include "session/session_graph.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay;
using namespace orlay::moss;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::MossFixture;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;

// Adds typed access to FamilyTest's loaded model. The cast is unchecked, so pass a model that was
// loaded from a moss file.
class Moss : public orlay_testing::FamilyTest {
 protected:
  static const MossModel& moss(const ModelPtr& m) { return *static_cast<const MossModel*>(m.get()); }
};

// ---- model file ----

TEST_F(Moss, LoadsWithItsDerivedNumbersAndFeatures) {
  // The default fixture gives small numbers that can be worked out by hand, so the expectations
  // below follow from its fields.
  MossFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const MossModel& q = moss(m);
  EXPECT_EQ(q.variant, "moss-transcribe-diarize");
  EXPECT_NE(q.features & (1ull << 3), 0u);
  EXPECT_NE(q.features & (1ull << ORLAY_FEATURE_DIARIZATION), 0u);
  EXPECT_NE(q.features & (1ull << ORLAY_FEATURE_VOCABULARY), 0u) << "head + instruction + tail is the suffix";
  EXPECT_EQ(q.caps.timestamps, ORLAY_TIMESTAMPS_SEGMENT);
  EXPECT_TRUE(q.context_budget.present);
  // 6 prefix ids plus 16 suffix ids: the part of the prompt that does not grow with the audio.
  EXPECT_EQ(q.context_budget.prompt_reserve, static_cast<int32_t>(fx.prefix().size() + fx.suffix().size()));
  EXPECT_EQ(q.context_budget.generation_reserve, 256);
  // One token spans 1280 samples, which is 80 ms at 16 kHz.
  EXPECT_DOUBLE_EQ(q.context_budget.audio_ms_per_position, 80.0);
  // Head size 8 times 2 key-value heads times 2 layers, doubled because keys and values are both
  // stored: 64 elements for each position.
  EXPECT_EQ(q.context_budget.kv_elements_per_position, 8 * 2 * 2 * 2);
  EXPECT_EQ(q.hparams.eos_id, fx.eos());
  EXPECT_EQ(q.hparams.n_vocab, 300);
  EXPECT_EQ(chunk_samples(q.hparams), 25600);

  // The vocabulary bit needs the head and tail pair and an exact suffix.
  struct Case {
    const char* name;
    std::function<void(MossFixture&)> change;
    bool vocabulary;
    std::string instruction;
  };
  // Each change still loads; what it can cost is the vocabulary feature. Without the full set of
  // keys the stored instruction is empty, while a wrong one is kept as read. Transcribf has the
  // same length as the right text, so comparing lengths alone would not notice it.
  const std::vector<Case> cases = {
      {"head array alone", [](MossFixture& f) { f.omit.insert("stt.moss.prompt_instruction_tail_tokens"); }, false, ""},
      {"no instruction", [](MossFixture& f) { f.omit.insert("stt.moss.prompt_instruction"); }, false, ""},
      {"instruction off by one byte", [](MossFixture& f) { f.str_override["stt.moss.prompt_instruction"] = "Transcribf"; },
       false, "Transcribf"},
      {"swish accepted", [](MossFixture& f) { f.str_override["stt.moss.decoder.hidden_act"] = "swish"; }, true,
       "Transcribe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MossFixture f;
    c.change(f);
    ModelPtr v;
    ASSERT_EQ(load(f, v), ORLAY_OK);
    EXPECT_EQ((moss(v).features & (1ull << ORLAY_FEATURE_VOCABULARY)) != 0, c.vocabulary);
    EXPECT_EQ(moss(v).hparams.prompt_instruction, c.instruction);
  }
  // The key is normally absent from the fixture. Writing it as true must change nothing; false is
  // refused in the next test.
  MossFixture named;
  named.bool_override["stt.moss.decoder.tie_word_embeddings"] = true;
  ModelPtr t;
  EXPECT_EQ(load(named, t), ORLAY_OK) << "tie true is the default's value";
}

TEST_F(Moss, EachKeyCheckAndTensorIsRefusedWithItsText) {
  // A row breaks one thing in an otherwise valid file and names the exact log line expected, so a
  // refusal for some other reason fails the row.
  struct Case {
    const char* name;
    std::function<void(MossFixture&)> change;
    std::string message;
  };
  const std::string req = "moss: required KV \"";
  // The numbers in the messages follow from the fixture. An input_dim of 32 * 4 = 128 is not the
  // encoder's 16 * 4 = 64. A chunk of 25000 samples is 19.5 tokens of 1280. A chunk of 25600 gives
  // 160 mel frames and 80 encoder frames, one more than 79 positions can hold. Id 300 is the first
  // one outside a vocabulary of 300.
  std::vector<Case> cases = {
      {"9 digits", [](MossFixture& f) { f.array_override["stt.moss.digit_tokens"] = {48, 49, 50, 51, 52, 53, 54, 55, 56}; },
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"tie false", [](MossFixture& f) { f.bool_override["stt.moss.decoder.tie_word_embeddings"] = false; },
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"INT32 audio id", [](MossFixture& f) { f.as_i32.insert("stt.moss.audio_token_id"); },
       req + "stt.moss.audio_token_id\" missing or wrong type"},
      {"FLOAT n_samples", [](MossFixture& f) { f.f32_override["stt.frontend.n_samples"] = 25600.0f; },
       "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"input_dim from the decoder width",
       [](MossFixture& f) { f.u32_override["stt.moss.adaptor.input_dim"] = 32 * 4; },
       "moss: adaptor_input_dim (128) != enc_d_model (16) * merge (4)"},
      {"missing array", [](MossFixture& f) { f.omit.insert("stt.moss.prompt_prefix_tokens"); },
       "moss: missing required KV stt.moss.prompt_prefix_tokens"},
      {"missing float", [](MossFixture& f) { f.omit.insert("stt.moss.audio_tokens_per_second"); },
       req + "stt.moss.audio_tokens_per_second\" missing or wrong type"},
      {"encoder zero", [](MossFixture& f) { f.u32_override["stt.moss.encoder.ffn_dim"] = 0; },
       "moss: encoder hparams must be positive"},
      {"encoder heads", [](MossFixture& f) { f.u32_override["stt.moss.encoder.n_heads"] = 3; },
       "moss: encoder d_model (16) not divisible by n_heads (3)"},
      {"activation", [](MossFixture& f) { f.str_override["stt.moss.encoder.activation"] = "relu"; },
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"decoder zero", [](MossFixture& f) { f.u32_override["stt.moss.decoder.head_dim"] = 0; },
       "moss: decoder hparams must be positive"},
      {"kv heads", [](MossFixture& f) { f.u32_override["stt.moss.decoder.n_kv_heads"] = 3; },
       "moss: n_heads (4) not divisible by n_kv_heads (3)"},
      {"gelu decoder", [](MossFixture& f) { f.str_override["stt.moss.decoder.hidden_act"] = "gelu"; },
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"frontend", [](MossFixture& f) { f.str_override["stt.frontend.type"] = "fbank"; },
       "moss: unsupported frontend type \"fbank\""},
      {"audio id past the vocabulary", [](MossFixture& f) { f.u32_override["stt.moss.audio_token_id"] = 300; },
       "moss: audio_token_id=300 outside the decoder vocabulary [0, 300)"},
      {"prefix id past the vocabulary", [](MossFixture& f) { f.array_override["stt.moss.prompt_prefix_tokens"] = {1, 300}; },
       "moss: stt.moss.prompt_prefix_tokens[1]=300 outside the decoder vocabulary [0, 300)"},
      {"negative digit", [](MossFixture& f) { f.array_override["stt.moss.digit_tokens"] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1}; },
       "moss: stt.moss.digit_tokens[9]=-1 outside the decoder vocabulary [0, 300)"},
      {"tail id past the vocabulary",
       [](MossFixture& f) { f.array_override["stt.moss.prompt_instruction_tail_tokens"] = {5000}; },
       "moss: stt.moss.prompt_instruction_tail_tokens[0]=5000 outside the decoder vocabulary [0, 300)"},
      {"chunk not whole tokens", [](MossFixture& f) { f.chunk_samples = 25000; },
       "moss: chunk length 25000 samples is not a multiple of 2 x hop_length (160) x merge (4)"},
      {"odd frame count", [](MossFixture& f) { f.str_override["stt.frontend.normalize"] = "per_feature"; },
       "moss: chunk length 25600 samples gives 161 mel frames; the encoder needs an even count"},
      {"chunk past the positions", [](MossFixture& f) { f.max_source = 79; },
       "moss: chunk length 25600 samples gives 80 encoder frames, beyond max_source_positions=79"},
      {"token rate", [](MossFixture& f) { f.f32_override["stt.moss.audio_tokens_per_second"] = 25.0f; },
       "moss: audio_tokens_per_second (25) != sample_rate / (2 x hop_length x merge) (12.5)"},
      {"mel count", [](MossFixture& f) { f.u32_override["stt.frontend.num_mels"] = 20; },
       "moss: stt.frontend.num_mels (20) != encoder num_mel_bins (16)"},
      {"vocab size", [](MossFixture& f) { f.u32_override["stt.moss.decoder.vocab_size"] = 301; },
       "moss: tokenizer vocab (300) != decoder vocab_size (301)"},
      {"no eos", [](MossFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       "moss: GGUF tokenizer has no eos_token_id"},
      {"tensor", [](MossFixture& f) { f.omit.insert("enc.final_norm.bias"); },
       "moss: missing tensor \"enc.final_norm.bias\""},
      {"embedding", [](MossFixture& f) { f.omit.insert("dec.token_embd.weight"); },
       "moss: missing tensor \"dec.token_embd.weight\""},
      {"gate/up types", [](MossFixture& f) { f.type_of["dec.blocks.1.ffn.gate.weight"] = GGML_TYPE_F16; },
       "moss: ffn gate/up dtype mismatch at layer 1"},
      {"k bias is not read", [](MossFixture& f) { f.type_of["enc.conv.0.bias"] = GGML_TYPE_F16; },
       "moss: tensor \"enc.conv.0.bias\" type mismatch: expected one of {f32}, got f16"},
  };
  // The rows added below keep a pointer into e.name and a reference to e, so this vector must
  // outlive cases and must not be resized after the loop.
  const auto epsilons = orlay_testing::hostile_epsilons("moss", {"stt.moss.decoder.rms_norm_eps"});
  for (const auto& e : epsilons) {
    cases.push_back({e.name.c_str(), [&e](MossFixture& f) { f.f32_override[e.key] = e.value; }, e.line});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row; otherwise a line logged for an earlier row could satisfy this one.
    orlay_testing::captured_log_lines().clear();
    MossFixture fx;
    c.change(fx);
    ModelPtr m;
    EXPECT_EQ(load(fx, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    // On a mismatch the last captured line is printed, which usually shows which check answered
    // instead.
    EXPECT_TRUE(logged(c.message)) << (orlay_testing::captured_log_lines().empty()
                                           ? std::string("(nothing logged)")
                                           : orlay_testing::captured_log_lines().back());
  }
}

// ---- encoder geometry and prompt ----

TEST_F(Moss, TokenCountsAndShortInputs) {
  // Only the two fields that set the token length are filled in: 2 * 160 * 4 = 1280 samples.
  Hparams hp;
  hp.hop_length = 160;
  hp.audio_merge_size = 4;
  struct Case {
    int64_t n;
    int32_t tokens;
  };
  // The count is the number of samples over 1280, rounded up: 16000 gives 12.5 and so 13, 1281
  // gives 2. Zero and negative lengths give 0.
  for (const Case& c : {Case{16000, 13}, Case{32000, 25}, Case{1280, 1}, Case{1281, 2}, Case{1, 1}, Case{0, 0},
                        Case{-5, 0}}) {
    EXPECT_EQ(audio_token_count(hp, c.n), c.tokens) << c.n;
  }
  MossFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  auto& ms = *static_cast<MossSession*>(s.get());
  // A whole chunk, then one sample more: a second chunk of one sample adds a token.
  for (const Case& c : {Case{25600, 20}, Case{25601, 21}, Case{16000, 13}}) {
    const std::vector<float> pcm = noise(static_cast<int32_t>(c.n), 3);
    std::vector<float> out;
    int32_t n_tokens = 0;
    uint64_t mel = 0, enc = 0;
    // Calls the encoder directly, without a run, so the count it reports can be compared with the
    // arithmetic above.
    ASSERT_EQ(encode(ms, pcm.data(), static_cast<int32_t>(c.n), false, out, n_tokens, mel, enc), ORLAY_OK) << c.n;
    EXPECT_EQ(n_tokens, c.tokens) << c.n;
    // Each token is one row of the decoder's width, 32 floats. Padding that fills up the last
    // chunk must not show up as extra rows.
    EXPECT_EQ(out.size(), static_cast<size_t>(32 * c.tokens));
  }
  const std::vector<float> pcm = noise(2000, 4);
  std::vector<float> out;
  int32_t n_tokens = 0;
  uint64_t mel = 0, enc = 0;
  // The pointer is valid here, so it is the zero length that is refused.
  EXPECT_EQ(encode(ms, pcm.data(), 0, false, out, n_tokens, mel, enc), ORLAY_ERR_INVALID_ARGUMENT);
  // Shorter than one token: the chunk is padded with silence and gives one.
  for (const int32_t n : {1, 1279}) {
    ASSERT_EQ(encode(ms, pcm.data(), n, false, out, n_tokens, mel, enc), ORLAY_OK) << n;
    EXPECT_EQ(n_tokens, 1) << n;
    EXPECT_EQ(out.size(), 32u) << n;
  }
}

TEST_F(Moss, TimeMarkersBetweenThePlaceholders) {
  // At 12.5 tokens per second and a marker every 2 seconds, a marker follows each 25 placeholders.
  // Digit d has id 100 + d, which lets the expected ids be read as the seconds they spell.
  Hparams hp;
  hp.audio_token_id = 7;
  hp.audio_tokens_per_second = 12.5f;
  hp.time_marker_every_seconds = 2;
  hp.digit_tokens = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  const auto run = [&](int32_t n) {
    // The vector starts with two ids already in it, so the test also shows that the section is
    // appended and that positions index the whole vector, not just the section.
    std::vector<int32_t> out = {1, 2};
    std::vector<int64_t> positions;
    append_audio_section(hp, n, out, positions);
    // There is one position for each placeholder, and none for a marker digit.
    EXPECT_EQ(positions.size(), static_cast<size_t>(std::max(n, 0)));
    for (const int64_t p : positions) EXPECT_EQ(out[static_cast<size_t>(p)], 7);
    return out;
  };
  // Builds the expected ids from pairs of a placeholder count and the digit that follows; -1
  // stands for no marker.
  const auto section = [](std::initializer_list<std::pair<int32_t, int32_t>> runs) {
    std::vector<int32_t> out = {1, 2};
    for (const auto& [count, digit] : runs) {
      out.insert(out.end(), static_cast<size_t>(count), 7);
      if (digit >= 0) out.push_back(digit);
    }
    return out;
  };
  // 60 placeholders split into 25, marker 2, 25, marker 4 and a rest of 10 without a marker. With
  // exactly 50 the second marker still comes, as the last id.
  EXPECT_EQ(run(60), section({{25, 102}, {25, 104}, {10, -1}}));
  EXPECT_EQ(run(50), section({{25, 102}, {25, 104}}));
  EXPECT_EQ(run(24), section({{24, -1}})) << "no whole marker interval";
  // 10 s: 125 tokens, markers 2, 4, 6, 8 and "1","0".
  const std::vector<int32_t> ten = run(125);
  const std::vector<int32_t> want_tail = {7, 101, 100};
  EXPECT_TRUE(std::equal(want_tail.begin(), want_tail.end(), ten.end() - 3)) << "the 10 s marker closes the section";
  // Four markers of one digit and one of two digits make 6 marker ids, on top of the 2 starting
  // ids and 125 placeholders.
  EXPECT_EQ(ten.size(), 2u + 125u + 6u) << "markers 2, 4, 6, 8 and 10";
  hp.enable_time_marker = false;
  EXPECT_EQ(run(60), section({{60, -1}}));
  hp.enable_time_marker = true;
  // An interval of zero means no markers, the same as switching them off.
  hp.time_marker_every_seconds = 0;
  EXPECT_EQ(run(60), section({{60, -1}}));
  EXPECT_EQ(run(0), section({}));
}

TEST_F(Moss, HotwordSuffixIds) {
  MossFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const MossModel& q = moss(m);
  // The null and the empty term must vanish without leaving a separator behind: the expected text
  // joins just foo and bar.
  const char* terms[] = {"foo", nullptr, "", "bar"};
  orlay_run_params p = run_params();
  p.vocabulary = terms;
  p.n_vocabulary = 4;
  std::vector<int32_t> suffix;
  int64_t used = 0;
  ASSERT_EQ(append_hotwords(q, p, 1000, suffix, used), ORLAY_OK);
  std::vector<int32_t> want = fx.head();
  const std::vector<int32_t> text = MossFixture::bytes_of("Transcribe Hotwords: foo, bar");
  want.insert(want.end(), text.begin(), text.end());
  const std::vector<int32_t> tail = fx.tail();
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(suffix, want);
  // Counts what the hotwords add, 19 bytes and so 19 ids here, not the whole suffix. That matches
  // the budget in run_impl, which is what remains after the plain suffix.
  EXPECT_EQ(used, static_cast<int64_t>(MossFixture::bytes_of(" Hotwords: foo, bar").size()));
  // No room: the plain suffix, with the budget warning.
  orlay_testing::captured_log_lines().clear();
  // 3 tokens cannot hold the 19 needed. The call still succeeds, so a run goes on without
  // hotwords. The same vector is passed in again, so the comparison also shows that its old
  // content is replaced.
  ASSERT_EQ(append_hotwords(q, p, 3, suffix, used), ORLAY_OK);
  EXPECT_EQ(suffix, fx.suffix());
  ASSERT_EQ(orlay_testing::captured_log_lines().size(), 1u);
  EXPECT_EQ(orlay_testing::captured_log_lines()[0].rfind("moss run: ", 0), 0u);
  // The term array is still set; a count of zero is enough to get the plain suffix.
  p.n_vocabulary = 0;
  ASSERT_EQ(append_hotwords(q, p, 1000, suffix, used), ORLAY_OK);
  EXPECT_EQ(suffix, fx.suffix());
  // The label follows a CJK lead byte anywhere but in the last two bytes.
  EXPECT_STREQ(hotword_label("\xE8\xAF\xB7\xE8\xBD\xAC\xE5\x86\x99"), "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A");
  // The lead byte is the last byte of the text, so nothing can follow it and the English label is
  // kept.
  EXPECT_STREQ(hotword_label("Write it ab\xE4"), " Hotwords: ");
  // Two bytes follow 0xE9, and that is enough: neither is a real continuation byte, so the text is
  // not checked for valid UTF-8.
  EXPECT_STREQ(hotword_label("x\xE9yz"), "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A");
  EXPECT_STREQ(hotword_label(""), " Hotwords: ");
}

// ---- transcript parsing ----

struct Parsed {
  // A parse result flattened for comparison. A segment tuple holds text, start and end in
  // milliseconds, and speaker, where speaker 0 means none.
  std::string text;
  std::vector<std::tuple<std::string, int64_t, int64_t, int32_t>> segments;
  size_t turns;
  int32_t granularity;
};

// Goes through set_batch_result, so the run's timestamp and diarization controls apply as well as
// the parser. The clip length is fixed at 5000 ms, which is why an open last segment ends at 5000
// in the tables below.
Parsed parse(const std::string& raw, int32_t timestamps = ORLAY_TIMESTAMPS_AUTO, int32_t diarize = ORLAY_TOGGLE_ON) {
  orlay_run_params p;
  orlay_run_params_init(&p);
  p.timestamps = timestamps;
  p.diarize = diarize;
  BatchItemResult r;
  set_batch_result(r, &p, raw, 5000);
  Parsed out{r.text, {}, r.speaker_turns.size(), r.timestamps};
  for (const SegmentEntry& s : r.segments) out.segments.emplace_back(s.text, s.t0_ms, s.t1_ms, s.speaker);
  // The raw text must come through untouched, whatever the parser made of it.
  EXPECT_EQ(r.raw_text, raw);
  return out;
}

TEST(MossParse, WorkedExamples) {
  using Seg = std::tuple<std::string, int64_t, int64_t, int32_t>;
  // turns counts the stretches opened by a speaker tag; text before the first tag is a segment but
  // not a turn.
  struct Case {
    std::string raw;
    std::string text;
    std::vector<Seg> segments;
    size_t turns;
    int32_t granularity;
  };
  // A time marker counts when it stands next to a speaker tag or at the very end; elsewhere it
  // stays in the text. Fractions are rounded to milliseconds, so 1.23456 becomes 1235. A start
  // past the clip's end pulls the end along: [12] gives 12000 to 12000. A tag without a time
  // starts at 0, so in [S1]Hi[S2]Yo the first segment ends at 0 too. 9223372036854774 seconds
  // still fit 64-bit milliseconds; 9223372036854776 do not.
  const std::vector<Case> cases = {
      {"[0.000][S1]Hello there[2.480][S2]Hi", "Hello there Hi",
       {Seg{"Hello there", 0, 2480, 1}, Seg{"Hi", 2480, 5000, 2}}, 2, 2},
      {"plain words", "plain words", {Seg{"plain words", 0, 5000, 0}}, 0, 0},
      {"[1.23456][S1]x", "x", {Seg{"x", 1235, 5000, 1}}, 1, 2},
      {"[1.5][S1]x", "x", {Seg{"x", 1500, 5000, 1}}, 1, 2},
      {"[12][S1]x", "x", {Seg{"x", 12000, 12000, 1}}, 1, 2},
      {"[S1]Hi[S2]Yo", "Hi Yo", {Seg{"Hi", 0, 0, 1}, Seg{"Yo", 0, 5000, 2}}, 2, 2},
      {"Intro [0.500][S1]Hi", "Intro Hi", {Seg{"Intro", 0, 500, 0}, Seg{"Hi", 500, 5000, 1}}, 1, 2},
      {"[0.000][S1]Hi[3.000]", "Hi", {Seg{"Hi", 0, 3000, 1}}, 1, 2},
      {"[0.000][S1]Hi[3.000] there", "Hi[3.000] there", {Seg{"Hi[3.000] there", 0, 5000, 1}}, 1, 2},
      {"[0.000][1.000][S1]Hi", "[0.000] Hi", {Seg{"[0.000]", 0, 1000, 0}, Seg{"Hi", 1000, 5000, 1}}, 1, 2},
      {"[0.000][S1]Hi[2.000][2.500][S2]Yo", "Hi Yo", {Seg{"Hi", 0, 2000, 1}, Seg{"Yo", 2500, 5000, 2}}, 2, 2},
      {"[S0]Hi", "[S0]Hi", {Seg{"[S0]Hi", 0, 5000, 0}}, 0, 0},
      {"[0.5][S1]  [1.0][S2]Yo", "Yo", {Seg{"", 500, 1000, 1}, Seg{"Yo", 1000, 5000, 2}}, 2, 2},
      {"[5.][S1]x", "[5.] x", {Seg{"[5.]", 0, 0, 0}, Seg{"x", 0, 5000, 1}}, 1, 2},
      // Seconds that would overflow are no marker; the tag still opens a stretch.
      {"[99999999999999999999][S1]x", "[99999999999999999999] x",
       {Seg{"[99999999999999999999]", 0, 0, 0}, Seg{"x", 0, 5000, 1}}, 1, 2},
      {"[9223372036854776][S2]x", "[9223372036854776] x",
       {Seg{"[9223372036854776]", 0, 0, 0}, Seg{"x", 0, 5000, 2}}, 1, 2},
      {"[9223372036854774][S2]x", "x", {Seg{"x", 9223372036854774000, 9223372036854774000, 2}}, 1, 2},
      {"[S99999999999]x", "[S99999999999]x", {Seg{"[S99999999999]x", 0, 5000, 0}}, 0, 0},
      {"[S2147483647]x", "x", {Seg{"x", 0, 5000, 2147483647}}, 1, 2},
      {"\xE4\xBD\xA0[1.0][S1]\xE5\xA5\xBD", "\xE4\xBD\xA0 \xE5\xA5\xBD",
       {Seg{"\xE4\xBD\xA0", 0, 1000, 0}, Seg{"\xE5\xA5\xBD", 1000, 5000, 1}}, 1, 2},
      // Space, tab, LF and CR around a stretch go; a vertical tab or form feed
      // the model writes stays, and so does an intro that holds only one.
      {" \t[0.500][S1]\r\nHi \n", "Hi", {Seg{"Hi", 500, 5000, 1}}, 1, 2},
      {"\v[0.500][S1]\f Hi \t\r\n", "\v \f Hi", {Seg{"\v", 0, 500, 0}, Seg{"\f Hi", 500, 5000, 1}}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Parsed p = parse(c.raw);
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.segments, c.segments);
    EXPECT_EQ(p.turns, c.turns);
    EXPECT_EQ(p.granularity, c.granularity);
  }
  // Run controls: no diarization drops speakers and turns; no timestamps zeroes the times.
  const Parsed quiet = parse("[0.000][S1]Hello there[2.480][S2]Hi", ORLAY_TIMESTAMPS_AUTO, ORLAY_TOGGLE_DEFAULT);
  // The tags still split the text into two segments with their times; only the speaker numbers are
  // dropped to 0.
  EXPECT_EQ(quiet.segments, (std::vector<Seg>{Seg{"Hello there", 0, 2480, 0}, Seg{"Hi", 2480, 5000, 0}}));
  EXPECT_EQ(quiet.turns, 0u);
  const Parsed timeless = parse("[0.000][S1]Hello there[2.480][S2]Hi", ORLAY_TIMESTAMPS_NONE, ORLAY_TOGGLE_ON);
  // Switching timestamps off does not merge the segments, and the speakers stay.
  EXPECT_EQ(timeless.segments, (std::vector<Seg>{Seg{"Hello there", 0, 0, 1}, Seg{"Hi", 0, 0, 2}}));
  EXPECT_EQ(timeless.granularity, 0);
}

TEST(MossParse, BracketSoupKeepsItsBytesAndOrder) {
  // Pieces of markers and tags, whole and broken, mixed with ordinary text. The letter a and the
  // CJK character belong to no marker or tag, so they can be counted before and after parsing.
  const char* const atoms[] = {"[", "]", "S", "1", "0", ".", "5", "[S1]", "[S0]", "[0.5]", "[12]", "[3.", "a", " ",
                               "\xE4\xBD\xA0", "[S", "99999999999999999999", "\n"};
  // The fixed seed makes a failing round repeatable; the raw string is printed with each
  // assertion.
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < n; ++i) raw += atoms[std::uniform_int_distribution<size_t>(0, std::size(atoms) - 1)(rng)];
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerTurnEntry> turns;
    std::string text;
    // A false return means there is nothing here to compare, so the round is skipped. Note that a
    // parser that returned false throughout would pass this loop; the worked examples cover that.
    if (!parse_segments(raw, 5000, segments, turns, text)) continue;
    std::string letters;
    for (const SegmentEntry& s : segments) {
      // A segment may be empty in time but never runs backwards or starts before the clip, even
      // when the markers in the text are out of order.
      ASSERT_LE(s.t0_ms, s.t1_ms) << raw;
      ASSERT_GE(s.t0_ms, 0) << raw;
      for (char c : s.text) {
        if (c == 'a') letters += c;
      }
    }
    // Every 'a' and every CJK character of the soup survives: the parser
    // consumes only markers and tags, and passes multi-byte text through whole.
    size_t want = 0;
    for (char c : raw) want += c == 'a' ? 1 : 0;
    ASSERT_EQ(letters.size(), want) << raw;
    size_t cjk_in = 0;
    size_t cjk_out = 0;
    for (size_t at = raw.find("\xE4\xBD\xA0"); at != std::string::npos; at = raw.find("\xE4\xBD\xA0", at + 1)) ++cjk_in;
    // Counted inside each segment separately, so a character cut in two at a segment border would
    // be missed and the totals would differ.
    for (const SegmentEntry& seg : segments) {
      for (size_t at = seg.text.find("\xE4\xBD\xA0"); at != std::string::npos; at = seg.text.find("\xE4\xBD\xA0", at + 1)) {
        ++cjk_out;
      }
    }
    ASSERT_EQ(cjk_out, cjk_in) << raw;
  }
  // Arbitrary bytes: no crash, times in order.
  for (int round = 0; round < 2000; ++round) {
    // Built with an explicit length, so zero bytes among the random ones stay part of the text.
    std::string raw(static_cast<size_t>(std::uniform_int_distribution<int>(0, 40)(rng)), '\0');
    for (char& c : raw) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    std::vector<SegmentEntry> segments;
    std::vector<SpeakerTurnEntry> turns;
    std::string text;
    // The return value does not matter: a text that is not split leaves no segments out of order.
    parse_segments(raw, 1000, segments, turns, text);
    for (const SegmentEntry& seg : segments) ASSERT_LE(seg.t0_ms, seg.t1_ms);
  }
}

// ---- runs on structured decoders ----

TEST_F(Moss, EndTokenFirstGivesAnEmptyTextAndOneSegment) {
  // The prefill's best token is the end token, so run_impl skips the step loop, pops that id and
  // decodes an empty list. This must count as a normal run, not as an error.
  MossFixture fx;
  fx.eos_first = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(24000, 2);
  orlay_run_params p = run_params();
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 24000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  // An empty transcript still has one segment, covering the whole clip.
  ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
  orlay_segment seg{};
  // The struct's size is filled in before it is passed to the getter.
  seg.struct_size = sizeof(seg);
  ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1500);

  // Audio shorter than one token is transcribed too.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 1000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s.get()), "");
  ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
  ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
  // 1000 samples are 62.5 ms, rounded down. The clip length comes from the samples passed in, not
  // from the padded chunk.
  EXPECT_EQ(seg.t1_ms, 62);
}

TEST_F(Moss, ContextLimitAndRepetitionStatuses) {
  // A zero-layer decoder repeats the last prompt token, a newline, without end, so how a run stops
  // depends on the limits and not on the weights.
  MossFixture fx;
  fx.zero_layers = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // 1 s: 13 audio tokens, no marker; the prompt is prefix + 13 + suffix.
  const int32_t t = static_cast<int32_t>(fx.prefix().size() + 13 + fx.suffix().size());
  const std::vector<float> pcm = noise(16000, 1);
  orlay_run_params p = run_params();
  {
    // The prompt is 6 + 13 + 16 = 35 tokens. With the reserve of 256 it needs 291, and this
    // session has 290.
    SessionPtr s = session(m.get(), t + 255);
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logged("moss run: input too long — " + std::to_string(t) + " prompt + 256 generation exceed the " +
                       std::to_string(t + 255) + "-token context."));
    // A refused clip must not leave segments to read.
    EXPECT_EQ(orlay_result_n_segments(s.get()), 0u);
  }
  // One token more, and the same clip is accepted: the limit itself is allowed.
  SessionPtr s = session(m.get(), t + 256);
  // The echo of the last prompt token, cut by the guard to one copy.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
  // The status reports the repetition, yet the text that was kept can still be read.
  EXPECT_STREQ(orlay_result_raw_text(s.get()), "\n");
  EXPECT_TRUE(logged("moss run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 "
                     "tokens kept). The transcript may be incomplete."));
  // Aborts before the work and during the decode; the next run works.
  orlay_set_abort_callback(s.get(), [](void*) { return true; }, nullptr);
  // The callback answers true at once, so run_impl returns at its first check, before encoding.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  // Static because a lambda without captures is needed to convert to a plain function pointer. It
  // is reset separately, since a static keeps its value if the test is repeated in one process.
  static int polls;
  polls = 0;
  orlay_set_abort_callback(s.get(), [](void*) { return ++polls > 40; }, nullptr);
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_ABORTED);
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  // The same session gives the first result again, so neither abort left anything behind in the
  // cache or the flags that changes a later run.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_REPETITION);
}

TEST_F(Moss, WithoutTheGuardAnEchoStopsAtTheBudget) {
  // The variable has to be set before anything in the process asks for the guard. If an earlier
  // test already did, the setting comes too late and the test is skipped, so it does its work only
  // when run early or alone.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  if (repetition_guard_enabled()) GTEST_SKIP() << "the guard was settled on earlier in this process";
  MossFixture fx;
  fx.zero_layers = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 1);
  orlay_run_params p = run_params();
  // 13 audio tokens: max(256, 2 x 13 + 128) new tokens.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  // The budget includes the token from the prefill: 1 from there and 255 from steps make 256
  // newlines. 2 * 13 + 128 is 154, so the lower bound of 256 decides.
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())), std::string(256, '\n'));
  EXPECT_TRUE(logged("moss run: output truncated at 256 tokens"));
}

TEST_F(Moss, PerfDebugReportsPhasesAndEveryOperation) {
  // The table holds every ggml operation: the last one is counted too.
  OpProfile profile;
  // An assertion that stops the test, because the lines below index the table with the last
  // operation.
  ASSERT_EQ(profile.total_us.size(), static_cast<size_t>(GGML_OP_COUNT));
  ggml_tensor node{};
  node.op = static_cast<ggml_op>(GGML_OP_COUNT - 1);
  // The ask call only stores the start time; the second call adds the elapsed time and the count.
  // A pair therefore counts as one, not two.
  EXPECT_TRUE(profile_eval_callback(&node, true, &profile));
  EXPECT_TRUE(profile_eval_callback(&node, false, &profile));
  EXPECT_EQ(profile.count[static_cast<size_t>(GGML_OP_COUNT - 1)], 1);
  EXPECT_TRUE(profile_eval_callback(&node, false, nullptr)) << "no record: observe, count nothing";

  MossFixture fx;
  fx.eos_first = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(16000, 6);
  orlay_run_params p = run_params();
  // run_impl reads this variable on each run, so setting it around a single call is enough. It is
  // unset before the checks, so it does not leak into later tests.
  setenv("ORLAY_PERF_DEBUG", "1", 1);
  const orlay_status st = orlay_run(s.get(), pcm.data(), 16000, &p);
  unsetenv("ORLAY_PERF_DEBUG");
  EXPECT_EQ(st, ORLAY_OK);
  // Compares just the start of a line, since the times that follow differ from run to run.
  const auto has = [](const std::string& start) {
    for (const std::string& line : orlay_testing::captured_log_lines()) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("[profile] === MOSS run: mel="));
  // The end token comes first in this fixture, so there are no steps. The prefill line must still
  // be printed, and the per-step lines are not expected.
  EXPECT_TRUE(has("[profile] decode: prefill="));
  EXPECT_TRUE(has("[profile] ENCODE per-op wall (node-by-node) total="));
  EXPECT_TRUE(has("[profile]   MUL_MAT")) << "the encoder's products are timed";
  EXPECT_TRUE(has("[profile] DECODE per-op wall (node-by-node) total="));
}

// ---- decoder graphs ----

TEST_F(Moss, ChunkedPrefillEqualsSingleShot) {
  MossFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const MossModel& q = moss(m);
  const Hparams& hp = q.hparams;
  SessionPtr sp = session(m.get(), 0, 1);  // an F32 cache: both paths read the same values
  auto& s = *static_cast<MossSession*>(sp.get());
  // 75 audio tokens (6 s) and three markers: a 100-token prompt.
  std::vector<int32_t> prompt;
  std::vector<int64_t> positions;
  build_prompt(hp, 75, prompt, positions, nullptr);
  // 6 prefix ids, 75 placeholders, 3 marker digits and 16 suffix ids. Markers fall after 25, 50
  // and 75 placeholders.
  ASSERT_EQ(prompt.size(), 100u);
  const size_t h = static_cast<size_t>(hp.dec_hidden_size);
  // Laid out as in run_impl: keep is 0 and dense holds a row at audio positions, and elsewhere
  // keep is 1 and the row is zero. Random rows stand in for the encoder, so only the decoder is
  // tested.
  std::vector<float> dense(h * prompt.size(), 0.0f);
  std::vector<float> keep(prompt.size(), 1.0f);
  std::mt19937 rng(9);
  for (const int64_t at : positions) {
    keep[static_cast<size_t>(at)] = 0.0f;
    for (size_t i = 0; i < h; ++i) dense[static_cast<size_t>(at) * h + i] = std::uniform_real_distribution<float>(-1, 1)(rng);
  }
  const auto t = static_cast<int32_t>(prompt.size());
  // Both attention paths are compared, each with its own chunked and single-shot result.
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    s.use_flash_decoder = flash;
    std::vector<float> chunked;
    // 100 tokens in chunks of 64 are one full chunk and one of 36, so the second has to read what
    // the first left in the cache.
    ASSERT_EQ(prefill_chunked(s, prompt, dense, keep, 64, chunked), ORLAY_OK);
    EXPECT_EQ(s.kv.n_past, 100);
    SessionGraph sg(s, q.store.backends.backends, "test");
    ASSERT_EQ(sg.begin(40000, 16384), ORLAY_OK);
    // Uses the same cache as the chunked pass and writes positions 0 to 99 again. The chunked
    // logits were already copied into their own vector, so overwriting the cells does no harm.
    const PrefillGraph g = build_decoder(sg.ctx(), q.weights, hp, s.kv, t, flash, true);
    ASSERT_NE(g.graph, nullptr);
    sg.adopt(g.graph);
    ASSERT_EQ(sg.alloc("prefill"), ORLAY_OK);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * 4);
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * 4);
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * 4);
    // Positions and mask are filled by hand here, where run_impl has set_causal_prefill do it. The
    // mask is 100 by 100 half floats, hence the factor of 2 in the upload.
    std::vector<int32_t> pos(prompt.size());
    for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    std::vector<uint16_t> mask(prompt.size() * prompt.size());
    causal_lm::build_prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    std::vector<float> single(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, single.data(), 0, single.size() * 4);
    ASSERT_EQ(chunked.size(), single.size());
    // Close, not equal: the two graphs have different shapes, so their sums may round differently.
    for (size_t i = 0; i < single.size(); ++i) ASSERT_NEAR(chunked[i], single[i], 1e-4) << i;
  }
  // Through the run: a 64-token chunk gives the same transcript as one graph.
  s.use_flash_decoder = true;
  // 96000 samples are 75 tokens, so this run has the same 100-token prompt as above, this time
  // with real encoder output.
  const std::vector<float> pcm = noise(96000, 8);
  orlay_run_params p = run_params();
  SessionPtr fresh = session(m.get(), 400);
  const orlay_status whole = orlay_run(fresh.get(), pcm.data(), 96000, &p);
  const std::string whole_text = orlay_result_raw_text(fresh.get());
  setenv("ORLAY_PREFILL_CHUNK", "64", 1);
  // A chunk of 64 is below 100, which sends run_impl down its chunked branch. The same session is
  // used for both runs, and the log check below proves that the second really was chunked.
  const orlay_status parts = orlay_run(fresh.get(), pcm.data(), 96000, &p);
  unsetenv("ORLAY_PREFILL_CHUNK");
  EXPECT_EQ(parts, whole);
  EXPECT_EQ(std::string(orlay_result_raw_text(fresh.get())), whole_text);
  EXPECT_TRUE(logged("moss prefill: 100 tokens in 2 chunks of 64"));
  // Builder refusals.
  SessionGraph sg(s, q.store.backends.backends, "test");
  // The builders are asked for graphs they must refuse. A refusal is a null graph plus a log line;
  // nothing is allocated or computed.
  ASSERT_EQ(sg.begin(40000, 1024), ORLAY_OK);
  KvCache none;
  EXPECT_EQ(build_decoder(sg.ctx(), q.weights, hp, none, 20, true, true).graph, nullptr);
  EXPECT_TRUE(logged("moss decoder: kv_cache not initialized"));
  // A window one cell wider than the cache.
  EXPECT_EQ(build_step(sg.ctx(), q.weights, hp, s.kv, s.kv.n_ctx + 1, true).graph, nullptr);
  EXPECT_TRUE(logged("moss step: invalid arg (max_n_kv=" + std::to_string(s.kv.n_ctx + 1) + ")"));
  // Ten new tokens cannot fit in a window of nine cells.
  EXPECT_EQ(build_decoder_chunk(sg.ctx(), q.weights, hp, s.kv, 10, 9, true, true).graph, nullptr);
  EXPECT_TRUE(logged("moss decoder: invalid chunk (T_chunk=10 max_n_kv=9)"));
  // The batched builders support flash attention only; the step below takes its flash flag from
  // the last argument as well as the sizes before it.
  EXPECT_EQ(build_prefill_batched(sg.ctx(), q.weights, hp, s.kv, 8, 1, false).graph, nullptr);
  EXPECT_TRUE(logged("moss prefill(batched): invalid arg (requires use_flash)"));
  EXPECT_EQ(build_step_batched(sg.ctx(), q.weights, hp, s.kv, 8, 2, true).graph, nullptr);
  EXPECT_TRUE(logged("moss step(batched): invalid arg (requires use_flash)"));
}

// ---- batched run ----

TEST_F(Moss, BatchItemsEqualSingleRuns) {
  MossFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // 330 is the exact need of the longest item. 40000 samples give 32 placeholders and one marker
  // digit; with 6 prefix ids and a 35-id hotword suffix the prompt is 74, and 74 + 256 = 330. A
  // longer term list would no longer fit.
  SessionPtr s = session(m.get(), 330);
  const std::vector<float> a = noise(16000, 11), b = noise(40000, 12), c = noise(24000, 13);
  // The lengths differ and the longest comes first, so items need padding against each other. The
  // third has no samples and must fail alone.
  const float* samples[] = {b.data(), a.data(), nullptr, c.data()};
  const int32_t counts[] = {40000, 16000, 0, 24000};
  orlay_run_params p = run_params();
  p.diarize = ORLAY_TOGGLE_ON;
  // Hotwords: the batch builds the suffix each single run builds.
  const char* terms[] = {"foo", "bar"};
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  auto& ms = *static_cast<MossSession*>(s.get());
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(ms.batch_results.size(), 4u);
  // A copy, because the session's own list is cleared and filled again below.
  const std::vector<BatchItemResult> batch = ms.batch_results;
  EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(batch[2].has_result, 0);
  // The refused item is counted as well.
  EXPECT_EQ(ms.batched_utterances, 4);
  // Remembered to see later whether a second batch gets the same tensor or a new one.
  ggml_tensor* const cache = ms.kv_batched.k;
  for (int i : {0, 1, 3}) {
    SCOPED_TRACE(i);
    // Empties the batch's items first, so nothing of them is left for the getters to return after
    // the single run.
    ms.batch_results.clear();
    const orlay_status single = orlay_run(s.get(), samples[i], counts[i], &p);
    EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
    // Rules out that the comparison below passes just because both texts are empty.
    EXPECT_FALSE(batch[static_cast<size_t>(i)].raw_text.empty());
    EXPECT_EQ(batch[static_cast<size_t>(i)].raw_text, orlay_result_raw_text(s.get()));
    EXPECT_EQ(batch[static_cast<size_t>(i)].text, orlay_result_text(s.get()));
    EXPECT_EQ(batch[static_cast<size_t>(i)].segments.size(), orlay_result_n_segments(s.get()));
  }
  ms.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(ms.kv_batched.k, cache) << "the same shape reuses the batched cache";
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ms.batch_results[i].raw_text, batch[i].raw_text);
  // Without flash attention the batch runs serially: no batched cache, the same items.
  causal_lm::kv_free(ms.kv_batched);
  // The batched cache has just been freed. If its tensor is still null after this batch, the
  // batched path was not taken.
  ms.use_flash_decoder = false;
  ms.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  EXPECT_EQ(ms.kv_batched.k, nullptr);
  ASSERT_EQ(ms.batch_results.size(), 4u);
  EXPECT_EQ(ms.batch_results[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  // Serial and batched processing must give the same text for each valid item.
  for (size_t i : {0u, 1u, 3u}) EXPECT_EQ(ms.batch_results[i].raw_text, batch[i].raw_text) << i;
  ms.use_flash_decoder = true;
  // One utterance, or a prompt past the chunk, takes the serial path.
  ms.batch_results.clear();
  // The same arrays with a count of 1: only the first item is read, and it must match its result
  // from the full batch.
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 1, p), ORLAY_OK);
  ASSERT_EQ(ms.batch_results.size(), 1u);
  EXPECT_EQ(ms.batch_results[0].raw_text, batch[0].raw_text);
  // Missing arrays are an error of the whole call, unlike a single null item, which gets its own
  // status.
  EXPECT_EQ(descriptor.run_batch(s.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
