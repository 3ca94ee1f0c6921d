#pragma once
// Unicode text helpers for the stores (normalisation form C, white space,
// lower case, counting). Every input is valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/utf8.h"

namespace quillora::store {

// U+0000..U+001F or U+007F..U+009F.
bool is_control_char(char32_t c);
// True when text holds a control character.
bool has_control_char(std::string_view text);
// True when text holds a control character other than TAB and LF.
bool has_control_char_except_tab_lf(std::string_view text);

// The text in normalisation form C.
std::string to_nfc(std::string_view text);
bool is_nfc(std::string_view text);

// Unicode White_Space and trimming it: the runtime's.
using ql::rt::is_unicode_white_space;
using ql::rt::trim_unicode_white_space;
// NFC, then every run of white space replaced by one space and the ends trimmed.
std::string normalize_text(std::string_view text);
// The dictionary's key folding: the lower case of the normalised text.
std::string fold_text(std::string_view text);

// Number of Unicode scalar values.
size_t count_scalars(std::string_view text);
// The first max_scalars scalar values of text.
std::string_view first_scalars(std::string_view text, size_t max_scalars);

}  // namespace quillora::store
