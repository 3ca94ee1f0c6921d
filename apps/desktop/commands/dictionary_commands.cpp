/*
 * Reads dictionary records from JSON, applies creates and updates to the store, and filters
 * entries for lists. The readers give either a value or a Refusal with the reason, and they run
 * twice: once as record checks and again in the command bodies. Create and update then work inside
 * one access to the dictionary store, where they validate, look for key clashes and save a changed
 * copy of the whole list. Requests that would change nothing are answered from the stored entry
 * without a save.
 */
#include "commands/dictionary_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "dictionary/folding.h"
#include "ipc/command_arguments.h"
#include "pipeline/take_status.h"
#include "runtime/time_format.h"

namespace quillora::commands {

using store::IpcErrorCode;

namespace {

// The position of a text in these tables is cast to the enum value, so their order has to follow
// the enums.
constexpr auto& kLanguageTexts = store::EnumTexts<store::EntryLanguage>::texts;
constexpr auto& kKindTexts = store::EnumTexts<store::EntryKind>::texts;

// For the key "x" and the fields id and kind the text is: unknown field `x`, expected one of `id`,
// `kind`.
Refusal unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  std::string out = "unknown field `" + std::string(key) + "`, expected one of ";
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ", ";
    out += "`" + std::string(f) + "`";
    first = false;
  }
  return {out};
}

Refusal missing_field(std::string_view key) { return {"missing field `" + std::string(key) + "`"}; }

Refusal type_refusal(const nlohmann::json& v, std::string_view expected) {
  return {ipc::invalid_type_message(v, expected)};
}

Reading<std::string> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return type_refusal(v, "a string");
  return v.get<std::string>();
}

