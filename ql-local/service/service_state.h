#pragma once
// Bookkeeping shared by ql-local's main thread and its decode worker.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire_types.h"

namespace ql::local {

class ServiceState {
 public:
  // Read by the engine's abort callback and the stream loop.
  std::atomic<bool> cancel_flag{false};

  // Cancels for queued takes that had not begun yet, oldest first. Each waits
  // for its own take, so cancelling two queued takes cancels both.
  static constexpr size_t kMaxPendingCancels = 32;

  // The main thread posted work for a take (a transcribe_file or a stream).
  void queue_take(const std::string& take_id);
  // The worker starts work on a queued take; false when a cancel for it was pending.
  bool begin_take(const std::string& take_id);
  // The worker answered a queued take without beginning it.
  void drop_queued_take(const std::string& take_id);
  // A cancel request: stops the current take or waits for a queued one; a
  // cancel for any other take (finished or never seen) is ignored, so it can
  // never refuse a later retry under the same id.
  void cancel_take(const std::string& take_id);
  void clear_current_take();

  // Stream bookkeeping (main thread appends, worker removes).
  void add_active_stream(const std::string& take_id);
  void end_stream(const std::string& take_id);
  enum class CancelTarget { ActiveStream, LastStream, Other };
  CancelTarget classify_cancel(const std::string& take_id);

  // Model bookkeeping for the health answer.
  void set_loaded(std::optional<std::pair<LocalTier, Device>> loaded);
  std::optional<std::pair<LocalTier, Device>> loaded() const;

  // For tests.
  std::optional<std::string> current_take() const;
  std::vector<std::string> pending_cancels() const;
  std::vector<std::string> queued_takes() const;

 private:
  // Under pending_lock_: removes one queue entry of the take, and its pending
  // cancels once no entry is left.
  void unqueue_locked(const std::string& take_id);

 private:
  mutable std::mutex take_lock_;
  std::optional<std::string> current_take_;
  mutable std::mutex pending_lock_;
  std::vector<std::string> pending_cancels_;
  std::vector<std::string> queued_takes_;  // under pending_lock_, one entry per posted piece of work
  std::mutex stream_lock_;
  std::vector<std::string> active_streams_;
  std::optional<std::string> last_stream_;
  mutable std::mutex model_lock_;
  std::optional<std::pair<LocalTier, Device>> loaded_;
};

}  // namespace ql::local
