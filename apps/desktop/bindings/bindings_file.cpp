/*
 * Loads the key bindings from their JSON file and builds the JSON for saving them. On load, a slot
 * object becomes binding text that must parse, be valid and already have the canonical spelling;
 * the name of a slot that fails goes into the rejected list, which log_bindings_repaired can
 * report. In memory a slot is a text or empty, and stored_input_for_action converts it to one of
 * three shapes: key, mouse or combo.
 */
#include "bindings/bindings_file.h"

#include <limits>

#include "bindings/binding_text.h"
#include "log/structured_log.h"
#include "store/json_file.h"

namespace quillora::bindings {

namespace {

// The index is the numeric value of Modifier in both directions: reading casts the index to the
// enum, writing looks the name up by it. The order must therefore stay that of the enum.
constexpr std::array<std::string_view, 4> kStoredModifiers{"ctrl", "alt", "shift", "meta"};

// The size comparison is what turns away extra members; the loop then proves that the expected
// ones are there.
bool has_exactly(const nlohmann::json& object, std::initializer_list<const char*> members) {
  if (object.size() != members.size()) return false;
  for (const char* m : members) {
    if (!object.contains(m)) return false;
  }
  return true;
}

std::optional<std::string> slot_from_stored(const nlohmann::json& stored) {
  auto text = binding_text_of_stored_input(stored);
  if (!text) return std::nullopt;
  const ComboParse parsed = parse_combo_text(*text);
  if (!parsed.ok() || !is_valid_binding(*parsed.binding)) return std::nullopt;
  // Refuses spellings the parser would forgive. A combo stored with shift before ctrl parses, but
  // is formatted with Ctrl first and so differs from the stored text.
  if (format_combo_text(*parsed.binding) != *text) return std::nullopt;
  return text;
}

}  // namespace

std::string_view action_name(BindingAction action) { return ql::engine::binding_action_name(action); }

std::optional<BindingAction> action_from_name(std::string_view name) {
  for (BindingAction a : kSlotActions) {
    if (action_name(a) == name) return a;
  }
  return std::nullopt;
}

std::optional<std::string> default_slot(BindingAction action) {
  if (action == BindingAction::PushToTalk) return std::string("Mouse5");
  return std::nullopt;
}

// Checks the shape, not the meaning: a string such as "Nonsense" passes as a key code here, and
// slot_from_stored rejects it afterwards.
std::optional<std::string> binding_text_of_stored_input(const nlohmann::json& stored) {
  if (!stored.is_object()) return std::nullopt;
  const auto kind = stored.find("kind");
  if (kind == stored.end() || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "key") {
    if (!has_exactly(stored, {"kind", "code"}) || !stored["code"].is_string()) return std::nullopt;
    return stored["code"].get<std::string>();
  }
  if (k == "mouse") {
    if (!has_exactly(stored, {"kind", "button"})) return std::nullopt;
    const auto& button = stored["button"];
    if (!button.is_number_integer()) return std::nullopt;
    // An unsigned number is compared as uint64, because a very large one would turn negative as
    // int64. Buttons 0 to 255 pass, so 7 becomes Mouse7 and fails the later validity check.
    if (button.is_number_unsigned() ? button.get<uint64_t>() > 255 : (button.get<int64_t>() < 0 || button.get<int64_t>() > 255)) {
      return std::nullopt;
    }
    return "Mouse" + std::to_string(button.get<int64_t>());
  }
  if (k == "combo") {
    if (!has_exactly(stored, {"kind", "modifiers", "key"})) return std::nullopt;
    const auto& modifiers = stored["modifiers"];
    const auto& key = stored["key"];
    if (!modifiers.is_array() || !key.is_string()) return std::nullopt;
    std::string text;
    for (const auto& m : modifiers) {
      if (!m.is_string()) return std::nullopt;
      const std::string& name = m.get_ref<const std::string&>();
      size_t i = 0;
      while (i < kStoredModifiers.size() && kStoredModifiers[i] != name) ++i;
      if (i == kStoredModifiers.size()) return std::nullopt;
      text += ql::engine::hook::modifier_name(static_cast<Modifier>(i));
      text += '+';
    }
    text += key.get<std::string>();
    return text;
  }
  return std::nullopt;
}

// Null stands for an empty slot and for a text that does not parse. Modifiers are looked at first:
// Ctrl+Mouse5 becomes a combo with the key Mouse5, while plain Mouse5 becomes a mouse input with
// button 5.
nlohmann::ordered_json stored_input_for_action(const Bindings& bindings, BindingAction action) {
  const auto& text = bindings.slot(action);
  if (!text) return nullptr;
  const ComboParse parsed = parse_combo_text(*text);
  if (!parsed.ok()) return nullptr;
  const ParsedBinding& b = *parsed.binding;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!b.modifiers.empty()) {
    out["kind"] = "combo";
    out["modifiers"] = nlohmann::ordered_json::array();
    for (Modifier m : b.modifiers) out["modifiers"].push_back(kStoredModifiers[static_cast<size_t>(m)]);
    out["key"] = b.key;
  } else if (auto button = parse_mouse_button_name(b.key)) {
    out["kind"] = "mouse";
    out["button"] = *button;
  } else {
    out["kind"] = "key";
    out["code"] = b.key;
  }
  return out;
}

