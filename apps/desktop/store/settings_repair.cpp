/*
 * Builds the start-up settings by trying stored values one at a time. load_settings_with_repair
 * starts from a JSON copy of the defaults, puts in each stored leaf, and takes it out again when
 * parse_settings refuses the whole. collect_leaf_paths supplies the keys to try, and dotted gives
 * their names for normalising and logging. One bad value thus costs only itself, not the rest of
 * the file.
 */
#include "store/settings_repair.h"

#include "store/json_file.h"

namespace quillora::store {

using nlohmann::json;

namespace {

void collect(const json& value, LeafPath& prefix, std::vector<LeafPath>& out) {
  if (!value.is_object()) {
    out.push_back(prefix);
    return;
  }
  for (const auto& item : value.items()) {  // nlohmann::json keeps keys in byte order
    // One prefix serves the whole recursion; each push needs its pop, or later siblings would get
    // a wrong path.
    prefix.push_back(item.key());
    collect(item.value(), prefix, out);
    prefix.pop_back();
  }
}

// Null means no such key, while a stored JSON null gives a valid pointer. The pointer leads into
// root, and an empty path gives root itself.
const json* find_path(const json& root, const LeafPath& path) {
  const json* current = &root;
  for (const std::string& key : path) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(key);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

}  // namespace

std::vector<LeafPath> collect_leaf_paths(const json& value) {
  std::vector<LeafPath> out;
  LeafPath prefix;
  collect(value, prefix, out);
  return out;
}

void set_json_path(json& object, const LeafPath& path, json value) {
  if (path.empty()) return;
  json* current = &object;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    // operator[] adds a missing key as null, which the next line turns into an object.
    json& next = (*current)[path[i]];
    if (!next.is_object()) next = json::object();
    current = &next;
  }
  (*current)[path.back()] = std::move(value);
}

std::string dotted(const LeafPath& path) {
  std::string out;
  for (const std::string& key : path) {
    if (!out.empty()) out += '.';
    out += key;
  }
  return out;
}

SettingsLoad load_settings_with_repair(const std::filesystem::path& data_folder, const StoreContext& ctx) {
  const std::filesystem::path path = data_folder / kSettingsFileName;
  JsonFileLoad load = load_json_file(path, *ctx.clock);

  SettingsLoad out;
  bool corrupt = false;
  bool unreadable = false;
  switch (load.outcome) {
    case JsonFileLoad::Outcome::Missing:
      break;
    case JsonFileLoad::Outcome::Loaded:
      if (load.document.value.is_object()) out.document = std::move(load.document.value);
      break;
    case JsonFileLoad::Outcome::Corrupt:
      corrupt = load.quarantine_path.has_value();
      break;
    case JsonFileLoad::Outcome::Unreadable:
      unreadable = true;
      break;
  }
  out.guard = SaveGuard::after_load(path, load, ctx);

  const json defaults = default_settings_json();
  json working = defaults;
  json rejected = json::array();
  // The defaults decide which keys are tried; unknown stored keys stay in out.document and never
  // reach working.
  for (const LeafPath& leaf : collect_leaf_paths(defaults)) {
    if (leaf.size() == 1 && leaf[0] == "schemaVersion") continue;  // always the current version
    const json* stored = find_path(out.document, leaf);
    if (stored == nullptr) continue;
    const std::string name = dotted(leaf);
    json candidate = normalize_patch_value(name, *stored);
    // A copy, because the next step overwrites the entry. The path exists, since working began as
    // the defaults the leaf came from.
    json previous = *find_path(working, leaf);
    set_json_path(working, leaf, std::move(candidate));
    // If a stored gainPercent of 1000 is refused, the default 100 goes back in and
    // "microphone.gainPercent" joins rejected, so the next leaf is tried without it.
    if (!parse_settings(working).ok()) {
      set_json_path(working, leaf, std::move(previous));
      rejected.push_back(name);
    }
  }

  SettingsParse final_parse = parse_settings(working);
  // Settings{} is reached only if the defaults themselves do not parse, as each refused leaf was
  // undone.
  out.settings = final_parse.ok() ? *final_parse.settings : Settings{};

  if (corrupt || unreadable || !rejected.empty())
    log::log_event(ctx.log, "store", "settingsRepaired",
                   {{"corrupt", corrupt}, {"unreadable", unreadable}, {"rejected", std::move(rejected)}},
                   *ctx.clock);
  return out;
}

}  // namespace quillora::store
