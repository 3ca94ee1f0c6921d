/*
 * Judges a parsed binding against the other slots and a set of fixed rules, and turns the findings
 * into JSON or a refusal. parse_binding_input yields the value that check_binding takes; the
 * resulting warnings go to warnings_refuse for the decision and to binding_conflict_error for the
 * answer. Modifiers are compared as whole vectors, so the rules depend on the canonical order that
 * parsing produces.
 */
#include "bindings/binding_checks.h"

#include <algorithm>

namespace quillora::bindings {

namespace {

using ql::engine::hook::is_printable_key_name;

// Both tables are indexed by the enum's numeric value, so their order must follow WarningSeverity
// and WarningKind; a new kind needs its name at the matching place.
constexpr std::array<std::string_view, 2> kSeverityNames{"block", "warn"};
constexpr std::array<std::string_view, 5> kKindNames{"sameAsOtherSlot", "osReserved", "printableKey",
                                                     "altGrCollision", "commonAppShortcut"};

bool has(const std::vector<Modifier>& mods, Modifier m) { return std::find(mods.begin(), mods.end(), m) != mods.end(); }

// The list must be in canonical order: {ctrl, alt} can match, {alt, ctrl} cannot. One extra
// modifier also rules out a match.
bool is_exactly(const ParsedBinding& b, std::initializer_list<Modifier> mods, std::string_view key) {
  return b.key == key && b.modifiers == std::vector<Modifier>(mods);
}

// Meta is reserved as a modifier or as the key, whatever else is held. The rest are exact
// combinations: Alt+F4 is caught, Ctrl+Alt+F4 is not.
bool is_os_reserved(const ParsedBinding& b) {
  if (has(b.modifiers, Modifier::meta) || b.key == "MetaLeft" || b.key == "MetaRight") return true;
  using M = Modifier;
  return is_exactly(b, {M::alt}, "F4") || is_exactly(b, {M::alt}, "Tab") || is_exactly(b, {M::alt}, "Escape") ||
         is_exactly(b, {M::ctrl}, "Escape") || is_exactly(b, {M::ctrl, M::alt}, "Delete") ||
         is_exactly(b, {M::ctrl, M::shift}, "Escape");
}

// The count is part of the array type, which the accessor's declaration repeats, so adding a
// preset means changing the number there too.
constexpr std::array<BindingPreset, 20> kPresets{{
    {"mouse5", "Mouse5", true},
    {"mouse4", "Mouse4", false},
    {"mouse3", "Mouse3", false},
    {"f13", "F13", false},
    {"f14", "F14", false},
    {"f15", "F15", false},
    {"f16", "F16", false},
    {"f17", "F17", false},
    {"f18", "F18", false},
    {"f19", "F19", false},
    {"f20", "F20", false},
    {"f21", "F21", false},
    {"f22", "F22", false},
    {"f23", "F23", false},
    {"f24", "F24", false},
    {"controlRight", "ControlRight", true},
    {"altRight", "AltRight", false},
    {"pause", "Pause", false},
    {"scrollLock", "ScrollLock", false},
    {"ctrlAltSpace", "Ctrl+Alt+Space", false},
}};

}  // namespace

nlohmann::ordered_json warning_json(const BindingWarning& warning) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["severity"] = kSeverityNames[static_cast<size_t>(warning.severity)];
  out["kind"] = kKindNames[static_cast<size_t>(warning.kind)];
  const std::string_view other = action_name(warning.other_action);
  // An action without a name becomes null, not an empty text.
  out["otherAction"] = other.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(other);
  return out;
}

nlohmann::ordered_json warnings_json(const std::vector<BindingWarning>& warnings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& w : warnings) out.push_back(warning_json(w));
  return out;
}

store::IpcResult<ParsedBinding> parse_binding_input(std::string_view text) {
  ComboParse parsed = parse_combo_text(text);
  if (!parsed.ok()) return store::ipc_error_for_field(combo_parse_error_message(parsed.error), "input");
  return std::move(*parsed.binding);
}

