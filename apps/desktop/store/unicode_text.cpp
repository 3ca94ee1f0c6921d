/*
 * Checks, normalises, measures and cuts UTF-8 text for the stores. The control character checks,
 * normalize_text and first_scalars walk the text with next_scalar, which trusts the lead byte for
 * the length of a sequence. utf8proc does the composing, and normalize_text runs it before it
 * looks at white space. No state is kept between calls.
 */
#include "store/unicode_text.h"

#include "dictionary/folding.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace quillora::store {

namespace {

// Decodes one scalar value at i of valid UTF-8 and advances i.
char32_t next_scalar(std::string_view s, size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length, and its remaining low bits start the value. For C3 A9, len is
  // 2, C3 & 1F is 3, and (3 << 6) | 29 gives E9, which is U+00E9.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  // The full length is added even when the text ends early, so i can pass s.size(); callers must
  // compare with < and clamp before slicing.
  i += len;
  return cp;
}

}  // namespace

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decoding matters here: byte 89 is an ordinary continuation byte in C3 89, while U+0085 is a
// control character stored as C2 85.
bool has_control_char(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (is_control_char(next_scalar(text, i))) return true;
  return false;
}

bool has_control_char_except_tab_lf(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar(text, i);
    if (is_control_char(c) && c != U'\t' && c != U'\n') return true;
  }
  return false;
}

std::string to_nfc(std::string_view text) {
  if (text.empty()) return {};
  utf8proc_uint8_t* out = nullptr;
  // No UTF8PROC_NULLTERM: the length is given, so U+0000 inside the text is kept.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0 || out == nullptr) return std::string(text);  // not UTF-8: left as it is
  // utf8proc allocates the result with malloc, so it has to be released with free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

bool is_nfc(std::string_view text) {
  // ASCII is always in NFC; otherwise compare with the normalised form.
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  return ascii || to_nfc(text) == text;
}

std::string normalize_text(std::string_view text) {
  const std::string nfc = to_nfc(text);
  std::string out;
  out.reserve(nfc.size());
  bool pending_space = false;
  for (size_t i = 0; i < nfc.size();) {
    const size_t start = i;
    const char32_t c = next_scalar(nfc, i);
    if (is_unicode_white_space(c)) {
      // A space is only owed once something has been written, and it is paid before the next
      // visible character. That drops white space at both ends: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(nfc, start, i - start);
  }
  return out;
}

std::string fold_text(std::string_view text) { return dictionary::fold_to_string(text); }

size_t count_scalars(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts the scalar
  // values without decoding.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_scalars(std::string_view text, size_t max_scalars) {
  size_t i = 0;
  for (size_t n = 0; n < max_scalars && i < text.size(); ++n) next_scalar(text, i);
  return text.substr(0, std::min(i, text.size()));
}

}  // namespace quillora::store
