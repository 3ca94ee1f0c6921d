/*
 * Masks, picks and scores decoder tokens, then turns a finished list into timed text. For a
 * choice, the caller runs apply_timestamp_rules on a copy of the logits, then argmax_logits or
 * sample_token reads what is left, -inf meaning forbidden. compression_ratio measures how
 * repetitive an attempt is, and tokens_to_segments cuts it up and says how far the window may
 * move. A timestamp is an id in [ts_begin, n_vocab), one step being 20 ms or two mel frames.
 * Between calls, the caller's random engine carries the one state that matters.
 */
#include "arch/whisper/token_rules.h"
#include "prompt/prompt_budget.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orlay::whisper {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr uint32_t kLastTextId = 50256;

// Closes [from, to) after clamping it to the vector, so callers may pass bounds that lie outside.
// The bounds are 64-bit because ts_begin plus an index limit near the int32 maximum would overflow
// 32 bits.
void mask_range(std::vector<float>& logits, int64_t from, int64_t to) {
  from = std::max<int64_t>(from, 0);
  to = std::min<int64_t>(to, static_cast<int64_t>(logits.size()));
  for (int64_t i = from; i < to; ++i) logits[static_cast<size_t>(i)] = kNegInf;
}

bool is_timestamp(int32_t id, int32_t ts_begin, int32_t n_vocab) { return id >= ts_begin && id < n_vocab; }

// log sum exp over the finite values of [from, to); -inf when none.
double log_sum_exp(const std::vector<float>& v, size_t from, size_t to, double scale, double* max_out) {
  double m = -std::numeric_limits<double>::infinity();
  for (size_t i = from; i < to; ++i) {
    // The first pass finds the largest term so the second can subtract it, which keeps exp() at or
    // below 1. Two logits of 1000 give m = 1000, a sum of 2 and a result of 1000 + log 2 instead
    // of an overflow.
    if (std::isfinite(v[i])) m = std::max(m, scale * v[i]);
  }
  if (max_out != nullptr) *max_out = m;
  if (!std::isfinite(m)) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) {
    if (std::isfinite(v[i])) sum += std::exp(scale * v[i] - m);
  }
  if (!(sum > 0.0)) return -std::numeric_limits<double>::infinity();
  return std::log(sum) + m;
}

}  // namespace

bool is_text_token(int32_t id, int32_t ts_begin, int32_t n_vocab) {
  // The cast turns a negative id into a huge one, so the single comparison rejects both ends.
  return static_cast<uint32_t>(id) <= kLastTextId && !is_timestamp(id, ts_begin, n_vocab);
}

int32_t max_initial_index(float max_initial_timestamp) {
  if (!std::isfinite(max_initial_timestamp) || max_initial_timestamp < 0.0f) return -1;
  const double k = std::floor(static_cast<double>(max_initial_timestamp) / 0.02);
  // The clamp has to come before the cast, because converting a double outside the int32 range is
  // undefined.
  return k > static_cast<double>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                      : static_cast<int32_t>(k);
}

