/*
 * Turns take commands into a WAV file on one thread and pushes its contents to disk from a second
 * one. The handle class sends Start, Samples and Finish down a channel; the loop applies them in
 * order to a single optional take, so that take needs no lock. Only the flush flags and the
 * duplicate handle are shared with the flush thread. Samples are written before the header that
 * counts them. Ending the command channel finishes an open take, then ends the flush thread.
 */
#include "recorder/wav_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "recorder/pcm16.h"
#include "records/engine_records.h"
#include "runtime/thread_name.h"

namespace ql::engine::wav {

namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

class PosixFileOps final : public FileOps {};

// Flags shared by ql-wav and ql-wav-sync for one take.
struct SyncFlags {
  // Set by the writer when it requests a periodic flush and cleared once that flush has run, so at
  // most one per take is outstanding.
  std::atomic<uint8_t> sync_pending{0};
  // Stays 1 once set; finish reads it to decide the take's status.
  std::atomic<uint8_t> sync_failed{0};
};

// The duplicate handle; closed when its last holder lets go.
class SharedHandle {
 public:
  // Takes ownership of fd. The FileOps object is held by reference and must outlive every queued
  // request.
  SharedHandle(int fd, const FileOps& ops) : fd_(fd), ops_(ops) {}
  ~SharedHandle() { ops_.close(fd_); }
  SharedHandle(const SharedHandle&) = delete;
  SharedHandle& operator=(const SharedHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  const FileOps& ops_;
};

struct SyncRequest {
  std::shared_ptr<SharedHandle> duplicate;
  std::shared_ptr<SyncFlags> flags;
  // False for the flush requested by finish, which neither checks nor clears sync_pending.
  bool periodic = true;
};

void run_sync(const SyncRequest& request, const FlushFile& flush) {
  if (!flush(request.duplicate->fd())) request.flags->sync_failed.store(1);
  if (request.periodic) request.flags->sync_pending.store(0);
}

// An exception must still clear sync_pending, or request_sync would skip every later periodic
// flush of this take.
void run_sync_guarded(const SyncRequest& request, const FlushFile& flush) {
  try {
    run_sync(request, flush);
  } catch (...) {
    request.flags->sync_failed.store(1);
    if (request.periodic) request.flags->sync_pending.store(0);
  }
}

void sync_loop(rt::Receiver<SyncRequest> requests, FlushFile flush) {
  while (auto request = requests.recv()) run_sync_guarded(*request, flush);
}

struct WavFile {
  std::vector<uint8_t> buffer;  // reused for every conversion
  int fd = -1;
  uint32_t total_samples = 0;
};

struct TakeFile {
  std::filesystem::path path;
  // Empty when the file could not be created or its first header failed; the take still exists so
  // that Finish can report it.
  std::optional<WavFile> file;
  rt::MonoTime last_header{};
  std::shared_ptr<SyncFlags> flags = std::make_shared<SyncFlags>();
  std::shared_ptr<SharedHandle> duplicate;
  bool failed = false;
};

class Writer {
 public:
  explicit Writer(WriterOptions options) : opt_(std::move(options)), ops_(*opt_.ops), clock_(*opt_.clock) {}

  void run(rt::Receiver<WavCommand>& commands) {
    start_sync_thread();
    for (;;) {
      // The header is due 200 ms after the last rewrite, however often a
      // command wakes the loop in between.
      const rt::MonoTime deadline = take_ ? take_->last_header + kHeaderInterval : clock_.now() + kHeaderInterval;
      auto got = commands.recv_until(deadline, clock_);
      // A timeout falls through to periodic_header, so the header is also refreshed while no
      // samples arrive.
      if (got.status == rt::RecvStatus::Disconnected) break;
      guarded([&] {
        if (got.ok()) handle(std::move(*got.value));
        periodic_header();
      });
    }
    guarded([&] {
      if (take_) finish(true);
    });
    // The sender goes first: sync_loop leaves its loop only when recv yields nothing, so joining
    // before this would block.
    sync_tx_.reset();
    if (sync_thread_.joinable()) sync_thread_.join();
  }

  // A step that throws (an allocation failure) fails the current take
  // instead of ending the thread; a Finish whose reply was not sent leaves
  // the recorder a closed status channel, which it reads as storage_failed.
  template <class F>
  void guarded(F&& step) {
    try {
      step();
    } catch (...) {
      if (take_) take_->failed = true;
    }
  }

 private:
  void start_sync_thread() {
    if (!opt_.start_sync_thread) return;
    auto [tx, rx] = rt::unbounded<SyncRequest>();
    try {
      sync_thread_ = rt::spawn_named("ql-wav-sync", sync_loop, std::move(rx), opt_.flush);
      sync_tx_ = std::move(tx);
    } catch (const std::system_error&) {
      // Carry on without it: flushes then run here.
    }
  }

