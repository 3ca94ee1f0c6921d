#pragma once
// The settings store and its one way of change: update_settings applies a
// partial settings object made against a known revision, writes settings.json
// and pushes the change on.

#include <cstdint>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "settings/settings_pushes.h"
#include "store/ipc_error.h"
#include "store/settings.h"
#include "store/settings_json.h"
#include "store/settings_repair.h"
#include "store/store_context.h"

namespace quillora::settings {

class SettingsStore {
 public:
  // The record as start-up loaded it; file is settings.json. The loaded record
  // is also what the engine, the widget and start at login were set up with.
  SettingsStore(std::filesystem::path file, store::SettingsLoad load);

  // Copies under the settings lock (settings_get).
  store::SettingsView view() const;
  store::Settings settings() const;
  nlohmann::json document() const;

 private:
  friend store::IpcResult<store::SettingsView> update_settings(SettingsStore&, SettingsPushTargets&,
                                                               const nlohmann::json&, uint32_t,
                                                               const store::StoreContext&);
  friend void push_saved_settings(SettingsStore&, SettingsPushTargets&, const store::Settings&,
                                  const store::StoreContext&);
  mutable std::mutex mu_;  // the settings lock
  std::filesystem::path file_;
  store::Settings settings_;
  nlohmann::json document_;
  store::SaveGuard guard_;

  // Pushes run one update at a time, newest revision only: a push compares
  // with the record the program was last brought in line with, so a late
  // push of an older update never undoes a newer one.
  std::mutex push_mu_;
  store::Settings pushed_;
};

// Blocking; must not be called while holding the settings lock or from a push
// target. Pushes happen after the settings lock is released.
store::IpcResult<store::SettingsView> update_settings(SettingsStore& store, SettingsPushTargets& targets,
                                                      const nlohmann::json& patch, uint32_t expected_revision,
                                                      const store::StoreContext& ctx);

// The step after a saved change: pushes on what differs between next and the
// record last pushed, unless next is older than that record (then nothing).
void push_saved_settings(SettingsStore& store, SettingsPushTargets& targets, const store::Settings& next,
                         const store::StoreContext& ctx);

// True when revision a comes after b in 32-bit serial order (4294967295 < 0).
bool revision_after(uint32_t a, uint32_t b);

}  // namespace quillora::settings
