// The moonshine family: its sizing rules, the model file with a table of
// mutated files, the decoder graphs against each other (cached against
// uncached, padded heads against plain ones), and whole runs on scripted
// successor-chain models (statuses 0, 1, 4, 18 and 19) and on random ones on
// both roads, single and batched, with the cache's reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine/moonshine_graph.h"
#include "arch/moonshine/moonshine_session.h"
#include "arch/moonshine/tests/moonshine_fixture.h"
#include "arch/moonshine/tests/moonshine_model_test.h"
#include "ggml-cpu.h"
#include "orlay/orlay.h"
#include "session/session_graph.h"
#include "testing/cpu_model.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace orlay::whisper {
// Declared by hand to have the descriptor of another family at hand; the one use is a model that
// moonshine must refuse to open.
extern const ArchDescriptor descriptor;
}

namespace {

using namespace orlay;
using namespace orlay::moonshine;
using moonshine_test::all_lines;
using moonshine_test::Fixture;
using moonshine_test::test_audio;
using orlay_testing::captured_log_lines;
using orlay_testing::GgufBuilder;

// Binds the shared test case to the moonshine descriptor and adds what its tests need beyond it: a
// choice of device kind, typed access to model and session, and a batch call. The casts hold as
// long as a moonshine file was loaded, so a test has to open a model before it uses them.
class MoonshineTest : public moonshine_test::ModelTest<Fixture> {
 protected:
  MoonshineTest() : ModelTest(descriptor) {}

  // A session on a freshly loaded model; `kind` is the primary device kind
  // the runs see (a GPU kind takes the step-graph and batched roads).
  void open(const Fixture& fx, DeviceKind kind = DEVICE_CPU, int32_t kv_type = 0) {
    // The base class loads on the CPU and opens the session with two threads.
    ModelTest::open(fx, kv_type);
    // A failed ASSERT in the base class leaves just that function, and the session or the model
    // may then be null. Without this return the next line would follow a null pointer.
    if (HasFatalFailure()) return;
    // The kind is changed in the loaded model alone. The weights stay on the CPU backend, so the
    // roads meant for a GPU can be tested on a machine without one.
    moonshine().store.backends.primary_kind = kind;
  }

  MoonshineModel& moonshine() { return *static_cast<MoonshineModel*>(model_); }
  MoonshineSession& session() { return *static_cast<MoonshineSession*>(session_); }

  orlay_status batch(const std::vector<const std::vector<float>*>& inputs) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto* in : inputs) {
      // A null entry stands for an empty utterance and is passed on as a null pointer with a count
      // of 0, in its own slot, so results and inputs keep the same index.
      ptrs.push_back(in != nullptr ? in->data() : nullptr);
      counts.push_back(in != nullptr ? static_cast<int32_t>(in->size()) : 0);
    }
    // The descriptor is called directly here, so the results of an earlier batch are dropped first
    // and cannot be counted among the new ones.
    session_->batch_results.clear();
    orlay_run_params p;
    orlay_run_params_init(&p);
    return descriptor.run_batch(session_, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
  }
};

// ---------------------------------------------------------------- sizing rules

TEST(MoonshineSizing, EncoderLengthRotaryPaddingAndWindow) {
  struct Len {
    std::vector<int32_t> k, s;
    int32_t n, want;
  };
  // Each layer gives (n - k) / s + 1 frames, rounded down, or none when n is below k. So 16
  // samples go 7, 3, 1, while 15 go 6, 2 and then fall short of the last kernel. 160000 samples
  // through the wide stem go 2499, 831, 415. A stride of 0 or a list of two entries gives 0
  // instead of a division or a read past the end.
  for (const Len& c : {Len{{4, 3, 3}, {2, 2, 2}, 100, 11}, Len{{4, 3, 3}, {2, 2, 2}, 3, 0},
                       Len{{4, 3, 3}, {2, 2, 2}, 16, 1}, Len{{4, 3, 3}, {2, 2, 2}, 15, 0},
                       Len{{127, 7, 3}, {64, 3, 2}, 160000, 415}, Len{{4, 3, 3}, {2, 0, 2}, 100, 0},
                       Len{{4, 3}, {2, 2}, 100, 0}, Len{{4, 3, 3}, {2, 2, 2}, 0, 0}}) {
    EXPECT_EQ(encoder_length(c.k, c.s, c.n), c.want) << c.n;
  }
  // 100 samples through k [4, 3, 3], s [2, 2, 2]: 49, then 24, then 11.
  EXPECT_EQ(encoder_length({4, 1, 1}, {2, 1, 1}, 100), 49);
  // With a kernel and a stride of 1 a layer passes its input length on, so these calls show the
  // length after the first and the second layer.
  EXPECT_EQ(encoder_length({4, 3, 1}, {2, 2, 1}, 100), 24);

  struct Rot {
    int32_t hd;
    float f;
    int32_t want;
  };
  // The product is cut to an integer and then to the even number below, as rotation works on
  // pairs: 64 x 0.9 = 57.6 becomes 57 and then 56, where rounding to the nearest would give 58. A
  // head of one dimension has no pair and gets 0.
  for (const Rot& c : {Rot{36, 0.9f, 32}, Rot{64, 0.9f, 56}, Rot{12, 0.9f, 10}, Rot{64, 1.0f, 64}, Rot{52, 0.9f, 46},
                       Rot{1, 0.9f, 0}}) {
    EXPECT_EQ(rotary_dims(c.hd, c.f), c.want) << c.hd;
  }
  struct Pad {
    int32_t hd, m, want;
  };
  // The size goes up to the next multiple, so 36 becomes 48 with 16, and 48 stays. A multiple of 0
  // or below means no padding.
  for (const Pad& c : {Pad{36, 16, 48}, Pad{36, 0, 36}, Pad{48, 16, 48}, Pad{12, 8, 16}, Pad{36, -4, 36}}) {
    EXPECT_EQ(padded_head_dim(c.hd, c.m), c.want) << c.hd << " " << c.m;
  }
  struct Win {
    int32_t max_pos, want;
  };
  // The window doubles from its start until it covers the positions: 448 needs 512, 65 needs 128,
  // and 10 still gets the starting 64.
  for (const Win& c : {Win{448, 512}, Win{64, 64}, Win{10, 64}, Win{65, 128}, Win{512, 512}}) {
    EXPECT_EQ(doubled_window(c.max_pos, kSelfWindowStart, INT32_MAX), c.want) << c.max_pos;
  }
}

// ---------------------------------------------------------------- model file

