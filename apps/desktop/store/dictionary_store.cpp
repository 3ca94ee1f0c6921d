/*
 * Loads, checks, compares and saves the dictionary entries. Stored records are read leniently, one
 * by one, while candidates pass through strict validation that yields normalised texts. Clash
 * detection turns stored entries into candidates, so both sides are compared by the same key
 * functions. Saving takes a complete new list, writes it to disk and then replaces the list in
 * memory; the guard set up by the load is consulted before that write.
 */
#include "store/dictionary_store.h"

#include <algorithm>

#include "store/json_file.h"
#include "store/record_reader.h"
#include "store/unicode_text.h"

namespace quillora::store {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Builds the path named in error details: "entry" and "heard" give "entry.heard".
std::string field(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out += '.';
  out += key;
  return out;
}

}  // namespace

DictionaryLoad load_dictionary_store(const std::filesystem::path& data_folder, const StoreContext& ctx) {
  DictionaryLoad out;
  out.store.path = data_folder / kDictionaryFileName;
  const JsonFileLoad load = load_json_file(out.store.path, *ctx.clock);
  // The guard is set before the early return below, so a store left empty by a failed load still
  // has one for save_dictionary to ask.
  out.store.guard = SaveGuard::after_load(out.store.path, load, ctx);
  if (load.outcome != JsonFileLoad::Outcome::Loaded || !load.document.value.is_object()) return out;

  const json& root = load.document.value;
  if (auto it = root.find("entries"); it != root.end() && it->is_array()) {
    for (size_t i = 0; i < it->size(); ++i) {
      // A parsed object holds a key once, so a repeat can't be seen in the element itself; the
      // document is asked by JSON pointer, "/entries/3" for the fourth element.
      const bool repeated = load.document.has_duplicate_key("/entries/" + std::to_string(i));
      if (auto entry = parse_dictionary_entry((*it)[i], repeated))
        out.store.entries.push_back(std::move(*entry));
      else
        ++out.skipped;
    }
  }
  // A missing or unreadable revision counts as 0, so the next save writes 1. The entries already
  // read are kept.
  if (auto it = root.find("revision"); it != root.end()) out.store.revision = json_u32(*it).value_or(0);
  return out;
}

std::optional<DictionaryEntry> parse_dictionary_entry(const json& element, bool key_repeated) {
  RecordReader r(element,
                 {"id", "kind", "preferred", "aliases", "heard", "category", "language", "active", "deleted",
                  "revision", "createdAt", "updatedAt"},
                 key_repeated);
  DictionaryEntry e;
  e.id = r.text("id");
  e.kind = r.enumeration<EntryKind>("kind");
  e.preferred = r.text("preferred");
  e.aliases = r.text_list("aliases");
  e.heard = r.optional_text("heard");
  e.category = r.optional_text("category");
  e.language = r.enumeration<EntryLanguage>("language");
  e.active = r.boolean("active");
  e.deleted = r.boolean("deleted");
  e.revision = r.u32("revision");
  e.created_at = r.text("createdAt");
  e.updated_at = r.text("updatedAt");
  // One check covers the reads above; an entry with a bad field is dropped whole, not returned
  // half filled.
  if (!r.ok()) return std::nullopt;
  return e;
}

// Normalises first, so the checks and the limit apply to the text that is returned, not to the raw
// input. Control characters are reported before length. Length is counted in Unicode scalars, not
// bytes: 128 two-byte letters fit a limit of 128, and a text that normalises to nothing is
// refused.
IpcResult<std::string> validate_text_field(std::string_view text, std::string_view field_path, TextLimit limit) {
  std::string normalised = normalize_text(text);
  if (has_control_char(normalised)) return ipc_error_for_field("control characters are not allowed", field_path);
  const size_t n = count_scalars(normalised);
  if (n < 1 || n > limit.max_chars) return ipc_error_out_of_range(field_path, limit.text);
  return normalised;
}

