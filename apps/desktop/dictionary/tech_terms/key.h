#pragma once
// Spelling-independent forms of a heard word: the compact form (its word
// characters in lower case) and the phonetic key (the compact form without
// accents, with Hungarian and English spellings of one sound written alike).

#include <string>
#include <string_view>

namespace quillora::dictionary::tech_terms {

// The word characters of text, each in its own lower case: "VS Code" gives
// "vscode", "CI/CD" gives "cicd"; accents stay.
std::string compact_form(std::string_view text);

// The phonetic key of text: "JavaScript" and "dzsávaszkript" both give
// "javaskript". A capital "C" stands for the sound of Hungarian "cs".
std::u32string phonetic_key(std::string_view text);

}  // namespace quillora::dictionary::tech_terms