TEST_F(MoonshineTest, MutatedFilesLoadOrAreRefusedWithTheirLine) {
  // A case changes the file in two places: `fx` edits the fixture before the file is built, `keys`
  // edits the finished builder. The first keeps keys and tensors in step, the second can put them
  // at odds.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fx;
    std::function<void(GgufBuilder&)> keys;
    orlay_status status;
    const char* line;  // the one error line, or null
  };
  const Fixture base;
  const std::string V = std::to_string(base.vocab());
  // These strings are named because the cases keep bare pointers to their text, so they must live
  // as long as the table. The id used is the vocabulary size, 38, the first one outside the range.
  const std::string start_past = "moonshine: stt.moonshine.decoder_start_token_id (" + V + ") outside the vocabulary [0, " + V + ")";
  const std::string eos_past = "moonshine: stt.moonshine.eos_token_id (" + V + ") outside the vocabulary [0, " + V + ")";
  const std::string bos_past = "moonshine: stt.moonshine.bos_token_id (" + V + ") outside the vocabulary [0, " + V + ")";
  const auto past = static_cast<uint32_t>(base.vocab());
  // The stem's middle width is free (17 loads) while the last one must equal d_model, 48. The
  // default strides make 16000 / 24, about 667 frames a second, under the limit of 1000 that unit
  // strides break.
  std::vector<Case> cases = {
      {"the fixture (INT32 stem arrays)", {}, {}, ORLAY_OK, nullptr},
      {"INT32 encoder layers", {},
       [](GgufBuilder& b) { b.remove("stt.moonshine.encoder.n_layers").i32("stt.moonshine.encoder.n_layers", 2); },
       ORLAY_ERR_GGUF_LOAD, "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
      {"channels [48, 17, 48]", [](Fixture& f) { f.channels = {48, 17, 48}; }, {}, ORLAY_OK, nullptr},
      {"channels [48, 48, 32]", [](Fixture& f) { f.channels = {48, 48, 32}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "moonshine: conv stem channels [48, 48, 32] disagree with enc_d_model=48"},
      {"rotary factor 1.0", [](Fixture& f) { f.partial_rotary_factor = 1.0f; }, {}, ORLAY_OK, nullptr},
      {"rotary factor 0", [](Fixture& f) { f.partial_rotary_factor = 0.0f; }, {}, ORLAY_ERR_GGUF_LOAD,
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"stride 0", [](Fixture& f) { f.strides = {4, 0, 2}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "moonshine: conv stem kernel sizes [7, 5, 3] and strides [4, 0, 2] must be at least 1"},
      {"kernel 0", [](Fixture& f) { f.kernels = {7, 0, 3}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "moonshine: conv stem kernel sizes [7, 0, 3] and strides [4, 3, 2] must be at least 1"},
      {"empty kernel list", [](Fixture& f) { f.keys_only = true; },
       [](GgufBuilder& b) {
         // The old key is removed before one of the same name is added with another type or
         // content. The fixture's own list still has its three entries, so the empty key is the
         // one thing wrong.
         b.remove("stt.moonshine.conv_stem.kernel_sizes").empty_array("stt.moonshine.conv_stem.kernel_sizes",
                                                                      GGUF_TYPE_INT32);
       },
       ORLAY_ERR_GGUF_LOAD, "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=0, strides=3)"},
      {"float strides", {},
       [](GgufBuilder& b) {
         // The values are the right ones and just the element type differs; the 6 in the expected
         // line is GGUF's number for FLOAT32.
         b.remove("stt.moonshine.conv_stem.strides").f32_array("stt.moonshine.conv_stem.strides", {4, 3, 2});
       },
       ORLAY_ERR_GGUF_LOAD, "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 6)"},
      {"strides missing", {}, [](GgufBuilder& b) { b.remove("stt.moonshine.conv_stem.strides"); },
       ORLAY_ERR_GGUF_LOAD, "moonshine: missing required KV stt.moonshine.conv_stem.strides"},
      {"strides not an array", {},
       [](GgufBuilder& b) { b.remove("stt.moonshine.conv_stem.strides").u32("stt.moonshine.conv_stem.strides", 4); },
       ORLAY_ERR_GGUF_LOAD, "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"head padding as INT32", {},
       [](GgufBuilder& b) { b.i32("stt.moonshine.pad_head_dim_to_multiple_of", 16); }, ORLAY_ERR_GGUF_LOAD,
       "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
      {"rotary factor as UINT32", {}, [](GgufBuilder& b) {
         // The value 1 would be a valid factor, so the type alone can be the cause of the refusal.
         b.remove("stt.moonshine.partial_rotary_factor").u32("stt.moonshine.partial_rotary_factor", 1);
       },
       ORLAY_ERR_GGUF_LOAD, "moonshine: KV stt.moonshine.partial_rotary_factor has wrong type"},
      {"start id past the vocabulary", {},
       [past](GgufBuilder& b) { b.u32("stt.moonshine.decoder_start_token_id", past); }, ORLAY_ERR_GGUF_LOAD,
       start_past.c_str()},
      {"end id past the vocabulary", {}, [past](GgufBuilder& b) { b.u32("stt.moonshine.eos_token_id", past); },
       ORLAY_ERR_GGUF_LOAD, eos_past.c_str()},
      {"begin id past the vocabulary", {}, [past](GgufBuilder& b) { b.u32("stt.moonshine.bos_token_id", past); },
       ORLAY_ERR_GGUF_LOAD, bos_past.c_str()},
      {"encoder activation relu", {}, [](GgufBuilder& b) { b.str("stt.moonshine.encoder.activation", "relu"); },
       ORLAY_ERR_GGUF_LOAD, "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"mel front end", {}, [](GgufBuilder& b) { b.str("stt.frontend.type", "mel"); }, ORLAY_ERR_GGUF_LOAD,
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"untied head", {}, [](GgufBuilder& b) { b.boolean("stt.moonshine.decoder.tie_word_embeddings", false); },
       ORLAY_ERR_GGUF_LOAD,
       "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)"},
      {"two groups", {}, [](GgufBuilder& b) { b.u32("stt.moonshine.conv_stem.groupnorm_num_groups", 2); },
       ORLAY_ERR_GGUF_LOAD, "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"unit strides", [](Fixture& f) { f.strides = {1, 1, 1}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "moonshine: encoder frames per second (16000 / stride product) (16000) exceeds the engine's limit of 1000"},
      {"halved key projection", [](Fixture& f) { f.shape_override["enc.blocks.0.attn.k.weight"] = {48, 24}; }, {},
       ORLAY_ERR_GGUF_LOAD, "moonshine: tensor \"enc.blocks.0.attn.k.weight\" shape mismatch: expected ne[1]=48, got 24"},
  };
  // The list has to outlive the loop over the cases: the names, the lines and the captured
  // references all point into it.
  const auto epsilons = orlay_testing::hostile_epsilons("moonshine", {"stt.moonshine.conv_stem.groupnorm_eps"});
  for (const auto& e : epsilons) {
    cases.push_back({e.name.c_str(), {}, [&e](GgufBuilder& b) { b.f32(e.key, e.value); }, ORLAY_ERR_GGUF_LOAD,
                     e.line.c_str()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    if (c.fx) c.fx(fx);
    // Earlier cases have logged too, and the line count below must cover this load alone.
    captured_log_lines().clear();
    EXPECT_EQ(load(fx, c.keys), c.status) << all_lines();
    if (c.line != nullptr) {
      // A refusal has to give one line, so a file that is wrong in one way does not set off a row
      // of further errors.
      ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
      EXPECT_EQ(captured_log_lines()[0], c.line);
    } else if (c.status == ORLAY_OK) {
      EXPECT_EQ(std::string(model_->descriptor->name), "moonshine");
    }
  }
}

// Stem lists stored as UINT32 arrays load as INT32 ones do (the builder
// writes INT32: the file's metadata is rewritten through ggml's GGUF writer
// in front of its unchanged tensor data).
TEST_F(MoonshineTest, Uint32StemListsLoad) {
  const Fixture fx;
  const auto path = dir_.file("i32.gguf");
  ASSERT_TRUE(fx.write(path));
  // The flags ask for the metadata without the tensor data, and no ggml context is wanted.
  gguf_context* g = gguf_init_from_file(path.c_str(), {true, nullptr});
  ASSERT_NE(g, nullptr);
  // This is where the data begins in the file as written, which is the place to cut it below. The
  // rewritten metadata may have another length.
  const size_t data_offset = gguf_get_data_offset(g);
  const uint32_t strides[3] = {4, 3, 2};
  // Setting a key that exists replaces it, so the list is in the file once, now as UINT32.
  gguf_set_arr_data(g, "stt.moonshine.conv_stem.strides", GGUF_TYPE_UINT32, strides, 3);
  // The size includes the padding up to the data section, so the tensor data can follow directly.
  // The offsets of the tensors count from the start of that section and stay valid whatever the
  // length of the metadata.
  std::vector<uint8_t> bytes(gguf_get_meta_size(g));
  gguf_get_meta_data(g, bytes.data());
  gguf_free(g);
  const std::vector<uint8_t> original = orlay_testing::read_file(path);
  bytes.insert(bytes.end(), original.begin() + static_cast<std::ptrdiff_t>(data_offset), original.end());
  const auto u32_path = dir_.file("u32.gguf");
  ASSERT_TRUE(orlay_testing::write_file(u32_path, bytes));
  ASSERT_EQ(orlay_testing::load_on_cpu(u32_path, &model_), ORLAY_OK) << all_lines();
  // The hyperparameters hold INT32, so the stored type must not show after loading; the untouched
  // kernel list, still INT32, is checked next to it.
  EXPECT_EQ(moonshine().hparams.conv_strides, (std::vector<int32_t>{4, 3, 2}));
  EXPECT_EQ(moonshine().hparams.conv_kernel_sizes, fx.kernels);
}

TEST_F(MoonshineTest, DefaultsAndCapabilitiesFromTheFile) {
  Fixture fx;
  fx.max_positions = 448;
  // With the key gone the factor has to come from the loader's default, and so do the head padding
  // and the group norm settings, which the fixture does not write.
  ASSERT_EQ(load(fx, [](GgufBuilder& b) { b.remove("stt.moonshine.partial_rotary_factor"); }), ORLAY_OK)
      << all_lines();
  const MoonshineHparams& hp = moonshine().hparams;
  EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
  EXPECT_EQ(hp.enc_n_kv_heads, fx.enc_heads);
  EXPECT_EQ(hp.dec_n_kv_heads, fx.dec_heads);
  EXPECT_EQ(hp.pad_head_dim_to_multiple_of, 0);
  EXPECT_EQ(hp.groupnorm_num_groups, 1);
  EXPECT_FLOAT_EQ(hp.groupnorm_eps, 1e-5f);
  // The audio limit follows from the positions at 250 ms each: 448 positions give 112000 ms.
  EXPECT_EQ(model_->caps.max_audio_ms, 448 * 250);
  EXPECT_EQ(model_->caps.sample_rate, 16000);
  EXPECT_EQ(model_->variant, "moonshine-test");

  // A whisper model's session is not moonshine's to open.
  orlay_model other;
  // Nothing but the descriptor is set in this model, so the call must refuse on that alone and
  // leave the session pointer null.
  other.descriptor = &whisper::descriptor;
  orlay_session_params sp;
  orlay_session_params_init(&sp);
  orlay_session* s = nullptr;
  EXPECT_EQ(init_context(&other, sp, &s), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// ---------------------------------------------------------------- graphs

// The decoder over three tokens at once (causal mask) against three
// one-token passes writing the cache: the last token's log-probabilities
// agree, on the flash and the plain attention paths, with and without head
// padding.
TEST_F(MoonshineTest, CachedPassesMatchOneBlockPass) {
  for (const int32_t pad : {0, 16}) {
    for (const bool flash : {true, false}) {
      SCOPED_TRACE(std::to_string(pad) + (flash ? " flash" : " plain"));
      Fixture fx;
      fx.pad_head_dim = pad;
      open(fx);
      const std::vector<float> audio = test_audio(6000, 2);
      // The run is needed for what it leaves in the session, the cache with the audio's
      // cross-attention entries and T_enc. Its text does not matter, so an early stop is accepted.
      const orlay_status st = run(audio);
      ASSERT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
      MoonshineSession& s = session();
      const MoonshineModel& m = moonshine();
      const std::vector<int32_t> tokens = {fx.start(), fx.id_of("a"), fx.id_of("\xE2\x96\x81" "two")};
      // Runs n tokens whose first position is n_past and returns the scores of the last one,
      // leaving their keys and values in the cache. The checks inside are EXPECTs because an
      // ASSERT cannot leave a function that returns a value.
      const auto pass = [&](int32_t n, int32_t n_past, const int32_t* ids) {
        EXPECT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
        const MoonshineDecoderGraph g =
            build_decoder_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, n, n_past, s.T_enc, false, flash);
        EXPECT_NE(g.graph, nullptr);
        SessionGraph sg(s, m.store.backends.backends, "test");
        sg.adopt(g.graph);
        EXPECT_EQ(sg.alloc("test"), ORLAY_OK);
        std::vector<int32_t> pos(static_cast<size_t>(n));
        // Positions are counted from the start of the text, so a one-token pass at n_past 2 has
        // position 2 and not 0.
        for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
        ggml_backend_tensor_set(g.token_ids, ids, 0, static_cast<size_t>(n) * sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        // A one-token pass may look at all that is before it, and its graph has no mask tensor to
        // write to.
        if (n > 1) {
          const int32_t n_kv = n_past + n;
          std::vector<float> mask(static_cast<size_t>(n_kv * n), 0.0f);
          for (int32_t q = 0; q < n; ++q) {
            // Token q sees the cache up to its own position. For three tokens at n_past 0 the rows
            // are open for 1, 2 and 3 entries, and -1e9 takes the others out of the softmax.
            for (int32_t k = 0; k < n_kv; ++k) mask[static_cast<size_t>(q * n_kv + k)] = k <= n_past + q ? 0.0f : -1e9f;
          }
          ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        EXPECT_EQ(sg.compute(2), ORLAY_OK);
        std::vector<float> all(static_cast<size_t>(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, all.data(), 0, all.size() * sizeof(float));
        // The scores of the last token are the tail of the tensor, one vocabulary long, whether it
        // holds one row or n.
        return std::vector<float>(all.end() - fx.vocab(), all.end());
      };
      const std::vector<float> block = pass(3, 0, tokens.data());
      std::vector<float> last;
      // The passes have to run in order, as each reads the rows that the earlier ones wrote. They
      // overwrite what the block pass left at positions 0 to 2, so the comparison does not lean on
      // its rows.
      for (int32_t i = 0; i < 3; ++i) last = pass(1, i, tokens.data() + i);
      ASSERT_EQ(block.size(), last.size());
      float worst = 0.0f;
      for (size_t i = 0; i < block.size(); ++i) worst = std::max(worst, std::fabs(block[i] - last[i]));
      EXPECT_LT(worst, 1e-4f);
      // A different history gives different probabilities (the cache is read).
      const int32_t other[3] = {fx.start(), fx.id_of("z"), tokens[2]};
      // Position 1 is written again with "z" while position 0 keeps the start token. The next pass
      // then has the same token and position as before, so a change in its scores can come from
      // the cache alone.
      pass(1, 1, other + 1);
      const std::vector<float> moved = pass(1, 2, other + 2);
      float diff = 0.0f;
      for (size_t i = 0; i < moved.size(); ++i) diff = std::max(diff, std::fabs(moved[i] - last[i]));
      EXPECT_GT(diff, 1e-3f);
    }
  }
}

// Padding the heads to 16 is for the kernels only: the encoder output and the
// text are the plain model's, on the CPU road, the step-graph road and the
// batched road.
TEST_F(MoonshineTest, PaddedHeadsGiveThePlainResults) {
  const std::vector<float> a = test_audio(9000, 1);
  const std::vector<float> b = test_audio(16000, 4);
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind);
    std::vector<float> enc[2];
    std::string text[2];
    std::vector<std::string> batched[2];
    // The heads are 48 / 4 = 12 wide, so a multiple of 16 really pads them; pad / 16 is then 0 or
    // 1 and picks the slot for the results.
    for (const int32_t pad : {0, 16}) {
      Fixture fx;
      fx.pad_head_dim = pad;
      open(fx, kind);
      const orlay_status st = run(a);
      ASSERT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
      // Text and encoder output are copied before the batch, which runs on the same session.
      enc[pad / 16] = session().enc_out;
      text[pad / 16] = session_->text;
      ASSERT_EQ(batch({&a, &b}), ORLAY_OK) << all_lines();
      for (const BatchItemResult& r : session_->batch_results) batched[pad / 16].push_back(r.text);
    }
    ASSERT_EQ(enc[0].size(), enc[1].size());
    float worst = 0.0f;
    for (size_t i = 0; i < enc[0].size(); ++i) worst = std::max(worst, std::fabs(enc[0][i] - enc[1][i]));
    EXPECT_LT(worst, 1e-4f);
    // Two empty texts would be equal too, so there must be something to compare.
    EXPECT_FALSE(text[0].empty());
    EXPECT_EQ(text[0], text[1]);
    EXPECT_EQ(batched[0], batched[1]);
  }
}

// The three decoder roads over four steps of two utterances of different
// lengths: the rebuilt one-token pass, the reused step graph and the batched
// step graph (computed again and again as the batched loop does) give the
// same raw logits, with plain and padded heads.
TEST_F(MoonshineTest, StepGraphsMatchTheDecoderPass) {
  for (const int32_t pad : {0, 16}) {
    SCOPED_TRACE(pad);
    Fixture fx;
    fx.pad_head_dim = pad;
    open(fx);
    MoonshineSession& s = session();
    const MoonshineModel& m = moonshine();
    const MoonshineHparams& hp = m.hparams;
    std::vector<float> enc[2];
    int32_t T[2] = {0, 0};
    for (int u = 0; u < 2; ++u) {
      // The run serves to get the encoder output and its length: 7000 samples give 290 frames and
      // 16000 give 665.
      run(test_audio(u == 0 ? 7000 : 16000, static_cast<uint32_t>(u + 1)));
      enc[u] = s.enc_out;
      T[u] = s.T_enc;
    }
    const int32_t tokens[4] = {fx.start(), fx.id_of("a"), fx.id_of("\xE2\x96\x81" "two"), fx.id_of("z")};
    // The inputs are written through a callback because their tensors have no memory until the
    // graph is allocated, and they must be filled before it is computed.
    const auto compute = [&](ggml_cgraph* graph, const std::function<void()>& inputs) {
      SessionGraph sg(s, m.store.backends.backends, "test");
      sg.adopt(graph);
      if (sg.alloc("test") != ORLAY_OK) return false;
      inputs();
      return sg.compute(2) == ORLAY_OK;
    };
    const auto logits_of = [&](ggml_tensor* t, size_t count) {
      std::vector<float> v(count);
      ggml_backend_tensor_get(t, v.data(), 0, count * sizeof(float));
      return v;
    };
    // Fills the cache's cross-attention entries from an encoder output held in host memory. An
    // ASSERT that fails in here leaves the lambda, not the test.
    const auto write_cross = [&](const MoonshineDecoderGraph& g, const std::vector<float>& host) {
      ASSERT_NE(g.graph, nullptr);
      ASSERT_TRUE(compute(g.graph, [&] {
        ggml_backend_tensor_set(g.encoder_out, host.data(), 0, host.size() * sizeof(float));
      }));
    };
    const size_t V = static_cast<size_t>(fx.vocab());
    // Road 1: a one-token pass per step. Road 2: the reused step graph.
    std::vector<float> pass[2][4], step[2][4];
    for (int u = 0; u < 2; ++u) {
      for (int road = 0; road < 2; ++road) {
        // Each road starts from a new cache, so the second cannot pass by reading rows that the
        // first has written.
        kv_cache_free(s.kv);
        ASSERT_TRUE(moonshine::kv_cache_init(s.kv, m.store.backends.primary, 64, T[u], hp.dec_d_model,
                                             hp.dec_n_layers, 0));
        ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
        write_cross(build_cross_kv_graph(s.compute_ctx, m.weights, hp, s.kv, T[u]), enc[u]);
        if (road == 0) {
          for (int32_t p = 0; p < 4; ++p) {
            // The one-token graph depends on its position, so it is built anew in a fresh context
            // for every step, unlike the step graph below.
            ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
            const MoonshineDecoderGraph g =
                build_decoder_kv_graph(s.compute_ctx, m.weights, hp, s.kv, 1, p, T[u], true, true);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_TRUE(compute(g.graph, [&] {
              ggml_backend_tensor_set(g.token_ids, &tokens[p], 0, sizeof(int32_t));
              ggml_backend_tensor_set(g.pos_ids, &p, 0, sizeof p);
            }));
            pass[u][p] = logits_of(g.logits_raw, V);
          }
          continue;
        }
        ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
        const MoonshineStepGraph g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, 64, T[u], true);
        ASSERT_NE(g.graph, nullptr);
        // The step graph ends in an argmax and has no field for the scores; they are the tensor
        // the argmax reads.
        ggml_tensor* logits = g.argmax->src[0];
        // This has to come before the allocation. A tensor not marked as output may have its
        // memory reused by a later node, and the values read back would be something else.
        ggml_set_output(logits);
        SessionGraph sg(s, m.store.backends.backends, "test");
        sg.adopt(g.graph);
        ASSERT_EQ(sg.alloc("test"), ORLAY_OK);
        // The step graph has a fixed window of 64 cells, so cells not yet written must be masked
        // out. Step p opens cell p and leaves the earlier ones open: after step 2 the cells 0 to 2
        // are visible.
        std::vector<ggml_fp16_t> mask(64, ggml_fp32_to_fp16(-INFINITY));
        for (int32_t p = 0; p < 4; ++p) {
          // The cell to write is an input of the graph, which is why one graph can serve all the
          // steps.
          const int64_t row = p;
          mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
          ggml_backend_tensor_set(g.token_id, &tokens[p], 0, sizeof(int32_t));
          ggml_backend_tensor_set(g.pos_id, &p, 0, sizeof p);
          ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
          ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
          ASSERT_EQ(sg.compute(2), ORLAY_OK);
          step[u][p] = logits_of(logits, V);
        }
      }
    }
    // Road 3: both utterances in one batched step graph, built once.
    const int32_t T_max = std::max(T[0], T[1]);
    kv_cache_free(s.kv);
    // The cache is made for two sequences and for the longer utterance, 665 frames, so the shorter
    // one has unused frames in its slot.
    ASSERT_TRUE(moonshine::kv_cache_init_batched(s.kv, m.store.backends.primary, 64, T_max, hp.dec_d_model,
                                                 hp.dec_n_layers, 2, 0));
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
    std::vector<float> packed(static_cast<size_t>(hp.dec_d_model) * T_max * 2, 0.0f);
    std::copy(enc[0].begin(), enc[0].end(), packed.begin());
    // The second utterance starts after a full slot of T_max frames, at 48 x 665 = 31920 floats,
    // and not where the first one ends. The rest of the first slot stays zero.
    std::copy(enc[1].begin(), enc[1].end(), packed.begin() + static_cast<std::ptrdiff_t>(hp.dec_d_model) * T_max);
    write_cross(build_cross_kv_graph_batched(s.compute_ctx, m.weights, hp, s.kv, T_max, 2), packed);
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
    const MoonshineStepGraph g = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv, 64, T_max, 2, true);
    ASSERT_NE(g.graph, nullptr);
    ggml_tensor* logits = g.argmax->src[0];
    ggml_set_output(logits);
    SessionGraph sg(s, m.store.backends.backends, "test");
    sg.adopt(g.graph);
    ASSERT_EQ(sg.alloc("test"), ORLAY_OK);
    // The zero frames of a shorter utterance would still take a share of the attention, so each
    // slot opens its own frames and no more: 0 to 289 in the first, and all 665 in the second,
    // from entry 665 on.
    std::vector<ggml_fp16_t> cross(2 * static_cast<size_t>(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (int u = 0; u < 2; ++u) {
      for (int32_t k = 0; k < T[u]; ++k) cross[static_cast<size_t>(u * T_max + k)] = ggml_fp32_to_fp16(0.0f);
    }
    // This mask is written once, before the loop, and has to hold through all four computations,
    // whereas the self mask changes with each step.
    ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
    std::vector<ggml_fp16_t> self(128, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t p = 0; p < 4; ++p) {
      const int32_t ids[2] = {tokens[p], tokens[p]};
      const int32_t pos[2] = {p, p};
      const int64_t rows[2] = {p, p};
      // The two windows of 64 lie one after the other, so cell p of the second slot is entry 64 +
      // p.
      self[static_cast<size_t>(p)] = self[static_cast<size_t>(64 + p)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, ids, 0, sizeof ids);
      ggml_backend_tensor_set(g.pos_id, pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, rows, 0, sizeof rows);
      ggml_backend_tensor_set(g.mask, self.data(), 0, self.size() * sizeof(ggml_fp16_t));
      ASSERT_EQ(sg.compute(2), ORLAY_OK);
      // The scores come out as one vocabulary per slot, so utterance u starts at u * V.
      const std::vector<float> both = logits_of(logits, 2 * V);
      for (int u = 0; u < 2; ++u) {
        SCOPED_TRACE("utterance " + std::to_string(u) + " step " + std::to_string(p));
        const std::vector<float> batched(both.begin() + static_cast<std::ptrdiff_t>(u * V),
                                         both.begin() + static_cast<std::ptrdiff_t>((u + 1) * V));
        float d_step = 0.0f, d_batch = 0.0f;
        for (size_t i = 0; i < V; ++i) {
          // The one-token passes are the measure for both other roads, so a failure tells which of
          // the two has drifted.
          d_step = std::max(d_step, std::fabs(step[u][p][i] - pass[u][p][i]));
          d_batch = std::max(d_batch, std::fabs(batched[i] - pass[u][p][i]));
        }
        EXPECT_LT(d_step, 1e-3f);
        EXPECT_LT(d_batch, 1e-3f);
      }
    }
    // The two utterances' logits differ: each slot reads its own frames.
    float apart = 0.0f;
    // Both utterances were fed the same tokens, so the difference can come from the audio alone.
    // Without it, slots that read each other's frames could go unnoticed.
    for (size_t i = 0; i < V; ++i) apart = std::max(apart, std::fabs(pass[0][3][i] - pass[1][3][i]));
    EXPECT_GT(apart, 1e-2f);
  }
}

// ---------------------------------------------------------------- runs

TEST_F(MoonshineTest, ChainRunsEndOnTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    bool loop;
    int32_t max_positions;
    orlay_status status;
    const char* text;
    const char* warning;  // the one warning line, or null
  };
  // With a chain of a and b the last row scores best on itself, so b goes on without end. At 448
  // positions the repeat is noticed first and the text is cut back to "ab". At 8 positions the cap
  // comes first and one a and seven b are kept.
  const Case cases[] = {
      {"ends", {"a", "b", "</s>"}, false, 64, ORLAY_OK, "ab", nullptr},
      {"loops", {"a", "b"}, true, 448, ORLAY_ERR_OUTPUT_REPETITION, "ab",
       "moonshine run: output began repeating a 1-token block; decode stopped with the repeats dropped (2 tokens "
       "kept). The transcript may be incomplete."},
      {"meets the cap", {"a", "b"}, true, 8, ORLAY_ERR_OUTPUT_TRUNCATED, "abbbbbbb",
       "moonshine run: output truncated at 8 tokens \xE2\x80\x94 decode reached the position cap (8) before "
       "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
       "orlay_capabilities.max_audio_ms."},
      {"ends at once", {"</s>"}, false, 64, ORLAY_OK, "", nullptr},
  };
  for (const Case& c : cases) {
    for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
      SCOPED_TRACE(std::string(c.name) + (kind == DEVICE_CPU ? " cpu" : " step graph"));
      Fixture fx;
      fx.chain = c.chain;
      fx.loop = c.loop;
      fx.max_positions = c.max_positions;
      open(fx, kind);
      captured_log_lines().clear();
      // The clips differ in pitch and in length, 9000 and 17000 samples, and must give one and the
      // same text, since a scripted decoder does not listen to the audio.
      for (const uint32_t seed : {1u, 9u}) {
        ASSERT_EQ(run(test_audio(8000 + 1000 * static_cast<int32_t>(seed), seed)), c.status) << all_lines();
        EXPECT_EQ(session_->text, c.text);
        EXPECT_EQ(session_->raw_text, c.text);
        // In a single run an empty text is no result and has no segment; the batched road below
        // differs in this.
        EXPECT_EQ(session_->has_result, c.text[0] != '\0' ? 1 : 0);
        EXPECT_EQ(session_->segments.size(), c.text[0] != '\0' ? 1u : 0u);
        EXPECT_EQ(session_->truncated, c.status != ORLAY_OK ? 1 : 0);
        EXPECT_EQ(session_->repeated, c.status == ORLAY_ERR_OUTPUT_REPETITION ? 1 : 0);
      }
      std::vector<std::string> warnings;
      for (const std::string& l : captured_log_lines()) {
        // The colon keeps the lines of the batched road, which begin with "moonshine run_batch:",
        // out of this list.
        if (l.rfind("moonshine run:", 0) == 0) warnings.push_back(l);
      }
      if (c.warning != nullptr) {
        // One warning for each of the two seeds.
        ASSERT_EQ(warnings.size(), 2u) << all_lines();
        EXPECT_EQ(warnings[0], c.warning);
      } else {
        EXPECT_TRUE(warnings.empty()) << all_lines();
      }
      // Device kind CPU is done at this point; the checks below are for the batched road, which
      // needs a GPU kind.
      if (kind == DEVICE_CPU) continue;
      // Two utterances on the batched road: each item as the single run, and
      // one warning counting the items that stopped without the end token.
      const std::vector<float> a = test_audio(6000, 2), b = test_audio(12000, 3);
      captured_log_lines().clear();
      ASSERT_EQ(batch({&a, &b}), ORLAY_OK) << all_lines();
      ASSERT_EQ(session_->batch_results.size(), 2u);
      for (const BatchItemResult& r : session_->batch_results) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.raw_text, c.text);
        // Every decoded item is a result, an empty one too.
        EXPECT_EQ(r.has_result, 1);
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
      }
      // A cache for two sequences is the sign that the batched road was taken and not one run
      // after the other.
      EXPECT_EQ(session().kv.n_seq, 2);
      const std::string counted = "moonshine run_batch: 2 of 2 utterances truncated \xE2\x80\x94 decode reached the "
                                  "position cap (" + std::to_string(c.max_positions) + ") or began repeating before "
                                  "end-of-stream; those transcripts may be incomplete. This model is intended for "
                                  "short utterances. See orlay_capabilities.max_audio_ms.";
      // The check works both ways: the counting line must be there when the items stopped early
      // and must be missing when they ended on the end token.
      EXPECT_EQ(orlay_testing::logged(counted), c.status != ORLAY_OK) << all_lines();
    }
  }
}

// Audio too short for the stem to make one encoder frame is the caller's
// fault, not the model's: "input audio too short" through the C interface, with
// one line and no result. The stem [7, 5, 3] over strides [4, 3, 2] needs 47
// samples.
TEST_F(MoonshineTest, AudioShorterThanOneEncoderFrameIsTooShort) {
  Fixture fx;
  open(fx);
  orlay_run_params p;
  orlay_run_params_init(&p);
  // The lengths fail at different layers: 1 and 2 are below the first kernel, 22 gives 4 frames
  // for a kernel of 5, 23 gives 5 and then 1 for a kernel of 3, and 46 gives 10 and then 2.
  for (const int n : {1, 2, 22, 23, 46}) {
    SCOPED_TRACE(n);
    const std::vector<float> audio = test_audio(n, 1);
    captured_log_lines().clear();
    // This goes through the C interface, while the test case's own run() calls the descriptor
    // directly.
    EXPECT_EQ(orlay_run(session_, audio.data(), n, &p), ORLAY_ERR_AUDIO_TOO_SHORT);
    ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
    EXPECT_EQ(captured_log_lines()[0],
              "moonshine encoder: input too short (n_samples=" + std::to_string(n) + " produces T_enc<=0)");
    EXPECT_EQ(session_->has_result, 0);
  }
  // The first length that works: 47 samples give 11, then 3, then 1 frame.
  const std::vector<float> audio = test_audio(47, 1);
  const orlay_status st = orlay_run(session_, audio.data(), 47, &p);
  EXPECT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
}

// A rotary factor that turns no dimension of a head (12 x 0.1 = 1.2, even 0)
// rotates nothing: the positions are in no graph and never written, and the
// runs work through the C interface on every road, the batched one too.
TEST_F(MoonshineTest, RotationOverNoDimensionsRuns) {
  // Makes sure that the factor still means no rotation for 12-wide heads; otherwise the rest would
  // test ordinary rotation.
  ASSERT_EQ(rotary_dims(12, 0.1f), 0);
  // Two models are used: the scripted one has a known text, and the random one has a text that
  // depends on the audio.
  Fixture chain;
  chain.partial_rotary_factor = 0.1f;
  chain.chain = {"a", "b", "</s>"};
  Fixture random;
  random.partial_rotary_factor = 0.1f;
  const std::vector<float> a = test_audio(7000, 1), b = test_audio(12000, 2);
  orlay_run_params p;
  orlay_run_params_init(&p);
  std::vector<std::string> cpu_texts;
  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind == DEVICE_CPU ? "cpu" : "step graph");
    open(chain, kind);
    ASSERT_EQ(orlay_run(session_, a.data(), static_cast<int>(a.size()), &p), ORLAY_OK) << all_lines();
    EXPECT_STREQ(orlay_result_text(session_), "ab");
    open(random, kind);
    std::vector<std::string> texts;
    for (const auto* in : {&a, &b}) {
      const orlay_status st = orlay_run(session_, in->data(), static_cast<int>(in->size()), &p);
      ASSERT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION)
          << st << all_lines();
      // The text is copied into a string of the test's own before the next run on the same
      // session.
      texts.emplace_back(orlay_result_text(session_));
    }
    if (kind == DEVICE_CPU) {
      // The CPU kind comes first in the loop, and its texts are what the other roads are compared
      // with.
      cpu_texts = texts;
      continue;
    }
    EXPECT_EQ(texts, cpu_texts);
    ASSERT_EQ(batch({&a, &b}), ORLAY_OK) << all_lines();
    ASSERT_EQ(session_->batch_results.size(), 2u);
    EXPECT_EQ(session().kv.n_seq, 2);  // the batched road ran
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(session_->batch_results[i].text, cpu_texts[i]) << i;
  }
}

TEST_F(MoonshineTest, RefusedRunsBuildNoResult) {
  Fixture fx;
  // Chosen for round numbers: the first kernel needs 4 samples, so 3 are too few, and the strides
  // multiply to 16 samples a frame.
  fx.kernels = {4, 3, 3};
  fx.strides = {4, 2, 2};
  open(fx);
  const std::vector<float> three(3, 0.1f);
  orlay_run_params p;
  orlay_run_params_init(&p);
  // A count of 0 and a null pointer are each refused on their own, even when the other argument is
  // good.
  EXPECT_EQ(descriptor.run(session_, three.data(), 0, p), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(descriptor.run(session_, nullptr, 3, p), ORLAY_ERR_INVALID_ARGUMENT);
  captured_log_lines().clear();
  EXPECT_EQ(run(three), ORLAY_ERR_AUDIO_TOO_SHORT);
  ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
  EXPECT_EQ(captured_log_lines()[0], "moonshine encoder: input too short (n_samples=3 produces T_enc<=0)");
  EXPECT_EQ(session_->has_result, 0);
  // The cache is still as the session was opened, so these refusals come before any of it is made.
  EXPECT_EQ(session().kv.ctx, nullptr);  // no graph, no cache
  // Past the engine's encoder frames: refused before any graph too.
  captured_log_lines().clear();
  // 131200 samples give 32800, then 16399, then 8199 frames, just past the limit of 8192.
  EXPECT_EQ(run(std::vector<float>(16 * 8200, 0.1f)), ORLAY_ERR_AUDIO_TOO_LONG);
  ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
  EXPECT_EQ(captured_log_lines()[0],
            "moonshine run: input too long \xE2\x80\x94 8199 encoder frames exceed the engine's limit of 8192");
  EXPECT_EQ(session().kv.ctx, nullptr);
  // An abort before the run, and one during it: 13, no result, and the
  // session runs again afterwards.
  session_->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run(test_audio(4000, 1)), ORLAY_ERR_ABORTED);
  EXPECT_EQ(session_->aborted, 1);
  int calls = 0;
  session_->abort_user_data = &calls;
  // The callback lets 40 calls pass and stops the run at the next one, so the abort falls in the
  // middle of the work and not before it.
  session_->abort_callback = [](void* user) { return ++*static_cast<int*>(user) > 40; };
  // The flag is set back by hand between the runs, so the next one does not start out as aborted.
  session_->aborted = 0;
  EXPECT_EQ(run(test_audio(4000, 1)), ORLAY_ERR_ABORTED);
  EXPECT_EQ(session_->has_result, 0);
  session_->abort_callback = nullptr;
  // The session must be usable after an abort: a further run has to come to one of its normal
  // ends.
  const orlay_status again = run(test_audio(4000, 1));
  EXPECT_TRUE(again == ORLAY_OK || again == ORLAY_ERR_OUTPUT_TRUNCATED || again == ORLAY_ERR_OUTPUT_REPETITION);
}

// The builders' refusals: a null graph and one line each.
TEST_F(MoonshineTest, BuildersRefuseWhatTheCacheCannotHold) {
  Fixture fx;
  fx.max_positions = 448;
  open(fx);
  // The run makes the cache that the builders are held against; its size is 448 positions, as the
  // next check makes sure.
  const orlay_status st = run(test_audio(6000, 1));
  ASSERT_TRUE(st == ORLAY_OK || st == ORLAY_ERR_OUTPUT_TRUNCATED || st == ORLAY_ERR_OUTPUT_REPETITION) << st;
  MoonshineSession& s = session();
  const MoonshineModel& m = moonshine();
  ASSERT_EQ(s.kv.n_ctx, 448);
  struct Case {
    const char* name;
    std::function<bool()> build;  // true when a graph came out
    std::string line;             // empty: any one line
  };
  // Each case breaks one rule. The decoder case asks for 3 tokens after 446, so 449 cells where
  // 448 exist, and the step case asks for a window of 512.
  const Case cases[] = {
      {"step window past the cache",
       [&] { return build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 512, s.T_enc, true).graph != nullptr; },
       "moonshine step: max_n_kv=512 exceeds kv_cache.n_ctx=448"},
      {"step without a window",
       [&] { return build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 0, s.T_enc, true).graph != nullptr; },
       "moonshine step: invalid arg (max_n_kv=0, T_enc=" + std::to_string(s.T_enc) + ")"},
      {"decoder past the cache",
       [&] {
         // Either number would fit by itself; it is their sum that has to be checked.
         return build_decoder_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 3, 446, s.T_enc, true, true).graph !=
                nullptr;
       },
       "moonshine decoder_kv: n_kv=449 exceeds n_ctx=448"},
      {"batched step without flash",
       [&] {
         return build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, 64, s.T_enc, 1, false).graph !=
                nullptr;
       },
       "moonshine step(batched): requires flash path"},
      {"encoder without samples",
       [&] { return build_encoder_graph(s.compute_ctx, m.weights, m.hparams, 0, true).graph != nullptr; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every builder gets a fresh context, so what an earlier case left behind cannot cause the
    // refusal.
    ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
    captured_log_lines().clear();
    EXPECT_FALSE(c.build());
    ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
    if (!c.line.empty()) {
      EXPECT_EQ(captured_log_lines()[0], c.line);
    }
  }
  // A one-token pass has no mask; three tokens at n_past 2 a [5, 3] one.
  ASSERT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
  // The same arguments within bounds are accepted, which shows that the refusals above are not the
  // builder's answer to everything.
  EXPECT_EQ(build_decoder_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 1, 2, s.T_enc, true, true).causal_mask,
            nullptr);
  const MoonshineDecoderGraph g =
      build_decoder_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, 3, 2, s.T_enc, true, true);
  ASSERT_NE(g.causal_mask, nullptr);
  // The mask is as wide as the cache up to the new tokens, 2 + 3 = 5, and has one row for each of
  // the 3 tokens.
  EXPECT_EQ(g.causal_mask->ne[0], 5);
  EXPECT_EQ(g.causal_mask->ne[1], 3);
}

