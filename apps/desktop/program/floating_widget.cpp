/*
 * Connects the floating widget's view to the app core, the page commands, the engine and the popup
 * menu. make_view restores the saved state, applies the settings, puts the view into the shared
 * host and returns an adapter that forwards the core's calls to it. Page commands go through
 * Ports, which finds the engine on each call. Settings pushes and resets are posted to the event
 * loop and look up the adapter there. make_view has to run before register_commands, which needs
 * the writer it creates.
 */
#include "program/floating_widget.h"

#include "app/main_window.h"
#include "ipc/app_ports.h"
#include "ipc/events.h"
#include "program/engine_adapter.h"
#include "widget/shell_widget_window.h"
#include "widget/widget_menu.h"

namespace quillora::program {

namespace {

// Null when no view is stored yet or the stored one is of another type.
std::shared_ptr<WidgetViewAdapter> adapter_of(app::AppState& state) {
  return state.widget.with(
      [](std::shared_ptr<app::WidgetView>& view) { return std::dynamic_pointer_cast<WidgetViewAdapter>(view); });
}

// Runs fn(adapter) on the event-loop thread once the view exists.
template <class F>
void post_to_view(app::App& app, F fn) {
  // State and adapter are looked up when the task runs, not when it is posted, so a request made
  // shortly before the view exists can still arrive; without a view it is dropped. app is held by
  // reference and has to outlive the task.
  app.shell().post([&app, fn = std::move(fn)]() mutable {
    auto state = app.state();
    if (!state) return;
    if (auto adapter = adapter_of(*state)) fn(*adapter);
  });
}

class StateNavigateSource final : public ipc::NavigateSource {
 public:
  explicit StateNavigateSource(app::App& app) : app_(app) {}
  std::optional<std::string> last_error_code() override {
    auto state = app_.state();
    if (!state) return std::nullopt;
    return state->runtime.with([](const app::RuntimeState& r) { return r.last_error; });
  }
  void show_main_window() override {
    app::App& app = app_;
    app_.shell().post([&app] { app::show_main_window(app); });
  }

 private:
  app::App& app_;
};


}  // namespace

// ---- the view

void WidgetViewAdapter::widget_tick() {
  with_view([](widget::WidgetView& v) { v.widget_tick(); });
}

void WidgetViewAdapter::set_fullscreen_suppressed(bool suppressed) {
  with_view([suppressed](widget::WidgetView& v) { v.set_fullscreen_suppressed(suppressed); });
}

void WidgetViewAdapter::apply_screen_layout(const platform::ScreenLayout& layout) {
  with_view([&](widget::WidgetView& v) { v.apply_screen_layout(layout); });
}

void WidgetViewAdapter::toggle_widget_visibility() {
  with_view([](widget::WidgetView& v) { v.toggle_widget_visibility(); });
}

void WidgetViewAdapter::set_phase(app::WidgetPhase phase, std::optional<std::string> text) {
  // The phases convert by number, so both WidgetPhase enumerations have to keep the same values.
  with_view([&](widget::WidgetView& v) { v.set_phase(static_cast<widget::WidgetPhase>(phase), std::move(text)); });
}

void WidgetViewAdapter::enter_recording() {
  // Stays empty when the shell cannot give a pointer position; the view is told of the recording
  // all the same.
  std::optional<widget::Point> cursor;
  if (auto at = app_.shell().pointer_position()) cursor = widget::Point{double(at->first), double(at->second)};
  with_view([&](widget::WidgetView& v) { v.recording_started(cursor); });
}

// Returns whether the view recorded the drag. Nothing is written to disk here, unlike in
// reset_position, which calls save_position itself.
bool WidgetViewAdapter::follow_drag(int32_t x, int32_t y, bool cancelled) {
  bool recorded = false;
  with_view([&](widget::WidgetView& v) { recorded = v.finish_drag(double(x), double(y), cancelled); });
  return recorded;
}

void WidgetViewAdapter::save_position() {
  if (!writer_) return;
  with_view([&](widget::WidgetView& v) { writer_->spawn_write(v.saved_positions(), writer_->next_stamp()); });
}

void WidgetViewAdapter::apply_widget_settings(const settings::WidgetSettingsPush& push) {
  with_view([&](widget::WidgetView& v) { v.apply_widget_settings(push.widget, push.reduce_motion); });
}

void WidgetViewAdapter::hide_widget() {
  with_view([](widget::WidgetView& v) { v.hide_widget(); });
}

void WidgetViewAdapter::reset_position() {
  bool recorded = false;
  with_view([&](widget::WidgetView& v) { recorded = v.reset_position(); });
  if (recorded) save_position();
}

void WidgetViewAdapter::begin_live_text(uint64_t take) {
  with_view([take](widget::WidgetView& v) { v.begin_live_text(take); });
}

void WidgetViewAdapter::update_live_text(std::string_view committed, std::string_view tentative, uint64_t take) {
  with_view([&](widget::WidgetView& v) { v.update_live_text(committed, tentative, take); });
}

void WidgetViewAdapter::end_live_text(uint64_t take) {
  with_view([take](widget::WidgetView& v) { v.end_live_text(take); });
}

// ---- the commands' ports

class WidgetParts::Ports final : public widget::WidgetCommandPorts {
 public:
  explicit Ports(app::App& app) : app_(app), navigate_(app) {}

