// The voxtral family on tiny model files: the key, window, id and tensor
// checks with their texts, the derived audio limit, window counts, prompts
// and instructions, the run's statuses and texts on a successor head, the
// encoder's flash, soft-max and batched forms, chunked against single-shot
// prefill, window and cache growth, and the batched run against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/voxtral/tests/voxtral_fixture.h"
#include "arch/voxtral/voxtral.h"
#include "decode/repetition_guard.h"
#include "session/session_graph.h"
#include "testing/family_test.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/orlay_handles.h"

namespace {

using namespace orlay;
using namespace orlay::voxtral;
using orlay_testing::logged;
using orlay_testing::ModelPtr;
using orlay_testing::SessionPtr;
using orlay_testing::TempDir;
using orlay_testing::VoxtralFixture;

// Used as the failure message of log checks, so a wrong text shows up beside the expected one.
std::string last_line() {
  const auto& lines = orlay_testing::captured_log_lines();
  return lines.empty() ? std::string("(nothing logged)") : lines.back();
}

class Voxtral : public orlay_testing::FamilyTest {
 protected:
  // The library's own initialiser fills the struct, so a test sets only the fields it cares about.
  static orlay_run_params params(int32_t task = ORLAY_TASK_TRANSCRIBE) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.task = task;
    return p;
  }

  // These casts are unchecked; they hold because the tests load nothing but voxtral files.
  static const VoxtralModel& model_of(const ModelPtr& m) { return *static_cast<const VoxtralModel*>(m.get()); }
  static VoxtralSession& session_of(const SessionPtr& s) { return *static_cast<VoxtralSession*>(s.get()); }

};

// ---- model file ----