// The rules build on each other in this order. The probability comparison comes last because it
// must weigh only the ids the earlier masks left open.
void apply_timestamp_rules(std::vector<float>& logits, const std::vector<int32_t>& tokens, bool enabled,
                           int32_t no_timestamps, int32_t ts_begin, int32_t n_vocab, int32_t eot,
                           int32_t max_initial_index) {
  if (!enabled) return;
  // A vocabulary size larger than the vector is cut down here, which keeps the direct indexing
  // below in bounds.
  n_vocab = std::min<int32_t>(n_vocab, static_cast<int32_t>(logits.size()));
  if (no_timestamps >= 0 && no_timestamps < n_vocab) logits[static_cast<size_t>(no_timestamps)] = kNegInf;
  const size_t n = tokens.size();
  const bool last = n > 0 && is_timestamp(tokens[n - 1], ts_begin, n_vocab);
  // With fewer than two tokens the missing one counts as a timestamp, so a lone opening timestamp
  // acts like a full pair and text must follow.
  const bool penultimate = n < 2 || is_timestamp(tokens[n - 2], ts_begin, n_vocab);
  if (last) {
    if (penultimate) {
      mask_range(logits, ts_begin, n_vocab);
    } else {
      // A single timestamp after text has to be paired or followed by the end, so text closes but
      // eot stays open.
      mask_range(logits, 0, std::min(eot, n_vocab));
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (is_timestamp(tokens[i], ts_begin, n_vocab)) {
      // Time may not run backwards. After {3, 17} the bound is 17, leaving 17 open to complete the
      // pair; after {14, 3} it is 15, so the next timestamp must be later than 14.
      const int64_t bound = (last && !penultimate) ? tokens[i] : static_cast<int64_t>(tokens[i]) + 1;
      mask_range(logits, ts_begin, std::min<int64_t>(n_vocab, bound));
      break;
    }
  }
  if (n == 0) {
    mask_range(logits, 0, ts_begin);
    if (max_initial_index >= 0) mask_range(logits, static_cast<int64_t>(ts_begin) + max_initial_index + 1, n_vocab);
  }
  // Timestamps win when their summed probability beats every text token.
  if (ts_begin < 0 || ts_begin >= n_vocab) return;
  double m_ts = 0.0;
  const double l_ts = log_sum_exp(logits, static_cast<size_t>(ts_begin), static_cast<size_t>(n_vocab), 1.0, &m_ts);
  double m_text = -std::numeric_limits<double>::infinity();
  // Both sides are unnormalised. log-softmax would subtract the same constant from each, so the
  // comparison holds without it. If the timestamps are closed, l_ts is -inf and the text stays
  // open.
  for (int32_t i = 0; i < ts_begin; ++i) m_text = std::max(m_text, static_cast<double>(logits[static_cast<size_t>(i)]));
  if (l_ts > m_text) mask_range(logits, 0, ts_begin);
}

int32_t argmax_logits(const std::vector<float>& logits, float* logprob) {
  int32_t best = 0;
  for (size_t i = 1; i < logits.size(); ++i) {
    if (logits[i] > logits[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
  }
  if (logprob != nullptr) {
    // The sum runs over the logits as passed in, so after masking the log-probability is relative
    // to the ids still open.
    const double lse = log_sum_exp(logits, 0, logits.size(), 1.0, nullptr);
    *logprob = logits.empty() || !std::isfinite(lse) ? kNegInf
                                                     : static_cast<float>(logits[static_cast<size_t>(best)] - lse);
  }
  return best;
}

int32_t sample_token(const std::vector<float>& logits, float temperature, std::mt19937& rng,
                     std::vector<double>* scratch) {
  // Greedy choice returns before the engine is touched, so it leaves the random sequence where it
  // was.
  if (temperature <= 0.0f) return logits.size() < 2 ? 0 : argmax_logits(logits, nullptr);
  double m = -std::numeric_limits<double>::infinity();
  for (float l : logits) {
    if (std::isfinite(l)) m = std::max(m, static_cast<double>(l));
  }
  if (!std::isfinite(m)) return 0;
  std::vector<double> local;
  std::vector<double>& w = scratch != nullptr ? *scratch : local;
  // Clears weights left from an earlier call, since ids with an infinite logit are not written
  // below and must weigh 0.
  w.assign(logits.size(), 0.0);
  double sum = 0.0;
  for (size_t i = 0; i < logits.size(); ++i) {
    // Subtracting the maximum gives the best id a weight of exp(0) = 1, so a small temperature
    // cannot overflow.
    if (std::isfinite(logits[i])) w[i] = std::exp((logits[i] - m) / temperature);
    sum += w[i];
  }
  if (!(sum > 0.0)) return argmax_logits(logits, nullptr);
  // Two separate statements fix which output is a and which is b. Together they form a 53-bit
  // integer, so u lies in [0, 1).
  const uint64_t a = rng();
  const uint64_t b = rng();
  const double u = static_cast<double>(b * (uint64_t{1} << 21) + (a >> 11)) * 0x1p-53;
  const double r = u * sum;
  double run = 0.0;
  for (size_t i = 0; i < w.size(); ++i) {
    run += w[i];
    // The strict comparison steps over ids of weight 0. With weights {1, 0, 3} and u = 0.25, r is
    // 1 and the running sums 1, 1, 4 select id 2.
    if (run > r) return static_cast<int32_t>(i);
  }
  return static_cast<int32_t>(w.size()) - 1;
}

float token_logprob(const std::vector<float>& logits, int32_t id, float /*temperature*/) {
  if (id < 0 || static_cast<size_t>(id) >= logits.size()) return kNegInf;
  const double lse = log_sum_exp(logits, 0, logits.size(), 1.0, nullptr);
  if (!std::isfinite(lse)) return kNegInf;
  return static_cast<float>(logits[static_cast<size_t>(id)] - lse);
}

float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
  if (tokens.empty()) return 0.0f;
  // Bytes needed per id: for 51865, log2 is about 15.66, an eighth of that floors to 1, plus 1
  // gives 2. Sizes below 2 skip the logarithm and use 1.
  const int bytes_per = n_vocab >= 2 ? static_cast<int>(std::floor(std::log2(static_cast<double>(n_vocab)) * 0.125)) + 1
                                     : 1;
  std::vector<unsigned char> raw;
  raw.reserve(tokens.size() * static_cast<size_t>(bytes_per));
  for (int32_t id : tokens) {
    const auto u = static_cast<uint32_t>(id);
    for (int b = 0; b < bytes_per; ++b) raw.push_back(static_cast<unsigned char>((u >> (8 * b)) & 0xFF));
  }
  // The worst-case size, so compress2 has room even for data that does not shrink. out_len then
  // becomes the actual size.
  uLongf out_len = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> out(out_len);
  if (compress2(out.data(), &out_len, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK || out_len == 0) {
    return 0.0f;
  }
  return static_cast<float>(raw.size()) / static_cast<float>(out_len);
}

std::string trim_text(std::string_view text) { return trim_blanks(text); }

std::string decode_token_range(const std::vector<int32_t>& tokens, int32_t ts_begin, int32_t n_vocab,
                               const Tokenizer& tokenizer, size_t start, size_t end) {
  end = std::min(end, tokens.size());
  std::vector<int32_t> text;
  for (size_t i = start; i < end; ++i) {
    if (is_text_token(tokens[i], ts_begin, n_vocab)) text.push_back(tokens[i]);
  }
  if (text.empty()) return {};
  return trim_text(tokenizer.decode(text.data(), static_cast<int32_t>(text.size())));
}

// Each entry of `ends` is the index one past a slice. The slice starts where the previous one
// ended, with its opening timestamp, and x below locates its closing one.
WindowSegments tokens_to_segments(const std::vector<int32_t>& t, const Tokenizer& tokenizer, int64_t window_start_ms,
                                  int32_t window_frames, bool timestamps, int32_t ts_begin, int32_t n_vocab) {
  WindowSegments r;
  r.advance = window_frames;
  const size_t n = t.size();
  const auto ts = [&](size_t i) { return is_timestamp(t[i], ts_begin, n_vocab); };
  const auto at_ms = [&](size_t i) { return window_start_ms + static_cast<int64_t>(t[i] - ts_begin) * 20; };
  std::vector<size_t> ends;
  for (size_t i = 1; i < n; ++i) {
    // i is the second timestamp of a pair and opens the next slice: {t0, 1, 2, t5, t9, 3, t12}
    // gives 4, and the lone final timestamp adds 7.
    if (ts(i - 1) && ts(i)) ends.push_back(i);
  }
  const bool single_ending = n >= 2 && !ts(n - 2) && ts(n - 1);
  if (!ends.empty()) {
    if (single_ending) {
      ends.push_back(n);
    } else {
      // Without a lone final timestamp the last slice takes in both halves of its pair, and tokens
      // after it are left for the next window. {t0, 1, t5, t9, 2, 3} keeps the first four tokens
      // and advances 5 * 2 = 10 frames.
      ends.back() += 1;
    }
    size_t b = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      const size_t e = ends[k];
      const size_t start = b;
      b = e;
      if (e <= start) continue;
      const bool last_slice = k + 1 == ends.size();
      const size_t x = (last_slice && !single_ending) ? e - 2 : e - 1;
      if (start >= n || !ts(start) || x < start || x >= n || !ts(x)) continue;
      const int64_t t0 = at_ms(start);
      // A closing timestamp earlier than the opening one yields a segment of zero length, not a
      // negative one.
      const int64_t t1 = std::max(t0, at_ms(x));
      if (timestamps) {
        std::string text = decode_token_range(t, ts_begin, n_vocab, tokenizer, start, e);
        if (!text.empty()) r.segments.push_back(SegmentEntry{std::move(text), t0, t1});
      }
      r.slices.emplace_back(t.begin() + static_cast<std::ptrdiff_t>(start),
                            t.begin() + static_cast<std::ptrdiff_t>(std::min(e, n)));
    }
    if (!single_ending) {
      const size_t last = ends.back();
      if (last > 1 && last - 2 < n && ts(last - 2)) r.advance = (t[last - 2] - ts_begin) * 2;
    }
    return r;
  }
  // Without a pair or a usable timestamp the segment spans the window: 3000 frames are 1500 steps,
  // or 30000 ms.
  int64_t steps = window_frames / 2;
  for (size_t i = n; i-- > 0;) {
    // A timestamp at offset 0 would end the segment where it starts, so the search passes over it.
    if (ts(i) && t[i] != ts_begin) {
      steps = t[i] - ts_begin;
      break;
    }
  }
  if (timestamps && n > 0) {
    std::string text = decode_token_range(t, ts_begin, n_vocab, tokenizer, 0, n);
    if (!text.empty()) r.segments.push_back(SegmentEntry{std::move(text), window_start_ms, window_start_ms + steps * 20});
  }
  if (n > 0) r.slices.push_back(t);
  return r;
}

std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens, int32_t ts_begin) {
  std::string out;
  std::vector<int32_t> run;
  const auto flush_text_run = [&] {
    // Pending text must go out before the timestamp that follows it, or the two would swap places
    // in the output.
    if (!run.empty()) out += tokenizer.decode(run.data(), static_cast<int32_t>(run.size()));
    run.clear();
  };
  for (int32_t id : tokens) {
    if (id < ts_begin) {
      run.push_back(id);
      continue;
    }
    flush_text_run();
    char text[24];
    std::snprintf(text, sizeof text, "<|%.2f|>", static_cast<double>(id - ts_begin) * 0.02);
    out += text;
  }
  flush_text_run();
  return out;
}

}  // namespace orlay::whisper