// Null is accepted and read as an empty optional; other values that are not strings are refused.
Reading<std::optional<std::string>> read_optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return type_refusal(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

// One item that is not a string refuses the whole list, and the reason describes that item rather
// than the list. An empty array is fine.
Reading<std::vector<std::string>> read_texts(const nlohmann::json& v) {
  if (!v.is_array()) return type_refusal(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) return type_refusal(item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Hands a good value to set and gives nothing back; a refusal is returned and set is not called.
// Callers return at once on a result, so the first bad field decides the reason.
template <class T, class Set>
std::optional<Refusal> take(Reading<T> r, Set set) {
  if (auto* refusal = std::get_if<Refusal>(&r)) return std::move(*refusal);
  set(std::move(std::get<T>(r)));
  return std::nullopt;
}

// The cast matters: isxdigit is undefined for negative values, which a plain char holds for
// non-ASCII bytes where char is signed.
bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Compares only what the user enters. Id, active flag, revision and timestamps are left out, so
// callers that care about them test them separately.
bool same_content(const store::DictionaryEntry& e, const store::EntryCandidate& c) {
  return e.kind == c.kind && e.preferred == c.preferred && e.aliases == c.aliases && e.heard == c.heard &&
         e.category == c.category && e.language == c.language;
}

std::string entry_answer(const store::DictionaryEntry& e) {
  std::string out;
  store::write_dictionary_entry(e, out);
  return out;
}

}  // namespace

// Accepts a language as plain text or as an object with that text as its single key and null as
// the value, so "x" and {"x": null} read alike. The name must match a table text exactly,
// including case.
Reading<store::EntryLanguage> entry_language_from_value(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    // Tested before begin() is read, which an empty object could not provide.
    if (value.size() != 1) return type_refusal(value, "map with a single key");
    name = value.begin().key();
    if (!value.begin().value().is_null()) return type_refusal(value.begin().value(), "unit");
  } else {
    return type_refusal(value, "string or map");
  }
  for (size_t i = 0; i < kLanguageTexts.size(); ++i)
    if (kLanguageTexts[i] == name) return static_cast<store::EntryLanguage>(i);
  return Refusal{ipc::unknown_variant_message(name, kLanguageTexts)};
}

// Refuses in a fixed order: wrong shape, then an unknown key, then a missing one, then the values
// one by one. A record with both an unknown key and a bad value therefore reports the key. Text
// rules are not applied here; dictionary_create leaves them to validate_dictionary_entry.
Reading<DictionaryEntryInput> read_entry_input(const nlohmann::json& value) {
  if (!value.is_object()) return type_refusal(value, "struct DictionaryEntryInput");
  static constexpr std::array<std::string_view, 7> kFields = {"id",    "kind",     "preferred", "aliases",
                                                              "heard", "category", "language"};
  for (auto it = value.begin(); it != value.end(); ++it)
    if (std::find(kFields.begin(), kFields.end(), it.key()) == kFields.end()) return unknown_field(it.key(), kFields);
  // The fields heard and category are not in this list, so a record may leave them out. The value
  // reads below rely on this check, because operator[] on a const JSON object must not be given an
  // absent key.
  for (std::string_view required : {"id", "kind", "preferred", "aliases", "language"})
    if (!value.contains(std::string(required))) return missing_field(required);

  DictionaryEntryInput in;
  store::EntryCandidate& c = in.candidate;
  if (auto e = take(read_text(value["id"]), [&](std::string v) { in.id = std::move(v); })) return *e;
  {
    ipc::ChoiceRead kind = ipc::read_choice(value["kind"], kKindTexts);
    if (auto* reason = std::get_if<std::string>(&kind)) return Refusal{std::move(*reason)};
    c.kind = static_cast<store::EntryKind>(std::get<uint8_t>(kind));
  }
  if (auto e = take(read_text(value["preferred"]), [&](std::string v) { c.preferred = std::move(v); })) return *e;
  if (auto e = take(read_texts(value["aliases"]), [&](auto v) { c.aliases = std::move(v); })) return *e;
  if (value.contains("heard"))
    if (auto e = take(read_optional_text(value["heard"]), [&](auto v) { c.heard = std::move(v); })) return *e;
  if (value.contains("category"))
    if (auto e = take(read_optional_text(value["category"]), [&](auto v) { c.category = std::move(v); })) return *e;
  if (auto e = take(entry_language_from_value(value["language"]), [&](auto v) { c.language = v; })) return *e;
  return in;
}

// No field is required: a key that is absent leaves its member unset, and {} is a valid patch that
// changes nothing. The keys id and kind are refused as unknown, so an update cannot alter them.
Reading<DictionaryPatch> read_dictionary_patch(const nlohmann::json& value) {
  if (!value.is_object()) return type_refusal(value, "struct DictionaryPatch");
  static constexpr std::array<std::string_view, 6> kFields = {"preferred", "aliases",  "heard",
                                                              "category",  "language", "active"};
  for (auto it = value.begin(); it != value.end(); ++it)
    if (std::find(kFields.begin(), kFields.end(), it.key()) == kFields.end()) return unknown_field(it.key(), kFields);
  DictionaryPatch p;
  if (value.contains("preferred"))
    if (auto e = take(read_text(value["preferred"]), [&](std::string v) { p.preferred = std::move(v); })) return *e;
  if (value.contains("aliases"))
    if (auto e = take(read_texts(value["aliases"]), [&](auto v) { p.aliases = std::move(v); })) return *e;
  if (value.contains("heard"))
    if (auto e = take(read_optional_text(value["heard"]), [&](auto v) { p.heard = std::move(v); })) return *e;
  if (value.contains("category"))
    if (auto e = take(read_optional_text(value["category"]), [&](auto v) { p.category = std::move(v); })) return *e;
  if (value.contains("language"))
    if (auto e = take(entry_language_from_value(value["language"]), [&](auto v) { p.language = v; })) return *e;
  if (value.contains("active")) {
    if (!value["active"].is_boolean()) return type_refusal(value["active"], "a boolean");
    p.active = value["active"].get<bool>();
  }
  return p;
}

// Takes 36 characters with dashes, 32 digits without, the dashed form in braces, or either
// unbraced form after "urn:uuid:". Upper and lower case digits both pass. The text is only judged,
// not rewritten into one form.
bool is_uuid_v4_text(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Refuses both a dash in the wrong place and another character where a dash belongs.
      if (dash != (text[i] == '-')) return false;
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return false;
  }
  if (!std::all_of(digits.begin(), digits.end(), hex)) return false;
  // Both accepted lengths leave 32 digits, so the index is in range. In the dashed form this is
  // character 14: for "123e4567-e89b-42d3-a456-426614174000" it is the 4 that opens the third
  // group.
  return digits[12] == '4';  // the high nibble of byte 6
}

