#pragma once
// The payload writers of the events and the answers that share them: each
// writes one record as compact JSON, members in their fixed order, absent
// optional values as null.

#include <optional>
#include <string>
#include <string_view>

#include "ipc/event_records.h"
#include "ipc/json_writer.h"
#include "records/engine_records.h"
#include "records/hook_status.h"
#include "store/enum_text.h"
#include "store/ipc_error.h"

namespace quillora::ipc {

void write_live_text(const LiveText& text, JsonWriter& out);
void write_takes_changed(TakesChangedReason reason, JsonWriter& out);
void write_tier_state(const TierState& tier, JsonWriter& out);
void write_runtime_health(const RuntimeHealth& runtime, JsonWriter& out);
void write_engines_state(const EnginesState& engines, JsonWriter& out);
void write_auth_flow_update(const AuthFlowUpdate& update, JsonWriter& out);
void write_account_status(const AccountStatus& status, JsonWriter& out);
// {"page":"settings","section":"voice"} or {"page":"home"}.
void write_navigate(bool voice_settings, JsonWriter& out);
void write_binding_captured(uint32_t capture_id, ql::engine::BindingAction action,
                            const std::optional<std::string>& input, JsonWriter& out);

// The member "errorCode": the code's name, or null without a code.
void write_error_code_field(JsonWriter& out, std::optional<store::IpcErrorCode> code);

// One JSON string value each, as text.
std::string tier_id_json(store::TierId tier);
std::string local_tier_id_json(store::LocalTier tier);
std::string polish_mode_json(store::PolishMode mode);
std::string capture_source_json(ql::engine::CaptureSource source);
// The text as it is, or "auto" when there is none.
std::string optional_code_json(const std::optional<std::string>& code);

void write_status(const StatusRecord& status, JsonWriter& out);
void write_stats(const StatsRecord& stats, JsonWriter& out);
void write_hook_status(const ql::engine::HookStatus& hook, JsonWriter& out);
void write_bindings_snapshot(const BindingsSnapshot& snapshot, JsonWriter& out);
// The action's name as a JSON string: into a writer, or as a value text.
void binding_action_name(ql::engine::BindingAction action, JsonWriter& out);
std::string write_binding_action(ql::engine::BindingAction action);

// Any writer above into a fresh text.
template <typename Record, typename Writer>
std::string to_json_text(const Record& record, Writer writer) {
  JsonWriter out;
  writer(record, out);
  return out.take();
}

}  // namespace quillora::ipc
