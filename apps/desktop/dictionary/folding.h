#pragma once
// Unicode folding of dictionary keys and of the texts they are looked for in,
// and the word-character test. Case mappings always use the root locale.
// Texts are UTF-8; a malformed byte sequence reads as U+FFFD.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::dictionary {

// Key folding: NFC, runs of Unicode white space replaced by one space with
// the ends trimmed, then the default lower case of the whole string (a final
// capital sigma becomes the final small sigma).
std::string fold_to_string(std::string_view text);

// A text folded character by character, with the way back to its characters.
struct FoldedText {
  std::u32string chars;           // the text's characters in NFC
  std::string folded;             // each character's own lower case, concatenated (UTF-8)
  std::vector<uint32_t> offsets;  // chars.size() + 1 byte offsets into folded
};

// Text folding: NFC, then each character's lower case taken alone (no context
// rules); white space is kept as it is.
FoldedText fold_with_offsets(std::string_view text);

// Alphabetic, category N, "_", or a combining mark of the five combining blocks.
bool is_word_char(char32_t c);

// True when the key folding of value contains query (already key-folded).
bool fold_for_filter(std::string_view query, std::string_view value);

// A to Z, or from U+00C0 on a character with the Uppercase property.
bool is_upper_letter(char32_t c);
// a to z, or from U+00AA on a character with the Lowercase property.
bool is_lower_letter(char32_t c);

// The full lower- and uppercase mappings of one character taken alone.
std::u32string lower_char(char32_t c);
std::u32string upper_char(char32_t c);
void append_lower_char(std::string& out, char32_t c);

// The text's characters in NFC.
std::u32string nfc_chars(std::string_view text);
// The characters in NFD.
std::u32string nfd_chars(std::u32string_view chars);

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);
// Number of UTF-16 code units of c.
inline uint32_t utf16_length(char32_t c) { return c > 0xFFFF ? 2 : 1; }

}  // namespace quillora::dictionary
