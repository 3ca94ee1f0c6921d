#pragma once
// Walking a settings patch against the shape of the defaults, and merging
// a written record into the stored settings document.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/ipc_error.h"
#include "store/settings_repair.h"

namespace quillora::settings {

struct PatchLeaf {
  store::LeafPath path;  // keys from the top of the patch down to the leaf
  nlohmann::json value;
};
using LeafList = std::vector<PatchLeaf>;

// Collects the leaves of patch (keys in byte order) into leaves. Fails with
// "expected an object" for a group given a non-object and "unknown settings
// key" for a key the shape lacks. At the top level schemaVersion and revision
// are skipped. Returns the error, or none on success.
std::optional<store::IpcError> walk_settings_patch(const nlohmann::json& patch, const nlohmann::json& shape,
                                                   store::LeafPath& path, LeafList& leaves);

// Source into target: objects merge key by key (recursively where both hold
// an object); anything else takes the source's value.
void merge_json_into(nlohmann::json& target, const nlohmann::json& source);

}  // namespace quillora::settings
