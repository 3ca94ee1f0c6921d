/*
 * Compiles the caller's entries into a match table for the options' language on each call, then
 * leaves the replacing to tech_terms::apply. The two entry points differ in what they hand back:
 * one passes the match positions through, the other uses the entry ids of the matches to collect
 * preferred texts and adds the technical term names after them. No table is kept between calls.
 */
#include "dictionary/apply_dictionary.h"

#include <algorithm>

#include "dictionary/tech_terms.h"

namespace quillora::dictionary {

DictionaryTextResult apply_dictionary_to_text(const std::vector<store::DictionaryEntry>& entries,
                                              std::string_view text, const DictionaryOptions& options) {
  const CompiledDictionary table = compile_user_dictionary(entries, options.language);
  tech_terms::TechTermsResult applied = tech_terms::apply(text, table, options);
  return {std::move(applied.text), std::move(applied.matches)};
}

DictionaryTranscript apply_dictionary_to_transcript(const store::DictionaryStore& store, std::string_view text,
                                                    const DictionaryOptions& options) {
  const CompiledDictionary table = compile_user_dictionary(store.entries, options.language);
  tech_terms::TechTermsResult applied = tech_terms::apply(text, table, options);
  DictionaryTranscript result;
  result.text = std::move(applied.text);
  for (const DictionaryMatch& match : applied.matches) {
    // Any stored entry with the id, whatever its state; a vanished one adds nothing.
    const auto entry = std::find_if(store.entries.begin(), store.entries.end(),
                                    [&](const store::DictionaryEntry& e) { return e.id == match.entry_id; });
    // The stored preferred text goes in, not the form that was inserted: "alma" stays "alma" even
    // where a heard capital made it "Alma".
    if (entry != store.entries.end()) result.terms.push_back(entry->preferred);
  }
  for (std::string& name : applied.terms) result.terms.push_back(std::move(name));
  return result;
}

}  // namespace quillora::dictionary
