#pragma once
// The Dictionary page's create and update commands, the reading of their
// records, and the record filter of dictionary_list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "store/dictionary_store.h"

namespace quillora::commands {

// Why a record was refused: the argument error's reason.
struct Refusal {
  std::string reason;
};
// A read value, or its refusal.
template <class T>
using Reading = std::variant<T, Refusal>;

// "hu", "en" or "any", as a string or as a map with that one key and null.
Reading<store::EntryLanguage> entry_language_from_value(const nlohmann::json& value);

// The entry argument of dictionary_create.
struct DictionaryEntryInput {
  std::string id;
  store::EntryCandidate candidate;
};
Reading<DictionaryEntryInput> read_entry_input(const nlohmann::json& value);

// The patch argument of dictionary_update; a field left out is absent.
struct DictionaryPatch {
  std::optional<std::string> preferred = {};
  std::optional<std::vector<std::string>> aliases = {};
  std::optional<std::optional<std::string>> heard = {};     // inner none: remove
  std::optional<std::optional<std::string>> category = {};  // inner none: remove
  std::optional<store::EntryLanguage> language = {};
  std::optional<bool> active = {};
};
Reading<DictionaryPatch> read_dictionary_patch(const nlohmann::json& value);

// A UUID in one of its text forms (32 hex digits, hyphenated, in braces, or
// after "urn:uuid:") whose version nibble is 4.
bool is_uuid_v4_text(std::string_view text);

// The created entry (or the identical one already stored).
ipc::Answer dictionary_create(app::App& app, const DictionaryEntryInput& input);
// The updated (or unchanged) entry.
ipc::Answer dictionary_update(app::App& app, std::string_view id, const DictionaryPatch& patch,
                              uint32_t expected_revision);

// The entries of kind that pass status and the key-folded query, copied, in store order.
std::vector<store::DictionaryEntry> dictionary_list_filter(const std::vector<store::DictionaryEntry>& entries,
                                                           store::EntryKind kind, ipc::DictionaryStatusFilter status,
                                                           const std::optional<std::string>& folded_query);

void register_dictionary_commands(ipc::CommandDispatch& dispatch, app::App& app);

}  // namespace quillora::commands