// Safe to repeat with the same id and content, since the caller chooses the id: a second call
// answers the entry stored by the first. The steps run from id to content to duplicates to key
// clashes, and nothing is saved until all have passed.
ipc::Answer dictionary_create(app::App& app, const DictionaryEntryInput& input) {
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();
  const store::StoreContext ctx = pipeline::store_context(app);
  return state->dictionary.with([&](store::DictionaryStore& store) -> ipc::Answer {
    const std::string now = ql::rt::rfc3339_utc_millis(app.clock().now_unix_ms());
    if (!is_uuid_v4_text(input.id)) {
      store::IpcError e = store::ipc_error(IpcErrorCode::InvalidArgument, "expected a UUID v4");
      e.details = {{"field", "entry.id"}};
      return e;
    }
    store::IpcResult<store::EntryCandidate> valid = store::validate_dictionary_entry(input.candidate, "entry");
    if (!valid.ok()) return valid.error();
    // From here on the validated candidate is used instead of the raw input, for the comparison as
    // well as for the new entry.
    const store::EntryCandidate& c = valid.value();
    // Deleted entries are not skipped, so their ids stay taken. This loop has to run before the
    // clash search, or a repeated create could be treated as a new entry.
    for (const store::DictionaryEntry& e : store.entries) {
      if (e.id != input.id) continue;
      if (same_content(e, c)) return entry_answer(e);  // a repeated create
      return store::ipc_error(IpcErrorCode::Conflict, "the id is already used by another entry");
    }
    if (auto clash = store::entries_with_same_key(c, input.id, store.entries); !clash.empty())
      return store::key_conflict_error(clash);
    // Members not assigned here, such as revision and active, keep the defaults of
    // DictionaryEntry.
    store::DictionaryEntry entry;
    entry.id = input.id;
    entry.kind = c.kind;
    entry.preferred = c.preferred;
    entry.aliases = c.aliases;
    entry.heard = c.heard;
    entry.category = c.category;
    entry.language = c.language;
    entry.created_at = entry.updated_at = now;
    // The entry is added to a copy, and save_dictionary gets the complete new list. A failed save
    // returns its error instead of the entry.
    std::vector<store::DictionaryEntry> next = store.entries;
    next.push_back(entry);
    if (auto failed = store::save_dictionary(store, std::move(next), ctx)) return std::move(*failed);
    return entry_answer(entry);
  });
}

// Lays the patch over the stored entry and validates the merged result, so rules that span several
// fields see the final values. Both timestamp and revision move only when something really
// changes.
ipc::Answer dictionary_update(app::App& app, std::string_view id, const DictionaryPatch& patch,
                              uint32_t expected_revision) {
  auto state = app.state();
  if (!state) return store::ipc_error_not_ready();
  const store::StoreContext ctx = pipeline::store_context(app);
  return state->dictionary.with([&](store::DictionaryStore& store) -> ipc::Answer {
    const std::string now = ql::rt::rfc3339_utc_millis(app.clock().now_unix_ms());
    // A deleted entry is treated as not found, so it cannot be edited or made active again through
    // this command.
    auto it = std::find_if(store.entries.begin(), store.entries.end(),
                           [&](const store::DictionaryEntry& e) { return e.id == id && !e.deleted; });
    if (it == store.entries.end()) return store::ipc_error(IpcErrorCode::NotFound, "no live entry with this id");
    // Guards against overwriting someone else's change. If the caller read revision 3 and the
    // entry is now at 4, the update is refused and the details carry 4.
    if (it->revision != expected_revision) {
      store::IpcError e = store::ipc_error(IpcErrorCode::Conflict, "entry revision mismatch");
      e.details = {{"revision", it->revision}};
      return e;
    }
    store::EntryCandidate candidate = store::entry_matcher_input(*it);
    if (patch.preferred) candidate.preferred = *patch.preferred;
    if (patch.aliases) candidate.aliases = *patch.aliases;
    if (patch.heard) candidate.heard = *patch.heard;
    if (patch.category) candidate.category = *patch.category;
    if (patch.language) candidate.language = *patch.language;
    const bool active = patch.active.value_or(it->active);
    store::IpcResult<store::EntryCandidate> valid = store::validate_dictionary_entry(candidate, "patch");
    if (!valid.ok()) return valid.error();
    const store::EntryCandidate& c = valid.value();
    // The active flag is compared on its own because same_content ignores it. A patch that sets
    // the present values again answers the entry with its old revision and saves nothing.
    if (same_content(*it, c) && active == it->active) return entry_answer(*it);
    if (auto clash = store::entries_with_same_key(c, id, store.entries); !clash.empty())
      return store::key_conflict_error(clash);
    // Starting from a copy keeps the id, kind and creation time, none of which the patch can
    // carry.
    store::DictionaryEntry updated = *it;
    updated.preferred = c.preferred;
    updated.aliases = c.aliases;
    updated.heard = c.heard;
    updated.category = c.category;
    updated.language = c.language;
    updated.active = active;
    // Equal to the stored revision plus one, as the two were compared above: 3 becomes 4.
    updated.revision = expected_revision + 1;
    updated.updated_at = now;
    std::vector<store::DictionaryEntry> next = store.entries;
    // The copy has the same order as store.entries, so the iterator's offset finds the same entry
    // in it.
    next[static_cast<size_t>(it - store.entries.begin())] = updated;
    if (auto failed = store::save_dictionary(store, std::move(next), ctx)) return std::move(*failed);
    return entry_answer(updated);
  });
}

