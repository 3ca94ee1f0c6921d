// The whisper model from GGUF files: hyper-parameter checks in order, the
// tensor catalogue, tokenizer, languages, capabilities and hostile files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "arch/whisper/legacy_file.h"
#include "arch/whisper/whisper.h"
#include "model/gguf_loader.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/whisper_fixture.h"

namespace {

using namespace orlay;
using namespace orlay::whisper;
using orlay_testing::GgufBuilder;
using orlay_testing::TempDir;
using orlay_testing::TensorValues;
using orlay_testing::WhisperFixture;
using orlay_testing::captured_log_lines;
using orlay_testing::captured_log_text;
using orlay_testing::logged;

// The family's load hook on a file, as the registry calls it.
orlay_status load_file(const std::filesystem::path& path, orlay_model** out) {
  *out = nullptr;
  // Leaves *out null unless the hook fills it, and passes a failed open() through unchanged. The
  // loader dies on return, so a model kept by a test must not depend on it afterwards.
  GgufLoader loader;
  if (const orlay_status s = loader.open(path.c_str()); s != ORLAY_OK) return s;
  orlay_model_params params;
  orlay_model_params_init(&params);
  return descriptor.load(loader, params, out);
}

std::string joined_log() { return captured_log_text(); }

// The fixtures take the real vocabularies of the shared data folder.
bool have_vocabularies() {
  const auto dir = orlay_testing::shared_data_dir() / "whisper";
  return std::filesystem::exists(dir / "gpt2.tiktoken") && std::filesystem::exists(dir / "multilingual.tiktoken");
}

// A macro, not a function: GTEST_SKIP returns from the function it stands in, and that has to be
// the test body or SetUp itself.
#define SKIP_WITHOUT_VOCABULARIES()                                                              \
  if (!have_vocabularies()) GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir()

// Holds at most one model at a time in model_, which load_with() replaces and TearDown frees. Log
// lines are collected for the whole test, so a test can compare what the loader reported as well
// as the status.
class WhisperModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    captured_log_lines().clear();
    orlay_log_set([](int, const char* text, void*) { captured_log_lines().push_back(text); }, nullptr);
  }
  void TearDown() override {
    orlay_log_set(nullptr, nullptr);
    orlay_model_free(model_);
  }

  // Writes the fixture with `mutate` applied and loads it.
  orlay_status load_with(const WhisperFixture& fx, const std::function<void(GgufBuilder&)>& mutate = {}) {
    // mutate runs after fill(), so a key it sets replaces the fixture's value. The previous model
    // is freed and the log cleared just before loading, so that afterwards model_ and the captured
    // lines belong to this call alone.
    GgufBuilder b;
    fx.fill(b);
    if (mutate) mutate(b);
    const auto path = dir_.file("m" + std::to_string(++files_) + ".gguf");
    EXPECT_TRUE(b.write(path));
    orlay_model_free(model_);
    model_ = nullptr;
    captured_log_lines().clear();
    return load_file(path, &model_);
  }
  const WhisperModel& whisper() const { return *static_cast<const WhisperModel*>(model_); }

  TempDir dir_;
  int files_ = 0;
  orlay_model* model_ = nullptr;
};

// The three sizes differ in kind: 51864 is the English vocabulary, 51865 the multilingual one,
// 51866 the multilingual one with one language more ("yue" at the end), which shifts the special
// ids after the languages by one. fx supplies the expected ids for each size.
TEST_F(WhisperModelTest, LoadsEnglishAndBothMultilingualSizes) {
  SKIP_WITHOUT_VOCABULARIES();
  for (const int32_t n_vocab : {51864, 51865, 51866}) {
    SCOPED_TRACE(n_vocab);
    WhisperFixture fx;
    fx.n_vocab = n_vocab;
    ASSERT_FALSE(fx.gguf_pieces().empty()) << "shared data missing: " << orlay_testing::shared_data_dir();
    ASSERT_EQ(load_with(fx), ORLAY_OK) << joined_log();
    const WhisperModel& m = whisper();
    EXPECT_EQ(m.descriptor, &descriptor);
    EXPECT_EQ(m.variant, fx.multilingual() ? "whisper-tiny" : "whisper-tiny.en");
    EXPECT_EQ(m.hparams.dec_vocab_size, n_vocab);
    EXPECT_EQ(m.hparams.sot_token_id, fx.sot());
    EXPECT_EQ(m.hparams.no_timestamps_token_id, fx.no_timestamps());
    // An English file has no transcribe or translate token, and the model marks that with -1
    // rather than with some id.
    EXPECT_EQ(m.hparams.transcribe_token_id, fx.multilingual() ? fx.transcribe() : -1);
    EXPECT_EQ(m.hparams.translate_token_id, fx.multilingual() ? fx.translate() : -1);
    EXPECT_EQ(m.hparams.suppress_tokens, (std::vector<int32_t>{1, 2, 7}));
    EXPECT_EQ(m.hparams.begin_suppress_tokens, (std::vector<int32_t>{220, fx.eot()}));
    EXPECT_EQ(m.hparams.fe_f_max, 8000.0f);
    EXPECT_EQ(m.hparams.fe_pad_mode, "reflect");
    EXPECT_EQ(m.hparams.fe_mel_norm, "slaney");
    EXPECT_EQ(m.tok.pre, "gpt2");
    EXPECT_EQ(m.tok.pieces.size(), static_cast<size_t>(n_vocab));
    // The merges derived from the ranks rebuild whole words.
    ASSERT_TRUE(m.tok.can_encode());
    std::vector<int32_t> ids;
    // Exact ids are compared for the English vocabulary; the multilingual ones are checked by
    // count and by decoding back to the same text.
    ASSERT_EQ(m.tok.encode("Hello world", ids), ORLAY_OK);
    if (!fx.multilingual()) {
      EXPECT_EQ(ids, (std::vector<int32_t>{15496, 995}));
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(m.tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "Hello world");
    EXPECT_EQ(m.tok.token_to_id("<|notimestamps|>"), fx.no_timestamps());
    // Timestamp tokens follow <|notimestamps|> in steps of 0.02 s: 0.00 is the next id, and 30.00
    // lies 30 / 0.02 = 1500 steps further, hence + 1501.
    EXPECT_EQ(m.tok.token_to_id("<|0.00|>"), fx.no_timestamps() + 1);
    EXPECT_EQ(m.tok.token_to_id("<|30.00|>"), fx.no_timestamps() + 1501);
    EXPECT_EQ(m.caps.lang_detect, fx.multilingual());
    EXPECT_EQ(m.caps.translate, fx.multilingual());
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamps, ORLAY_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(m.features & 0x58fu, 0x58fu);
    ASSERT_EQ(m.language_codes.size(), static_cast<size_t>(fx.multilingual() ? fx.language_count() : 1));
    if (fx.multilingual()) {
      ASSERT_EQ(m.language_token_ids.size(), m.language_codes.size());
      // Language ids are consecutive from 50259 in the order of language_codes, so code i and id i
      // must stay paired.
      for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
        EXPECT_EQ(m.language_token_ids[i], 50259 + static_cast<int32_t>(i));
      }
      EXPECT_EQ(m.language_codes.back(), n_vocab == 51866 ? "yue" : "su");
    } else {
      EXPECT_TRUE(m.language_token_ids.empty());
    }
    ASSERT_TRUE(m.frontend.has_value());
    EXPECT_TRUE(m.frontend->valid());
    ASSERT_EQ(m.weights.enc_blocks.size(), 1u);
    ASSERT_EQ(m.weights.dec_blocks.size(), 1u);
    EXPECT_NE(m.weights.dec_blocks[0].ffn_fc2_b, nullptr);
    EXPECT_NE(m.weights.enc_blocks[0].attn_k_w, nullptr);
    // ggml puts the row length first: ne[0] is the width and ne[1] the number of rows, one for
    // each vocabulary entry.
    EXPECT_EQ(m.weights.dec_token_embd->ne[1], n_vocab);
  }
}

