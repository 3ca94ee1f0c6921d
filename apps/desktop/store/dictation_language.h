#pragma once
// The dictation language: automatic, or one of 25 two-letter codes.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::store {

inline constexpr std::array<std::string_view, 25> kDictationLanguageCodes{
    "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it",
    "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};

class DictationLanguage {
 public:
  // Automatic.
  constexpr DictationLanguage() = default;
  static constexpr DictationLanguage automatic() { return DictationLanguage(); }
  // code must be one of kDictationLanguageCodes.
  static constexpr DictationLanguage of(std::string_view code) { return DictationLanguage(code); }

  constexpr bool is_auto() const { return code_.empty(); }
  // The code, empty for automatic.
  constexpr std::string_view code() const { return code_; }
  // "auto" or the code, as written to JSON.
  constexpr std::string_view text() const { return is_auto() ? std::string_view("auto") : code_; }

  friend constexpr bool operator==(DictationLanguage a, DictationLanguage b) { return a.code_ == b.code_; }

 private:
  constexpr explicit DictationLanguage(std::string_view code) : code_(code) {}
  std::string_view code_;  // points into kDictationLanguageCodes
};

// Trims Unicode white space, lower-cases ASCII and looks the text up among the
// codes: the list's own text, or none ("hu-HU" is none).
std::optional<std::string_view> normalize_dictation_language(std::string_view text);

// Automatic for "auto" in any ASCII letter case (white space around ignored),
// else normalize_dictation_language; none when the text is neither.
std::optional<DictationLanguage> parse_dictation_language(std::string_view text);

// The code a recognition request carries: none for automatic.
std::optional<std::string> language_code(DictationLanguage language);
// The language a take stores for a request's code: automatic for none or an
// unknown code.
DictationLanguage dictation_language_of(const std::optional<std::string>& code);

}  // namespace quillora::store
