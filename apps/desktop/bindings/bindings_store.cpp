/*
 * Changes the bindings record by building a copy, writing that copy to disk and adopting it last,
 * so a refused check or a failed write leaves memory as it was. Readers get copies taken under
 * mu_. The answer of check can be out of date by the time set_binding runs, so set_binding checks
 * again under the lock it keeps until the write is done.
 */
#include "bindings/bindings_store.h"

#include "store/json_file.h"

namespace quillora::bindings {

BindingsStore::BindingsStore(BindingsLoad load) : bindings_(std::move(load.bindings)), guard_(std::move(load.guard)) {}

Bindings BindingsStore::copy() const {
  std::lock_guard lock(mu_);
  return bindings_;
}

SlotsCopy BindingsStore::slots_copy() const {
  std::lock_guard lock(mu_);
  return SlotsCopy{bindings_.slots, bindings_.mouse_extra_modifiers};
}

store::IpcResult<std::vector<BindingWarning>> BindingsStore::check(BindingAction action,
                                                                  const ParsedBinding& input) const {
  return check_binding(slots_copy(), action, input);
}

store::IpcResult<Bindings> BindingsStore::set_binding(BindingAction action, const std::optional<std::string>& input,
                                                      bool accept_warnings, const store::StoreContext& ctx) {
  if (action_name(action).empty()) return store::ipc_error_for_field("unknown binding action", "action");
  std::optional<ParsedBinding> parsed;
  if (input) {
    auto p = parse_binding_input(*input);
    if (!p.ok()) return p.error();
    parsed = std::move(p.value());
  }

  std::lock_guard lock(mu_);
  Bindings next = bindings_;
  if (parsed) {
    // The SlotsCopy is built by hand because slots_copy() would lock mu_ a second time, and
    // std::mutex is not recursive.
    auto warnings = check_binding(SlotsCopy{bindings_.slots, bindings_.mouse_extra_modifiers}, action, *parsed);
    if (!warnings.ok()) return warnings.error();
    if (warnings_refuse(warnings.value(), accept_warnings)) return binding_conflict_error(warnings.value());
    next.slot(action) = format_combo_text(*parsed);
  } else {
    next.slot(action).reset();
  }
  // Binding a slot to what it holds already writes nothing and keeps the revision.
  if (next.slots == bindings_.slots) return next;
  next.revision = bindings_.revision + 1;  // wraps after 4294967295

  // The guard has to pass before the file is replaced. A failure here or in the write returns with
  // bindings_ and its revision untouched.
  if (store::IoResult guarded = guard_.before_save(ctx); !guarded.ok()) return store::ipc_error_storage(guarded.failure());
  if (store::IoResult written = store::write_json_atomically(next.path, bindings_file_json(next)); !written.ok()) {
    return store::ipc_error_storage(written.failure());
  }
  bindings_ = next;
  return next;
}

}  // namespace quillora::bindings
