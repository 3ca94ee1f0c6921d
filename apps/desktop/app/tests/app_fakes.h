/*
 * Tests drive the application core through these doubles, which stand behind its interfaces, store
 * or count the calls they get and give the answers a test sets. The fixture puts them into an
 * AppState that the core can see once register_state has run, and it owns the clock, which moves
 * only when a test advances it. Work posted to the shell waits until run_posted runs it on the
 * test's thread, so the advance helpers alternate between running posted steps, checking a
 * condition and moving the clock. Records that other threads may write are atomic or kept under a
 * mutex.
 */
#pragma once
// Fakes of what the application core reaches, a shell that records what the
// core asks of it, and a fixture with a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "platform/fake_screen_source.h"
#include "shell/fake_shell.h"
#include "testing/eventually.h"

namespace quillora::app::test {

using namespace std::chrono_literals;

class FakeEngine final : public EngineControl {
 public:
  // The stop is counted even when dispatcher_alive is false: the flag decides only the answer, so
  // a test can act out a dispatcher that is gone and still see the attempt.
  bool request_stop() override {
    ++stops;
    return dispatcher_alive;
  }
  bool request_toggle(ql::engine::CaptureSource source) override {
    std::lock_guard lock(mutex);
    toggles.push_back(source);
    return dispatcher_alive;
  }
  bool recording() const override { return recording_flag.load(); }
  float input_level() const override { return level.load(); }

  // Atomic because a test sets these while another thread may be reading them through recording()
  // and input_level().
  std::atomic<bool> recording_flag{false};
  std::atomic<float> level{0};
  std::atomic<int> stops{0};
  std::atomic<bool> dispatcher_alive{true};
  std::mutex mutex;
  // Guarded by mutex; hold it when reading while another thread may still call request_toggle.
  std::vector<ql::engine::CaptureSource> toggles;
};

class FakePipeline final : public EnginePipeline {
 public:
  void handle_engine_event(App&, ql::engine::EngineEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  // In order of arrival. count() takes the lock but a direct read does not, so index into this
  // only when no further event can arrive, for example after count() has reached the number sent.
  std::vector<ql::engine::EngineEvent> events;
};

class FakeWidgetView final : public WidgetView {
 public:
  void widget_tick() override { ++ticks; }
  // Repeats are kept: two calls with true give {true, true}, which is how a test tells a post on
  // every check from a post on change.
  void set_fullscreen_suppressed(bool s) override { suppressed.push_back(s); }
  void apply_screen_layout(const platform::ScreenLayout& layout) override { layouts.push_back(layout); }
  void toggle_widget_visibility() override { ++toggles; }
  void set_phase(WidgetPhase phase, std::optional<std::string> text) override { phases.emplace_back(phase, text); }
  void enter_recording() override { ++recordings; }
  bool follow_drag(int32_t, int32_t, bool) override { return false; }
  void save_position() override {}
  // Touched on the event-loop thread only (the test's run_posted).
  int ticks = 0;
  int toggles = 0;
  int recordings = 0;
  std::vector<std::pair<WidgetPhase, std::optional<std::string>>> phases;
  std::vector<bool> suppressed;
  std::vector<platform::ScreenLayout> layouts;
};

class FakeCommands final : public CommandHooks {
 public:
  // Clears the deadline besides counting. Left in place it would still be expired at the next
  // check, and one capture could be cancelled again and again.
  void emit_binding_captured_cancelled(App& app) override {
    ++cancelled;
    if (auto s = app.state()) s->runtime.with([](RuntimeState& r) { r.capture_deadline.reset(); });
  }
  void set_shortcuts_paused(App& app, bool paused) override {
    // With works set to false the runtime state keeps its old value, which acts out a pause that
    // does not take effect.
    if (!works) return;
    if (auto s = app.state()) s->runtime.with([paused](RuntimeState& r) { r.shortcuts_paused = paused; });
  }
  std::atomic<int> cancelled{0};
  bool works = true;
};

// Forwards to a FakeShell and records emits and the exit with its time.
class RecordingShell final : public shell::Shell {
 public:
  explicit RecordingShell(const ql::rt::Clock& clock) : clock_(clock) {}
  struct Emit {
    std::string label, event;
    nlohmann::json payload;
  };

  void set_dispatcher(shell::CommandDispatcher d) override { inner.set_dispatcher(std::move(d)); }
  void set_menu_handler(shell::MenuHandler h) override { inner.set_menu_handler(std::move(h)); }
  void set_close_handler(shell::CloseHandler h) override { inner.set_close_handler(std::move(h)); }
  void set_tray_click_handler(shell::TrayClickHandler h) override { inner.set_tray_click_handler(std::move(h)); }
  void set_tray_host_handler(shell::TrayHostHandler h) override { inner.set_tray_host_handler(std::move(h)); }
  shell::Status create_window(const shell::WindowSpec& spec) override { return inner.create_window(spec); }
  bool has_window(std::string_view l) const override { return inner.has_window(l); }
  bool show_window(std::string_view l) override { return inner.show_window(l); }
  bool hide_window(std::string_view l) override { return inner.hide_window(l); }
  bool unminimize_window(std::string_view l) override { return inner.unminimize_window(l); }
  bool focus_window(std::string_view l) override { return inner.focus_window(l); }
  bool is_window_visible(std::string_view l) const override { return inner.is_window_visible(l); }
  shell::Status create_tray(const shell::TrayIconSpec& spec) override { return inner.create_tray(spec); }
  bool tray_host_present() const override { return inner.tray_host_present(); }
  void set_menu_checked(std::string_view id, bool checked) override { inner.set_menu_checked(id, checked); }
  // Emits stop here and do not reach inner, so read them from emits(). Label and event are copied
  // because the views need not outlive the call.
  void emit(std::string_view label, std::string_view event, nlohmann::json payload) override {
    std::lock_guard lock(mutex_);
    emits_.push_back({std::string(label), std::string(event), std::move(payload)});
  }
  // Takes no lock itself, since emit locks the same non-recursive mutex. Text that is not valid
  // JSON makes parse throw.
  void emit_json(std::string_view label, std::string_view event, std::string payload_json) override {
    emit(label, event, nlohmann::json::parse(payload_json));
  }
  void post(std::function<void()> step) override { inner.post(std::move(step)); }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    // The first exit wins: after exit(0) at 50 ms, an exit(1) at 80 ms changes neither the code
    // nor the time.
    if (!exit_code_) {
      exit_code_ = code;
      exit_at_ = clock_.now();
    }
  }
  int run() override { return inner.run(); }

