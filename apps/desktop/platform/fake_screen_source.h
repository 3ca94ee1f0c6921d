/*
 * Answers from one stored layout, copied out under a mutex, so a test can replace it with
 * set_layout() while another thread asks; the fullscreen flag and the counters are atomics outside
 * that lock.
 */
#pragma once
// A ScreenSource whose answers the test sets, counting the questions.

#include <atomic>
#include <mutex>

#include "platform/screen_source.h"

namespace quillora::platform {

class FakeScreenSource final : public ScreenSource {
 public:
  std::vector<MonitorInfo> enum_monitors() override {
    // Counted before locking, so a question still waiting for the mutex already shows.
    ++monitor_queries;
    std::lock_guard lock(mutex_);
    return layout_.monitors;
  }
  ScreenLayout screen_layout() override {
    ++layout_queries;
    std::lock_guard lock(mutex_);
    return layout_;
  }
  bool foreground_fullscreen() override {
    ++fullscreen_queries;
    return fullscreen.load();
  }

  void set_layout(ScreenLayout layout) {
    std::lock_guard lock(mutex_);
    layout_ = std::move(layout);
  }

  std::atomic<bool> fullscreen{false};
  std::atomic<int> monitor_queries{0};
  std::atomic<int> layout_queries{0};
  std::atomic<int> fullscreen_queries{0};

 private:
  std::mutex mutex_;
  ScreenLayout layout_;
};

}  // namespace quillora::platform