nlohmann::ordered_json bindings_file_json(const Bindings& bindings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = 1;
  out["revision"] = bindings.revision;
  // An empty slot is written as null, not left out. On load null clears the slot, whereas a
  // missing member keeps its starting value, so omission would lose the user's choice to unbind.
  for (BindingAction a : kSlotActions) out[std::string(action_name(a))] = stored_input_for_action(bindings, a);
  out["mouseExtraModifiers"] = bindings.mouse_extra_modifiers;
  return out;
}

BindingsLoad load_bindings(const std::filesystem::path& data_folder, const store::StoreContext& ctx) {
  BindingsLoad load;
  load.bindings.path = data_folder / kBindingsFileName;
  const store::JsonFileLoad file = store::load_json_file(load.bindings.path, *ctx.clock);
  // Made before the early returns, so the caller gets a guard that reflects the load whatever its
  // outcome.
  load.guard = store::SaveGuard::after_load(load.bindings.path, file, ctx);
  if (file.outcome != store::JsonFileLoad::Outcome::Loaded) return load;

  const nlohmann::json& value = file.document.value;
  if (!value.is_object()) return load;
  for (BindingAction a : kSlotActions) {
    const std::string name(action_name(a));
    const auto member = value.find(name);
    if (member == value.end()) continue;
    if (member->is_null()) {
      load.bindings.slot(a).reset();
      continue;
    }
    // A slot object that names a member twice is not a well-formed input.
    std::optional<std::string> text;
    if (!file.document.has_duplicate_key("/" + name)) text = slot_from_stored(*member);
    if (text) {
      load.bindings.slot(a) = std::move(text);
    } else {
      // The slot keeps its starting value, and loading goes on with the next one, so one bad slot
      // does not cost the others.
      load.rejected.push_back(name);
    }
  }
  if (const auto rev = value.find("revision"); rev != value.end() && rev->is_number_integer()) {
    // A revision outside 32 bits is ignored, not truncated: 4294967296 would otherwise be cast to
    // 0. Negative numbers are ignored as well.
    const bool in_range = rev->is_number_unsigned() ? rev->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                                                    : (rev->get<int64_t>() >= 0 &&
                                                       rev->get<int64_t>() <= std::numeric_limits<uint32_t>::max());
    if (in_range) load.bindings.revision = static_cast<uint32_t>(rev->get<int64_t>());
  }
  if (const auto extra = value.find("mouseExtraModifiers"); extra != value.end() && extra->is_boolean()) {
    load.bindings.mouse_extra_modifiers = extra->get<bool>();
  }
  return load;
}

void log_bindings_repaired(const store::StoreContext& ctx, const std::vector<std::string>& rejected) {
  // A load that rejected nothing leaves no record.
  if (rejected.empty()) return;
  log::log_event(ctx.log, "store", "bindingsRepaired", {{"rejected", rejected}}, *ctx.clock);
}

}  // namespace quillora::bindings
