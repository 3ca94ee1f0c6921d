// The host side of the multi-speaker run: picking speakers, kept frames and
// their time mapping, chunk geometry, masked features, speaker turns and the
// merge of the per-speaker transcripts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet.h"

namespace orlay::parakeet {

namespace {

// Rows are frames, columns are speakers: with 4 columns, frame 3 of column 1 is element 13. There
// is no bounds check, so callers keep f and k in range.
float prob(const float* probs, int32_t max_speakers, int32_t f, int32_t k) {
  return probs[static_cast<size_t>(f) * static_cast<size_t>(max_speakers) + static_cast<size_t>(k)];
}

}  // namespace

bool multitalker_masked_mode(const char* value) { return value != nullptr && std::strcmp(value, "masked") == 0; }

// Takes the peak over the window and compares strictly, so a peak of exactly 0.5 is silence. A
// negative `lo` is raised to 0 and an empty window gives false, but `hi` is not checked: it must
// not exceed the table's frame count.
bool speaker_talks(const float* probs, int32_t max_speakers, int32_t k, int32_t lo, int32_t hi) {
  float best = 0.0f;
  for (int32_t f = std::max(lo, 0); f < hi; ++f) best = std::max(best, prob(probs, max_speakers, f, k));
  return best > kSpeakerThreshold;
}

std::vector<int32_t> active_speakers(const float* probs, int32_t n_frames, int32_t max_speakers) {
  std::vector<int32_t> out;
  for (int32_t k = 0; k < max_speakers; ++k) {
    if (speaker_talks(probs, max_speakers, k, 0, n_frames)) out.push_back(k);
  }
  return out;
}

// Returns the raw probabilities, while speaker_background returns hard 0 or 1 values.
std::vector<float> speaker_activity(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k) {
  std::vector<float> out(static_cast<size_t>(std::max(n_frames, 0)));
  for (int32_t f = 0; f < n_frames; ++f) out[static_cast<size_t>(f)] = prob(probs, max_speakers, f, k);
  return out;
}

std::vector<float> speaker_background(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k,
                                      const std::vector<int32_t>& active) {
  std::vector<float> out(static_cast<size_t>(std::max(n_frames, 0)), 0.0f);
  for (int32_t f = 0; f < n_frames; ++f) {
    for (const int32_t j : active) {
      if (j != k && prob(probs, max_speakers, f, j) > kSpeakerThreshold) out[static_cast<size_t>(f)] = 1.0f;
    }
  }
  return out;
}

// Keeps whole chunks, judging each by its own frames and those of the chunk before. With 10
// frames, c = 4 and speech only in frame 5, chunk 0 is dropped while chunks 1 and 2 stay, giving
// frames 4 to 10.
std::vector<int32_t> offline_keep_frames(const float* probs, int32_t n_frames, int32_t max_speakers, int32_t k,
                                         int32_t c) {
  std::vector<int32_t> keep;
  if (c <= 0 || n_frames <= 0) return keep;
  const int32_t n_chunks = (n_frames + c - 1) / c;
  for (int32_t i = 0; i < n_chunks; ++i) {
    const int32_t end = std::min(n_frames, (i + 1) * c);
    if (!speaker_talks(probs, max_speakers, k, (i - 1) * c, end)) continue;
    // The final chunk takes one index past the diarizer's last frame, 10 in that example.
    const int32_t last = i == n_chunks - 1 ? end + 1 : end;
    for (int32_t f = i * c; f < last; ++f) keep.push_back(f);
  }
  return keep;
}

// Finds which kept frame the time falls in and returns that frame's start on the recording. With
// kept frames 2, 3, 9 and 80 ms each, 160 ms is entry 2 and becomes 720 ms. Times past the list
// use its last entry.
int64_t remap_start_ms(int64_t t0, const std::vector<int32_t>& keep, int64_t p) {
  if (keep.empty() || p <= 0) return t0;
  const int64_t last = static_cast<int64_t>(keep.size()) - 1;
  return p * keep[static_cast<size_t>(std::min(std::max<int64_t>(t0, 0) / p, last))];
}

// An end time is exclusive, so the frame holding the last millisecond is looked up and its end
// returned. With kept frames 2, 3, 9 at 80 ms, 160 becomes 320; without the minus one it would
// land on frame 9 and jump over the gap to 800.
int64_t remap_end_ms(int64_t t1, const std::vector<int32_t>& keep, int64_t p) {
  if (keep.empty() || p <= 0) return t1;
  const int64_t last = static_cast<int64_t>(keep.size()) - 1;
  return p * (keep[static_cast<size_t>(std::min(std::max<int64_t>(t1 - 1, 0) / p, last))] + int64_t{1});
}

// Start and end are mapped separately, so a segment that runs across dropped frames also covers
// that gap on the recording.
void remap_speaker_times(SpeakerResult& r, const std::vector<int32_t>& keep, int64_t p) {
  auto remap = [&](auto& items) {
    for (auto& e : items) {
      const int64_t t0 = e.t0_ms, t1 = e.t1_ms;
      e.t0_ms = remap_start_ms(t0, keep, p);
      e.t1_ms = remap_end_ms(t1, keep, p);
    }
  };
  remap(r.tokens);
  remap(r.words);
  remap(r.segments);
}

ChunkKeys speaker_chunk_keys(const ParakeetHparams& hp) {
  return stream_chunk_keys(hp, hp.att_context_right, false);
}

// Chunk 0 takes the first-chunk length and later ones advance by the shift. For a geometry of
// first 105, shift 112 and pre 9, chunk 2 starts at 217, has its window at 208 and ends at 329, or
// at n_feat if that comes sooner.
SpeakerChunk speaker_chunk(const ChunkKeys& k, int32_t h, int32_t n_feat, int32_t n_frames) {
  const int32_t c = k.right + 1;
  const ChunkGeometry geometry = chunk_geometry(k);
  SpeakerChunk out;
  const int64_t start = h == 0 ? 0 : geometry.first + geometry.shift * (h - 1);
  // The keys have no upper bound, so the sum is made in 64 bits and capped before narrowing; an
  // overflow could otherwise turn the start negative.
  out.start = static_cast<int32_t>(std::min<int64_t>(start, INT32_MAX));
  // A pre-encode context longer than the first chunk would reach before the
  // recording: the window starts at its first frame instead.
  out.window = h == 0 ? 0 : std::max(out.start - geometry.pre, 0);
  out.end = static_cast<int32_t>(std::min<int64_t>(start + (h == 0 ? geometry.first : geometry.shift), n_feat));
  out.drop = h == 0 ? 0 : geometry.drop;
  const int64_t base = int64_t{h} * c;
  // Between 0 and c: with 30 diarizer frames and c = 14, chunk 2 gets 2 and chunk 3 gets 0.
  out.n_diar = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(n_frames - base, 0), c));
  out.look_lo = static_cast<int32_t>(std::max<int64_t>(base - c, 0));
  // Capped at n_frames because speaker_talks trusts its upper bound.
  out.look_hi = static_cast<int32_t>(std::min<int64_t>(n_frames, base + c));
  return out;
}

