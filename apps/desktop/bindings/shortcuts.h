#pragma once
// The bindings as the pages see them and the operations that reach beyond the
// bindings store: the snapshot, pausing all shortcuts, the hook configuration
// sent to the engine, and the whole bindings_set step. What they reach (the
// runtime state, the engine's hook, the tray entry, the page events) is behind
// the narrow interfaces below so the program wires the real ones at start-up.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/binding_checks.h"
#include "bindings/bindings_store.h"
#include "ipc/event_records.h"
#include "records/engine_records.h"
#include "records/hook_status.h"
#include "store/ipc_error.h"
#include "store/store_context.h"

namespace quillora::bindings {

// The input hook's health as the engine reports it.
using HookStatus = ql::engine::HookStatus;

// The engine's input hook, as far as the bindings need it.
class HookAccess {
 public:
  virtual ~HookAccess() = default;
  // hook::status_snapshot; none when the input hook is not running.
  virtual std::optional<HookStatus> status_snapshot() const = 0;
  // engine::send_hook_command with SetBindings; dropped when there is no hook. Never waits.
  virtual void send_hook_config(const ql::engine::HookConfig& config) = 0;
};

// What the bindings read and write of the pipeline's runtime state; each call
// takes the runtime lock once and releases it before returning.
class BindingsRuntime {
 public:
  struct Facts {
    bool shortcuts_paused = false;
    bool capture_running = false;  // a binding capture's deadline is set
    std::array<std::optional<std::string>, kSlotCount> last_detected;  // per action, time text
  };
  virtual ~BindingsRuntime() = default;
  virtual Facts read() const = 0;
  virtual void set_shortcuts_paused(bool paused) = 0;
};

// The snapshot the pages receive ("bindings-changed", bindings_get): its
// record and writer are the command layer's (ipc/event_records.h).
using SlotView = ipc::BindingSlotView;
using BindingsSnapshot = ipc::BindingsSnapshot;

// Where the pause and the bindings changes are announced.
class BindingsOutlets {
 public:
  virtual ~BindingsOutlets() = default;
  // Posts the tray's "Pause shortcuts" check mark to the event-loop thread;
  // false when the entry does not exist yet or the post failed (ignored).
  virtual bool post_tray_pause_check(bool paused) = 0;
  virtual void emit_bindings_changed(const BindingsSnapshot& snapshot) = 0;
  virtual void emit_status_changed() = 0;
};

// The pieces of the shared state the bindings operations use.
struct BindingsContext {
  BindingsStore& store;
  BindingsRuntime& runtime;
  HookAccess& hook;
  BindingsOutlets& outlets;
  store::StoreContext ctx;
};

// Copies the slots (bindings lock), asks the hook, then reads the runtime facts.
BindingsSnapshot bindings_snapshot(const BindingsContext& c);

// The hook configuration with paused set while the user paused the shortcuts
// or a binding capture runs. Runtime lock first, released before the bindings lock.
ql::engine::HookConfig hook_config_from_state(const BindingsContext& c);

// Sets the flag, sends the hook configuration, updates the tray entry, and
// emits "bindings-changed" then "status-changed".
void set_shortcuts_paused(BindingsContext& c, bool paused);

// bindings_check: the warnings for an input, or the parse or "cannot be bound" error.
store::IpcResult<std::vector<BindingWarning>> bindings_check(const BindingsContext& c, BindingAction action,
                                                            std::string_view input);

// bindings_set: stores the input (none clears the slot), then sends the hook
// configuration, logs "bindings"/"set", emits "bindings-changed" and
// "status-changed" and answers the snapshot.
store::IpcResult<BindingsSnapshot> bindings_set(BindingsContext& c, BindingAction action,
                                               const std::optional<std::string>& input, bool accept_warnings);

}  // namespace quillora::bindings
