// From a decode's steps to the session's result: tokens with times, words
// opened by the word-start marker, one segment, the texts and the
// granularity the caller asked for.
#include <cmath>
#include <cstring>

#include "arch/parakeet/parakeet.h"

namespace orlay::parakeet {

namespace {

// U+2581, the word-start marker of the vocabulary's pieces.
constexpr char kWordStart[] = "\xE2\x96\x81";

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// "<ll-Xx>": 2 or 3 lower-case letters, a hyphen, 2 to 4 letters.
bool is_locale_tag(const std::string& p) {
  // Seven characters is the shortest tag, as in "<en-US>". The closing '>' checked here also stops
  // the scan below, so p[i] stays inside the string.
  if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
  size_t i = 1;
  while (i < p.size() && lower(p[i])) ++i;
  // The scan starts after '<', so i - 1 is the length of the first run: "<en-US>" stops at i = 3
  // with two letters.
  const size_t first = i - 1;
  if (first < 2 || first > 3 || p[i] != '-') return false;
  // Counts what lies between the hyphen and '>': 7 - 1 - 4 = 2 for "<en-US>". The hyphen sits
  // before the last character, so the subtraction cannot wrap.
  const size_t second = p.size() - 1 - (i + 1);
  if (second < 2 || second > 4) return false;
  for (size_t k = i + 1; k + 1 < p.size(); ++k) {
    if (!letter(p[k])) return false;
  }
  return true;
}

// Compares the three UTF-8 bytes of the marker; the size test comes first so that memcmp does not
// read past a short piece.
bool opens_word(const std::string& piece) {
  return piece.size() >= 3 && std::memcmp(piece.data(), kWordStart, 3) == 0;
}

std::string decode_ids(const Tokenizer& tok, const std::vector<int32_t>& ids) {
  return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

}  // namespace

// Locale tags are recognised by their spelling, so one counts as special even when the tokenizer
// does not flag it.
bool is_special_token(const Tokenizer& tok, int32_t id) {
  return tok.is_special_or_unknown(id) || is_locale_tag(tok.id_to_piece(id));
}

// Drops leading spaces and repeats in one pass, so at most one trailing space is left to pop: "  a
// b " becomes "a b". Tabs and newlines are kept.
void collapse_spaces(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  text = std::move(out);
}

// With factor 8, hop 160 and rate 16000 a frame lasts 8 * 1000 * 160 / 16000 = 80 ms. A rate of
// zero or less gives 0, which puts all token times at 0.
double ms_per_frame(const ParakeetHparams& hp) {
  if (hp.fe_sample_rate <= 0) return 0.0;
  return static_cast<double>(hp.subsampling_factor) * 1000.0 * static_cast<double>(hp.fe_hop_length) /
         static_cast<double>(hp.fe_sample_rate);
}

// Appends to its three outputs without clearing them. all receives each step's id, while kept
// grows in step with tokens and misses the special ids that were dropped.
void steps_to_tokens(const Tokenizer& tok, double frame_ms, const std::vector<DecodedStep>& steps, bool keep_special,
                     std::vector<TokenEntry>& tokens, std::vector<int32_t>& kept, std::vector<int32_t>& all) {
  // Each edge is rounded from its own frame index, so rounding errors do not add up and a token
  // starting where another ends gets the same millisecond.
  const auto to_ms = [frame_ms](int64_t frame) { return std::llround(static_cast<double>(frame) * frame_ms); };
  tokens.reserve(tokens.size() + steps.size());
  for (const DecodedStep& step : steps) {
    all.push_back(step.token);
    if (!keep_special && is_special_token(tok, step.token)) continue;
    TokenEntry t;
    t.id = static_cast<uint32_t>(step.token);
    t.text = tok.decode(&step.token, 1);
    t.p = step.confidence;
    t.t0_ms = to_ms(step.frame);
    t.t1_ms = to_ms(static_cast<int64_t>(step.frame) + step.duration);
    t.segment = 0;
    t.word = -1;
    tokens.push_back(std::move(t));
    kept.push_back(step.token);
  }
}

orlay_status assemble_result(ParakeetSession& session, const ParakeetModel& model, const orlay_run_params& params) {
  const Tokenizer& tok = model.tok;
  std::vector<TokenEntry>& tokens = session.tokens;
  std::vector<int32_t> ids, all_ids;
  steps_to_tokens(tok, ms_per_frame(model.hparams), session.steps, (params.keep_special_tokens & 0xFF) != 0, tokens,
                  ids, all_ids);
  // Having no kept token is a success too, but it returns before the texts, the segment and
  // has_result are set.
  if (tokens.empty()) return ORLAY_OK;

  std::vector<WordEntry>& words = session.words;
  std::vector<int32_t> word_ids;
  // end is one past the word's last token and must exceed first_token. The word is moved into the
  // list and word_ids is emptied for the next one.
  const auto close_word = [&](WordEntry& w, size_t end) {
    w.t1_ms = tokens[end - 1].t1_ms;
    w.n_tokens = static_cast<int32_t>(end) - w.first_token;
    std::string text = decode_ids(tok, word_ids);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    w.text = std::move(text);
    words.push_back(std::move(w));
    word_ids.clear();
  };
  WordEntry open;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const int32_t id = static_cast<int32_t>(tokens[i].id);
    // The first token opens a word even without a marker, so each token has one. For marked "he",
    // unmarked "llo", marked "you", word 0 takes two tokens and word 1 takes one.
    if (i == 0 || opens_word(tok.id_to_piece(id))) {
      if (i > 0) close_word(open, i);
      open = WordEntry{};
      open.t0_ms = tokens[i].t0_ms;
      open.first_token = static_cast<int32_t>(i);
      open.segment = 0;
    }
    tokens[i].segment = 0;
    // The open word joins the list when it closes, so the current list size is the index it will
    // get.
    tokens[i].word = static_cast<int32_t>(words.size());
    word_ids.push_back(id);
  }
  // No later marker closes the last word, so it is closed here.
  close_word(open, tokens.size());

