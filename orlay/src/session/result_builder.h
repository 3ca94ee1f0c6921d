// Builds a session's result from decoded tokens: tokens grouped into words (a
// token whose text starts with a space begins a new word) and segments, the
// texts decoded from the ids, times in milliseconds from encoder frames.
#pragma once

#include <cstdint>
#include <vector>

#include "session/recognition_session.h"
#include "tokenizer/tokenizer.h"

namespace orlay {

class ResultBuilder {
 public:
  // `frame_ms`: milliseconds per encoder frame (the model's frame_ms).
  // Special and unknown tokens are dropped unless `keep_special` is set; kept,
  // they appear in the token list only (word -1), never in a text.
  ResultBuilder(const Tokenizer& tokenizer, double frame_ms, bool keep_special);

  // One decoded token spanning encoder frames [frame0, frame1).
  void add_token(int32_t id, float p, int64_t frame0, int64_t frame1);
  // Closes the current segment (nothing when it holds no token).
  void end_segment();

  // Replaces the session's result: tokens, words, segments, text (segments
  // joined by one space), raw text (every non-special token decoded), the
  // timestamp granularity, and has_result.
  void finish(orlay_session& session, int32_t timestamps);

  int64_t to_ms(int64_t frame) const;

 private:
  struct Pending {
    int32_t id;
    float p;
    int64_t frame0;
    int64_t frame1;
    bool special;
  };
  const Tokenizer& tokenizer_;
  double frame_ms_;
  bool keep_special_;
  std::vector<std::vector<Pending>> segments_;
  std::vector<Pending> open_;
};

}  // namespace orlay
