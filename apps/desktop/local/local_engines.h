#pragma once
// The local recognition part of the shared state: the models folder, the
// client of ql-local and the download manager, and under one lock the tiers
// in use by transcriptions, the tiers marked broken and the revision of the
// engines view. From these and the files on disk it builds what the main
// window shows of local recognition and decides the tier a take uses.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "ipc/app_ports.h"
#include "ipc/event_records.h"
#include "local/local_tiers.h"
#include "local/sidecar_client.h"
#include "models/download_manager.h"
#include "store/ipc_error.h"

namespace quillora::local {

// The tier a take is transcribed with: t when installed and it accepts the
// language; when t is installed but does not, the first installed tier of
// local-standard, local-lite, local-pro, local-live that does; none when t is
// not installed (no fallback) or nothing fits. language none is auto.
std::optional<LocalTier> resolve_usable_tier(const std::filesystem::path& models_folder, LocalTier tier,
                                             const std::optional<std::string>& language);

// The engines view's runtime part from a client status.
ipc::RuntimeHealth runtime_health(const sidecar::SidecarStatus& status);

class LocalEngines final : public ipc::EnginesSource {
 public:
  // client and downloads may be absent (no service program, no downloads).
  LocalEngines(std::filesystem::path models_folder, std::shared_ptr<sidecar::SidecarClient> client,
               std::shared_ptr<models::fetch::DownloadManager> downloads, uint32_t first_revision = 0);

  const std::filesystem::path& models_folder() const { return models_folder_; }
  const std::shared_ptr<sidecar::SidecarClient>& client() const { return client_; }
  const std::shared_ptr<models::fetch::DownloadManager>& downloads() const { return downloads_; }

  // A transcription (or live stream) with the tier begins / ends. An end
  // without a matching begin changes nothing. A begin is refused (false,
  // nothing counted) while the tier is being deleted or its files are gone.
  bool tier_use_begin(LocalTier tier);
  void tier_use_end(LocalTier tier);
  bool has_tier_in_use() const;
  bool tier_in_use(LocalTier tier) const;

  // resolve_usable_tier over this folder, a tier being deleted counting as not installed.
  std::optional<LocalTier> resolve_usable_tier(LocalTier requested, const std::optional<std::string>& language) const;

  // A tier's delete: false, and nothing marked, while a transcription uses the
  // tier; else the tier is marked as being deleted until end_tier_delete.
  bool begin_tier_delete(LocalTier tier);
  void end_tier_delete(LocalTier tier);

  // local_model_invalid marks the tier integrity_failed; other codes change nothing.
  void mark_tier_broken(LocalTier tier, LocalError code);
  void clear_tier_broken(LocalTier tier);

  ipc::TierState tier_row(LocalTier tier, LocalTier default_tier) const;
  ipc::RuntimeHealth sidecar_status() const;
  // The whole view; with count_up the revision is raised by one first.
  ipc::EnginesState snapshot(LocalTier default_tier, bool count_up);

  // The engines-changed emitter's source; voice.localTier is read by a settings reader.
  void set_default_tier_reader(std::function<store::LocalTier()> reader);
  store::LocalTier chosen_local_tier() override;
  ipc::EnginesState engines_snapshot(store::LocalTier default_tier, bool raise_revision) override;

 private:
  std::filesystem::path models_folder_;
  std::shared_ptr<sidecar::SidecarClient> client_;
  std::shared_ptr<models::fetch::DownloadManager> downloads_;

  mutable std::mutex mutex_;
  std::map<LocalTier, uint32_t> in_use_;
  std::map<LocalTier, store::IpcErrorCode> broken_;
  std::multiset<LocalTier> deleting_;  // one entry per delete in progress
  uint32_t revision_ = 0;
  std::function<store::LocalTier()> default_tier_reader_;
};

}  // namespace quillora::local
