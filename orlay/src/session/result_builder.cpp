/*
 * Gathers decoded tokens in an open list, which end_segment moves to the closed segments, and
 * turns them all into the session's token, word and segment lists in one pass in finish. Word and
 * segment texts are decoded from their whole id groups, not joined from token texts, and entries
 * refer to each other by index into the session's lists. finish closes the last segment itself and
 * leaves the builder empty.
 */
#include "session/result_builder.h"

#include <cmath>
#include <string>

namespace orlay {
namespace {

std::string trim_leading_space(std::string s) {
  size_t n = 0;
  while (n < s.size() && s[n] == ' ') ++n;
  return s.substr(n);
}

}  // namespace

ResultBuilder::ResultBuilder(const Tokenizer& tokenizer, double frame_ms, bool keep_special)
    : tokenizer_(tokenizer), frame_ms_(frame_ms), keep_special_(keep_special) {}

int64_t ResultBuilder::to_ms(int64_t frame) const {
  // Scales the frame index itself, so rounding errors do not add up over a long run; halves round
  // away from zero, so frame 3 at 12.5 ms gives 38.
  return static_cast<int64_t>(std::llround(static_cast<double>(frame) * frame_ms_));
}

void ResultBuilder::add_token(int32_t id, float p, int64_t frame0, int64_t frame1) {
  const bool special = tokenizer_.is_special_or_unknown(id);
  if (special && !keep_special_) return;
  open_.push_back({id, p, frame0, frame1, special});
}

void ResultBuilder::end_segment() {
  if (open_.empty()) return;
  segments_.push_back(std::move(open_));
  // A moved-from vector has no guaranteed content, so it is cleared before the next segment uses
  // it.
  open_.clear();
}

void ResultBuilder::finish(orlay_session& s, int32_t timestamps) {
  end_segment();
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.raw_text.clear();
  std::vector<int32_t> all_ids;
  for (const std::vector<Pending>& seg : segments_) {
    SegmentEntry segment;
    segment.first_word = static_cast<int32_t>(s.words.size());
    segment.first_token = static_cast<int32_t>(s.tokens.size());
    const int32_t seg_index = static_cast<int32_t>(s.segments.size());
    std::vector<int32_t> seg_ids;
    std::vector<int32_t> word_ids;
    // Writes the text of the last word in the list, so it must run before the next word is pushed.
    auto close_word = [&] {
      if (word_ids.empty()) return;
      WordEntry& w = s.words.back();
      w.text = trim_leading_space(tokenizer_.decode(word_ids.data(), static_cast<int32_t>(word_ids.size())));
      word_ids.clear();
    };
    for (const Pending& t : seg) {
      TokenEntry token;
      token.id = static_cast<uint32_t>(t.id);
      token.text = tokenizer_.decode(&t.id, 1);
      token.p = t.p;
      token.t0_ms = to_ms(t.frame0);
      token.t1_ms = to_ms(t.frame1);
      token.segment = seg_index;
      token.word = -1;
      if (!t.special) {
        // The first non-special token of a segment starts a word even without a space: "he",
        // "llo", " you" gives "hello" and "you".
        const bool starts_word = word_ids.empty() || (!token.text.empty() && token.text[0] == ' ');
        if (starts_word) {
          close_word();
          WordEntry w;
          w.t0_ms = token.t0_ms;
          w.segment = seg_index;
          // The token is pushed only at the end of the loop body, so the current list size is its
          // index.
          w.first_token = static_cast<int32_t>(s.tokens.size());
          s.words.push_back(w);
        }
        WordEntry& w = s.words.back();
        w.t1_ms = token.t1_ms;
        ++w.n_tokens;
        token.word = static_cast<int32_t>(s.words.size()) - 1;
        word_ids.push_back(t.id);
        seg_ids.push_back(t.id);
        all_ids.push_back(t.id);
      }
      s.tokens.push_back(std::move(token));
    }
    close_word();
    segment.n_words = static_cast<int32_t>(s.words.size()) - segment.first_word;
    segment.n_tokens = static_cast<int32_t>(s.tokens.size()) - segment.first_token;
    // front and back are valid because end_segment never stores an empty segment.
    segment.t0_ms = to_ms(seg.front().frame0);
    segment.t1_ms = to_ms(seg.back().frame1);
    segment.text = trim_leading_space(tokenizer_.decode(seg_ids.data(), static_cast<int32_t>(seg_ids.size())));
    // A segment without text stays in the list but adds no stray space to the joined text.
    if (!segment.text.empty()) {
      if (!s.text.empty()) s.text += ' ';
      s.text += segment.text;
    }
    s.segments.push_back(std::move(segment));
  }
  s.raw_text = tokenizer_.decode(all_ids.data(), static_cast<int32_t>(all_ids.size()));
  s.timestamps = timestamps;
  s.has_result = 1;
  segments_.clear();
}

}  // namespace orlay
