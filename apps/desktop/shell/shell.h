#pragma once
// The web-view application shell as the program uses it: windows showing
// the embedded pages, named commands from the pages, events to the pages,
// the notification-area icon with its menu, and the event loop. The Linux
// implementation is platform/linux/gtk_shell.h; fake_shell.h is for tests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/responder.h"

namespace quillora::shell {

struct Status {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
  static Status success() { return {}; }
  static Status failure(std::string message) { return {std::move(message)}; }
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
};

inline constexpr Rgba kLightBackground{246, 246, 249, 255};
inline constexpr Rgba kDarkBackground{11, 11, 16, 255};

struct WindowSpec {
  std::string label;
  std::string page;  // path in the page table, "index.html"
  std::string title;
  int width = 0, height = 0;  // inner size, logical units
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool decorated = false;     // native frame and title bar
  bool transparent = false;   // window and page
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;      // also: takes the focus when shown
  std::optional<Rgba> background;  // nullopt with transparent
  // Navigation stays on the shell's own origin; when set, only to a path
  // ending in this text.
  std::string allowed_path_suffix;
};

// The main window: 1200 by 800, at least 900 by 600, theme background.
WindowSpec main_window_spec(Rgba background);
// The widget: 38 by 38, transparent, frameless, on top, off the taskbar,
// never focused, navigation only to ".../widget.html".
WindowSpec widget_window_spec();

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;  // "tray:open"; empty for a separator or a submenu
  std::string label;
  bool checked = false;
  std::vector<MenuItem> children;  // the entries of a submenu
};

struct TrayIconSpec {
  std::string id;       // "main"
  std::string tooltip;  // "Quillora"
  std::vector<MenuItem> menu;
};

// The notification-area icon of the program with its six entries.
TrayIconSpec tray_icon_spec();

// A window's visible (and clickable) part, relative to its top-left corner
// in physical pixels: an ellipse in the box, or a rectangle whose corners are
// rounded with a diameter equal to its height.
struct WindowShape {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool rounded = false;
  bool operator==(const WindowShape&) const = default;
};

// A window rectangle in physical screen pixels.
struct ScreenRect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One command call from a page. window is the label of the web view that
// received the message, never anything the page wrote.
struct CommandCall {
  std::string name;
  // The named arguments as one object. Any other JSON value is a raw
  // payload from which no named argument can be read.
  nlohmann::json args;
  std::string window;
  Responder responder;
};

using CommandDispatcher = std::function<void(CommandCall)>;
using MenuHandler = std::function<void(std::string_view item_id)>;
// Called on a close request; true keeps the window (the close is refused).
using CloseHandler = std::function<bool(std::string_view label)>;
// A click on the tray icon itself, where the host reports one (AppIndicator
// reports none: there a middle click activates "tray:open" instead).
using TrayClickHandler = std::function<void()>;
// A notification-area host began or stopped showing the icon: what
// tray_host_present() answers now.
using TrayHostHandler = std::function<void(bool present)>;
// A menu popped up over the window label closed: an entry was chosen (called
// before the entry reaches the menu handler) or the menu was dismissed.
using PopupClosedHandler = std::function<void(std::string_view label)>;
// The window label moved to a display of another scale: its new DPI (96 per
// scale step).
using ScaleHandler = std::function<void(std::string_view label, uint32_t dpi)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Handlers run on the event-loop thread. Set them before run().
  virtual void set_dispatcher(CommandDispatcher dispatcher) = 0;
  virtual void set_menu_handler(MenuHandler handler) = 0;
  virtual void set_close_handler(CloseHandler handler) = 0;
  virtual void set_tray_click_handler(TrayClickHandler handler) = 0;
  virtual void set_tray_host_handler(TrayHostHandler handler) = 0;

  // Event-loop thread only. Windows are created hidden.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool is_window_visible(std::string_view label) const = 0;
  // The main window's own title bar. Each answers false (none) when the
  // window is unknown or the shell has no such operation.
  virtual bool minimize_window(std::string_view) { return false; }
  virtual bool maximize_window(std::string_view) { return false; }
  virtual bool unmaximize_window(std::string_view) { return false; }
  virtual std::optional<bool> is_window_maximized(std::string_view) const { return std::nullopt; }
  // The widget's window operations, in physical pixels (the shell converts to
  // its own units). Each answers false or none when the window is unknown or
  // the shell has no such operation.
  // Moves and sizes the window in one step.
  virtual bool move_resize_window(std::string_view, ScreenRect) { return false; }
  // Clips drawing and input to the shape.
  virtual bool set_window_shape(std::string_view, const WindowShape&) { return false; }
  // Shows the window without activating it, raised within the keep-above band.
  virtual bool show_window_inactive(std::string_view) { return false; }
  // Where the window is now, as the windowing system says (not a cached value:
  // another client may have moved it).
  virtual std::optional<ScreenRect> window_rect(std::string_view) const { return std::nullopt; }
  virtual std::optional<std::pair<int32_t, int32_t>> pointer_position() const { return std::nullopt; }
  // The windowing system's id of the window (an X window id), once it has one.
  virtual std::optional<uint64_t> native_window_id(std::string_view) const { return std::nullopt; }
  // Pops a menu up at the pointer over the window and returns at once; a
  // chosen entry reaches the menu handler with its id like a tray entry.
  virtual Status pop_up_menu(std::string_view, const std::vector<MenuItem>&) {
    return Status::failure("menus cannot be popped up here");
  }

  virtual void set_popup_closed_handler(PopupClosedHandler) {}
  virtual void set_scale_handler(ScaleHandler) {}
  // The window that has the focus as the window manager says (an X window
  // id, 0 for none); none where the shell cannot tell.
  virtual std::optional<uint64_t> active_native_window() const { return std::nullopt; }
  // Asks the window manager to give the focus to a window of any program;
  // false when the request could not be made.
  virtual bool activate_native_window(uint64_t) { return false; }
  // The icon is created even when no notification-area host is running.
  virtual Status create_tray(const TrayIconSpec& spec) = 0;
  // Whether a notification-area host shows the icon now, so that its menu
  // (and "Quit" in it) can be reached.
  virtual bool tray_host_present() const = 0;
  virtual void set_menu_checked(std::string_view item_id, bool checked) = 0;

  // Any thread.
  // Sends a named event to the page of window label, when it listens.
  virtual void emit(std::string_view label, std::string_view event, nlohmann::json payload) = 0;
  // The same with the payload already written as JSON text; the page gets
  // its members in the order written. A text that is not JSON is dropped.
  virtual void emit_json(std::string_view label, std::string_view event, std::string payload_json) = 0;
  // Runs step on the event-loop thread.
  virtual void post(std::function<void()> step) = 0;
  // Ends the event loop; run() returns code.
  virtual void exit(int code) = 0;

  // Runs the event loop on the calling thread until exit().
  virtual int run() = 0;
};

// show, un-minimise and focus, each step tried even when one before failed.
void show_and_focus(Shell& shell, std::string_view label);

}  // namespace quillora::shell
