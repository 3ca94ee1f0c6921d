// Sessions of one whisper model computing at the same time: each thread's
// results match what a lone session gives for its audio.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/frame_workers.h"
#include "orlay/orlay.h"
#include "testing/gguf_fixture.h"
#include "testing/whisper_fixture.h"

namespace {

// Deleter for unique_ptr, which does not call it for a null pointer, so a model that was never
// loaded needs no special case.
struct ModelFree {
  void operator()(orlay_model* m) const { orlay_model_free(m); }
};
struct SessionFree {
  void operator()(orlay_session* s) const { orlay_session_free(s); }
};
using SessionPtr = std::unique_ptr<orlay_session, SessionFree>;

// Equality covers the status as well as the text, so a failed run cannot pass for one that decoded
// nothing.
struct Outcome {
  orlay_status status = ORLAY_OK;
  std::string raw;
  bool operator==(const Outcome&) const = default;
};

// A quiet low tone, or loud noise: inputs the fixture decodes differently.
std::vector<float> tone(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  // Amplitude 0.01 and 0.02 radians per sample, which is about 51 Hz at 16 kHz.
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = static_cast<float>(0.01 * std::sin(0.02 * i));
  return pcm;
}
std::vector<float> noise(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  // A fixed seed gives the same noise each time. The generator relies on unsigned arithmetic
  // wrapping at 32 bits.
  uint32_t x = 12345;
  for (float& v : pcm) {
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, so the cast stays positive and v lies from 0 to just under 0.9.
    // The first draw: x becomes 87628868, shifted 342300, modulo 16384 it is 14620, and v is about
    // 0.803.
    v = static_cast<float>(static_cast<int32_t>(x >> 8) % 16384) / 16384.0f * 0.9f;
  }
  return pcm;
}

SessionPtr open_session(orlay_model* model, int32_t threads) {
  orlay_session_params p;
  orlay_session_params_init(&p);
  p.n_threads = threads;
  orlay_session* s = nullptr;
  // EXPECT and not ASSERT, since the function returns a value. On a failure the caller gets
  // whatever pointer the call left, null if it set none.
  EXPECT_EQ(orlay_session_init(model, &p, &s), ORLAY_OK);
  return SessionPtr(s);
}

// Greedy, one attempt: the same audio always gives the same tokens.
Outcome run(orlay_session* s, const std::vector<float>& pcm) {
  orlay_whisper_run_ext ext;
  orlay_whisper_run_ext_init(&ext);
  ext.temperature = 0.0f;
  ext.temperature_inc = 0.0f;
  orlay_run_params p;
  orlay_run_params_init(&p);
  p.ext = &ext;
  Outcome o;
  o.status = orlay_run(s, pcm.data(), static_cast<int>(pcm.size()), &p);
  // Copied into a string, because the same session is run again before the outcomes are compared.
  o.raw = orlay_result_raw_text(s);
  return o;
}

TEST(WhisperSessions, TwoSessionsOfOneModelOnTwoThreadsKeepTheirOwnResults) {
  if (!std::filesystem::exists(orlay_testing::shared_data_dir() / "whisper" / "gpt2.tiktoken")) {
    GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
  }
  orlay_testing::TempDir dir;
  orlay_testing::WhisperFixture fx;
  fx.n_vocab = 51864;
  fx.d_model = 32;
  fx.n_heads = 4;
  fx.ffn_dim = 64;
  fx.enc_layers = 2;
  fx.dec_layers = 2;
  // 100 encoder positions match the window set further down: 32000 samples are 200 frames, and the
  // encoder halves them.
  fx.n_audio_ctx = 100;
  fx.n_text_ctx = 64;
  // Strong cross-attention values, so the audio steers the text.
  const std::vector<std::string> cross = {"dec.blocks.0.cross_attn.v.weight", "dec.blocks.0.cross_attn.out.weight",
                                          "dec.blocks.1.cross_attn.v.weight", "dec.blocks.1.cross_attn.out.weight"};
  // Left out of what fill() writes, so the loop below can add the same names with its own values
  // and no tensor is there twice.
  fx.omit.insert(cross.begin(), cross.end());
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  // The index shifts the phase of the sine, so the four matrices differ from each other.
  for (size_t i = 0; i < cross.size(); ++i) {
    b.tensor(cross[i], GGML_TYPE_F32, {fx.d_model, fx.d_model}, orlay_testing::TensorValues::by_index([i](int64_t k) {
               return static_cast<float>(std::sin(0.7 * static_cast<double>(k) + static_cast<double>(i)));
             }));
  }
  b.u32("stt.frontend.n_samples", 32000).u32("stt.frontend.nb_max_frames", 200);
  const std::string path = dir.file("m.gguf").string();
  ASSERT_TRUE(b.write(path));
  orlay_model* raw = nullptr;
  ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &raw), ORLAY_OK);
  // Declared ahead of the sessions made from it, so it is destroyed after them.
  const std::unique_ptr<orlay_model, ModelFree> model(raw);

  // 1.5 s and 1.875 s, both within the 2 s window, so each run decodes a single window.
  const std::vector<std::vector<float>> audio = {tone(24000), noise(30000)};
  std::vector<Outcome> expected;
  {
    // One session at a time gives the expected outcomes. The scope ends it before the two
    // concurrent ones are opened.
    SessionPtr lone = open_session(model.get(), 2);
    for (const auto& pcm : audio) expected.push_back(run(lone.get(), pcm));
  }
  // With equal texts, results mixed up between the sessions would go unnoticed.
  ASSERT_NE(expected[0].raw, expected[1].raw) << "the two inputs must decode differently";

  constexpr int kRounds = 4;
  // Sized before the threads start, so the outer vector never moves; each thread appends only to
  // its own entry and no lock is needed.
  std::vector<std::vector<Outcome>> got(audio.size());
  {
    std::vector<SessionPtr> sessions;
    for (size_t t = 0; t < audio.size(); ++t) sessions.push_back(open_session(model.get(), 2));
    // Declared after the sessions, so at the end of the scope the threads are joined first and the
    // sessions freed after. The results are read only once that is done.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < audio.size(); ++t) {
      // t is captured by value because the loop goes on changing its own copy while the thread
      // runs.
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) got[t].push_back(run(sessions[t].get(), audio[t]));
      });
    }
  }
  for (size_t t = 0; t < audio.size(); ++t) {
    // Checked before the rounds are indexed.
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kRounds));
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(got[t][static_cast<size_t>(r)] == expected[t]) << "thread " << t << " round " << r;
    }
  }
}

