#pragma once
// A bindings runtime record with a lock of its own, standing in for the
// pipeline's runtime state in tests.

#include <mutex>
#include <optional>
#include <string>

#include "bindings/bindings_file.h"
#include "bindings/shortcuts.h"

namespace quillora::bindings::test {

class LockedBindingsRuntime final : public BindingsRuntime {
 public:
  Facts read() const override {
    std::lock_guard lock(mu_);
    return facts_;
  }
  void set_shortcuts_paused(bool paused) override {
    std::lock_guard lock(mu_);
    facts_.shortcuts_paused = paused;
  }
  void set_capture_running(bool running) {
    std::lock_guard lock(mu_);
    facts_.capture_running = running;
  }
  void set_last_detected(BindingAction action, std::optional<std::string> time_text) {
    if (action_name(action).empty()) return;
    std::lock_guard lock(mu_);
    facts_.last_detected[static_cast<size_t>(action)] = std::move(time_text);
  }

 private:
  mutable std::mutex mu_;
  Facts facts_;
};

}  // namespace quillora::bindings::test
