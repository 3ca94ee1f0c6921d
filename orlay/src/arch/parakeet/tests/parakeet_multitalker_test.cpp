// Parakeet multi-speaker run, host side: speaker picking, kept frames and
// their times, the stream chunk geometry, the masked features, the
// compatibility background, speaker turns and the merge.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "orlay/orlay.h"

namespace orlay::parakeet {
namespace {

// frames x speakers, every value `fill`, then the listed cells set.
struct Cell {
  // Frame is the row and speaker the column; the cell lands at f * speakers + k, the layout every
  // probability table in these tests uses.
  int32_t f, k;
  float p;
};
// Neither index is range-checked, so a cell must lie inside frames x speakers. A cell listed twice
// keeps its later value.
std::vector<float> probs_of(int32_t frames, int32_t speakers, std::initializer_list<Cell> cells, float fill = 0.0f) {
  std::vector<float> p(static_cast<size_t>(frames * speakers), fill);
  for (const Cell& c : cells) p[static_cast<size_t>(c.f * speakers + c.k)] = c.p;
  return p;
}

TEST(ParakeetMultitalkerHost, ModeSwitchAcceptsOnlyExactMasked) {
  const struct {
    const char* value;
    bool masked;
  } cases[] = {{"masked", true}, {nullptr, false}, {"Masked", false}, {"MASKED", false},
               {"maske", false}, {"maskedx", false}, {"", false}};
  for (const auto& c : cases) {
    // The null row is the unset case, so the failure message swaps in a placeholder rather than
    // streaming a null char pointer.
    EXPECT_EQ(multitalker_masked_mode(c.value), c.masked) << (c.value ? c.value : "(unset)");
  }
}

TEST(ParakeetMultitalkerHost, ActiveSpeakersNeedMoreThanHalf) {
  // Column 0 exactly 0.5 everywhere, column 1 above once, column 2 above only
  // past the used frames.
  std::vector<float> p = probs_of(4, 3, {{2, 1, 0.51f}});
  for (int32_t f = 0; f < 4; ++f) p[static_cast<size_t>(f * 3)] = 0.5f;
  // Row 3, column 2. A call with three frames must not read it, while a call with four must, which
  // is what separates {1} from {1, 2} below.
  p[3 * 3 + 2] = 0.9f;
  EXPECT_EQ(active_speakers(p.data(), 3, 3), (std::vector<int32_t>{1}));
  EXPECT_EQ(active_speakers(p.data(), 4, 3), (std::vector<int32_t>{1, 2}));
  // With zero frames no column can exceed the threshold, so the list is empty rather than holding
  // every speaker.
  EXPECT_TRUE(active_speakers(p.data(), 0, 3).empty());
}

TEST(ParakeetMultitalkerHost, ActivityAndBackgroundOverActiveList) {
  const std::vector<float> p = probs_of(3, 3, {{0, 0, 0.8f}, {1, 1, 0.7f}, {2, 2, 0.9f}, {2, 0, 0.3f}});
  // Activity is the raw column: 0.3 comes back as it is, without being cut at 0.5.
  EXPECT_EQ(speaker_activity(p.data(), 3, 3, 0), (std::vector<float>{0.8f, 0.0f, 0.3f}));
  // Column 2 is not in the list: its speech is not background.
  EXPECT_EQ(speaker_background(p.data(), 3, 3, 0, {0, 1}), (std::vector<float>{0.0f, 1.0f, 0.0f}));
  // Background is 1 or 0, not a probability: 1 where a listed speaker other than the target is
  // above one half. In frame 2 only column 2 speaks (0.9), so adding it to the list turns that
  // frame from 0 to 1.
  EXPECT_EQ(speaker_background(p.data(), 3, 3, 0, {0, 1, 2}), (std::vector<float>{0.0f, 1.0f, 1.0f}));
}

TEST(ParakeetMultitalkerHost, OfflineKeepFramesFollowLookWindows) {
  std::vector<int32_t> frames_14_41;
  for (int32_t f = 14; f < 42; ++f) frames_14_41.push_back(f);
  const std::vector<float> at20 = probs_of(56, 1, {{20, 0, 0.9f}});
  // Chunks are 14 frames and a chunk is kept whole when its look window, the chunk before plus
  // itself, holds speech. Frame 20 lies in the windows of chunk 1 (0 to 27) and chunk 2 (14 to
  // 41), so frames 14 to 41 stay and chunk 0 goes.
  EXPECT_EQ(offline_keep_frames(at20.data(), 56, 1, 0, 14), frames_14_41);
  // Speech in the last chunk keeps frame n_frames too; a silent speaker keeps nothing.
  const std::vector<float> late = probs_of(20, 1, {{19, 0, 0.9f}});
  std::vector<int32_t> tail;
  // The bound is inclusive: chunk 1 would run to 27 but is cut after index 20, one past the last
  // diarizer frame 19.
  for (int32_t f = 14; f <= 20; ++f) tail.push_back(f);
  EXPECT_EQ(offline_keep_frames(late.data(), 20, 1, 0, 14), tail);
  // Filled with exactly 0.5, which does not count as speech, so the strict comparison is tested
  // here too.
  const std::vector<float> silent = probs_of(20, 1, {}, 0.5f);
  EXPECT_TRUE(offline_keep_frames(silent.data(), 20, 1, 0, 14).empty());
}

TEST(ParakeetMultitalkerHost, KeptFrameTimesMapBack) {
  // Two kept runs with a gap: positions 0 to 12 are frames 0 to 12, positions 13 to 25 are frames
  // 26 to 38.
  std::vector<int32_t> keep;
  for (int32_t f = 0; f <= 12; ++f) keep.push_back(f);
  for (int32_t f = 26; f <= 38; ++f) keep.push_back(f);
  // Times on the shortened axis and the source times they stand for. 1040 / 80 is position 13,
  // which holds frame 26, so the start is 26 * 80 = 2080. Times before the first or after the last
  // kept frame clamp to it: 100000 gives frame 38, that is 3040.
  const struct {
    int64_t t0, t1, want0, want1;
  } cases[] = {{1040, 1120, 2080, 2160}, {0, 80, 0, 80}, {-5, 0, 0, 80}, {960, 1040, 960, 1040},
               {100000, 100080, 3040, 3120}};
  for (const auto& c : cases) {
    EXPECT_EQ(remap_start_ms(c.t0, keep, 80), c.want0) << c.t0;
    // An end is exclusive, so it maps through the last frame it covers and adds one frame. 1040
    // ends position 12 and stays 1040; mapped as a start it would jump the gap to 2080. An end of
    // 0 clamps to position 0 and gives 80.
    EXPECT_EQ(remap_end_ms(c.t1, keep, 80), c.want1) << c.t1;
  }
  SpeakerResult r;
  r.tokens.push_back({1, "a", 1.0f, 1040, 1120, 0, 0});
  r.words.push_back({"a", 1040, 1120, 0, 0, 1});
  r.segments.push_back({"a", 1040, 1120, 0, 1, 0, 1, 0});
  // Tokens, words and segments carry their own copies of the times, so all three lists must be
  // remapped together.
  remap_speaker_times(r, keep, 80);
  EXPECT_EQ(r.tokens[0].t0_ms, 2080);
  EXPECT_EQ(r.words[0].t1_ms, 2160);
  EXPECT_EQ(r.segments[0].t0_ms, 2080);
}

TEST(ParakeetMultitalkerHost, ChunkGeometry) {
  // s 8, R 13 (c 14), 9 extra first frames, 9 frames of pre-encode context, drop 2.
  const ChunkKeys keys{8, 13, 9, 9, 2};
  // With the 9 extra frames the first chunk ends at 9 + 13 * 8 = 113 and later ones add 14 * 8 =
  // 112, so chunk 2 is 225 to 337 and its window opens 9 earlier, at 216. Feature ends clip to
  // n_feat, while n_diar and the look window clip to n_frames: chunk 4 starts at diarizer frame 56
  // and has 4 of 60 left, and chunk 5 has none but still looks at 56 to 60.
  const struct {
    ChunkKeys k;
    int32_t h, n_feat, n_frames;
    SpeakerChunk want;
  } cases[] = {
      {keys, 0, 1000, 60, {0, 0, 113, 0, 14, 0, 14}},
      {keys, 1, 1000, 60, {113, 104, 225, 2, 14, 0, 28}},
      {keys, 2, 1000, 60, {225, 216, 337, 2, 14, 14, 42}},
      {keys, 4, 1000, 60, {449, 440, 561, 2, 4, 42, 60}},
      {keys, 5, 1000, 60, {561, 552, 673, 2, 0, 56, 60}},
      {keys, 2, 300, 60, {225, 216, 300, 2, 14, 14, 42}},
      // No extra first frames: the first chunk is R * s; no context: u = o.
      {{8, 13, 0, 0, 0}, 0, 1000, 60, {0, 0, 104, 0, 14, 0, 14}},
      {{8, 13, 0, 0, 0}, 1, 1000, 60, {104, 104, 216, 0, 14, 0, 28}},
      // A context longer than the first chunk starts the window at frame 0.
      {{8, 1, 0, 20, 0}, 1, 1000, 60, {8, 0, 24, 0, 2, 0, 4}},
  };
  for (const auto& c : cases) {
    const SpeakerChunk g = speaker_chunk(c.k, c.h, c.n_feat, c.n_frames);
    SCOPED_TRACE(testing::Message() << "h " << c.h << " n_feat " << c.n_feat << " pre " << c.k.pre);
    EXPECT_EQ(g.start, c.want.start);
    EXPECT_EQ(g.window, c.want.window);
    EXPECT_EQ(g.end, c.want.end);
    EXPECT_EQ(g.drop, c.want.drop);
    EXPECT_EQ(g.n_diar, c.want.n_diar);
    EXPECT_EQ(g.look_lo, c.want.look_lo);
    EXPECT_EQ(g.look_hi, c.want.look_hi);
  }
}

TEST(ParakeetMultitalkerHost, MaskedEdit) {
  // Two rows of six frames: two context frames, then four new ones with
  // s = 2 over diarizer frames 5 and 6; the speaker talks in frame 5 only.
  const float nan = std::nanf("");
  // Exact zeros are listed in context, active and silent frames because they are treated apart
  // from other values: each becomes the fill value wherever it stands.
  std::vector<float> chunk = {1, 0, 2, 0, 3, 4,  //
                              5, 6, 7, 8, nan, 0};
  std::vector<float> activity(7, 0.0f);
  activity[5] = 0.9f;
  // Columns 2 and 3 belong to diarizer frame 5 and keep their non-zero values; columns 4 and 5
  // belong to frame 6, where non-zero values, the NaN included, become 0. The two context columns
  // come out like silent ones.
  mask_speaker_chunk(chunk.data(), 2, 6, 2, 5, 2, activity);
  const std::vector<float> want = {0, kMaskFillValue, 2, kMaskFillValue, 0, 0,  //
                                   0, 0, 7, 8, 0, kMaskFillValue};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(chunk[i], want[i]) << i;
  // Frames past the diarizer's are silent; a NaN stays in an active frame.
  std::vector<float> tail = {nan, 3, 4};
  mask_speaker_chunk(tail.data(), 1, 3, 0, 5, 2, activity);
  // NaN compares unequal to itself, so an equality check could not confirm that it was kept.
  EXPECT_TRUE(std::isnan(tail[0]));
  EXPECT_EQ(tail[1], 3.0f);
  EXPECT_EQ(tail[2], 0.0f);
}

TEST(ParakeetMultitalkerHost, CompatBackgroundUsesPositionsForColumns) {
  // Target 2; speakers 0, 2, 3 talk in the look window, 1 talks only in chunk frame 1.
  const std::vector<float> p =
      probs_of(2, 4, {{0, 0, 0.9f}, {0, 2, 0.9f}, {0, 3, 0.9f}, {1, 1, 0.9f}, {1, 3, 0.9f}});
  const SpeakerChunk chunk{0, 0, 0, 0, 2, 0, 2};
  // The list has three entries, so columns 0 to 2 are scanned whatever speakers it names. Frame 1
  // is background because of column 1, although speaker 1 is not listed.
  EXPECT_EQ(compat_background(p.data(), 4, {0, 2, 3}, 2, chunk, 0), (std::vector<float>{1.0f, 1.0f}));
  // Speaker 3 alone in frame 1 is not background (m = 3: columns 0 .. 2).
  const std::vector<float> q = probs_of(2, 4, {{0, 0, 0.9f}, {0, 2, 0.9f}, {1, 3, 0.9f}});
  EXPECT_EQ(compat_background(q.data(), 4, {0, 2, 3}, 2, chunk, 0), (std::vector<float>{1.0f, 0.0f}));
  // Same table through the ordinary function: it goes by the listed speakers, sees speaker 3 in
  // frame 1 and reports 1 where the compatibility form reports 0.
  EXPECT_EQ(speaker_background(q.data(), 2, 4, 2, {0, 2, 3}), (std::vector<float>{1.0f, 1.0f}));
}

TEST(ParakeetMultitalkerHost, SpeakerTurns) {
  // Column 1 has a run over frames 3 to 5 and one open at the last frame; column 0 touches 0.5
  // once and must give no turn.
  std::vector<float> p = probs_of(10, 2, {{3, 1, 0.9f}, {4, 1, 0.9f}, {5, 1, 0.6f}, {9, 1, 0.7f}, {0, 0, 0.5f}});
  std::vector<SpeakerTurnEntry> turns;
  build_speaker_turns(p.data(), 10, 2, 80.0, turns);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].t0_ms, 240);
  // The end is the first frame after the run: 6 * 80. A run still open at the end of the table
  // closes at n_frames, 10 * 80 = 800.
  EXPECT_EQ(turns[0].t1_ms, 480);
  EXPECT_EQ(turns[1].t0_ms, 720);
  EXPECT_EQ(turns[1].t1_ms, 800);
  // Reported speakers count from 1, so column 1 is speaker 2.
  EXPECT_EQ(turns[1].speaker, 2);
  // Halves round away from zero; nothing for empty shapes.
  turns.clear();
  const std::vector<float> one = probs_of(3, 1, {{1, 0, 0.9f}});
  build_speaker_turns(one.data(), 3, 1, 12.5, turns);
  ASSERT_EQ(turns.size(), 1u);
  // Frame 1 starts at 12.5 ms; rounding half to even would give 12.
  EXPECT_EQ(turns[0].t0_ms, 13);
  EXPECT_EQ(turns[0].t1_ms, 25);
  turns.clear();
  build_speaker_turns(one.data(), 0, 1, 80.0, turns);
  build_speaker_turns(one.data(), 3, 0, 80.0, turns);
  EXPECT_TRUE(turns.empty());
}

