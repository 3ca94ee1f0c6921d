/*
 * Checks, repairs and trims UTF-8 text. One strict decoder step decides where each sequence ends,
 * and the other functions advance by the length it returns. A length of 0 marks an ill-formed
 * byte: validation fails there, repair replaces that single byte, and trimming stops.
 */
#include "runtime/utf8.h"

#include <utf8proc.h>

#include <cstdint>

namespace ql::rt {

namespace {

// Length of the well-formed sequence at s[i], 0 when there is none.
size_t sequence_length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Lead bytes alone do not rule these out: E0 80 80 would decode to 0, an overlong form, and ED
  // A0 80 to the surrogate D800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

// The scalar value of the well-formed sequence of length len at s[i].
char32_t scalar_at(std::string_view s, size_t i, size_t len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (len == 1) return c;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so F0 9F 41 becomes two replacement characters and "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  // These control characters are white space but belong to category Cc, which the category test
  // below does not cover.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c > 0x10FFFF) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const size_t len = sequence_length(s, begin);
    if (len == 0 || !is_unicode_white_space(scalar_at(s, begin, len))) break;
    begin += len;
  }
  // end moves only past characters that are not white space, so inner spaces stay: " a b " gives
  // "a b". Text that is all white space gives an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const size_t len = sequence_length(s, i);
    if (len == 0) {  // not UTF-8: nothing after this byte is trimmed
      end = s.size();
      break;
    }
    const bool space = is_unicode_white_space(scalar_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace ql::rt
