/*
 * Flattens a settings patch into leaves checked against a known shape, and merges one JSON
 * document into another. Both recurse where nested objects meet. The walk shares one path vector
 * across its levels and restores it before returning, but leaves gathered before an error stay in
 * the list.
 */
#include "settings/settings_patch.h"

namespace quillora::settings {

std::optional<store::IpcError> walk_settings_patch(const nlohmann::json& patch, const nlohmann::json& shape,
                                                   store::LeafPath& path, LeafList& leaves) {
  if (!patch.is_object()) return store::ipc_error_for_field("expected an object", store::dotted(path));
  for (const auto& [key, value] : patch.items()) {
    if (path.empty() && (key == "schemaVersion" || key == "revision")) continue;
    path.push_back(key);
    const auto known = shape.is_object() ? shape.find(key) : shape.end();
    // A shape that is not an object also ends up here, as both sides are then shape.end().
    if (known == shape.end()) {
      store::IpcError error = store::ipc_error_for_field("unknown settings key", store::dotted(path));
      path.pop_back();
      return error;
    }
    if (known->is_object()) {
      if (auto error = walk_settings_patch(value, *known, path, leaves)) {
        path.pop_back();
        return error;
      }
    } else {
      // The shape decides what a leaf is, so the value's type is not checked here.
      leaves.push_back(PatchLeaf{path, value});
    }
    path.pop_back();
  }
  return std::nullopt;
}

void merge_json_into(nlohmann::json& target, const nlohmann::json& source) {
  if (!target.is_object() || !source.is_object()) {
    target = source;
    return;
  }
  for (const auto& [key, value] : source.items()) {
    const auto existing = target.find(key);
    if (existing != target.end() && existing->is_object() && value.is_object()) {
      merge_json_into(*existing, value);
    } else {
      target[key] = value;
    }
  }
}

}  // namespace quillora::settings
