/*
 * Lets the polishing code read settings and dictionary and puts a finished polish back into its
 * take. Dictionary calls hold the dictionary's lock until the result is built and return owned
 * strings, so callers keep nothing that points into the store. The takes write edits and saves a
 * copy under the takes lock, then logs a failure after the lock is released.
 */
#include "polish/polish_stores.h"

#include "dictionary/apply_dictionary.h"

namespace quillora::polish {

LockedPolishStores::LockedPolishStores(const settings::SettingsStore& settings, std::mutex& dictionary_lock,
                                       const store::DictionaryStore& dictionary)
    : settings_(settings), dictionary_lock_(dictionary_lock), dictionary_(dictionary) {}

std::string LockedPolishStores::custom_instructions() { return settings_.settings().polish.custom_instructions; }

bool LockedPolishStores::tech_terms() { return settings_.settings().voice.tech_terms; }

std::string LockedPolishStores::apply_dictionary_to_text(std::string_view text,
                                                         const dictionary::DictionaryOptions& options) {
  std::lock_guard lock(dictionary_lock_);
  return dictionary::apply_dictionary_to_text(dictionary_.entries, text, options).text;
}

std::vector<std::string> LockedPolishStores::dictionary_terms(std::string_view text,
                                                              const dictionary::DictionaryOptions& options) {
  std::lock_guard lock(dictionary_lock_);
  return dictionary::apply_dictionary_to_transcript(dictionary_, text, options).terms;
}

TakeWrite store_polish_outcome(LockedTakes takes, std::string_view take_id, const PolishOutcome& outcome,
                               const store::StoreContext& ctx) {
  std::optional<store::IoFailure> failure;
  {
    std::lock_guard lock(takes.lock);
    // The edit goes into a copy, so an unknown id returns with the live list and the file
    // untouched.
    std::vector<store::TakeRecord> copy = takes.takes.takes;
    store::TakeRecord* take = store::find_take(copy, take_id);
    if (!take) return TakeWrite::NotFound;
    take->text = outcome.text;
    take->words = outcome.words;
    take->polish = outcome.record();
    const store::IoResult saved = store::save_takes(takes.takes, copy, ctx);
    if (!saved.ok()) {
      // The store's list stays the one on disk plus this change, so the take
      // is not left pending until the program restarts.
      failure = saved.failure();
      takes.takes.takes = std::move(copy);
    }
  }
  if (!failure) return TakeWrite::Written;
  // The failure was carried out of the locked block above, so writing the log does not hold up
  // other users of the takes.
  log::log_event(ctx.log, "store", "takeWriteFailed", {{"kind", failure->kind}}, *ctx.clock);
  return TakeWrite::SaveFailed;
}

}  // namespace quillora::polish