TEST_F(MoonshineTest, CacheTypeAndReuse) {
  struct Case {
    int32_t kv_type;
    ggml_type type;
  };
  // Types 0 and 1 both give an F32 cache, and 2 gives F16.
  for (const Case& c : {Case{0, GGML_TYPE_F32}, Case{1, GGML_TYPE_F32}, Case{2, GGML_TYPE_F16}}) {
    SCOPED_TRACE(c.kv_type);
    Fixture fx;
    open(fx, DEVICE_CPU, c.kv_type);
    const std::vector<float> one = test_audio(8000, 1);
    run(one);
    ASSERT_NE(session().kv.self_k, nullptr);
    EXPECT_EQ(session().kv.self_k->type, c.type);
    EXPECT_EQ(session().kv.n_ctx, fx.max_positions);
    const std::string first = session_->text;
    // The buffer handle tells whether the cache was kept: had it been made anew, the handle would
    // be expected to change.
    const ggml_backend_buffer_t kept = session().kv.buffer;
    // A little longer, inside the same cross capacity: reused, same text.
    run(test_audio(8200, 1));
    // 8200 samples give 340 frames against 332 for 8000, so this run has a few more frames to
    // place and must still do without a new cache.
    EXPECT_EQ(session().kv.buffer, kept);
    run(one);
    // The longer clip has been through the same cache in between, so an equal text shows that
    // nothing of it is left over.
    EXPECT_EQ(session_->text, first);
    // Past the cross capacity (256 frames): remade.
    run(test_audio(16000 * 2, 1));
    EXPECT_GE(session().T_enc, 256);
    EXPECT_GT(session().kv.t_enc_capacity, 256);
  }
}