// One segment per start time, one word of one token each; the first token of
// each speaker carries no word.
SpeakerResult speaker_of(int32_t speaker, std::initializer_list<std::pair<int64_t, const char*>> segs,
                         const char* raw) {
  SpeakerResult r;
  r.speaker = speaker;
  r.raw_text = raw;
  for (const auto& [t0, text] : segs) {
    // The three sizes are read before anything is pushed, so they are the indices of the records
    // about to be added. They are local to this speaker, and the merge has to shift them.
    const auto s = static_cast<int32_t>(r.segments.size());
    const auto w = static_cast<int32_t>(r.words.size());
    const auto t = static_cast<int32_t>(r.tokens.size());
    // Word -1 marks a token outside any word. The word therefore starts at t + 1, while the
    // segment starts at t and spans both tokens.
    r.tokens.push_back({static_cast<uint32_t>(speaker * 100 + t), "x", 0.5f, t0, t0 + 80, s, -1});
    r.tokens.push_back({static_cast<uint32_t>(speaker * 100 + t + 1), text, 0.5f, t0 + 80, t0 + 160, s, w});
    r.words.push_back({text, t0 + 80, t0 + 160, s, t + 1, 1});
    r.segments.push_back({text, t0, t0 + 160, w, 1, t, 2, 0});
  }
  return r;
}

