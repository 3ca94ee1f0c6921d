/*
 * Turns the event records into JSON through a JsonWriter passed in by the caller. A writer that
 * begins an object also ends it, so it can stand wherever a value is due, and larger records let
 * the writers of their parts continue in the same output. Apart from write_navigate, an object
 * keeps the same keys whatever its record holds, with null or a substitute text for a missing
 * value. The helpers that return a string give the complete JSON text of a single value instead.
 */
#include "ipc/event_writers.h"

#include <array>

#include "ipc/argument_values.h"

namespace quillora::ipc {

using store::enum_text;

// Adds a field to an object the caller has begun and must still end. The sign-in flow writes its
// own errorCode, because its errors are a different enum.
void write_error_code_field(JsonWriter& out, std::optional<store::IpcErrorCode> code) {
  out.key("errorCode");
  if (code) out.string(enum_text(*code));
  else out.null();
}

void write_live_text(const LiveText& text, JsonWriter& out) {
  out.begin_object()
      .key("takeId").string(text.take_id)
      .key("committed").string(text.committed)
      .key("tentative").string(text.tentative)
      .key("final").boolean(text.is_final)
      .end_object();
}

void write_takes_changed(TakesChangedReason reason, JsonWriter& out) {
  out.begin_object().key("reason").string(enum_text(reason)).end_object();
}

// The chain leaves the object open so that errorCode can join it before end_object.
void write_tier_state(const TierState& tier, JsonWriter& out) {
  out.begin_object()
      .key("tierId").string(enum_text(tier.tier))
      .key("state").string(enum_text(tier.state))
      .key("bytesDone").unsigned_number(tier.bytes_done)
      .key("bytesTotal").unsigned_number(tier.bytes_total)
      .key("isDefault").boolean(tier.is_default)
      .key("loaded").boolean(tier.loaded)
      .key("inUse").boolean(tier.in_use)
      .key("becomesDefault").boolean(tier.becomes_default);
  write_error_code_field(out, tier.error_code);
  out.end_object();
}

void write_runtime_health(const RuntimeHealth& runtime, JsonWriter& out) {
  out.begin_object().key("available").boolean(runtime.available).key("device");
  // None must not reach enum_text: the device has texts for only two of its three values.
  if (runtime.device == RuntimeDevice::None) out.null();
  else out.string(enum_text(runtime.device));
  // The gpu text is fixed and comes from no field of the record; device is the key that varies.
  out.key("gpu").string("unavailable").key("realtimeFactor");
  if (runtime.realtime_factor) out.float_number(*runtime.realtime_factor);  // null when not finite
  else out.null();
  write_error_code_field(out, runtime.error_code);
  out.end_object();
}

// The order of the calls is the order of the keys. Tiers and files keep the order of their
// vectors, and an empty vector gives an empty array.
void write_engines_state(const EnginesState& engines, JsonWriter& out) {
  out.begin_object().key("rev").unsigned_number(engines.rev).key("tiers").begin_array();
  for (const TierState& tier : engines.tiers) write_tier_state(tier, out);
  out.end_array().key("aux").begin_array();
  // The flag is sent as a text, the same two that TierInstallState has for installed and not
  // installed.
  for (const AuxFileState& file : engines.aux)
    out.begin_object()
        .key("fileId").string(file.file_id)
        .key("state").string(file.installed ? "installed" : "notInstalled")
        .end_object();
  out.end_array().key("runtime");
  write_runtime_health(engines.runtime, out);
  out.key("downloadsAvailable").boolean(engines.downloads_available).end_object();
}

void write_auth_flow_update(const AuthFlowUpdate& update, JsonWriter& out) {
  out.begin_object()
      .key("flowId").string(update.flow_id)
      .key("state").string(enum_text(update.state))
      .key("errorCode");
  if (update.error_code) out.string(enum_text(*update.error_code));
  else out.null();
  out.end_object();
}

// For user, plan and credits the key is written before the test, so both branches supply just the
// value: a complete object or null.
void write_account_status(const AccountStatus& status, JsonWriter& out) {
  out.begin_object()
      .key("rev").unsigned_number(status.rev)
      .key("available").boolean(status.available)
      .key("signedIn").boolean(status.signed_in)
      .key("user");
  // u refers to the optional itself, so the condition asks whether a user is present.
  if (const auto& u = status.user)
    out.begin_object()
        .key("email").string(u->email)
        .key("initials").string(u->initials)
        .key("emailVerified").boolean(u->email_verified)
        .end_object();
  else out.null();
  out.key("plan");
  if (const auto& p = status.plan)
    out.begin_object()
        .key("kind").string(enum_text(p->kind))
        .key("active").boolean(p->active)
        .key("validUntil").optional_string(p->valid_until)
        .end_object();
  else out.null();
  out.key("credits");
  if (const auto& c = status.credits)
    out.begin_object()
        .key("available").unsigned_number(c->available)
        .key("allowance").unsigned_number(c->allowance)
        .key("purchased").unsigned_number(c->purchased)
        .key("reserved").unsigned_number(c->reserved)
        .key("allowancePeriodEnd").optional_string(c->allowance_period_end)
        .key("accountType").string(enum_text(c->account_type))
        .key("teamName").optional_string(c->team_name)
        .key("updatedAt").string(c->updated_at)
        .end_object();
  else out.null();
  out.key("cloudAccess").string(enum_text(status.cloud_access)).key("stale").boolean(status.stale).end_object();
}

// True gives {"page":"settings","section":"voice"}; false gives {"page":"home"}, with no section
// key at all.
void write_navigate(bool voice_settings, JsonWriter& out) {
  out.begin_object();
  if (voice_settings) out.key("page").string("settings").key("section").string("voice");
  else out.key("page").string("home");
  out.end_object();
}

// Writes a bare value, so inside an object the key must come first. The action's number is the
// index into the texts, and the bounds check turns a number past their end into an empty string
// instead of a read outside the array.
void binding_action_name(ql::engine::BindingAction action, JsonWriter& out) {
  const auto index = static_cast<size_t>(action);
  // BindingAction::None names no slot; it never reaches a page.
  out.string(index < kBindingActionTexts.size() ? kBindingActionTexts[index] : std::string_view());
}

// The new writer receives nothing but this string, so the result is a quoted JSON text, not the
// plain name.
std::string write_binding_action(ql::engine::BindingAction action) {
  JsonWriter out;
  binding_action_name(action, out);
  return out.take();
}

// cancelled is derived from input: without one the event has "input":null and "cancelled":true,
// while an input that is present, even an empty one, gives false.
void write_binding_captured(uint32_t capture_id, ql::engine::BindingAction action,
                            const std::optional<std::string>& input, JsonWriter& out) {
  out.begin_object().key("captureId").unsigned_number(capture_id).key("action");
  binding_action_name(action, out);
  out.key("input").optional_string(input).key("cancelled").boolean(!input.has_value()).end_object();
}

// Each result includes the quotes and is valid JSON by itself, so it must not be passed through a
// string writer again.
std::string tier_id_json(store::TierId tier) { return json_string(enum_text(tier)); }
std::string local_tier_id_json(store::LocalTier tier) { return json_string(enum_text(tier)); }
std::string polish_mode_json(store::PolishMode mode) { return json_string(enum_text(mode)); }
std::string capture_source_json(ql::engine::CaptureSource source) {
  return json_string(ql::engine::capture_source_name(source));
}
// Only a missing code becomes "auto"; an empty one that is present stays empty.
std::string optional_code_json(const std::optional<std::string>& code) { return json_string(code ? *code : "auto"); }

// That elapsed time belongs to recording and the error code to the error state is not enforced
// here: both go out as the record holds them. A missing language is sent as "auto", a missing
// push-to-talk input as null.
void write_status(const StatusRecord& status, JsonWriter& out) {
  out.begin_object()
      .key("state").string(enum_text(status.state))
      .key("engine").string(enum_text(status.engine))
      .key("localTier").string(enum_text(status.local_tier))
      .key("language").string(status.language ? *status.language : "auto")
      .key("pushToTalk").optional_string(status.push_to_talk)
      .key("cloudConnected").boolean(status.cloud_connected)
      .key("transcriptionAvailable").boolean(status.transcription_available)
      .key("elapsedMs");
  // Tests presence, not value: an elapsed time of 0 is sent as 0.
  if (status.elapsed_ms) out.unsigned_number(*status.elapsed_ms);
  else out.null();
  out.key("errorCode").optional_string(status.error_code).end_object();
}

// Nothing is optional here, so a record left at its defaults gives four zeros, not nulls.
void write_stats(const StatsRecord& stats, JsonWriter& out) {
  out.begin_object()
      .key("words").unsigned_number(stats.words)
      .key("speakingSeconds").unsigned_number(stats.speaking_seconds)
      .key("recordings").unsigned_number(stats.recordings)
      .key("averageWpm").unsigned_number(stats.average_wpm)
      .end_object();
}

void write_hook_status(const ql::engine::HookStatus& hook, JsonWriter& out) {
  out.begin_object()
      .key("keyboardInstalled").boolean(hook.keyboard_installed)
      .key("mouseInstalled").boolean(hook.mouse_installed)
      .key("reinstalls").unsigned_number(hook.reinstalls)
      .key("lastReinstallReason").optional_string(hook.last_reinstall_reason)
      .key("lastSelftestOk");
  // Three outcomes: the condition asks whether a result exists and the star reads it, so a failed
  // self-test is sent as false and an absent result as null.
  if (hook.last_selftest_ok) out.boolean(*hook.last_selftest_ok);
  else out.null();
  out.key("lastEventUs").unsigned_number(hook.last_event_us)
      .key("maxCallbackUs").unsigned_number(hook.max_callback_us)
      .key("lostProbes").unsigned_number(hook.lost_probes)
      .end_object();
}

// Slots are written in array order, and each one names its own action.
void write_bindings_snapshot(const BindingsSnapshot& snapshot, JsonWriter& out) {
  out.begin_object().key("slots").begin_array();
  for (const BindingSlotView& slot : snapshot.slots) {
    out.begin_object().key("action");
    binding_action_name(slot.action, out);
    out.key("input").optional_string(slot.input)
        .key("active").boolean(slot.active)
        .key("lastDetected").optional_string(slot.last_detected)
        .end_object();
  }
  // The hook key ends this chain and the next call supplies its value, so nothing may be written
  // between the two.
  out.end_array().key("paused").boolean(snapshot.paused).key("hook");
  write_hook_status(snapshot.hook, out);
  out.end_object();
}

}  // namespace quillora::ipc
