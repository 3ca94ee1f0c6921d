#pragma once
// Downloads the model files of local tiers: a queue of tiers, one worker
// thread "ql-model-download", 16 MiB chunks fetched by range, each tested
// against its hash and recorded so that a stopped download resumes at the
// last complete chunk.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <system_error>
#include <utility>
#include <vector>

#include "local/local_tiers.h"
#include "models/manifest.h"
#include "models/model_http.h"
#include "runtime/clock.h"

namespace quillora::models::fetch {

using local::LocalTier;

struct DownloadEvent {
  enum class Kind : uint8_t { Changed = 0, Progress = 1, Downloaded = 2, Failed = 3 };
  Kind kind = Kind::Changed;
  LocalTier tier = LocalTier::English;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t bytes_per_sec = 0;
  bool becomes_default = false;
  DownloadFailure failure = DownloadFailure::Other;
};

using DownloadSink = std::function<void(const DownloadEvent&)>;

// Set by the download actions, read by the running job without a lock.
struct JobControl {
  std::atomic<uint8_t> pause{0};
  std::atomic<uint8_t> cancel{0};
};

enum class JobPhase : uint8_t { Downloading, Verifying };

struct ActiveJob {
  LocalTier tier = LocalTier::English;
  JobPhase phase = JobPhase::Downloading;
  uint64_t bytes_present = 0;
  std::shared_ptr<JobControl> control;
};

// Free bytes available to the user on the folder's volume; none when unknown.
using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
std::optional<uint64_t> statvfs_free_bytes(const std::filesystem::path& folder);

struct DownloadManagerOptions {
  std::filesystem::path models_folder;
  std::shared_ptr<ModelHttp> http;
  std::string base;
  std::string public_key_text;
  DownloadSink sink;
  const ql::rt::Clock* clock = nullptr;  // the system clock when null
  FreeSpaceQuery free_space;             // statvfs when empty
};

// The state the engines view and the download actions read and change.
struct DownloadState {
  std::deque<LocalTier> queue;
  std::vector<std::pair<LocalTier, DownloadFailure>> failures;
  std::optional<ActiveJob> active;
  std::set<LocalTier> becomes_default;
  bool worker = false;
};

class DownloadManager : public std::enable_shared_from_this<DownloadManager> {
 public:
  static std::shared_ptr<DownloadManager> create(DownloadManagerOptions options);

  // Queues the tier (at most once, not while it is the active job) and starts the worker.
  void start_download(LocalTier tier, bool becomes_default);
  // A job is active or a tier is queued.
  bool downloads_active();

  // Runs fn with the state under the manager's lock.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(state_);
  }
  void send(const DownloadEvent& event) const;

  const std::filesystem::path& models_folder() const { return options_.models_folder; }
  const ql::rt::Clock& clock() const { return *options_.clock; }
  ManifestCache& manifest_cache() { return manifest_; }

 private:
  explicit DownloadManager(DownloadManagerOptions options);
  friend void download_body(std::shared_ptr<DownloadManager> manager);
  friend class TierJob;

  DownloadManagerOptions options_;
  ManifestCache manifest_;
  std::mutex mutex_;
  DownloadState state_;
};

// The worker loop: runs queued tiers until the queue is empty.
void download_body(std::shared_ptr<DownloadManager> manager);

// Partial files beside a model file.
std::filesystem::path partial_path(const std::filesystem::path& models_folder, local::ModelFileId id);
std::filesystem::path part_meta_path(const std::filesystem::path& models_folder, local::ModelFileId id);

struct PartMeta {
  std::string sha256;
  uint64_t bytes = 0;
  uint64_t downloaded = 0;
};
std::optional<PartMeta> read_part_meta_json(std::string_view text);
// The "downloaded" value of the file's progress record, none when missing or unreadable.
std::optional<uint64_t> read_part_meta(const std::filesystem::path& models_folder, local::ModelFileId id);
std::error_code write_part_meta(const std::filesystem::path& models_folder, const ManifestFile& entry,
                                uint64_t downloaded);
// Deletes the partial file, then the record; stops at the first real error.
std::error_code remove_partial(const std::filesystem::path& models_folder, local::ModelFileId id);
// Built-in size of installed files, else the recorded progress, summed.
uint64_t tier_bytes_present(const std::filesystem::path& models_folder, LocalTier tier);

// SHA-256 of a whole open file from its start, in 1 MiB reads; "" with error set on a read error.
std::string sha256_file_hex(int fd, std::error_code& error);

// An I/O failure on the models folder: disk full for "no space" errors, else other.
DownloadFailure io_failure(std::error_code error);

}  // namespace quillora::models::fetch
