// Parakeet multi-speaker runs on a small cache-aware model carrying a small
// diarizer: streaming and offline passes in both modes with the diarizer's
// probabilities substituted, aborts, and one run through the diarizer itself.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "testing/reference_kit.h"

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
    fx.blank_lean = -8.0f;  // a token on most frames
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
  orlay_status run_diarized(int32_t timestamps = ORLAY_TIMESTAMPS_AUTO) {
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    rp.diarize = ORLAY_TOGGLE_ON;
    rp.timestamps = timestamps;
    return run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), rp);
  }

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
  substitute(25, {{0, {10}}, {1, {3, 4}}});
  const ggml_context* cache_ctx = session->cache_ctx;
  const int64_t frames = session->stream_frames;
  const int32_t last = session->stream_last_token;
  const bool ready = session->caches_ready;
  reset_lstm_state(session->stream_state, model->hparams.pred_n_layers, model->hparams.pred_hidden);
  session->stream_state.h[0][0] = 0.25f;
  const LstmState lstm = session->stream_state;
  ASSERT_EQ(run_diarized(), ORLAY_OK);
  EXPECT_EQ(session->stream_state.h, lstm.h);
  EXPECT_EQ(session->stream_state.c, lstm.c);
  EXPECT_EQ(session->cache_ctx, cache_ctx);
  EXPECT_EQ(session->cache_buf, nullptr);
  EXPECT_EQ(session->stream_frames, frames);
  EXPECT_EQ(session->stream_last_token, last);
  EXPECT_EQ(session->caches_ready, ready);
  EXPECT_TRUE(session->cache_last_channel.empty());
  EXPECT_EQ(session->pos_proj_ctx, nullptr);
  // Speaker 1 only in chunk 5 (frames 10, 11 with c = 2): its stream starts
  // there, so every token of speaker 1 sits at frame 10 or later.
  for (const SegmentEntry& g : session->segments) {
    if (g.speaker != 1) continue;
    for (int32_t t = g.first_token; t < g.first_token + g.n_tokens; ++t) {
      EXPECT_GE(session->tokens[static_cast<size_t>(t)].t0_ms, 10 * 80) << t;
    }
  }
}