store::IpcResult<std::vector<BindingWarning>> check_binding(const SlotsCopy& current, BindingAction action,
                                                           const ParsedBinding& input) {
  std::vector<BindingWarning> warnings;
  const bool input_is_mouse = parse_mouse_button_name(input.key).has_value();

  for (BindingAction other : kSlotActions) {
    // Skipping the action's own slot lets the same binding be stored again in its place without a
    // clash.
    if (other == action) continue;
    const auto& text = current.slots[static_cast<size_t>(other)];
    if (!text) continue;
    const ComboParse parsed = parse_combo_text(*text);
    // A slot whose text does not parse cannot be compared, so it raises no warning.
    if (!parsed.ok()) continue;
    const ParsedBinding& slot = *parsed.binding;
    const bool same = slot == input;
    // With mouse_extra_modifiers on, two bindings of one button clash unless both carry modifiers:
    // Mouse5 clashes with Ctrl+Mouse5, while Ctrl+Mouse5 and Alt+Mouse5 can coexist. With it off,
    // just identical bindings clash.
    const bool same_button = input_is_mouse && slot.key == input.key && current.mouse_extra_modifiers &&
                             !(!input.modifiers.empty() && !slot.modifiers.empty());
    if (same || same_button) warnings.push_back({WarningSeverity::Block, WarningKind::SameAsOtherSlot, other});
  }

  if (is_os_reserved(input)) warnings.push_back({WarningSeverity::Block, WarningKind::OsReserved, BindingAction::None});

  // Shift with a printable key still types a character, so it is treated like no modifier at all.
  const bool no_mods_or_shift = input.modifiers.empty() || input.modifiers == std::vector<Modifier>{Modifier::shift};
  if (no_mods_or_shift && is_printable_key_name(input.key)) {
    warnings.push_back({WarningSeverity::Warn, WarningKind::PrintableKey, BindingAction::None});
  }

  static constexpr std::array<std::string_view, 6> kAppKeys{"KeyC", "KeyV", "KeyX", "KeyZ", "KeyA", "KeyS"};
  if (input.modifiers == std::vector<Modifier>{Modifier::ctrl} &&
      std::find(kAppKeys.begin(), kAppKeys.end(), input.key) != kAppKeys.end()) {
    warnings.push_back({WarningSeverity::Warn, WarningKind::CommonAppShortcut, BindingAction::None});
  }

  // AltGr is the right Alt key, and some systems report it as Ctrl+Alt. Both forms are therefore
  // flagged, the second one also when further modifiers are held.
  if ((input.modifiers.empty() && input.key == "AltRight") ||
      (has(input.modifiers, Modifier::ctrl) && has(input.modifiers, Modifier::alt) && is_printable_key_name(input.key))) {
    warnings.push_back({WarningSeverity::Warn, WarningKind::AltGrCollision, BindingAction::None});
  }

  const bool blocked = std::any_of(warnings.begin(), warnings.end(),
                                   [](const BindingWarning& w) { return w.severity == WarningSeverity::Block; });
  // A blocking warning takes precedence over the validity error: Alt+Tab comes back as OsReserved
  // although Tab is not a bindable key.
  if (!blocked && !is_valid_binding(input)) return store::ipc_error_for_field("this key cannot be bound", "input");
  return warnings;
}

// Accepting warnings overrides those of severity Warn; a single Block still refuses.
bool warnings_refuse(const std::vector<BindingWarning>& warnings, bool accept_warnings) {
  if (warnings.empty()) return false;
  if (!accept_warnings) return true;
  return std::any_of(warnings.begin(), warnings.end(),
                     [](const BindingWarning& w) { return w.severity == WarningSeverity::Block; });
}

store::IpcError binding_conflict_error(const std::vector<BindingWarning>& warnings) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["conflicts"] = warnings_json(warnings);
  return store::IpcError{store::IpcErrorCode::Conflict, "the binding conflicts", std::move(details)};
}

const std::array<BindingPreset, 20>& binding_presets() { return kPresets; }

}  // namespace quillora::bindings
