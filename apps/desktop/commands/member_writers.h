#pragma once
// Members that several answers and files share. Each appends one member to
// the object being written: the separator unless it is the object's first
// member, the key, then the value as its own writer writes it.

#include "ipc/event_records.h"
#include "ipc/json_writer.h"

namespace quillora::commands {

// "bindings": the snapshot as "bindings-changed" carries it.
void write_bootstrap_bindings(ipc::JsonWriter& out, const ipc::BindingsSnapshot& snapshot);
// "account": the account status as "account-changed" carries it.
void write_bootstrap_account(ipc::JsonWriter& out, const ipc::AccountStatus& status);
// "engines": the engines view as "engines-changed" carries it.
void write_bootstrap_engines(ipc::JsonWriter& out, const ipc::EnginesState& engines);

// A one-character key with a 64-bit float (the "x" and "y" of a saved widget
// position), for a pretty writer: the shortest text that reads back as the
// same value, null for an infinite or NaN value.
void write_pretty_float_field(ipc::JsonWriter& out, char key, double value);

}  // namespace quillora::commands