  std::string text = decode_ids(tok, ids);
  collapse_spaces(text);
  SegmentEntry segment;
  segment.text = text;
  segment.t0_ms = tokens.front().t0_ms;
  segment.t1_ms = tokens.back().t1_ms;
  segment.first_word = 0;
  segment.n_words = static_cast<int32_t>(words.size());
  segment.first_token = 0;
  segment.n_tokens = static_cast<int32_t>(tokens.size());
  segment.speaker = 0;
  session.text = std::move(text);
  // The raw text decodes the ids of all steps, special ones included, and its spaces are not
  // collapsed.
  session.raw_text = decode_ids(tok, all_ids);
  session.segments.push_back(std::move(segment));
  // The segment was moved into the list, so the trimming below has to work on the stored entry.
  SegmentEntry& seg = session.segments.back();

  int32_t g = params.timestamps;
  if (g == ORLAY_TIMESTAMPS_AUTO) g = model.caps.timestamps;
  // Entries are built in full and trimmed last, because the segment's times and the words come
  // from the tokens. Counts that refer to a cleared list are zeroed with it; a granularity not
  // named here keeps everything.
  if (g == ORLAY_TIMESTAMPS_NONE) {
    tokens.clear();
    words.clear();
    seg.t0_ms = seg.t1_ms = 0;
    seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
  } else if (g == ORLAY_TIMESTAMPS_SEGMENT) {
    tokens.clear();
    words.clear();
    seg.first_word = seg.n_words = seg.first_token = seg.n_tokens = 0;
  } else if (g == ORLAY_TIMESTAMPS_WORD) {
    tokens.clear();
    for (WordEntry& w : words) w.first_token = w.n_tokens = 0;
    seg.first_token = seg.n_tokens = 0;
  }
  session.timestamps = g;
  session.has_result = 1;
  return ORLAY_OK;
}

}  // namespace orlay::parakeet
