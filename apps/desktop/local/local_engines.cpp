/*
 * Works out which tier a take can run with, counts the takes using each tier, and gathers files,
 * downloads and client status into the engines view. A take first asks resolve_usable_tier, then
 * claims the answer with tier_use_begin and gives it back with tier_use_end; a delete is bracketed
 * by begin_tier_delete and end_tier_delete. Claims and deletes shut each other out because both
 * are checked and recorded under mutex_. The lock covers just the maps, the revision and the
 * reader; disk checks and calls to the download manager, the client or the reader happen outside
 * it.
 */
#include "local/local_engines.h"

#include <algorithm>

#include "models/model_http.h"

namespace quillora::local {

namespace {

using ipc::TierInstallState;
using store::IpcErrorCode;

// local-english is left out because it accepts nothing but "en", and a take in "en" that asks for
// it never gets as far as a fallback.
constexpr LocalTier kFallbackOrder[] = {LocalTier::Standard, LocalTier::Lite, LocalTier::Pro, LocalTier::Live};

bool installed(const std::filesystem::path& folder, LocalTier tier) {
  return sidecar::check_tier_files(folder, tier) == sidecar::TierFileState::Installed;
}

// kServiceGone is the value 9, which matches no case, so it drops out of the switch to the last
// return.
std::optional<IpcErrorCode> runtime_error_code(std::optional<LocalError> error) {
  if (!error) return std::nullopt;
  switch (*error) {
    case LocalError::GpuFailed:
    case LocalError::Oom:
    case LocalError::BadAudio:
    case LocalError::RuntimeMissing:
    case LocalError::Protocol:
      return IpcErrorCode::EngineUnavailable;
    case LocalError::ModelInvalid:
    case LocalError::ModelMissing:
      return IpcErrorCode::ModelNotInstalled;
    case LocalError::Timeout:
      return IpcErrorCode::LocalTimeout;
    case LocalError::Cancelled:
      return IpcErrorCode::Cancelled;
  }
  // The client-only code never stays as the last error; show it as the runtime gone.
  return IpcErrorCode::EngineUnavailable;
}

// The two enums meet through their text: the failure's code text is looked up among the IPC codes,
// and a text with no match becomes ModelDownloadFailed.
IpcErrorCode failure_code(models::DownloadFailure failure) {
  const auto code = store::enum_from_text<IpcErrorCode>(models::download_failure_code(failure));
  return code.value_or(IpcErrorCode::ModelDownloadFailed);
}

// Shared by the free function, which excludes nothing, and the member, which excludes the tiers
// being deleted. Example: English is asked for with "de" while just English and Lite are on disk.
// English is usable but does not take "de", Standard is not usable, so Lite is returned. Had
// English itself been missing, the answer would be none, even with Lite there.
std::optional<LocalTier> resolve_among(const std::filesystem::path& models_folder, LocalTier tier,
                                       const std::optional<std::string>& language, const std::multiset<LocalTier>& excluded) {
  const auto usable = [&](LocalTier t) { return !excluded.contains(t) && installed(models_folder, t); };
  if (!usable(tier)) return std::nullopt;
  const std::optional<std::string_view> code =
      language ? std::optional<std::string_view>(*language) : std::nullopt;
  if (tier_supports_language(tier, code)) return tier;
  for (const LocalTier other : kFallbackOrder) {
    if (usable(other) && tier_supports_language(other, code)) return other;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalTier> resolve_usable_tier(const std::filesystem::path& models_folder, LocalTier tier,
                                             const std::optional<std::string>& language) {
  return resolve_among(models_folder, tier, language, {});
}

// The device is None while nothing is loaded; a loaded device other than Gpu is shown as Cpu.
ipc::RuntimeHealth runtime_health(const sidecar::SidecarStatus& status) {
  ipc::RuntimeHealth h;
  h.available = status.runtime_present;
  h.device = !status.loaded_device                  ? ipc::RuntimeDevice::None
             : *status.loaded_device == Device::Gpu ? ipc::RuntimeDevice::Gpu
                                                    : ipc::RuntimeDevice::Cpu;
  h.realtime_factor = status.speed_ratio;
  h.error_code = runtime_error_code(status.last_error);
  return h;
}

LocalEngines::LocalEngines(std::filesystem::path models_folder, std::shared_ptr<sidecar::SidecarClient> client,
                           std::shared_ptr<models::fetch::DownloadManager> downloads, uint32_t first_revision)
    : models_folder_(std::move(models_folder)),
      client_(std::move(client)),
      downloads_(std::move(downloads)),
      revision_(first_revision) {}

// The claim is counted before the disk is looked at, and taken back if the files are gone. A
// refused begin must not be followed by tier_use_end, since that would remove another take's claim
// on the same tier.
bool LocalEngines::tier_use_begin(LocalTier tier) {
  {
    std::lock_guard lock(mutex_);
    if (deleting_.contains(tier)) return false;
    ++in_use_[tier];
  }
  // A delete may have ended between the caller's resolve and this claim.
  // While the claim is held no delete can begin, so files seen now stay.
  if (installed(models_folder_, tier)) return true;
  // Called after the block above has released mutex_, because tier_use_end locks it again and the
  // mutex is not recursive.
  tier_use_end(tier);
  return false;
}

std::optional<LocalTier> LocalEngines::resolve_usable_tier(LocalTier requested,
                                                           const std::optional<std::string>& language) const {
  // Copied so that the file checks run without the lock. The answer can be out of date by the time
  // it is used, which is why tier_use_begin checks again.
  std::multiset<LocalTier> deleting;
  {
    std::lock_guard lock(mutex_);
    deleting = deleting_;
  }
  return resolve_among(models_folder_, requested, language, deleting);
}

// Looks at in_use_ under the same lock that tier_use_begin takes to look at deleting_, so of a
// claim and a delete that race, one is refused. A second delete of the same tier is accepted and
// adds its own entry.
bool LocalEngines::begin_tier_delete(LocalTier tier) {
  std::lock_guard lock(mutex_);
  if (in_use_.contains(tier)) return false;
  deleting_.insert(tier);
  return true;
}

void LocalEngines::end_tier_delete(LocalTier tier) {
  std::lock_guard lock(mutex_);
  // Erasing by iterator removes one entry; erasing by key would also end another delete of the
  // tier that is still going.
  if (const auto it = deleting_.find(tier); it != deleting_.end()) deleting_.erase(it);
}

// A count of 2 drops to 1, and a count of 1 removes the entry. No zero may stay in the map,
// because the in-use queries and begin_tier_delete test for the key and not for its count.
void LocalEngines::tier_use_end(LocalTier tier) {
  std::lock_guard lock(mutex_);
  const auto it = in_use_.find(tier);
  if (it == in_use_.end()) return;
  if (it->second <= 1) {
    in_use_.erase(it);
  } else {
    --it->second;
  }
}

bool LocalEngines::has_tier_in_use() const {
  std::lock_guard lock(mutex_);
  return !in_use_.empty();
}

bool LocalEngines::tier_in_use(LocalTier tier) const {
  std::lock_guard lock(mutex_);
  return in_use_.contains(tier);
}

// The mark lasts until clear_tier_broken. It shows in tier_row just when the files look installed,
// turning that state into Failed.
void LocalEngines::mark_tier_broken(LocalTier tier, LocalError code) {
  if (code != LocalError::ModelInvalid) return;
  std::lock_guard lock(mutex_);
  broken_[tier] = IpcErrorCode::IntegrityFailed;
}

void LocalEngines::clear_tier_broken(LocalTier tier) {
  std::lock_guard lock(mutex_);
  broken_.erase(tier);
}

// Picks the state by precedence: the active job, then the queue, then complete files, then a
// paused or failed download, and last what the file check found.
ipc::TierState LocalEngines::tier_row(LocalTier tier, LocalTier default_tier) const {
  ipc::TierState row;
  row.tier = to_store_tier(tier);
  std::optional<IpcErrorCode> mark;
  {
    std::lock_guard lock(mutex_);
    row.in_use = in_use_.contains(tier);
    if (const auto it = broken_.find(tier); it != broken_.end()) mark = it->second;
  }
  const sidecar::TierFileState files = sidecar::check_tier_files(models_folder_, tier);
  const uint64_t full = tier_download_bytes(tier);
  row.bytes_total = full;

  // A candidate is a weaker finding than the files: a tier whose last download failed still shows
  // as Installed when its files are complete.
  enum class Candidate : uint8_t { None, Failed, Paused };
  Candidate candidate = Candidate::None;
  IpcErrorCode candidate_code = IpcErrorCode::ModelDownloadFailed;
  bool decided = false;
  if (downloads_) {
    // The returns in here leave just the callback; decided tells the code below whether the state
    // is already final.
    downloads_->with_state([&](models::fetch::DownloadState& s) {
      if (s.active && s.active->tier == tier) {
        const bool verifying = s.active->phase == models::fetch::JobPhase::Verifying;
        row.state = verifying ? TierInstallState::Verifying : TierInstallState::Downloading;
        row.bytes_done = verifying ? full : s.active->bytes_present;
        decided = true;
        return;
      }
      row.bytes_done = models::fetch::tier_bytes_present(models_folder_, tier);
      if (std::find(s.queue.begin(), s.queue.end(), tier) != s.queue.end()) {
        row.state = TierInstallState::Queued;
        decided = true;
        return;
      }
      const auto failed = std::find_if(s.failures.begin(), s.failures.end(), [&](const auto& f) { return f.first == tier; });
      if (failed != s.failures.end()) {
        candidate = Candidate::Failed;
        candidate_code = failure_code(failed->second);
        return;
      }
      // A part record for any one of the tier's files, its own or an auxiliary one, makes it
      // Paused. A recorded failure has returned before this and so wins over leftover parts.
      bool partial = models::fetch::read_part_meta(models_folder_, tier_model_file(tier)).has_value();
      for (const ModelFileId aux : tier_aux_files(tier))
        partial = partial || models::fetch::read_part_meta(models_folder_, aux).has_value();
      if (partial) candidate = Candidate::Paused;
    });
  } else {
    row.bytes_done = models::fetch::tier_bytes_present(models_folder_, tier);
  }

  if (!decided) {
    if (files == sidecar::TierFileState::Installed) {
      row.state = mark ? TierInstallState::Failed : TierInstallState::Installed;
      row.error_code = mark;
      row.bytes_done = full;
    } else if (candidate == Candidate::Paused) {
      row.state = TierInstallState::Paused;
    } else if (candidate == Candidate::Failed) {
      row.state = TierInstallState::Failed;
      row.error_code = candidate_code;
    } else if (files == sidecar::TierFileState::Missing) {
      row.state = TierInstallState::NotInstalled;
      // Drops the byte count taken above, so a tier shown as not installed shows no progress
      // either.
      row.bytes_done = 0;
    } else {
      row.state = TierInstallState::Failed;
      row.error_code = IpcErrorCode::IntegrityFailed;
      row.bytes_done = 0;
    }
  }

  if (client_) {
    const sidecar::SidecarStatus st = sidecar::status(*client_);
    // loaded_tier is compared just when a device is loaded.
    row.loaded = st.loaded_device.has_value() && st.loaded_tier == tier;
  }
  if (downloads_) {
    row.becomes_default =
        downloads_->with_state([&](models::fetch::DownloadState& s) { return s.becomes_default.contains(tier); });
  }
  row.is_default = tier == default_tier;
  return row;
}

ipc::RuntimeHealth LocalEngines::sidecar_status() const {
  if (!client_) return runtime_health(sidecar::SidecarStatus{});
  return runtime_health(sidecar::status(*client_));
}

// Raising and reading the revision under one lock gives each counted-up view its own number: from
// 4, a count-up yields 5 and a later plain call yields 5 again. The lock must be released before
// the rows are built, since tier_row takes it too.
ipc::EnginesState LocalEngines::snapshot(LocalTier default_tier, bool count_up) {
  ipc::EnginesState view;
  {
    std::lock_guard lock(mutex_);
    if (count_up) ++revision_;
    view.rev = revision_;
  }
  for (const LocalTier tier : kAllTiers) view.tiers.push_back(tier_row(tier, default_tier));
  // Listed apart from the tiers because tier_aux_files never names VadV1, so no row's file check
  // reports it as an auxiliary file.
  for (const ModelFileId aux : {ModelFileId::VadV1, ModelFileId::LidV1}) {
    view.aux.push_back({std::string(ql::local::model_file_text(aux)),
                        model_file_status(models_folder_, aux) == ModelFileStatus::Ok});
  }
  view.runtime = sidecar_status();
  view.downloads_available = downloads_ != nullptr;
  return view;
}

void LocalEngines::set_default_tier_reader(std::function<store::LocalTier()> reader) {
  std::lock_guard lock(mutex_);
  default_tier_reader_ = std::move(reader);
}

// The reader is copied and then called without mutex_, so it may take its own locks or call back
// into this object. Until one is set the answer is LocalEnglish.
store::LocalTier LocalEngines::chosen_local_tier() {
  std::function<store::LocalTier()> reader;
  {
    std::lock_guard lock(mutex_);
    reader = default_tier_reader_;
  }
  return reader ? reader() : store::LocalTier::LocalEnglish;
}

ipc::EnginesState LocalEngines::engines_snapshot(store::LocalTier default_tier, bool raise_revision) {
  return snapshot(from_store_tier(default_tier), raise_revision);
}

}  // namespace quillora::local
