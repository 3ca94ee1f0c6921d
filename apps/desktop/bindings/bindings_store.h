#pragma once
// The bindings store: the bindings record behind its own lock. A change is
// checked against the other slots and written under that one lock, so two
// changes that race cannot both store the same input.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bindings/binding_checks.h"
#include "bindings/bindings_file.h"
#include "store/ipc_error.h"
#include "store/store_context.h"

namespace quillora::bindings {

class BindingsStore {
 public:
  explicit BindingsStore(BindingsLoad load);

  // Copies of the record, taken under the lock.
  Bindings copy() const;
  SlotsCopy slots_copy() const;

  // check_binding against the slots as they are now.
  store::IpcResult<std::vector<BindingWarning>> check(BindingAction action, const ParsedBinding& input) const;

  // bindings_set's store step: a text is parsed, checked and refused on a
  // conflict; none clears the slot unchecked. The slot takes the canonical
  // text, the revision rises by one and bindings.json is written; only then is
  // the new record adopted. When the four texts stay as they are, nothing is
  // written and the revision stays. Returns the stored record.
  store::IpcResult<Bindings> set_binding(BindingAction action, const std::optional<std::string>& input,
                                         bool accept_warnings, const store::StoreContext& ctx);

 private:
  mutable std::mutex mu_;
  Bindings bindings_;
  store::SaveGuard guard_;
};

}  // namespace quillora::bindings
