/*
 * Runs watcher threads and ties the life of each to a handle. start_watcher_thread launches the
 * body, blocks until it reports how setup went, and returns either a WatcherHandle or an error
 * text; the handle later asks the thread to stop and joins it. The logging helpers record a failed
 * start and hand the result on.
 */
#include "platform/watchers.h"

#include <system_error>

#include "runtime/thread_name.h"

namespace quillora::platform {

WatcherHandle::WatcherHandle(std::thread thread, std::function<void()> request_stop)
    : thread_(std::move(thread)), request_stop_(std::move(request_stop)) {}

WatcherHandle& WatcherHandle::operator=(WatcherHandle&& other) noexcept {
  if (this != &other) {
    // The thread held so far must be joined first: assigning over a joinable std::thread calls
    // std::terminate.
    stop();
    thread_ = std::move(other.thread_);
    request_stop_ = std::move(other.request_stop_);
  }
  return *this;
}

WatcherHandle::~WatcherHandle() { stop(); }

void WatcherHandle::stop() {
  if (!thread_.joinable()) return;
  if (request_stop_) request_stop_();
  thread_.join();
}

WatcherStart start_watcher_thread(const std::string& name, std::function<void(WatcherReplySender)> body,
                                  std::function<void()> request_stop) {
  auto [reply_tx, reply_rx] = ql::rt::bounded<WatcherReply>(1);
  std::thread thread;
  try {
    // The sender moves into the thread, so a body that drops it without replying ends the recv
    // below instead of leaving it waiting.
    thread = std::thread([name, body = std::move(body), reply_tx = std::move(reply_tx)]() mutable {
      ql::rt::set_current_thread_name(name);
      body(std::move(reply_tx));
    });
  } catch (const std::system_error& e) {
    return name + ": cannot start thread: " + e.what();
  }
  auto reply = reply_rx.recv();
  if (!reply || *reply) {
    // Joined on both failure paths, because destroying a joinable std::thread ends the program.
    thread.join();
    return name + ": " + (reply ? **reply : std::string("thread exited during setup"));
  }
  return std::make_unique<WatcherHandle>(std::move(thread), std::move(request_stop));
}

ForegroundMemory& foreground_memory() {
  static ForegroundMemory memory;
  return memory;
}

namespace {

WatcherStart log_failed(const log::LogSender& log, WatcherStart result, std::string_view msg) {
  // The reason stays out of the log: it may name system details.
  if (std::holds_alternative<std::string>(result)) log::log_event(log, "platform", msg);
  return result;
}

}  // namespace

WatcherStart log_display_listener_failed(const log::LogSender& log, WatcherStart result) {
  return log_failed(log, std::move(result), "displayListenerFailed");
}

WatcherStart log_focus_watch_failed(const log::LogSender& log, WatcherStart result) {
  return log_failed(log, std::move(result), "focusWatchFailed");
}

}  // namespace quillora::platform
