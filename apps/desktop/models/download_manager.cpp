/*
 * Downloads the model files of one tier at a time in hash-checked chunks, on a worker thread that
 * lives as long as the queue holds work. start_download queues a tier and starts the thread if
 * none runs; download_body takes the next tier, marks it active and hands it to a TierJob. The job
 * finds the missing files through the manifest and fills a partial file with a progress record
 * beside it, renaming it once the whole hash matches. Queue, active job and failures are shared
 * under mutex_; pause and cancel reach the job as flags, and events are sent after the lock is
 * released.
 */
#include "models/download_manager.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/hex.h"
#include "runtime/json_strict.h"
#include "runtime/sha256.h"
#include "runtime/unique_fd.h"
#include "runtime/thread_name.h"
#include "store/json_file.h"

namespace quillora::models::fetch {
namespace {

using local::ModelFileId;

constexpr int kTriesPerChunk = 3;
// The retry wait sleeps in slices of this length, so a pause or cancel is noticed within about one
// slice.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr size_t kNetworkReadBlock = 65536;
constexpr size_t kHashReadBlock = 1048576;
constexpr auto kProgressSpacing = std::chrono::milliseconds(250);

// Reads errno, so it must be called before anything else can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The main model comes first, and run() downloads in this order.
std::vector<ModelFileId> tier_files(LocalTier tier) {
  std::vector<ModelFileId> files{local::tier_model_file(tier)};
  for (ModelFileId aux : local::tier_aux_files(tier)) files.push_back(aux);
  return files;
}

// pwrite may take fewer bytes than asked, so pointer, count and offset move on together until
// nothing is left. On failure errno is still set for the caller's last_error().
bool write_all(int fd, const char* data, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

// Stands for pause and cancel alike; download_body records neither a failure nor a finished tier
// for it.
struct Stopped {};
struct Succeeded {};
using JobEnd = std::variant<Succeeded, Stopped, DownloadFailure>;

}  // namespace

// Reads with pread from byte 0, so the descriptor's own position neither matters nor moves. On a
// read error the result is empty and error is set, so callers must test error before they compare
// the hash.
std::string sha256_file_hex(int fd, std::error_code& error) {
  error.clear();
  ql::rt::Sha256 whole;
  std::string block(kHashReadBlock, '\0');
  for (uint64_t at = 0;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return {};
    }
    if (n == 0) break;
    whole.update(block.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return whole.hex();
}

DownloadFailure io_failure(std::error_code error) {
  if (error.value() == ENOSPC || error.value() == EDQUOT) return DownloadFailure::DiskFull;
  return DownloadFailure::Other;
}

// f_bavail leaves out the blocks reserved for the superuser, and f_frsize is its unit: 1000 blocks
// of 4096 are 4096000 bytes. No value means unknown, and run() then skips its space check.
std::optional<uint64_t> statvfs_free_bytes(const std::filesystem::path& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// Lies in the same folder as the finished file, because rename() works only within one file
// system.
std::filesystem::path partial_path(const std::filesystem::path& models_folder, ModelFileId id) {
  return models_folder / (std::string(local::model_file_name(id)) + ".part");
}

std::filesystem::path part_meta_path(const std::filesystem::path& models_folder, ModelFileId id) {
  return models_folder / (std::string(local::model_file_name(id)) + ".part.json");
}

// All three fields must be present with the right type. A negative count or one written as 5.0 is
// refused, and the caller then treats the record as absent.
std::optional<PartMeta> read_part_meta_json(std::string_view text) {
  const auto parsed = ql::rt::parse_json_strict(text);
  if (!parsed.ok() || !parsed.value->is_object()) return std::nullopt;
  const nlohmann::json& v = *parsed.value;
  const auto sha = v.find("sha256");
  const auto bytes = v.find("bytes");
  const auto downloaded = v.find("downloaded");
  if (sha == v.end() || !sha->is_string() || bytes == v.end() || !bytes->is_number_unsigned() ||
      downloaded == v.end() || !downloaded->is_number_unsigned()) {
    return std::nullopt;
  }
  return PartMeta{sha->get<std::string>(), bytes->get<uint64_t>(), downloaded->get<uint64_t>()};
}

// Gives the recorded count without comparing it to the manifest or to the partial file's length.
// It serves totals and estimates; download_file makes the full check before it resumes.
std::optional<uint64_t> read_part_meta(const std::filesystem::path& models_folder, ModelFileId id) {
  const auto read = store::read_whole_file(part_meta_path(models_folder, id), 64 * 1024);
  if (read.error != 0) return std::nullopt;
  const auto meta = read_part_meta_json(read.bytes);
  if (!meta) return std::nullopt;
  return meta->downloaded;
}

namespace {
std::optional<PartMeta> read_full_part_meta(const std::filesystem::path& models_folder, ModelFileId id) {
  const auto read = store::read_whole_file(part_meta_path(models_folder, id), 64 * 1024);
  if (read.error != 0) return std::nullopt;
  return read_part_meta_json(read.bytes);
}
}  // namespace

std::error_code write_part_meta(const std::filesystem::path& models_folder, const ManifestFile& entry,
                                uint64_t downloaded) {
  nlohmann::ordered_json record;
  record["sha256"] = entry.sha256;
  record["bytes"] = entry.bytes;
  record["downloaded"] = downloaded;
  const auto result = store::write_text_atomically(part_meta_path(models_folder, entry.id), record.dump());
  if (result.ok()) return {};
  // The store's failure names are turned back into errno values so that io_failure can tell a full
  // disk or quota from other errors.
  const std::string& kind = result.failure().kind;
  if (kind == "StorageFull") return {ENOSPC, std::generic_category()};
  if (kind == "QuotaExceeded") return {EDQUOT, std::generic_category()};
  return {EIO, std::generic_category()};
}

// A missing file counts as removed, so a repeated call succeeds. The data goes first: a record
// left alone finds a partial of length 0 and cannot cause a resume at a later offset.
std::error_code remove_partial(const std::filesystem::path& models_folder, ModelFileId id) {
  for (const auto& path : {partial_path(models_folder, id), part_meta_path(models_folder, id)}) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  }
  return {};
}

// Finished files count with their full size, others with their recorded bytes: one finished file
// of 300 and a record of 64 give 364.
uint64_t tier_bytes_present(const std::filesystem::path& models_folder, LocalTier tier) {
  uint64_t total = 0;
  for (ModelFileId id : tier_files(tier)) {
    if (local::model_file_status(models_folder, id) == local::ModelFileStatus::Ok) {
      total += local::model_file_size(id);
    } else {
      total += read_part_meta(models_folder, id).value_or(0);
    }
  }
  return total;
}

// One tier's job on the worker thread.
class TierJob {
 public:
  TierJob(DownloadManager& manager, LocalTier tier, std::shared_ptr<JobControl> control)
      : m_(manager), folder_(manager.models_folder()), tier_(tier), control_(std::move(control)) {}

  // Ends at the first file that does not succeed. Files finished before that stay in place, and
  // the next run skips them by their status.
  JobEnd run() {
    const auto obtained = obtain_manifest(m_.manifest_, *m_.options_.http, m_.clock());
    if (const auto* failure = std::get_if<DownloadFailure>(&obtained)) return *failure;
    const Manifest& manifest = std::get<Manifest>(obtained);

    std::vector<ManifestFile> pending;
    for (ModelFileId id : tier_files(tier_)) {
      if (local::model_file_status(folder_, id) == local::ModelFileStatus::Ok) continue;
      const auto it = manifest.files.find(id);
      // Found out before any model data is fetched, so an incomplete manifest does not leave a
      // tier half downloaded.
      if (it == manifest.files.end()) return DownloadFailure::Server;
      pending.push_back(it->second);
    }

    uint64_t need = 0;
    // The min keeps the unsigned subtraction from wrapping: of 100 bytes with 30 recorded, 70 are
    // needed; with 120 recorded, 0.
    for (const auto& e : pending) need += e.bytes - std::min(e.bytes, read_part_meta(folder_, e.id).value_or(0));
    std::error_code ec;
    // The folder must exist before its free space can be asked for.
    std::filesystem::create_directories(folder_, ec);
    if (ec) return DownloadFailure::Other;
    const auto free = m_.options_.free_space(folder_);
    // Asks for a tenth more than the missing bytes: 1000 needed means at least 1100 free.
    if (free && *free < need + need / 10) return DownloadFailure::DiskFull;

    bytes_total_ = local::tier_download_bytes(tier_);
    for (const auto& e : pending) {
      JobEnd end = download_file(e);
      if (!std::holds_alternative<Succeeded>(end)) return end;
    }
    return Succeeded{};
  }

 private:
  // A set flag, cancel before pause.
  std::optional<bool> stop_asked() const {
    // True means cancel, false means pause, and no value means go on. Callers must test the
    // optional itself, not its content.
    if (control_->cancel.load()) return true;
    if (control_->pause.load()) return false;
    return std::nullopt;
  }

  // offset counts only chunks that were checked and written, so a pause drops the chunk still in
  // memory. If the record or the removal fails, the job ends as failed, not as stopped.
  JobEnd stop(const ManifestFile& e, uint64_t offset, bool cancel) {
    const std::error_code ec = cancel ? remove_partial(folder_, e.id) : write_part_meta(folder_, e, offset);
    if (ec) return io_failure(ec);
    return Stopped{};
  }

  JobEnd download_file(const ManifestFile& e) {
    // The bytes of the tier's other files. This file's recorded part is taken out because
    // report_progress adds its offset: 364 present with 64 of them here gives a base of 300.
    base_ = tier_bytes_present(folder_, tier_) - read_part_meta(folder_, e.id).value_or(0);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return io_failure(ec);

    const auto part = partial_path(folder_, e.id);
    uint64_t offset = 0;
    if (const auto meta = read_full_part_meta(folder_, e.id)) {
      std::error_code size_ec;
      uint64_t length = std::filesystem::file_size(part, size_ec);
      if (size_ec) length = 0;  // a missing partial file has length 0
      // A resume needs a record for this very content, a count on a chunk border, since the hashes
      // are per chunk, and a partial at least that long. Otherwise the file starts again from 0.
      if (meta->sha256 == e.sha256 && meta->bytes == e.bytes && meta->downloaded % kChunkBytes == 0 &&
          meta->downloaded <= length) {
        offset = meta->downloaded;
      }
    }
    ql::rt::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return io_failure(last_error());
    // Cuts off what lies beyond the last recorded chunk. With two chunks recorded and two and a
    // half on disk, the half is dropped and fetched again.
    if (::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0) return io_failure(last_error());
    report_progress(offset);

    std::string chunk;
    while (offset < e.bytes) {
      const uint64_t length = std::min<uint64_t>(e.bytes - offset, kChunkBytes);
      // Needs one hash for each chunk begun: a file of two and a half chunks uses entries 0, 1 and
      // 2, the last with a shorter length.
      const std::string& expected = e.chunk_sha256[offset / kChunkBytes];
      std::optional<DownloadFailure> last;
      bool good = false;
      for (int attempt = 1; attempt <= kTriesPerChunk && !good; ++attempt) {
        if (attempt > 1) {
          // No wait before the first try, then 2 s and 4 s.
          const auto wait = std::chrono::seconds(2 * (attempt - 1));
          for (auto waited = std::chrono::milliseconds(0);; waited += kWaitSlice) {
            // Asked before the first sleep and again after the last one, so a 2 s wait makes 20
            // sleeps and 21 checks.
            if (const auto s = stop_asked()) return stop(e, offset, *s);
            if (waited >= wait) break;
            m_.clock().sleep_for(kWaitSlice);
          }
        }
        // A retry fetches the chunk from its start, so bytes of the failed try must go.
        chunk.clear();
        std::optional<bool> stop_seen;
        const RangeOutcome got = m_.options_.http->http_get_range(e.url, offset, length, [&](std::string_view bytes) {
          // A large delivery is cut up so that the flags are polled in between: 150000 bytes pass
          // as 65536, 65536 and 18928. Returning false asks the transport to end the transfer.
          while (!bytes.empty()) {
            if ((stop_seen = stop_asked())) return false;
            const size_t n = std::min(bytes.size(), kNetworkReadBlock);
            chunk.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            report_progress(offset + chunk.size());
          }
          return true;
        });
        // Tested before got.error, since a transfer ended by the callback must not be taken for a
        // network failure and retried.
        if (stop_seen) return stop(e, offset, *stop_seen);
        if (got.error) {
          last = fetch_failure(*got.error);
          continue;
        }
        // A short answer can come without an error. One that is too long passes here but fails the
        // hash below.
        if (chunk.size() < length) {
          last = fetch_failure(FetchError::interrupted());
          continue;
        }
        ql::rt::Sha256 hash;
        hash.update(chunk.data(), chunk.size());
        if (hash.hex() != expected) {
          last = DownloadFailure::Integrity;
          continue;
        }
        good = true;
      }
      if (!good) return last.value_or(DownloadFailure::Other);
      // The data is synced before the record counts it. In the other order a crash could leave a
      // record that vouches for bytes never written.
      if (!write_all(fd.get(), chunk.data(), chunk.size(), offset) || ::fsync(fd.get()) != 0) {
        return io_failure(last_error());
      }
      offset += length;
      if (const auto wec = write_part_meta(folder_, e, offset)) return io_failure(wec);
      report_progress(offset);
    }
    chunk.clear();
    // Gives the chunk's memory back before the long read of the whole file.
    chunk.shrink_to_fit();

    m_.with_state([](DownloadState& s) {
      if (s.active) s.active->phase = JobPhase::Verifying;
    });
    m_.send(DownloadEvent{DownloadEvent::Kind::Changed, tier_, 0, 0, 0, false, DownloadFailure::Other});
    std::error_code hash_ec;
    // Reads the file back from the descriptor, which also covers chunks kept from an earlier run
    // that were not hashed again on resume.
    const std::string digest = sha256_file_hex(fd.get(), hash_ec);
    if (hash_ec) return io_failure(hash_ec);
    // The mismatch does not show which chunk is bad, so data and record both go and the next
    // download starts from 0.
    if (digest != e.sha256) {
      fd.reset();
      if (const auto rec = remove_partial(folder_, e.id)) return io_failure(rec);
      return DownloadFailure::Integrity;
    }
    if (::fsync(fd.get()) != 0) return io_failure(last_error());
    fd.reset();
    // The final name appears only after the content is checked and synced, so a crash cannot leave
    // an incomplete file under it.
    if (::rename(part.c_str(), local::model_file_path(folder_, e.id).c_str()) != 0) return io_failure(last_error());
    // Makes the rename itself durable before the progress record is removed.
    store::sync_parent_dir(part);
    ::unlink(part_meta_path(folder_, e.id).c_str());
    return Succeeded{};
  }

  // The shared state is updated on every call, while events are spaced by kProgressSpacing. The
  // rate covers the time since the last event sent, not since the last call: 5 MB more after 0.5 s
  // gives 10 MB/s.
  void report_progress(uint64_t offset) {
    const uint64_t done = base_ + offset;
    m_.with_state([&](DownloadState& s) {
      if (s.active) {
        s.active->bytes_present = done;
        s.active->phase = JobPhase::Downloading;
      }
    });
    const auto now = m_.clock().now();
    uint64_t per_sec = 0;
    if (last_event_) {
      // Also leaves when the clock reads earlier than before. What passes is at least 250 ms, so
      // the division below cannot be by zero.
      if (now < *last_event_ || now - *last_event_ < kProgressSpacing) return;
      const double seconds = std::chrono::duration<double>(now - *last_event_).count();
      // A retry drops the unfinished chunk, so done can fall; the rate is then 0 instead of a
      // wrapped difference.
      const double rate = static_cast<double>(done > last_done_ ? done - last_done_ : 0) / seconds;
      if (std::isnan(rate) || rate < 0) {
        // Converting a double outside the range of uint64_t is undefined, so such values are
        // caught before the cast.
        per_sec = 0;
      } else if (rate >= static_cast<double>(std::numeric_limits<uint64_t>::max())) {
        per_sec = std::numeric_limits<uint64_t>::max();
      } else {
        per_sec = static_cast<uint64_t>(rate);
      }
    }
    last_event_ = now;
    last_done_ = done;
    m_.send(DownloadEvent{DownloadEvent::Kind::Progress, tier_, done, bytes_total_, per_sec, false,
                          DownloadFailure::Other});
  }

  DownloadManager& m_;
  std::filesystem::path folder_;
  LocalTier tier_;
  std::shared_ptr<JobControl> control_;
  uint64_t bytes_total_ = 0;
  uint64_t base_ = 0;
  std::optional<ql::rt::MonoTime> last_event_;
  uint64_t last_done_ = 0;
};

DownloadManager::DownloadManager(DownloadManagerOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &ql::rt::system_clock();
  if (!options_.free_space) options_.free_space = statvfs_free_bytes;
  manifest_.models_folder = options_.models_folder;
  manifest_.base = options_.base;
  manifest_.public_key_text = options_.public_key_text;
}

// start_download calls shared_from_this(), which needs a shared_ptr that already owns the object.
std::shared_ptr<DownloadManager> DownloadManager::create(DownloadManagerOptions options) {
  return std::shared_ptr<DownloadManager>(new DownloadManager(std::move(options)));
}

void DownloadManager::send(const DownloadEvent& event) const {
  if (options_.sink) options_.sink(event);
}

void DownloadManager::start_download(LocalTier tier, bool becomes_default) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(state_.failures, [&](const auto& f) { return f.first == tier; });
    // Set even when the tier is already queued or running, so asking for it as default during its
    // download still takes effect.
    if (becomes_default) state_.becomes_default.insert(tier);
    const bool active = state_.active && state_.active->tier == tier;
    if (!active && std::find(state_.queue.begin(), state_.queue.end(), tier) == state_.queue.end()) {
      state_.queue.push_back(tier);
    }
    // The flag changes under the same lock as the queue. Either the running worker still finds the
    // new tier, or it has cleared the flag and a new thread starts here.
    if (!state_.worker) {
      state_.worker = true;
      try {
        // The detached thread holds its own reference, so the manager outlives its last user.
        std::thread([self = shared_from_this()] {
          ql::rt::set_current_thread_name("ql-model-download");
          download_body(self);
        }).detach();
      } catch (const std::system_error&) {
        // The tier stays queued, and the next start_download tries again to start a thread.
        state_.worker = false;
      }
    }
  }
  send(DownloadEvent{});
}

bool DownloadManager::downloads_active() {
  std::lock_guard lock(mutex_);
  return state_.active.has_value() || !state_.queue.empty();
}

void download_body(std::shared_ptr<DownloadManager> manager) {
  DownloadManager& m = *manager;
  for (;;) {
    LocalTier tier;
    std::shared_ptr<JobControl> control;
    {
      std::lock_guard lock(m.mutex_);
      if (m.state_.queue.empty()) {
        m.state_.worker = false;
        return;
      }
      tier = m.state_.queue.front();
      m.state_.queue.pop_front();
      control = std::make_shared<JobControl>();
      // Done under the same lock as the pop, so other threads do not see the tier in neither
      // place.
      m.state_.active = ActiveJob{tier, JobPhase::Downloading, tier_bytes_present(m.models_folder(), tier), control};
    }
    m.send(DownloadEvent{});
    // Runs without the lock, so a long download does not block callers that read or change the
    // state.
    const JobEnd end = TierJob(m, tier, control).run();
    DownloadEvent event;
    event.tier = tier;
    {
      std::lock_guard lock(m.mutex_);
      m.state_.active.reset();
      if (const auto* failure = std::get_if<DownloadFailure>(&end)) {
        m.state_.failures.emplace_back(tier, *failure);
        event.kind = DownloadEvent::Kind::Failed;
        event.failure = *failure;
      } else if (std::holds_alternative<Succeeded>(end)) {
        event.kind = DownloadEvent::Kind::Downloaded;
        // The wish is used up only by success. After a failure or a pause it stays, so a later
        // finished download still becomes the default.
        event.becomes_default = m.state_.becomes_default.erase(tier) != 0;
      }
    }
    m.send(event);
  }
}

}  // namespace quillora::models::fetch