TEST_F(WhisperModelTest, BoundTensorsHoldTheFileValues) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;
  GgufBuilder b;
  fx.fill(b);
  const auto path = dir_.file("values.gguf");
  ASSERT_TRUE(b.write(path));
  ASSERT_EQ(load_file(path, &model_), ORLAY_OK) << joined_log();
  const auto& w = whisper().weights;
  // Pairs names in the file with the struct members that should hold them, from the convolutions,
  // an encoder block, a decoder block and the embedding. A swapped slot of equal shape would load
  // without an error and shows only in the values.
  const std::map<std::string, const ggml_tensor*> bound = {
      {"enc.conv.0.weight", w.enc_conv0_w},
      {"enc.blocks.0.ffn.fc1.weight", w.enc_blocks[0].ffn_fc1_w},
      {"dec.blocks.0.cross_attn.out.bias", w.dec_blocks[0].cross_out_b},
      {"dec.token_embd.weight", w.dec_token_embd},
  };
  for (const auto& [name, t] : bound) {
    SCOPED_TRACE(name);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, b.values_of(name));
  }
  // The front end took the file's filterbank as it is stored.
  EXPECT_EQ(whisper().frontend->filterbank(), b.values_of("frontend.mel_filterbank"));
}

// The fixture's matrix scale: tensors of two or more extents hold the same
// draws scaled, vectors (biases, norms) keep theirs.
TEST(WhisperFixtureTest, MatrixScaleScalesMatricesOnly) {
  WhisperFixture plain;
  WhisperFixture scaled;
  scaled.matrix_scale = 0.25f;
  GgufBuilder a;
  GgufBuilder b;
  plain.fill(a);
  scaled.fill(b);
  for (const char* name : {"enc.conv.0.weight", "enc.pos_emb.weight", "enc.blocks.0.attn.k.weight",
                           "dec.blocks.0.ffn.fc2.weight", "dec.token_embd.weight"}) {
    SCOPED_TRACE(name);
    const std::vector<float>& from = a.values_of(name);
    const std::vector<float>& got = b.values_of(name);
    ASSERT_EQ(got.size(), from.size());
    float largest = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) {
      // Exact comparison works because 0.25 is a power of two: scaling changes the exponent and
      // rounds nothing.
      ASSERT_EQ(got[i], 0.25f * from[i]) << i;
      largest = std::max(largest, std::fabs(from[i]));
    }
    // Without this, draws that are all zero would pass the loop above.
    EXPECT_GT(largest, 0.5f);  // the unscaled draws span [-1, 1]
  }
  for (const char* name : {"enc.conv.0.bias", "enc.blocks.0.norm_attn.weight", "dec.blocks.0.cross_attn.q.bias"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(b.values_of(name), a.values_of(name));
  }
}

// One row of a check table: `what` labels the trace, `mutate` edits the filled builder, `status`
// and `line` are the expected outcome. Where KeyEdgeCases leaves `line` empty, the log text is not
// compared.
struct Mutation {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  orlay_status status;
  std::string line;
};