orlay_run_params params_with(int32_t timestamps) {
  // Value-initialised, so every other run parameter is zero.
  orlay_run_params p{};
  p.timestamps = timestamps;
  return p;
}

TEST(ParakeetMultitalkerHost, MergeOrdersSegmentsAndRenumbers) {
  orlay_session s;
  std::vector<SpeakerResult> rs = {speaker_of(0, {{0, "one"}, {5000, "three"}}, "raw zero"),
                                   speaker_of(1, {{2000, "two"}}, "raw one")};
  const std::vector<float> p = probs_of(4, 2, {{1, 0, 0.9f}});
  // The trailing 1, 2, 3, 10 are timings, all different so that a swapped pair shows up in the
  // checks at the end.
  merge_speaker_results(s, ORLAY_TIMESTAMPS_TOKEN, params_with(ORLAY_TIMESTAMPS_AUTO), rs, p.data(), 4, 2, 80.0, 1,
                        2, 3, 10);
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.text, "one two three");
  // Raw texts are joined whole, one per speaker, and do not interleave as the segment texts do.
  EXPECT_EQ(s.raw_text, "raw zero raw one");
  const int32_t speakers[] = {1, 2, 1};
  const int64_t starts[] = {0, 2000, 5000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.segments[i].speaker, speakers[i]);
    EXPECT_EQ(s.segments[i].t0_ms, starts[i]);
    // Two tokens per segment, so the merged segments start at tokens 0, 2 and 4. "three" was at
    // token 2 in its own speaker's list and must move to 4 once "two" comes before it.
    EXPECT_EQ(s.segments[i].first_token, static_cast<int32_t>(2 * i));
    EXPECT_EQ(s.segments[i].first_word, static_cast<int32_t>(i));
  }
  // Every index points at a record that holds it back.
  ASSERT_EQ(s.tokens.size(), 6u);
  for (size_t t = 0; t < s.tokens.size(); ++t) {
    const TokenEntry& e = s.tokens[t];
    const SegmentEntry& g = s.segments[static_cast<size_t>(e.segment)];
    EXPECT_GE(static_cast<int32_t>(t), g.first_token);
    EXPECT_LT(static_cast<int32_t>(t), g.first_token + g.n_tokens);
    // Even positions are the tokens without a word; -1 must survive the renumbering rather than be
    // shifted into a valid index.
    if (t % 2 == 0) {
      EXPECT_EQ(e.word, -1) << t;
      continue;
    }
    const WordEntry& w = s.words[static_cast<size_t>(e.word)];
    EXPECT_EQ(w.segment, e.segment);
    EXPECT_GE(static_cast<int32_t>(t), w.first_token);
    EXPECT_LT(static_cast<int32_t>(t), w.first_token + w.n_tokens);
    // Holds because each segment has exactly one word with the same text, so it catches a word
    // attached to the wrong segment.
    EXPECT_EQ(w.text, g.text);
  }
  ASSERT_EQ(s.speaker_turns.size(), 1u);
  EXPECT_EQ(s.speaker_turns[0].t0_ms, 80);
  EXPECT_EQ(s.timestamps, ORLAY_TIMESTAMPS_TOKEN);
  EXPECT_EQ(s.features_us, 1u);
  // Two of the timings are summed here: 2 + 10.
  EXPECT_EQ(s.encode_us, 12u);
  EXPECT_EQ(s.decode_us, 3u);
  EXPECT_EQ(s.has_result, 1);
}