  void handle(WavCommand&& cmd) {
    if (auto* s = std::get_if<command::Start>(&cmd)) {
      on_start(s->path);
    } else if (auto* s = std::get_if<command::Samples>(&cmd)) {
      on_samples(s->samples);
    } else {
      auto& f = std::get<command::Finish>(cmd);
      // Finish without a take answers StorageFailed, even when keep is false.
      const uint8_t status = take_ ? finish(f.keep) : static_cast<uint8_t>(EngineErrorCode::StorageFailed);
      (void)f.reply.try_send(status);  // a reply nobody waits for is ignored
    }
  }

  void periodic_header() {
    if (!take_) return;
    const rt::MonoTime now = clock_.now();
    if (now - take_->last_header < kHeaderInterval) return;
    // Moved forward even if the take has no file or the write then fails. Otherwise the deadline
    // in run would stay in the past and the loop would spin.
    take_->last_header = now;
    if (take_->file && !rewrite_header(*take_->file)) {
      take_->failed = true;
      return;
    }
    request_sync();
  }

  void on_start(const std::filesystem::path& path) {
    // A Start during an open take keeps the old file; its status is dropped because nobody asked
    // for it.
    if (take_) finish(true);
    TakeFile take;
    take.path = path;
    int fd = -1;
    const bool folder_ok = !path.has_parent_path() || ops_.create_folders(path.parent_path());
    if (folder_ok) fd = ops_.create_new(path);
    if (fd >= 0) {
      WavFile file;
      file.fd = fd;
      // Writing the zero-sample header at once makes the file a valid, empty WAV before any audio
      // arrives.
      if (rewrite_header(file)) {
        take.file = std::move(file);
      } else {
        ops_.close(fd);  // nothing is deleted: the take just has no file
      }
    }
    if (!take.file) {
      take.failed = true;
    } else {
      // Without a duplicate the take goes on, and request_sync and finish flush the main
      // descriptor on this thread.
      const int dup = ops_.duplicate(take.file->fd);
      if (dup >= 0) take.duplicate = std::make_shared<SharedHandle>(dup, ops_);
    }
    take.last_header = clock_.now();
    take_ = std::move(take);
    request_sync();
  }

  void on_samples(const std::vector<float>& samples) {
    // After a failure no more samples are appended, so the file has no gap in the middle of the
    // audio.
    if (!take_ || take_->failed || !take_->file) return;
    WavFile& f = *take_->file;
    if (!fits_wav_limit(f.total_samples, samples.size())) {
      take_->failed = true;  // "recording too large for a WAV file"
      return;
    }
    f.buffer.clear();
    f.buffer.reserve(samples.size() * 2);
    for (float s : samples) {
      // Going through uint16_t makes the shift yield plain bytes, low byte first: -2 becomes
      // 0xFFFE and is stored as FE FF.
      const auto v = static_cast<uint16_t>(pcm16_from_f32(s));
      f.buffer.push_back(static_cast<uint8_t>(v));
      f.buffer.push_back(static_cast<uint8_t>(v >> 8));
    }
    // Computed in 64 bits because the byte offset can exceed the signed 32-bit range. After 16000
    // samples the next block starts at 44 + 32000 = 32044.
    const uint64_t offset = kHeaderSize + uint64_t{f.total_samples} * 2;
    if (!ops_.write_at(f.fd, offset, f.buffer)) {
      take_->failed = true;
      return;
    }
    // Counted only after the whole block is written, so a failed write never reaches the header.
    f.total_samples += static_cast<uint32_t>(samples.size());
  }

  bool rewrite_header(WavFile& f) { return ops_.write_at(f.fd, 0, wav_header(f.total_samples)); }

  // Needs a current take. While a periodic flush is outstanding the request is skipped; a later
  // header interval asks again.
  void request_sync() {
    if (take_->duplicate) {
      if (take_->flags->sync_pending.exchange(1) != 0) return;  // a periodic flush is under way
      dispatch_sync({take_->duplicate, take_->flags, true});
    } else if (take_->file) {
      if (!rewrite_header(*take_->file) || !opt_.flush(take_->file->fd)) take_->failed = true;
    }
  }

  // Falls back to flushing on the calling thread when there is no flush thread or its channel
  // refuses the request.
  void dispatch_sync(SyncRequest request) {
    if (sync_tx_.valid() && sync_tx_.send(request) == rt::SendStatus::Ok) return;
    run_sync_guarded(request, opt_.flush);
  }

  uint8_t finish(bool keep) {
    // Moved out first, so take_ is already empty if a later step throws and the next Start begins
    // afresh.
    TakeFile take = std::move(*take_);
    take_.reset();
    constexpr uint8_t kFailed = static_cast<uint8_t>(EngineErrorCode::StorageFailed);
    if (!take.file) return keep ? kFailed : kCodeNone;
    WavFile& f = *take.file;
    if (!keep) {
      ops_.close(f.fd);
      take.duplicate.reset();
      ops_.remove(take.path);
      return kCodeNone;
    }
    bool ok = rewrite_header(f);
    // The queued request shares ownership of the duplicate, so closing f.fd below does not disturb
    // it. Its result is not awaited; the status covers flush failures recorded by then.
    if (take.duplicate) {
      dispatch_sync({take.duplicate, take.flags, false});
    } else if (!opt_.flush(f.fd)) {
      ok = false;
    }
    ops_.close(f.fd);
    if (take.failed || take.flags->sync_failed.load() != 0) ok = false;
    return ok ? kCodeNone : kFailed;
  }