TEST_F(Voxtral, LoadsWithItsControlTokensBudgetAndFirstCache) {
  // The default fixture gives small numbers that can be checked by hand: 48 encoder positions, 96
  // mel frames, 15360 samples and 12 audio tokens per window.
  VoxtralFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const VoxtralModel& v = model_of(m);
  EXPECT_EQ(v.variant, "voxtral-mini-3b-2507");
  EXPECT_NE(v.features & (1ull << 3), 0u);
  EXPECT_NE(v.features & (1ull << ORLAY_FEATURE_INSTRUCT), 0u);
  EXPECT_EQ(v.caps.translate, 1);
  EXPECT_EQ(v.caps.timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(v.control.bos, fx.bos());
  EXPECT_EQ(v.control.eos, fx.eos());
  EXPECT_EQ(v.control.inst, fx.id_of("[INST]"));
  EXPECT_EQ(v.control.begin_audio, fx.id_of("[BEGIN_AUDIO]"));
  EXPECT_EQ(v.control.inst_end, fx.id_of("[/INST]"));
  EXPECT_EQ(v.control.transcribe, fx.id_of("[TRANSCRIBE]"));
  EXPECT_TRUE(v.context_budget.present);
  EXPECT_EQ(v.context_budget.max_positions, 8192);
  EXPECT_EQ(v.context_budget.prompt_reserve, 16);
  EXPECT_EQ(v.context_budget.generation_reserve, 448);
  EXPECT_DOUBLE_EQ(v.context_budget.audio_ms_per_position, 80.0);  // 960 ms per 12 tokens
  // Head size 8, times 2 key/value heads, times 2 layers, times 2 because keys and values are both
  // stored.
  EXPECT_EQ(v.context_budget.kv_elements_per_position, 8 * 2 * 2 * 2);
  // The reserves take 16 + 448 = 464 positions. The 7728 left, at 80 ms each, give 618240 ms.
  EXPECT_EQ(v.caps.max_audio_ms, 960 * (8192 - 464) / 12);
  const WindowGeometry g = window_geometry(v.hparams);
  EXPECT_EQ(g.samples, 15360);
  EXPECT_EQ(g.frames, 96);
  EXPECT_EQ(g.tokens, 12);
  // The first cache holds 4096 positions whatever the session asks for.
  for (const int32_t n_ctx : {0, 100, 9000}) {
    SessionPtr s = session(m.get(), n_ctx);
    EXPECT_EQ(session_of(s).kv.n_ctx, 4096) << n_ctx;
  }
  // A named variant, and a 30 s window of 1500 positions with a long context.
  VoxtralFixture wide;
  // 1500 positions give 1500 / 4 = 375 tokens and 2 * 1500 * 160 = 480000 samples. The limit is
  // then (131072 - 464) * 80 = 10448640 ms.
  wide.max_source = 1500;
  wide.max_positions = 131072;
  ModelPtr w;
  ASSERT_EQ(load(wide, w), ORLAY_OK);
  EXPECT_EQ(window_geometry(model_of(w).hparams).tokens, 375);
  EXPECT_EQ(window_geometry(model_of(w).hparams).samples, 480000);
  EXPECT_EQ(model_of(w).caps.max_audio_ms, 10448640);
}

// A window of 3000 frames lasts 30000 ms and gives 375 tokens, so a position is worth 80 ms. The
// cases sit on the edge of the 464 reserved positions: 464 leaves nothing, 465 leaves one position
// or 80 ms, and 0 must give 0 and not a negative limit. Zero frames per window also give 0.
TEST(VoxtralLimits, MaxAudioFollowsThePositionsLeftAfterTheReserves) {
  Hparams hp;
  hp.enc_max_source_positions = 1500;
  hp.downsample_factor = 4;
  hp.nb_max_frames = 3000;
  hp.hop_length = 160;
  hp.sample_rate = 16000;
  struct Case {
    int32_t positions;
    int32_t nb_max_frames;
    int64_t ms;
  };
  for (const Case& c : {Case{131072, 3000, 10448640}, Case{464, 3000, 0}, Case{465, 3000, 80}, Case{0, 3000, 0},
                        Case{131072, 0, 0}}) {
    hp.dec_max_position_embeddings = c.positions;
    hp.nb_max_frames = c.nb_max_frames;
    EXPECT_EQ(max_audio_ms(hp), c.ms) << c.positions << " " << c.nb_max_frames;
  }
}

TEST_F(Voxtral, EachCheckIsRefusedWithItsText) {
  // Each case starts from a valid fixture, applies one change and names the exact log text
  // expected. The number in the text is part of the check, so a message that reports the wrong
  // field fails too.
  struct Case {
    const char* name;
    std::function<void(VoxtralFixture&)> change;
    std::string message;
    // Used where a file breaks two rules at once, to pin down which check comes first.
    std::string not_logged;  // a later check that must not have run
  };
  const std::string req = "voxtral: required KV \"";
  std::vector<Case> cases = {
      {"1502 not divisible by 4",
       [](VoxtralFixture& f) {
         // 1502 leaves a remainder of 2 when divided by 4. The sample count is 2 * 1502 * 160 =
         // 480640, so the window itself is consistent and only the division can fail.
         f.max_source = 1502;
         f.u32_override["stt.frontend.n_samples"] = 480640;
       },
       "voxtral: max_source_positions (1502) not divisible by downsample (4)", ""},
      {"gelu decoder before the encoder activation",
       [](VoxtralFixture& f) {
         // Both activations are wrong here. The decoder's message must appear and the encoder's
         // must not, which fixes the order of the two checks.
         f.str_override["stt.voxtral.decoder.hidden_act"] = "gelu";
         f.str_override["stt.voxtral.encoder.activation"] = "relu";
       },
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)",
       "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
      {"encoder activation", [](VoxtralFixture& f) { f.str_override["stt.voxtral.encoder.activation"] = "relu"; },
       "voxtral: unsupported encoder activation \"relu\" (only gelu)", ""},
      {"projector activation", [](VoxtralFixture& f) { f.str_override["stt.voxtral.projector.hidden_act"] = "silu"; },
       "voxtral: unsupported projector hidden_act \"silu\" (only gelu)", ""},
      {"INT32 nb_max_frames", [](VoxtralFixture& f) { f.as_i32.insert("stt.frontend.nb_max_frames"); },
       "voxtral: \"stt.frontend.nb_max_frames\" has wrong type", ""},
      {"INT32 audio id", [](VoxtralFixture& f) { f.as_i32.insert("stt.voxtral.audio_token_id"); },
       req + "stt.voxtral.audio_token_id\" missing or wrong type", ""},
      {"missing head_dim", [](VoxtralFixture& f) { f.omit.insert("stt.voxtral.encoder.head_dim"); },
       req + "stt.voxtral.encoder.head_dim\" missing or wrong type", ""},
      {"encoder zero", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.encoder.ffn_dim"] = 0; },
       "voxtral: encoder hparams must be positive", ""},
      {"encoder heads", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.encoder.n_heads"] = 3; },
       "voxtral: encoder d_model (16) not divisible by n_heads (3)", ""},
      {"encoder head_dim", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.encoder.head_dim"] = 4; },
       "voxtral: encoder head_dim (4) != d_model/n_heads (8)", ""},
      {"projector width", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.projector.input_dim"] = 32; },
       "voxtral: projector input_dim (32) != enc_d_model*downsample (64)", ""},
      {"projector zero", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.projector.downsample_factor"] = 0; },
       "voxtral: projector hparams must be positive", ""},
      {"decoder zero", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.decoder.head_dim"] = 0; },
       "voxtral: decoder hparams must be positive", ""},
      {"kv heads", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.decoder.n_kv_heads"] = 3; },
       "voxtral: n_heads (4) not divisible by n_kv_heads (3)", ""},
      {"frontend", [](VoxtralFixture& f) { f.str_override["stt.frontend.type"] = "fbank"; },
       "voxtral: unsupported frontend type \"fbank\"", ""},
      // The window the samples give, the window nb_max_frames gives, and the encoder's positions agree.
      {"window not whole hops", [](VoxtralFixture& f) { f.u32_override["stt.frontend.n_samples"] = 15300; },
       "voxtral: window of 15300 samples is not a whole number of hops (160)", ""},
      {"window against nb_max_frames", [](VoxtralFixture& f) { f.u32_override["stt.frontend.n_samples"] = 16000; },
       "voxtral: window of 16000 samples gives 100 mel frames, not nb_max_frames=96", ""},
      {"frames against the positions",
       [](VoxtralFixture& f) {
         // 16000 / 160 = 100 frames, and nb_max_frames says 100 as well, so those two agree. Only
         // the encoder, which wants 2 * 48 = 96, is left to object.
         f.u32_override["stt.frontend.n_samples"] = 16000;
         f.u32_override["stt.frontend.nb_max_frames"] = 100;
       },
       "voxtral: 100 mel frames per window != 2 x max_source_positions (96)", ""},
      {"frames from the window alone against the positions",
       [](VoxtralFixture& f) {
         // Without the key the frame count comes from the samples alone, 16000 / 160 = 100, and it
         // is still held against the encoder's 96. The failure is the mismatch, not the absent
         // key.
         f.omit.insert("stt.frontend.nb_max_frames");
         f.u32_override["stt.frontend.n_samples"] = 16000;
       },
       "voxtral: 100 mel frames per window != 2 x max_source_positions (96)", ""},
      {"front end without padding", [](VoxtralFixture& f) { f.str_override["stt.frontend.pad_mode"] = "none"; },
       "voxtral: the front end gives 93 mel frames of 16 bands for a window of 15360 samples; the encoder needs 96 "
       "frames of 16",
       ""},
      {"front end bands", [](VoxtralFixture& f) { f.u32_override["stt.frontend.num_mels"] = 20; },
       "voxtral: the front end gives 96 mel frames of 20 bands for a window of 15360 samples; the encoder needs 96 "
       "frames of 16",
       ""},
      {"audio id past the vocabulary", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.audio_token_id"] = 300; },
       "voxtral: audio_token_id (300) outside the decoder vocabulary [0, 300)", ""},
      {"bos past the vocabulary", [](VoxtralFixture& f) { f.u32_override["tokenizer.ggml.bos_token_id"] = 300; },
       "voxtral: bos (300) outside the decoder vocabulary [0, 300)", ""},
      {"no [TRANSCRIBE]", [](VoxtralFixture& f) { f.omit.insert("[TRANSCRIBE]"); },
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer", ""},
      {"no bos", [](VoxtralFixture& f) { f.omit.insert("tokenizer.ggml.bos_token_id"); },
       "voxtral: tokenizer missing bos/eos id", ""},
      {"no eos", [](VoxtralFixture& f) { f.omit.insert("tokenizer.ggml.eos_token_id"); },
       "voxtral: GGUF tokenizer has no eos_token_id", ""},
      {"vocab size", [](VoxtralFixture& f) { f.u32_override["stt.voxtral.decoder.vocab_size"] = 301; },
       "voxtral: tokenizer vocab (300) != decoder vocab_size (301)", ""},
      {"untied head missing", [](VoxtralFixture& f) { f.omit.insert("dec.output.weight"); },
       "voxtral: missing tensor \"dec.output.weight\"", ""},
      {"encoder positions past the ceiling", [](VoxtralFixture& f) { f.max_source = 8196; },
       "voxtral: stt.voxtral.encoder.max_source_positions (8196) exceeds the engine's limit of 8192", ""},
  };
  // This vector has to outlive the cases: they keep a pointer into each name and a reference to
  // each element, so passing the call's result straight into the loop body would not do.
  const auto epsilons = orlay_testing::hostile_epsilons("voxtral", {"stt.voxtral.decoder.rms_norm_eps"});
  for (const auto& e : epsilons) {
    cases.push_back({e.name.c_str(), [&e](VoxtralFixture& f) { f.f32_override[e.key] = e.value; }, e.line, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages pile up across loads, so without clearing, a line from an earlier case could
    // satisfy this one.
    orlay_testing::captured_log_lines().clear();
    VoxtralFixture fx;
    c.change(fx);
    ModelPtr m;
    // A refused file must also leave the handle null, so the caller has nothing to free.
    EXPECT_EQ(load(fx, m), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(logged(c.message)) << last_line();
    if (!c.not_logged.empty()) { EXPECT_FALSE(logged(c.not_logged)); }
  }
  // tie_word_embeddings is only read: true loads (the head stays its own tensor), a string is refused.
  VoxtralFixture tied;
  tied.bool_override["stt.voxtral.decoder.tie_word_embeddings"] = true;
  ModelPtr t;
  EXPECT_EQ(load(tied, t), ORLAY_OK);
  EXPECT_TRUE(model_of(t).hparams.dec_tie_word_embeddings);
  // The flag is true, yet the head must still be bound to its own tensor and not to the embedding
  // table.
  EXPECT_NE(model_of(t).weights.output, model_of(t).weights.token_embd);
}

// Changes the tensor types in the metadata only, so the type check can be tested without writing
// quantized data. bind_tensors is called directly on the altered descriptors.
TEST_F(Voxtral, GateAndUpMustShareTheirType) {
  VoxtralFixture fx;
  fx.hidden = 256;  // whole k-quant blocks
  const auto path = dir.file("gate_up.gguf");
  ASSERT_TRUE(fx.write(path));
  ggml_context* meta = nullptr;
  // The first field is no_alloc: the tensors get names, shapes and types in meta, but no data is
  // read.
  const gguf_init_params init = {true, &meta};
  gguf_context* file = gguf_init_from_file(path.c_str(), init);
  ASSERT_NE(file, nullptr);
  Hparams hp;
  ASSERT_EQ(load_hparams(file, hp), ORLAY_OK);
  ggml_tensor* gate = ggml_get_tensor(meta, "dec.blocks.1.ffn.gate.weight");
  ggml_tensor* up = ggml_get_tensor(meta, "dec.blocks.1.ffn.up.weight");
  ASSERT_TRUE(gate != nullptr && up != nullptr);
  // Only layer 1 is altered; layer 0 keeps its matching pair, so the message has to name the right
  // layer. The 12 and 14 in it are ggml's numbers for these two types.
  gate->type = GGML_TYPE_Q4_K;
  up->type = GGML_TYPE_Q6_K;
  Weights w;
  EXPECT_EQ(bind_tensors(meta, hp, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("voxtral: ffn gate/up dtype mismatch at layer 1 (12 vs 14)")) << last_line();
  // Two equal quantized types are accepted, which shows that the mismatch was refused and not the
  // quantization.
  up->type = GGML_TYPE_Q4_K;
  EXPECT_EQ(bind_tensors(meta, hp, w), ORLAY_OK);
  // The two contexts are owned separately; freeing the gguf one does not release the tensor
  // metadata.
  gguf_free(file);
  ggml_free(meta);
}

// ---- windows, prompts and instructions ----

TEST(VoxtralWindows, CountsAndBudgets) {
  // Only the two fields that window counting needs are filled in: 30 s at 16 kHz and its 375
  // tokens.
  WindowGeometry g;
  g.samples = 480000;
  g.tokens = 375;
  struct Case {
    int64_t n;
    int32_t windows;
  };
  // The count rounds up: 480001 samples need a second window, and 1120000 / 480000 = 2.33 needs
  // three. No samples at all still count as one window.
  for (const Case& c : {Case{1, 1}, Case{480000, 1}, Case{480001, 2}, Case{160000, 1}, Case{1120000, 3},
                        Case{0, 1}}) {
    EXPECT_EQ(window_count(g, c.n), c.windows) << c.n;
  }
  // A default geometry has no window length, and the result is 0 windows instead of a division by
  // zero.
  EXPECT_EQ(window_count(WindowGeometry{}, 100), 0);
  // max(0, min(L - T, max(448, N))).
  EXPECT_EQ(base_budget(131072, 380, 375), 448);
  // Here L is the context, T the prompt and N the audio tokens. Three windows give N = 1125, which
  // is above the floor of 448 and far below the 129942 positions left.
  EXPECT_EQ(base_budget(131072, 1130, 1125), 1125);
  // Only 1000 - 800 = 200 positions are left, so the context decides. In the next case the prompt
  // is already longer than the context, and the result is 0 rather than -200.
  EXPECT_EQ(base_budget(1000, 800, 375), 200);
  EXPECT_EQ(base_budget(1000, 1200, 375), 0);
  // The window starts at 1024 and doubles until the position fits: 1025 needs 2048. The second
  // argument caps it, so 5000 would ask for 8192 but gets 6000.
  EXPECT_EQ(step_window(1, 8192), 1024);
  EXPECT_EQ(step_window(1025, 8192), 2048);
  EXPECT_EQ(step_window(5000, 6000), 6000);
}

TEST(VoxtralPrompt, InstructionTexts) {
  struct Case {
    int32_t task;
    const char* target;
    const char* prompt;
    bool instructed;
    std::string text;
  };
  // Known codes become language names, while a code without a name goes in as written; the lookup
  // is case-sensitive, so "PT" stays "PT". A null or empty target means English, and translation
  // ignores the prompt. For instruct an empty prompt still counts as an instruction, but a null
  // one does not.
  const std::vector<Case> cases = {
      {ORLAY_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
      {ORLAY_TASK_TRANSLATE, "hi", nullptr, true, "Translate this to Hindi."},
      {ORLAY_TASK_TRANSLATE, "sv", nullptr, true, "Translate this to sv."},
      {ORLAY_TASK_TRANSLATE, "PT", nullptr, true, "Translate this to PT."},
      {ORLAY_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
      {ORLAY_TASK_TRANSLATE, "", "ignored", true, "Translate this to English."},
      {ORLAY_TASK_INSTRUCT, "fr", "Summarize it.", true, "Summarize it."},
      {ORLAY_TASK_INSTRUCT, nullptr, "", true, ""},
      {ORLAY_TASK_INSTRUCT, nullptr, nullptr, false, ""},
      {ORLAY_TASK_TRANSCRIBE, "de", "x", false, ""},
  };
  for (const Case& c : cases) {
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.task = c.task;
    p.target_language = c.target;
    p.prompt = c.prompt;
    // The old content proves that the function clears the text even when it returns false.
    std::string text = "stale";
    EXPECT_EQ(task_instruction(&p, text), c.instructed) << c.task << " " << (c.target ? c.target : "-");
    EXPECT_EQ(text, c.text);
  }
  std::string text;
  // Null parameters mean no instruction, not a crash.
  EXPECT_FALSE(task_instruction(nullptr, text));
}

TEST_F(Voxtral, PromptLayouts) {
  VoxtralFixture fx;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const VoxtralModel& v = model_of(m);
  const int32_t a = fx.audio_id();
  // The part shared by both layouts: three text tokens, then one placeholder per audio token. This
  // is why the audio starts at index 3 in every prompt.
  const auto head = [&](int32_t n) {
    std::vector<int32_t> ids = {fx.bos(), fx.id_of("[INST]"), fx.id_of("[BEGIN_AUDIO]")};
    ids.insert(ids.end(), static_cast<size_t>(n), a);
    return ids;
  };
  std::vector<int32_t> ids;
  int32_t first = -1;
  int32_t suffix = -1;
  ASSERT_EQ(build_asr_prompt(v, nullptr, 12, ids, first, suffix), ORLAY_OK);
  std::vector<int32_t> want = head(12);
  // The suffix is whatever follows the audio, here two tokens. The last one decides what the model
  // does: "[TRANSCRIBE]" starts a transcript, and "[/INST]" an answer.
  want.insert(want.end(), {fx.id_of("[/INST]"), fx.id_of("[TRANSCRIBE]")});
  EXPECT_EQ(ids, want);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(suffix, 2);
  ASSERT_EQ(build_asr_prompt(v, "fr", 24, ids, first, suffix), ORLAY_OK);
  want = head(24);
  want.push_back(fx.id_of("[/INST]"));
  // The test vocabulary has no merges to shorten the text, so "lang:fr" becomes 7 byte tokens.
  // With "[/INST]" before and "[TRANSCRIBE]" after, the suffix is 9.
  for (const int32_t b : VoxtralFixture::bytes_of("lang:fr")) want.push_back(b);
  want.push_back(fx.id_of("[TRANSCRIBE]"));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(suffix, 9);
  ASSERT_EQ(build_asr_prompt(v, "", 12, ids, first, suffix), ORLAY_OK);
  EXPECT_EQ(suffix, 2) << "an empty language gives no hint";
  ASSERT_EQ(build_instruct_prompt(v, "Translate this to Portuguese.", 12, ids, first, suffix), ORLAY_OK);
  want = head(12);
  // 29 byte tokens and the closing "[/INST]" make the suffix of 30. Unlike the language hint, the
  // instruction comes before "[/INST]".
  for (const int32_t b : VoxtralFixture::bytes_of("Translate this to Portuguese.")) want.push_back(b);
  want.push_back(fx.id_of("[/INST]"));
  EXPECT_EQ(ids, want);
  EXPECT_EQ(first, 3);
  EXPECT_EQ(suffix, 30);
  // A control-token span in the instruction is refused.
  EXPECT_EQ(build_instruct_prompt(v, "say [INST] twice", 12, ids, first, suffix), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(logged("voxtral: failed to encode instruction text"));
}

// ---- runs on the successor head ----

struct TaskCase {
  const char* name;
  int32_t task;
  const char* language;
  const char* target;
  const char* prompt;
  const char* text;
};

// With the successor head only the last prompt token matters, so the text shows which layout was
// used. A prompt ending in "[TRANSCRIBE]" spells the transcript, with or without a language, and
// one ending in "[/INST]" spells the answer.
TEST_F(Voxtral, TasksGiveTheirExactTexts) {
  VoxtralFixture fx;
  fx.successor = true;
  // The trailing space separates the two results: the text is trimmed, the raw text is not.
  fx.transcript = "quick ";
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  const std::vector<float> pcm = noise(20000, 1);
  for (const TaskCase& c : {TaskCase{"transcribe", ORLAY_TASK_TRANSCRIBE, nullptr, nullptr, nullptr, "quick"},
                            TaskCase{"with a language", ORLAY_TASK_TRANSCRIBE, "fr", nullptr, nullptr, "quick"},
                            TaskCase{"translate", ORLAY_TASK_TRANSLATE, nullptr, "pt", nullptr, "bond"},
                            TaskCase{"instruct", ORLAY_TASK_INSTRUCT, nullptr, nullptr, "Say it.", "bond"}}) {
    SCOPED_TRACE(c.name);
    orlay_run_params p = params(c.task);
    p.language = c.language;
    p.target_language = c.target;
    p.prompt = c.prompt;
    ASSERT_EQ(orlay_run(s.get(), pcm.data(), 20000, &p), ORLAY_OK) << last_line();
    EXPECT_STREQ(orlay_result_text(s.get()), c.text);
    ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
    orlay_segment seg{};
    // The size must be set before the call; it tells the library which version of the struct the
    // caller has.
    seg.struct_size = sizeof(seg);
    ASSERT_EQ(orlay_result_get_segment(s.get(), 0, &seg), ORLAY_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    // 20000 samples at 16 per ms are 1250 ms. The segment ends with the real audio and not with
    // the two padded windows, which last 1920 ms.
    EXPECT_EQ(seg.t1_ms, 1250);
  }
  // Still the result of the last case in the loop, the instruct run.
  EXPECT_STREQ(orlay_result_raw_text(s.get()), "bond");
  orlay_run_params p = params();
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 20000, &p), ORLAY_OK);
  EXPECT_STREQ(orlay_result_raw_text(s.get()), "quick ") << "the raw text keeps its space";
  // Two windows: 24 audio rows.
  EXPECT_EQ(session_of(s).audio_embeds.size(), 24u * 32u);
  // A single sample and an exactly full window both take one window, so 12 rows of 32 values. The
  // buffer shrinks again after the two-window run; no old rows stay behind.
  for (const int32_t n : {1, 15360}) {
    ASSERT_EQ(orlay_run(s.get(), pcm.data(), n, &p), ORLAY_OK);
    EXPECT_EQ(session_of(s).audio_embeds.size(), 12u * 32u) << n;
  }
  // One sample past the window is enough for a second one.
  ASSERT_EQ(orlay_run(s.get(), pcm.data(), 15361, &p), ORLAY_OK);
  EXPECT_EQ(session_of(s).audio_embeds.size(), 24u * 32u);
  // An instruction with a control-token span.
  p = params(ORLAY_TASK_INSTRUCT);
  p.prompt = "[TRANSCRIBE] now";
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 20000, &p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_NE(last_line().find("control token \"[TRANSCRIBE]\""), std::string::npos) << last_line();
}

TEST_F(Voxtral, EndFirstContextRepetitionAndAbort) {
  {
    VoxtralFixture fx;
    fx.successor = true;
    // The first token chosen is already the end token. The run still succeeds with one segment and
    // empty text, and last_steps stays 0 because no token had to be fed back.
    fx.eos_first = true;
    ModelPtr m;
    ASSERT_EQ(load(fx, m), ORLAY_OK);
    SessionPtr s = session(m.get());
    const std::vector<float> pcm = noise(8000, 2);
    orlay_run_params p = params();
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 8000, &p), ORLAY_OK);
    EXPECT_STREQ(orlay_result_text(s.get()), "");
    EXPECT_STREQ(orlay_result_raw_text(s.get()), "");
    ASSERT_EQ(orlay_result_n_segments(s.get()), 1);
    EXPECT_EQ(session_of(s).last_steps, 0);
  }
  VoxtralFixture fx;
  fx.successor = true;
  fx.loop = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  // 46 windows: 552 audio tokens; bos [INST] [BEGIN_AUDIO], "abcd", [/INST]: 560 tokens.
  const std::vector<float> pcm = noise(46 * 15360, 3);
  orlay_run_params p = params(ORLAY_TASK_INSTRUCT);
  p.prompt = "abcd";
  {
    // The 560 prompt tokens and the reserve of 448 need 1008 positions. A context of 1000 is
    // refused with both numbers in the message, and 1008 below is the smallest that runs.
    SessionPtr s = session(m.get(), 1000);
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p), ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(logged("voxtral run: input too long — 552 audio tokens + 8 prompt exceed the 1000-token context "
                       "(need 1008 incl. generation reserve). Shorten the audio (see orlay_capabilities.max_audio_ms) "
                       "or split it into segments."));
    // A refused run leaves no segments.
    EXPECT_EQ(orlay_result_n_segments(s.get()), 0);
  }
  SessionPtr s = session(m.get(), 1008);
  // The answer loops "bond": the guard cuts it and keeps its text.
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p), ORLAY_ERR_OUTPUT_REPETITION);
  // A position of 0 from this search means that the text starts with "bond". The length is left
  // open, since it depends on where the guard cuts.
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())).rfind("bond", 0), 0u);
  EXPECT_TRUE(session_of(s).repeated);
  // Aborts before the work, between encoder windows (once the first
  // window's rows are stored) and between tokens; the next run works.
  struct Abort {
    const char* name;
    // A plain function pointer, so the lambdas cannot capture; they get the session through the
    // user pointer instead.
    bool (*stop)(void*);
    const char* line;
  };
  const std::vector<float> two = noise(20000, 4);
  orlay_run_params t = params();
  const Abort aborts[] = {
      {"before", [](void*) { return true; }, nullptr},
      {"second window",
       [](void* user) {
         const auto* vs = static_cast<VoxtralSession*>(user);
         // The buffer has its full 24 rows from the start, so its size alone says nothing. A first
         // value other than zero shows that window 1 has been stored, because the loop below
         // zeroes the buffer before each run.
         return vs->audio_embeds.size() == 24u * 32u && vs->audio_embeds[0] != 0.0f;
       },
       "voxtral run: encoder window 2/2: aborted"},
      {"decode", [](void* user) { return static_cast<VoxtralSession*>(user)->kv.n_used > 29 + 3; }, nullptr},
  };
  for (const Abort& a : aborts) {
    SCOPED_TRACE(a.name);
    orlay_testing::captured_log_lines().clear();
    // The callbacks read the session's state, so leftovers of the previous run would trigger them
    // too early: old rows would look like a finished first window, and an old n_used like a decode
    // in progress.
    session_of(s).aborted = 0;
    session_of(s).kv.n_used = 0;
    std::fill(session_of(s).audio_embeds.begin(), session_of(s).audio_embeds.end(), 0.0f);
    orlay_set_abort_callback(s.get(), a.stop, s.get());
    EXPECT_EQ(orlay_run(s.get(), two.data(), 20000, &t), ORLAY_ERR_ABORTED);
    EXPECT_TRUE(session_of(s).aborted);
    // Only the abort between encoder windows is expected to log a line of its own.
    if (a.line != nullptr) { EXPECT_TRUE(logged(a.line)) << last_line(); }
  }
  // The prompt takes 3 + 24 + 2 = 29 positions. The callback asks for more than 32, so it first
  // answers yes at 33.
  EXPECT_EQ(session_of(s).kv.n_used, 33) << "the decode stopped at the first poll past the fourth token";
  orlay_set_abort_callback(s.get(), nullptr, nullptr);
  // With the callback removed, the same session runs again; the looping transcript then ends in
  // the guard's status as usual.
  EXPECT_EQ(orlay_run(s.get(), two.data(), 20000, &t), ORLAY_ERR_OUTPUT_REPETITION);
}

