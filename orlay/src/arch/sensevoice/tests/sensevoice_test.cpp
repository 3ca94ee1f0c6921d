// The sensevoice family: the model file with a table of broken and edge files,
// the tensor binder, the graph's shapes and taps, the greedy CTC text on
// hand-made log-probabilities, and whole runs (single and batched) of small
// synthetic models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "arch/sensevoice/sensevoice.h"
#include "arch/sensevoice/tests/sensevoice_fixture.h"
#include "decode/batch_drivers.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/python_ref.h"

namespace {

using namespace orlay::sensevoice;
using orlay_testing::GgufBuilder;
using sensevoice_fixture::Fixture;
using sensevoice_fixture::samples_for_rows;
using sensevoice_fixture::test_audio;

// Each test captures its own log and has its own directory. Many tests check the exact line the
// engine logs, so capture has to be running before the first load.
class SenseVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override { orlay_testing::start_log_capture(); }
  void TearDown() override { orlay_testing::stop_log_capture(); }
  static std::string all_logs() { return orlay_testing::captured_log_text(); }
  orlay_testing::TempDir dir;
};

// Owns a model and frees it on leaving scope, also when an ASSERT returns early. Declare it before
// any `Session` on the same model: locals are destroyed in reverse order, so the session goes
// first.
struct Loaded {
  orlay_model* model = nullptr;
  ~Loaded() { orlay_model_free(model); }
  SenseVoiceModel& sv() const { return *static_cast<SenseVoiceModel*>(model); }
};

// Writes the fixture to "sv.gguf" in `dir` and loads it on the CPU. The file name is fixed, so a
// second call with the same directory writes over the first file.
orlay_status load_fixture(const Fixture& fx, orlay_testing::TempDir& dir, Loaded& out,
                          const std::function<void(GgufBuilder&)>& mutate = {}) {
  GgufBuilder b;
  fx.fill(b);
  // Runs after `fill`, so a key written here takes the place of the fixture's, and `remove` finds
  // the key present. Tensors are built already, which lets a test make keys and tensors disagree.
  if (mutate) mutate(b);
  return orlay_testing::write_and_load_on_cpu(b, dir.file("sv.gguf"), &out.model);
}

// Owns a session on a model that must outlive it.
struct Session {
  explicit Session(orlay_model* model, int32_t threads = 2) {
    orlay_session_params p;
    orlay_session_params_init(&p);
    p.n_threads = threads;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_EQ(orlay_session_init(model, &p, &s), ORLAY_OK);
  }
  ~Session() { orlay_session_free(s); }
  SenseVoiceSession& sv() const { return *reinterpret_cast<SenseVoiceSession*>(s); }
  orlay_session* s = nullptr;
};

// ---------------------------------------------------------------- model file

TEST_F(SenseVoiceTest, LoadSetsCapabilitiesFrontEndAndPromptRows) {
  Fixture fx;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  orlay_capabilities caps;
  orlay_capabilities_init(&caps);
  ASSERT_EQ(orlay_model_get_capabilities(m.model, &caps), ORLAY_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.translate, 0);
  // Masks out the two bits of interest and requires both to be set; other feature bits may have
  // any value.
  EXPECT_EQ(m.sv().features & ((1ull << 3) | (1ull << ORLAY_FEATURE_ITN)), (1ull << 3) | (1ull << ORLAY_FEATURE_ITN));
  EXPECT_EQ(m.sv().variant, "sensevoice-test");
  const SenseVoiceHparams& hp = m.sv().hparams;
  EXPECT_EQ(hp.vocab_size, fx.vocab());
  EXPECT_EQ(hp.lang_en, 4);
  EXPECT_EQ(hp.woitn, 15);
  // Two, though n_blocks is 3: the first layer has another input width and is kept apart as
  // `first_layer`.
  EXPECT_EQ(m.sv().weights.layers.size(), 2u);
  EXPECT_EQ(m.sv().weights.tp_layers.size(), 2u);
  // The filterbank normalises with the file's CMVN tensors.
  ASSERT_NE(m.sv().fbank, nullptr);
  const orlay::KaldiFbankConfig& fc = m.sv().fbank->config();
  EXPECT_TRUE(fc.apply_cmvn);
  EXPECT_EQ(fc.out_dim, fx.d_input());
  EXPECT_EQ(fc.lfr_m, 3);
  EXPECT_EQ(fc.lfr_n, 2);
  // Column 14 is read below because its shift and scale are neither 0 nor 1: 14 mod 13 = 1 gives
  // -0.1, and 14 mod 5 = 4 gives 1 / 5.
  ASSERT_EQ(fc.cmvn_shift.size(), static_cast<size_t>(fx.d_input()));
  EXPECT_FLOAT_EQ(fc.cmvn_shift[14], -0.1f);
  EXPECT_FLOAT_EQ(fc.cmvn_scale[14], 0.2f);
}

