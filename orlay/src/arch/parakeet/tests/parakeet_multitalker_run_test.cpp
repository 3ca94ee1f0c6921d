// Parakeet multi-speaker runs on a small cache-aware model carrying a small
// diarizer: streaming and offline passes in both modes with the diarizer's
// probabilities substituted, aborts, failures, the compatibility background,
// and one run through the diarizer itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/tests/parakeet_fixture.h"
#include "arch/sortformer/sortformer.h"
#include "arch/sortformer/tests/sortformer_fixture.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/log_capture.h"
#include "testing/reference_kit.h"

// The runs substitute the diarizer's probabilities through a test seam.
#if QL_TEST_SEAMS

namespace orlay::parakeet {
namespace {

using orlay_testing::GgufBuilder;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

class ParakeetMultitalkerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    session.reset();
    parakeet_fixture::Fixture fx;
    fx.head = "rnnt";
    fx.style = "chunked_limited";
    fx.n_layers = 2;
    fx.spk_kernels = true;
    fx.bg_kernel = true;
    fx.blank_lean = blank_lean;
    if (prompted) {
      fx.num_prompts = 4;
      fx.prompt_locales = {"en-US", "de-DE", "fr-FR"};
      fx.prompt_indices = {0, 1, 2};
      fx.prompt_auto_id = 1;
      fx.pieces[6] = "\xe2\x96\x81h";  // the prompted head says it throughout: not a special token
    }
    sortformer_fixture::SortformerFixture dz;
    dz.prefix = "sortformer.";
    GgufBuilder b;
    fx.fill(b);
    dz.keys(b);
    dz.tensors(b);
    b.boolean("stt.parakeet.diarizer.embedded", true);
    b.i32("stt.parakeet.encoder.att_context_left", 4).i32("stt.parakeet.encoder.att_context_right", 1);
    b.i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 1});
    b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
    b.str("stt.frontend.normalize", "none").f32("stt.frontend.pre_emphasis", 0.0f);
    const auto path = dir.file("mt.gguf");
    ASSERT_TRUE(b.write(path));
    model = parakeet_fixture::load_on_cpu(path);
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model->diarizer, nullptr);
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    orlay_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), sp, &raw), ORLAY_OK);
    session.reset(static_cast<ParakeetSession*>(raw));
    pcm = orlay_testing::random_values(7, 16000 * 2, 0.1f);
  }
  void TearDown() override { set_diarizer_probs_hook(nullptr); }

  // Substitutes n_frames x 2 probabilities: column k above the threshold
  // in the listed frames.
  static void substitute(int32_t frames, std::vector<std::pair<int32_t, std::vector<int32_t>>> talk) {
    set_diarizer_probs_hook([frames, talk](std::vector<float>& p, int32_t& n, int32_t& speakers) {
      speakers = 2;
      n = frames;
      p.assign(static_cast<size_t>(frames * 2), 0.1f);
      for (const auto& [k, fs] : talk) {
        for (const int32_t f : fs) p[static_cast<size_t>(f * 2 + k)] = 0.9f;
      }
    });
  }
  orlay_status run_diarized(int32_t timestamps = ORLAY_TIMESTAMPS_AUTO, const char* language = nullptr) {
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.diarize = ORLAY_TOGGLE_ON;
    rp.timestamps = timestamps;
    rp.language = language;
    return run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), rp);
  }

  // The streaming pass of `active` over `probs` (frames x speakers) on the
  // fixture's session, in kernel mode or masked.
  orlay_status speaker_pass(const std::vector<float>& probs, int32_t n_frames, int32_t speakers,
                            const std::vector<int32_t>& active, uint8_t kernels, std::vector<SpeakerResult>& results,
                            const char* language = nullptr) {
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.language = language;
    uint64_t fe = 0, en = 0, de = 0;
    return run_multitalker_speaker(*session, *model, pcm.data(), static_cast<int32_t>(pcm.size()), rp, probs.data(),
                                   n_frames, speakers, active, kernels, results, fe, en, de);
  }

  // Column k's chunks through a fresh session's own stream, chosen and
  // steered as the speaker pass does it (`compat`: the compatibility
  // background), assembled with the frames mapped back to the recording.
  struct PlainStream {
    std::vector<int32_t> chunks;
    std::vector<int32_t> frame_map;
    std::unique_ptr<ParakeetSession> s;
  };
  void plain_stream(const std::vector<float>& probs, int32_t n_frames, int32_t speakers, int32_t k,
                    const std::vector<int32_t>& active, uint8_t kernels, bool compat, PlainStream& out,
                    const char* language = nullptr) {
    const int32_t c = model->hparams.att_context_right + 1;
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    orlay_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), sp, &raw), ORLAY_OK);
    out.s.reset(static_cast<ParakeetSession*>(raw));
    ParakeetSession& plain = *out.s;
    std::vector<float> mel;
    int32_t n_mels = 0, n_feat = 0;
    ASSERT_EQ(model->frontend->compute(pcm.data(), pcm.size(), mel, n_mels, n_feat, plain.n_threads), ORLAY_OK);
    ASSERT_EQ(init_caches(plain, *model), ORLAY_OK);
    ggml_backend_buffer_clear(plain.cache_buf, 0);
    reset_stream_decoder(plain, *model);
    plain.run_params.language = language;
    plain.ctx_right = model->hparams.att_context_right;
    plain.ctx_left = model->hparams.att_context_left;
    const std::vector<float> act = speaker_activity(probs.data(), n_frames, speakers, k);
    const std::vector<float> bg = speaker_background(probs.data(), n_frames, speakers, k, active);
    const ChunkKeys keys = speaker_chunk_keys(model->hparams);
    for (int32_t h = 0;; ++h) {
      const SpeakerChunk g = speaker_chunk(keys, h, n_feat, n_frames);
      if (g.start >= n_feat || g.end - g.window <= 0 || g.end - g.start <= 0) break;
      if (!speaker_talks(probs.data(), speakers, k, g.look_lo, g.look_hi)) continue;
      out.chunks.push_back(h);
      const int32_t width = g.end - g.window;
      std::vector<float> chunk(static_cast<size_t>(n_mels * width));
      for (int32_t r = 0; r < n_mels; ++r) {
        for (int32_t i = 0; i < width; ++i) chunk[static_cast<size_t>(r * width + i)] = mel[static_cast<size_t>(r * n_feat + g.window + i)];
      }
      const bool steer = kernels != 0 && g.n_diar > 0;
      if (kernels == 0) mask_speaker_chunk(chunk.data(), n_mels, width, g.start - g.window, h * c, 8, act);
      std::vector<float> chunk_bg;
      if (steer) {
        chunk_bg = compat ? compat_background(probs.data(), speakers, active, k, g, h * c)
                          : std::vector<float>(bg.begin() + h * c, bg.begin() + h * c + g.n_diar);
      }
      const int64_t before = plain.stream_frames;
      ASSERT_EQ(stream_step(plain, *model, chunk.data(), width, g.drop, g.end - g.start,
                            steer ? act.data() + h * c : nullptr, steer ? chunk_bg.data() : nullptr,
                            steer ? g.n_diar : 0),
                ORLAY_OK);
      for (int64_t i = 0; i < plain.stream_frames - before; ++i) out.frame_map.push_back(static_cast<int32_t>(h * c + i));
    }
    ASSERT_FALSE(plain.steps.empty());
    for (DecodedStep& st : plain.steps) {
      st.frame = out.frame_map[static_cast<size_t>(std::min<int64_t>(st.frame, out.frame_map.size() - 1))];
    }
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    ASSERT_EQ(assemble_result(plain, *model, rp), ORLAY_OK);
  }

  // The same tokens (ids, times, probabilities) and raw text.
  static bool same_tokens(const SpeakerResult& r, const ParakeetSession& plain) {
    if (r.tokens.size() != plain.tokens.size() || r.raw_text != plain.raw_text) return false;
    for (size_t t = 0; t < plain.tokens.size(); ++t) {
      const TokenEntry& a = r.tokens[t];
      const TokenEntry& b = plain.tokens[t];
      if (a.id != b.id || a.t0_ms != b.t0_ms || a.p != b.p) return false;
    }
    return true;
  }

  float blank_lean = -8.0f;  // a token on most frames
  bool prompted = false;     // a language prompt: en-US, de-DE, fr-FR, auto de-DE
  orlay_testing::TempDir dir;
  std::unique_ptr<ParakeetModel> model;
  std::unique_ptr<ParakeetSession> session;
  std::vector<float> pcm;
};

