#pragma once
// The JSON forms of the settings record: the settings value (keys in byte
// order, the form of settings.json) and the compact settings view answered to
// the pages (keys in record order).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace quillora::store {

// What settings_get, settings_update and "settings-changed" carry.
struct SettingsView {
  uint32_t revision = 0;  // always settings.revision
  Settings settings;

  static SettingsView of(const Settings& s) { return SettingsView{s.revision, s}; }
};

// Every top-level key and every key of every group; objects sort their keys.
nlohmann::json settings_to_json(const Settings& settings);

// The record with its keys in record order.
nlohmann::ordered_json settings_to_ordered_json(const Settings& settings);

// Appends the compact JSON text of the view to sink.
void write_settings_view(const SettingsView& view, std::string& sink);

}  // namespace quillora::store