  std::optional<ql::engine::EngineErrorCode> request_toggle() override {
    // An empty optional means the engine accepted the toggle. Starting from Busy makes a missing
    // engine read as a refusal; starting empty would report success with no engine there.
    std::optional<ql::engine::EngineErrorCode> answer = ql::engine::EngineErrorCode::Busy;
    with_engine([&](const ql::engine::Engine& e) { answer = e.request_toggle(ql::engine::CaptureSource::Widget); });
    return answer;
  }
  bool has_hook() override {
    bool has = false;
    with_engine([&](const ql::engine::Engine& e) { has = e.hook() != nullptr; });
    return has;
  }
  // Checks engine and hook again for itself: has_hook may have said true and this still returns
  // false if the engine was taken out in between.
  bool send_drag_begin(uint64_t window, int32_t dx, int32_t dy) override {
    bool sent = false;
    with_engine([&](const ql::engine::Engine& e) {
      if (const auto* hook = e.hook()) {
        hook->send(ql::engine::hook::command::DragBegin{window, dx, dy});
        sent = true;
      }
    });
    return sent;
  }
  void send_drag_end(bool cancelled) override {
    with_engine([&](const ql::engine::Engine& e) {
      if (const auto* hook = e.hook()) hook->send(ql::engine::hook::command::DragEnd{cancelled});
    });
  }
  void navigate() override { ipc::emit_navigate(app_.shell(), navigate_); }

 private:
  // fn runs before this returns or not at all, so callers can capture locals by reference and must
  // preset the value that stands for no engine.
  template <class F>
  void with_engine(F&& fn) {
    auto state = app_.state();
    auto engine = state ? engine_adapter(*state) : nullptr;
    if (engine) (void)engine->with_engine(std::forward<F>(fn));
  }

 public:
  std::optional<std::string> pop_up_menu() override {
    auto state = app_.state();
    if (!state || !state->settings) return std::string("the settings are not loaded");
    // Read under the settings lock, released before the menu is built.
    const store::Voice voice = state->settings->settings().voice;
    return widget::show_widget_menu(app_.shell(), voice);
  }

