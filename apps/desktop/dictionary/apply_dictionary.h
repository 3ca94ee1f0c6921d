#pragma once
// The two ways into the dictionary pass: a finished transcript (with the
// terms the polishing request must keep) and a free text (with the user
// entries' matches, for the dictionary test). Callers hold the dictionary
// lock for the whole call.

#include <string>
#include <string_view>
#include <vector>

#include "dictionary/matcher.h"
#include "store/dictionary_store.h"

namespace quillora::dictionary {

struct DictionaryTextResult {
  std::string text;
  std::vector<DictionaryMatch> matches;
};

// The text after the technical terms (when switched on) and the user entries.
DictionaryTextResult apply_dictionary_to_text(const std::vector<store::DictionaryEntry>& entries,
                                              std::string_view text, const DictionaryOptions& options);

struct DictionaryTranscript {
  std::string text;
  // The preferred texts of the matched entries in match order, then the
  // names of the applied technical terms; duplicates kept.
  std::vector<std::string> terms;
};

DictionaryTranscript apply_dictionary_to_transcript(const store::DictionaryStore& store, std::string_view text,
                                                    const DictionaryOptions& options);

}  // namespace quillora::dictionary