TEST_F(ParakeetMultitalkerRun, EveryModeGivesSpeakersAndTurns) {
  const struct {
    const char* offline;
    const char* mode;
  } cases[] = {{nullptr, nullptr}, {nullptr, "masked"}, {"", nullptr}, {"1", "masked"}, {nullptr, "Masked"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "offline " << (c.offline ? c.offline : "(unset)") << " mode "
                                    << (c.mode ? c.mode : "(unset)"));
    ScopedEnv offline("ORLAY_MULTITALKER_OFFLINE", c.offline);
    ScopedEnv mode("ORLAY_MULTITALKER_MODE", c.mode);
    substitute(25, {{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {12, 13, 14, 15, 16, 17, 18, 19, 20}}});
    ASSERT_EQ(run_diarized(), ORLAY_OK);
    EXPECT_EQ(orlay_result_n_speaker_turns(session.get()), 2u);
    orlay_speaker_turn turn;
    orlay_speaker_turn_init(&turn);
    ASSERT_EQ(orlay_result_get_speaker_turn(session.get(), 1, &turn), ORLAY_OK);
    EXPECT_EQ(turn.speaker, 2);
    EXPECT_EQ(turn.t0_ms, 12 * 80);
    EXPECT_EQ(session->timestamps, ORLAY_TIMESTAMPS_TOKEN);
    ASSERT_FALSE(session->segments.empty());
    for (const SegmentEntry& g : session->segments) EXPECT_TRUE(g.speaker == 1 || g.speaker == 2);
    for (size_t t = 0; t < session->tokens.size(); ++t) {
      const SegmentEntry& g = session->segments[static_cast<size_t>(session->tokens[t].segment)];
      EXPECT_GE(static_cast<int32_t>(t), g.first_token);
      EXPECT_LT(static_cast<int32_t>(t), g.first_token + g.n_tokens);
    }
  }
}

