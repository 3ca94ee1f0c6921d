// The transcript's bracketed times ([12.480]) and speaker tags ([S2]) turned
// into timed, speaker-tagged segments, and the run's controls applied.
#include <cstdint>
#include <string>

#include "arch/moss/moss.h"
#include "prompt/prompt_budget.h"

namespace orlay::moss {
namespace {

// Turns the model's raw transcript into timed segments, speaker turns and joined plain text.
// parse_segments scans the text once, asks the two marker parsers what stands at each bracket, and
// then fills in missing starts and ends. Session and batch results go through the same store
// template, which keeps the raw text and falls back to a single segment when no turn is found. The
// run's controls come after parsing, because gaps are filled from neighbouring times that the
// controls may zero.
constexpr int64_t kMaxSeconds = 922337203685477579LL;  // ten times it plus a digit stays below 2^63
constexpr int64_t kMaxMs = 9223372036854775806LL;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Writes `ms` and `next` only on success, so the caller can try another form at the same position.
// [12.4805] gives 12481.
bool parse_time_marker(const std::string& text, size_t pos, int64_t& ms, size_t& next) {
  const size_t n = text.size();
  if (pos >= n || text[pos] != '[') return false;
  size_t i = pos + 1;
  if (i >= n || !is_digit(text[i])) return false;
  int64_t seconds = 0;
  while (i < n && is_digit(text[i])) {
    if (seconds > kMaxSeconds) return false;
    seconds = seconds * 10 + (text[i] - '0');
    ++i;
  }
  int64_t frac = 0;
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !is_digit(text[i])) return false;
    int digits = 0;
    while (i < n && is_digit(text[i])) {
      if (digits < 3) frac = frac * 10 + (text[i] - '0');
      // The fourth decimal rounds the third, and later ones are ignored. For .9996 frac reaches
      // 1000, which the final sum carries into the next second.
      if (digits == 3 && text[i] >= '5') frac += 1;
      ++digits;
      ++i;
    }
    // Scales short fractions to milliseconds: .5 becomes 500.
    for (int d = digits; d < 3; ++d) frac *= 10;
  }
  if (i >= n || text[i] != ']') return false;
  if (seconds > (kMaxMs - frac) / 1000) return false;
  ms = seconds * 1000 + frac;
  next = i + 1;
  return true;
}

// Numbers start at 1, because 0 means no speaker; [S0] is refused and stays in the text.
bool parse_speaker_tag(const std::string& text, size_t pos, int32_t& speaker, size_t& next) {
  const size_t n = text.size();
  if (pos + 3 > n || text[pos] != '[' || text[pos + 1] != 'S') return false;
  size_t i = pos + 2;
  if (!is_digit(text[i])) return false;
  int64_t value = 0;
  while (i < n && is_digit(text[i])) {
    value = value * 10 + (text[i] - '0');
    // 2^40 times ten still fits in int64_t, so further digits cannot overflow, and the range check
    // after the loop rejects the tag.
    if (value > INT32_MAX) value = INT64_C(1) << 40;  // too large; keeps reading the digits
    ++i;
  }
  if (i >= n || text[i] != ']' || value < 1 || value > INT32_MAX) return false;
  speaker = static_cast<int32_t>(value);
  next = i + 1;
  return true;
}

