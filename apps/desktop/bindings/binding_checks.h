#pragma once
// What is wrong or risky about a binding before it is stored: clashes with
// the other slots, system shortcuts, typing keys, common application
// shortcuts and AltGr. Also the fixed list of suggested inputs.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/binding_text.h"
#include "bindings/bindings_file.h"
#include "store/ipc_error.h"

namespace quillora::bindings {

enum class WarningSeverity : uint8_t { Block = 0, Warn = 1 };
enum class WarningKind : uint8_t {
  SameAsOtherSlot = 0,
  OsReserved = 1,
  PrintableKey = 2,
  AltGrCollision = 3,
  CommonAppShortcut = 4,
};

struct BindingWarning {
  WarningSeverity severity = WarningSeverity::Warn;
  WarningKind kind = WarningKind::PrintableKey;
  BindingAction other_action = BindingAction::None;  // sameAsOtherSlot only
  bool operator==(const BindingWarning&) const = default;
};

// {"severity", "kind", "otherAction"}; otherAction null unless it names a slot.
nlohmann::ordered_json warning_json(const BindingWarning& warning);
nlohmann::ordered_json warnings_json(const std::vector<BindingWarning>& warnings);

// The text argument of the bindings commands as a parsed binding, or
// invalid_argument {"field": "input"} with the parse error's message.
store::IpcResult<ParsedBinding> parse_binding_input(std::string_view text);

// What check_binding compares against: the slots and mouseExtraModifiers.
struct SlotsCopy {
  BindingSlots slots;
  bool mouse_extra_modifiers = true;
};

// The warnings in the order found, or invalid_argument "this key cannot be
// bound" when nothing blocks and the binding is not valid.
store::IpcResult<std::vector<BindingWarning>> check_binding(const SlotsCopy& current, BindingAction action,
                                                           const ParsedBinding& input);

// True when the warnings keep a binding from being stored.
bool warnings_refuse(const std::vector<BindingWarning>& warnings, bool accept_warnings);

// conflict "the binding conflicts" with {"conflicts": [warnings]}.
store::IpcError binding_conflict_error(const std::vector<BindingWarning>& warnings);

struct BindingPreset {
  std::string_view id;
  std::string_view input;
  bool recommended;
};

// The 20 suggested inputs, in the order the pages list them.
const std::array<BindingPreset, 20>& binding_presets();

}  // namespace quillora::bindings
