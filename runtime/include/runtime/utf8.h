#pragma once
// UTF-8 checks and Unicode white space, shared by every program.

#include <string>
#include <string_view>

namespace ql::rt {

// True when text is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// text with every byte that does not start a well-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// Leading and trailing Unicode white space removed. Text that is not UTF-8 is
// trimmed up to its first ill-formed byte on either side.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ql::rt
