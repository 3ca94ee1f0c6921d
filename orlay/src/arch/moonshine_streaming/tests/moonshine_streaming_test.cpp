// The moonshine_streaming family: sizing rules, the model file with a table
// of mutated files, the encoder graph's masks and compression, and whole
// runs: offline on scripted successor chains (0, 18, 19), streams against
// the offline run (cross keys and values and text), the stream extension
// record, long audio (17) and batches against single runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_blocks.h"
#include "arch/moonshine/tests/moonshine_model_test.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moonshine_streaming/tests/moonshine_streaming_fixture.h"
#include "backend/devices.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"

namespace {

using namespace orlay;
using namespace orlay::moonshine_streaming;
using moonshine_test::all_lines;
using moonshine_streaming_test::Fixture;
using moonshine_streaming_test::test_audio;
using orlay_testing::captured_log_lines;
using orlay_testing::GgufBuilder;

// Binds the shared model test to this family's Fixture and descriptor. The base supplies load,
// open and run; this class adds typed access to the model and session and two stream helpers.
class MoonshineStreamingTest : public moonshine_test::ModelTest<Fixture> {
 protected:
  MoonshineStreamingTest() : ModelTest(descriptor) {}

  // Unchecked casts: model() needs a successful load or open before it, session() an open.
  MoonshineStreamingModel& model() { return *static_cast<MoonshineStreamingModel*>(model_); }
  MoonshineStreamingSession& session() { return *static_cast<MoonshineStreamingSession*>(session_); }

  // Leaves every stream parameter at its initial value except the extension record and the
  // history; by default it passes no record and history 0.
  orlay_status begin(const void* ext = nullptr, int32_t history = 0) {
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    sp.ext = ext;
    sp.history = history;
    return orlay_stream_begin(session_, nullptr, &sp);
  }