TEST_F(Voxtral, WithoutTheGuardBudgetsContextAndGrowth) {
  // The setting is read once per process, so this works only if nothing has asked for it before.
  // If another test has already settled it, the test is skipped instead of failing.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  if (repetition_guard_enabled()) GTEST_SKIP() << "the guard was settled on earlier in this process";
  VoxtralFixture fx;
  fx.successor = true;
  // The text never reaches the end token, so the length of each answer is exactly its limit.
  fx.loop = true;
  // Just past the first cache, so that growth costs a few hundred steps.
  fx.max_positions = 4400;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const std::vector<float> pcm = noise(15000, 5);
  // One sample: one window, 12 audio tokens, a budget of 448.
  {
    SessionPtr s = session(m.get());
    orlay_run_params p = params();
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 1, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
    // Each token is one byte, so the length of the raw text counts the tokens: max(448, 12) = 448.
    EXPECT_EQ(std::string(orlay_result_raw_text(s.get())).size(), 448u);
    EXPECT_TRUE(logged("voxtral run: output truncated at 448 tokens — decode reached the generation budget before "
                       "end-of-stream; the transcript may be incomplete."));
  }
  // An instruction answers until the context is full: L - T tokens.
  orlay_run_params p = params(ORLAY_TASK_INSTRUCT);
  p.prompt = "go";
  // Three tokens before the audio, 12 audio tokens, the two bytes of "go" and "[/INST]" make 18.
  const int32_t t = 3 + 12 + 2 + 1;
  {
    SessionPtr s = session(m.get(), 600);
    EXPECT_EQ(orlay_run(s.get(), pcm.data(), 15000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
    // An instruction is not held to 448 tokens; it gets all the 600 - 18 = 582 positions left.
    EXPECT_EQ(std::string(orlay_result_raw_text(s.get())).size(), static_cast<size_t>(600 - t));
    // The session's limit of 600 bounds the answer, not the memory: the cache keeps its first
    // size.
    EXPECT_EQ(session_of(s).kv.n_ctx, 4096);
  }
  // Past the first window (1024) and past the first cache (4096): the window
  // doubles up to the context limit (4096 to 4400, not 8192) and the cache
  // grows to it.
  SessionPtr s = session(m.get());
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 15000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  const std::string raw = orlay_result_raw_text(s.get());
  // 4400 - 18 = 4382 tokens, so the decode passes both the first cache and the window sizes on the
  // way.
  EXPECT_EQ(raw.size(), static_cast<size_t>(4400 - t));
  std::string want;
  while (want.size() < raw.size()) want += "bond";
  // The answer can stop in the middle of a word, so the repeated text is cut to the same length
  // before the comparison.
  want.resize(raw.size());
  EXPECT_EQ(raw, want);
  EXPECT_EQ(session_of(s).kv.n_ctx, 4400);
}

TEST_F(Voxtral, GrownCacheKeepsWhatWasWritten) {
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  if (repetition_guard_enabled()) GTEST_SKIP() << "the guard was settled on earlier in this process";
  VoxtralFixture fx;
  // Here the decoder layers are not zero, so each token depends on what the cache holds. The
  // successor fixture could not show a damaged copy, since its next token follows from the last
  // one alone.
  fx.dec_gain = 2.0f;
  // The answer has to be long enough to outgrow the first cache, and an early end token would
  // prevent that.
  fx.avoid_eos = true;
  fx.max_positions = 4400;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get(), 0, 1);
  // 16000 samples are just over one window, so there are 24 audio tokens and the prompt is 3 + 24
  // + 2 + 1 = 30 tokens long.
  const std::vector<float> pcm = noise(16000, 6);
  orlay_run_params p = params(ORLAY_TASK_INSTRUCT);
  p.prompt = "go";
  // The first run grows the cache from 4096 to 4400 mid-answer; the second
  // finds it grown and never copies it. The answers must agree.
  const orlay_status first = orlay_run(s.get(), pcm.data(), 16000, &p);
  // Copied, because the second run replaces the session's result.
  const std::string grown = orlay_result_raw_text(s.get());
  ASSERT_EQ(session_of(s).kv.n_ctx, 4400);
  const int32_t steps = session_of(s).last_steps;
  // After the 30 prompt tokens the first cache has room for 4096 - 30 = 4066 more. Without this
  // check an early stop would make the comparison pass without testing any growth.
  EXPECT_GT(steps, 4096 - 30) << "the answer reached past the first cache";
  EXPECT_EQ(orlay_run(s.get(), pcm.data(), 16000, &p), first);
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())), grown);
}

