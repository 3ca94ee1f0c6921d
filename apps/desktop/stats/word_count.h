#pragma once
// Word count of a transcript: the pieces between white space that hold at
// least one letter or digit.

#include <cstdint>
#include <string_view>

namespace quillora::stats {

// Pieces of text split at Unicode White_Space that contain an alphanumeric
// character (Alphabetic, or general category N); at most 4294967295.
uint32_t count_words(std::string_view text);

}  // namespace quillora::stats