TEST_F(ParakeetMultitalkerRun, NoActiveSpeakerGivesAnEmptyResult) {
  substitute(25, {});
  ASSERT_EQ(run_diarized(), ORLAY_OK);
  EXPECT_EQ(session->has_result, 1);
  EXPECT_TRUE(session->segments.empty());
  EXPECT_TRUE(session->text.empty());
  EXPECT_EQ(orlay_result_n_speaker_turns(session.get()), 0u);
  EXPECT_EQ(session->timestamps, ORLAY_TIMESTAMPS_NONE);
  EXPECT_EQ(session->features_us, 0u);
  EXPECT_EQ(session->decode_us, 0u);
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
  // c = 2: speaker 0 talks in chunks 1 and 6, speaker 1 in chunks 2 .. 4.
  const int32_t n_frames = 25, speakers = 2, c = 2;
  std::vector<float> probs(static_cast<size_t>(n_frames * speakers), 0.1f);
  for (const int32_t f : {2, 13}) probs[static_cast<size_t>(f * 2)] = 0.9f;
  for (const int32_t f : {4, 6, 8, 9}) probs[static_cast<size_t>(f * 2 + 1)] = 0.8f;
  for (const uint8_t kernels : {uint8_t{1}, uint8_t{0}}) {
    SCOPED_TRACE(testing::Message() << "kernels " << int{kernels});
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    std::vector<SpeakerResult> results;
    uint64_t fe = 0, en = 0, de = 0;
    ASSERT_EQ(run_multitalker_speaker(*session, *model, pcm.data(), static_cast<int32_t>(pcm.size()), rp,
                                      probs.data(), n_frames, speakers, {0, 1}, kernels, results, fe, en, de),
              ORLAY_OK);
    ASSERT_FALSE(results.empty());
    ASSERT_EQ(results[0].speaker, 0);

    // The same chunks of speaker 0 through a fresh session's own stream.
    orlay_session_params sp;
    orlay_session_params_init(&sp);
    sp.n_threads = 2;
    orlay_session* raw = nullptr;
    ASSERT_EQ(init_context(model.get(), sp, &raw), ORLAY_OK);
    std::unique_ptr<ParakeetSession> plain(static_cast<ParakeetSession*>(raw));
    std::vector<float> mel;
    int32_t n_mels = 0, n_feat = 0;
    ASSERT_EQ(model->frontend->compute(pcm.data(), pcm.size(), mel, n_mels, n_feat, plain->n_threads), ORLAY_OK);
    ASSERT_EQ(init_caches(*plain, *model), ORLAY_OK);
    ggml_backend_buffer_clear(plain->cache_buf, 0);
    reset_stream_decoder(*plain, *model);
    plain->ctx_right = model->hparams.att_context_right;
    plain->ctx_left = model->hparams.att_context_left;
    const std::vector<float> act = speaker_activity(probs.data(), n_frames, speakers, 0);
    const std::vector<float> bg = speaker_background(probs.data(), n_frames, speakers, 0, {0, 1});
    std::vector<int32_t> frame_map;
    std::vector<int32_t> chunks;
    const SpeakerChunkKeys keys = speaker_chunk_keys(model->hparams);
    for (int32_t h = 0;; ++h) {
      const SpeakerChunk g = speaker_chunk(keys, h, n_feat, n_frames);
      if (g.start >= n_feat || g.end - g.window <= 0 || g.end - g.start <= 0) break;
      if (!speaker_talks(probs.data(), speakers, 0, g.look_lo, g.look_hi)) continue;
      chunks.push_back(h);
      const int32_t width = g.end - g.window;
      std::vector<float> chunk(static_cast<size_t>(n_mels * width));
      for (int32_t r = 0; r < n_mels; ++r) {
        for (int32_t i = 0; i < width; ++i) chunk[static_cast<size_t>(r * width + i)] = mel[static_cast<size_t>(r * n_feat + g.window + i)];
      }
      const bool steer = kernels != 0 && g.n_diar > 0;
      if (kernels == 0) mask_speaker_chunk(chunk.data(), n_mels, width, g.start - g.window, h * c, 8, act);
      const int64_t before = plain->stream_frames;
      ASSERT_EQ(stream_step(*plain, *model, chunk.data(), width, g.drop, g.end - g.start,
                            steer ? act.data() + h * c : nullptr, steer ? bg.data() + h * c : nullptr,
                            steer ? g.n_diar : 0),
                ORLAY_OK);
      for (int64_t i = 0; i < plain->stream_frames - before; ++i) frame_map.push_back(static_cast<int32_t>(h * c + i));
    }
    EXPECT_EQ(chunks, (std::vector<int32_t>{1, 2, 6, 7}));
    ASSERT_FALSE(plain->steps.empty());
    for (DecodedStep& st : plain->steps) st.frame = frame_map[static_cast<size_t>(std::min<int64_t>(st.frame, frame_map.size() - 1))];
    rp.timestamps = ORLAY_TIMESTAMPS_AUTO;
    ASSERT_EQ(assemble_result(*plain, *model, rp), ORLAY_OK);
    ASSERT_EQ(results[0].tokens.size(), plain->tokens.size());
    for (size_t t = 0; t < plain->tokens.size(); ++t) {
      EXPECT_EQ(results[0].tokens[t].id, plain->tokens[t].id) << t;
      EXPECT_EQ(results[0].tokens[t].t0_ms, plain->tokens[t].t0_ms) << t;
      EXPECT_EQ(results[0].tokens[t].p, plain->tokens[t].p) << t;
    }
    EXPECT_EQ(results[0].raw_text, plain->raw_text);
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