// ---- encoder ----

struct EncodedWindows {
  std::vector<float> out;
  // Stays false when a graph could not be built, allocated or computed, so the caller can tell a
  // failure from a buffer of zeros.
  bool ok = false;
};

// Runs the encoder on consecutive windows, either in one batched graph or in one graph per window,
// and lays the output out the same way in both cases, so the results compare element by element.
// The steps have a fixed order: a graph's tensors have no memory until it is allocated, so the mel
// data can be uploaded only after that, and the output read only after the compute.
EncodedWindows encode(VoxtralSession& s, const std::vector<float>& mel, int32_t windows, bool batched, bool flash) {
  const VoxtralModel& m = s.voxtral_model();
  const Hparams& hp = m.hparams;
  const WindowGeometry g = window_geometry(hp);
  // For the default fixture a window gives 12 * 32 = 384 values from 96 * 16 = 1536 mel values.
  const size_t per = static_cast<size_t>(g.tokens) * static_cast<size_t>(hp.dec_hidden_size);
  const size_t window_floats = static_cast<size_t>(g.frames) * static_cast<size_t>(hp.enc_num_mel_bins);
  EncodedWindows r;
  r.out.resize(per * static_cast<size_t>(windows));
  SessionGraph sg(s, m.store.backends.backends, "test");
  if (batched) {
    if (sg.begin(40000, 8192) != ORLAY_OK) return r;
    const EncoderBatchedGraph eg = build_encoder_batched(sg.ctx(), m.weights, hp, g.frames, windows, flash);
    if (eg.graph == nullptr) return r;
    sg.adopt(eg.graph);
    if (sg.alloc("enc") != ORLAY_OK) return r;
    // The windows already lie one after another in mel, so the batch takes them in one upload.
    ggml_backend_tensor_set(eg.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    if (sg.compute(1) != ORLAY_OK) return r;
    ggml_backend_tensor_get(eg.output, r.out.data(), 0, r.out.size() * sizeof(float));
  } else {
    for (int32_t j = 0; j < windows; ++j) {
      // Each window starts a fresh graph context, since the graph of the previous one is finished
      // with.
      if (sg.begin(40000, 8192) != ORLAY_OK) return r;
      const EncoderGraph eg = build_encoder(sg.ctx(), m.weights, hp, g.frames, flash);
      if (eg.graph == nullptr) return r;
      sg.adopt(eg.graph);
      if (sg.alloc("enc") != ORLAY_OK) return r;
      // Window j starts j whole windows into the input; its output goes to the matching offset
      // below.
      ggml_backend_tensor_set(eg.mel_in, mel.data() + window_floats * static_cast<size_t>(j), 0,
                              window_floats * sizeof(float));
      if (sg.compute(1) != ORLAY_OK) return r;
      ggml_backend_tensor_get(eg.output, r.out.data() + per * static_cast<size_t>(j), 0, per * sizeof(float));
    }
  }
  r.ok = true;
  return r;
}

TEST_F(Voxtral, EncoderFormsAgreeAndRefuseBadFrames) {
  VoxtralFixture fx;
  fx.enc_layers = 2;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr sp = session(m.get());
  VoxtralSession& s = session_of(sp);
  const std::vector<float> mel = noise(3 * 96 * 16, 7);
  const EncodedWindows flash = encode(s, mel, 3, false, true);
  const EncodedWindows soft = encode(s, mel, 3, false, false);
  const EncodedWindows batched = encode(s, mel, 3, true, true);
  ASSERT_TRUE(flash.ok && soft.ok && batched.ok);
  // The tolerance follows the largest output, so it means the same whatever the size of the
  // weights. The lower bound after the loop keeps outputs near zero from agreeing by default.
  double scale = 0.0;
  for (const float v : flash.out) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  ASSERT_GT(scale, 0.01);
  for (size_t i = 0; i < flash.out.size(); ++i) {
    ASSERT_NEAR(soft.out[i], flash.out[i], 1e-4 * scale) << i;
    ASSERT_NEAR(batched.out[i], flash.out[i], 1e-4 * scale) << i;
  }
  // Windows differ from each other: the batch keeps them apart.
  EXPECT_GT(std::fabs(flash.out[0] - flash.out[12 * 32]), 1e-3);

  // Only this copy claims 1500 positions; the weights still have 48. That is enough here, since
  // each call is refused on its arguments before a graph comes out.
  Hparams hp = model_of(m).hparams;
  hp.enc_max_source_positions = 1500;
  SessionGraph sg(s, model_of(m).store.backends.backends, "test");
  ASSERT_EQ(sg.begin(1000, 1024), ORLAY_OK);
  EXPECT_EQ(build_encoder(sg.ctx(), model_of(m).weights, hp, 2999, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral encoder: invalid n_mel_frames=2999 (must be positive even)"));
  // 2998 is even, but halving it gives 1499 positions, one short of the table. The encoder does
  // not pad by itself, so the caller must supply all 3000 frames.
  EXPECT_EQ(build_encoder(sg.ctx(), model_of(m).weights, hp, 2998, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral encoder: T_enc=1499 != max_source_positions=1500 (mel must be padded to 3000 frames)"));
  // The frame count is right this time; the batched form is refused because it exists with flash
  // attention only.
  EXPECT_EQ(build_encoder_batched(sg.ctx(), model_of(m).weights, hp, 3000, 2, false).graph, nullptr);
  EXPECT_TRUE(logged("voxtral encoder(batched): invalid arg (n_mel_frames=3000, n_chunks=2, use_flash=0)"));
  EXPECT_EQ(build_encoder_batched(sg.ctx(), model_of(m).weights, hp, 2998, 2, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral encoder(batched): T_enc=1499 != max_source_positions=1500"));
}

// ---- decoder ----

TEST(VoxtralChunks, SegmentsAndAudioRows) {
  // The split is the overlap of the chunk's positions with those of the audio. For the second case
  // the chunk covers 16 to 28 and the audio 3 to 26: that gives 11 audio positions, starting at
  // row 16 - 3 = 13, and then 2 text tokens.
  struct Case {
    int32_t n_past, len, first, n_audio;
    ChunkSplit want;
  };
  const std::vector<Case> cases = {
      {0, 16, 3, 24, {3, 13, 0, 0}},   // text, then the first audio rows
      {16, 13, 3, 24, {0, 11, 2, 13}},  // the rest of the audio from row 13, then text
      {5, 5, 3, 24, {0, 5, 0, 2}},     // audio only
      {0, 3, 3, 24, {3, 0, 0, 0}},     // text only
      {27, 2, 3, 24, {0, 0, 2, 24}},   // text after the audio
      {0, 29, 3, 24, {3, 24, 2, 0}},   // the whole prompt
  };
  for (const Case& c : cases) {
    const ChunkSplit s = split_chunk(c.n_past, c.len, c.first, c.n_audio);
    EXPECT_EQ(s.text_before, c.want.text_before) << c.n_past;
    EXPECT_EQ(s.audio, c.want.audio) << c.n_past;
    EXPECT_EQ(s.text_after, c.want.text_after) << c.n_past;
    // Without audio the row is not used, so its value is left open.
    if (s.audio > 0) { EXPECT_EQ(s.audio_row, c.want.audio_row) << c.n_past; }
  }
}

TEST_F(Voxtral, ChunkedPrefillEqualsSingleShot) {
  VoxtralFixture fx;
  fx.dec_gain = 2.0f;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  const VoxtralModel& v = model_of(m);
  const Hparams& hp = v.hparams;
  SessionPtr sp = session(m.get(), 0, 1);  // an F32 cache: both paths read the same values
  VoxtralSession& s = session_of(sp);
  std::vector<int32_t> prompt;
  int32_t first = 0;
  int32_t suffix = 0;
  ASSERT_EQ(build_asr_prompt(v, nullptr, 24, prompt, first, suffix), ORLAY_OK);
  // Three tokens, 24 audio placeholders and a suffix of two; the chunk sizes below are chosen
  // around these borders.
  ASSERT_EQ(prompt.size(), 29u);
  const auto t = static_cast<int32_t>(prompt.size());
  // The rows are made up and no encoder runs. Both paths read them from the session, so a
  // difference can come only from the decoder.
  s.audio_embeds = noise(24 * 32, 9);
  for (float& x : s.audio_embeds) x *= 10.0f;
  std::vector<float> by_mode[2];
  // Each attention form is first run as one hand-built graph, whose logits are the standard for
  // every chunk size that follows.
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "soft-max");
    s.use_flash_decoder = flash;
    SessionGraph sg(s, v.store.backends.backends, "test");
    ASSERT_EQ(sg.begin(40000, 16384), ORLAY_OK);
    const PrefillGraph g = build_decoder(sg.ctx(), v.weights, hp, s.kv, t, 24, 3, suffix, flash, true);
    ASSERT_NE(g.graph, nullptr);
    sg.adopt(g.graph);
    ASSERT_EQ(sg.alloc("prefill"), ORLAY_OK);
    ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * 4);
    ggml_backend_tensor_set(g.enc_out, s.audio_embeds.data(), 0, s.audio_embeds.size() * 4);
    std::vector<int32_t> pos(prompt.size());
    for (int32_t i = 0; i < t; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * 4);
    // One row and one column per prompt token, 29 by 29, in two-byte elements; hence the factor of
    // 2 in the upload.
    std::vector<uint16_t> mask(prompt.size() * prompt.size());
    causal_lm::build_prefill_mask(mask.data(), t, t, 0);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * 2);
    ASSERT_EQ(sg.compute(1), ORLAY_OK);
    // One row of vocabulary size: the graph gives logits for the last prompt position only, which
    // is all the first answer token needs.
    std::vector<float> single(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(g.logits, single.data(), 0, single.size() * 4);
    by_mode[flash ? 0 : 1] = single;
    // 16: a boundary inside the audio; 5: audio-only chunks; 3: a text-only first chunk; 29: one chunk.
    for (const int32_t chunk : {16, 5, 3, 29}) {
      SCOPED_TRACE(chunk);
      std::vector<float> chunked;
      ASSERT_EQ(prefill_chunked(s, prompt, 3, 24, chunk, chunked), ORLAY_OK);
      // Every call starts again from an empty cache. Had it continued after the earlier prefill,
      // this would be 58 on the next pass.
      EXPECT_EQ(s.kv.n_past, 29);
      ASSERT_EQ(chunked.size(), single.size());
      for (size_t i = 0; i < single.size(); ++i) ASSERT_NEAR(chunked[i], single[i], 1e-4) << i;
    }
  }
  // Flash attention and the soft-max path agree.
  for (size_t i = 0; i < by_mode[0].size(); ++i) ASSERT_NEAR(by_mode[0][i], by_mode[1][i], 1e-4) << i;
  // The audio reaches the logits: other audio rows, other logits.
  std::vector<float> before;
  ASSERT_EQ(prefill_chunked(s, prompt, 3, 24, 16, before), ORLAY_OK);
  // Row 13 sits at position 16, the first one of the second 16-token chunk, so this also shows
  // that rows past a chunk border are read from the right place.
  s.audio_embeds[13 * 32] += 5.0f;
  std::vector<float> after;
  ASSERT_EQ(prefill_chunked(s, prompt, 3, 24, 16, after), ORLAY_OK);
  EXPECT_NE(before, after);

  // Through the run: two windows, a 16-token chunk, the same transcript as one graph.
  s.use_flash_decoder = true;
  const std::vector<float> pcm = noise(20000, 8);
  orlay_run_params p = params();
  orlay_testing::captured_log_lines().clear();
  // The variable takes effect per run, so the same session can switch between the two forms. 29 is
  // the whole prompt, which does not count as chunking.
  ASSERT_EQ(setenv("ORLAY_PREFILL_CHUNK", "29", 1), 0);
  const orlay_status whole = orlay_run(sp.get(), pcm.data(), 20000, &p);
  const std::string whole_text = orlay_result_raw_text(sp.get());
  EXPECT_FALSE(logged("voxtral prefill: 29 tokens in 1 chunks of 29")) << "a prompt of exactly D tokens is one graph";
  ASSERT_EQ(setenv("ORLAY_PREFILL_CHUNK", "16", 1), 0);
  const orlay_status parts = orlay_run(sp.get(), pcm.data(), 20000, &p);
  // Removed again, or later tests in the process would run chunked too.
  unsetenv("ORLAY_PREFILL_CHUNK");
  EXPECT_EQ(parts, whole);
  // Two empty texts would be equal without showing anything.
  EXPECT_FALSE(whole_text.empty());
  EXPECT_EQ(std::string(orlay_result_raw_text(sp.get())), whole_text);
  EXPECT_TRUE(logged("voxtral prefill: 29 tokens in 2 chunks of 16"));

  // Builder refusals.
  SessionGraph sg(s, v.store.backends.backends, "test");
  ASSERT_EQ(sg.begin(40000, 1024), ORLAY_OK);
  // The three parts must add up to the prompt: 3 + 24 + 3 is 30, not 29.
  EXPECT_EQ(build_decoder(sg.ctx(), v.weights, hp, s.kv, 29, 24, 3, 3, true, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral decoder: prefix(3)+T_enc(24)+suffix(3) != T_prompt(29)"));
  KvCache none;
  EXPECT_EQ(build_decoder(sg.ctx(), v.weights, hp, none, 29, 24, 3, 2, true, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral decoder: kv_cache not initialized"));
  // The same rule for one chunk: 3 + 5 + 3 is 11, not 10. In the next chunk case the sum is right,
  // but 9 cache positions cannot hold 10 tokens.
  EXPECT_EQ(build_decoder_chunk(sg.ctx(), v.weights, hp, s.kv, 10, 12, 3, 5, 3, true, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral decoder: chunk segments 3+5+3 != T_chunk(10)"));
  EXPECT_EQ(build_decoder_chunk(sg.ctx(), v.weights, hp, s.kv, 10, 9, 3, 5, 2, true, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral decoder: invalid chunk (T_chunk=10 max_n_kv=9)"));
  // One position more than the cache holds. A step graph must not look past the cache, so the
  // cache has to grow before the window does.
  EXPECT_EQ(build_step(sg.ctx(), v.weights, hp, s.kv, s.kv.n_ctx + 1, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral step: max_n_kv=" + std::to_string(s.kv.n_ctx + 1) +
                     " exceeds kv_cache.n_ctx=" + std::to_string(s.kv.n_ctx)));
  const ChunkGraph audio_only = build_decoder_chunk(sg.ctx(), v.weights, hp, s.kv, 5, 10, 0, 5, 0, true, false);
  ASSERT_NE(audio_only.graph, nullptr);
  // Whoever fills a chunk graph must test each input for null before uploading to it, since an
  // unused kind of input is not created.
  EXPECT_EQ(audio_only.input_ids, nullptr) << "an audio-only chunk has no ids input";
  EXPECT_NE(audio_only.enc_out, nullptr);
  const ChunkGraph text_only = build_decoder_chunk(sg.ctx(), v.weights, hp, s.kv, 3, 3, 3, 0, 0, true, false);
  ASSERT_NE(text_only.graph, nullptr);
  EXPECT_EQ(text_only.enc_out, nullptr);
  EXPECT_EQ(build_prefill_batched(sg.ctx(), v.weights, hp, s.kv, 8, 4, 1, false).graph, nullptr);
  EXPECT_TRUE(logged("voxtral prefill(batched): invalid arg"));
  EXPECT_EQ(build_step_batched(sg.ctx(), v.weights, hp, s.kv, 8, 2, true).graph, nullptr);
  EXPECT_TRUE(logged("voxtral step(batched): invalid arg"));
}

// ---- batched run ----

TEST_F(Voxtral, BatchItemsEqualSingleRuns) {
  VoxtralFixture fx;
  fx.dec_gain = 2.0f;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get(), 0, 1);
  VoxtralSession& vs = session_of(s);
  // One, three and two windows, so the batch mixes prompts of different lengths.
  const std::vector<float> a = noise(9000, 11), b = noise(40000, 12), c = noise(16000, 13);
  // The longest item comes first and a null one sits in the middle, so results that were reordered
  // or moved up would land at the wrong index.
  const float* samples[] = {b.data(), a.data(), nullptr, c.data()};
  const int32_t counts[] = {40000, 9000, 0, 16000};
  for (const int32_t task : {ORLAY_TASK_TRANSCRIBE, ORLAY_TASK_TRANSLATE}) {
    SCOPED_TRACE(task);
    orlay_run_params p = params(task);
    // Set for both tasks; a transcription takes no notice of it.
    p.target_language = "de";
    vs.batch_results.clear();
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
    ASSERT_EQ(vs.batch_results.size(), 4u);
    // Copied, because the batches further down overwrite the session's list.
    const std::vector<BatchItemResult> batch = vs.batch_results;
    // A bad item fails alone and keeps its slot, so the results still line up with the inputs.
    EXPECT_EQ(batch[2].status, ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(batch[2].has_result, 0);
    // The batched cache counts the null item as well, so all four have a place in it.
    EXPECT_EQ(vs.batched_utterances, 4);
    // Three windows for 40000 samples: the budget is max(448, 36) for every item, as for each single run.
    int answered = 0;
    for (int i : {0, 1, 3}) {
      SCOPED_TRACE(i);
      const orlay_status single = orlay_run(s.get(), samples[i], counts[i], &p);
      EXPECT_EQ(batch[static_cast<size_t>(i)].status, single);
      // The session's own strings: a random head may write a NUL byte.
      const std::string& raw = batch[static_cast<size_t>(i)].raw_text;
      answered += raw.empty() ? 0 : 1;
      if (single == ORLAY_ERR_OUTPUT_REPETITION || single == ORLAY_ERR_OUTPUT_TRUNCATED) {
        // The single run drops repeats (also at a budget stop); the batch keeps its tokens.
        EXPECT_EQ(raw.rfind(vs.raw_text, 0), 0u);
      } else {
        EXPECT_EQ(raw, vs.raw_text);
        EXPECT_EQ(batch[static_cast<size_t>(i)].text, vs.text);
      }
      ASSERT_EQ(batch[static_cast<size_t>(i)].segments.size(), 1u);
      // 16 samples per ms: 40000 samples end at 2500 ms.
      EXPECT_EQ(batch[static_cast<size_t>(i)].segments[0].t1_ms, counts[i] / 16);
    }
    // Keeps the comparisons above from being satisfied by empty answers.
    EXPECT_GE(answered, 2);
    EXPECT_NE(batch[1].raw_text, batch[3].raw_text) << "the audio steers the answers";
  }
  // The same shape reuses the batched cache.
  ggml_tensor* const cache = vs.kv_batched.k;
  orlay_run_params p = params();
  vs.batch_results.clear();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 4, p), ORLAY_OK);
  // The same tensor pointer means that the cache was kept and not allocated again.
  EXPECT_EQ(vs.kv_batched.k, cache);
  // A fresh transcription result, needed as the standard for the serial cases below.
  const std::vector<BatchItemResult> batch = vs.batch_results;
  // The serial runner: one utterance, an instruction, or a flash flag cleared.
  struct Serial {
    const char* name;
    int32_t n;
    int32_t task;
    bool flash;
  };
  for (const Serial& c : {Serial{"one", 1, ORLAY_TASK_TRANSCRIBE, true}, Serial{"instruct", 4, ORLAY_TASK_INSTRUCT, true},
                          Serial{"soft-max", 4, ORLAY_TASK_TRANSCRIBE, false}}) {
    SCOPED_TRACE(c.name);
    orlay_run_params q = params(c.task);
    q.prompt = "go";
    vs.use_flash_encoder = c.flash;
    vs.batch_results.clear();
    // An impossible count as a marker: if it is still there afterwards, the batched path never
    // ran.
    vs.batched_utterances = -1;
    ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, c.n, q), ORLAY_OK);
    ASSERT_EQ(vs.batch_results.size(), static_cast<size_t>(c.n));
    EXPECT_EQ(vs.batched_utterances, -1) << "no batched cache was made";
    // The instruct case has another prompt, so its text has nothing to compare with here.
    if (c.task == ORLAY_TASK_TRANSCRIBE) { EXPECT_EQ(vs.batch_results[0].raw_text, batch[0].raw_text); }
    // The session is shared by the cases, so the flag must not stay off for the next one.
    vs.use_flash_encoder = true;
  }
  // An utterance too long for the context gets 17 while the others are recognised.
  SessionPtr tight = session(m.get(), 3 + 36 + 2 + 447);
  // The context is one position too small for the first item: its prompt of 3 + 36 + 2 = 41 and
  // the reserve of 448 need 489, and there are 488. The item with one window needs far less and
  // still gets its text.
  auto& ts = session_of(tight);
  ASSERT_EQ(descriptor.run_batch(tight.get(), samples, counts, 4, p), ORLAY_OK);
  ASSERT_EQ(ts.batch_results.size(), 4u);
  EXPECT_EQ(ts.batch_results[0].status, ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(ts.batch_results[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ts.batch_results[1].has_result, 1);
  EXPECT_FALSE(ts.batch_results[1].raw_text.empty());
  EXPECT_TRUE(logged("voxtral run_batch: utterance 0 input too long — 36 audio tokens + 5 prompt exceed the 488-token "
                     "context (need 489 incl. generation reserve). Shorten the audio (see "
                     "orlay_capabilities.max_audio_ms) or split it into segments."));
  // A missing sample array fails the whole call, unlike a null entry inside the array.
  EXPECT_EQ(descriptor.run_batch(s.get(), nullptr, nullptr, 2, p), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(Voxtral, BatchSharesTheLongestItemsBudget) {
  // 10 s and 70 s in 30 s windows: 1 and 3 windows, 375 and 1125 audio tokens,
  // one budget of max(448, 1125) = 1125 for both.
  VoxtralFixture fx;
  fx.max_source = 1500;
  fx.successor = true;
  // Looping text never ends by itself, so the length of each answer shows the budget it was given.
  fx.loop = true;
  ModelPtr m;
  ASSERT_EQ(load(fx, m), ORLAY_OK);
  SessionPtr s = session(m.get());
  VoxtralSession& vs = session_of(s);
  const std::vector<float> a = noise(160000, 21), b = noise(1120000, 22);
  const float* samples[] = {a.data(), b.data()};
  const int32_t counts[] = {160000, 1120000};
  // Has to be set before the guard is first asked about, otherwise the loops would be cut and the
  // lengths say nothing about the budget.
  setenv("ORLAY_NO_REPETITION_GUARD", "1", 1);
  if (repetition_guard_enabled()) GTEST_SKIP() << "the guard was settled on earlier in this process";
  orlay_run_params p = params();
  ASSERT_EQ(descriptor.run_batch(s.get(), samples, counts, 2, p), ORLAY_OK);
  ASSERT_EQ(vs.batch_results.size(), 2u);
  // The long prompt has 3 + 1125 + 2 = 1130 tokens, and with the budget 2255 positions are needed,
  // which 4096 covers.
  EXPECT_EQ(vs.batched_n_ctx, 4096) << "1130 prompt and 1125 answer positions";
  const std::vector<BatchItemResult> batch = vs.batch_results;
  for (const BatchItemResult& r : batch) {
    // Both items run to the shared limit. The short one gets more than it would alone, as the
    // single runs below show.
    EXPECT_EQ(r.status, ORLAY_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.raw_text.size(), 1125u);
  }
  // Alone, the short one has the budget of 448; the long one keeps 1125.
  EXPECT_EQ(orlay_run(s.get(), a.data(), 160000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())).size(), 448u);
  // One window of 375 rows; the three windows of the longer audio give 1125 rows at the end of the
  // test.
  EXPECT_EQ(vs.audio_embeds.size(), 375u * 32u);
  EXPECT_EQ(orlay_run(s.get(), b.data(), 1120000, &p), ORLAY_ERR_OUTPUT_TRUNCATED);
  // Its own 1125 audio tokens set the budget in both runs, so batch and single text must be
  // identical to the last byte.
  EXPECT_EQ(std::string(orlay_result_raw_text(s.get())), batch[1].raw_text);
  EXPECT_EQ(vs.audio_embeds.size(), 1125u * 32u);
}

}  // namespace