// Every broken or edge file: its status and the one line it logs.
TEST_F(SenseVoiceTest, FileTableRefusesWithOneLine) {
  using B = GgufBuilder;
  // `edit` changes the fixture before it is built, so keys and tensors still agree; `mutate`
  // changes only the finished builder's keys. A refusal with an empty `line` must log something,
  // but the wording is left open.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> edit;
    std::function<void(B&)> mutate;
    orlay_status status;
    std::string line;  // "" with status 0: loads
  };
  // Only the block count and the kernel are filled in. The other numbers are the fixture's
  // defaults written out (d_input = 8 * 3 = 24), so changing a default means changing this text as
  // well.
  const std::string geometry = "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=2 d_model=16 d_input=24 "
                               "n_heads=2 d_ff=32 kernel=%d — kernel must be positive and odd)";
  auto geo = [&](int blocks, int kernel) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), geometry.c_str(), blocks, kernel);
    return std::string(buf);
  };
  // Several rows sit on either side of a limit. One block is refused and two load; prompt id 15
  // fits the 16-row table and 16 does not. With 12 pieces the valid ids are 0 to 11, so lang_ja
  // (11) still passes and lang_ko (12) is the one named. The Q8_0 memory kernel is given rows of
  // 32 so that each fills a whole block.
  const std::vector<Case> cases = {
      {"n_blocks 1", [](Fixture& f) { f.n_blocks = 1; }, {}, ORLAY_ERR_GGUF_LOAD, geo(1, 5)},
      {"n_blocks 2 (one further layer)", [](Fixture& f) { f.n_blocks = 2; }, {}, ORLAY_OK, ""},
      {"tp_blocks 0", [](Fixture& f) { f.tp_blocks = 0; }, {}, ORLAY_OK, ""},
      {"kernel 0", {}, [](B& b) { b.u32("stt.sensevoice.encoder.kernel_size", 0); }, ORLAY_ERR_GGUF_LOAD, geo(3, 0)},
      {"kernel even", [](Fixture& f) { f.kernel = 4; }, {}, ORLAY_ERR_GGUF_LOAD, geo(3, 4)},
      {"heads do not divide", {}, [](B& b) { b.u32("stt.sensevoice.encoder.n_heads", 3); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
      {"hop 0", {}, [](B& b) { b.u32("stt.frontend.hop_length", 0); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: frontend dimensions must be positive"},
      {"lfr_n 0", {}, [](B& b) { b.u32("stt.frontend.lfr_n", 0); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: frontend dimensions must be positive"},
      {"80 x 7 = 560", [](Fixture& f) { f.num_mels = 80, f.lfr_m = 7; }, {}, ORLAY_OK, ""},
      {"lfr_m 6 against 560", [](Fixture& f) { f.num_mels = 80, f.lfr_m = 7; },
       [](B& b) { b.u32("stt.frontend.lfr_m", 6); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: encoder d_input (560) must equal num_mels (80) × lfr_m (6) = 480"},
      {"SANM", {}, [](B& b) { b.str("stt.sensevoice.encoder.attention_type", "SANM"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported attention type \"SANM\" (only \"sanm\" is implemented)"},
      {"frontend type", {}, [](B& b) { b.str("stt.frontend.type", "logmel"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported frontend type \"logmel\" (only \"kaldi_fbank_lfr\" is implemented)"},
      {"window", {}, [](B& b) { b.str("stt.frontend.window", "hann"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
      {"normalize", {}, [](B& b) { b.str("stt.frontend.normalize", "none"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
      {"fbank style", {}, [](B& b) { b.str("stt.frontend.fbank_style", "librosa"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported fbank_style \"librosa\" (only \"kaldi_htk\" is implemented)"},
      {"INT32 n_heads", {}, [](B& b) { b.i32("stt.sensevoice.encoder.n_heads", 2); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: required KV \"stt.sensevoice.encoder.n_heads\" missing or wrong type"},
      {"FLOAT32 n_heads", {}, [](B& b) { b.f32("stt.sensevoice.encoder.n_heads", 2.0f); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: required KV \"stt.sensevoice.encoder.n_heads\" missing or wrong type"},
      {"missing woitn", {}, [](B& b) { b.remove("stt.sensevoice.special.woitn"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
      {"snip_edges absent", {}, [](B& b) { b.remove("stt.frontend.snip_edges"); }, ORLAY_OK, ""},
      {"snip_edges a string", {}, [](B& b) { b.str("stt.frontend.snip_edges", "yes"); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
      // Prompt rows index the 16-row embedding table.
      {"prompt id 16", {}, [](B& b) { b.u32("stt.sensevoice.special.lang_en", 16); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: prompt id stt.sensevoice.special.lang_en (16) is outside the 16 rows of enc.embed.weight"},
      {"prompt id 15", {}, [](B& b) { b.u32("stt.sensevoice.special.lang_en", 15); }, ORLAY_OK, ""},
      {"woitn huge", {}, [](B& b) { b.u32("stt.sensevoice.special.woitn", 70000); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: prompt id stt.sensevoice.special.woitn (70000) is outside the 16 rows of enc.embed.weight"},
      {"prompt id past the vocabulary",
       [](Fixture& f) { f.pieces.resize(12); }, {}, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: prompt id stt.sensevoice.special.lang_ko (12) is outside the CTC head's 12 rows"},
      {"sanm_shift", {}, [](B& b) { b.u32("stt.sensevoice.encoder.sanm_shift", 1); }, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported sanm_shift 1 (only 0, a symmetric memory block, is implemented)"},
      {"normalize_before false", {}, [](B& b) { b.boolean("stt.sensevoice.encoder.normalize_before", false); },
       ORLAY_ERR_GGUF_LOAD,
       "sensevoice: unsupported normalize_before false (only normalisation before each sub-block is implemented)"},
      {"normalize_before absent", {}, [](B& b) { b.remove("stt.sensevoice.encoder.normalize_before"); }, ORLAY_OK,
       ""},
      // The CTC head against the tokenizer's size.
      {"ctc head V+1", [](Fixture& f) { f.overrides["ctc.head.weight"] = {GGML_TYPE_F32, {16, 24}}; }, {},
       ORLAY_ERR_GGUF_LOAD, "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=23, got 24"},
      {"ctc head V-1", [](Fixture& f) { f.overrides["ctc.head.weight"] = {GGML_TYPE_F32, {16, 22}}; }, {},
       ORLAY_ERR_GGUF_LOAD, "sensevoice: tensor \"ctc.head.weight\" shape mismatch: expected ne[1]=23, got 22"},
      {"fsmn Q8_0", [](Fixture& f) { f.overrides["enc.encoders.1.attn.fsmn.weight"] = {GGML_TYPE_Q8_0, {32, 1, 16}}; },
       {}, ORLAY_ERR_GGUF_LOAD, ""},
      {"embedding of 15 rows", [](Fixture& f) { f.overrides["enc.embed.weight"] = {GGML_TYPE_F32, {24, 15}}; }, {},
       ORLAY_ERR_GGUF_LOAD, "sensevoice: tensor \"enc.embed.weight\" shape mismatch: expected ne[1]=16, got 15"},
      {"F16 fsmn and matrices", [](Fixture& f) { f.fsmn_type = f.matrix_type = GGML_TYPE_F16; }, {}, ORLAY_OK, ""},
      {"layers past the ceiling", [](Fixture& f) { f.tp_blocks = 129; }, {}, ORLAY_ERR_GGUF_LOAD,
       "sensevoice: stt.sensevoice.encoder.tp_blocks (129) exceeds the engine's limit of 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, lines from earlier rows would count towards the single refusal expected below.
    orlay_testing::captured_log_lines().clear();
    Fixture fx;
    if (c.edit) c.edit(fx);
    Loaded m;
    EXPECT_EQ(load_fixture(fx, dir, m, c.mutate), c.status) << all_logs();
    if (c.status != ORLAY_OK) {
      // A refused load must leave the output pointer null; `Loaded` hands that pointer to
      // `orlay_model_free` at the end of the iteration.
      EXPECT_EQ(m.model, nullptr);
      if (!c.line.empty()) {
        size_t refusals = 0;  // the back end's own notice aside
        for (const std::string& l : orlay_testing::captured_log_lines()) refusals += l.find(" backend") == std::string::npos;
        EXPECT_EQ(refusals, 1u) << all_logs();
        EXPECT_TRUE(orlay_testing::logged(c.line)) << all_logs();
      } else {
        EXPECT_GE(orlay_testing::captured_log_lines().size(), 1u);
      }
    } else {
      ASSERT_NE(m.model, nullptr);
      EXPECT_EQ(m.sv().weights.tp_layers.size(), static_cast<size_t>(fx.tp_blocks));
      // Checked for every row that loads, including the two where the key was removed, so this
      // pins the default of both flags to true.
      EXPECT_TRUE(m.sv().hparams.snip_edges);
      EXPECT_TRUE(m.sv().hparams.normalize_before);
    }
  }
}

// The binder on its own: a tokenizer not loaded yet binds nothing; a file
// without second-stack tensors binds with tp_blocks 0 only.
TEST_F(SenseVoiceTest, BinderNeedsTheVocabularyAndBindsEachStack) {
  Fixture fx;
  // No `enc.tp_encoders` tensors are written, which the last part of the test relies on.
  fx.tp_blocks = 0;
  GgufBuilder b;
  fx.fill(b);
  const auto path = dir.file("bind.gguf");
  ASSERT_TRUE(b.write(path));
  ggml_context* meta = nullptr;
  // The first field is no_alloc: only names, types and extents are read into `meta`, no tensor
  // data. That is enough for binding, which looks tensors up by name and checks their shape.
  gguf_init_params gp{true, &meta};
  gguf_context* g = gguf_init_from_file(path.c_str(), gp);
  ASSERT_NE(g, nullptr);
  SenseVoiceHparams hp;
  ASSERT_EQ(load_hparams(g, hp), ORLAY_OK) << all_logs();
  SenseVoiceWeights w;
  orlay_testing::captured_log_lines().clear();
  // The hyperparameters alone leave vocab_size at 0, and the CTC head cannot be checked without
  // it. The binder has to refuse before setting any pointer, which the two null checks below
  // confirm.
  EXPECT_EQ(build_sensevoice_weights(meta, hp, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(orlay_testing::logged("sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=0)"))
      << all_logs();
  EXPECT_EQ(w.cmvn_shift, nullptr);
  EXPECT_EQ(w.embed, nullptr);
  // Set by hand here, as no tokenizer is loaded in this test.
  hp.vocab_size = fx.vocab();
  EXPECT_EQ(build_sensevoice_weights(meta, hp, w), ORLAY_OK) << all_logs();
  EXPECT_TRUE(w.tp_layers.empty());
  EXPECT_NE(w.first_layer.fsmn_w, nullptr);
  EXPECT_EQ(w.layers.size(), 2u);
  // Looks at the second-stage bias of the last layer and at the CTC bias, tensors written late in
  // the file, to see that binding ran through to the end.
  EXPECT_NE(w.layers[1].ff_b2, nullptr);
  EXPECT_NE(w.ctc_bias, nullptr);
  // The same file read as having a second stack: its first tensor is missing.
  hp.tp_blocks = 1;
  orlay_testing::captured_log_lines().clear();
  // Layers are bound in order, so the tensor named in the message is the first one of the first
  // layer in the second stack.
  EXPECT_EQ(build_sensevoice_weights(meta, hp, w), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(orlay_testing::logged("sensevoice: missing tensor \"enc.tp_encoders.0.norm_attn.weight\"")) << all_logs();
  EXPECT_NE(w.after_norm_bias, nullptr);  // bound before the failure
  EXPECT_EQ(load_hparams(nullptr, hp), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(build_sensevoice_weights(nullptr, hp, w), ORLAY_ERR_INVALID_ARGUMENT);
  // The tensor context belongs to the caller once gguf has filled it in, so it is freed separately
  // from the gguf context.
  gguf_free(g);
  ggml_free(meta);
}

// ---------------------------------------------------------------- graph

TEST_F(SenseVoiceTest, GraphShapesTapsAndMasks) {
  // `pad_masks` is what the caller asks for and `want_masks` what the graph must then hold. In the
  // last four fields -1 means that there is no such tap.
  struct Case {
    const char* name;
    int n_blocks, tp_blocks;
    int32_t frames, batch;
    bool pad_masks;
    bool want_masks;
    int enc_mid, enc_last, tp_mid, tp_last;
  };
  // In these rows the middle tap is the layer count divided by two, and the last tap is -1 when it
  // would be the same layer. Six blocks leave 5 further layers: middle 2, last 4. Three blocks
  // leave 2: middle 1, which is also the last, so -1. A single utterance gets no masks even when
  // it asks for them, having nothing to pad.
  for (const Case& c : {Case{"one frame", 3, 2, 1, 1, false, false, 1, -1, 1, -1},
                        Case{"one utterance asks for masks", 3, 2, 7, 1, true, false, 1, -1, 1, -1},
                        Case{"equal batch", 3, 2, 6, 3, false, false, 1, -1, 1, -1},
                        Case{"ragged batch", 3, 2, 6, 3, true, true, 1, -1, 1, -1},
                        Case{"no second stack", 2, 0, 4, 1, false, false, 0, -1, -1, -1},
                        Case{"deeper stacks", 6, 5, 4, 1, false, false, 2, 4, 2, 4}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.n_blocks = c.n_blocks;
    fx.tp_blocks = c.tp_blocks;
    Loaded m;
    ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
    // With no_alloc set, the 64 MiB hold only tensor and graph records. The graph is built and
    // inspected, never computed.
    ggml_init_params ip{size_t{64} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const SenseVoiceEncoderGraph g =
        build_encoder_graph(ctx, m.sv().weights, m.sv().hparams, c.frames, c.batch, c.pad_masks);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.output, nullptr);
    // Four prompt positions go in front of the feature rows, so every length after the prefix is
    // frames + 4.
    const int64_t p = c.frames + 4;
    EXPECT_EQ(g.output->ne[0], fx.vocab());
    EXPECT_EQ(g.output->ne[1], p);
    EXPECT_EQ(g.output->ne[2], c.batch);
    EXPECT_EQ(g.with_prefix->ne[1], p);
    EXPECT_EQ(g.pe->ne[0], fx.d_input());
    EXPECT_EQ(g.pe->ne[1], p);
    EXPECT_EQ(std::string(ggml_get_name(g.features_in)), "frontend.fbank.lfr.cmvn.out");
    EXPECT_EQ(std::string(ggml_get_name(g.output)), "ctc.log_probs");
    // Masks and flash attention exclude each other: a graph with padding masks takes the explicit
    // attention path, one without them uses the flash operator.
    EXPECT_EQ(g.attn_pad_mask != nullptr, c.want_masks);
    EXPECT_EQ(g.conv_pad_mask != nullptr, c.want_masks);
    EXPECT_EQ(g.flash, !c.want_masks);
    // The two masks lay out the batch differently: the attention mask has positions in ne[0] and
    // the batch in ne[3], the memory block's mask has positions in ne[1] and the batch in ne[2].
    if (c.want_masks) {
      EXPECT_EQ(g.attn_pad_mask->ne[0], p);
      EXPECT_EQ(g.attn_pad_mask->ne[3], c.batch);
      EXPECT_EQ(g.conv_pad_mask->ne[1], p);
      EXPECT_EQ(g.conv_pad_mask->ne[2], c.batch);
    }
    EXPECT_EQ(g.enc_mid, c.enc_mid);
    EXPECT_EQ(g.enc_last, c.enc_last);
    EXPECT_EQ(g.tp_mid, c.tp_mid);
    EXPECT_EQ(g.tp_last, c.tp_last);
    EXPECT_EQ(g.enc_last_out != nullptr, c.enc_last >= 0);
    if (c.enc_mid >= 0) {
      EXPECT_EQ(std::string(ggml_get_name(g.enc_mid_out)), "enc.encoders." + std::to_string(c.enc_mid) + ".out");
    }
    if (c.tp_blocks == 0) {
      // The second stack's norm reads the first stack's norm directly.
      EXPECT_EQ(g.tp0_out, nullptr);
      // Follows the first operand three steps down from the finished norm to the tensor it
      // normalises. Changing how the norm is put together changes the number of steps.
      EXPECT_EQ(g.tp_norm->src[0]->src[0]->src[0], g.after_norm);
    }
    // Looks each tap up by name in the graph itself. A tensor that was created but never became
    // part of the graph would not be found.
    for (const char* name : {"prefix.lid_idx", "prefix.event_emo_idx", "prefix.textnorm_idx", "pe.in",
                             "enc.prefix.lid_emb", "enc.embed.out", "enc.encoders0.0.out", "enc.after_norm.out",
                             "enc.tp_norm.out", "ctc.logits.raw"}) {
      EXPECT_NE(ggml_graph_get_tensor(g.graph, name), nullptr) << name;
    }
    ggml_free(ctx);
  }
  // Bad arguments: one line and an empty record.
  Loaded m;
  ASSERT_EQ(load_fixture(Fixture{}, dir, m), ORLAY_OK);
  ggml_init_params ip{size_t{8} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  // Each row breaks one argument: batch 0, no frames, no context.
  for (const auto& [frames, batch, use_ctx] : {std::tuple{4, 0, true}, std::tuple{0, 1, true}, std::tuple{4, 1, false}}) {
    orlay_testing::captured_log_lines().clear();
    const SenseVoiceEncoderGraph g =
        build_encoder_graph(use_ctx ? ctx : nullptr, m.sv().weights, m.sv().hparams, frames, batch, false);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.features_in, nullptr);
    ASSERT_EQ(orlay_testing::captured_log_lines().size(), 1u);
    // `rfind` with position 0 tests for a prefix. The message goes on with the context pointer,
    // whose value changes from run to run, so only the start is compared.
    EXPECT_EQ(orlay_testing::captured_log_lines()[0].rfind("sensevoice encoder: invalid arg (ctx=", 0), 0u);
  }
  ggml_free(ctx);
}

// ---------------------------------------------------------------- greedy CTC text

// Log-probability rows of width v: -1 at the listed id (-2: ids 1 and 2 tie),
// -10 elsewhere.
std::vector<float> frames_of(int32_t v, const std::vector<int32_t>& best) {
  std::vector<float> lp;
  for (int32_t k : best) {
    std::vector<float> row(static_cast<size_t>(v), -10.0f);
    // Any negative entry gives the tied row; the table below uses -1.
    if (k >= 0) {
      row[static_cast<size_t>(k)] = -1.0f;
    } else {
      row[1] = row[2] = -1.0f;
    }
    lp.insert(lp.end(), row.begin(), row.end());
  }
  return lp;
}

TEST_F(SenseVoiceTest, CtcTextTable) {
  Fixture fx;
  Loaded m;
  // The tokenizer names "▁a" as its blank: id 0 stays the CTC blank.
  ASSERT_EQ(load_fixture(fx, dir, m,
                         [](GgufBuilder& b) { b.u32("tokenizer.ggml.blank_token_id", sensevoice_fixture::kFirstText); }),
            ORLAY_OK)
      << all_logs();
  // The tokenizer's blank is now id 11, a text piece. The expected ids below still keep 11 and
  // drop 0, which shows that decoding does not take its blank from the tokenizer.
  ASSERT_EQ(m.sv().tok.blank_id, sensevoice_fixture::kFirstText);
  Session s(m.model);
  const int32_t a = sensevoice_fixture::kFirstText;  // "▁a"
  const int32_t b = a + 1;                           // "▁b"
  const int32_t en = sensevoice_fixture::kEn, zh = sensevoice_fixture::kZh, nospeech = sensevoice_fixture::kNospeech;
  // `best` names the winner of each frame and `ids` the tokens left after merging repeats and
  // dropping blanks. `raw` keeps control tokens and the leading space; `text` is the cleaned form.
  struct Case {
    const char* name;
    std::vector<int32_t> best;
    const char* language;
    uint8_t keep_special;
    std::vector<uint32_t> ids;
    std::string text, raw, detected;
  };
  // Repeats merge unless a blank separates them: 11, 0, 11 gives two tokens, while 11, 11, 12
  // gives 11 and 12. A language is reported only if none was asked for (null, empty or "auto") and
  // the first token is a language token other than nospeech. Asking for "fr" therefore reports
  // nothing, although it has no prompt row of its own.
  const std::vector<Case> cases = {
      {"all blank", {0, 0, 0, 0}, nullptr, 0, {}, "", "", ""},
      {"a blank a", {a, 0, a}, nullptr, 0, {static_cast<uint32_t>(a), static_cast<uint32_t>(a)}, "a a", " a a", ""},
      {"a a b", {a, a, b}, nullptr, 0, {static_cast<uint32_t>(a), static_cast<uint32_t>(b)}, "a b", " a b", ""},
      {"tie goes low", {-1}, "en", 0, {1}, "", "<|zh|>", ""},
      {"auto and en", {en, 8, 0, a}, "auto", 0, {2, 8, static_cast<uint32_t>(a)}, "a", "<|en|><|Speech|> a", "en"},
      {"none and zh", {zh, a}, nullptr, 0, {1, static_cast<uint32_t>(a)}, "a", "<|zh|> a", "zh"},
      {"empty and en", {en, a}, "", 0, {2, static_cast<uint32_t>(a)}, "a", "<|en|> a", "en"},
      {"en asked", {en, a}, "en", 0, {2, static_cast<uint32_t>(a)}, "a", "<|en|> a", ""},
      {"fr asked", {en, a}, "fr", 0, {2, static_cast<uint32_t>(a)}, "a", "<|en|> a", ""},
      {"nospeech never detected", {nospeech, a}, "auto", 0, {6, static_cast<uint32_t>(a)}, "a", "<|nospeech|> a", ""},
      {"first not a control", {a, en}, nullptr, 0, {static_cast<uint32_t>(a), 2}, "a", " a<|en|>", ""},
      {"keep special", {en, 0, a}, nullptr, 1, {2, static_cast<uint32_t>(a)}, "<|en|> a", "<|en|> a", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SenseVoiceSession& ss = s.sv();
    // One session serves the whole table, so each row has to start without the tokens, text and
    // language of the row before.
    ss.reset_result();
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.keep_special_tokens = c.keep_special;
    const std::vector<float> lp = frames_of(fx.vocab(), c.best);
    ASSERT_EQ(decode_ctc_text(ss, m.sv(), &rp, lp.data(), static_cast<int32_t>(c.best.size()), fx.vocab(), c.language,
                              24001),
              ORLAY_OK);
    std::vector<uint32_t> ids;
    for (const auto& t : ss.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(ss.text, c.text);
    EXPECT_EQ(ss.raw_text, c.raw);
    EXPECT_EQ(ss.detected_language, c.detected);
    EXPECT_EQ(ss.timestamps, ORLAY_TIMESTAMPS_NONE);
    // With blanks only there is no result at all, rather than an empty segment; the checks below
    // would index a segment that does not exist.
    if (c.ids.empty()) {
      EXPECT_EQ(ss.has_result, 0);
      EXPECT_TRUE(ss.segments.empty());
      continue;
    }
    EXPECT_EQ(ss.has_result, 1);
    // All tokens go into one segment spanning the whole audio, since this family has no
    // timestamps. Its end is cut down to whole milliseconds, not rounded up.
    ASSERT_EQ(ss.segments.size(), 1u);
    EXPECT_EQ(ss.segments[0].text, c.text);
    EXPECT_EQ(ss.segments[0].t0_ms, 0);
    EXPECT_EQ(ss.segments[0].t1_ms, 1500);  // 24001 samples: 1500.06 ms
    EXPECT_EQ(ss.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
    EXPECT_EQ(ss.segments[0].n_words, 0);
    for (const auto& t : ss.tokens) {
      // -1 marks a token that belongs to no word, matching the segment's word count of 0.
      EXPECT_EQ(t.word, -1);
      EXPECT_EQ(t.t0_ms, 0);
      // Each token's text is its id decoded alone. The cast is needed because ids are stored
      // unsigned and the tokenizer takes signed ones.
      EXPECT_EQ(t.text, m.sv().tok.decode(reinterpret_cast<const int32_t*>(&t.id), 1));
    }
  }
  // A vocabulary of one column: every frame is the blank.
  s.sv().reset_result();
  // With one column id 0 wins each of the five frames, so nothing is emitted. The run parameters
  // are null here, which the decoder has to accept.
  const std::vector<float> one(5, 0.0f);
  EXPECT_EQ(decode_ctc_text(s.sv(), m.sv(), nullptr, one.data(), 5, 1, nullptr, 16000), ORLAY_OK);
  EXPECT_TRUE(s.sv().tokens.empty());
}

TEST(SenseVoicePrompt, LanguageAndTextNormalisationRows) {
  SenseVoiceHparams hp;
  // The same row numbers as the fixture's `prefix`, set directly so that no model file is needed.
  hp.lang_auto = 0, hp.lang_zh = 3, hp.lang_en = 4, hp.lang_yue = 7, hp.lang_ja = 11, hp.lang_ko = 12;
  hp.lang_nospeech = 13, hp.withitn = 14, hp.woitn = 15;
  // Codes are matched exactly. An unknown code, another case ("EN") or a trailing space ("en ")
  // does not fail but falls back to row 0, the one for "auto".
  const std::vector<std::pair<const char*, int32_t>> languages = {
      {nullptr, 0}, {"", 0},   {"auto", 0}, {"zh", 3},  {"en", 4},   {"yue", 7},
      {"ja", 11},   {"ko", 12}, {"nospeech", 13}, {"fr", 0}, {"EN", 0}, {"en ", 0}};
  for (const auto& [code, row] : languages) EXPECT_EQ(resolve_language(hp, code), row) << (code ? code : "(none)");
  // Only OFF selects the woitn row; DEFAULT behaves like ON.
  EXPECT_EQ(resolve_textnorm(hp, ORLAY_TOGGLE_OFF), 15);
  EXPECT_EQ(resolve_textnorm(hp, ORLAY_TOGGLE_DEFAULT), 14);
  EXPECT_EQ(resolve_textnorm(hp, ORLAY_TOGGLE_ON), 14);
}

// ---------------------------------------------------------------- runs

TEST_F(SenseVoiceTest, RunGivesTextAndPromptTokens) {
  Fixture fx;
  fx.blank_lean = -4.0f;  // frames rarely blank
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // 20 rows need (20 - 1) * 2 = 38 hops after the first window: 400 + 38 * 160 = 6480 samples.
  // With the four prompt positions that makes the 24 rows checked below.
  const std::vector<float> audio = test_audio(samples_for_rows(20, fx.lfr_n), 2);
  ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK) << all_logs();
  EXPECT_EQ(s.sv().log_probs.size(), static_cast<size_t>(24 * fx.vocab()));
  EXPECT_GT(orlay_result_n_tokens(s.s), 0u);
  EXPECT_EQ(orlay_result_n_segments(s.s), 1u);
  EXPECT_EQ(orlay_result_timestamps(s.s), ORLAY_TIMESTAMPS_NONE);
  const std::string text = orlay_result_text(s.s);
  // By default control tokens are stripped from the text, and so is the space that a leading "▁"
  // would leave.
  EXPECT_EQ(text.find("<|"), std::string::npos) << text;
  EXPECT_NE(text.rfind(" ", 0), 0u);
  // The rows are log-probabilities.
  for (int r = 0; r < 24; ++r) {
    // The exponentials of a row add up to 1 only if the graph ends in a log-softmax; raw logits
    // would fail here.
    double sum = 0;
    for (int k = 0; k < fx.vocab(); ++k) sum += std::exp(s.sv().log_probs[static_cast<size_t>(r * fx.vocab() + k)]);
    EXPECT_NEAR(sum, 1.0, 1e-4);
  }
  // Shorter than one filterbank window: 1 and the message.
  orlay_testing::captured_log_lines().clear();
  // One sample short of the 400-sample window, so not even one feature row can be made.
  EXPECT_EQ(orlay_run(s.s, audio.data(), 399, &rp), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(orlay_testing::logged("sensevoice run: input too short for kaldi fbank (n_samples=399 → T_lfr=0)"))
      << all_logs();
  // A refused run must also clear the text of the successful run before it.
  EXPECT_EQ(std::string(orlay_result_text(s.s)), "");
  // One window: one stacked row, five positions.
  ASSERT_EQ(orlay_run(s.s, audio.data(), 400, &rp), ORLAY_OK) << all_logs();
  // The shortest input that works: one feature row and four prompt positions.
  EXPECT_EQ(s.sv().log_probs.size(), static_cast<size_t>(5 * fx.vocab()));
}

TEST_F(SenseVoiceTest, FlashAndMaskedAttentionAgree) {
  Fixture fx;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> audio = test_audio(samples_for_rows(30, fx.lfr_n), 7);
  ASSERT_EQ(orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp), ORLAY_OK);
  // A copy, because the second run overwrites the session's log-probabilities.
  const std::vector<float> flash = s.sv().log_probs;
  ::setenv("ORLAY_NO_FLASH", "1", 1);
  // The status is kept and checked only after the variable is unset. An ASSERT at this point could
  // return early and leave flash attention off for the tests that follow.
  const orlay_status st = orlay_run(s.s, audio.data(), static_cast<int>(audio.size()), &rp);
  ::unsetenv("ORLAY_NO_FLASH");
  ASSERT_EQ(st, ORLAY_OK);
  ASSERT_EQ(s.sv().log_probs.size(), flash.size());
  // The two paths compute the same attention with different operators, so they agree within a
  // tolerance and not bit for bit.
  EXPECT_LT(orlay_testing::relative_error(s.sv().log_probs, flash), 1e-3);
}

TEST_F(SenseVoiceTest, LongAudioWarnsPastThirtySeconds) {
  Fixture fx;
  fx.n_blocks = 2;
  fx.tp_blocks = 0;
  // Moving 8 frames per row instead of 2 turns half a minute of audio into about 375 rows instead
  // of about 1500. Attention cost grows with the square of the rows, so this keeps the test quick.
  fx.lfr_n = 8;
  fx.blank_lean = -4.0f;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // 480016 samples are exactly 30001 ms, the shortest audio that warns. One sample less is 30000.9
  // ms, which counts as 30000 and stays silent.
  const std::vector<float> audio = test_audio(30000 * 16 + 16, 1);
  const std::string warning =
      "sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on; accuracy may degrade and "
      "memory use grows quadratically. Split long audio into <=30 s segments (e.g. with VAD). See "
      "orlay_capabilities.max_audio_ms.";
  // The silent run has to come first: the log is not cleared in between, so a warning from the
  // longer run would still be found.
  ASSERT_EQ(orlay_run(s.s, audio.data(), 30000 * 16 + 15, &rp), ORLAY_OK);
  EXPECT_FALSE(orlay_testing::logged(warning));
  ASSERT_EQ(orlay_run(s.s, audio.data(), 30000 * 16 + 16, &rp), ORLAY_OK);
  EXPECT_TRUE(orlay_testing::logged(warning)) << all_logs();
  EXPECT_FALSE(std::string(orlay_result_text(s.s)).empty());
}

// Log-probabilities of utterance i of a batch on its valid rows.
std::vector<float> batch_rows(const SenseVoiceSession& s, int32_t i, int32_t t_tot, int32_t rows, int32_t v) {
  // Every utterance takes up t_tot rows, padding included. For rows {17, 5, 11}, t_tot is 21 and
  // the vocabulary 23, so utterance 1 starts at value 483 and its 9 valid rows are 207 values. The
  // first factor is widened so that the product is formed in 64 bits.
  const auto first = s.log_probs.begin() + static_cast<std::ptrdiff_t>(int64_t{i} * t_tot * v);
  return {first, first + static_cast<std::ptrdiff_t>(int64_t{rows} * v)};
}

// A batch equals its single runs: equal lengths unmasked, ragged lengths
// masked on their valid rows (padding reaches neither the attention nor the
// memory block), and padded rows are never decoded.
TEST_F(SenseVoiceTest, BatchEqualsSingleRuns) {
  Fixture fx;
  // Few blank frames means the runs are likely to have tokens, so that comparing texts and counts
  // says something.
  fx.blank_lean = -3.0f;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  // With "auto" the detected language may be filled in, so it can be compared between the batch
  // and the single runs as well.
  rp.language = "auto";
  struct Case {
    const char* name;
    std::vector<int32_t> rows;
  };
  // Equal lengths need no padding and go through the unmasked graph. The two uneven cases need
  // masks, and {1, 6} takes this down to an utterance with a single feature row.
  for (const Case& c : {Case{"equal", {9, 9, 9}}, Case{"ragged", {17, 5, 11}}, Case{"one row", {1, 6}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> audio;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // Each utterance has its own seed, so results handed to the wrong utterance would show up as
      // differences.
      audio.push_back(test_audio(samples_for_rows(c.rows[i], fx.lfr_n), static_cast<uint32_t>(i + 3)));
    }
    std::vector<std::vector<float>> single_lp;
    std::vector<orlay::BatchItemResult> single;
    for (const auto& v : audio) {
      ASSERT_EQ(orlay_run(s.s, v.data(), static_cast<int>(v.size()), &rp), ORLAY_OK);
      // Both the log-probabilities and the snapshot are taken before the next run, which reuses
      // the session and replaces them.
      single_lp.push_back(s.sv().log_probs);
      single.push_back(s.sv().snapshot_result(ORLAY_OK));
    }
    // The batch entry is called directly through the descriptor, so the test empties the results
    // itself and the size check counts this batch alone.
    s.sv().batch_results.clear();
    std::vector<const float*> samples;
    std::vector<int32_t> counts;
    for (const auto& v : audio) {
      samples.push_back(v.data());
      counts.push_back(static_cast<int32_t>(v.size()));
    }
    const int32_t n = static_cast<int32_t>(audio.size());
    ASSERT_EQ(descriptor.run_batch(s.s, samples.data(), counts.data(), n, rp), ORLAY_OK) << all_logs();
    ASSERT_EQ(s.sv().batch_results.size(), audio.size());
    // The longest utterance sets the padded length: for {17, 5, 11} it is 17 + 4 = 21 positions
    // for all three.
    const int32_t t_tot = *std::max_element(c.rows.begin(), c.rows.end()) + 4;
    const int32_t v = fx.vocab();
    EXPECT_EQ(s.sv().log_probs.size(), static_cast<size_t>(n * t_tot * v));
    for (int32_t i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const int32_t rows = c.rows[static_cast<size_t>(i)] + 4;
      ASSERT_EQ(single_lp[static_cast<size_t>(i)].size(), static_cast<size_t>(rows * v));
      // Only valid rows are compared. If padding leaked into attention or the memory block, the
      // shorter utterances would differ from their single runs here.
      EXPECT_LT(orlay_testing::relative_error(batch_rows(s.sv(), i, t_tot, rows, v), single_lp[static_cast<size_t>(i)]),
                1e-3);
      const orlay::BatchItemResult& r = s.sv().batch_results[static_cast<size_t>(i)];
      EXPECT_EQ(r.status, ORLAY_OK);
      EXPECT_EQ(r.text, single[static_cast<size_t>(i)].text);
      EXPECT_EQ(r.raw_text, single[static_cast<size_t>(i)].raw_text);
      EXPECT_EQ(r.detected_language, single[static_cast<size_t>(i)].detected_language);
      ASSERT_EQ(r.segments.size(), 1u);
      // The end time must come from the utterance's own sample count and not from the padded
      // length.
      EXPECT_EQ(r.segments[0].t1_ms, single[static_cast<size_t>(i)].segments[0].t1_ms);
      EXPECT_EQ(r.tokens.size(), single[static_cast<size_t>(i)].tokens.size());
    }
  }
}

TEST_F(SenseVoiceTest, BatchFallsBackToSerialRuns) {
  Fixture fx;
  fx.blank_lean = -3.0f;
  Loaded m;
  ASSERT_EQ(load_fixture(fx, dir, m), ORLAY_OK) << all_logs();
  Session s(m.model);
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  const std::vector<float> a = test_audio(samples_for_rows(8, fx.lfr_n), 1);
  const std::vector<float> b = test_audio(samples_for_rows(5, fx.lfr_n), 2);
  // The text of `b` run alone is the reference: in the batch it follows a failing utterance and
  // must not be affected by it.
  ASSERT_EQ(orlay_run(s.s, b.data(), static_cast<int>(b.size()), &rp), ORLAY_OK);
  const std::string b_text = orlay_result_text(s.s);
  // The second utterance is shorter than one window: the whole batch goes
  // serially and only it fails.
  const float* samples[3] = {a.data(), a.data(), b.data()};
  const int32_t counts[3] = {static_cast<int32_t>(a.size()), 399, static_cast<int32_t>(b.size())};
  s.sv().batch_results.clear();
  // The call as a whole succeeds although one utterance fails; the failure is recorded only in
  // that utterance's status.
  ASSERT_EQ(descriptor.run_batch(s.s, samples, counts, 3, rp), ORLAY_OK);
  ASSERT_EQ(s.sv().batch_results.size(), 3u);
  EXPECT_EQ(s.sv().batch_results[0].status, ORLAY_OK);
  EXPECT_EQ(s.sv().batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(s.sv().batch_results[1].text.empty());
  EXPECT_EQ(s.sv().batch_results[2].status, ORLAY_OK);
  EXPECT_EQ(s.sv().batch_results[2].text, b_text);
  // An abort on the second utterance of the serial path: 13 with one result.
  int calls = 0;
  // The first poll lets the work go on and every later one asks to stop. As one result is
  // expected, the second poll must come after the first utterance has finished.
  s.sv().abort_callback = [](void* data) { return ++*static_cast<int*>(data) >= 2; };
  s.sv().abort_user_data = &calls;
  s.sv().batch_results.clear();
  EXPECT_EQ(descriptor.run_batch(s.s, samples, counts, 3, rp), ORLAY_ERR_ABORTED);
  EXPECT_EQ(s.sv().batch_results.size(), 1u);
  // Cleared so that the calls below are judged by their arguments alone, and because `calls` is a
  // local of this test.
  s.sv().abort_callback = nullptr;
  // Missing arrays and empty batches.
  EXPECT_EQ(descriptor.run_batch(s.s, nullptr, counts, 3, rp), ORLAY_ERR_INVALID_ARGUMENT);
  // The arrays are valid here, so the zero count alone has to cause the refusal.
  EXPECT_EQ(descriptor.run_batch(s.s, samples, counts, 0, rp), ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
