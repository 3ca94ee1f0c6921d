// The program's real payloads for sample state, one JSON line each:
//   {"kind":"event","name":...,"sample":...,"payload":...}
//   {"kind":"answer","name":<command>,"sample":...,"payload":...}
//   {"kind":"error","name":<command or helper>,"sample":...,"payload":<error record>}
// The pages' tests compare their preview back end with these by shape.

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc/tests/payload_samples.h"

#include "ipc/event_writers.h"
#include "ipc/json_writer.h"
#include "log/structured_log.h"
#include "settings/settings_store.h"
#include "store/ipc_error.h"
#include "store/settings_json.h"
#include "store/settings_repair.h"
#include "widget/tests/widget_snapshot_samples.h"

namespace {

namespace fs = std::filesystem;
using namespace quillora;
using ipc::JsonWriter;

// Every sample goes out through put(), and the three named helpers only choose the kind and how
// the payload is serialized. The class keeps a reference to the stream, so the stream must outlive
// it.
class Lines {
 public:
  explicit Lines(std::ostream& out) : out_(out) {}

  // The payload must already be one complete JSON value, because raw() places it in the line as it
  // is, while the other three fields go through string(). A line break inside it would split the
  // record and break the one-object-per-line format.
  void put(std::string_view kind, std::string_view name, std::string_view sample, const std::string& payload_json) {
    JsonWriter line;
    line.begin_object();
    line.key("kind").string(kind);
    line.key("name").string(name);
    line.key("sample").string(sample);
    line.key("payload").raw(payload_json);
    line.end_object();
    out_ << line.take() << '\n';
  }

  // The caller hands in the writer along with the record, so the payload's shape comes from that
  // writer and nothing here has to know the fields. A new record type needs no new helper as long
  // as to_json_text accepts the pair.
  template <typename Record, typename Writer>
  void event(std::string_view name, std::string_view sample, const Record& record, Writer writer) {
    put("event", name, sample, ipc::to_json_text(record, writer));
  }

  template <typename Record, typename Writer>
  void answer(std::string_view name, std::string_view sample, const Record& record, Writer writer) {
    put("answer", name, sample, ipc::to_json_text(record, writer));
  }

  // Error records have their own serializer in the store, so no writer is passed.
  void error(std::string_view name, std::string_view sample, const store::IpcError& error) {
    put("error", name, sample, store::serialize_ipc_error(error));
  }

