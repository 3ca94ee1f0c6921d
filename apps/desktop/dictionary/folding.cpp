/*
 * Turns UTF-8 text into the two lower-case forms the dictionary compares, and supplies the
 * character tests and conversions around them. Both foldings start from nfc_chars; fold_to_string
 * then collapses white space and lowers the whole string for keys, while fold_with_offsets lowers
 * character by character and records byte offsets, so that a hit in the folded bytes leads back to
 * characters. ASCII takes short cuts past ICU. Where an ICU call fails, the text comes back less
 * processed and no error is reported.
 */
#include "dictionary/folding.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>

namespace quillora::dictionary {

namespace {

constexpr const char* kRootLocale = "";

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::u32string to_chars(const icu::UnicodeString& s) {
  std::u32string out;
  out.reserve(static_cast<size_t>(s.length()));
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A character above U+FFFF fills two UTF-16 units, so the index moves by two there.
    i += U16_LENGTH(c);
  }
  return out;
}

using CaseMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// One character through a full case mapping of ICU (at most three characters).
std::u32string map_char(char32_t c, CaseMapping mapping) {
  UChar src[2];
  int32_t src_length = 0;
  U16_APPEND_UNSAFE(src, src_length, static_cast<UChar32>(c));
  // Three characters of two units each need six, so eight units are enough.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = mapping(dst, 8, src, src_length, kRootLocale, &status);
  // On overflow ICU returns the length it would need, which can exceed dst; the character then
  // comes back unmapped and dst is not read.
  if (U_FAILURE(status) || n > 8) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 m;
    U16_NEXT(dst, i, n, m);
    out.push_back(static_cast<char32_t>(m));
  }
  return out;
}

bool in_combining_block(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (bytes[i] < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    // One sequence at a time keeps ICU's 32-bit indexes small for any text length.
    const auto window = static_cast<int32_t>(std::min<size_t>(text.size() - i, U8_MAX_LENGTH));
    int32_t used = 0;
    UChar32 c;
    U8_NEXT(bytes + i, used, window, c);
    // A malformed sequence gives a negative value but still uses up at least one byte, so the loop
    // moves on.
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    i += static_cast<size_t>(used);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  // The macro does no range check: c must be a valid code point.
  uint8_t buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buffer, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

// Composes, so that "a" followed by U+0301 and the single U+00E1 give the same characters. Texts
// above 1,073,741,823 bytes, or an ICU failure, skip composing and return the decoded characters
// as they are.
std::u32string nfc_chars(std::string_view text) {
  // ASCII is already NFC, and widening byte by byte is right only because no byte reaches 0x80.
  if (is_ascii(text)) return std::u32string(text.begin(), text.end());
  // ICU strings hold at most 2^31 - 1 units.
  if (text.size() > static_cast<size_t>(INT32_MAX) / 2) return decode_utf8(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return to_chars(source);
  const icu::UnicodeString normalized = nfc->normalize(source, status);
  return to_chars(U_FAILURE(status) ? source : normalized);
}

std::u32string nfd_chars(std::u32string_view chars) {
  const icu::UnicodeString source = icu::UnicodeString::fromUTF32(
      reinterpret_cast<const UChar32*>(chars.data()), static_cast<int32_t>(chars.size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::u32string(chars);
  const icu::UnicodeString normalized = nfd->normalize(source, status);
  return to_chars(U_FAILURE(status) ? source : normalized);
}

std::u32string lower_char(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= 'A' && c <= 'Z' ? c + 32 : c);
  return map_char(c, u_strToLower);
}

std::u32string upper_char(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= 'a' && c <= 'z' ? c - 32 : c);
  return map_char(c, u_strToUpper);
}

void append_lower_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // One character can become several: U+0130 gives "i" and U+0307, three bytes in all.
  for (char32_t m : map_char(c, u_strToLower)) append_utf8(out, m);
}

std::string fold_to_string(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool pending_space = false;
  for (char32_t c : nfc_chars(text)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      // A space is remembered here and written when the next character arrives. For "  a  b " the
      // leading run finds joined empty, the middle run becomes one space, and the trailing one is
      // never written.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    append_utf8(joined, c);
  }
  std::string out;
  out.reserve(joined.size());
  // This branch loses the final sigma rule, which needs the neighbouring letters.
  if (joined.size() > static_cast<size_t>(INT32_MAX)) {
    // Beyond ICU's string lengths: each character alone.
    for (char32_t c : decode_utf8(joined)) append_lower_char(out, c);
    return out;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower(kRootLocale, 0, icu::StringPiece(joined.data(), static_cast<int32_t>(joined.size())),
                            sink, nullptr, status);
  // After a failure the key keeps its case but has its white space collapsed.
  return U_FAILURE(status) ? joined : out;
}

FoldedText fold_with_offsets(std::string_view text) {
  FoldedText f;
  f.chars = nfc_chars(text);
  f.folded.reserve(text.size());
  f.offsets.reserve(f.chars.size() + 1);
  for (char32_t c : f.chars) {
    // "Ál" folds to three bytes with offsets 0, 2, 3. The closing entry after the loop gives the
    // last character an end and lets a match finish at the end of the text.
    f.offsets.push_back(static_cast<uint32_t>(f.folded.size()));
    append_lower_char(f.folded, c);
  }
  f.offsets.push_back(static_cast<uint32_t>(f.folded.size()));
  return f;
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  // Many combining marks are not Alphabetic; without this test a mark that NFC cannot compose
  // would split a word.
  if (in_combining_block(c)) return true;
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool fold_for_filter(std::string_view query, std::string_view value) {
  // An empty query is found at position 0 and so accepts any value.
  return fold_to_string(value).find(query) != std::string::npos;
}

bool is_upper_letter(char32_t c) {
  // No character between "Z" and U+00C0 has the Uppercase property, so the ICU lookup can be
  // skipped below it; for lower case that limit is U+00AA.
  if (c < 0xC0) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lower_letter(char32_t c) {
  if (c < 0xAA) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

}  // namespace quillora::dictionary
