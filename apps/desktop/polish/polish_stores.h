#pragma once
// The polishing code's way into the program's stores, each behind its own
// lock: the settings store (its own lock), the dictionary and the takes.
// Every call takes one lock alone and copies what it needs.

#include <memory>
#include <mutex>
#include <string_view>

#include "polish/polish_client.h"
#include "settings/settings_store.h"
#include "store/dictionary_store.h"
#include "store/store_context.h"
#include "store/takes_store.h"

namespace quillora::polish {

class LockedPolishStores final : public PolishStores {
 public:
  // The references must outlive this object.
  LockedPolishStores(const settings::SettingsStore& settings, std::mutex& dictionary_lock,
                     const store::DictionaryStore& dictionary);

  std::string custom_instructions() override;
  bool tech_terms() override;
  std::string apply_dictionary_to_text(std::string_view text, const dictionary::DictionaryOptions& options) override;
  std::vector<std::string> dictionary_terms(std::string_view text, const dictionary::DictionaryOptions& options) override;

 private:
  const settings::SettingsStore& settings_;
  std::mutex& dictionary_lock_;
  const store::DictionaryStore& dictionary_;
};

// The takes store behind the takes lock.
struct LockedTakes {
  std::mutex& lock;
  store::TakesStore& takes;
};

enum class TakeWrite : uint8_t { Written, NotFound, SaveFailed };

// Copy-modify-save of the take's text, words and polish record from the
// outcome; every other field stays. When the save fails the change is kept
// in memory (written with the next save, never left pending), the failure is
// logged as "store"/"takeWriteFailed" {kind}, and SaveFailed is returned.
TakeWrite store_polish_outcome(LockedTakes takes, std::string_view take_id, const PolishOutcome& outcome,
                               const store::StoreContext& ctx);

}  // namespace quillora::polish
