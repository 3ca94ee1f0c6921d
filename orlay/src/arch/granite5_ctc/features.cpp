// Host work around the granite5_ctc encoder: stacked log-mel features with
// deltas in front, greedy CTC and the session result behind.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "core/log.h"
#include "decode/generation_budget.h"

namespace orlay::granite5_ctc {

// Rounds the frame count up to a multiple of stack_factor, computes the mel, checks its shape,
// then writes the stacked rows. With hop 160 and stacks of 2, 1120 samples are 7 hops, so f = 8
// and need = 1121: one zero sample is appended and 4 rows result. n_stacked stays 0 on every
// error.
int32_t stack_frontend(const MelFrontend& fe, const Granite5CtcHparams& hp, const float* samples, int64_t n_samples,
                       int32_t n_threads, std::vector<float>& out, int32_t& n_stacked) {
  n_stacked = 0;
  if (samples == nullptr || n_samples <= 0 || hp.hop_length < 1 || hp.stack_factor < 1) {
    return ORLAY_ERR_INVALID_ARGUMENT;
  }
  const int64_t hop = hp.hop_length;
  const int64_t stack = hp.stack_factor;
  const int64_t n = n_samples / hop;
  if (n <= 0) return ORLAY_ERR_INVALID_ARGUMENT;
  const int64_t f = (n + stack - 1) / stack * stack;
  if (f > INT32_MAX) return ORLAY_ERR_INVALID_ARGUMENT;
  // The front end yields n / hop + 1 frames: pad with zeros to reach f.
  const int64_t need = hop * (f - 1) + 1;
  std::vector<float> padded;
  const float* pcm = samples;
  int64_t count = n_samples;
  if (count < need) {
    padded.assign(static_cast<size_t>(need), 0.0f);
    std::copy(samples, samples + count, padded.begin());
    pcm = padded.data();
    count = need;
  }
  std::vector<float> mel;
  int32_t bands = 0, frames = 0;
  if (const orlay_status st =
          fe.compute(pcm, static_cast<size_t>(count), mel, bands, frames, n_threads, static_cast<int32_t>(f));
      st != ORLAY_OK) {
    return st;
  }
  // The stacking below indexes mel by these two sizes, so a mismatch must stop here.
  if (bands != hp.num_mels || frames != f) {
    engine_log(ORLAY_LOG_ERROR, "granite5_ctc: frontend produced [%d, %d], expected [%d, %lld]", bands, frames,
               hp.num_mels, static_cast<long long>(f));
    return ORLAY_ERR_GGUF_LOAD;
  }
  const int32_t m_count = hp.num_mels;
  const int32_t per_frame = m_count * (hp.deltas ? 2 : 1);
  const int64_t width = int64_t{per_frame} * stack;
  // 80 mels with deltas in stacks of 2 give 80 · 2 · 2 = 320, which must equal the row width of
  // the encoder's input tensor.
  if (width != hp.input_dim) {
    engine_log(ORLAY_LOG_ERROR, "granite5_ctc: stacked width %lld != encoder input_dim %d",
               static_cast<long long>(width), hp.input_dim);
    return ORLAY_ERR_GGUF_LOAD;
  }
  const int32_t nf = frames;
  // mel holds all frames of one band together, while the output wants all bands of one frame, so
  // the copy transposes.
  auto at = [&](int32_t m, int32_t t) { return mel[static_cast<size_t>(m) * nf + t]; };
  const int64_t rows = f / stack;
  out.assign(static_cast<size_t>(rows * width), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t s = 0; s < stack; ++s) {
      const int32_t t = static_cast<int32_t>(r * stack + s);
      float* dst = out.data() + r * width + s * per_frame;
      for (int32_t m = 0; m < m_count; ++m) dst[m] = at(m, t);
      if (!hp.deltas) continue;
      // A delta is half the difference between the next and the previous frame, with the ends
      // clamped: values 1, 3, 7 give 1, 3, 2. Neighbours are taken in time, across the borders of
      // stacked rows.
      const int32_t next = std::min(t + 1, nf - 1);
      const int32_t prev = std::max(t - 1, 0);
      for (int32_t m = 0; m < m_count; ++m) dst[m_count + m] = (at(m, next) - at(m, prev)) * 0.5f;
    }
  }
  n_stacked = static_cast<int32_t>(rows);
  return ORLAY_OK;
}

// Keeps the first frame of each run of equal best classes and drops blanks. Since prev is also
// updated on a blank, the sequence a a blank a emits a twice, at frames 0 and 3.
void greedy_ctc(const float* logits, int32_t n_frames, int32_t n_classes, int32_t blank_id,
                std::vector<CtcEmission>& out) {
  out.clear();
  if (logits == nullptr || n_frames <= 0 || n_classes <= 0) return;
  int32_t prev = -1;
  for (int32_t t = 0; t < n_frames; ++t) {
    const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(n_classes);
    const int32_t k = argmax_first(row, n_classes);
    if (k == prev) continue;
    prev = k;
    if (k == blank_id) continue;
    const float top = row[k];
    double sum = 0.0;
    // The softmax probability of the best class is 1 / sum of exp(row[j] - top). Subtracting top
    // first keeps large logits from overflowing. Logits 2 and 0 give 1 / (1 + 0.135) = 0.88.
    for (int32_t j = 0; j < n_classes; ++j) sum += std::exp(static_cast<double>(row[j] - top));
    const float p = sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
    out.push_back({k, p, t});
  }
}

void collapse_whitespace(std::string& text) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (const char ch : text) {
    if (space(ch)) {
      // A space is only owed once text has been written, and is paid when the next character
      // arrives. Leading and trailing whitespace therefore vanish: "  a \t b " becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(ch);
  }
  text.swap(out);
}

// Replaces the session's previous result with the tokens and one segment spanning the whole audio.
// No words are built, hence word = -1 and n_words = 0.
void assemble_result(orlay_session& session, const Tokenizer& tok, const Granite5CtcHparams&,
                     const std::vector<CtcEmission>& emissions, int64_t duration_ms) {
  session.tokens.clear();
  session.words.clear();
  session.segments.clear();
  session.text.clear();
  session.raw_text.clear();
  std::vector<int32_t> ids;
  ids.reserve(emissions.size());
  for (const CtcEmission& e : emissions) {
    TokenEntry t;
    t.id = static_cast<uint32_t>(e.id);
    t.text = tok.decode(&e.id, 1);
    t.p = e.prob;
    t.segment = 0;
    t.word = -1;
    session.tokens.push_back(std::move(t));
    ids.push_back(e.id);
  }
  // Set before the empty check, so audio that decodes to nothing still counts as a result, with
  // empty text and no segment.
  session.has_result = 1;
  session.timestamps = ORLAY_TIMESTAMPS_NONE;
  if (ids.empty()) return;
  // Decodes the whole id list in one call instead of joining the token texts. raw_text keeps that
  // output as it is; only text has its whitespace collapsed.
  session.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  session.text = session.raw_text;
  collapse_whitespace(session.text);
  SegmentEntry seg;
  seg.text = session.text;
  seg.t0_ms = 0;
  seg.t1_ms = std::max<int64_t>(duration_ms, 0);
  seg.first_word = 0;
  seg.n_words = 0;
  seg.first_token = 0;
  seg.n_tokens = static_cast<int32_t>(session.tokens.size());
  seg.speaker = 0;
  session.segments.push_back(std::move(seg));
}

}  // namespace orlay::granite5_ctc