TEST_F(ParakeetMultitalkerRun, StreamingPassLeavesTheSessionStreamAlone) {
  substitute(25, {{0, {6}}, {1, {3, 4}}});
  // The session's own stream is live: caches made and filled with a pattern.
  ASSERT_EQ(init_caches(*session, *model), ORLAY_OK);
  ggml_backend_buffer_clear(session->cache_buf, 0x5a);
  const auto* base = static_cast<const uint8_t*>(ggml_backend_buffer_get_base(session->cache_buf));
  const std::vector<uint8_t> bytes(base, base + ggml_backend_buffer_get_size(session->cache_buf));
  const ggml_context* cache_ctx = session->cache_ctx;
  const ggml_backend_buffer_t cache_buf = session->cache_buf;
  const std::vector<ggml_tensor*> channel = session->cache_last_channel;
  session->stream_frames = 7;
  session->stream_last_token = 3;
  session->channel_len = 2;
  session->chunk_index = 4;
  reset_lstm_state(session->stream_state, model->hparams.pred_n_layers, model->hparams.pred_hidden);
  session->stream_state.h[0][0] = 0.25f;
  const LstmState lstm = session->stream_state;
  ASSERT_EQ(run_diarized(), ORLAY_OK);
  EXPECT_EQ(session->stream_state.h, lstm.h);
  EXPECT_EQ(session->stream_state.c, lstm.c);
  EXPECT_EQ(session->cache_ctx, cache_ctx);
  ASSERT_EQ(session->cache_buf, cache_buf);
  EXPECT_EQ(session->cache_last_channel, channel);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(),
                         static_cast<const uint8_t*>(ggml_backend_buffer_get_base(session->cache_buf))));
  EXPECT_EQ(session->stream_frames, 7);
  EXPECT_EQ(session->stream_last_token, 3);
  EXPECT_EQ(session->channel_len, 2);
  EXPECT_EQ(session->chunk_index, 4);
  EXPECT_TRUE(session->caches_ready);
  EXPECT_EQ(session->pos_proj_ctx, nullptr);
  // Speaker 1 only in chunk 3 (frames 6, 7 with c = 2): its stream starts
  // there, so every token of speaker 1 sits at frame 6 or later.
  int32_t tokens1 = 0;
  for (const SegmentEntry& g : session->segments) {
    if (g.speaker != 1) continue;
    for (int32_t t = g.first_token; t < g.first_token + g.n_tokens; ++t) {
      EXPECT_GE(session->tokens[static_cast<size_t>(t)].t0_ms, 6 * 80) << t;
      ++tokens1;
    }
  }
  EXPECT_GT(tokens1, 0);
}

