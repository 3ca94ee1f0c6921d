#pragma once
// A HookBackend a test drives from its own thread: it scripts whether the
// hooks install, queues input events for the loop to report, and reads back
// what the hook thread asked of it.

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "hook/hook_thread.h"

namespace ql::engine::platform::fake {

struct FakeHookScript {
  std::mutex mutex;
  // Set by the test.
  bool keyboard_installs = true;
  bool mouse_installs = true;
  bool reinstall_succeeds = true;
  std::optional<std::pair<int32_t, int32_t>> cursor;
  std::deque<std::pair<hook::HookEvent, hook::EventPriority>> pending;  // reported at the next dispatch
  std::deque<hook::KeyInput> inputs;  // handed to the matcher at the next dispatch
  bool connection_lost = false;
  // Seen by the test.
  bool keyboard = false;
  bool mouse = false;
  int reinstalls = 0;
  bool uninstalled = false;
  std::vector<std::pair<HookConfig, bool>> applied;  // (config, capturing) per apply_bindings
};

class FakeHookBackend final : public hook::HookBackend {
 public:
  explicit FakeHookBackend(std::shared_ptr<FakeHookScript> script) : s_(std::move(script)) {}

  bool install_keyboard() override {
    std::lock_guard lock(s_->mutex);
    s_->keyboard = s_->keyboard_installs;
    return s_->keyboard;
  }
  bool set_mouse_hook(bool wanted) override {
    std::lock_guard lock(s_->mutex);
    s_->mouse = wanted ? s_->mouse_installs : false;
    return s_->mouse;
  }
  void apply_bindings(const HookConfig& config, bool capturing) override {
    std::lock_guard lock(s_->mutex);
    s_->applied.emplace_back(config, capturing);
  }
  bool reinstall() override {
    std::lock_guard lock(s_->mutex);
    ++s_->reinstalls;
    return s_->reinstall_succeeds;
  }
  int fd() const override { return -1; }
  bool dispatch(hook::HookEventQueue& events, const std::function<void(const hook::KeyInput&)>& on_input) override {
    std::lock_guard lock(s_->mutex);
    while (!s_->inputs.empty()) {
      on_input(s_->inputs.front());
      s_->inputs.pop_front();
    }
    while (!s_->pending.empty()) {
      auto [event, priority] = std::move(s_->pending.front());
      s_->pending.pop_front();
      events.send(std::move(event), priority);
    }
    return !s_->connection_lost;
  }
  std::optional<std::pair<int32_t, int32_t>> cursor_position() override {
    std::lock_guard lock(s_->mutex);
    return s_->cursor;
  }
  void uninstall() override {
    std::lock_guard lock(s_->mutex);
    s_->keyboard = s_->mouse = false;
    s_->uninstalled = true;
  }

 private:
  std::shared_ptr<FakeHookScript> s_;
};

}  // namespace ql::engine::platform::fake