// A random model on both roads: the same ids; a batch's items are the single
// runs; a single run after a batch reads a single-layout cache again.
TEST_F(MoonshineTest, RoadsAndBatchesAgreeWithSingleRuns) {
  const std::vector<float> a = test_audio(7000, 1);
  const std::vector<float> b = test_audio(16000, 2);
  const std::vector<float> c = test_audio(11000, 3);
  // The null entry in the middle checks that an item without audio does not shift the results of
  // those after it.
  const std::vector<const std::vector<float>*> inputs = {&a, nullptr, &b, &c};
  struct Single {
    orlay_status status;
    std::string text;
  };
  std::vector<Single> singles;
  Fixture fx;
  open(fx, DEVICE_CPU);
  for (const auto* in : inputs) {
    if (in == nullptr) {
      // The place of the null input is filled with what a batch is expected to report for it, so
      // that one index serves inputs, single runs and batch items.
      singles.push_back({ORLAY_ERR_INVALID_ARGUMENT, ""});
      continue;
    }
    const orlay_status st = run(*in);
    singles.push_back({st, session_->text});
  }
  int with_text = 0;
  for (const Single& s : singles) with_text += s.text.empty() ? 0 : 1;
  // Empty texts would agree on every road, so at least two have to say something for the
  // comparison to mean anything.
  ASSERT_GE(with_text, 2);

  for (const DeviceKind kind : {DEVICE_CPU, DEVICE_VULKAN}) {
    SCOPED_TRACE(kind == DEVICE_CPU ? "cpu" : "gpu kind");
    // A new model and session for each kind, so nothing carries over from the runs that gave the
    // expected texts.
    open(fx, kind);
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i] == nullptr) continue;
      EXPECT_EQ(run(*inputs[i]), singles[i].status);
      EXPECT_EQ(session_->text, singles[i].text) << i;
    }
    captured_log_lines().clear();
    ASSERT_EQ(batch(inputs), ORLAY_OK) << all_lines();
    ASSERT_EQ(session_->batch_results.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(session_->batch_results[i].status, singles[i].status) << i;
      EXPECT_EQ(session_->batch_results[i].text, singles[i].text) << i;
    }
    if (kind == DEVICE_VULKAN) {
      // There are 4 sequences and not 3: the null input has a slot in the batch too.
      EXPECT_EQ(session().kv.n_seq, static_cast<int32_t>(inputs.size()));  // the batched road ran
    }
    // Without flash attention (ORLAY_NO_FLASH): the same texts.
    session().flash_enc = session().flash_dec = false;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i] == nullptr) continue;
      EXPECT_EQ(run(*inputs[i]), singles[i].status);
      EXPECT_EQ(session_->text, singles[i].text) << i;
    }
    // Switched back so that the last runs take the flash path again.
    session().flash_enc = session().flash_dec = true;
    // Single runs after the batch, the longest first (its frames are the
    // batched cache's): the single layout again, the single-run texts.
    EXPECT_EQ(run(b), singles[2].status);
    EXPECT_EQ(session_->text, singles[2].text);
    EXPECT_EQ(session().kv.n_seq, 1);
    // The shorter clip follows in the same single-layout cache, and what the longer one left there
    // must not reach its text.
    EXPECT_EQ(run(a), singles[0].status);
    EXPECT_EQ(session_->text, singles[0].text);
  }
}