  // Streams `audio` in chunks of `chunk` samples; the number of feeds whose
  // text changed lands in `partials`.
  orlay_status stream(const std::vector<float>& audio, size_t chunk, int* partials = nullptr,
                      orlay_feed_result* last = nullptr) {
    // Any failure ends the helper at once: partials then stays unwritten, and last keeps the
    // result of the latest feed that succeeded.
    if (const orlay_status st = begin(); st != ORLAY_OK) return st;
    int changed = 0;
    orlay_feed_result r;
    // chunk must be above 0 or the loop would not advance. The last chunk takes what is left:
    // 12037 samples by 160 make 75 full feeds and one of 37.
    for (size_t at = 0; at < audio.size(); at += chunk) {
      orlay_feed_result_init(&r);
      const auto n = static_cast<int>(std::min(chunk, audio.size() - at));
      if (const orlay_status st = orlay_stream_feed(session_, audio.data() + at, n, &r); st != ORLAY_OK) return st;
      changed += r.changed != 0 ? 1 : 0;
      if (last != nullptr) *last = r;
    }
    // Stored before the finalize, so a text change made there is not counted. last, in contrast,
    // ends up with the finalize's result.
    if (partials != nullptr) *partials = changed;
    orlay_feed_result_init(&r);
    const orlay_status st = orlay_stream_finalize(session_, &r);
    if (last != nullptr) *last = r;
    return st;
  }
};

// ---------------------------------------------------------------- sizing rules

TEST(MoonshineStreamingSizing, FramesBudgetLimitsMasksAndLayerSelection) {
  // Only whole input frames count, and four of them make one encoder frame, rounded up: 400 / 80 =
  // 5 gives 2, 720 / 80 = 9 gives 3, and 79 samples give none. A frame length of 0 yields 0
  // instead of a division.
  struct Frames {
    int32_t n, frame_len, want;
  };
  for (const Frames& c : {Frames{320, 80, 1}, Frames{80, 80, 1}, Frames{79, 80, 0}, Frames{0, 80, 0},
                          Frames{400, 80, 2}, Frames{640, 80, 2}, Frames{720, 80, 3}, Frames{160000, 80, 500},
                          Frames{64, 0, 0}}) {
    EXPECT_EQ(encoder_frames(c.n, c.frame_len), c.want) << c.n << "/" << c.frame_len;
  }

  MoonshineStreamingHparams hp;
  hp.frame_len = 80;
  // The other rows: 1 frame is 320 samples, whose share rounds down to 0 and leaves the base of
  // 24; 2000 frames give 260 + 24 = 284; a limit of 40 positions caps the 89. No frames at all
  // returns the full position limit.
  struct Budget {
    int32_t max_pos, frames, want;
  };
  // 10 s at 80-sample input frames is 500 encoder frames: 160000 x 13 / 32000 + 24.
  for (const Budget& c : {Budget{448, 500, 89}, Budget{448, 1, 24}, Budget{40, 500, 40}, Budget{448, 0, 448},
                          Budget{448, 2000, 284}}) {
    hp.max_position_embeddings = c.max_pos;
    EXPECT_EQ(token_budget(hp, c.frames), c.want) << c.max_pos << " " << c.frames;
  }
  // The adapter's reach: 448 frames of 320 samples is 8960 ms, under 448 x 250.
  hp.max_position_embeddings = 448;
  EXPECT_EQ(max_audio_ms(hp), 8960);
  // With 16000-sample input frames one position would span 4000 ms, so the other bound, 250 ms per
  // position, decides.
  hp.frame_len = 16000;
  EXPECT_EQ(max_audio_ms(hp), 448 * 250);
  hp.max_position_embeddings = 0;
  EXPECT_EQ(max_audio_ms(hp), 0);

  // Query row t sees itself, left - 1 frames before and right - 1 after.
  const float inf = std::numeric_limits<float>::infinity();
  // One row of 5 per query frame, so cell (t, s) is m[t * 5 + s]. 0 leaves an attention score as
  // it is, and minus infinity removes the frame.
  std::vector<float> m(25);
  fill_window_mask(5, 2, 3, m.data());
  const float want_row2[] = {-inf, 0, 0, 0, 0};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(m[2 * 5 + s], want_row2[s]) << s;
  // A right window of 0 still leaves each frame its own cell, so the mask is the bare diagonal.
  fill_window_mask(5, 1, 0, m.data());
  for (int t = 0; t < 5; ++t) {
    for (int s = 0; s < 5; ++s) EXPECT_EQ(m[t * 5 + s], t == s ? 0.0f : -inf) << t << "," << s;
  }

  // Up to 8 layers all are dumped. Of 12 layers five are picked, spread evenly from first to last
  // at steps of 11 / 4 = 2.75.
  for (int32_t l = 0; l < 8; ++l) EXPECT_TRUE(dump_layer_selected(l, 8));
  std::vector<int32_t> picked;
  for (int32_t l = 0; l < 12; ++l) {
    if (dump_layer_selected(l, 12)) picked.push_back(l);
  }
  // round(2.75) 3, round(5.5) 6 (ties to even), round(8.25) 8.
  EXPECT_EQ(picked, (std::vector<int32_t>{0, 3, 6, 8, 11}));
}

// ---------------------------------------------------------------- model file

TEST_F(MoonshineStreamingTest, ModelFileMutations) {
  const std::string r = "stt.moonshine_streaming.";
  // fx changes the fixture's fields and so the tensors and keys that follow from them; edit works
  // on the builder's keys directly, for values and types the fixture cannot express. message is a
  // piece of the log that must appear, or null for none.
  struct Case {
    const char* what;
    std::function<void(Fixture&)> fx;
    std::function<void(GgufBuilder&)> edit;
    orlay_status want;
    const char* message;
  };
  // The encoder allows d_model above heads x head_dim (32 or 40 against 24) but not below (32
  // against 40), while the decoder needs equality. Windows are (left, right) pairs, one per layer,
  // with left at least 1 and right at least 0. The vocabulary has 38 pieces, ids 0 to 37, so 38 is
  // the first id outside.
  std::vector<Case> cases = {
      {"plain file, no variant", {}, {}, ORLAY_OK, nullptr},
      {"encoder d_model above heads x head_dim", [](Fixture& f) { f.enc_d = 40; }, {}, ORLAY_OK, nullptr},
      {"encoder d_model below heads x head_dim", [](Fixture& f) { f.enc_head_dim = 20; }, {}, ORLAY_ERR_GGUF_LOAD,
       "encoder d_model (32) < n_heads (2) * head_dim (20)"},
      {"decoder d_model mismatch", [](Fixture& f) { f.dec_head_dim = 10; }, {}, ORLAY_ERR_GGUF_LOAD,
       "decoder d_model (48) != n_heads (4) * head_dim (10)"},
      {"projection off ignores adapter.proj",
       [](Fixture& f) {
         // The decoder gets the encoder's width, since nothing maps one to the other without the
         // projection, and 4 x 8 = 32 keeps the decoder's own rule. has_proj stays true, so the
         // tensor is still in the file and the loader has to pass over it.
         f.dec_d = 32;
         f.dec_head_dim = 8;
       },
       [r](GgufBuilder& b) { b.boolean(r + "adapter_has_proj", false); }, ORLAY_OK, nullptr},
      {"projection on requires adapter.proj", [](Fixture& f) { f.drop = {"adapter.proj.weight"}; }, {},
       ORLAY_ERR_GGUF_LOAD, "adapter.proj.weight"},
      {"projection of another width", [](Fixture& f) { f.shape_override["adapter.proj.weight"] = {32, 47}; }, {},
       ORLAY_ERR_GGUF_LOAD, "adapter.proj.weight"},
      {"widths differ without projection", [](Fixture& f) { f.has_proj = false; }, {}, ORLAY_ERR_GGUF_LOAD,
       "enc_h (32) != dec_h (48) but adapter_has_proj=false"},
      {"windows 2n - 1", [](Fixture& f) { f.windows = {3, 2, 2}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "sliding_windows length 3 != 2 * n_layers (2)"},
      {"left window 0", [](Fixture& f) { f.windows = {3, 2, 0, 1}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "sliding window (0, 1) out of range"},
      {"right window negative", [](Fixture& f) { f.windows = {3, -1, 2, 1}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "sliding window (3, -1) out of range"},
      {"token id 4294967295", {}, [r](GgufBuilder& b) { b.u32(r + "eos_token_id", 4294967295u); },
       ORLAY_ERR_GGUF_LOAD, "eos_token_id"},
      {"token id beyond the vocabulary", {}, [r](GgufBuilder& b) { b.u32(r + "decoder_start_token_id", 38); },
       ORLAY_ERR_GGUF_LOAD, "decoder_start_token_id (38) outside the vocabulary"},
      {"required key as INT32", {}, [r](GgufBuilder& b) { b.i32(r + "encoder.n_layers", 2); }, ORLAY_ERR_GGUF_LOAD,
       "required KV"},
      {"optional key as INT32", {}, [r](GgufBuilder& b) { b.i32(r + "encoder.n_kv_heads", 2); },
       ORLAY_ERR_GGUF_LOAD, "has wrong type"},
      {"tied embeddings", {}, [r](GgufBuilder& b) { b.boolean(r + "decoder.tie_word_embeddings", true); },
       ORLAY_ERR_GGUF_LOAD, "tie_word_embeddings=true"},
      {"rotary factor 1.0", {}, [r](GgufBuilder& b) { b.f32(r + "partial_rotary_factor", 1.0f); }, ORLAY_OK, nullptr},
      {"rotary factor 1.01", {}, [r](GgufBuilder& b) { b.f32(r + "partial_rotary_factor", 1.01f); },
       ORLAY_ERR_GGUF_LOAD, "partial_rotary_factor"},
      {"rotary factor 0", {}, [r](GgufBuilder& b) { b.f32(r + "partial_rotary_factor", 0.0f); }, ORLAY_ERR_GGUF_LOAD,
       "partial_rotary_factor"},
      {"hidden size disagrees", {}, [r](GgufBuilder& b) { b.u32(r + "encoder_hidden_size", 31); },
       ORLAY_ERR_GGUF_LOAD, "encoder_hidden_size (31)"},
      {"sample rate", {}, [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 8000); }, ORLAY_ERR_GGUF_LOAD,
       "sample_rate=8000"},
      {"frame_len 0", {}, [r](GgufBuilder& b) { b.u32(r + "encoder.frame_len", 0); }, ORLAY_ERR_GGUF_LOAD,
       "frame_len"},
      {"linear of another frame length",
       [](Fixture& f) { f.shape_override["enc.embedder.linear.weight"] = {17, 32}; }, {}, ORLAY_ERR_GGUF_LOAD,
       "enc.embedder.linear.weight"},
  };
  // The cases keep c_str() pointers and references into this vector, so it must outlive them and
  // must not be changed after the loop.
  const auto epsilons = orlay_testing::hostile_epsilons("moonshine_streaming", {r + "cmvn_eps"});
  for (const auto& e : epsilons) {
    cases.push_back({e.name.c_str(), {}, [&e](GgufBuilder& b) { b.f32(e.key, e.value); }, ORLAY_ERR_GGUF_LOAD,
                     e.line.c_str()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a message logged by an earlier case could satisfy the search below.
    captured_log_lines().clear();
    Fixture fx;
    // Calling an empty std::function throws, so cases without a fixture change skip it.
    if (c.fx) c.fx(fx);
    ASSERT_EQ(load(fx, c.edit), c.want) << all_lines();
    if (c.message != nullptr) {
      EXPECT_NE(all_lines().find(c.message), std::string::npos) << all_lines();
    }
    if (c.want == ORLAY_OK) {
      EXPECT_EQ(model().variant, "moonshine-streaming");
      EXPECT_TRUE(model().caps.streaming);
      // The pointer follows the setting and not the file's contents: it stays null in the case
      // where the tensor is present but the projection is off.
      EXPECT_EQ(model().weights.adapter_proj != nullptr, model().hparams.adapter_has_proj);
      // 256 frames of 64 samples: 1024 ms, under 256 x 250.
      EXPECT_EQ(model().caps.max_audio_ms, 1024);
    }
  }
}

// ---------------------------------------------------------------- encoder graph

TEST_F(MoonshineStreamingTest, EncoderMasksAreSharedBetweenEqualWindows) {
  struct Case {
    std::vector<int32_t> windows;
    size_t masks;
  };
  // A mask is shared only if both sides match: (3, 2) twice needs one, while (3, 2) and (3, 1)
  // need two although their left windows agree.
  for (const Case& c : {Case{{3, 2, 3, 2}, 1}, Case{{3, 2, 2, 1}, 2}, Case{{3, 2, 3, 1}, 2}}) {
    Fixture fx;
    fx.windows = c.windows;
    ASSERT_EQ(load(fx), ORLAY_OK) << all_lines();
    // The last field is no_alloc: the 64 MiB hold tensor and graph descriptions only, so these
    // graphs can be inspected but not computed.
    ggml_init_params ip = {size_t{64} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    // 640 samples are 40 input frames of 16, hence 10 encoder frames.
    const EncoderGraph g = build_encoder_graph(ctx, model().weights, model().hparams, 64 * 10, false);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.T, 10);
    EXPECT_EQ(g.masks.size(), c.masks);
    ASSERT_EQ(g.mask_of.size(), 2u);
    EXPECT_EQ(g.mask_of[1] == g.mask_of[0], c.masks == 1);
    // The graph and its masks live in this context, so g must not be used after this.
    ggml_free(ctx);
  }
  // No graph for what the encoder cannot take.
  Fixture fx;
  ASSERT_EQ(load(fx), ORLAY_OK);
  ggml_init_params ip = {size_t{64} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  // The encoder takes a positive whole number of 16-sample input frames; padding is up to the
  // caller. 15 and 17 miss by one, and 100 leaves a remainder of 4.
  for (const int32_t n : {0, 15, 17, 100}) {
    EXPECT_EQ(build_encoder_graph(ctx, model().weights, model().hparams, n, false).graph, nullptr) << n;
  }
  EXPECT_NE(build_encoder_graph(ctx, model().weights, model().hparams, 16, false).graph, nullptr);
  ggml_free(ctx);
}

// In single precision the square of 1e5 is 1e10, where neighbouring floats lie 1024 apart, so the
// + 1 is lost. For y = -1e5 the sum becomes -1e5 + 1e5 = 0, and its logarithm is minus infinity.
// The test asks for finite frames with flash_enc off and on.
TEST_F(MoonshineStreamingTest, LargeCompressionGainStaysFinite) {
  // e^10 drives the compressed samples to about 1e5 in magnitude, where
  // log(y + sqrt(y^2 + 1)) of a negative y is log(0).
  for (const bool flash : {false, true}) {
    Fixture fx;
    fx.log_k = 10.0f;
    open(fx);
    session().flash_enc = flash;
    // 512 samples at 64 per encoder frame give the 8 frames checked below.
    const std::vector<float> audio = test_audio(64 * 8, 3);
    std::vector<float> frames;
    int32_t T = 0;
    ASSERT_EQ(encode_window(session(), audio.data(), static_cast<int32_t>(audio.size()), false, frames, T), ORLAY_OK);
    ASSERT_EQ(T, 8);
    for (const float v : frames) ASSERT_TRUE(std::isfinite(v));
  }
}

// ---------------------------------------------------------------- offline runs

TEST_F(MoonshineStreamingTest, OfflineChainStatusesAndText) {
  Fixture cycle;  // 34 distinct tokens round and round: the budget stops it first
  for (int i = 4; i < 38; ++i) cycle.chain.push_back(cycle.pieces()[static_cast<size_t>(i)]);
  // The last token leads back into the chain and not to the end token. Budgets of 24 and 26 stop
  // before the 34 tokens have gone round once, so the status is truncation and not repetition.
  cycle.after = "a";
  // tokens 0 and an empty text mean "not compared", except that tokens 0 with ORLAY_OK expects a
  // run without a result.
  struct Case {
    const char* what;
    Fixture fx;
    int32_t samples;
    orlay_status want;
    size_t tokens;
    std::string text;
  };
  Fixture hello;
  // The three bytes are U+2581, SentencePiece's word mark, which becomes a space in the text. The
  // literal is split because a hex escape swallows any hex digits that follow it, as in a word
  // that starts with "a".
  hello.chain = {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"};
  Fixture loop;
  loop.chain = {"\xE2\x96\x81" "one", "\xE2\x96\x81" "two"};
  loop.after = "\xE2\x96\x81" "two";
  // The default 256 positions reach only 16384 samples and would refuse these 128000; 2048
  // positions reach 131072. The budget is 128000 x 13 / 32000 + 24 = 76.
  loop.max_positions = 2048;  // 8 s of audio: a budget of 76, room for the guard to see the loop
  Fixture silent;
  silent.chain = {"</s>"};
  const std::vector<Case> cases = {
      {"end token", hello, 1000, ORLAY_OK, 2, "hello world"},
      {"one frame: budget 24", cycle, 64, ORLAY_ERR_OUTPUT_TRUNCATED, 24, ""},
      // 10 frames: 640 x 13 / 32000 + 24 = 24 still; 100 frames 6400 -> 26.
      {"100 frames: budget 26", cycle, 6400, ORLAY_ERR_OUTPUT_TRUNCATED, 26, ""},
      {"one token repeating", loop, 128000, ORLAY_ERR_OUTPUT_REPETITION, 0, ""},
      {"end token first", silent, 1000, ORLAY_OK, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.fx);
    const std::vector<float> audio = test_audio(c.samples, 1);
    ASSERT_EQ(run(audio), c.want) << all_lines();
    if (c.tokens > 0) {
      // The end token is not counted: "hello world" has 2 tokens.
      EXPECT_EQ(session().tokens.size(), c.tokens);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(orlay_result_text(session_)), c.text);
    }
    if (c.want == ORLAY_ERR_OUTPUT_REPETITION) {
      EXPECT_TRUE(session().repeated);
      // The looping tail is cut from the text as well as reported: nine repeats in a row must not
      // be left.
      EXPECT_EQ(session().text.find("two two two two two two two two two"), std::string::npos) << session().text;
    }
    if (c.tokens == 0 && c.want == ORLAY_OK) {
      EXPECT_FALSE(session().has_result);
    }
  }
}

TEST_F(MoonshineStreamingTest, AudioBeyondTheAdapterPositionsIsRefused) {
  Fixture fx;
  fx.chain = {"a"};
  open(fx);
  // 256 positions of 64 samples.
  EXPECT_EQ(run(test_audio(16384, 1)), ORLAY_OK) << all_lines();
  // One sample more is padded to a 257th encoder frame, for which the adapter has no position.
  EXPECT_EQ(run(test_audio(16385, 1)), ORLAY_ERR_AUDIO_TOO_LONG);

  ASSERT_EQ(begin(), ORLAY_OK);
  const std::vector<float> audio = test_audio(16000, 2);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  // The limit applies to the sum over all feeds: 16000 + 384 = 16384 just fits, the next single
  // sample does not, and that error puts the whole stream into the failed state.
  ASSERT_EQ(orlay_stream_feed(session_, audio.data(), 16000, &r), ORLAY_OK);
  ASSERT_EQ(orlay_stream_feed(session_, audio.data(), 384, &r), ORLAY_OK);
  EXPECT_EQ(orlay_stream_feed(session_, audio.data(), 1, &r), ORLAY_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(orlay_stream_state(session_), ORLAY_STREAM_FAILED);
}

// ---------------------------------------------------------------- streams

TEST_F(MoonshineStreamingTest, StreamEqualsOfflineInKeysValuesAndText) {
  // Without a chain the decoder's weights are random and its text depends on the audio through
  // cross attention, so equal texts say something about equal encodings.
  Fixture fx;
  open(fx);
  // 12037 is a multiple of neither 16 nor 64: 188 encoder frames cover 12032 samples, and the last
  // 5 need padding to make the 189th.
  const std::vector<float> audio = test_audio(12000 + 37, 5);
  std::string chunked_text;
  int partials = 0;
  orlay_feed_result last;
  ASSERT_EQ(stream(audio, 160, &partials, &last), ORLAY_OK) << all_lines();
  EXPECT_GT(partials, 0);
  EXPECT_EQ(last.final, 1);
  // After the finalize no received audio is left undecoded.
  EXPECT_EQ(last.audio_ms, last.decoded_ms);
  chunked_text = session().text;
  ASSERT_FALSE(chunked_text.empty());
  // Copied here, because the offline run below works on the same session.
  std::vector<std::vector<float>> host_k = session().cross_k_host, host_v = session().cross_v_host;
  const int32_t frames = session().frames_encoded;
  EXPECT_EQ(frames, (12037 + 63) / 64);

  // The offline run over the same samples writes its keys and values straight into the cache.
  const orlay_status offline = run(audio);
  // A random decoder may never choose the end token, so running out of budget is as good an
  // outcome as finishing.
  ASSERT_TRUE(offline == ORLAY_OK || offline == ORLAY_ERR_OUTPUT_TRUNCATED) << offline;
  EXPECT_EQ(session().text, chunked_text);
  const encdec::KvCache& kv = session().kv;
  ASSERT_EQ(kv.t_enc, frames);
  const size_t E = static_cast<size_t>(fx.dec_d);
  std::vector<float> cache(static_cast<size_t>(ggml_nelements(kv.cross_k)));
  for (int which = 0; which < 2; ++which) {
    ggml_tensor* t = which == 0 ? kv.cross_k : kv.cross_v;
    const auto& host = which == 0 ? host_k : host_v;
    ggml_backend_tensor_get(t, cache.data(), 0, cache.size() * sizeof(float));
    for (size_t l = 0; l < host.size(); ++l) {
      ASSERT_EQ(host[l].size(), static_cast<size_t>(frames) * E);
      double worst = 0.0;
      for (size_t i = 0; i < host[l].size(); ++i) {
        // The cache reserves room for t_enc_capacity frames per layer, while the host copy is
        // packed to the frames present. With a capacity of 200, for example, layer 1 would start
        // at 200 x 48 = 9600 in the cache, though a layer's host copy holds 189 x 48 = 9072
        // values.
        const float want = cache[l * static_cast<size_t>(kv.t_enc_capacity) * E + i];
        // Dividing by 1 + |want| makes the error relative for large values and absolute near zero,
        // where a plain ratio would blow up.
        worst = std::max(worst, std::abs(static_cast<double>(host[l][i] - want)) / (1.0 + std::abs(want)));
      }
      EXPECT_LT(worst, 1e-5) << "layer " << l << (which == 0 ? " keys" : " values");
    }
  }

  // One sample per feed: the same text, and the received time counts samples.
  ASSERT_EQ(stream(audio, 1, nullptr, &last), ORLAY_OK);
  EXPECT_EQ(session().text, chunked_text);
  // Integer division: 752.3 ms is reported as 752.
  EXPECT_EQ(last.audio_ms, 12037 * 1000 / 16000);
  ASSERT_EQ(stream(audio, audio.size()), ORLAY_OK);
  EXPECT_EQ(session().text, chunked_text);
}

// A rotary factor that turns no dimension of the decoder's 12-wide heads
// (1.2 rounds to an even 0) rotates nothing: the positions are in no graph
// and never written, and the offline run and the stream work through the C
// interface and agree.
TEST_F(MoonshineStreamingTest, RotationOverNoDimensionsRuns) {
  Fixture fx;
  fx.partial_rotary_factor = 0.1f;
  ASSERT_EQ(moonshine::rotary_dims(fx.dec_head_dim, fx.partial_rotary_factor), 0);
  open(fx);
  const std::vector<float> audio = test_audio(8000 + 21, 4);
  orlay_run_params p;
  orlay_run_params_init(&p);
  const orlay_status offline = orlay_run(session_, audio.data(), static_cast<int>(audio.size()), &p);
  ASSERT_TRUE(offline == ORLAY_OK || offline == ORLAY_ERR_OUTPUT_TRUNCATED) << offline << all_lines();
  // Copied into a string, since the stream below replaces the session's result.
  const std::string text = orlay_result_text(session_);
  EXPECT_FALSE(text.empty());
  // Each feed brings 320 samples, five encoder frames.
  ASSERT_EQ(stream(audio, 320), ORLAY_OK) << all_lines();
  EXPECT_EQ(std::string(orlay_result_text(session_)), text);
}

TEST_F(MoonshineStreamingTest, StreamExtensionRecord) {
  Fixture fx;
  fx.chain = {"a"};
  open(fx);
  // given false passes no record at all, so the other fields of that row are ignored. No record
  // and -1 both mean the default step of 240 ms. 5 ms is 80 samples, 1.25 frames, rounded up to 2,
  // and 0 still steps by one frame. A size below 24 is reported as a bad size, a wrong tag or a
  // step below -1 as an invalid argument.
  struct Case {
    const char* what;
    bool given;
    uint64_t size;
    const char* tag;
    int32_t step_ms;
    orlay_status want;
    int32_t step_frames;
  };
  // 64 samples per encoder frame: 240 ms is 3840 samples, 60 frames.
  for (const Case& c : {Case{"none", false, 24, "MSST", 0, ORLAY_OK, 60}, Case{"-1", true, 24, "MSST", -1, ORLAY_OK, 60},
                        Case{"0", true, 24, "MSST", 0, ORLAY_OK, 1}, Case{"5 ms", true, 24, "MSST", 5, ORLAY_OK, 2},
                        Case{"-2", true, 24, "MSST", -2, ORLAY_ERR_INVALID_ARGUMENT, 0},
                        Case{"16 bytes", true, 16, "MSST", 0, ORLAY_ERR_BAD_STRUCT_SIZE, 0},
                        Case{"23 bytes", true, 23, "MSST", 0, ORLAY_ERR_BAD_STRUCT_SIZE, 0},
                        Case{"wrong tag", true, 24, "MSSX", 0, ORLAY_ERR_INVALID_ARGUMENT, 0}}) {
    SCOPED_TRACE(c.what);
    // The case before may have left a stream open, which has to be gone before the next begin.
    orlay_stream_reset(session_);
    orlay_moonshine_streaming_stream_ext ext{};
    ext.struct_size = c.size;
    // The tag is four raw bytes; the literal's terminating zero is not copied.
    std::memcpy(&ext.tag, c.tag, 4);
    ext.step_ms = c.step_ms;
    ASSERT_EQ(begin(c.given ? &ext : nullptr), c.want);
    if (c.want == ORLAY_OK) {
      EXPECT_EQ(session().step_frames, c.step_frames);
    }
  }
}

TEST_F(MoonshineStreamingTest, FinalizeEdgesAndCommits) {
  Fixture fx;
  fx.chain = {"\xE2\x96\x81" "hello", "\xE2\x96\x81" "world"};
  open(fx);
  // Right after begin: nothing to say.
  ASSERT_EQ(begin(), ORLAY_OK);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  ASSERT_EQ(orlay_stream_finalize(session_, &r), ORLAY_OK);
  EXPECT_EQ(r.audio_ms, 0);
  EXPECT_EQ(std::string(orlay_result_text(session_)), "");
  EXPECT_FALSE(session().has_result);

  // Less than one input frame: padded to a frame, one encoder frame, the text.
  const std::vector<float> audio = test_audio(4000, 2);
  ASSERT_EQ(begin(), ORLAY_OK);
  ASSERT_EQ(orlay_stream_feed(session_, audio.data(), 10, &r), ORLAY_OK);
  // 10 samples do not fill the first 16-sample input frame, so there is nothing to decode before
  // the finalize pads them.
  EXPECT_EQ(r.changed, 0);
  ASSERT_EQ(orlay_stream_finalize(session_, &r), ORLAY_OK);
  EXPECT_EQ(session().frames_encoded, 1);
  EXPECT_EQ(session().text, "hello world");

  // History 1 commits every pass's hypothesis at once; the default waits for three.
  struct Case {
    int32_t history;
    int32_t committed_after_first_pass;
  };
  for (const Case& c : {Case{1, 2}, Case{0, 0}, Case{2, 0}}) {
    // Size 24 and zeros elsewhere, so step_ms is 0; the tag is filled in on the next line.
    orlay_moonshine_streaming_stream_ext ext{24, 0, 0, 0, 0};
    std::memcpy(&ext.tag, "MSST", 4);
    ASSERT_EQ(begin(&ext, c.history), ORLAY_OK);
    // 0 ms step: a pass at the first encoded frame (3 frames of look-ahead arrive first).
    ASSERT_EQ(orlay_stream_feed(session_, audio.data(), 64 * 3, &r), ORLAY_OK);
    EXPECT_EQ(r.changed, 1);
    EXPECT_EQ(session().stable_tokens, c.committed_after_first_pass) << c.history;
    orlay_stream_partial p;
    orlay_stream_partial_init(&p);
    ASSERT_EQ(orlay_stream_get_partial(session_, &p), ORLAY_OK);
    EXPECT_EQ(std::string(p.committed), c.history == 1 ? "hello world" : "") << c.history;
    // Closes the stream so that the next history can begin one on the same session.
    ASSERT_EQ(orlay_stream_finalize(session_, &r), ORLAY_OK);
  }

  // Agreement over a queue of three: the prefix all share with the oldest.
  session().history = 0;
  // The streams above left their hypotheses in the queue, and these would count as earlier passes.
  session().hyp_history.clear();
  // Two hypotheses do not fill the queue, so nothing is agreed. The third shares 5, 6 with both
  // others, hence 2. The fourth pushes out {5, 6, 7}, and {5, 6, 8}, {5, 6, 7, 9} and {5, 9} have
  // only the 5 in common, hence 1.
  EXPECT_EQ(agreed_token_count(session(), {5, 6, 7}), 0);
  EXPECT_EQ(agreed_token_count(session(), {5, 6, 8}), 0);
  EXPECT_EQ(agreed_token_count(session(), {5, 6, 7, 9}), 2);
  EXPECT_EQ(agreed_token_count(session(), {5, 9}), 1);
  session().history = 1;
  // With history 1 a hypothesis has only itself to agree with, so all 3 tokens count.
  EXPECT_EQ(agreed_token_count(session(), {1, 2, 3}), 3);
}

// ---------------------------------------------------------------- batches

TEST_F(MoonshineStreamingTest, BatchItemsEqualSingleRunsOnBothRoads) {
  Fixture fx;
  open(fx);
  // The encoder frames are 47, 79 and 141, giving budgets of 25, 26 and 27 tokens: decoded
  // together, the recordings stop at different steps. 17000 samples are over the 16384 the adapter
  // reaches.
  const std::vector<float> a = test_audio(3000, 1), b = test_audio(5000 + 5, 2), c = test_audio(9000, 4),
                           too_long = test_audio(17000, 3);
  std::vector<std::string> singles;
  std::vector<orlay_status> statuses;
  for (const auto* in : {&a, &b, &c, &too_long}) {
    statuses.push_back(run(*in));
    singles.push_back(session().text);
  }
  ASSERT_FALSE(singles[0].empty());
  // The seeded decoder talks until each recording's own budget stops it.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(statuses[i], ORLAY_ERR_OUTPUT_TRUNCATED) << singles[i];
  EXPECT_EQ(statuses[3], ORLAY_ERR_AUDIO_TOO_LONG);
  // The items are in another order than the single runs, with an empty one and an overlong one in
  // between: singles[1] belongs to item 2 and singles[2] to item 4.
  const float* ptrs[] = {a.data(), nullptr, b.data(), too_long.data(), c.data()};
  const int32_t counts[] = {3000, 0, 5005, 17000, 9000};
  // Two recordings of the same longest length first: the next batch's
  // cache needs more slots than this one's.
  model().store.backends.primary_kind = DEVICE_VULKAN;
  {
    const float* two[] = {a.data(), c.data()};
    const int32_t two_counts[] = {3000, 9000};
    orlay_run_params p;
    orlay_run_params_init(&p);
    // An abort of an earlier run is not this batch's.
    session().aborted = 1;
    ASSERT_EQ(descriptor.run_batch(session_, two, two_counts, 2, p), ORLAY_OK) << all_lines();
    EXPECT_EQ(session().aborted, 0);
    ASSERT_EQ(session().batch_results.size(), 2u);
    EXPECT_EQ(session().batch_results[0].text, singles[0]);
    EXPECT_EQ(session().batch_results[1].text, singles[2]);
  }
  // A GPU kind decodes them together (the second batch reuses the cache); a
  // processor runs them one by one, on a one-slot cache again.
  for (const DeviceKind kind : {DEVICE_VULKAN, DEVICE_VULKAN, DEVICE_CPU}) {
    SCOPED_TRACE(kind);
    model().store.backends.primary_kind = kind;
    // Emptied so that the checks below cannot read the results of the round before.
    session().batch_results.clear();
    orlay_run_params p;
    orlay_run_params_init(&p);
    // The call as a whole succeeds although two items cannot be decoded; each item carries its own
    // status, and a bad one must not disturb its neighbours.
    ASSERT_EQ(descriptor.run_batch(session_, ptrs, counts, 5, p), ORLAY_OK) << all_lines();
    const auto& r = session().batch_results;
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].text, singles[0]);
    EXPECT_EQ(r[0].status, statuses[0]);
    EXPECT_EQ(r[1].status, ORLAY_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].text, singles[1]);
    EXPECT_EQ(r[2].status, statuses[1]);
    EXPECT_EQ(r[3].status, ORLAY_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[4].text, singles[2]);
    EXPECT_EQ(r[4].status, statuses[2]);
  }
  // A single run after the batches must give the same text and status as before them, so nothing
  // of the batch may stay behind in the session's cache or budget.
  EXPECT_EQ(run(b), statuses[1]);
  EXPECT_EQ(session().text, singles[1]);
}

}  // namespace
