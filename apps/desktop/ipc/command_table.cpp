/*
 * Builds the command table by joining two sources: the configuration's command list gives names,
 * windows and order, and the rows here add the argument keys and the blocking flag. Small
 * constexpr helpers make the argument specs, whose arrays have static storage, so the spans held
 * by rows and specs stay valid for the whole run. The first call of command_table does the join,
 * and find_command searches that same table.
 */
#include "ipc/command_table.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "config/capabilities.h"
#include "ipc/argument_values.h"
#include "store/dictionary_store.h"

namespace quillora::ipc {

namespace {

using K = ArgKind;

// The third value marks an argument as optional, the fourth lists the texts a choice accepts; only
// the two choice helpers fill it.
constexpr ArgSpec text(std::string_view key) { return {key, K::Text, false, {}}; }
constexpr ArgSpec optional_text(std::string_view key) { return {key, K::Text, true, {}}; }
constexpr ArgSpec flag(std::string_view key) { return {key, K::Flag, false, {}}; }
constexpr ArgSpec u32(std::string_view key) { return {key, K::U32, false, {}}; }
constexpr ArgSpec optional_u32(std::string_view key) { return {key, K::U32, true, {}}; }
// The span is a view, not a copy, so pass only arrays with static storage.
constexpr ArgSpec choice(std::string_view key, std::span<const std::string_view> texts) {
  return {key, K::Choice, false, texts};
}
constexpr ArgSpec optional_choice(std::string_view key, std::span<const std::string_view> texts) {
  return {key, K::Choice, true, texts};
}

constexpr auto& kTierTexts = store::EnumTexts<store::TierId>::texts;
constexpr auto& kLocalTierTexts = store::EnumTexts<store::LocalTier>::texts;
constexpr auto& kEntryKindTexts = store::EnumTexts<store::EntryKind>::texts;
constexpr auto& kSortTexts = store::EnumTexts<store::DictionarySort>::texts;

// The element type is spelled out because an empty list gives nothing to deduce it from.
constexpr std::array<ArgSpec, 0> kNone{};
constexpr std::array kFlowId{text("flowId")};
constexpr std::array kTarget{choice("target", kExternalTargetTexts)};
constexpr std::array kWindowAction{choice("action", kWindowActionTexts)};
constexpr std::array kRefresh{flag("refresh")};
constexpr std::array kBindingAction{choice("action", kBindingActionTexts)};
constexpr std::array kCaptureId{u32("captureId")};
// Element order is the reading order: action is read before input.
constexpr std::array kBindingsCheck{choice("action", kBindingActionTexts), text("input")};
// Here input may be left out, unlike in kBindingsCheck, while acceptWarnings is required.
constexpr std::array kBindingsSet{choice("action", kBindingActionTexts), optional_text("input"),
                                  flag("acceptWarnings")};
constexpr std::array kPaused{flag("paused")};
constexpr std::array kDictionaryBulk{ArgSpec{"ids", K::TextList}, choice("op", kDictionaryBulkOpTexts)};
constexpr std::array kDictionaryCreate{ArgSpec{"entry", K::Map}};
constexpr std::array kDictionaryList{choice("kind", kEntryKindTexts), choice("state", kDictionaryStatusFilterTexts),
                                     optional_text("query"), choice("sort", kSortTexts)};
constexpr std::array kText{text("text")};
constexpr std::array kDictionaryUpdate{text("id"), ArgSpec{"patch", K::Map}, u32("expectedRevision")};
// The tier comes from the LocalTier texts; kTakesRetry draws on those of TierId instead.
constexpr std::array kTierAction{choice("tierId", kLocalTierTexts), choice("action", kEngineControlActionTexts)};
constexpr std::array kTierId{choice("tierId", kLocalTierTexts)};
constexpr std::array kRuntimeAction{choice("action", kRuntimeActionTexts)};
// The patch is a K::Value here but a K::Map in kDictionaryUpdate.
constexpr std::array kSettingsUpdate{ArgSpec{"patch", K::Value}, u32("expectedRevision")};
constexpr std::array kRange{optional_choice("range", kStatsRangeTexts)};
constexpr std::array kTakesCopy{text("id"), choice("variant", kTakeVariantTexts)};
constexpr std::array kIds{ArgSpec{"ids", K::TextList}};
constexpr std::array kTakesList{optional_text("query"), optional_text("cursor"), optional_u32("limit")};
constexpr std::array kId{text("id")};
constexpr std::array kTakesRetry{text("id"), optional_choice("tier", kTierTexts)};
constexpr std::array kExpanded{flag("expanded")};
constexpr std::array kCancelled{flag("cancelled")};
constexpr std::array kInside{flag("inside")};
constexpr std::array kReducedMotion{flag("reducedMotion")};
constexpr std::array kWidth{ArgSpec{"width", K::Number}};

// The name is the join key to the configuration's list and must match it exactly; args views one
// of the arrays above.
struct Row {
  std::string_view name;
  std::span<const ArgSpec> args;
  bool blocking = false;
};

constexpr bool kBlocking = true;

// A 53rd row fails to compile, but a forgotten one leaves a last row with an empty name, and the
// omission shows only when build_table throws. Row order has no effect on the table.
const std::array<Row, 52> kRows{{
    {"account_get", kNone},
    {"account_refresh", kNone, kBlocking},
    {"account_sign_in_begin", kNone, kBlocking},
    {"account_sign_in_cancel", kFlowId},
    {"account_sign_out", kNone, kBlocking},
    {"app_bootstrap", kNone},
    {"app_open_external", kTarget},
    {"app_quit", kNone},
    {"app_window_control", kWindowAction},
    {"audio_devices_list", kRefresh, kBlocking},
    {"bindings_capture_begin", kBindingAction},
    {"bindings_capture_cancel", kCaptureId},
    {"bindings_check", kBindingsCheck},
    {"bindings_get", kNone},
    {"bindings_presets", kNone},
    {"bindings_set", kBindingsSet},
    {"bindings_set_paused", kPaused},
    {"diag_hook_reinstall", kNone},
    {"dictation_start", kNone, kBlocking},
    {"dictation_stop", kNone},
    {"dictionary_bulk", kDictionaryBulk},
    {"dictionary_counts", kNone},
    {"dictionary_create", kDictionaryCreate},
    {"dictionary_list", kDictionaryList},
    {"dictionary_test", kText},
    {"dictionary_update", kDictionaryUpdate},
    {"engines_catalog", kNone},
    {"engines_local_control", kTierAction, kBlocking},
    {"engines_local_download", kTierId},
    {"engines_local_runtime_action", kRuntimeAction, kBlocking},
    {"engines_local_status", kNone},
    {"settings_get", kNone},
    {"settings_update", kSettingsUpdate},
    {"stats_get", kRange},
    {"status_get", kNone},
    {"takes_copy", kTakesCopy},
    {"takes_delete", kIds},
    {"takes_list", kTakesList},
    {"takes_polish_retry", kId},
    {"takes_retry", kTakesRetry},
    {"updates_check", kNone},
    {"updates_install", kNone},
    {"widget_reset_position", kNone},
    {"widget_anim_done", kExpanded},
    {"widget_drag_begin", kNone},
    {"widget_drag_end", kCancelled},
    {"widget_hover", kInside},
    {"widget_open_details", kNone},
    {"widget_open_menu", kNone},
    {"widget_ready", kReducedMotion},
    {"widget_region", kWidth},
    {"widget_toggle_recording", kNone},
}};

// Walks the configuration's list, not the rows: a listed command without a row throws, while a row
// whose name is not listed is left out of the table.
std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  for (const auto& command : config::command_list()) {
    const Row* row = nullptr;
    // The search goes on after a match, so of two rows with the same name the later one would
    // count.
    for (const Row& r : kRows)
      if (r.name == command.command) row = &r;
    // The configuration's list and this table name the same commands; a test holds them together.
    if (!row) throw std::logic_error("no argument row for command " + std::string(command.command));
    // The window alone decides the mode; neither the command's name nor its blocking flag plays a
    // part.
    const CommandMode mode =
        command.window == config::kWidgetWindow ? CommandMode::Synchronous : CommandMode::Asynchronous;
    // The values are positional and must follow the member order of CommandSpec.
    table.push_back(CommandSpec{command.command, command.window, mode, row->args, row->blocking});
  }
  return table;
}

}  // namespace

std::span<const CommandSpec> command_table() {
  // Built on the first call, by one thread while others wait; if build_table throws, the next call
  // tries again. The vector is not changed afterwards, so spans and pointers into it stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

// A linear search; the pointer leads into the static table, so a caller may keep it.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_table())
    if (spec.name == name) return &spec;
  return nullptr;
}

}  // namespace quillora::ipc
