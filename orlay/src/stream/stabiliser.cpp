/*
 * Splits a session's current text into a committed prefix, which partial results only extend, and
 * a tentative remainder. For each result, stabilise_partial picks how many bytes may be committed,
 * from agreement between recent texts or from the session's stable counts. extend_committed then
 * appends them, and what follows the committed length becomes tentative. Lengths are byte offsets
 * into s.text, moved back where needed so that no UTF-8 character is split.
 */
#include "stream/stabiliser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "model/arch_descriptor.h"
#include "model/model.h"

namespace orlay {
namespace {

struct CommitMode {
  const char* name;
  int32_t mode;
};

constexpr CommitMode kCommitModes[] = {
    {"parakeet", 2},
    {"moonshine_streaming", 1},
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

// A null or unlisted name gives 0, which makes stabilise_partial compare successive texts; any
// other mode makes it use the stable counts.
int32_t commit_mode_of(const char* family_name) {
  if (family_name == nullptr) return 0;
  for (const CommitMode& m : kCommitModes) {
    if (std::strcmp(m.name, family_name) == 0) return m.mode;
  }
  return 0;
}

// Steps back to the start of the character that a cut would split: in "é" (C3 A9), length 1 lands
// on A9 and becomes 0.
size_t utf8_boundary(std::string_view text, size_t length) {
  if (length >= text.size()) return text.size();
  while (length > 0 && is_continuation(static_cast<unsigned char>(text[length]))) --length;
  return length;
}

size_t common_prefix_len(std::string_view a, std::string_view b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t n = 0;
  while (n < limit && a[n] == b[n]) ++n;
  return utf8_boundary(a, n);
}

// Every call with a window above 1 stores the text, so calling twice for one result would count as
// two agreeing hypotheses. Nothing is agreed until the window is full. With a window of 3, "the
// cat", "the car" and "the cart" agree on "the ca", 6 bytes.
size_t agreement_prefix(orlay_session& s) {
  if (s.has_result == 0) return 0;
  const size_t window = s.history == 0 ? 3 : static_cast<size_t>(s.history);
  if (window == 1) return s.text.size();
  s.hypotheses.push_back(s.text);
  while (s.hypotheses.size() > window) s.hypotheses.pop_front();
  if (s.hypotheses.size() < window) return 0;
  const std::string& oldest = s.hypotheses.front();
  size_t n = oldest.size();
  for (const std::string& h : s.hypotheses) n = std::min(n, common_prefix_len(oldest, h));
  return utf8_boundary(s.text, std::min(n, s.text.size()));
}

size_t token_commit_prefix(const orlay_session& s, int32_t n) {
  if (n <= 0 || s.tokens.empty()) return 0;
  const size_t count = std::min(static_cast<size_t>(n), s.tokens.size());
  std::string joined;
  for (size_t i = 0; i < count; ++i) joined += s.tokens[i].text;
  const std::string_view text = s.text;
  std::string_view j = joined;
  if (starts_with(text, j)) return j.size();
  // Joined tokens may start with a space that the text lacks. It is dropped so that the result
  // counts bytes of the text: " hello" against "hello" gives 5, not 6.
  if (!j.empty() && j.front() == ' ') {
    if (!text.empty() && text.front() == ' ') return common_prefix_len(text, j);
    j.remove_prefix(1);
    if (starts_with(text, j)) return j.size();
    return utf8_boundary(text, common_prefix_len(j, text));
  }
  return common_prefix_len(text, j);
}

bool extend_committed(orlay_session& s, size_t length) {
  if (s.has_result == 0) return false;
  const std::string_view text = s.text;
  const size_t c = utf8_boundary(text, static_cast<size_t>(std::min<uint64_t>(s.committed_len, text.size())));
  const size_t n = utf8_boundary(text, std::min(length, text.size()));
  // Growth is refused when the new text revises committed words: after "the cat", the text "the
  // car is" adds nothing.
  if (c >= n || c != s.committed.size() || !starts_with(text, s.committed)) return false;
  s.committed.append(text.substr(c, n - c));
  s.committed_len = n;
  return true;
}

StabiliseFlags stabilise_partial(orlay_session& s, bool final) {
  const std::string old_committed = s.committed;
  const std::string old_tentative = s.tentative;
  bool grew = false;
  const std::string_view text = s.text;
  if (final) {
    if (s.has_result != 0) {
      if (s.commit_policy == 1 || s.committed.empty()) {
        s.committed = s.text;
      } else if (text.size() > s.committed.size() && starts_with(text, s.committed)) {
        s.committed.append(text.substr(s.committed.size()));
      }
      // A text that no longer begins with the committed text leaves it as it was.
      s.committed_len = text.size();
    }
    s.tentative.clear();
  } else if (s.has_result == 0) {
    s.tentative.clear();
  } else {
    size_t length = 0;
    if (s.commit_policy == 1) {
      length = 0;
    } else if (commit_mode_of(s.model != nullptr && s.model->descriptor != nullptr ? s.model->descriptor->name
                                                                                     : nullptr) == 0) {
      length = agreement_prefix(s);
    } else if (s.stable_tokens >= 1) {
      // Stable tokens take precedence over words, and words over segments. The latter two are all
      // or nothing: 3 stable words of 5 commit nothing, 5 of 5 the whole text.
      length = token_commit_prefix(s, s.stable_tokens);
    } else if (s.stable_words >= 1 && static_cast<size_t>(s.stable_words) >= s.words.size()) {
      length = text.size();
    } else if (s.stable_segments >= 1 && static_cast<size_t>(s.stable_segments) >= s.segments.size()) {
      length = text.size();
    }
    grew = extend_committed(s, length);
    const size_t p = utf8_boundary(text, static_cast<size_t>(std::min<uint64_t>(s.committed_len, text.size())));
    s.tentative.assign(text.substr(p));
  }
  StabiliseFlags flags;
  // The final branch leaves grew false, so the comparison with the old copy is what reports its
  // changes.
  flags.committed_changed = grew || s.committed != old_committed;
  flags.tentative_changed = s.tentative != old_tentative;
  return flags;
}

}  // namespace orlay