// The session's thread count reaches the front end: a one-thread session
// computes its 3000-frame window's mel without starting front-end workers,
// a four-thread one with them.
TEST(WhisperSessions, MelUsesTheSessionsThreads) {
  if (!std::filesystem::exists(orlay_testing::shared_data_dir() / "whisper" / "gpt2.tiktoken")) {
    GTEST_SKIP() << "shared data missing: " << orlay_testing::shared_data_dir();
  }
  // The count belongs to the whole process, not to a session, so the test means something only if
  // it starts from zero.
  ASSERT_EQ(orlay::frame_worker_threads(), 0) << "front-end workers started before the test";
  orlay_testing::TempDir dir;
  orlay_testing::WhisperFixture fx;
  fx.n_vocab = 51864;
  // A full window of 3000 frames needs 1500 encoder positions; the fixture's own default is far
  // smaller.
  fx.n_audio_ctx = 1500;
  orlay_testing::GgufBuilder b;
  fx.fill(b);
  const std::string path = dir.file("m.gguf").string();
  ASSERT_TRUE(b.write(path));
  orlay_model* raw = nullptr;
  ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &raw), ORLAY_OK);
  const std::unique_ptr<orlay_model, ModelFree> model(raw);
  const std::vector<float> pcm = tone(16000);
  {
    // The one-thread session has to go first: as the last check shows, workers stay on after the
    // session that started them is gone.
    SessionPtr one = open_session(model.get(), 1);
    run(one.get(), pcm);
  }
  EXPECT_EQ(orlay::frame_worker_threads(), 0);
  {
    SessionPtr four = open_session(model.get(), 4);
    run(four.get(), pcm);
  }
  // Three workers for four threads: the calling thread takes a share of the frames itself.
  EXPECT_EQ(orlay::frame_worker_threads(), 3);
}

}  // namespace
