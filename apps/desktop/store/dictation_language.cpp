/*
 * Turns free text into a dictation language and back into an optional code, trimming and
 * lower-casing before the lookup in the fixed code list.
 */
#include "store/dictation_language.h"

#include <string>

#include "store/unicode_text.h"

namespace quillora::store {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<std::string_view> normalize_dictation_language(std::string_view text) {
  const std::string lower = ascii_lower(trim_unicode_white_space(text));
  // The view returned is the list's own; a view of the local lower would dangle after the return.
  for (std::string_view code : kDictationLanguageCodes)
    if (code == lower) return code;
  return std::nullopt;
}

std::optional<DictationLanguage> parse_dictation_language(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (ascii_lower(trimmed) == "auto") return DictationLanguage::automatic();
  if (auto code = normalize_dictation_language(trimmed)) return DictationLanguage::of(*code);
  return std::nullopt;
}

std::optional<std::string> language_code(DictationLanguage language) {
  // Automatic is held as an empty code, so it has to become none here rather than an empty string.
  if (language.is_auto()) return std::nullopt;
  return std::string(language.code());
}

DictationLanguage dictation_language_of(const std::optional<std::string>& code) {
  if (!code) return DictationLanguage::automatic();
  // " EN" gives en, while "hu-HU" falls back to automatic instead of failing.
  return parse_dictation_language(*code).value_or(DictationLanguage::automatic());
}

}  // namespace quillora::store
