#pragma once
// The user's dictionary: words (a preferred spelling with aliases) and
// corrections (a heard form replaced by the preferred text), kept in
// dictionary.json. The dictionary commands are its only writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/enum_text.h"
#include "store/ipc_error.h"
#include "store/save_guard.h"
#include "store/store_context.h"

namespace quillora::store {

enum class EntryKind : uint8_t { Word, Correction };
enum class EntryLanguage : uint8_t { Hu, En, Any };
enum class DictionarySort : uint8_t { Alpha, Updated, Created };

template <> struct EnumTexts<EntryKind> {
  static constexpr std::array<std::string_view, 2> texts{"word", "correction"};
};
template <> struct EnumTexts<EntryLanguage> {
  static constexpr std::array<std::string_view, 3> texts{"hu", "en", "any"};
};
template <> struct EnumTexts<DictionarySort> {
  static constexpr std::array<std::string_view, 3> texts{"alpha", "updated", "created"};
};

struct DictionaryEntry {
  std::string id;  // UUID version 4, not checked when read
  EntryKind kind = EntryKind::Word;
  std::string preferred;
  std::vector<std::string> aliases;  // words only
  std::optional<std::string> heard;  // corrections only
  std::optional<std::string> category;
  EntryLanguage language = EntryLanguage::Any;
  bool active = true;
  bool deleted = false;
  uint32_t revision = 1;
  std::string created_at;  // RFC 3339 UTC with milliseconds
  std::string updated_at;
  bool operator==(const DictionaryEntry&) const = default;
};

// The editable part of an entry, as the create and update commands give it.
struct EntryCandidate {
  std::string preferred;
  std::vector<std::string> aliases;
  std::optional<std::string> heard;
  std::optional<std::string> category;
  EntryKind kind = EntryKind::Word;
  EntryLanguage language = EntryLanguage::Any;
  bool operator==(const EntryCandidate&) const = default;
};

inline constexpr const char* kDictionaryFileName = "dictionary.json";

struct DictionaryStore {
  std::filesystem::path path;
  std::vector<DictionaryEntry> entries;  // file order; new entries at the end
  uint32_t revision = 0;                 // file revision
  SaveGuard guard;
};

struct DictionaryLoad {
  DictionaryStore store;
  size_t skipped = 0;  // stored entries that could not be read
};

// Start-up load: any outcome but a loaded object gives an empty store;
// unreadable entries are skipped and counted.
DictionaryLoad load_dictionary_store(const std::filesystem::path& data_folder, const StoreContext& ctx);

// One stored entry, taken as it is (text rules are not applied), or none.
// key_repeated: the element's object held a key twice.
std::optional<DictionaryEntry> parse_dictionary_entry(const nlohmann::json& element, bool key_repeated = false);

struct TextLimit {
  size_t max_chars;
  std::string_view text;  // "1..=128 chars"
};
inline constexpr TextLimit kEntryTextLimit{128, "1..=128 chars"};
inline constexpr TextLimit kCategoryLimit{64, "1..=64 chars"};
inline constexpr size_t kMaxAliases = 50;
inline constexpr std::string_view kAliasesLimitText = "0..=50 items";

// The normalised text, or invalid_argument naming field_path.
IpcResult<std::string> validate_text_field(std::string_view text, std::string_view field_path, TextLimit limit);

// The validated candidate (texts normalised, repeated aliases dropped), or the
// first error; prefix is "entry" or "patch".
IpcResult<EntryCandidate> validate_dictionary_entry(const EntryCandidate& candidate, std::string_view prefix);

// The candidate form of a stored entry.
EntryCandidate entry_matcher_input(const DictionaryEntry& entry);

// Folded primary key: a word's preferred text, a correction's heard text.
std::string entry_primary_key(const EntryCandidate& candidate);
// Folded spoken forms: a word's preferred text and aliases, a correction's heard text.
std::set<std::string> entry_secondary_key(const EntryCandidate& candidate);

// Ids of live entries (other than excluded_id) that clash with the candidate, in list order.
std::vector<std::string> entries_with_same_key(const EntryCandidate& candidate, std::optional<std::string_view> excluded_id,
                                               const std::vector<DictionaryEntry>& entries);

// conflict "an entry with the same key exists" with {"conflicts": [{"id"}...]}.
IpcError key_conflict_error(const std::vector<std::string>& ids);

// Writes the new list with the file revision + 1 and adopts it; on failure
// the store is unchanged and the answer is storage_failed.
std::optional<IpcError> save_dictionary(DictionaryStore& store, std::vector<DictionaryEntry> entries,
                                        const StoreContext& ctx);

// The entry as an object with its twelve keys in record order.
nlohmann::ordered_json dictionary_entry_json(const DictionaryEntry& entry);
// Appends the entry's compact JSON to sink.
void write_dictionary_entry(const DictionaryEntry& entry, std::string& sink);

}  // namespace quillora::store