TEST_F(ParakeetMultitalkerRun, NoActiveSpeakerGivesAnEmptyResult) {
  // The diarizer's run lies between the start of the run and the moment its
  // probabilities are handed over.
  const auto start = std::chrono::steady_clock::now();
  int64_t diarized_us = -1;
  set_diarizer_probs_hook([&](std::vector<float>& p, int32_t& n, int32_t& speakers) {
    diarized_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    speakers = 2;
    n = 25;
    p.assign(50, 0.5f);  // exactly the threshold: nobody talks
  });
  ASSERT_EQ(run_diarized(), ORLAY_OK);
  EXPECT_EQ(session->has_result, 1);
  EXPECT_TRUE(session->segments.empty());
  EXPECT_TRUE(session->tokens.empty());
  EXPECT_TRUE(session->words.empty());
  EXPECT_TRUE(session->text.empty());
  EXPECT_TRUE(session->raw_text.empty());
  EXPECT_EQ(orlay_result_n_speaker_turns(session.get()), 0u);
  EXPECT_EQ(session->timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(session->features_us, 0u);
  EXPECT_EQ(session->decode_us, 0u);
  EXPECT_GT(session->encode_us, 0u);
  EXPECT_LE(static_cast<int64_t>(session->encode_us), diarized_us);
}

TEST_F(ParakeetMultitalkerRun, SpeakersWithoutTokensKeepTheirTurns) {
  // A head that always says blank: no speaker result, but the turns stay.
  blank_lean = 30.0f;
  SetUp();
  std::vector<float> probs(50, 0.1f);
  for (const int32_t f : {1, 2, 3}) probs[static_cast<size_t>(f * 2)] = 0.9f;
  for (const int32_t f : {12, 13}) probs[static_cast<size_t>(f * 2 + 1)] = 0.9f;
  std::vector<SpeakerResult> results;
  ASSERT_EQ(speaker_pass(probs, 25, 2, {0, 1}, 1, results), ORLAY_OK);
  EXPECT_TRUE(results.empty());
  for (const char* offline : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(offline != nullptr ? "offline" : "streaming");
    ScopedEnv env("ORLAY_MULTITALKER_OFFLINE", offline);
    substitute(25, {{0, {1, 2, 3}}, {1, {12, 13}}});
    ASSERT_EQ(run_diarized(), ORLAY_OK);
    EXPECT_EQ(session->has_result, 1);
    EXPECT_TRUE(session->segments.empty());
    EXPECT_TRUE(session->tokens.empty());
    EXPECT_TRUE(session->text.empty());
    EXPECT_TRUE(session->raw_text.empty());
    EXPECT_EQ(session->timestamps, ORLAY_TIMESTAMPS_TOKEN);
    const struct {
      int32_t speaker;
      int64_t t0, t1;
    } want[] = {{1, 80, 320}, {2, 960, 1120}};
    ASSERT_EQ(orlay_result_n_speaker_turns(session.get()), 2u);
    for (int32_t i = 0; i < 2; ++i) {
      orlay_speaker_turn turn;
      orlay_speaker_turn_init(&turn);
      ASSERT_EQ(orlay_result_get_speaker_turn(session.get(), i, &turn), ORLAY_OK);
      EXPECT_EQ(turn.speaker, want[i].speaker);
      EXPECT_EQ(turn.t0_ms, want[i].t0);
      EXPECT_EQ(turn.t1_ms, want[i].t1);
    }
  }
}

TEST_F(ParakeetMultitalkerRun, OfflineSwitchOnEvenWhenEmpty) {
  // Masked mode, speaker 2 only in chunk 5 (frames 10, 11): its stream starts
  // there, while an offline pass runs over the whole recording and decodes
  // from its start.
  ScopedEnv mode("ORLAY_MULTITALKER_MODE", "masked");
  const struct {
    const char* offline;
    bool early;
  } cases[] = {{nullptr, false}, {"", true}, {"0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offline != nullptr ? std::string("\"") + c.offline + "\"" : std::string("(unset)"));
    ScopedEnv offline("ORLAY_MULTITALKER_OFFLINE", c.offline);
    substitute(25, {{0, {0, 1, 2, 3}}, {1, {10, 11}}});
    ASSERT_EQ(run_diarized(), ORLAY_OK);
    int64_t first = INT64_MAX;
    for (const SegmentEntry& g : session->segments) {
      if (g.speaker != 2) continue;
      for (int32_t t = g.first_token; t < g.first_token + g.n_tokens; ++t) {
        first = std::min(first, session->tokens[static_cast<size_t>(t)].t0_ms);
      }
    }
    ASSERT_NE(first, INT64_MAX);
    EXPECT_EQ(first < 10 * 80, c.early) << first;
  }
}

TEST_F(ParakeetMultitalkerRun, AbortsAtTheStartAndBetweenPasses) {
  // Polls are counted from the end of the diarizer's run (0: from the start).
  struct Counter {
    bool counting = false;
    int calls = 0;
    int abort_at = 0;
  };
  static Counter c;
  const auto cb = [](void*) {
    if (c.abort_at == 0) return true;
    return c.counting && ++c.calls >= c.abort_at;
  };
  set_diarizer_probs_hook([](std::vector<float>& p, int32_t& n, int32_t& speakers) {
    speakers = 2;
    n = 25;
    p.assign(50, 0.1f);
    for (int32_t f = 0; f < 8; ++f) p[static_cast<size_t>(f * 2)] = 0.9f;
    for (int32_t f = 12; f < 14; ++f) p[static_cast<size_t>(f * 2 + 1)] = 0.9f;
    c.counting = true;
  });
  for (const char* offline : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("ORLAY_MULTITALKER_OFFLINE", offline);
    // A whole run first, to learn how many polls follow the diarizer.
    c = Counter{false, 0, 1 << 30};
    orlay_set_abort_callback(session.get(), cb, nullptr);
    ASSERT_EQ(run_diarized(), ORLAY_OK);
    const int polls = c.calls;
    ASSERT_GT(polls, 3);
    for (const int at : {0, 1, 2, 3, polls / 2, polls}) {
      SCOPED_TRACE(testing::Message() << "offline " << (offline != nullptr) << " abort at poll " << at);
      c = Counter{false, 0, at};
      session->aborted = 0;
      orlay_set_abort_callback(session.get(), cb, nullptr);
      EXPECT_EQ(run_diarized(), ORLAY_ERR_ABORTED);
      EXPECT_EQ(session->aborted, 1);
      EXPECT_EQ(session->has_result, 0);
      EXPECT_TRUE(session->segments.empty());
      EXPECT_TRUE(session->text.empty());
      orlay_set_abort_callback(session.get(), nullptr, nullptr);
    }
  }
}