  // Declared before ops_ and clock_, which are bound to objects that its pointers name; members
  // initialise in this order.
  WriterOptions opt_;
  const FileOps& ops_;
  const rt::Clock& clock_;
  rt::Sender<SyncRequest> sync_tx_;
  std::jthread sync_thread_;
  std::optional<TakeFile> take_;
};

}  // namespace

std::array<uint8_t, kHeaderSize> wav_header(uint32_t total_samples) {
  std::array<uint8_t, kHeaderSize> h{};
  const uint64_t data = uint64_t{total_samples} * 2;
  // The RIFF size counts everything after its first 8 bytes: 36 header bytes plus the data. For
  // 16000 samples, data is 32000 and riff 32036.
  const uint64_t riff = data + 36;
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, riff > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(riff));
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, kSampleRate);
  // Bytes per second, 32000, since each mono sample takes two bytes.
  put_u32(h.data() + 28, kSampleRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(data));
  return h;
}

bool fits_wav_limit(uint64_t total, uint64_t count) {
  if (count >= (uint64_t{1} << 32)) return false;
  const uint64_t sum = total + count;
  if (sum < total) return false;
  // The first test keeps the doubling from overflowing. The largest accepted sum is 2147483629:
  // doubled it is 4294967258, and with the 36 header bytes it still fits 32 bits.
  return sum <= 2147483647u && sum * 2 < 4294967260u;
}

TakeName parse_take_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "take-", kSuffix = ".wav";
  // Prefix and suffix take 9 characters, so 10 leaves room for at least one more and keeps the
  // substr length from wrapping.
  if (name.size() < 10 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return {};
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Reached by "take-+.wav", which passes the length test but has no digits.
  if (digits.empty()) return {};
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. At n = 1844674407370955161 a next digit of 5
    // gives exactly the largest u64, and 6 is rejected.
    if (n > (UINT64_MAX - d) / 10) return {};
    n = n * 10 + d;
  }
  return {true, n};
}

TakeName parse_take_file_name(const std::filesystem::directory_entry& entry) {
  // Names are bytes on Linux; invalid UTF-8 cannot match the ASCII pattern anyway.
  return parse_take_file_name(std::string_view(entry.path().filename().native()));
}

bool FileOps::create_folders(const std::filesystem::path& folder) const {
  // Missing folders are made private to the user, like the take files.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // Collects missing folders from the innermost outwards. A relative path ends at an empty parent;
  // the root is its own parent, hence the break.
  for (std::filesystem::path p = folder; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because the folder may appear between the check and this call; the final
    // is_directory rejects a plain file of that name.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(folder, ec);
}

int FileOps::create_new(const std::filesystem::path& path) const {
  int fd;
  do {
    // Dictations are private to the user.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Repeats pwrite until all bytes are out, resuming after a short write. A return of 0 counts as
// failure, which avoids an endless loop.
bool FileOps::write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Both descriptors refer to the same open file, so a flush through the duplicate covers data
// written through the original.
int FileOps::duplicate(int fd) const { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void FileOps::close(int fd) const {
  if (fd >= 0) ::close(fd);
}

bool FileOps::remove(const std::filesystem::path& path) const {
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

const FileOps& posix_file_ops() {
  static const PosixFileOps ops;
  return ops;
}

bool flush_file(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void writer_loop(rt::Receiver<WavCommand> commands, WriterOptions options) {
  Writer writer(std::move(options));
  writer.run(commands);
}

std::optional<WavWriter> WavWriter::start(WriterOptions options) {
  auto [tx, rx] = rt::unbounded<WavCommand>();
  try {
    std::jthread thread = rt::spawn_named("ql-wav", writer_loop, std::move(rx), std::move(options));
    return WavWriter(std::move(tx), std::move(thread));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void WavWriter::start_take(const std::filesystem::path& path) const { (void)tx_.send(command::Start{path}); }

void WavWriter::samples(std::vector<float> samples) const { (void)tx_.send(command::Samples{std::move(samples)}); }

rt::Receiver<uint8_t> WavWriter::request_finish(bool keep) const {
  // Capacity 1 holds the single status byte, so the writer can reply without waiting for the
  // caller.
  auto [reply_tx, reply_rx] = rt::bounded<uint8_t>(1);
  (void)tx_.send(command::Finish{std::move(reply_tx), keep});
  return std::move(reply_rx);
}

void WavWriter::close() {
  // Dropping the sender lets the writer loop see the disconnect; joining first would wait on a
  // loop that is still receiving. The joinable check covers repeated calls and moved-from writers.
  tx_.reset();
  if (thread_.joinable()) thread_.join();
}

}  // namespace ql::engine::wav