// On the batched road: an empty item and one too short for the stem get
// status 1 (the short one named in one line); an item whose first token is the
// end token has a result, unlike the single run: one segment with empty text;
// all empty is 0 with every item at 1.
TEST_F(MoonshineTest, BatchedRoadEdgeItems) {
  Fixture fx;
  // The start token's one successor is the end token, so decoding stops before any text.
  fx.chain = {"</s>"};
  open(fx, DEVICE_VULKAN);
  const std::vector<float> a = test_audio(7000, 1);
  // Five samples are fewer than the first kernel's 7, so the stem cannot make a single frame.
  const std::vector<float> tiny(5, 0.2f);
  captured_log_lines().clear();
  // The call succeeds although two items fail, as their faults are reported item by item.
  ASSERT_EQ(batch({&a, nullptr, &tiny}), ORLAY_OK) << all_lines();
  ASSERT_EQ(session_->batch_results.size(), 3u);
  EXPECT_EQ(session_->batch_results[0].status, ORLAY_OK);
  EXPECT_EQ(session_->batch_results[0].has_result, 1);
  ASSERT_EQ(session_->batch_results[0].segments.size(), 1u);
  EXPECT_EQ(session_->batch_results[0].segments[0].text, "");
  EXPECT_EQ(session_->batch_results[0].text, "");
  EXPECT_EQ(session_->batch_results[1].has_result, 0);
  EXPECT_EQ(session_->batch_results[1].status, ORLAY_ERR_INVALID_ARGUMENT);
  // A short item has the status of an invalid argument here, whereas a single run reports audio
  // that is too short.
  EXPECT_EQ(session_->batch_results[2].status, ORLAY_ERR_INVALID_ARGUMENT);
  // The null item is not named in the log; the one line is about the short one.
  ASSERT_EQ(captured_log_lines().size(), 1u) << all_lines();
  EXPECT_EQ(captured_log_lines()[0],
            "moonshine run_batch: utterance 2 is too short for the stem (n_samples=5); its result has status 1");
  // With no usable item left there is nothing to decode, and the call still has to return one
  // result for each input.
  ASSERT_EQ(batch({nullptr, nullptr}), ORLAY_OK);
  ASSERT_EQ(session_->batch_results.size(), 2u);
  for (const BatchItemResult& r : session_->batch_results) EXPECT_EQ(r.status, ORLAY_ERR_INVALID_ARGUMENT);
}

}  // namespace
