#pragma once
// The widget page's nine commands: widget_ready, widget_toggle_recording,
// widget_anim_done, widget_region, widget_hover, widget_open_details,
// widget_drag_begin, widget_drag_end and widget_open_menu. They run at once
// on the event-loop thread, under the widget lock only briefly, and never
// hold it across a call to the engine, the hook or the menu.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ipc/command_dispatch.h"
#include "log/structured_log.h"
#include "records/engine_records.h"
#include "shell/shell.h"
#include "widget/widget_positions.h"
#include "widget/widget_view.h"

namespace quillora::widget {

// The widget view behind the widget lock; absent until start-up stores it.
class WidgetHost {
 public:
  void store(std::unique_ptr<WidgetView> view) {
    std::lock_guard lock(mutex_);
    if (!view_) view_ = std::move(view);
  }
  // Runs fn(view) under the lock; false when there is no view yet.
  template <class F>
  bool with_view(F&& fn) {
    std::lock_guard lock(mutex_);
    if (!view_) return false;
    fn(*view_);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<WidgetView> view_;
};

// What the commands reach outside the view and the shell.
class WidgetCommandPorts {
 public:
  virtual ~WidgetCommandPorts() = default;
  // engine::request_toggle with the widget as the source; none when accepted.
  virtual std::optional<ql::engine::EngineErrorCode> request_toggle() = 0;
  // Whether the engine holds an input-hook handle.
  virtual bool has_hook() = 0;
  // Hands the hook a drag of the widget window; false when it could not be sent.
  virtual bool send_drag_begin(uint64_t window, int32_t dx, int32_t dy) = 0;
  virtual void send_drag_end(bool cancelled) = 0;
  // emit_navigate: shows the main window and tells it where to go.
  virtual void navigate() = 0;
  // Pops the widget menu up at the pointer without waiting for it to close;
  // the shell's error text when it cannot be shown.
  virtual std::optional<std::string> pop_up_menu() = 0;
};

struct WidgetCommandContext {
  WidgetHost& host;
  shell::Shell& shell;
  WidgetCommandPorts& ports;
  UiStateWriter& positions_writer;
  log::LogSender log;
};

// Gives the dispatch the bodies of the nine commands. The context must
// outlive the dispatch.
void register_widget_commands(ipc::CommandDispatch& dispatch, WidgetCommandContext& context);

// The hook reported the end of a drag: finish it (when the command did not
// already) and write the saved positions when one was recorded.
void finish_hook_drag(WidgetCommandContext& context, int32_t x, int32_t y, bool cancelled);

}  // namespace quillora::widget
