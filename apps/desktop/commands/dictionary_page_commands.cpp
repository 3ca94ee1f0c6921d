/*
 * Serves the page from the dictionary store held in the app state. A command with limits refuses
 * bad arguments first, then asks for the app state and answers not-ready without one, and only
 * then enters dictionary.with. The list copies matching entries out there and writes its JSON
 * afterwards, while the bulk command edits a copy of the entries and saves it before leaving the
 * callback. Registration unpacks the arguments and passes them to these functions.
 */
#include "commands/dictionary_page_commands.h"

#include "commands/dictionary_commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include "dictionary/apply_dictionary.h"
#include "dictionary/folding.h"
#include "pipeline/take_status.h"
#include "runtime/time_format.h"

namespace quillora::commands {

using store::IpcErrorCode;

namespace {

// Limits count bytes, not characters: 512 bytes hold only 256 two-byte letters.
constexpr size_t kMaxQueryBytes = 512;
constexpr size_t kMaxTestBytes = 16000;
constexpr size_t kMaxBulkIds = 1000;

// Builds a sort key one code point at a time; the key never reaches the answer.
std::string lower_text(std::string_view text) {
  std::string out;
  for (char32_t c : dictionary::decode_utf8(text)) dictionary::append_lower_char(out, c);
  return out;
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t clamp_u32(size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

void sort_entries(std::vector<store::DictionaryEntry>& items, store::DictionarySort sort) {
  if (sort == store::DictionarySort::Alpha) {
    struct Keyed {
      std::string key;
      store::DictionaryEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(items.size());
    // A braced list is evaluated left to right, so the key is built from preferred before the
    // entry is moved away.
    for (auto& e : items) keyed.push_back({lower_text(e.preferred), std::move(e)});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
      // Compares bytes, so a key starting with a non-ASCII letter comes after "z". Equal keys fall
      // back to the id, which keeps the order the same from call to call.
      if (a.key != b.key) return a.key < b.key;
      return a.entry.id < b.entry.id;
    });
    items.clear();
    for (auto& k : keyed) items.push_back(std::move(k.entry));
    return;
  }
  // Any order other than Alpha and Updated sorts by creation time.
  const bool by_updated = sort == store::DictionarySort::Updated;
  std::stable_sort(items.begin(), items.end(), [by_updated](const auto& a, const auto& b) {
    const std::string& ta = by_updated ? a.updated_at : a.created_at;
    const std::string& tb = by_updated ? b.updated_at : b.created_at;
    // Newest first. Comparing as text matches time order as long as the stamps share one
    // fixed-width UTC format, such as the one dictionary_bulk writes.
    if (ta != tb) return ta > tb;
    return a.id < b.id;
  });
}

}  // namespace

ipc::Answer dictionary_list(app::App& app, store::EntryKind kind, ipc::DictionaryStatusFilter state,
                            store::DictionarySort sort, const std::optional<std::string>& query) {
  // Measured on the raw query, before folding: 512 bytes pass, 513 are refused.
  if (query && (query->size() > kMaxQueryBytes || query->find('\0') != std::string::npos))
    return store::ipc_error_out_of_range("query", "0..=512 bytes, no NUL");
  auto app_state = app.state();
  if (!app_state) return store::ipc_error_not_ready();
  std::optional<std::string> folded;
  if (query) {
    // A query that folds to nothing is treated like no query, so the filter gets an empty optional
    // and not an empty text.
    std::string f = dictionary::fold_to_string(*query);
    if (!f.empty()) folded = std::move(f);
  }
  std::vector<store::DictionaryEntry> items = app_state->dictionary.with([&](const store::DictionaryStore& d) {
    std::vector<store::DictionaryEntry> out = dictionary_list_filter(d.entries, kind, state, folded);
    sort_entries(out, sort);
    return out;
  });
  std::string out = "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    store::write_dictionary_entry(items[i], out);
  }
  // There is no paging: total is the length of the list just written, and nextCursor is null.
  out += "],\"nextCursor\":null,\"total\":" + std::to_string(clamp_u32(items.size())) + "}";
  return out;
}

ipc::Answer dictionary_counts(app::App& app) {
  auto app_state = app.state();
  if (!app_state) return store::ipc_error_not_ready();
  uint64_t words = 0, corrections = 0, deleted = 0;
  app_state->dictionary.with([&](const store::DictionaryStore& d) {
    for (const auto& e : d.entries) {
      // Deleted is tested first, so a deleted correction counts once, under deleted. Two live
      // words, one live correction and one deleted correction give words 2, corrections 1, deleted
      // 1.
      if (e.deleted)
        ++deleted;
      else if (e.kind == store::EntryKind::Correction)
        ++corrections;
      else
        ++words;
    }
  });
  // ordered_json keeps the keys in the order written here; plain json would sort them by name.
  nlohmann::ordered_json j = {{"words", clamp_u32(words)},
                              {"corrections", clamp_u32(corrections)},
                              {"review", 0},
                              {"deleted", clamp_u32(deleted)}};
  return j.dump();
}

ipc::Answer dictionary_bulk(app::App& app, const std::vector<std::string>& ids, ipc::DictionaryBulkOp op) {
  // Duplicates show as a size difference: "a", "b", "a" is three ids but two unique ones, so the
  // whole request is refused. The set holds views into ids and copies no text.
  const std::set<std::string_view> unique(ids.begin(), ids.end());
  if (ids.empty() || ids.size() > kMaxBulkIds || unique.size() != ids.size())
    return store::ipc_error_out_of_range("ids", "1..=1000 unique items");
  auto app_state = app.state();
  if (!app_state) return store::ipc_error_not_ready();
  const store::StoreContext ctx = pipeline::store_context(app);
  return app_state->dictionary.with([&](store::DictionaryStore& d) -> ipc::Answer {
    // One stamp serves the whole batch, so entries changed together tie on updated_at and then
    // sort by id.
    const std::string now = ql::rt::rfc3339_utc_millis(app.clock().now_unix_ms());
    // Changes go to this copy; d.entries is not touched here, and save_dictionary receives the
    // finished list in one piece.
    std::vector<store::DictionaryEntry> work = d.entries;
    uint32_t affected = 0;
    nlohmann::json conflicts = nlohmann::json::array();
    // Purge does not use this, since its entry is gone and has no revision left to raise; it only
    // counts.
    auto apply = [&](store::DictionaryEntry& e) {
      ++e.revision;
      e.updated_at = now;
      ++affected;
    };
    for (const std::string& id : ids) {
      // Searched again for each id because a purge erases from work and invalidates earlier
      // iterators. An unknown id is skipped without an error and is not counted.
      auto it = std::find_if(work.begin(), work.end(), [&](const auto& e) { return e.id == id; });
      if (it == work.end()) continue;
      store::DictionaryEntry& e = *it;
      switch (op) {
        case ipc::DictionaryBulkOp::Activate:
        case ipc::DictionaryBulkOp::Deactivate: {
          const bool want = op == ipc::DictionaryBulkOp::Activate;
          // An entry already in the wanted state keeps its revision and stamp, so repeating a
          // request gives affected 0.
          if (e.deleted || e.active == want) break;
          e.active = want;
          apply(e);
          break;
        }
        case ipc::DictionaryBulkOp::Delete:
          if (e.deleted) break;
          e.deleted = true;
          apply(e);
          break;
        case ipc::DictionaryBulkOp::Restore: {
          if (!e.deleted) break;
          // Checked against work and not d.entries, so the test sees what earlier ids of this
          // batch changed. A clash leaves the entry deleted and reports its id, and the remaining
          // ids still run.
          if (store::entries_with_same_key(store::entry_matcher_input(e), e.id, work).empty()) {
            e.deleted = false;
            apply(e);
          } else {
            conflicts.push_back({{"id", id}});
          }
          break;
        }
        case ipc::DictionaryBulkOp::Purge:
          // Only an entry already marked deleted can be purged; a live one is passed over.
          if (!e.deleted) break;
          work.erase(it);
          ++affected;
          break;
      }
    }
    // Nothing changed means nothing is written, though conflicts may still be listed in the
    // answer.
    if (affected > 0)
      if (auto failed = store::save_dictionary(d, std::move(work), ctx)) return std::move(*failed);
    nlohmann::ordered_json j = {{"affected", affected}, {"conflicts", std::move(conflicts)}};
    return j.dump();
  });
}

ipc::Answer dictionary_test(app::App& app, const std::string& text) {
  if (text.size() > kMaxTestBytes) return store::ipc_error_out_of_range("text", "0..=16000 bytes");
  auto app_state = app.state();
  if (!app_state) return store::ipc_error_not_ready();
  // Without loaded settings the defaults stand; with automatic language choice, only the language
  // is left at its default.
  dictionary::DictionaryOptions options;
  if (app_state->settings) {
    const store::Settings s = app_state->settings->settings();
    if (!s.voice.language.is_auto()) options.language = std::string(s.voice.language.code());
    options.tech_terms = s.voice.tech_terms;
  }
  dictionary::DictionaryTextResult result = app_state->dictionary.with([&](const store::DictionaryStore& d) {
    return dictionary::apply_dictionary_to_text(d.entries, text, options);
  });
  nlohmann::ordered_json matches = nlohmann::ordered_json::array();
  for (const auto& m : result.matches)
    matches.push_back({{"start", m.start},
                       {"end", m.end},
                       {"entryId", m.entry_id},
                       {"kind", m.kind == 0 ? "word" : "correction"}});
  nlohmann::ordered_json j = {{"output", result.text}, {"matches", std::move(matches)}};
  // Invalid UTF-8 in the output becomes the replacement character; the default handler would throw
  // instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The handlers keep a reference to app, so app must outlive the dispatch. Each one answers
// directly in its body, with no blocking part.
void register_dictionary_page_commands(ipc::CommandDispatch& dispatch, app::App& app) {
  dispatch.set_body("dictionary_list", [&app](const ipc::CommandContext& c) -> ipc::BodyStep {
    return dictionary_list(app, c.args.choice_as<store::EntryKind>("kind"),
                           c.args.choice_as<ipc::DictionaryStatusFilter>("state"),
                           c.args.choice_as<store::DictionarySort>("sort"), c.args.optional_text("query"));
  });
  dispatch.set_body("dictionary_counts",
                    [&app](const ipc::CommandContext&) -> ipc::BodyStep { return dictionary_counts(app); });
  dispatch.set_body("dictionary_bulk", [&app](const ipc::CommandContext& c) -> ipc::BodyStep {
    return dictionary_bulk(app, c.args.text_list("ids"), c.args.choice_as<ipc::DictionaryBulkOp>("op"));
  });
  dispatch.set_body("dictionary_test", [&app](const ipc::CommandContext& c) -> ipc::BodyStep {
    return dictionary_test(app, c.args.text("text"));
  });
}

}  // namespace quillora::commands