// Edits the chunk in place from the speaker's activity. Context frames and frames beyond the
// activity list count as not the speaker's.
void mask_speaker_chunk(float* chunk, int32_t n_mels, int32_t width, int32_t context, int32_t first_diar,
                        int32_t subsampling, const std::vector<float>& activity) {
  const int32_t s = subsampling > 0 ? subsampling : 1;
  for (int32_t i = 0; i < width; ++i) {
    bool active = false;
    if (i >= context) {
      // One diarizer frame covers `s` feature frames, counted from the end of the context. With s
      // = 8, context 9 and first_diar 14, column 25 belongs to frame 16.
      const int64_t f = int64_t{first_diar} + (i - context) / s;
      active = f < static_cast<int64_t>(activity.size()) && activity[static_cast<size_t>(f)] > kSpeakerThreshold;
    }
    for (int32_t r = 0; r < n_mels; ++r) {
      float& v = chunk[static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(i)];
      // The zero test must come first: cells that arrive as 0 get the fill value even in the
      // speaker's own frames, while cells silenced below stay at 0.
      if (v == 0.0f) {
        v = kMaskFillValue;
      } else if (!active) {
        v = 0.0f;
      }
    }
  }
}

std::vector<float> compat_background(const float* probs, int32_t max_speakers, const std::vector<int32_t>& active,
                                     int32_t k, const SpeakerChunk& chunk, int32_t first_diar) {
  // Only the number of talkers is used, not which columns they are. If columns 0 and 2 talk, m is
  // 2 and columns 0 and 1 are examined.
  int32_t m = 0;
  for (const int32_t j : active) {
    if (speaker_talks(probs, max_speakers, j, chunk.look_lo, chunk.look_hi)) ++m;
  }
  m = std::min(m, max_speakers);
  std::vector<float> out(static_cast<size_t>(std::max(chunk.n_diar, 0)), 0.0f);
  for (int32_t j = 0; j < chunk.n_diar; ++j) {
    for (int32_t col = 0; col < m; ++col) {
      if (col != k && prob(probs, max_speakers, first_diar + j, col) > kSpeakerThreshold) {
        out[static_cast<size_t>(j)] = 1.0f;
      }
    }
  }
  return out;
}

