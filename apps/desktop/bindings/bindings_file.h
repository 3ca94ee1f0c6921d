#pragma once
// The key bindings record and bindings.json: four slots holding canonical
// binding texts, stored as tagged inputs ({"kind": "key"|"mouse"|"combo"}),
// loaded with repair (a slot that does not read back exactly takes its default).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/engine_records.h"
#include "store/save_guard.h"
#include "store/store_context.h"

namespace quillora::bindings {

using ql::engine::BindingAction;

inline constexpr const char* kBindingsFileName = "bindings.json";
inline constexpr size_t kSlotCount = 4;
inline constexpr std::array<BindingAction, kSlotCount> kSlotActions{
    BindingAction::PushToTalk, BindingAction::PushToTalkAlternate, BindingAction::ToggleRecording,
    BindingAction::ShowWidget};

// "pushToTalk" … "showWidget"; empty for None.
std::string_view action_name(BindingAction action);
// The slot action of a name; none for anything else.
std::optional<BindingAction> action_from_name(std::string_view name);

using BindingSlots = std::array<std::optional<std::string>, kSlotCount>;

struct Bindings {
  std::filesystem::path path;  // bindings.json
  BindingSlots slots{std::string("Mouse5"), std::nullopt, std::nullopt, std::nullopt};
  uint32_t revision = 0;
  bool mouse_extra_modifiers = true;

  const std::optional<std::string>& slot(BindingAction action) const { return slots.at(static_cast<size_t>(action)); }
  std::optional<std::string>& slot(BindingAction action) { return slots.at(static_cast<size_t>(action)); }
  bool operator==(const Bindings&) const = default;
};

// The default text of a slot: "Mouse5" for pushToTalk, none for the others.
std::optional<std::string> default_slot(BindingAction action);

// The binding text of a stored input, or none when the object is not a
// well-formed tagged input (unknown kind, missing or extra members, wrong types).
std::optional<std::string> binding_text_of_stored_input(const nlohmann::json& stored);

// The stored input to write for a slot; null for an unset slot or a text that does not parse.
nlohmann::ordered_json stored_input_for_action(const Bindings& bindings, BindingAction action);

// The whole file: schemaVersion, revision, the four slots, mouseExtraModifiers.
nlohmann::ordered_json bindings_file_json(const Bindings& bindings);

struct BindingsLoad {
  Bindings bindings;
  std::vector<std::string> rejected;  // slot names, in slot order
  store::SaveGuard guard;             // pass before the first write
};

// Never fails; writes nothing back. A damaged file is moved aside by the
// data-file load; an unreadable one is kept from being replaced by the guard.
BindingsLoad load_bindings(const std::filesystem::path& data_folder, const store::StoreContext& ctx);

// Logs "store"/"bindingsRepaired" {"rejected": [...]} when anything was rejected.
void log_bindings_repaired(const store::StoreContext& ctx, const std::vector<std::string>& rejected);

}  // namespace quillora::bindings
