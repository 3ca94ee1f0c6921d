/*
 * Pairs each fixed key with the shared writer of its value, so a member here and the matching
 * event keep one format.
 */
#include "commands/member_writers.h"

#include <string_view>

#include "ipc/event_writers.h"

namespace quillora::commands {

void write_bootstrap_bindings(ipc::JsonWriter& out, const ipc::BindingsSnapshot& snapshot) {
  out.key("bindings");
  ipc::write_bindings_snapshot(snapshot, out);
}

void write_bootstrap_account(ipc::JsonWriter& out, const ipc::AccountStatus& status) {
  out.key("account");
  ipc::write_account_status(status, out);
}

void write_bootstrap_engines(ipc::JsonWriter& out, const ipc::EnginesState& engines) {
  out.key("engines");
  ipc::write_engines_state(engines, out);
}

void write_pretty_float_field(ipc::JsonWriter& out, char key, double value) {
  // The view points at the parameter itself, without a terminator, and ends with this call.
  out.key(std::string_view(&key, 1)).double_number(value);
}

}  // namespace quillora::commands