// Walks one column at a time, so turns come grouped by speaker, in time order within each, and
// turns of different speakers may overlap. Speaker numbers start at 1.
void build_speaker_turns(const float* probs, int32_t n_frames, int32_t max_speakers, double frame_ms,
                         std::vector<SpeakerTurnEntry>& turns) {
  if (probs == nullptr || n_frames <= 0 || max_speakers <= 0) return;
  auto ms = [frame_ms](int32_t f) { return static_cast<int64_t>(std::llround(static_cast<double>(f) * frame_ms)); };
  for (int32_t k = 0; k < max_speakers; ++k) {
    int32_t f = 0;
    while (f < n_frames) {
      if (!(prob(probs, max_speakers, f, k) > kSpeakerThreshold)) {
        ++f;
        continue;
      }
      const int32_t start = f;
      while (f < n_frames && prob(probs, max_speakers, f, k) > kSpeakerThreshold) ++f;
      // f is already the first frame after the run, so the end is exclusive: frames 3 to 5 at 80
      // ms give 240 to 480.
      turns.push_back({ms(start), ms(f), k + 1});
    }
  }
}

void apply_granularity(orlay_session& s, int32_t level) {
  if (level == ORLAY_TIMESTAMPS_NONE || level == ORLAY_TIMESTAMPS_SEGMENT) {
    s.tokens.clear();
    s.words.clear();
    for (SegmentEntry& seg : s.segments) {
      if (level == ORLAY_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
      // The lists these fields point into have just been emptied. Segment texts remain at all
      // levels.
      seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
    }
  } else if (level == ORLAY_TIMESTAMPS_WORD) {
    s.tokens.clear();
    for (WordEntry& w : s.words) w.first_token = w.n_tokens = 0;
    for (SegmentEntry& seg : s.segments) seg.first_token = seg.n_tokens = 0;
  }
  s.timestamps = level;
}

// Orders the segments of all speakers by start time and copies each with its words and tokens,
// turning per-speaker indices into indices of the merged lists. It appends, so the session's lists
// must be empty on entry.
void merge_speaker_results(orlay_session& s, int32_t capability, const orlay_run_params& params,
                           std::vector<SpeakerResult>& results, const float* probs, int32_t n_frames,
                           int32_t max_speakers, double frame_ms, uint64_t features_us, uint64_t encoder_us,
                           uint64_t decoder_us, uint64_t diarizer_us) {
  struct Pair {
    size_t result;
    size_t segment;
  };
  std::vector<Pair> pairs;
  for (size_t r = 0; r < results.size(); ++r) {
    for (size_t i = 0; i < results[r].segments.size(); ++i) pairs.push_back({r, i});
  }
  // Stable, so segments that start together keep the order of `results`, and one speaker's
  // segments keep their own order.
  std::stable_sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
    return results[a.result].segments[a.segment].t0_ms < results[b.result].segments[b.segment].t0_ms;
  });
  std::string text, raw;
  for (const Pair& pr : pairs) {
    const SpeakerResult& r = results[pr.result];
    const SegmentEntry& g = r.segments[pr.segment];
    // Sizes taken before anything of this segment is appended are the indices its first entries
    // will get.
    const auto seg_index = static_cast<int32_t>(s.segments.size());
    const auto w_base = static_cast<int32_t>(s.words.size());
    const auto t_base = static_cast<int32_t>(s.tokens.size());
    // Counts and first indices come from the pass; a segment that claims more
    // than its speaker's lists hold keeps only what is there.
    const int32_t tok_first = std::max(g.first_token, 0);
    // Summed in 64 bits so that a huge count cannot overflow. First 8 with count 5 in a list of 10
    // leaves 2 tokens; a first index past the list leaves none.
    const int32_t tok_end = std::min<int64_t>(int64_t{tok_first} + std::max(g.n_tokens, 0), r.tokens.size());
    const int32_t word_first = std::max(g.first_word, 0);
    const int32_t word_end = std::min<int64_t>(int64_t{word_first} + std::max(g.n_words, 0), r.words.size());
    for (int32_t t = tok_first; t < tok_end; ++t) {
      TokenEntry e = r.tokens[static_cast<size_t>(t)];
      e.segment = seg_index;
      // Moves the index from the speaker's list to the merged one: word 5 of a segment whose first
      // word is 3 becomes 22 when w_base is 20. A negative index, meaning no word, is kept.
      if (e.word >= 0) e.word = w_base - g.first_word + e.word;
      s.tokens.push_back(std::move(e));
    }
    for (int32_t w = word_first; w < word_end; ++w) {
      WordEntry e = r.words[static_cast<size_t>(w)];
      e.segment = seg_index;
      e.first_token = t_base - g.first_token + e.first_token;
      s.words.push_back(std::move(e));
    }
    SegmentEntry seg = g;
    seg.first_word = w_base;
    seg.n_words = std::max(word_end - word_first, 0);
    seg.first_token = t_base;
    seg.n_tokens = std::max(tok_end - tok_first, 0);
    seg.speaker = r.speaker + 1;
    s.segments.push_back(std::move(seg));
    if (!g.text.empty()) {
      if (!text.empty()) text += ' ';
      text += g.text;
    }
    // Raw text belongs to the speaker as a whole, so it is added once, where that speaker's first
    // segment falls.
    if (pr.segment == 0 && !r.raw_text.empty()) {
      if (!raw.empty()) raw += ' ';
      raw += r.raw_text;
    }
  }
  s.text = std::move(text);
  s.raw_text = std::move(raw);
  // Turns come from the probabilities rather than the transcripts, so a speaker whose pass gave no
  // text still has turns.
  build_speaker_turns(probs, n_frames, max_speakers, frame_ms, s.speaker_turns);

  // Comes last because it may clear the word and token lists filled above.
  apply_granularity(s, params.timestamps == ORLAY_TIMESTAMPS_AUTO ? capability : params.timestamps);
  s.features_us = features_us;
  s.encode_us = encoder_us + diarizer_us;
  s.decode_us = decoder_us;
  s.has_result = 1;
}

}  // namespace orlay::parakeet