// Stops at the first error, in the order preferred, aliases, heard, category. A member that
// doesn't suit the kind is refused rather than dropped, so the caller learns of it.
IpcResult<EntryCandidate> validate_dictionary_entry(const EntryCandidate& candidate, std::string_view prefix) {
  EntryCandidate out;
  out.kind = candidate.kind;
  out.language = candidate.language;

  auto preferred = validate_text_field(candidate.preferred, field(prefix, "preferred"), kEntryTextLimit);
  if (!preferred.ok()) return preferred.error();
  out.preferred = std::move(preferred.value());

  if (candidate.kind == EntryKind::Correction && !candidate.aliases.empty())
    return ipc_error_for_field("corrections have no aliases", field(prefix, "aliases"));
  if (candidate.kind == EntryKind::Word) {
    // The limit applies before repeats are dropped: 51 copies of one alias are refused.
    if (candidate.aliases.size() > kMaxAliases) return ipc_error_out_of_range(field(prefix, "aliases"), kAliasesLimitText);
    std::set<std::string> seen;
    for (const std::string& alias : candidate.aliases) {
      auto checked = validate_text_field(alias, field(prefix, "aliases"), kEntryTextLimit);
      if (!checked.ok()) return checked.error();
      // Repeats are found by folded form, but the first alias keeps its own normalised spelling.
      // The preferred text is not in the set, so an alias equal to it stays.
      if (seen.insert(fold_text(checked.value())).second) out.aliases.push_back(std::move(checked.value()));
    }
  }

  if (candidate.kind == EntryKind::Correction) {
    if (!candidate.heard) return ipc_error_for_field("a correction needs `heard`", field(prefix, "heard"));
    auto heard = validate_text_field(*candidate.heard, field(prefix, "heard"), kEntryTextLimit);
    if (!heard.ok()) return heard.error();
    out.heard = std::move(heard.value());
  } else if (candidate.heard) {
    // Presence alone is refused here, so even an empty `heard` fails for a word.
    return ipc_error_for_field("words have no `heard`", field(prefix, "heard"));
  }

  if (candidate.category) {
    // A category that normalises to nothing means no category; without this test the lower limit
    // of 1 would refuse it.
    if (!normalize_text(*candidate.category).empty()) {
      auto category = validate_text_field(*candidate.category, field(prefix, "category"), kCategoryLimit);
      if (!category.ok()) return category.error();
      out.category = std::move(category.value());
    }
  }
  return out;
}

EntryCandidate entry_matcher_input(const DictionaryEntry& entry) {
  // The values follow EntryCandidate's member order, where kind and language come last, unlike in
  // DictionaryEntry. Reordering either struct's members calls for a look at this line.
  return EntryCandidate{entry.preferred, entry.aliases, entry.heard, entry.category, entry.kind, entry.language};
}

std::string entry_primary_key(const EntryCandidate& candidate) {
  if (candidate.kind == EntryKind::Word) return fold_text(candidate.preferred);
  // A stored correction may lack `heard`, as parsing doesn't demand it by kind; its key is then
  // empty.
  return candidate.heard ? fold_text(*candidate.heard) : std::string();
}

// Being a set, it holds one form where an alias folds to the same text as the preferred spelling.
std::set<std::string> entry_secondary_key(const EntryCandidate& candidate) {
  std::set<std::string> forms;
  if (candidate.kind == EntryKind::Word) {
    forms.insert(fold_text(candidate.preferred));
    for (const std::string& alias : candidate.aliases) forms.insert(fold_text(alias));
  } else if (candidate.heard) {
    forms.insert(fold_text(*candidate.heard));
  }
  return forms;
}

