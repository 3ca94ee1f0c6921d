#pragma once
// The display listener and the focus watcher as the program keeps them: a
// handle that stops its thread when dropped, the record that keeps both
// alive, the remembered foreground window of another program, and the log
// lines for a watcher that could not start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "log/structured_log.h"
#include "runtime/channel.h"

namespace quillora::platform {

// Display event names (screen_layout.h) from the listener to the pump.
using DisplaySender = ql::rt::Sender<std::string>;
using DisplayReceiver = ql::rt::Receiver<std::string>;

// A running watcher thread. Dropping it asks the thread to stop and joins it.
class WatcherHandle {
 public:
  WatcherHandle(std::thread thread, std::function<void()> request_stop);
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&&) noexcept;
  ~WatcherHandle();

 private:
  void stop();
  std::thread thread_;
  std::function<void()> request_stop_;
};

// A spawner's answer: the handle, or "<thread name>: <reason>".
using WatcherStart = std::variant<std::unique_ptr<WatcherHandle>, std::string>;

// A watcher thread's answer once it is set up: none when it runs, else the reason.
using WatcherReply = std::optional<std::string>;
using WatcherReplySender = ql::rt::Sender<WatcherReply>;

// Starts thread name running body and waits for the one reply body sends;
// the handle stops it with request_stop. Errors read "<name>: <reason>",
// "<name>: thread exited during setup" or "<name>: cannot start thread: …".
WatcherStart start_watcher_thread(const std::string& name, std::function<void(WatcherReplySender)> body,
                                  std::function<void()> request_stop);

// Kept for the program's life so both watchers keep running; nothing reads it.
struct PlatformWatchers {
  std::unique_ptr<WatcherHandle> display;
  std::unique_ptr<WatcherHandle> focus;
};

// The last foreground window that belongs to another process (0 = none).
// Written by the focus watcher, read by the widget commands; whole-word atomic.
class ForegroundMemory {
 public:
  uint64_t last_external_foreground() const { return window_.load(std::memory_order_acquire); }
  void remember(uint64_t window) {
    if (window != 0) window_.store(window, std::memory_order_release);
  }
  // Foreground changes the watcher has looked at, remembered or not.
  uint64_t changes_seen() const { return seen_.load(std::memory_order_acquire); }
  void note_change() { seen_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> window_{0};
  std::atomic<uint64_t> seen_{0};
};

// The process-wide memory the real focus watcher writes.
ForegroundMemory& foreground_memory();

// Log platform/displayListenerFailed (focusWatchFailed) with {} on an error;
// the result passes through.
WatcherStart log_display_listener_failed(const log::LogSender& log, WatcherStart result);
WatcherStart log_focus_watch_failed(const log::LogSender& log, WatcherStart result);

}  // namespace quillora::platform
