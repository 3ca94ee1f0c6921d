#pragma once
// The user's download actions on a local tier, and the sink that turns
// download events into window events, log records and the default switch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/download_manager.h"

namespace quillora::local::downloads {

enum class TierAction : uint8_t { SetDefault = 0, Verify = 1, Delete = 2, Pause = 3, Resume = 4, Cancel = 5 };

// What the two pieces need of the program; the application state implements it.
class DownloadHost {
 public:
  virtual ~DownloadHost() = default;
  virtual void log(std::string_view category, std::string_view event, const nlohmann::ordered_json& data) = 0;
  virtual void emit_engines_changed() = 0;
  virtual void emit_local_progress(const nlohmann::ordered_json& payload) = 0;
  virtual void emit_status_changed() = 0;

  struct TierSetting {
    std::optional<LocalTier> local_tier;
    uint64_t revision = 0;
  };
  // A copy of voice.localTier and the settings' revision, taken under the settings lock.
  virtual TierSetting current_tier_setting() = 0;
  // update_settings with {"voice": {"localTier": tier}} at expected_revision:
  // none on success, else the error code's name ("conflict", ...).
  virtual std::optional<std::string> set_default_tier(LocalTier tier, uint64_t expected_revision) = 0;
  virtual void preload_current_tier() = 0;
};

void handle_action(models::fetch::DownloadManager& manager, DownloadHost& host, LocalTier tier,
                   std::optional<TierAction> action);

void on_download_event(DownloadHost& host, const models::fetch::DownloadEvent& event);

}  // namespace quillora::local::downloads
