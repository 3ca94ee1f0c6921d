/*
 * Binds the widget page's commands to bodies that act on the view, the shell and the ports.
 * Registration wraps each body in a window check, so a call from another window is refused before
 * the body runs. Bodies reach the view only inside with_view, copy what they need into locals, and
 * call the ports after the lock is released. A drag that widget_drag_begin starts can be finished
 * by widget_drag_end or by finish_hook_drag, which share one helper.
 */
#include "widget/widget_commands.h"

#include <cmath>

#include "store/ipc_error.h"
#include "widget/shell_widget_window.h"

namespace quillora::widget {

namespace {

using ipc::Answer;
using ipc::BodyStep;
using ipc::CommandContext;
using store::IpcErrorCode;

constexpr const char* kNull = "null";
// The refusal text in widget_region spells this limit out as "0..=4096", so the two must change
// together.
constexpr double kMaxRegionWidth = 4096;

store::IpcError not_ready() { return store::ipc_error(IpcErrorCode::Internal, "the widget is not ready"); }

// The widget window's top-left corner as the server has it (the hook moves
// the window on its own connection), else where the view last put it.
Point window_corner(shell::Shell& shell, const WidgetView& view) {
  if (auto rect = shell.window_rect(kWidgetWindowLabel)) return {double(rect->x), double(rect->y)};
  return {view.placement().x, view.placement().y};
}

// Finishes a drag under the widget lock and writes the positions when one was recorded.
bool finish_drag_and_save(WidgetCommandContext& c, std::optional<Point> corner, bool cancelled) {
  // The result only says whether a view exists. A drag that records nothing still gives true.
  return c.host.with_view([&](WidgetView& view) {
    // The hook's corner wins when there is one. widget_drag_end passes none and takes the corner
    // the window has now.
    const Point at = corner.value_or(window_corner(c.shell, view));
    if (view.finish_drag(at.x, at.y, cancelled)) {
      // Positions and stamp are both taken under the lock, so two finished drags cannot pair one's
      // positions with the other's stamp.
      c.positions_writer.spawn_write(view.saved_positions(), c.positions_writer.next_stamp());
    }
  });
}

// A widget command: the window gate, then its body.
template <class F>
void set(ipc::CommandDispatch& dispatch, const char* name, WidgetCommandContext& c, F body) {
  // The context is held by reference and the body by value, which is why the context has to
  // outlive the dispatch.
  dispatch.set_body(name, [&c, body](const CommandContext& ctx) -> BodyStep {
    if (auto refused = ipc::require_window(ctx.window, kWidgetWindowLabel)) return Answer(*refused);
    return body(c, ctx);
  });
}

}  // namespace

void register_widget_commands(ipc::CommandDispatch& dispatch, WidgetCommandContext& context) {
  set(dispatch, "widget_ready", context, [](WidgetCommandContext& c, const CommandContext& ctx) -> Answer {
    std::string answer;
    const bool present = c.host.with_view([&](WidgetView& view) {
      // Stored first, so the state and the snapshot below are produced with the page's current
      // setting in place.
      view.set_page_reduced_motion(ctx.args.flag("reducedMotion"));
      if (view.dragging()) {
        // The page was reloaded mid-drag: nothing will end that drag now.
        view.set_dragging(false);
        view.apply_widget_state();
      }
      view.emit_snapshot();
      // Built under the same lock as the emitted snapshot, so no other with_view caller can change
      // the view between the two.
      answer = write_widget_snapshot(view.build_snapshot());
    });
    if (!present) return not_ready();
    return answer;
  });

  set(dispatch, "widget_toggle_recording", context, [](WidgetCommandContext& c, const CommandContext&) -> Answer {
    // The phase is copied out so that the ports are called without the lock. It holds a value
    // whenever with_view returned true.
    std::optional<WidgetPhase> phase;
    if (!c.host.with_view([&](WidgetView& view) { phase = view.phase(); })) return not_ready();
    if (phase == WidgetPhase::error) {
      c.ports.navigate();
      return std::string(kNull);
    }
    // A value here means refusal; an empty optional means the engine accepted the request.
    if (auto refused = c.ports.request_toggle()) return store::engine_error_to_ipc(*refused);
    return std::string(kNull);
  });

  set(dispatch, "widget_anim_done", context, [](WidgetCommandContext& c, const CommandContext& ctx) -> Answer {
    const bool expanded = ctx.args.flag("expanded");
    if (!c.host.with_view([&](WidgetView& view) { view.settle_animation(expanded); })) return not_ready();
    return std::string(kNull);
  });

  set(dispatch, "widget_region", context, [](WidgetCommandContext& c, const CommandContext& ctx) -> Answer {
    const double width = ctx.args.number("width");
    // NaN compares false with both bounds, so without the isfinite test it would pass as a valid
    // width. Both 0 and 4096 are accepted.
    if (!std::isfinite(width) || width < 0 || width > kMaxRegionWidth) {
      return store::ipc_error_out_of_range("width", "0..=4096");
    }
    if (!c.host.with_view([&](WidgetView& view) { view.apply_animated_width(width); })) return not_ready();
    return std::string(kNull);
  });

  set(dispatch, "widget_hover", context,
      [](WidgetCommandContext&, const CommandContext&) -> Answer { return std::string(kNull); });

  set(dispatch, "widget_open_details", context, [](WidgetCommandContext& c, const CommandContext&) -> Answer {
    // This needs no view, so it works even before start-up has stored one.
    c.ports.navigate();
    return std::string(kNull);
  });

  set(dispatch, "widget_drag_begin", context, [](WidgetCommandContext& c, const CommandContext&) -> Answer {
    // Tested before the view is touched, so a refusal leaves the dragging flag as it was.
    if (!c.ports.has_hook()) return store::ipc_error(IpcErrorCode::Unsupported, "dragging needs the input hook");
    bool locked = false;
    if (!c.host.with_view([&](WidgetView& view) {
          // The lock setting is read and the flag set in one with_view call, so no other caller of
          // with_view can lock the position in between.
          locked = view.lock_position();
          if (!locked) view.set_dragging(true);
        })) {
      return not_ready();
    }
    if (locked) return store::ipc_error(IpcErrorCode::Busy, "the widget position is locked");
    const auto cursor = c.shell.pointer_position();
    const auto rect = c.shell.window_rect(kWidgetWindowLabel);
    const auto window = c.shell.native_window_id(kWidgetWindowLabel);
    // The hook gets the pointer's offset inside the window: pointer (510, 320) over a window at
    // (480, 300) sends 30 and 20. If any of the three readings is missing, the hook is not called
    // and the flag is undone below.
    const bool sent = cursor && rect && window &&
                      c.ports.send_drag_begin(*window, cursor->first - rect->x, cursor->second - rect->y);
    if (!sent) {
      // No drag will end: do not leave the widget frozen.
      c.host.with_view([](WidgetView& view) {
        view.set_dragging(false);
        view.apply_widget_state();
      });
    }
    return std::string(kNull);
  });

  set(dispatch, "widget_drag_end", context, [](WidgetCommandContext& c, const CommandContext& ctx) -> Answer {
    const bool cancelled = ctx.args.flag("cancelled");
    if (c.ports.has_hook()) c.ports.send_drag_end(cancelled);
    if (!finish_drag_and_save(c, std::nullopt, cancelled)) return not_ready();
    return std::string(kNull);
  });

  set(dispatch, "widget_open_menu", context, [](WidgetCommandContext& c, const CommandContext&) -> Answer {
    // The empty body only tests that a view exists. The menu is opened after the lock is released,
    // because the mutex is not recursive and a with_view call made from inside would deadlock.
    if (!c.host.with_view([](WidgetView&) {})) return not_ready();
    if (auto failed = c.ports.pop_up_menu()) {
      log::log_event(c.log, "widget", "menuFailed");
      return store::ipc_error(IpcErrorCode::Internal, *failed);
    }
    return std::string(kNull);
  });
}

// The hook supplies the window's final corner, so the shell's reading is not used. The result is
// dropped because no page call is waiting for an answer, and without a view there is no drag to
// finish.
void finish_hook_drag(WidgetCommandContext& context, int32_t x, int32_t y, bool cancelled) {
  (void)finish_drag_and_save(context, Point{double(x), double(y)}, cancelled);
}

}  // namespace quillora::widget