  // A copy made under the lock, so the caller can walk it while other threads go on emitting.
  std::vector<Emit> emits() {
    std::lock_guard lock(mutex_);
    return emits_;
  }
  std::optional<int> exit_code() {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // Has a meaning only once exit_code() holds a value; before that it is the default time.
  ql::rt::MonoTime exit_at() {
    std::lock_guard lock(mutex_);
    return exit_at_;
  }

  shell::FakeShell inner;

 private:
  const ql::rt::Clock& clock_;
  std::mutex mutex_;
  std::vector<Emit> emits_;
  std::optional<int> exit_code_;
  ql::rt::MonoTime exit_at_{};
};

using quillora::testing::eventually;

class AppFixture : public ::testing::Test {
 protected:
  // The state is filled but not registered here, so a test can still test the time before
  // registration or change the state first.
  AppFixture() : shell(clock) {
    auto [tx, rx] = log::make_log_channel();
    log_rx = std::move(rx);
    state = std::make_shared<AppState>();
    state->log = tx;
    state->engine = engine;
    state->pipeline = pipeline;
    state->commands = commands;
    state->screen = screen;
    app = std::make_unique<App>(shell, clock);
  }
  // The app goes first, while the doubles, shell and clock its threads may use are still alive;
  // the reset joins the threads it spawned.
  ~AppFixture() override { app.reset(); }

  void register_state() { ASSERT_TRUE(app->manage(state)); }
  void install_widget_view() {
    state->widget.with([&](std::shared_ptr<WidgetView>& v) { v = widget; });
  }

  // Moves the fake clock in steps, giving waiting threads a moment of real
  // time after each, until condition holds; the fake time that took.
  std::optional<ql::rt::Duration> advance_until(const std::function<bool()>& condition,
                                                ql::rt::Duration limit, ql::rt::Duration step = 10ms) {
    // With a limit of 20 ms and a step of 10 ms the condition is checked at 0, 10 and 20 ms and
    // once more at 30 ms after the loop, so the returned time can pass the limit by up to one
    // step.
    const auto start = clock.now();
    while (clock.now() - start <= limit) {
      shell.inner.run_posted();
      if (condition()) return clock.now() - start;
      clock.advance(step);
      std::this_thread::sleep_for(1ms);
    }
    shell.inner.run_posted();
    if (condition()) return clock.now() - start;
    return std::nullopt;
  }
  // advance_until for a thread that sleeps on the clock: before each step
  // it waits (up to a second of real time) until a thread is asleep on the
  // clock and none is still due to wake, so a busy machine cannot run the
  // fake time ahead of that thread.
  std::optional<ql::rt::Duration> advance_with_sleeper_until(const std::function<bool()>& condition,
                                                             ql::rt::Duration limit) {
    const auto settled = [&] {
      const size_t asleep = clock.waiters();
      // The counts match only when no sleeper is already due: with two asleep and one of them due
      // now they are 2 and 1, and the wait goes on.
      return asleep > 0 && clock.waiters(clock.now() + ql::rt::Duration(1)) == asleep;
    };
    return advance_until(
        [&] {
          // Measured in real time because the fake clock stands still here. When patience runs out
          // the step is taken anyway, and steps posted meanwhile run only in the next round.
          const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
          while (!settled() && !condition() && std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
          return condition();
        },
        limit);
  }
  // The limit is one step short because advance_until moves the clock once more after its last
  // check in the loop: 1 s in 10 ms steps uses 990 ms and stops at exactly 1 s. Other totals round
  // down, so 25 ms stops at 20 ms.
  void advance(ql::rt::Duration total, ql::rt::Duration step = 10ms) {
    (void)advance_until([] { return false; }, total - step, step);
  }

  // Does not wait: a record that another thread is still about to send is missed. Each record is
  // handed out once.
  std::vector<log::LogRecord> drain_log() {
    std::vector<log::LogRecord> out;
    for (;;) {
      auto r = log_rx.try_recv();
      if (!r.ok()) break;
      out.push_back(std::move(*r.value));
    }
    return out;
  }

  // Must stay declared before shell and app: shell keeps a reference to it and app is built on
  // both, and members are destroyed in reverse order.
  ql::rt::FakeClock clock;
  RecordingShell shell;
  log::LogReceiver log_rx;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  std::shared_ptr<platform::FakeScreenSource> screen = std::make_shared<platform::FakeScreenSource>();
  std::shared_ptr<FakeWidgetView> widget = std::make_shared<FakeWidgetView>();
  std::shared_ptr<AppState> state;
  std::unique_ptr<App> app;
};

}  // namespace quillora::app::test
