#pragma once
// A HookBackend a test drives: it scripts whether the hooks install, queues
// input for the procedures, echoes probes and injected keys back when asked
// to, and records what the hook asked of it. Tests on a thread lock `mutex`;
// tests driving a HookCore directly need no lock.

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "hook/hook_core.h"
#include "platform/fake/fake_key_state_source.h"

namespace ql::engine::platform::fake {

using FakeInput = std::variant<hook::RawKeyInput, hook::RawMouseInput, hook::SessionNotice>;

struct FakeHookScript {
  std::mutex mutex;
  // Set by the test.
  bool keyboard_installs = true;
  bool mouse_installs = true;
  bool reinstall_succeeds = true;
  bool probes_accepted = true;       // send_key_probe succeeds
  bool mouse_probe_accepted = true;  // send_mouse_probe succeeds
  bool keyboard_sees = true;         // the keyboard hook receives input
  bool mouse_sees = true;            // the mouse hook receives input
  bool key_probe_returns = true;     // false: the keyboard probe is lost on its way
  bool mouse_probe_returns = true;   // false: the mouse probe is lost on its way
  std::optional<uint64_t> last_input;  // last_input_ms
  uint64_t input_clock = 0;            // input_clock_ms
  std::optional<std::pair<int32_t, int32_t>> cursor;
  std::array<bool, kBindingActionCount> swallowable{true, true, true, true};
  std::vector<std::string> refused;  // refused_grabs
  std::set<std::tuple<uint64_t, int32_t, int32_t>> landed;  // window_at answers true for these
  std::deque<FakeInput> inputs;  // delivered at the next dispatch
  // Read by the connection's round trip while the mouse hook changes: they
  // wait in the backend's queue without making its descriptor readable.
  std::deque<FakeInput> read_while_mouse_changes;
  FakeKeyStateSource keys;
  bool key_state_known = true;
  bool connection_lost = false;
  // Seen by the test.
  bool keyboard = false;
  bool mouse = false;
  bool motion = false;
  int reinstalls = 0;
  int key_probes = 0;
  int mouse_probes = 0;
  int masks = 0;
  int control_releases = 0;
  bool uninstalled = false;
  std::vector<std::pair<HookConfig, bool>> applied;  // (config, capturing) per apply_bindings
  std::vector<hook::WindowMove> moves;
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
    for (FakeInput& input : s_->read_while_mouse_changes) s_->inputs.push_back(std::move(input));
    s_->read_while_mouse_changes.clear();
    return s_->mouse;
  }
  void set_motion(bool wanted) override {
    std::lock_guard lock(s_->mutex);
    s_->motion = wanted;
  }
  void apply_bindings(const HookConfig& config, bool capturing) override {
    std::lock_guard lock(s_->mutex);
    s_->applied.emplace_back(config, capturing);
  }
  std::array<bool, kBindingActionCount> swallowable() const override {
    std::lock_guard lock(s_->mutex);
    return s_->swallowable;
  }
  std::vector<std::string> refused_grabs() const override {
    std::lock_guard lock(s_->mutex);
    return s_->refused;
  }
  bool reinstall() override {
    std::lock_guard lock(s_->mutex);
    ++s_->reinstalls;
    return s_->reinstall_succeeds;
  }
  int fd() const override { return -1; }
  bool dispatch(hook::HookInputSink& sink) override {
    std::unique_lock lock(s_->mutex);
    while (!s_->inputs.empty()) {
      FakeInput input = std::move(s_->inputs.front());
      s_->inputs.pop_front();
      lock.unlock();  // the procedures call back into the backend
      std::visit([&](auto&& i) { deliver(sink, i); }, input);
      lock.lock();
    }
    return !s_->connection_lost;
  }
  std::optional<std::pair<int32_t, int32_t>> cursor_position() override {
    std::lock_guard lock(s_->mutex);
    return s_->cursor;
  }
  const hook::KeyStateSource* key_state() override { return s_->key_state_known ? &s_->keys : nullptr; }
  bool inject_mask() override {
    std::lock_guard lock(s_->mutex);
    ++s_->masks;
    return true;
  }
  bool inject_control_release() override {
    std::lock_guard lock(s_->mutex);
    ++s_->control_releases;
    return true;
  }
  bool send_key_probe() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->probes_accepted) return false;
    ++s_->key_probes;
    if (s_->key_probe_returns) {
      for (bool up : {false, true}) {
        hook::RawKeyInput probe;
        probe.key.vk = hook::kVkProbe;
        probe.key.up = up;
        probe.key.injected = true;
        probe.extra_info = hook::kTagSelfTest;
        s_->inputs.emplace_back(probe);
      }
    }
    return true;
  }
  bool send_mouse_probe() override {
    std::lock_guard lock(s_->mutex);
    if (!s_->mouse_probe_accepted) return false;
    ++s_->mouse_probes;
    if (s_->mouse_probe_returns) {
      hook::RawMouseInput probe;
      probe.kind = hook::RawMouseInput::Kind::move;
      probe.injected = true;
      probe.extra_info = hook::kTagSelfTest;
      s_->inputs.emplace_back(probe);
    }
    return true;
  }
  std::optional<uint64_t> last_input_ms() override {
    std::lock_guard lock(s_->mutex);
    return s_->last_input;
  }
  uint64_t input_clock_ms() override {
    std::lock_guard lock(s_->mutex);
    return s_->input_clock;
  }
  void move_window(uint64_t window, int32_t x, int32_t y) override {
    std::lock_guard lock(s_->mutex);
    s_->moves.push_back({window, x, y});
  }
  bool window_at(uint64_t window, int32_t x, int32_t y) override {
    std::lock_guard lock(s_->mutex);
    return s_->landed.count({window, x, y}) != 0;
  }
  void uninstall() override {
    std::lock_guard lock(s_->mutex);
    s_->keyboard = s_->mouse = s_->motion = false;
    s_->uninstalled = true;
  }

 private:
  void deliver(hook::HookInputSink& sink, const hook::RawKeyInput& input) {
    if (keyboard_sees()) sink.key(input);
  }
  void deliver(hook::HookInputSink& sink, const hook::RawMouseInput& input) {
    bool seen = false;
    {
      std::lock_guard lock(s_->mutex);
      seen = s_->mouse_sees && s_->mouse &&
             (input.kind != hook::RawMouseInput::Kind::move || s_->motion || input.extra_info == hook::kTagSelfTest);
    }
    if (seen) sink.mouse(input);
  }
  void deliver(hook::HookInputSink& sink, hook::SessionNotice notice) { sink.notice(notice); }
  bool keyboard_sees() {
    std::lock_guard lock(s_->mutex);
    return s_->keyboard_sees && s_->keyboard;
  }

  std::shared_ptr<FakeHookScript> s_;
};

}  // namespace ql::engine::platform::fake
