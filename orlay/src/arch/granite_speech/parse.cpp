// The decoder's answer into a result: "[T:n]" end times in centiseconds after
// each word (wrapping every 10 s), "[Speaker N]" tags before speaker turns,
// else the plain text over the whole clip.
#include <algorithm>
#include <cstdint>
#include <string>

#include "arch/granite_speech/granite_speech.h"
#include "prompt/prompt_budget.h"

namespace orlay::granite {
namespace {

// A "[T:" digit run longer than this is text: ten digits may pass INT32_MAX.
constexpr size_t kMaxTagDigits = 9;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A "[T:n]" tag at `pos`: its value and the position after it.
bool parse_time_tag(const std::string& text, size_t pos, int64_t& value, size_t& next) {
  const size_t n = text.size();
  // The length test comes first so that the three reads after it stay inside the text. A text
  // ending right after "[T:" passes here and is refused below for having no digit.
  if (pos + 2 >= n || text[pos] != '[' || text[pos + 1] != 'T' || text[pos + 2] != ':') return false;
  size_t i = pos + 3;
  while (i < n && is_blank(text[i])) ++i;
  const size_t first = i;
  int64_t v = 0;
  while (i < n && is_digit(text[i])) {
    if (i - first >= kMaxTagDigits) return false;
    v = v * 10 + (text[i] - '0');
    ++i;
  }
  // A tag needs at least one digit and something after it, so "[T:]" and a text cut off at "[T:45"
  // both stay text. value and next are written only on success.
  if (i == first || i >= n) return false;
  while (i < n && is_blank(text[i])) ++i;
  if (i >= n || text[i] != ']') return false;
  value = v;
  next = i + 1;
  return true;
}

// References to the output fields of either a session or a batch item, so both share one path.
// Passing it by value copies only the references, and writes land in the caller's object.
struct ResultTarget {
  std::string& text;
  std::string& raw_text;
  int32_t& timestamps;
  std::vector<WordEntry>& words;
  std::vector<SegmentEntry>& segments;
  std::vector<SpeakerTurnEntry>& turns;
};

// Tries word timestamps, then speaker turns, then plain text, and stops at the first that yields
// something. The words list should be empty on entry, because the test below looks at the whole
// list and not only at what the parser added.
void finish_text(const GraniteModel& model, const orlay_run_params* params, const std::string& text,
                 int64_t duration_ms, ResultTarget& t) {
  t.raw_text = text;
  if (word_timestamp_mode(model, params)) {
    t.text = parse_word_timestamps(text, duration_ms, t.words, t.segments);
    if (!t.words.empty()) {
      t.timestamps = ORLAY_TIMESTAMPS_WORD;
      return;
    }
  }
  if (speaker_attribution_requested(model, params) && split_speaker_turns(text, t.segments, t.turns, t.text)) {
    t.timestamps = ORLAY_TIMESTAMPS_NONE;
    return;
  }
  t.text = text;
  t.timestamps = ORLAY_TIMESTAMPS_NONE;
  SegmentEntry seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  t.segments.push_back(std::move(seg));
}

void finish(const GraniteModel& model, const orlay_run_params* params, const std::string& decoded,
            int64_t duration_ms, ResultTarget t) {
  // An answer that continues a transcript prefix: the text drops the
  // continuation's leading spaces, the raw text is prefix + continuation.
  const char* prefix = params != nullptr ? params->prefix : nullptr;
  // For an empty or all-space answer the search returns npos, which substr would reject with an
  // exception; min turns it into the size and gives an empty text.
  const std::string text = prefix != nullptr ? decoded.substr(std::min(decoded.find_first_not_of(' '), decoded.size()))
                                             : decoded;
  finish_text(model, params, text, duration_ms, t);
  // Must follow finish_text, which has just set raw_text to the stripped text. The continuation
  // keeps its leading spaces here.
  if (prefix != nullptr) t.raw_text = std::string(prefix) + decoded;
}

}  // namespace

// Gathers characters until a tag closes them as a word, which starts where the previous tag ended.
// "hello [T:45] world [T:82]" gives hello 0 to 450 ms and world 450 to 820 ms. Results are
// appended, and the return value joins only the words added by this call.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordEntry>& words,
                                  std::vector<SegmentEntry>& segments) {
  const size_t first_word = words.size();
  int64_t wraps = 0;
  int64_t previous = -1;
  int64_t start = 0;
  std::string pending;
  const auto emit = [&](int64_t end) {
    const std::string w = trim_blanks(pending);
    // Blank text or a lone "_" makes no word, yet its tag still moves the start: "_ [T:30] hi
    // [T:50]" gives hi 300 to 500 ms.
    if (!w.empty() && w != "_") {
      WordEntry e;
      e.text = w;
      e.t0_ms = start;
      e.t1_ms = end;
      words.push_back(std::move(e));
    }
    pending.clear();
  };
  for (size_t i = 0; i < text.size();) {
    int64_t value = 0;
    size_t next = 0;
    if (parse_time_tag(text, i, value, next)) {
      // A value below the previous one means the counter wrapped: 990 then 20 ends at (1000 + 20)
      // * 10 = 10200 ms. An equal value is no wrap.
      if (previous >= 0 && value < previous) ++wraps;
      previous = value;
      const int64_t end = (wraps * 1000 + value) * 10;
      emit(end);
      start = end;
      i = next;
      continue;
    }
    pending.push_back(text[i]);
    ++i;
  }
  // Words after the last tag run to the end of the clip, or get zero length if that tag already
  // lies beyond it.
  emit(std::max(start, duration_ms));
  std::string joined;
  for (size_t i = first_word; i < words.size(); ++i) {
    if (i > first_word) joined.push_back(' ');
    joined += words[i].text;
  }
  if (words.size() > first_word) {
    SegmentEntry seg;
    seg.text = joined;
    seg.t0_ms = words[first_word].t0_ms;
    seg.t1_ms = words.back().t1_ms;
    seg.n_words = static_cast<int32_t>(words.size() - first_word);
    segments.push_back(std::move(seg));
  }
  return joined;
}

bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next) {
  static const std::string kOpen = "[Speaker ";
  const size_t n = text.size();
  // pos > n is tested first because n - pos is unsigned and would wrap around.
  if (pos > n || n - pos < kOpen.size() || text.compare(pos, kOpen.size(), kOpen) != 0) return false;
  size_t i = pos + kOpen.size();
  if (i >= n || !is_digit(text[i])) return false;
  int64_t v = 0;
  while (i < n && is_digit(text[i])) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) return false;
    ++i;
  }
  // Speaker 0 is refused because split_speaker_turns uses 0 for text without a speaker.
  if (i >= n || text[i] != ']' || v < 1) return false;
  ++i;
  if (i < n && text[i] == ':') ++i;
  if (i < n && text[i] == ' ') ++i;
  speaker = static_cast<int32_t>(v);
  next = i;
  return true;
}

// Cuts the text at each speaker tag. Without a tag it returns false before touching the outputs,
// so the caller can still fall back to plain text. "Hi [Speaker 1]: a [Speaker 2]: b" gives three
// segments, two turns and the text "Hi a b".
bool split_speaker_turns(const std::string& text, std::vector<SegmentEntry>& segments,
                         std::vector<SpeakerTurnEntry>& turns, std::string& result_text) {
  struct Piece {
    int32_t speaker = 0;
    std::string text;
  };
  std::vector<Piece> pieces(1);
  bool found = false;
  for (size_t i = 0; i < text.size();) {
    int32_t speaker = 0;
    size_t next = 0;
    if (text[i] == '[' && parse_speaker_tag(text, i, speaker, next)) {
      pieces.push_back({speaker, {}});
      found = true;
      i = next;
      continue;
    }
    pieces.back().text.push_back(text[i]);
    ++i;
  }
  if (!found) return false;
  segments.clear();
  turns.clear();
  result_text.clear();
  for (const Piece& p : pieces) {
    const std::string t = trim_blanks(p.text);
    // Only an empty lead-in is dropped; a tagged speaker with no words still gets a segment and a
    // turn.
    if (p.speaker == 0 && t.empty()) continue;
    SegmentEntry seg;
    seg.text = t;
    seg.speaker = p.speaker;
    segments.push_back(std::move(seg));
    if (!result_text.empty() && !t.empty()) result_text.push_back(' ');
    result_text += t;
    if (p.speaker > 0) {
      SpeakerTurnEntry turn;
      turn.speaker = p.speaker;
      turns.push_back(turn);
    }
  }
  return true;
}

void finish_result(const GraniteModel& model, const orlay_run_params* params, const std::string& decoded,
                   int64_t duration_ms, orlay_session& session) {
  // The order must match the fields of ResultTarget: text and raw_text have the same type, so
  // swapping them would still compile.
  finish(model, params, decoded, duration_ms,
         {session.text, session.raw_text, session.timestamps, session.words, session.segments,
          session.speaker_turns});
}

void finish_batch_result(const GraniteModel& model, const orlay_run_params* params, const std::string& decoded,
                         int64_t duration_ms, BatchItemResult& item) {
  finish(model, params, decoded, duration_ms,
         {item.text, item.raw_text, item.timestamps, item.words, item.segments, item.speaker_turns});
}

}  // namespace orlay::granite
