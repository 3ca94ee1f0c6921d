// The partial-text stabiliser: after every feed it decides how much of the
// family's current hypothesis becomes committed (never to change again) and
// what stays tentative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "session/session.h"

namespace orlay {

struct StabiliseFlags {
  bool committed_changed = false;
  bool tentative_changed = false;
};

// How a family reports what is final: 0 by agreement of the latest
// hypotheses, 1 and 2 by its stable segment / word / token counts.
int32_t commit_mode_of(const char* family_name);

// Cuts a length back to a UTF-8 character boundary of `text`: L >= size gives
// size; otherwise L moves back while the byte at L is a continuation byte.
size_t utf8_boundary(std::string_view text, size_t length);

// Length of the common byte prefix of a and b, cut to a character boundary of a.
size_t common_prefix_len(std::string_view a, std::string_view b);

// Recomputes `committed`, `tentative` and `committed_len`.
StabiliseFlags stabilise_partial(orlay_session& session, bool final);

// The byte length of the text on which the latest `history` hypotheses agree
// (records the current text as the newest hypothesis).
size_t agreement_prefix(orlay_session& session);

// The byte length of the text covered by the first n result tokens.
size_t token_commit_prefix(const orlay_session& session, int32_t n);

// Grows `committed` to `length` bytes of the text when it still begins the
// text; true when it grew. Committed text never shrinks or changes.
bool extend_committed(orlay_session& session, size_t length);

}  // namespace orlay