TEST_F(ParakeetMultitalkerRun, SpeakerPassEqualsAPlainStreamOverItsChunks) {
  // c = 2: chunk h holds diarizer frames 2h and 2h + 1 and looks at 2h - 2 .. 2h + 1.
  const int32_t speakers = 2;
  const struct {
    const char* what;
    int32_t n_frames;
    std::vector<int32_t> talk0, talk1;
    std::vector<int32_t> chunks0;
  } cases[] = {
      // Speaker 1 in chunks 1 and 6; speaker 2 in chunks 2 .. 4.
      {"gap", 25, {2, 13}, {4, 6, 8, 9}, {1, 2, 6, 7}},
      // Speaker 1 only in chunk 3: its stream sees chunks 3 and 4, from frame 3c.
      {"chunk 3 only", 25, {6}, {0, 1, 2, 3, 12}, {3, 4}},
      // 20 diarizer frames, speaker 1 in the last: chunk 10 lies past them
      // and goes unsteered.
      {"past the diarizer", 20, {19}, {0, 1}, {9, 10}},
  };
  for (const auto& row : cases) {
    const int32_t n_frames = row.n_frames;
    std::vector<float> probs(static_cast<size_t>(n_frames * speakers), 0.1f);
    for (const int32_t f : row.talk0) probs[static_cast<size_t>(f * 2)] = 0.9f;
    for (const int32_t f : row.talk1) probs[static_cast<size_t>(f * 2 + 1)] = 0.8f;
    for (const uint8_t kernels : {uint8_t{1}, uint8_t{0}}) {
      SCOPED_TRACE(testing::Message() << row.what << ", kernels " << int{kernels});
      std::vector<SpeakerResult> results;
      ASSERT_EQ(speaker_pass(probs, n_frames, speakers, {0, 1}, kernels, results), ORLAY_OK);
      ASSERT_FALSE(results.empty());
      ASSERT_EQ(results[0].speaker, 0);
      PlainStream plain;
      ASSERT_NO_FATAL_FAILURE(plain_stream(probs, n_frames, speakers, 0, {0, 1}, kernels, false, plain));
      EXPECT_EQ(plain.chunks, row.chunks0);
      EXPECT_EQ(plain.frame_map.front(), row.chunks0.front() * 2);
      EXPECT_TRUE(same_tokens(results[0], *plain.s));
      ASSERT_FALSE(results[0].tokens.empty());
      for (const TokenEntry& t : results[0].tokens) EXPECT_GE(t.t0_ms, row.chunks0.front() * 2 * 80);
    }
  }
}

// The speakers overlap, so their streams step in turn through most chunks:
// each speaker's stream, swapped back in after the other's step, carries on
// from its own state and gives what it gives alone.
TEST_F(ParakeetMultitalkerRun, EverySpeakerStreamsAsIfAlone) {
  const int32_t n_frames = 25;
  const int32_t speakers = 2;
  std::vector<float> probs(static_cast<size_t>(n_frames * speakers), 0.1f);
  for (int32_t f = 0; f < 16; ++f) probs[static_cast<size_t>(f * 2)] = 0.9f;
  for (int32_t f = 3; f < n_frames; ++f) probs[static_cast<size_t>(f * 2 + 1)] = 0.8f;
  for (const uint8_t kernels : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(testing::Message() << "kernels " << int{kernels});
    std::vector<SpeakerResult> results;
    ASSERT_EQ(speaker_pass(probs, n_frames, speakers, {0, 1}, kernels, results), ORLAY_OK);
    ASSERT_EQ(results.size(), 2u);
    std::vector<int32_t> chunks[2];
    for (int32_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(testing::Message() << "speaker " << k);
      PlainStream plain;
      ASSERT_NO_FATAL_FAILURE(plain_stream(probs, n_frames, speakers, k, {0, 1}, kernels, false, plain));
      EXPECT_EQ(results[static_cast<size_t>(k)].speaker, k);
      EXPECT_TRUE(same_tokens(results[static_cast<size_t>(k)], *plain.s));
      chunks[k] = plain.chunks;
    }
    // Chunks 1 .. 8 step both streams, speaker 0 first.
    for (int32_t h = 1; h <= 8; ++h) {
      EXPECT_NE(std::find(chunks[0].begin(), chunks[0].end(), h), chunks[0].end()) << h;
      EXPECT_NE(std::find(chunks[1].begin(), chunks[1].end(), h), chunks[1].end()) << h;
    }
  }
}

