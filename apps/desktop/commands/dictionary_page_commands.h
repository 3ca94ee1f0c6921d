#pragma once
// The Dictionary page's list, counters, bulk changes and dictionary test.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "store/dictionary_store.h"

namespace quillora::commands {

// {"items", "nextCursor": null, "total"}: every matching entry, sorted.
ipc::Answer dictionary_list(app::App& app, store::EntryKind kind, ipc::DictionaryStatusFilter state,
                            store::DictionarySort sort, const std::optional<std::string>& query);
// {"words", "corrections", "review", "deleted"}.
ipc::Answer dictionary_counts(app::App& app);
// {"affected", "conflicts": [{"id"}...]}.
ipc::Answer dictionary_bulk(app::App& app, const std::vector<std::string>& ids, ipc::DictionaryBulkOp op);
// {"output", "matches": [{"start", "end", "entryId", "kind"}...]}.
ipc::Answer dictionary_test(app::App& app, const std::string& text);

void register_dictionary_page_commands(ipc::CommandDispatch& dispatch, app::App& app);

}  // namespace quillora::commands
