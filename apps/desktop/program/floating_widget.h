#pragma once
// The floating widget in the program: its view behind the widget lock of the
// shared state, the nine widget commands over the engine and its input hook,
// the widget menu with the focus handed back when it closes, the saved
// positions writer, and the widget window's scale changes for the pump.

#include <memory>
#include <string_view>

#include "app/app_state.h"
#include "ipc/command_dispatch.h"
#include "platform/watchers.h"
#include "settings/settings_pushes.h"
#include "widget/widget_commands.h"
#include "widget/widget_positions.h"
#include "widget/widget_view.h"

namespace quillora::program {

// The view as the program's core reaches it (the pump, the pipeline, the
// tray): every call runs on the event-loop thread and takes the widget lock.
class WidgetViewAdapter final : public app::WidgetView {
 public:
  WidgetViewAdapter(app::App& app, std::shared_ptr<widget::WidgetHost> host,
                    std::shared_ptr<widget::UiStateWriter> writer)
      : app_(app), host_(std::move(host)), writer_(std::move(writer)) {}

  void widget_tick() override;
  void set_fullscreen_suppressed(bool suppressed) override;
  void apply_screen_layout(const platform::ScreenLayout& layout) override;
  void toggle_widget_visibility() override;
  void set_phase(app::WidgetPhase phase, std::optional<std::string> text) override;
  // With followCursor the widget first moves to the display under the pointer.
  void enter_recording() override;
  bool follow_drag(int32_t x, int32_t y, bool cancelled) override;
  void save_position() override;

  void apply_widget_settings(const settings::WidgetSettingsPush& push);
  void hide_widget();
  void reset_position();
  void begin_live_text(uint64_t take) override;
  void update_live_text(std::string_view committed, std::string_view tentative, uint64_t take) override;
  void end_live_text(uint64_t take) override;

  widget::WidgetHost& host() { return *host_; }

 private:
  template <class F>
  void with_view(F&& fn) {
    (void)host_->with_view(std::forward<F>(fn));
  }
  app::App& app_;
  std::shared_ptr<widget::WidgetHost> host_;
  std::shared_ptr<widget::UiStateWriter> writer_;
};

// Everything the widget needs from start-up on. Made before the event loop
// runs; its pieces come alive in make_view and register_commands.
class WidgetParts {
 public:
  explicit WidgetParts(app::App& app, platform::ForegroundMemory& foreground = platform::foreground_memory());
  ~WidgetParts();
  WidgetParts(const WidgetParts&) = delete;
  WidgetParts& operator=(const WidgetParts&) = delete;

  // Start-up's widget view (after the window "widget" exists and the state is
  // registered): the saved positions from ui-state.json, the widget settings
  // and the snapshot emitter. Also hands the window's scale changes to the
  // pump and returns the focus when the widget menu closes.
  std::shared_ptr<app::WidgetView> make_view(app::App& app);

  // The nine widget commands; pushes apply the menu's voice choices. Nothing
  // is registered when start-up made no view.
  void register_commands(ipc::CommandDispatch& dispatch, std::shared_ptr<settings::SettingsPushTargets> pushes);

  // A "widget-menu:" entry was chosen (the menu handler, event-loop thread).
  void on_menu_item(std::string_view item_id);

  // The widget menu over the window closed: when the focus is now nowhere or
  // on the widget, it goes back to the last window of another program.
  void on_popup_closed(std::string_view label);

 private:
  class Ports;
  app::App& app_;
  platform::ForegroundMemory& foreground_;
  std::shared_ptr<widget::WidgetHost> host_ = std::make_shared<widget::WidgetHost>();
  std::shared_ptr<widget::UiStateWriter> writer_;
  std::shared_ptr<settings::SettingsPushTargets> pushes_;
  std::unique_ptr<Ports> ports_;
  std::unique_ptr<widget::WidgetCommandContext> context_;
};

// Posts apply_widget_settings to the event-loop thread (the settings push).
void post_widget_settings(app::App& app, const settings::WidgetSettingsPush& push);
// Posts the widget's return to its default corner, saved (widget_reset_position).
void post_widget_reset(app::App& app);

}  // namespace quillora::program
