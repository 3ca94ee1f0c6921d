/*
 * Counts words in one forward pass over UTF-8 with two flags, one for an open piece and one for a
 * piece already counted: white space closes a piece, and its first letter or digit adds one.
 */
#include "stats/word_count.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

namespace quillora::stats {

namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

}  // namespace

uint32_t count_words(std::string_view text) {
  uint64_t count = 0;
  bool in_piece = false;
  bool piece_counted = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    // One sequence at a time keeps ICU's 32-bit indexes small for any text length.
    const auto window = static_cast<int32_t>(std::min<size_t>(text.size() - i, U8_MAX_LENGTH));
    int32_t used = 0;
    UChar32 c;
    U8_NEXT(bytes + i, used, window, c);  // a malformed sequence reads as a negative value
    i += static_cast<size_t>(used);
    // A malformed sequence is not white space, so it neither closes the piece nor counts it: "a",
    // a stray byte and "b" make one word.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      in_piece = true;
      piece_counted = false;
    }
    // In "-- it's 42" the dashes open a piece that adds nothing, "it's" counts once at "i" and
    // "42" once at "4", giving 2.
    if (!piece_counted && c >= 0 && is_alphanumeric(c)) {
      piece_counted = true;
      ++count;
    }
  }
  // The 64-bit count makes an overflow visible here, so the result stays at the maximum instead of
  // wrapping.
  return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(count);
}

}  // namespace quillora::stats