 private:
  std::ostream& out_;
};

using QuietTargets = settings::IgnoredPushTargets;

// Builds a status whose optional parts follow the state: only Recording gets an elapsed time and
// only Error gets a code. For example, status(Recording) has elapsed_ms 12400 and leaves
// error_code at its default, while status(Ready) sets neither.
ipc::StatusRecord status(ipc::StatusState state) {
  ipc::StatusRecord s;
  s.state = state;
  s.language = "hu";
  s.push_to_talk = "Mouse5";
  s.transcription_available = true;
  if (state == ipc::StatusState::Recording) s.elapsed_ms = 12400;
  if (state == ipc::StatusState::Error) s.error_code = "mic_unavailable";
  return s;
}

// Fills five tiers with the same installed state, then changes some of them by index so that one
// snapshot shows several states at once. The events for "unloaded" and "moving" start from this
// result and change only what differs.
ipc::EnginesState engines() {
  ipc::EnginesState e;
  e.rev = 3;
  // The order matters: the indexes used below refer to positions in this array. Index 0 is
  // LocalEnglish and index 4 is LocalPro, so reordering the list would move the states to other
  // tiers.
  const store::LocalTier tiers[] = {store::LocalTier::LocalEnglish, store::LocalTier::LocalLive, store::LocalTier::LocalLite,
                                    store::LocalTier::LocalStandard, store::LocalTier::LocalPro};
  for (auto tier : tiers) {
    ipc::TierState t;
    t.tier = tier;
    t.state = ipc::TierInstallState::Installed;
    // Each tier starts complete, with 541000000 of 541000000 bytes. The lines below lower
    // bytes_done where a tier is not fully there, for example to 1000 for the downloading one, and
    // leave the total alone.
    t.bytes_done = t.bytes_total = 541000000;
    e.tiers.push_back(t);
  }
  // Index 3 is not touched by any of these changes, so it stays the plain case: installed, but
  // neither default nor loaded.
  e.tiers[0].is_default = e.tiers[0].loaded = true;
  e.tiers[1].state = ipc::TierInstallState::Downloading;
  e.tiers[1].bytes_done = 1000;
  e.tiers[2].state = ipc::TierInstallState::Failed;
  e.tiers[2].error_code = store::IpcErrorCode::IntegrityFailed;
  e.tiers[4].state = ipc::TierInstallState::NotInstalled;
  e.tiers[4].bytes_done = 0;
  e.tiers[4].becomes_default = true;
  e.aux = {{"vad-v1", true}, {"lid-v1", false}};
  e.runtime = {true, ipc::RuntimeDevice::Cpu, 10.0F, std::nullopt};
  e.downloads_available = true;
  return e;
}

// The fullest account sample, with user, plan and credits all present. personal_account() copies
// it and takes parts away, so a field added here also shows up there unless it is cleared.
ipc::AccountStatus signed_in_account() {
  ipc::AccountStatus a;
  a.rev = 4;
  a.available = true;
  a.signed_in = true;
  a.user = ipc::AccountUser{"anna@example.com", "AK", true};
  a.plan = ipc::AccountPlan{ipc::PlanKind::Pro, true, std::string("2027-01-31T00:00:00.000Z")};
  a.credits = ipc::AccountCredits{120, 100, 40, 20, std::string("2027-01-01T00:00:00.000Z"), ipc::AccountType::Team,
                                  std::string("Team A"), "2026-12-17T08:00:00.000Z"};
  a.cloud_access = ipc::CloudAccess::Allowed;
  return a;
}

// Covers the signed-in account without a plan or a team. Starting from the full sample keeps the
// user and credit numbers equal, so the two differ only in the fields set here.
ipc::AccountStatus personal_account() {
  ipc::AccountStatus a = signed_in_account();
  a.plan = ipc::AccountPlan{ipc::PlanKind::None, false, std::nullopt};
  // Reaching through credits without a check relies on signed_in_account() having filled it.
  // Removing the credits there would make this and the next two lines undefined behaviour.
  a.credits->account_type = ipc::AccountType::Personal;
  a.credits->team_name.reset();
  a.credits->allowance_period_end.reset();
  a.cloud_access = ipc::CloudAccess::PlanRequired;
  a.stale = true;
  return a;
}

// Binds slots 0 and 3 and leaves the others without an input, so bound and unbound slots appear in
// the same snapshot.
ipc::BindingsSnapshot bindings() {
  ipc::BindingsSnapshot b;
  // A slot's position doubles as the numeric value of its action: slot 3 gets the action whose
  // value is 3. This holds only while the slots and the enum keep the same order and the enum
  // starts at zero.
  for (size_t i = 0; i < b.slots.size(); ++i) b.slots[i].action = static_cast<ql::engine::BindingAction>(i);
  b.slots[0].input = "Mouse5";
  b.slots[0].active = true;
  b.slots[0].last_detected = "2026-12-17T08:00:00.000Z";
  b.slots[3].input = "Ctrl+Shift+Space";
  b.slots[3].active = true;
  b.hook.keyboard_installed = b.hook.mouse_installed = true;
  b.hook.reinstalls = 1;
  b.hook.last_reinstall_reason = "manual";
  b.hook.last_selftest_ok = true;
  b.hook.max_callback_us = 120;
  return b;
}

// Where a record has optional fields, the samples include it both with and without them, so that a
// comparison by shape sees both forms.
void events(Lines& lines) {
  using S = ipc::StatusState;
  // The first element names std::pair to fix the element type as a state and a C string; the bare
  // braces after it convert to that type.
  for (auto [state, name] : {std::pair{S::Ready, "ready"}, {S::Recording, "recording"}, {S::Processing, "processing"},
                             {S::Error, "error"}, {S::Paused, "paused"}, {S::HookUnavailable, "hookUnavailable"}}) {
    lines.event("status-changed", name, status(state), ipc::write_status);
  }
  // A ready status with the language and the push-to-talk input removed, which shows how the
  // writer treats those two when they are absent.
  ipc::StatusRecord unbound = status(S::Ready);
  unbound.push_to_talk.reset();
  unbound.language.reset();
  lines.event("status-changed", "unbound", unbound, ipc::write_status);
  lines.event("stats-changed", "filled", ipc::StatsRecord{1248, 692, 37, 108}, ipc::write_stats);
  lines.event("stats-changed", "empty", ipc::StatsRecord{}, ipc::write_stats);
  lines.event("bindings-changed", "filled", bindings(), ipc::write_bindings_snapshot);
  ipc::BindingsSnapshot empty;
  // Even the empty snapshot needs its actions set, since a default slot does not get one from its
  // position. Only the inputs and the hook details stay at their defaults.
  for (size_t i = 0; i < empty.slots.size(); ++i) empty.slots[i].action = static_cast<ql::engine::BindingAction>(i);
  lines.event("bindings-changed", "empty", empty, ipc::write_bindings_snapshot);
  lines.event("engines-changed", "mixed", engines(), ipc::write_engines_state);
  ipc::EnginesState unloaded = engines();
  // Here the runtime carries an error code next to the missing device. The "unloaded" answer in
  // answers() has the same first three values but no code, so both forms are covered.
  unloaded.runtime = {false, ipc::RuntimeDevice::None, std::nullopt, store::IpcErrorCode::EngineUnavailable};
  lines.event("engines-changed", "unloaded", unloaded, ipc::write_engines_state);
  ipc::EnginesState moving = engines();
  moving.tiers[0].state = ipc::TierInstallState::Queued;
  moving.tiers[1].state = ipc::TierInstallState::Paused;
  moving.tiers[2].state = ipc::TierInstallState::Verifying;
  // engines() gave this tier an IntegrityFailed code for its Failed state. Without the reset, the
  // Verifying sample would still report that error.
  moving.tiers[2].error_code.reset();
  moving.runtime = {true, ipc::RuntimeDevice::Gpu, 4.5F, std::nullopt};
  lines.event("engines-changed", "moving", moving, ipc::write_engines_state);
  lines.event("account-changed", "signedIn", signed_in_account(), ipc::write_account_status);
  lines.event("account-changed", "personal", personal_account(), ipc::write_account_status);
  // Signed out, yet with a revision and with accounts available. The "signedOut" sample of
  // account_get uses a fully default record instead.
  ipc::AccountStatus out;
  out.rev = 5;
  out.available = true;
  lines.event("account-changed", "signedOut", out, ipc::write_account_status);
  using F = ipc::AuthFlowState;
  for (auto [state, name] : {std::pair{F::Waiting, "waiting"}, {F::Completed, "completed"}, {F::Cancelled, "cancelled"},
                             {F::Failed, "failed"}, {F::TimedOut, "timedOut"}}) {
    ipc::AuthFlowUpdate u{"3f1c2a9e-8d7b-4c6a-9e5f-0a1b2c3d4e5f", state, std::nullopt};
    // Only Failed and Cancelled get an error code. Waiting, Completed and TimedOut keep the
    // nullopt from the line above.
    if (state == F::Failed) u.error_code = ipc::AuthFlowError::ExchangeRefused;
    if (state == F::Cancelled) u.error_code = ipc::AuthFlowError::DeniedInBrowser;
    lines.event("auth-flow", name, u, ipc::write_auth_flow_update);
  }
  lines.event("live-text", "running", ipc::LiveText{"take-1", "Hello there", "my friend", false}, ipc::write_live_text);
  lines.event("live-text", "final", ipc::LiveText{"take-1", "Hello there my friend.", "", true}, ipc::write_live_text);
  for (auto [reason, name] : {std::pair{ipc::TakesChangedReason::Created, "created"},
                              {ipc::TakesChangedReason::Updated, "updated"}, {ipc::TakesChangedReason::Deleted, "deleted"}}) {
    lines.event("takes-changed", name, reason, ipc::write_takes_changed);
  }
  lines.event("navigate", "voice", true, ipc::write_navigate);
  lines.event("navigate", "home", false, ipc::write_navigate);
  // This writer takes separate values instead of a single record, so it does not fit event(). It
  // fills a JsonWriter of its own, and the finished text goes straight to put().
  JsonWriter captured;
  ipc::write_binding_captured(7, ql::engine::BindingAction::ToggleRecording, std::string("F13"), captured);
  lines.put("event", "binding-captured", "taken", captured.take());
  JsonWriter cancelled;
  // A capture that ended without an input is written with nullopt in place of the key name.
  ipc::write_binding_captured(8, ql::engine::BindingAction::PushToTalk, std::nullopt, cancelled);
  lines.put("event", "binding-captured", "cancelled", cancelled.take());
}

// The answers that share the event writers.
void answers(Lines& lines) {
  lines.answer("status_get", "ready", status(ipc::StatusState::Ready), ipc::write_status);
  lines.answer("status_get", "recording", status(ipc::StatusState::Recording), ipc::write_status);
  lines.answer("status_get", "error", status(ipc::StatusState::Error), ipc::write_status);
  lines.answer("stats_get", "filled", ipc::StatsRecord{1248, 692, 37, 108}, ipc::write_stats);
  lines.answer("bindings_get", "filled", bindings(), ipc::write_bindings_snapshot);
  ipc::BindingsSnapshot fresh;
  for (size_t i = 0; i < fresh.slots.size(); ++i) fresh.slots[i].action = static_cast<ql::engine::BindingAction>(i);
  lines.answer("bindings_get", "fresh", fresh, ipc::write_bindings_snapshot);
  // The hook part of a default snapshot, as a contrast to the "installed" sample further down,
  // which comes from bindings().
  lines.answer("diag_hook_reinstall", "fresh", fresh.hook, ipc::write_hook_status);
  lines.answer("engines_local_status", "mixed", engines(), ipc::write_engines_state);
  lines.answer("account_get", "signedIn", signed_in_account(), ipc::write_account_status);
  lines.answer("account_get", "signedOut", ipc::AccountStatus{}, ipc::write_account_status);
  lines.answer("account_get", "personal", personal_account(), ipc::write_account_status);
  lines.answer("diag_hook_reinstall", "installed", bindings().hook, ipc::write_hook_status);
  lines.answer("engines_local_runtime_action", "loaded", engines().runtime, ipc::write_runtime_health);
  lines.answer("engines_local_runtime_action", "unloaded",
               ipc::RuntimeHealth{false, ipc::RuntimeDevice::None, std::nullopt, std::nullopt}, ipc::write_runtime_health);
}

// settings_get, settings_update and "settings-changed", with the refusals of
// the update, from a real settings store in a scratch folder.
void settings_samples(Lines& lines, const fs::path& folder) {
  auto [tx, rx] = log::make_log_channel();
  store::StoreContext ctx{tx, &ql::rt::system_clock()};
  // The "defaults" samples describe whatever the store loads from this folder, so they show
  // defaults only while the folder holds no settings file.
  settings::SettingsStore settings_store(folder / store::kSettingsFileName, store::load_settings_with_repair(folder, ctx));
  QuietTargets targets;
  std::string view;
  // One serialized view serves both the answer and the event, so the two samples cannot drift
  // apart.
  store::write_settings_view(settings_store.view(), view);
  lines.put("answer", "settings_get", "defaults", view);
  lines.put("event", "settings-changed", "defaults", view);

  auto update = [&](const nlohmann::json& patch, uint32_t revision) {
    return settings::update_settings(settings_store, targets, patch, revision, ctx);
  };
  auto saved = update({{"voice", {{"engine", "cloud"}}}}, settings_store.view().revision);
  // A refused update must stop the run, because there would be no saved view to write as the
  // sample.
  if (!saved.ok()) throw std::runtime_error("the sample settings update was refused: " + saved.error().message);
  std::string saved_view;
  store::write_settings_view(saved.value(), saved_view);
  lines.put("answer", "settings_update", "saved", saved_view);

  // Runs an update that is expected to fail and writes its error. If the store accepts the patch,
  // this throws, so a rule that no longer refuses is noticed instead of producing a missing or
  // wrong sample.
  auto refusal = [&](std::string_view sample, const nlohmann::json& patch, uint32_t revision) {
    auto result = update(patch, revision);
    if (result.ok()) throw std::runtime_error("the sample settings refusal was saved: " + std::string(sample));
    lines.error("settings_update", sample, result.error());
  };
  // Read after the save above, so that a revision changed by it is taken into account. The last
  // three refusals then fail for their values and not for an outdated revision.
  const uint32_t now = settings_store.view().revision;
  // The patch has the same form as the one that was saved; it is the revision that is wrong. If
  // the current revision were 2, this would claim 7.
  refusal("conflict", {{"voice", {{"engine", "local"}}}}, now + 5);
  refusal("gainOutOfRange", {{"microphone", {{"gainPercent", 500}}}}, now);
  refusal("instructionsTooLong", {{"polish", {{"customInstructions", std::string(2001, 'a')}}}}, now);
  refusal("unknownKey", {{"voice", {{"nope", 1}}}}, now);
}

// The name of these lines is the helper that built the error, not a command, and the sample tells
// which form of the record it shows.
void errors(Lines& lines) {
  lines.error("ipc_error", "plain", store::ipc_error(store::IpcErrorCode::NotFound, "no live entry with this id"));
  lines.error("ipc_error_for_field", "field", store::ipc_error_for_field("expected a UUID v4", "entry.id"));
  lines.error("ipc_error_out_of_range", "limit", store::ipc_error_out_of_range("limit", "1..100"));
  lines.error("ipc_error_storage", "storage", store::ipc_error_storage(store::IoFailure{"StorageFull", "no space"}));
  lines.error("engine_error_to_ipc", "mic", store::engine_error_to_ipc(ql::engine::EngineErrorCode::MicOpenFailed));
}

}  // namespace

namespace quillora::ipc {

// Writes straight to the stream as it goes, so an exception from the settings samples leaves the
// earlier lines in the output. A caller that needs all or nothing has to write to a temporary
// place first.
void write_payload_samples(std::ostream& out, const std::filesystem::path& scratch_folder) {
  Lines lines(out);
  events(lines);
  answers(lines);
  settings_samples(lines, scratch_folder);
  errors(lines);
  widget::write_widget_snapshot_samples(
      [&](std::string_view sample, const std::string& json) { lines.put("event", "widget-snapshot", sample, json); });
}

}  // namespace quillora::ipc