// Gives copies in stored order. An entry must match the kind, the status and, when there is one,
// the query; without a query the text is not looked at.
std::vector<store::DictionaryEntry> dictionary_list_filter(const std::vector<store::DictionaryEntry>& entries,
                                                           store::EntryKind kind, ipc::DictionaryStatusFilter status,
                                                           const std::optional<std::string>& folded_query) {
  std::vector<store::DictionaryEntry> out;
  for (const store::DictionaryEntry& e : entries) {
    if (e.kind != kind) continue;
    bool pass = false;
    // Deletion outranks the active flag: a deleted entry shows under Deleted alone, whatever its
    // flag says.
    switch (status) {
      case ipc::DictionaryStatusFilter::Active: pass = !e.deleted && e.active; break;
      case ipc::DictionaryStatusFilter::Inactive: pass = !e.deleted && !e.active; break;
      case ipc::DictionaryStatusFilter::All: pass = !e.deleted; break;
      case ipc::DictionaryStatusFilter::Deleted: pass = e.deleted; break;
    }
    if (!pass) continue;
    // The query must come in already folded, as the parameter's name says. One matching text is
    // enough, and the search stops there: preferred, then aliases, then heard and category when
    // they are set.
    if (folded_query) {
      const std::string& q = *folded_query;
      bool hit = dictionary::fold_for_filter(q, e.preferred);
      for (size_t i = 0; !hit && i < e.aliases.size(); ++i) hit = dictionary::fold_for_filter(q, e.aliases[i]);
      if (!hit && e.heard) hit = dictionary::fold_for_filter(q, *e.heard);
      if (!hit && e.category) hit = dictionary::fold_for_filter(q, *e.category);
      if (!hit) continue;
    }
    out.push_back(e);
  }
  return out;
}

namespace {

// Keeps just the reason and drops the record, which is why the command bodies have to read the
// same JSON again.
template <class T>
std::optional<std::string> refusal_of(const Reading<T>& reading) {
  if (const auto* r = std::get_if<Refusal>(&reading)) return r->reason;
  return std::nullopt;
}

}  // namespace

void register_dictionary_commands(ipc::CommandDispatch& dispatch, app::App& app) {
  // The records are read with the other arguments, so a refused one is the
  // command layer's argument error, answered before the window gate.
  dispatch.set_record_check("dictionary_create", "entry",
                            [](const nlohmann::json& v) { return refusal_of(read_entry_input(v)); });
  dispatch.set_record_check("dictionary_update", "patch",
                            [](const nlohmann::json& v) { return refusal_of(read_dictionary_patch(v)); });
  // Checked already; a refusal here would be the layer's fault.
  auto refused = [](const ipc::CommandContext& c, std::string_view key, const std::string& reason) {
    // Uses the same argument_error wording but the Internal code, since the record check should
    // have caught the problem earlier.
    return ipc::Answer(store::ipc_error(IpcErrorCode::Internal, ipc::argument_error(key, c.command.name, reason)));
  };
  dispatch.set_body("dictionary_create", [&app, refused](const ipc::CommandContext& c) -> ipc::BodyStep {
    Reading<DictionaryEntryInput> input = read_entry_input(c.args.value("entry"));
    if (auto* r = std::get_if<Refusal>(&input)) return refused(c, "entry", r->reason);
    return dictionary_create(app, std::get<DictionaryEntryInput>(input));
  });
  dispatch.set_body("dictionary_update", [&app, refused](const ipc::CommandContext& c) -> ipc::BodyStep {
    Reading<DictionaryPatch> patch = read_dictionary_patch(c.args.value("patch"));
    if (auto* r = std::get_if<Refusal>(&patch)) return refused(c, "patch", r->reason);
    return dictionary_update(app, c.args.text("id"), std::get<DictionaryPatch>(patch), c.args.u32("expectedRevision"));
  });
}

}  // namespace quillora::commands