TEST_F(ParakeetMultitalkerRun, FailuresLeaveNoResult) {
  const struct {
    const char* what;
    std::function<void(ParakeetModel&)> change;
    bool substitute;
    orlay_status status;
  } rows[] = {
      // The diarizer is chunked with c = 0 and refuses.
      {"no right context", [](ParakeetModel& m) { m.hparams.att_context_right = -1; }, false,
       ORLAY_ERR_INVALID_ARGUMENT},
      // Every speaker's first chunk fails to make its caches.
      {"degenerate caches", [](ParakeetModel& m) { m.hparams.att_context_left = 0; }, true,
       ORLAY_ERR_INVALID_ARGUMENT},
      {"no diarizer front end", [](ParakeetModel& m) { m.diarizer->frontend.reset(); }, false,
       ORLAY_ERR_INVALID_ARGUMENT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    if (row.substitute) substitute(25, {{0, {0, 1, 2}}, {1, {5, 6}}});
    row.change(*model);
    EXPECT_EQ(run_diarized(), row.status);
    EXPECT_EQ(session->has_result, 0);
    EXPECT_TRUE(session->segments.empty());
    EXPECT_EQ(session->cache_ctx, nullptr);
    EXPECT_EQ(session->cache_buf, nullptr);
    set_diarizer_probs_hook(nullptr);
  }
}

TEST_F(ParakeetMultitalkerRun, StreamFailingMidRunReleasesEveryStream) {
  // Speaker 1 talks throughout, speaker 2 first in chunk 5 (c = 2), so two
  // visits a chunk. A visit's poll sees the session's own stream (no
  // caches); the polls within a step see the speaker's. At the chosen visit
  // the cache sizes turn degenerate: before speaker 2's first chunk (visit
  // 12) its caches fail while speaker 1's stream is live; before speaker 1's
  // chunk 6 (visit 13) speaker 1's step fails with both streams live.
  struct Poke {
    ParakeetModel* model = nullptr;
    int visits = -1;  // -1 until the diarizer is done
    int at = 0;
  };
  static Poke poke;
  const struct {
    const char* what;
    int at;
    orlay_status status;
    const char* log;
  } rows[] = {
      {"caches of the second stream", 12, ORLAY_ERR_INVALID_ARGUMENT, "init_caches: degenerate sizes"},
      {"step of the first stream", 13, ORLAY_ERR_GGUF_LOAD, "parakeet stream: the chunk produced"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    poke = Poke{model.get(), -1, row.at};
    set_diarizer_probs_hook([](std::vector<float>& p, int32_t& n, int32_t& speakers) {
      speakers = 2;
      n = 25;
      p.assign(50, 0.1f);
      for (int32_t f = 0; f < 25; ++f) p[static_cast<size_t>(f * 2)] = 0.9f;
      p[10 * 2 + 1] = 0.9f;
      poke.visits = 0;
    });
    orlay_set_abort_callback(
        session.get(),
        [](void* user) {
          const auto* own = static_cast<const ParakeetSession*>(user);
          if (poke.visits >= 0 && own->cache_ctx == nullptr && ++poke.visits == poke.at) {
            poke.model->hparams.att_context_left = 0;
          }
          return false;
        },
        session.get());
    orlay_testing::start_log_capture();
    const orlay_status st = run_diarized();
    orlay_testing::stop_log_capture();
    EXPECT_EQ(st, row.status);
    EXPECT_EQ(poke.visits, row.at);
    int lines = 0;
    std::string all;
    for (const std::string& line : orlay_testing::captured_log_lines()) {
      lines += line.find(row.log) != std::string::npos ? 1 : 0;
      all += line + "\n";
    }
    EXPECT_EQ(lines, 1) << all;
    EXPECT_EQ(session->has_result, 0);
    EXPECT_TRUE(session->segments.empty());
    EXPECT_EQ(session->cache_ctx, nullptr);
    EXPECT_EQ(session->cache_buf, nullptr);
    EXPECT_EQ(session->pos_proj_ctx, nullptr);
    EXPECT_EQ(session->pos_proj_buf, nullptr);
    EXPECT_TRUE(session->steps.empty());
    set_diarizer_probs_hook(nullptr);
  }
}

// An offline speaker pass stuck at its decoder's iteration cap fails the
// run: the other speakers' text is not handed out as the recording's.
TEST_F(ParakeetMultitalkerRun, AnOfflinePassStuckAtTheCapFailsTheRun) {
  ScopedEnv offline("ORLAY_MULTITALKER_OFFLINE", "");
  substitute(25, {{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {12, 13, 14, 15, 16, 17, 18, 19, 20}}});
  ASSERT_EQ(run_diarized(), ORLAY_OK);
  ASSERT_EQ(orlay_result_n_speaker_turns(session.get()), 2u);
  std::vector<int32_t> speakers;
  for (const SegmentEntry& g : session->segments) speakers.push_back(g.speaker);
  ASSERT_EQ(speakers, (std::vector<int32_t>{1, 2}));
  // The poll before the second speaker's pass finds the first one's result
  // in the session; from there a token never moves the decode on.
  struct Watch {
    ParakeetSession* s;
    ParakeetModel* m;
    int passes_done;
  };
  static Watch w;
  w = Watch{session.get(), model.get(), 0};
  orlay_set_abort_callback(
      session.get(),
      [](void*) {
        if (w.s->has_result != 0 && ++w.passes_done == 1) w.m->decoder.max_symbols = 0;
        return false;
      },
      nullptr);
  orlay_testing::start_log_capture();
  EXPECT_EQ(run_diarized(), ORLAY_ERR_BACKEND);
  orlay_testing::stop_log_capture();
  orlay_set_abort_callback(session.get(), nullptr, nullptr);
  EXPECT_EQ(w.passes_done, 1);
  EXPECT_NE(orlay_testing::captured_log_text().find("parakeet decoder (rnnt): hit iteration cap ("), std::string::npos)
      << orlay_testing::captured_log_text();
  EXPECT_EQ(session->has_result, 0);
  EXPECT_EQ(session->truncated, 0);
  EXPECT_TRUE(session->text.empty());
  EXPECT_TRUE(session->segments.empty());
  EXPECT_EQ(orlay_result_n_speaker_turns(session.get()), 0u);
}

// A batch or a stream asked to diarize on a model that could says, once,
// that it runs single-speaker.
TEST_F(ParakeetMultitalkerRun, BatchAndStreamSayTheyDoNotDiarize) {
  const std::string batch_line =
      "parakeet: diarize=ON is not yet supported in orlay_run_batch; utterances are decoded single-speaker (use "
      "orlay_run for multitalker)";
  const std::string stream_line =
      "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded single-speaker (use "
      "orlay_run for multitalker)";
  for (const int32_t diarize : {ORLAY_TOGGLE_ON, ORLAY_TOGGLE_OFF, ORLAY_TOGGLE_DEFAULT}) {
    SCOPED_TRACE(diarize);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.diarize = diarize;
    const float* ptrs[2] = {pcm.data(), pcm.data()};
    const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), 16000};
    orlay_testing::start_log_capture();
    EXPECT_EQ(run_batch(session.get(), ptrs, counts, 2, rp), ORLAY_OK);
    orlay_testing::stop_log_capture();
    const auto lines = orlay_testing::captured_log_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), batch_line), diarize == ORLAY_TOGGLE_ON ? 1 : 0)
        << orlay_testing::captured_log_text();
    ASSERT_EQ(session->batch_results.size(), 2u);
    for (const auto& item : session->batch_results) EXPECT_EQ(item.status, ORLAY_OK);
    session->batch_results.clear();

    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    orlay_testing::start_log_capture();
    EXPECT_EQ(orlay_stream_begin(session.get(), &rp, &sp), ORLAY_OK) << orlay_testing::captured_log_text();
    orlay_testing::stop_log_capture();
    const auto stream_lines = orlay_testing::captured_log_lines();
    EXPECT_EQ(std::count(stream_lines.begin(), stream_lines.end(), stream_line), diarize == ORLAY_TOGGLE_ON ? 1 : 0)
        << orlay_testing::captured_log_text();
    orlay_stream_reset(session.get());
  }
}