// Returns false with the outputs untouched when no turn was found.
// [0.5][S1]Hi[2.0][2.4][S2]Yes[3.1] gives turns of 500 to 2000 and 2400 to 3100 ms.
bool parse_segments(const std::string& text, int64_t audio_end_ms, std::vector<SegmentEntry>& segments,
                    std::vector<SpeakerTurnEntry>& turns, std::string& out_text) {
  std::vector<TimedTurn> closed;
  TimedTurn t;
  bool open = false;
  std::string preamble;
  // An end of -1 means unknown and is settled after the scan.
  const auto close = [&](int64_t end) {
    t.end = end;
    closed.push_back(std::move(t));
    t = TimedTurn{};
    open = false;
  };
  const auto append = [&](const std::string& s) { (open ? t.text : preamble) += s; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '[') {
      append(std::string(1, text[i]));
      ++i;
      continue;
    }
    int64_t ms = 0;
    size_t next = 0;
    int32_t speaker = 0;
    size_t after = 0;
    if (parse_time_marker(text, i, ms, next)) {
      int64_t ms_b = 0;
      size_t next_b = 0;
      // A single time before a tag serves twice: it ends the open turn and starts the next.
      if (parse_speaker_tag(text, next, speaker, after)) {
        if (open) close(ms);
        t.start = ms;
        t.speaker = speaker;
        open = true;
        i = after;
      } else if (parse_time_marker(text, next, ms_b, next_b) && parse_speaker_tag(text, next_b, speaker, after)) {
        // Two times before a tag are the old turn's end and the new one's start. With no turn open
        // the first has nothing to end, so it stays as text and the second is read again with its
        // tag.
        if (open) {
          close(ms);
          t.start = ms_b;
          t.speaker = speaker;
          open = true;
          i = after;
        } else {
          preamble += text.substr(i, next - i);
          i = next;
        }
      } else if (next == n && open) {
        // Only a time at the very end of the text closes a turn without a following tag; one
        // trailing blank would make it ordinary text.
        close(ms);
        break;
      } else {
        append(text.substr(i, next - i));
        i = next;
      }
    } else if (parse_speaker_tag(text, i, speaker, after)) {
      if (open) close(-1);
      t.start = -1;
      t.speaker = speaker;
      open = true;
      i = after;
    } else {
      append("[");
      ++i;
    }
  }
  if (open) close(-1);
  if (closed.empty()) return false;

  // Runs forward so that a missing start can use the previous turn's settled times. In
  // [1.0][S1]a[S2]b[5.0] the second turn starts at 1000.
  for (size_t k = 0; k < closed.size(); ++k) {
    TimedTurn& c = closed[k];
    if (c.start == -1) {
      if (k == 0) {
        c.start = 0;
      } else {
        const TimedTurn& prev = closed[k - 1];
        c.start = prev.end != -1 ? prev.end : prev.start;
      }
    }
    if (c.start < 0) c.start = 0;
  }
  // Needs all starts settled, since a missing end takes the next turn's start. In the same example
  // the first turn ends at 1000, with zero length.
  for (size_t k = closed.size(); k-- > 0;) {
    TimedTurn& c = closed[k];
    if (c.end == -1) c.end = k + 1 < closed.size() ? closed[k + 1].start : audio_end_ms;
    if (c.end < c.start) c.end = c.start;
  }

  segments.clear();
  turns.clear();
  out_text.clear();
  const std::string intro = trim_blanks(preamble);
  if (!intro.empty()) {
    SegmentEntry s;
    s.text = intro;
    s.t0_ms = 0;
    s.t1_ms = closed.front().start;
    segments.push_back(s);
    out_text = intro;
  }
  for (const TimedTurn& c : closed) {
    SegmentEntry s;
    s.text = trim_blanks(c.text);
    s.t0_ms = c.start;
    s.t1_ms = c.end;
    s.speaker = c.speaker;
    SpeakerTurnEntry turn;
    turn.t0_ms = c.start;
    turn.t1_ms = c.end;
    turn.speaker = c.speaker;
    turns.push_back(turn);
    // A turn with blank text still yields a segment and a speaker turn; only the joined text skips
    // it.
    if (!s.text.empty()) {
      if (!out_text.empty()) out_text += ' ';
      out_text += s.text;
    }
    segments.push_back(std::move(s));
  }
  return true;
}

int32_t result_timestamp_level(const orlay_run_params* params) {
  return params != nullptr && params->timestamps != ORLAY_TIMESTAMPS_NONE ? ORLAY_TIMESTAMPS_SEGMENT
                                                                          : ORLAY_TIMESTAMPS_NONE;
}

void apply_run_controls(const orlay_run_params* params, std::vector<SegmentEntry>& segments,
                        std::vector<SpeakerTurnEntry>& turns) {
  // Speakers survive only an explicit ON; a null params counts as off.
  if (params == nullptr || params->diarize != ORLAY_TOGGLE_ON) {
    turns.clear();
    for (SegmentEntry& s : segments) s.speaker = 0;
  }
  if (params == nullptr || params->timestamps == ORLAY_TIMESTAMPS_NONE) {
    // The split into segments stays; only the times are zeroed.
    for (SegmentEntry& s : segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerTurnEntry& t : turns) t.t0_ms = t.t1_ms = 0;
  }
}

namespace {

template <typename Result>
void store(Result& r, const orlay_run_params* params, const std::string& raw, int64_t audio_end_ms) {
  r.raw_text = raw;
  if (parse_segments(raw, audio_end_ms, r.segments, r.speaker_turns, r.text)) {
    apply_run_controls(params, r.segments, r.speaker_turns);
    r.timestamps = result_timestamp_level(params);
    return;
  }
  // Without a turn, the raw text becomes one segment spanning the whole audio.
  r.text = raw;
  r.timestamps = ORLAY_TIMESTAMPS_NONE;
  r.segments.clear();
  r.speaker_turns.clear();
  SegmentEntry s;
  s.text = raw;
  s.t0_ms = 0;
  s.t1_ms = audio_end_ms;
  r.segments.push_back(std::move(s));
}

}  // namespace

void set_result(MossSession& session, const orlay_run_params* params, const std::string& raw, int64_t audio_end_ms) {
  store(session, params, raw, audio_end_ms);
}

void set_batch_result(BatchItemResult& item, const orlay_run_params* params, const std::string& raw,
                      int64_t audio_end_ms) {
  store(item, params, raw, audio_end_ms);
}

}  // namespace orlay::moss