// Two entries clash when kind and primary key match, or when their preferred texts differ but they
// share a spoken form. Take a correction of "teh" to "the": a word "tech" with alias "teh"
// clashes, because one spoken form would lead to two texts. A word "the" with alias "teh" doesn't,
// because the kinds differ and the preferred text is the same.
std::vector<std::string> entries_with_same_key(const EntryCandidate& candidate, std::optional<std::string_view> excluded_id,
                                               const std::vector<DictionaryEntry>& entries) {
  const std::string primary = entry_primary_key(candidate);
  const std::set<std::string> spoken = entry_secondary_key(candidate);
  const std::string preferred = normalize_text(candidate.preferred);
  std::vector<std::string> ids;
  for (const DictionaryEntry& entry : entries) {
    // An update passes its own id as excluded_id, or the entry would clash with itself. Inactive
    // entries are still compared; deleted ones are not.
    if (entry.deleted || (excluded_id && entry.id == *excluded_id)) continue;
    const EntryCandidate other = entry_matcher_input(entry);
    bool clash = other.kind == candidate.kind && entry_primary_key(other) == primary;
    // Preferred texts are compared normalised but not folded, unlike the keys.
    if (!clash && normalize_text(other.preferred) != preferred) {
      const std::set<std::string> other_spoken = entry_secondary_key(other);
      clash = std::any_of(other_spoken.begin(), other_spoken.end(),
                          [&](const std::string& form) { return spoken.count(form) != 0; });
    }
    if (clash) ids.push_back(entry.id);
  }
  return ids;
}

IpcError key_conflict_error(const std::vector<std::string>& ids) {
  ordered_json conflicts = ordered_json::array();
  // The inner braces form a pair that starts with a string, which the JSON library turns into an
  // object, not an array.
  for (const std::string& id : ids) conflicts.push_back(ordered_json{{"id", id}});
  ordered_json details = ordered_json::object();
  details["conflicts"] = std::move(conflicts);
  return IpcError{IpcErrorCode::Conflict, "an entry with the same key exists", std::move(details)};
}

ordered_json dictionary_entry_json(const DictionaryEntry& e) {
  ordered_json out = ordered_json::object();
  out["id"] = e.id;
  out["kind"] = enum_text(e.kind);
  out["preferred"] = e.preferred;
  out["aliases"] = e.aliases;
  // An absent optional is written as null, so the key stays in the record.
  out["heard"] = e.heard ? ordered_json(*e.heard) : ordered_json(nullptr);
  out["category"] = e.category ? ordered_json(*e.category) : ordered_json(nullptr);
  out["language"] = enum_text(e.language);
  out["active"] = e.active;
  out["deleted"] = e.deleted;
  out["revision"] = e.revision;
  out["createdAt"] = e.created_at;
  out["updatedAt"] = e.updated_at;
  return out;
}

void write_dictionary_entry(const DictionaryEntry& entry, std::string& sink) {
  // By default dump throws on invalid UTF-8; the replace handler puts U+FFFD there instead.
  sink += dictionary_entry_json(entry).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<IpcError> save_dictionary(DictionaryStore& store, std::vector<DictionaryEntry> entries,
                                        const StoreContext& ctx) {
  // The guard comes first: if it fails, this function has written nothing and the store keeps its
  // list and revision.
  if (IoResult guarded = store.guard.before_save(ctx); !guarded.ok()) return ipc_error_storage(guarded.failure());
  const uint32_t revision = store.revision + 1;  // wraps to 0 after 4294967295
  ordered_json file = ordered_json::object();
  file["schemaVersion"] = 1;
  file["revision"] = revision;
  ordered_json list = ordered_json::array();
  for (const DictionaryEntry& e : entries) list.push_back(dictionary_entry_json(e));
  file["entries"] = std::move(list);
  if (IoResult written = write_json_atomically(store.path, file); !written.ok())
    return ipc_error_storage(written.failure());
  // Memory follows the disk: revision and entries change after a successful write, so a failed one
  // leaves both as they were and a retry uses the same revision number.
  store.revision = revision;
  store.entries = std::move(entries);
  return std::nullopt;
}

}  // namespace quillora::store