TEST(ParakeetMultitalkerHost, MergeTiesRawTextAndEmptySegments) {
  orlay_session s;
  std::vector<SpeakerResult> rs = {speaker_of(0, {{1200, "a"}}, "ra"), speaker_of(1, {{300, ""}, {1200, "b"}}, "rb")};
  // A null table is passed together with zero frames and speakers, so no turns are built.
  merge_speaker_results(s, ORLAY_TIMESTAMPS_TOKEN, params_with(ORLAY_TIMESTAMPS_TOKEN), rs, nullptr, 0, 0, 80.0, 0,
                        0, 0, 0);
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.segments[1].speaker, 1);  // tie at 1200: column 0 first
  EXPECT_EQ(s.segments[2].speaker, 2);
  // The empty segment at 300 keeps its record and tokens but adds neither text nor an extra space.
  EXPECT_EQ(s.text, "a b");
  // Speakers are ordered by their earliest segment, and the empty one counts: column 1 starts at
  // 300, ahead of column 0 at 1200.
  EXPECT_EQ(s.raw_text, "rb ra");
  EXPECT_EQ(s.tokens.size(), 6u);
  EXPECT_TRUE(s.speaker_turns.empty());
}

TEST(ParakeetMultitalkerHost, MergeGranularity) {
  // What is left at each requested level. AUTO resolves to the token level passed to the merge;
  // each coarser level drops the finer lists and clears the indices into them.
  const struct {
    int32_t requested, level;
    size_t tokens, words;
    bool times, segment_words, segment_tokens, word_tokens;
  } cases[] = {
      {ORLAY_TIMESTAMPS_AUTO, 4, 4, 2, true, true, true, true},
      {ORLAY_TIMESTAMPS_TOKEN, 4, 4, 2, true, true, true, true},
      {ORLAY_TIMESTAMPS_WORD, 3, 0, 2, true, true, false, false},
      {ORLAY_TIMESTAMPS_SEGMENT, 2, 0, 0, true, false, false, false},
      {ORLAY_TIMESTAMPS_NONE, 0, 0, 0, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    orlay_session s;
    std::vector<SpeakerResult> rs = {speaker_of(0, {{400, "a"}}, "ra"), speaker_of(1, {{800, "b"}}, "rb")};
    const std::vector<float> p = probs_of(2, 2, {{0, 1, 0.9f}});
    merge_speaker_results(s, ORLAY_TIMESTAMPS_TOKEN, params_with(c.requested), rs, p.data(), 2, 2, 80.0, 0, 0, 0, 0);
    EXPECT_EQ(s.timestamps, c.level);
    EXPECT_EQ(s.tokens.size(), c.tokens);
    EXPECT_EQ(s.words.size(), c.words);
    ASSERT_EQ(s.segments.size(), 2u);
    // The second segment is checked because its correct values are non-zero (start 800, first
    // token 2, first word 1); in the first one a cleared field would look the same as a valid 0.
    EXPECT_EQ(s.segments[1].t0_ms != 0, c.times);
    EXPECT_EQ(s.segments[1].first_token != 0, c.segment_tokens);
    EXPECT_EQ(s.segments[1].n_tokens != 0, c.segment_tokens);
    EXPECT_EQ(s.segments[1].first_word != 0, c.segment_words);
    // At segment level and below the word list is empty and must not be indexed.
    if (!s.words.empty()) {
      EXPECT_EQ(s.words[1].first_token != 0, c.word_tokens);
    }
    // Speaker, text and turns do not depend on the granularity, so they are expected even with no
    // timestamps at all.
    EXPECT_EQ(s.segments[1].speaker, 2);
    EXPECT_EQ(s.text, "a b");
    EXPECT_EQ(s.speaker_turns.size(), 1u);
  }
}

}  // namespace
}  // namespace orlay::parakeet