// Each check in order: a file failing one check and every later one reports
// the first.
TEST_F(WhisperModelTest, HparamChecksInOrder) {
  // Small makers of mutations, one per value type. They capture key and value by copy; the
  // pointers refer to string literals and stay valid after the maker returns.
  const auto u = [](const char* k, uint32_t v) { return [=](GgufBuilder& b) { b.u32(k, v); }; };
  const auto s = [](const char* k, const char* v) { return [=](GgufBuilder& b) { b.str(k, v); }; };
  const auto f = [](const char* k, float v) { return [=](GgufBuilder& b) { b.f32(k, v); }; };
  const auto flag = [](const char* k, bool v) { return [=](GgufBuilder& b) { b.boolean(k, v); }; };
  // The row order is the order of the checks in the loader, and rows affect each other: row "4"
  // expects d_model 16 because row "5", which sets it to 16, is applied as well. A new check has
  // to be inserted at its real place, with its message written for the mutations below it.
  const std::vector<Mutation> checks = {
      {"1", u("stt.whisper.encoder.max_source_positions", 0), ORLAY_ERR_GGUF_LOAD,
       "whisper: encoder hparams must be positive"},
      {"2", u("stt.whisper.encoder.n_heads", 3), ORLAY_ERR_GGUF_LOAD,
       "whisper: encoder d_model (8) not divisible by n_heads (3)"},
      {"3", u("stt.whisper.decoder.vocab_size", 0), ORLAY_ERR_GGUF_LOAD,
       "whisper: decoder hparams must be positive"},
      {"4", u("stt.whisper.decoder.n_heads", 3), ORLAY_ERR_GGUF_LOAD,
       "whisper: decoder d_model (16) not divisible by n_heads (3)"},
      {"5", u("stt.whisper.decoder.d_model", 16), ORLAY_ERR_GGUF_LOAD,
       "whisper: encoder d_model (8) != decoder d_model (16); cross-attention would mismatch"},
      {"6", s("stt.whisper.decoder.activation", "relu"), ORLAY_ERR_GGUF_LOAD,
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"7", flag("stt.whisper.decoder.tie_word_embeddings", false), ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
       "catalog)"},
      {"8", flag("stt.whisper.decoder.scale_embedding", true), ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
       "sqrt(d_model) embed scale)"},
      {"10", u("stt.frontend.hop_length", 0), ORLAY_ERR_GGUF_LOAD, "whisper: frontend dimensions must be positive"},
      {"11", u("stt.frontend.win_length", 320), ORLAY_ERR_GGUF_LOAD,
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {"12", u("stt.frontend.num_mels", 128), ORLAY_ERR_GGUF_LOAD,
       "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
      {"13", s("stt.frontend.type", "fbank"), ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"14", s("stt.frontend.window", "hann_symmetric"), ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"15", s("stt.frontend.normalize", "per_feature"), ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
      {"16", s("stt.frontend.mel_norm", "htk"), ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
      {"17", s("stt.frontend.pad_mode", "constant"), ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
      {"18", flag("stt.frontend.center", false), ORLAY_ERR_GGUF_LOAD, "whisper: non-centered STFT is not supported"},
      {"19", f("stt.frontend.dither", 1e-5f), ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.frontend.dither=1e-05 is not supported (frontend is deterministic; expected 0.0)"},
  };
  WhisperFixture fx;
  for (size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(checks[i].what);
    // This check and every later one fail; only this one is reported.
    EXPECT_EQ(load_with(fx,
                        [&](GgufBuilder& b) {
                          // For i = 0 the file has every fault of the table, for the last i just
                          // one. If the loader tested something out of order, a later row's
                          // message would appear instead.
                          for (size_t j = i; j < checks.size(); ++j) checks[j].mutate(b);
                        }),
              checks[i].status);
    EXPECT_EQ(model_, nullptr);
    // Exactly one line: the loader must stop at the first failed check and not go on to report
    // others.
    ASSERT_EQ(captured_log_lines().size(), 1u) << joined_log();
    EXPECT_EQ(captured_log_lines()[0], checks[i].line);
  }
}

// Unlike the ordered table above, a row here changes a file that otherwise loads, so the row's own
// fault is the one reason for a refusal.
TEST_F(WhisperModelTest, KeyEdgeCases) {
  SKIP_WITHOUT_VOCABULARIES();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows sit at edges. 51865 is refused as an id because the range [0, 51865) excludes its
  // end; 9 frames are refused because 2 x 4 positions make 8; NaN must not slip through a
  // comparison with zero, while -0.0 equals 0.0 and passes. An empty line on a refused row asks
  // for some log output, whatever its wording.
  const std::vector<Mutation> cases = {
      {"start id as INT32", [](GgufBuilder& b) { b.i32("stt.whisper.decoder_start_token_id", 50258); },
       ORLAY_ERR_GGUF_LOAD, "whisper: required KV \"stt.whisper.decoder_start_token_id\" missing or wrong type"},
      {"suppress list of floats", [](GgufBuilder& b) { b.f32_array("stt.whisper.suppress_tokens", {1.0f}); },
       ORLAY_ERR_GGUF_LOAD, "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"sot id as string", [](GgufBuilder& b) { b.str("stt.whisper.sot_token_id", "x"); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: KV stt.whisper.sot_token_id has wrong type"},
      {"f_max as UINT32", [](GgufBuilder& b) { b.u32("stt.frontend.f_max", 8000); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: KV stt.frontend.f_max has wrong type"},
      {"center as string", [](GgufBuilder& b) { b.str("stt.frontend.center", "yes"); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: optional KV \"stt.frontend.center\" has wrong type"},
      {"window hamming_periodic", [](GgufBuilder& b) { b.str("stt.frontend.window", "hamming_periodic"); },
       ORLAY_ERR_GGUF_LOAD,
       "whisper: unsupported frontend window \"hamming_periodic\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"dither NaN", [nan](GgufBuilder& b) { b.f32("stt.frontend.dither", nan); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.frontend.dither=nan is not supported (frontend is deterministic; expected 0.0)"},
      {"encoder 8 wide, 5 heads", [](GgufBuilder& b) { b.u32("stt.whisper.encoder.n_heads", 5); },
       ORLAY_ERR_GGUF_LOAD, "whisper: encoder d_model (8) not divisible by n_heads (5)"},
      {"language without token",
       [](GgufBuilder& b) { b.str_array("general.languages", {"en", "xx"}); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
      {"no_timestamps id outside the vocabulary",
       [](GgufBuilder& b) { b.u32("stt.whisper.no_timestamps_token_id", 51865); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.whisper.no_timestamps_token_id (51865) outside the decoder vocabulary [0, 51865)"},
      {"prev_sot id outside the vocabulary",
       [](GgufBuilder& b) { b.u32("stt.whisper.prev_sot_token_id", 60000); }, ORLAY_ERR_GGUF_LOAD,
       "whisper: stt.whisper.prev_sot_token_id (60000) outside the decoder vocabulary [0, 51865)"},
      {"eos id outside the vocabulary", [](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 51865); },
       ORLAY_ERR_GGUF_LOAD, "whisper: tokenizer.ggml.eos_token_id (51865) outside the decoder vocabulary [0, 51865)"},
      {"more encoder layers than the file holds",
       [](GgufBuilder& b) { b.u32("stt.whisper.encoder.n_layers", 100000); }, ORLAY_ERR_GGUF_LOAD, ""},
      {"n_samples not frames times hop", [](GgufBuilder& b) { b.u32("stt.frontend.n_samples", 1000); },
       ORLAY_ERR_GGUF_LOAD, "whisper: stt.frontend.n_samples (1000) != nb_max_frames (6) x hop_length (160)"},
      {"nb_max_frames above twice the positions", [](GgufBuilder& b) { b.u32("stt.frontend.nb_max_frames", 9); },
       ORLAY_ERR_GGUF_LOAD, "whisper: stt.frontend.nb_max_frames (9) exceeds 2 x max_source_positions (4)"},
      // Passing edge cases.
      {"dither -0.0", [](GgufBuilder& b) { b.f32("stt.frontend.dither", -0.0f); }, ORLAY_OK, ""},
      {"window hann_periodic", [](GgufBuilder& b) { b.str("stt.frontend.window", "hann_periodic"); }, ORLAY_OK, ""},
      {"pre qwen2", [](GgufBuilder& b) { b.str("tokenizer.ggml.pre", "qwen2"); }, ORLAY_OK, ""},
      {"chunk counts that agree",
       [](GgufBuilder& b) {
         // 8 frames x 160 samples = 1280, and 8 is also the largest frame count for 4 encoder
         // positions. n_samples and nb_max_frames must change together: with the fixture's 6
         // frames the product would be 960.
         b.u32("stt.frontend.n_samples", 1280);
         b.u32("stt.frontend.nb_max_frames", 8);
         b.u32("stt.frontend.chunk_length", 30);
       },
       ORLAY_OK, ""},
      {"an extra tensor", [](GgufBuilder& b) { b.tensor("extra.tensor", GGML_TYPE_F32, {4}); }, ORLAY_OK, ""},
  };
  WhisperFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load_with(fx, c.mutate), c.status) << joined_log();
    if (c.status != ORLAY_OK) {
      EXPECT_EQ(model_, nullptr);
      EXPECT_FALSE(captured_log_lines().empty());
      if (!c.line.empty()) {
        EXPECT_TRUE(logged(c.line)) << joined_log();
      }
    }
  }
}

// The builder writes INT32 lists only: the element type is patched to UINT32
// (same width) in the written bytes.
TEST_F(WhisperModelTest, SuppressListAsUint32IsRefused) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;
  GgufBuilder b;
  fx.fill(b);
  std::vector<uint8_t> bytes = b.bytes();
  orlay_testing::ByteWriter head;
  const std::string key = "stt.whisper.suppress_tokens";
  // The bytes that open this entry in a GGUF file: key length (64 bits), key, value type, element
  // type (32 bits each). Searching for the complete sequence finds the entry itself and not some
  // other mention of the key.
  head.u64(key.size()).text(key).u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_INT32);
  const auto at = std::search(bytes.begin(), bytes.end(), head.data().begin(), head.data().end());
  // The key has 27 characters, so the pattern is 8 + 27 + 4 + 4 = 43 bytes and the element type
  // starts at 43 - 4 = 39. Numbers are stored low byte first and both type codes are below 256, so
  // one byte is enough to change.
  ASSERT_NE(at, bytes.end());
  *(at + static_cast<std::ptrdiff_t>(head.data().size()) - 4) = static_cast<uint8_t>(GGUF_TYPE_UINT32);
  const auto path = dir_.file("uint32.gguf");
  ASSERT_TRUE(orlay_testing::write_file(path, bytes));
  captured_log_lines().clear();
  EXPECT_EQ(load_file(path, &model_), ORLAY_ERR_GGUF_LOAD);
  EXPECT_EQ(model_, nullptr);
  ASSERT_EQ(captured_log_lines().size(), 1u) << joined_log();
  EXPECT_EQ(captured_log_lines()[0], "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)");
}

TEST_F(WhisperModelTest, MissingTensorsAreNamed) {
  SKIP_WITHOUT_VOCABULARIES();
  // One tensor from the front end, one outside the blocks and one inside a block. The fixture is
  // made anew for each name, so omissions do not add up.
  for (const char* name : {"frontend.window", "dec.final_norm.bias", "dec.blocks.0.ffn.fc2.bias"}) {
    SCOPED_TRACE(name);
    WhisperFixture fx;
    fx.omit.insert(name);
    EXPECT_EQ(load_with(fx), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(model_, nullptr);
    EXPECT_NE(joined_log().find(name), std::string::npos) << joined_log();
  }
}

TEST_F(WhisperModelTest, TensorTypes) {
  SKIP_WITHOUT_VOCABULARIES();
  {
    // A file may mix types: two tensors in F16 load beside the others, and the bound tensor keeps
    // the stored type instead of being widened.
    WhisperFixture fx;
    fx.type_of["enc.blocks.0.attn.q.weight"] = GGML_TYPE_F16;
    fx.type_of["enc.conv.1.weight"] = GGML_TYPE_F16;
    EXPECT_EQ(load_with(fx), ORLAY_OK) << joined_log();
    EXPECT_EQ(whisper().weights.enc_blocks[0].attn_q_w->type, GGML_TYPE_F16);
  }
  {
    // Matrices may be quantised; biases may not.
    WhisperFixture fx;
    // Q8_0 packs 32 values per block and a row must be whole blocks, so the width goes up from the
    // fixture's 8 to 32.
    fx.d_model = 32;
    fx.type_of["dec.blocks.0.self_attn.k.weight"] = GGML_TYPE_Q8_0;
    EXPECT_EQ(load_with(fx), ORLAY_OK) << joined_log();
    // Same fixture, one change more: since the load above succeeded, the bias type alone explains
    // the refusal.
    fx.type_of["dec.final_norm.bias"] = GGML_TYPE_F16;
    EXPECT_EQ(load_with(fx), ORLAY_ERR_GGUF_LOAD);
    EXPECT_NE(joined_log().find("dec.final_norm.bias"), std::string::npos) << joined_log();
  }
  // Refused types name the allowed list: the matrix types, and F32/F16 alone
  // for the convolutions (a Q8_0 convolution cannot be stored in GGUF at all:
  // its rows of 3 are not whole blocks, so BF16 stands in).
  struct Case {
    const char* tensor;
    ggml_type type;
    std::string line;
  };
  // The expected text spells the allowed types in full and in order, so adding a type to the
  // loader's list means editing it here and in TensorTypeCodes.
  const std::vector<Case> cases = {
      {"enc.blocks.0.ffn.fc2.weight", GGML_TYPE_Q2_K,
       "whisper: tensor \"enc.blocks.0.ffn.fc2.weight\" type mismatch: expected one of "
       "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}, got q2_K"},
      {"enc.conv.1.weight", GGML_TYPE_BF16,
       "whisper: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tensor);
    WhisperFixture fx;
    fx.ffn_dim = 256;  // a whole Q2_K block per row of fc2
    fx.type_of[c.tensor] = c.type;
    EXPECT_EQ(load_with(fx), ORLAY_ERR_GGUF_LOAD);
    EXPECT_EQ(model_, nullptr);
    ASSERT_EQ(captured_log_lines().size(), 1u) << joined_log();
    EXPECT_EQ(captured_log_lines()[0], c.line);
  }
}

TEST_F(WhisperModelTest, OptionalIdsAndVariant) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;
  ASSERT_EQ(load_with(fx,
                      [](GgufBuilder& b) {
                        // All bits set stand for "no id" in this optional key; the
                        // start-of-transcript id is then taken from decoder_start_token_id, 50258.
                        b.u32("stt.whisper.sot_token_id", 0xFFFFFFFFu);
                        b.u32("stt.whisper.decoder_start_token_id", 50258);
                        // With stt.variant removed and the second argument of arch() empty, the
                        // variant falls back to plain "whisper".
                        b.arch("whisper", "");
                        b.remove("stt.variant");
                      }),
            ORLAY_OK)
      << joined_log();
  EXPECT_EQ(whisper().hparams.sot_token_id, 50258);
  EXPECT_EQ(whisper().variant, "whisper");
}

TEST_F(WhisperModelTest, LanguagesWithoutLangDetect) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;
  // The same list {"en", "xx"} is refused in KeyEdgeCases, as "xx" has no token. With lang_detect
  // off the codes are kept as plain text and no token is required for them, so the id list stays
  // empty.
  ASSERT_EQ(load_with(fx,
                      [](GgufBuilder& b) {
                        b.boolean("stt.capability.lang_detect", false);
                        b.str_array("general.languages", {"en", "xx"});
                      }),
            ORLAY_OK)
      << joined_log();
  EXPECT_EQ(whisper().language_codes, (std::vector<std::string>{"en", "xx"}));
  EXPECT_TRUE(whisper().language_token_ids.empty());
  EXPECT_FALSE(whisper().caps.lang_detect);

  // The list is optional: without the key both vectors are empty and the load succeeds.
  ASSERT_EQ(load_with(fx, [](GgufBuilder& b) { b.remove("general.languages"); }), ORLAY_OK) << joined_log();
  EXPECT_TRUE(whisper().language_codes.empty());
  EXPECT_TRUE(whisper().language_token_ids.empty());
}

// A file cannot hold a negative id (the reader refuses values above
// INT32_MAX), so the unset-id check is reached with a record only.
TEST_F(WhisperModelTest, UnsetStartIdsAreRefused) {
  SKIP_WITHOUT_VOCABULARIES();
  WhisperFixture fx;
  ASSERT_EQ(load_with(fx), ORLAY_OK) << joined_log();
  // A copy, so that one field can be unset without touching the loaded model. The unchanged copy
  // must pass first; then -1 is the one possible cause of the refusal.
  WhisperHparams hp = whisper().hparams;
  EXPECT_EQ(check_hparams(hp), ORLAY_OK);
  hp.no_timestamps_token_id = -1;
  captured_log_lines().clear();
  EXPECT_EQ(check_hparams(hp), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper: decoder_start_token_id / no_timestamps_token_id must be set")) << joined_log();
  // 0x80000000 is 2147483648, one above INT32_MAX: the key reader turns it down before
  // check_hparams sees it, hence the other message.
  EXPECT_EQ(load_with(fx, [](GgufBuilder& b) { b.u32("stt.whisper.no_timestamps_token_id", 0x80000000u); }),
            ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper: KV \"stt.whisper.no_timestamps_token_id\" value 2147483648 is out of range"))
      << joined_log();
}

TEST_F(WhisperModelTest, DirectCallsRefuseMissingContexts) {
  WhisperHparams hp;
  EXPECT_EQ(load_hparams(nullptr, hp), ORLAY_ERR_INVALID_ARGUMENT);
  WhisperWeights w;
  EXPECT_EQ(build_weights(nullptr, hp, w), ORLAY_ERR_INVALID_ARGUMENT);
  std::optional<MelFrontend> fe;
  // The remaining fields keep their defaults and the two lists are empty; the normalisation name
  // is refused and fe stays without a value.
  hp.fe_normalize = "global";
  EXPECT_EQ(frontend_config(hp, {}, {}, fe), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper: unsupported fe_normalize='global'"));
  EXPECT_FALSE(fe.has_value());
}

// Every truncated or bit-flipped file gives a status, never a crash.
TEST_F(WhisperModelTest, DamagedFilesGiveAStatus) {
  WhisperFixture fx;
  fx.n_vocab = 51864;
  GgufBuilder b;
  fx.fill(b);
  const std::vector<uint8_t> bytes = b.bytes();
  ASSERT_FALSE(bytes.empty());
  std::vector<std::vector<uint8_t>> variants;
  // The step of size / 40 + 1 yields at most 40 lengths, starting with the empty file, whatever
  // the fixture's size.
  for (size_t n = 0; n < bytes.size(); n += bytes.size() / 40 + 1) variants.push_back(orlay_testing::truncated(bytes, n));
  // The first 512 bytes hold the header and the first keys, so they are sampled densely: bits 0,
  // 37, 74 and so on up to 4070, 111 variants. 37 is odd, so all eight bit positions within a byte
  // come up. The rest of the file gets at most 40 flips.
  for (size_t bit = 0; bit < 8 * 512; bit += 37) variants.push_back(orlay_testing::bit_flipped(bytes, bit));
  for (size_t bit = 8 * 512; bit < 8 * bytes.size(); bit += 8 * bytes.size() / 40 + 1) {
    variants.push_back(orlay_testing::bit_flipped(bytes, bit));
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto path = dir_.file("damaged.gguf");
    ASSERT_TRUE(orlay_testing::write_file(path, variants[i]));
    orlay_model* m = nullptr;
    const orlay_status s = load_file(path, &m);
    // Success is allowed: a flip in tensor data or in a text can leave a file that still loads.
    // What is checked is that status and pointer agree.
    if (s == ORLAY_OK) {
      EXPECT_NE(m, nullptr);
    } else {
      EXPECT_EQ(m, nullptr) << i;
    }
    orlay_model_free(m);
  }
}

}  // namespace

namespace {

// Adds the older file format to the base fixture, with the same model_, log and file counter. The
// vocabulary check sits in SetUp, so the test bodies here need no skip line of their own.
class WhisperLegacyTest : public WhisperModelTest {
 protected:
  void SetUp() override {
    // The base goes first since it installs the log capture, which TearDown removes after a skip
    // as well.
    WhisperModelTest::SetUp();
    SKIP_WITHOUT_VOCABULARIES();
  }
  // Writes the older-format file of the fixture, with `patch` applied to its bytes.
  orlay_status load_legacy(const WhisperFixture& fx, const std::string& extra = "",
                           const std::function<void(std::vector<uint8_t>&)>& patch = {}) {
    // The older file is made from a filled GgufBuilder, so both formats carry the same tensor
    // values. `extra` names an additional tensor; `patch` runs last and sees the finished bytes.
    GgufBuilder b;
    fx.fill(b);
    std::vector<uint8_t> bytes = fx.legacy_bytes(b, extra);
    EXPECT_FALSE(bytes.empty());
    if (patch) patch(bytes);
    const auto path = dir_.file("m" + std::to_string(++files_) + ".bin");
    EXPECT_TRUE(orlay_testing::write_file(path, bytes));
    orlay_model_free(model_);
    model_ = nullptr;
    captured_log_lines().clear();
    orlay_model_params params;
    orlay_model_params_init(&params);
    return load_legacy_bin(path.c_str(), params, &model_);
  }
};

// Stores the low byte first: 51867 is 0xCA9B and becomes 9B CA 00 00. The cast to unsigned comes
// before the shift, so -1 gives four FF bytes.
void put_i32(std::vector<uint8_t>& bytes, size_t offset, int32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// The suppress lists the older format derives: its two tables, then the
// start, translate, transcribe, unnamed, previous-text and no-speech ids.
std::vector<int32_t> derived_suppress_list(const WhisperFixture& fx) {
  // 23 ids common to both vocabularies, then 61 for English or 59 for multilingual, then 6 special
  // ids: 90 or 88 in all. The test compares complete vectors, so the order counts as much as the
  // content.
  std::vector<int32_t> ids = {1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93};
  const std::vector<int32_t> en = {
      357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,  1279,  1303,  1343,  1377,
      1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,  5299,  5855,  6329,
      7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306, 16410, 16791,
      17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549, 47282,
      49146};
  const std::vector<int32_t> multi = {
      359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,  2460,  2627,
      3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,  10428, 10929,
      11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
      22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
  const auto& tail = fx.multilingual() ? multi : en;
  ids.insert(ids.end(), tail.begin(), tail.end());
  for (int32_t id : {fx.sot(), fx.translate(), fx.transcribe(), fx.transcribe() + 1, fx.prev_sot(), fx.no_speech()}) {
    ids.push_back(id);
  }
  return ids;
}

// Writes one fixture in both formats, loads both, and compares them tensor by tensor, field by
// field and by the tokens they produce. A difference means that the two readers disagree on the
// mapping of names, types, shapes or ids.
TEST_F(WhisperLegacyTest, SameWeightsThroughBothFormats) {
  for (const int32_t n_vocab : {51864, 51865, 51866}) {
    SCOPED_TRACE(n_vocab);
    WhisperFixture fx;
    fx.n_vocab = n_vocab;
    fx.enc_layers = 4;  // "whisper-tiny" in both
    // Stored types travel unchanged (Q8_0 rows of 32 in fc2).
    fx.type_of["enc.blocks.0.attn.q.weight"] = GGML_TYPE_F16;
    fx.type_of["enc.conv.0.weight"] = GGML_TYPE_F16;
    fx.type_of["dec.blocks.0.ffn.fc2.weight"] = GGML_TYPE_Q8_0;
    // The older reader derives its suppress list. The GGUF file is therefore given the expected
    // list, so that the comparison further down tests the derivation.
    const std::vector<int32_t> suppress = derived_suppress_list(fx);
    ASSERT_EQ(suppress.size(), fx.multilingual() ? 88u : 90u);
    ASSERT_EQ(load_with(fx, [&](GgufBuilder& b) { b.i32_array("stt.whisper.suppress_tokens", suppress); }), ORLAY_OK)
        << joined_log();
    // model_ hands over ownership: were the pointer left in place, load_legacy() would free the
    // GGUF model before the comparison. It is released by hand at the end of the loop.
    orlay_model* gguf_model = model_;
    model_ = nullptr;
    ASSERT_EQ(load_legacy(fx), ORLAY_OK) << joined_log();
    const auto& g = *static_cast<const WhisperModel*>(gguf_model);
    const auto& l = whisper();
    // tensor_catalogue() returns entries whose slot points into the struct it was given, and the
    // models are const here. The copies provide writable structs, while the tensors themselves
    // still belong to the two models.
    WhisperWeights gw = g.weights;
    WhisperWeights lw = l.weights;
    const auto gt = tensor_catalogue(g.hparams, gw);
    const auto lt = tensor_catalogue(l.hparams, lw);
    ASSERT_EQ(gt.size(), lt.size());
    for (size_t i = 0; i < gt.size(); ++i) {
      SCOPED_TRACE(gt[i].name);
      const ggml_tensor* a = *gt[i].slot;
      const ggml_tensor* c = *lt[i].slot;
      // Stored bytes are compared, not floats: F16 and Q8_0 must come through bit for bit, without
      // a conversion on the way.
      ASSERT_EQ(ggml_nbytes(a), ggml_nbytes(c));
      std::vector<uint8_t> x(ggml_nbytes(a));
      std::vector<uint8_t> y(ggml_nbytes(c));
      ggml_backend_tensor_get(a, x.data(), 0, x.size());
      ggml_backend_tensor_get(c, y.data(), 0, y.size());
      EXPECT_EQ(x, y);
    }
    EXPECT_EQ(l.hparams.sot_token_id, g.hparams.sot_token_id);
    EXPECT_EQ(l.hparams.no_timestamps_token_id, g.hparams.no_timestamps_token_id);
    EXPECT_EQ(l.hparams.prev_sot_token_id, g.hparams.prev_sot_token_id);
    EXPECT_EQ(l.hparams.transcribe_token_id, g.hparams.transcribe_token_id);
    EXPECT_EQ(l.hparams.translate_token_id, g.hparams.translate_token_id);
    EXPECT_EQ(l.hparams.begin_suppress_tokens, g.hparams.begin_suppress_tokens);
    EXPECT_EQ(l.language_codes, g.language_codes);
    EXPECT_EQ(l.language_token_ids, g.language_token_ids);
    EXPECT_EQ(l.caps.lang_detect, g.caps.lang_detect);
    EXPECT_EQ(l.caps.translate, g.caps.translate);
    EXPECT_EQ(l.features, g.features);
    EXPECT_EQ(l.variant, fx.multilingual() ? "whisper-tiny" : "whisper-tiny.en");
    EXPECT_EQ(l.variant, g.variant);
    EXPECT_EQ(l.hparams.suppress_tokens, g.hparams.suppress_tokens);
    EXPECT_EQ(l.hparams.dec_vocab_size, g.hparams.dec_vocab_size);
    EXPECT_EQ(l.hparams.enc_n_layers, g.hparams.enc_n_layers);
    EXPECT_EQ(l.hparams.enc_ffn_dim, g.hparams.enc_ffn_dim);
    EXPECT_EQ(l.caps.timestamps, g.caps.timestamps);
    EXPECT_EQ(l.caps.sample_rate, g.caps.sample_rate);
    EXPECT_EQ(l.weights.dec_blocks[0].ffn_fc2_w->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(l.frontend->filterbank(), g.frontend->filterbank());
    // The raw token bytes by rank and the merges derived from the ranks
    // split text alike.
    ASSERT_TRUE(l.tok.can_encode());
    // The third text has two- and three-byte UTF-8 characters, digits and a contraction. Its
    // literal is split after \x9F because a hex escape takes in every hex digit that follows, and
    // the "e" would otherwise become part of it.
    for (const char* text : {"Hello world", " And so my fellow Americans, ask not what your country can do for you",
                             "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E 123 don't"}) {
      SCOPED_TRACE(text);
      std::vector<int32_t> from_ranks, from_merges;
      ASSERT_EQ(l.tok.encode(text, from_ranks), ORLAY_OK);
      ASSERT_EQ(g.tok.encode(text, from_merges), ORLAY_OK);
      EXPECT_EQ(from_ranks, from_merges);
    }
    EXPECT_EQ(l.tok.token_to_id("<|notimestamps|>"), fx.no_timestamps());
    EXPECT_EQ(l.tok.token_to_id("<|0.00|>"), fx.no_timestamps() + 1);
    EXPECT_EQ(l.tok.token_to_id("<|translate|>"), fx.multilingual() ? fx.translate() : -1);
    EXPECT_EQ(l.hparams.suppress_tokens.size(), fx.multilingual() ? 88u : 90u);
    EXPECT_EQ(l.weights.enc_conv0_b->ne[0], fx.d_model);  // stored [1, d], flattened
    orlay_model_free(gguf_model);
  }
}

// Where the first tensor record starts: its name, "encoder.positional_embedding",
// follows five 32-bit fields (n_dims 2, name length, type, two extents).
size_t first_tensor_record(const std::vector<uint8_t>& bytes) {
  const std::string name = "encoder.positional_embedding";
  const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  return at == bytes.end() ? bytes.size() : static_cast<size_t>(at - bytes.begin()) - 20;
}

// Drops the bytes from `length` on.
void cut_to(std::vector<uint8_t>& bytes, size_t length) {
  if (length < bytes.size()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(length), bytes.end());
}

// Header offsets of the older format.
constexpr size_t kNVocab = 4, kAudioCtx = 8, kAudioLayer = 20, kTextState = 28, kNMels = 40, kFormat = 44,
                 kMelFft = 52;

TEST_F(WhisperLegacyTest, RefusedFiles) {
  // Builds the message with the values the reader saw. It names four numbers, so a bad context
  // length, weight format or width shows up with ordinary figures: those rows expect geometry(1,
  // 80, 51865).
  const auto geometry = [](int32_t layers, int32_t n_mels, int32_t n_vocab) {
    return "whisper-bin: hparams do not match a known Whisper geometry (n_audio_layer=" + std::to_string(layers) +
           " n_text_layer=1 n_mels=" + std::to_string(n_mels) + " n_vocab=" + std::to_string(n_vocab) +
           ") \xE2\x80\x94 refusing to load as Whisper";
  };
  struct Case {
    const char* what;
    std::string extra;
    std::function<void(std::vector<uint8_t>&)> patch;
    orlay_status status;
    std::string line;
  };
  // The status tells two kinds of refusal apart: header numbers that fit no model are an
  // unsupported architecture, while a damaged or incomplete file is a load error. The magic is
  // stored low byte first, so clearing byte 0 turns 0x67676d6c into 0x67676d00.
  const std::vector<Case> cases = {
      {"n_vocab 51867", "", [](auto& b) { put_i32(b, kNVocab, 51867); }, ORLAY_ERR_UNSUPPORTED_ARCH,
       geometry(1, 80, 51867)},
      {"n_mels 100", "", [](auto& b) { put_i32(b, kNMels, 100); }, ORLAY_ERR_UNSUPPORTED_ARCH, geometry(1, 100, 51865)},
      {"65 encoder blocks", "", [](auto& b) { put_i32(b, kAudioLayer, 65); }, ORLAY_ERR_UNSUPPORTED_ARCH,
       geometry(65, 80, 51865)},
      {"context 4097", "", [](auto& b) { put_i32(b, kAudioCtx, 4097); }, ORLAY_ERR_UNSUPPORTED_ARCH,
       geometry(1, 80, 51865)},
      {"weight format -1", "", [](auto& b) { put_i32(b, kFormat, -1); }, ORLAY_ERR_UNSUPPORTED_ARCH,
       geometry(1, 80, 51865)},
      {"unequal widths", "", [](auto& b) { put_i32(b, kTextState, 16); }, ORLAY_ERR_UNSUPPORTED_ARCH,
       geometry(1, 80, 51865)},
      {"mel n_fft 200", "", [](auto& b) { put_i32(b, kMelFft, 200); }, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: mel filter n_fft=200 is not 201 (whisper canonical n_fft=400 \xE2\x86\x92 n_fft/2+1=201); "
       "refusing to load"},
      {"bad magic", "", [](auto& b) { b[0] = 0; }, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: bad magic 0x67676d00 (expected 0x67676d6c for legacy whisper .bin)"},
      {"extra tensor", "extra.weight", {}, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: unconsumed .bin tensor \"extra.weight\" \xE2\x80\x94 this loader does not yet support it"},
      {"payload past the end", "", [](auto& b) { cut_to(b, b.size() - 3); }, ORLAY_ERR_GGUF_LOAD, ""},
      // 11 + 15 + 24 complete records before the cut.
      {"two bytes of a header", "", [](auto& b) { b.push_back(1); b.push_back(0); }, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: truncated tensor header (after 50 tensors)"},
      {"ends after the vocabulary", "", [](auto& b) { cut_to(b, first_tensor_record(b)); }, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: file declares no tensors"},
  };
  WhisperFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The patch is applied to a newly written file for each row, so faults do not add up. The row
    // with the cut payload has no line; TensorRecordFaults looks at that message.
    EXPECT_EQ(load_legacy(fx, c.extra, c.patch), c.status) << joined_log();
    EXPECT_EQ(model_, nullptr);
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line)) << joined_log();
    }
  }
  EXPECT_EQ(load_legacy(fx, "", [](auto& b) { put_i32(b, kFormat, 1001); }), ORLAY_OK) << joined_log();
}

TEST_F(WhisperLegacyTest, TensorTypeCodes) {
  const std::string matrix_types = "{f32,f16,bf16,q4_0,q4_1,q5_0,q5_1,q8_0,q4_K,q5_K,q6_K}";
  struct Case {
    const char* what;
    const char* tensor;
    int32_t code;
    orlay_status status;
    std::string line;
  };
  // The prefix tells which stage refuses: "whisper-bin:" is the file reader, "whisper:" the
  // binding step that checks a type against the tensor's role. For the Q8_0 convolution 3 x 80 x
  // 64 = 15360 values would be 480 whole blocks, but the row of 3 is what counts.
  const std::vector<Case> cases = {
      {"type 9", "enc.final_norm.weight", 9, ORLAY_ERR_GGUF_LOAD, "whisper-bin: unknown ttype 9"},
      {"type 31", "enc.final_norm.weight", 31, ORLAY_ERR_GGUF_LOAD, "whisper-bin: unknown ttype 31"},
      // Q8_K passes the reader and is refused where the weight is bound.
      {"Q8_K matrix", "enc.blocks.0.ffn.fc2.weight", 15, ORLAY_ERR_GGUF_LOAD,
       "whisper: tensor \"enc.blocks.0.ffn.fc2.weight\" type mismatch: expected one of " + matrix_types +
           ", got q8_K"},
      {"Q2_K matrix", "enc.blocks.0.ffn.fc2.weight", 10, ORLAY_ERR_GGUF_LOAD,
       "whisper: tensor \"enc.blocks.0.ffn.fc2.weight\" type mismatch: expected one of " + matrix_types +
           ", got q2_K"},
      {"BF16 convolution", "enc.conv.1.weight", 30, ORLAY_ERR_GGUF_LOAD,
       "whisper: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got bf16"},
      // Rows of 3 values are not whole Q8_0 blocks, though the whole tensor is.
      {"Q8_0 convolution", "enc.conv.0.weight", 8, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: tensor \"encoder.conv1.weight\" has 0 nbytes (type=q8_0, ne=[3,80,64,1] not a multiple of "
       "block size)"},
      {"Q8_0 matrix", "enc.blocks.0.attn.q.weight", 8, ORLAY_OK, ""},
      {"Q6_K matrix", "enc.blocks.0.ffn.fc2.weight", 14, ORLAY_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WhisperFixture fx;
    fx.d_model = 64;  // ffn 256: whole K-quant blocks per row of fc2
    fx.ffn_dim = 256;
    fx.type_of["dec.token_embd.weight"] = GGML_TYPE_Q8_0;  // keeps the file small
    // This is the raw type code written to the tensor's record, so a row can also use numbers the
    // reader does not know, such as 9 or 31.
    fx.legacy_type_code[c.tensor] = c.code;
    EXPECT_EQ(load_legacy(fx), c.status) << joined_log();
    if (c.status != ORLAY_OK) {
      EXPECT_EQ(model_, nullptr);
      ASSERT_EQ(captured_log_lines().size(), 1u) << joined_log();
      EXPECT_EQ(captured_log_lines()[0], c.line);
    } else {
      EXPECT_NE(model_, nullptr);
    }
  }
}

TEST_F(WhisperLegacyTest, VocabularyLimits) {
  // Lengthens the list to `count` with names made from their index, so they are distinct, and does
  // not shorten a longer one. With a long_length the last entry is replaced by that many letters,
  // so the long token has index count - 1, which is 50999 for 51000.
  const auto pad_to = [](size_t count, size_t long_length) {
    return [=](std::vector<std::string>& tokens) {
      while (tokens.size() < count) tokens.push_back("<pad" + std::to_string(tokens.size()) + ">");
      if (long_length > 0) tokens.back() = std::string(long_length, 'a');
    };
  };
  struct Case {
    const char* what;
    size_t count;
    size_t long_length;
    orlay_status status;
    std::string line;
  };
  // The limits are tested from both sides: 51865 + 64 = 51929 tokens load and 51930 do not; a
  // token of 1024 bytes loads and one of 1025 does not.
  const std::vector<Case> cases = {
      {"n_vocab + 64 tokens", 51865 + 64, 0, ORLAY_OK, ""},
      {"n_vocab + 65 tokens", 51865 + 65, 0, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: implausible vocab count 51930 (hparams n_vocab=51865)"},
      {"a token of 1024 bytes", 51000, 1024, ORLAY_OK, ""},
      {"a token of 1025 bytes", 51000, 1025, ORLAY_ERR_GGUF_LOAD,
       "whisper-bin: vocab token 50999 claims absurd length 1025"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WhisperFixture fx;
    fx.legacy_vocab_edit = pad_to(c.count, c.long_length);
    EXPECT_EQ(load_legacy(fx), c.status) << joined_log();
    if (c.status != ORLAY_OK) {
      EXPECT_EQ(model_, nullptr);
      EXPECT_TRUE(logged(c.line)) << joined_log();
    } else {
      ASSERT_NE(model_, nullptr);
      // The start token must still resolve to its usual id, however many entries were appended to
      // the list.
      EXPECT_EQ(whisper().tok.token_to_id("<|startoftranscript|>"), fx.sot());
    }
  }
  // No token at all.
  WhisperFixture fx;
  // The lower end: a count of zero is refused with the same message as one that is too large.
  fx.legacy_vocab_edit = [](std::vector<std::string>& tokens) { tokens.clear(); };
  EXPECT_EQ(load_legacy(fx), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper-bin: implausible vocab count 0 (hparams n_vocab=51865)")) << joined_log();
}

TEST_F(WhisperLegacyTest, VariantNames) {
  struct Case {
    int32_t enc_layers, dec_layers, n_mels, n_vocab;
    const char* variant;
  };
  // Encoder depth names the smaller sizes (4, 6, 12, 24). At 32 it is not enough: 4 decoder layers
  // make v3-turbo, 32 with 128 mel bins v3, 32 with 80 bins large. Depths without a name, here 8
  // and 1, give plain "whisper". The 51864 vocabulary adds ".en".
  const std::vector<Case> cases = {
      {4, 1, 80, 51864, "whisper-tiny.en"},      {6, 1, 80, 51865, "whisper-base"},
      {6, 1, 80, 51864, "whisper-base.en"},      {12, 1, 80, 51865, "whisper-small"},
      {24, 1, 80, 51864, "whisper-medium.en"},   {32, 4, 128, 51866, "whisper-large-v3-turbo"},
      {32, 32, 128, 51866, "whisper-large-v3"},  {32, 32, 80, 51865, "whisper-large"},
      {8, 1, 80, 51865, "whisper"},              {1, 1, 80, 51864, "whisper.en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    WhisperFixture fx;
    fx.enc_layers = c.enc_layers;
    fx.dec_layers = c.dec_layers;
    fx.n_mels = c.n_mels;
    fx.n_vocab = c.n_vocab;
    ASSERT_EQ(load_legacy(fx), ORLAY_OK) << joined_log();
    EXPECT_EQ(whisper().variant, c.variant);
    EXPECT_EQ(whisper().weights.enc_blocks.size(), static_cast<size_t>(c.enc_layers));
    EXPECT_EQ(whisper().weights.dec_blocks.size(), static_cast<size_t>(c.dec_layers));
    EXPECT_EQ(whisper().hparams.fe_num_mels, c.n_mels);
    // In the English vocabulary <|notimestamps|> is 50362, one below the multilingual id, and the
    // first timestamp follows at 50363. There is one language and no transcribe token.
    if (!fx.multilingual()) {
      EXPECT_EQ(whisper().language_codes, (std::vector<std::string>{"en"}));
      EXPECT_EQ(whisper().tok.token_to_id("<|transcribe|>"), -1);
      EXPECT_EQ(whisper().hparams.no_timestamps_token_id, 50362);
      EXPECT_EQ(whisper().tok.token_to_id("<|0.00|>"), 50363);
    }
  }
}

TEST_F(WhisperLegacyTest, TensorRecordFaults) {
  WhisperFixture fx;
  // Omitted by its GGUF name; the message has to give both that name and the one used in the older
  // file, "decoder.ln.bias".
  fx.omit.insert("dec.final_norm.bias");
  EXPECT_EQ(load_legacy(fx), ORLAY_ERR_GGUF_LOAD);
  EXPECT_TRUE(logged("whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") \xE2\x80\x94 "
                     ".bin is incomplete or not a whisper model"))
      << joined_log();

  // The last tensor's payload cut short: refused in the header pass.
  WhisperFixture whole;
  EXPECT_EQ(load_legacy(whole, "", [](auto& b) { cut_to(b, b.size() - 3); }), ORLAY_ERR_GGUF_LOAD);
  EXPECT_NE(joined_log().find("payload runs past end of file"), std::string::npos) << joined_log();
}

TEST_F(WhisperLegacyTest, DamagedFilesGiveAStatus) {
  WhisperFixture fx;
  fx.n_vocab = 51864;
  GgufBuilder b;
  fx.fill(b);
  const std::vector<uint8_t> bytes = fx.legacy_bytes(b);
  ASSERT_FALSE(bytes.empty());
  std::vector<std::vector<uint8_t>> variants;
  // Same sampling as the GGUF test: up to 40 lengths, a dense run of flips over the first 512
  // bytes, then up to 40 over the rest. The dense part covers the header fields such as magic,
  // sizes and format.
  for (size_t n = 0; n < bytes.size(); n += bytes.size() / 40 + 1) variants.push_back(orlay_testing::truncated(bytes, n));
  for (size_t bit = 0; bit < 8 * 512; bit += 37) variants.push_back(orlay_testing::bit_flipped(bytes, bit));
  for (size_t bit = 8 * 512; bit < 8 * bytes.size(); bit += 8 * bytes.size() / 40 + 1) {
    variants.push_back(orlay_testing::bit_flipped(bytes, bit));
  }
  orlay_model_params params;
  orlay_model_params_init(&params);
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto path = dir_.file("damaged.bin");
    ASSERT_TRUE(orlay_testing::write_file(path, variants[i]));
    orlay_model* m = nullptr;
    const orlay_status s = load_legacy_bin(path.c_str(), params, &m);
    // A success needs no further check here, since a flip inside weight data or a token can leave
    // a readable file; a failure must leave the pointer null.
    if (s != ORLAY_OK) {
      EXPECT_EQ(m, nullptr) << i;
    }
    orlay_model_free(m);
  }
}

}  // namespace
