#include "stats/word_count.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // a malformed sequence reads as a negative value
    if (c >= 0 && u_isUWhiteSpace(c)) {
      in_piece = false;
      continue;
    }
    if (!in_piece) {
      in_piece = true;
      piece_counted = false;
    }
    if (!piece_counted && c >= 0 && is_alphanumeric(c)) {
      piece_counted = true;
      ++count;
    }
  }
  return count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(count);
}

}  // namespace quillora::stats
