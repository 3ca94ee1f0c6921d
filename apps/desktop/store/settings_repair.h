#pragma once
// The start-up load of settings.json: every stored value that parse_settings
// accepts is taken over, every other key keeps its default, and what was
// dropped is logged once.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/save_guard.h"
#include "store/settings.h"
#include "store/store_context.h"

namespace quillora::store {

inline constexpr const char* kSettingsFileName = "settings.json";

struct SettingsLoad {
  Settings settings;
  // The stored JSON object as read (an empty object when the file gave none);
  // a later save writes the record into it so unknown keys survive.
  nlohmann::json document = nlohmann::json::object();
  // Must be passed before the first save of settings.json (before_save), so a
  // file this load could not take over is kept aside rather than replaced.
  SaveGuard guard;
};

using LeafPath = std::vector<std::string>;

// Never fails. May move a damaged file aside; writes at most one
// "store"/"settingsRepaired" record. Writes no settings file.
SettingsLoad load_settings_with_repair(const std::filesystem::path& data_folder, const StoreContext& ctx);

// The leaf paths of value, keys in byte order; an empty object gives none, a
// non-object one empty path.
std::vector<LeafPath> collect_leaf_paths(const nlohmann::json& value);

// Puts value at path inside object, making missing or non-object entries on
// the way empty objects. An empty path changes nothing.
void set_json_path(nlohmann::json& object, const LeafPath& path, nlohmann::json value);

// "microphone.gainPercent".
std::string dotted(const LeafPath& path);

}  // namespace quillora::store