 private:
  app::App& app_;
  StateNavigateSource navigate_;
};

// ---- the widget's parts

WidgetParts::WidgetParts(app::App& app, platform::ForegroundMemory& foreground)
    : app_(app), foreground_(foreground), ports_(std::make_unique<Ports>(app)) {}

WidgetParts::~WidgetParts() = default;

std::shared_ptr<app::WidgetView> WidgetParts::make_view(app::App& app) {
  auto state = app.state();
  if (!state) return nullptr;
  shell::Shell& shell = app.shell();

  widget::UiState saved = widget::read_ui_state(state->data_folder, app.clock());
  writer_ = std::make_shared<widget::UiStateWriter>(state->data_folder, state->log);
  auto view = std::make_unique<widget::WidgetView>(
      std::make_unique<widget::ShellWidgetWindow>(shell),
      [&shell](const widget::WidgetSnapshot& snapshot) {
        ipc::emit_widget_snapshot(shell, widget::write_widget_snapshot(snapshot));
      },
      std::move(saved), app.clock());
  // Applied before the view goes into the host, so nobody reaches it there without the stored
  // settings when these are loaded.
  if (state->settings) {
    const store::Settings settings = state->settings->settings();
    view->apply_widget_settings(settings.widget, settings.appearance.reduce_motion);
  }
  host_->store(std::move(view));

  // A move to a display of another scale: the pump gathers a new layout.
  shell.set_scale_handler([sender = state->widget_messages](std::string_view label, uint32_t dpi) {
    // Other windows' scale changes are ignored. A message that cannot be queued is lost rather
    // than waited for, since the result is dropped.
    if (label == widget::kWidgetWindowLabel) (void)sender.try_send(dpi);
  });
  // The handler captures this, so the parts have to live as long as the shell can call it.
  shell.set_popup_closed_handler([this](std::string_view label) { on_popup_closed(label); });
  return std::make_shared<WidgetViewAdapter>(app, host_, writer_);
}

void WidgetParts::register_commands(ipc::CommandDispatch& dispatch,
                                    std::shared_ptr<settings::SettingsPushTargets> pushes) {
  pushes_ = std::move(pushes);
  auto state = app_.state();
  // Registers nothing before make_view has set writer_, nor on a second call, when context_
  // exists. pushes_ is replaced in each case, so later menu choices use the newest targets.
  if (!state || !writer_ || context_) return;
  // Kept in a member because the registered commands use it after this method has returned.
  context_ = std::make_unique<widget::WidgetCommandContext>(
      widget::WidgetCommandContext{*host_, app_.shell(), *ports_, *writer_, state->log});
  widget::register_widget_commands(dispatch, *context_);
}

void WidgetParts::on_menu_item(std::string_view item_id) {
  app::App& app = app_;
  widget::WidgetMenuActions actions;
  actions.show_main_window = [&app] { app::show_main_window(app); };
  actions.hide_widget = [&app] {
    post_to_view(app, [](WidgetViewAdapter& adapter) { adapter.hide_widget(); });
  };
  // The thread gets its own shared pointers to the settings store and the push targets, so the
  // patch can be applied after the menu call has ended.
  actions.apply_voice_patch = [&app, pushes = pushes_](nlohmann::json patch) {
    auto state = app.state();
    if (!state || !state->settings || !pushes) return;
    const store::StoreContext ctx{state->log, &app.clock()};
    // A thread that cannot start loses the choice; the menu shows the stored value next time.
    (void)app.spawn("ql-menu-settings", [store = state->settings, pushes, ctx, patch = std::move(patch)] {
      widget::apply_menu_settings_patch(*store, *pushes, ctx, patch);
    });
  };
  (void)widget::handle_widget_menu_item(item_id, actions);
}

// Gives the focus back after the widget's menu closes, unless another window has become active.
// With a remembered window 70 and the widget as 12, an active window of 0 or 12 leads to
// activating 70, while 35 is left alone. A remembered value of 0 means there is nothing to return
// to.
void WidgetParts::on_popup_closed(std::string_view label) {
  if (label != widget::kWidgetWindowLabel) return;
  const uint64_t previous = foreground_.last_external_foreground();
  if (previous == 0) return;
  shell::Shell& shell = app_.shell();
  const auto active = shell.active_native_window();
  if (!active) return;  // the shell cannot tell: leave the focus alone
  const auto own = shell.native_window_id(widget::kWidgetWindowLabel);
  if (*active == 0 || (own && *active == *own)) (void)shell.activate_native_window(previous);
}

// The push is captured by value because the task may run after the caller's object is gone.
void post_widget_settings(app::App& app, const settings::WidgetSettingsPush& push) {
  post_to_view(app, [push](WidgetViewAdapter& adapter) { adapter.apply_widget_settings(push); });
}

// Goes through the adapter's reset_position and not the view's, so a recorded reset is also saved.
void post_widget_reset(app::App& app) {
  post_to_view(app, [](WidgetViewAdapter& adapter) { adapter.reset_position(); });
}


}  // namespace quillora::program