// Both roads of the per-speaker passes prompt with the run's language, not
// with the one of the session's last stream, and refuse one the model does
// not know.
TEST_F(ParakeetMultitalkerRun, PassesPromptWithTheRunsLanguage) {
  prompted = true;
  SetUp();
  ASSERT_TRUE(model->hparams.has_prompt);
  const struct {
    const char* offline;
    const char* line;
  } roads[] = {{nullptr, "parakeet stream: language \"xx-YY\" not in prompt dictionary"},
               {"", "parakeet run: language \"xx-YY\" not in prompt dictionary"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.offline != nullptr ? "offline" : "streaming");
    ScopedEnv env("ORLAY_MULTITALKER_OFFLINE", road.offline);
    substitute(25, {{0, {0, 1, 2, 3, 4, 5, 6, 7}}, {1, {12, 13, 14, 15, 16, 17, 18, 19, 20}}});
    session->run_params.language = "de-DE";  // the last stream's
    ASSERT_EQ(run_diarized(ORLAY_TIMESTAMPS_AUTO, "fr-FR"), ORLAY_OK);
    EXPECT_FALSE(session->segments.empty());
    orlay_testing::start_log_capture();
    EXPECT_EQ(run_diarized(ORLAY_TIMESTAMPS_AUTO, "xx-YY"), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
    orlay_testing::stop_log_capture();
    EXPECT_TRUE(orlay_testing::logged(road.line)) << orlay_testing::captured_log_text();
    EXPECT_EQ(session->has_result, 0);
    EXPECT_TRUE(session->text.empty());
    EXPECT_STREQ(session->run_params.language, "de-DE");
  }
  // The streaming pass in French encodes its chunks as a French stream
  // does, which a German one does not.
  std::vector<float> probs(50, 0.1f);
  for (const int32_t f : {0, 1, 2, 3, 4, 5, 6, 7}) probs[static_cast<size_t>(f * 2)] = 0.9f;
  session->run_params.language = "de-DE";
  std::vector<SpeakerResult> results;
  ASSERT_EQ(speaker_pass(probs, 25, 2, {0}, 1, results, "fr-FR"), ORLAY_OK);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_STREQ(session->run_params.language, "de-DE");
  PlainStream french, german;
  ASSERT_NO_FATAL_FAILURE(plain_stream(probs, 25, 2, 0, {0}, 1, false, french, "fr-FR"));
  ASSERT_NO_FATAL_FAILURE(plain_stream(probs, 25, 2, 0, {0}, 1, false, german, "de-DE"));
  ASSERT_NE(french.s->encoded, german.s->encoded);
  EXPECT_EQ(session->encoded, french.s->encoded);
  EXPECT_TRUE(same_tokens(results[0], *french.s));
}

// The compatibility background is read once per process, so the run that
// reads it goes to a process of its own.
TEST_F(ParakeetMultitalkerRun, CompatBackgroundIsReadOncePerProcess) {
  ScopedEnv unset("ORLAY_MULTITALKER_REF_BG_COMPAT", nullptr);
  // Four columns, speakers 1, 3 and 4 active; speaker 3 (column 2) talks in
  // chunk 2 (frames 4, 5) with column 0 in frame 4 and column 3 in frame 5.
  // The look window holds three speakers, so the compatibility background
  // is columns 0 and 1: 1, 0 where the usual one is 1, 1.
  const int32_t n_frames = 25, speakers = 4;
  std::vector<float> probs(static_cast<size_t>(n_frames * speakers), 0.1f);
  probs[4 * 4 + 0] = 0.9f;
  probs[4 * 4 + 2] = 0.9f;
  probs[5 * 4 + 2] = 0.9f;
  probs[5 * 4 + 3] = 0.9f;
  const std::vector<int32_t> active = {0, 2, 3};
  const auto pass_of_column_2 = [&](SpeakerResult& out) {
    std::vector<SpeakerResult> results;
    if (speaker_pass(probs, n_frames, speakers, active, 1, results) != ORLAY_OK) return false;
    for (SpeakerResult& r : results) {
      if (r.speaker == 2) out = std::move(r);
    }
    return !out.tokens.empty();
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto child = [&] {
        PlainStream compat, usual;
        plain_stream(probs, n_frames, speakers, 2, active, 1, true, compat);
        plain_stream(probs, n_frames, speakers, 2, active, 1, false, usual);
        setenv("ORLAY_MULTITALKER_REF_BG_COMPAT", "1", 1);
        SpeakerResult first, second;
        const bool ran = pass_of_column_2(first);
        unsetenv("ORLAY_MULTITALKER_REF_BG_COMPAT");  // read once: no effect now
        const bool again = pass_of_column_2(second);
        std::exit(!testing::Test::HasFailure() && ran && again && same_tokens(first, *compat.s) &&
                          same_tokens(second, *compat.s) && !same_tokens(first, *usual.s)
                      ? 0
                      : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  // This process never saw the switch.
  PlainStream usual;
  ASSERT_NO_FATAL_FAILURE(plain_stream(probs, n_frames, speakers, 2, active, 1, false, usual));
  SpeakerResult r;
  ASSERT_TRUE(pass_of_column_2(r));
  EXPECT_TRUE(same_tokens(r, *usual.s));
}

TEST_F(ParakeetMultitalkerRun, RealDiarizerRuns) {
  for (const char* offline : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("ORLAY_MULTITALKER_OFFLINE", offline);
    ASSERT_EQ(run_diarized(ORLAY_TIMESTAMPS_SEGMENT), ORLAY_OK);
    EXPECT_EQ(session->has_result, 1);
    ASSERT_NE(session->diarizer_stream, nullptr);
    EXPECT_GT(session->diarizer_stream->cache.n_frames, 0);
    EXPECT_TRUE(session->tokens.empty());
  }
}

}  // namespace
}  // namespace orlay::parakeet

#endif  // QL_TEST_SEAMS
