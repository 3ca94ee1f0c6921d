#pragma once
// An in-memory Shell for tests: windows are records, pages are simulated by
// handing messages to the same Bridge the real shell uses, and every script
// sent to a page is kept for inspection. Responders handed out must not
// outlive the FakeShell.

#include <deque>
#include <map>
#include <mutex>

#include "config/capabilities.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace quillora::shell {

class FakeShell final : public Shell {
 public:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    uint64_t generation = 1;
    ScreenRect rect;
    uint64_t native_id = 0;
    std::optional<WindowShape> shape;
    std::vector<std::string> scripts;  // delivered to the page, in order
  };

  explicit FakeShell(config::CapabilityTable capabilities = config::CapabilityTable::builtin());

  void set_dispatcher(CommandDispatcher dispatcher) override;
  void set_menu_handler(MenuHandler handler) override;
  void set_close_handler(CloseHandler handler) override;
  void set_tray_click_handler(TrayClickHandler handler) override;
  void set_tray_host_handler(TrayHostHandler handler) override;
  Status create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  bool minimize_window(std::string_view label) override;
  bool maximize_window(std::string_view label) override;
  bool unmaximize_window(std::string_view label) override;
  std::optional<bool> is_window_maximized(std::string_view label) const override;
  bool move_resize_window(std::string_view label, ScreenRect rect) override;
  bool set_window_shape(std::string_view label, const WindowShape& shape) override;
  bool show_window_inactive(std::string_view label) override;
  std::optional<ScreenRect> window_rect(std::string_view label) const override;
  std::optional<std::pair<int32_t, int32_t>> pointer_position() const override;
  // 0x400001, 0x400002, … in the order the windows were created.
  std::optional<uint64_t> native_window_id(std::string_view label) const override;
  Status pop_up_menu(std::string_view label, const std::vector<MenuItem>& items) override;
  void set_popup_closed_handler(PopupClosedHandler handler) override;
  void set_scale_handler(ScaleHandler handler) override;
  std::optional<uint64_t> active_native_window() const override;
  // Recorded, and the window becomes the active one.
  bool activate_native_window(uint64_t window) override;
  Status create_tray(const TrayIconSpec& spec) override;
  // As set_tray_host says; a host is present until then.
  bool tray_host_present() const override;
  void set_menu_checked(std::string_view item_id, bool checked) override;
  void emit(std::string_view label, std::string_view event, nlohmann::json payload) override;
  void emit_json(std::string_view label, std::string_view event, std::string payload_json) override;
  void post(std::function<void()> step) override;
  void exit(int code) override;
  int run() override;
  // The code of the first exit request, if any.
  std::optional<int> exit_code() const;

  // Test controls.
  void page_message(std::string_view label, std::string_view message, bool own_page = true);
  void reload_page(std::string_view label);  // a new page generation
  void click_menu(std::string_view item_id);
  void click_tray();
  bool request_close(std::string_view label);  // true when the window closed
  size_t run_posted();                         // runs queued steps; their count
  std::optional<Window> window(std::string_view label) const;
  std::vector<std::string> scripts(std::string_view label) const;
  std::optional<TrayIconSpec> tray() const;
  std::vector<std::string> window_actions() const;  // "main:startDrag", …
  void set_pointer(std::optional<std::pair<int32_t, int32_t>> at);
  // The popped-up menu over label closes (the closed handler runs).
  void close_popup(std::string_view label);
  // The window label reports a new DPI (the scale handler runs).
  void change_scale(std::string_view label, uint32_t dpi);
  void set_active_native_window(uint64_t window);
  // A change runs the tray-host handler.
  void set_tray_host(bool present);
  std::vector<uint64_t> activated_native_windows() const;
  // The entries of the last menu popped up.
  std::optional<std::vector<MenuItem>> popped_up_menu() const;
  Bridge& bridge() { return bridge_; }

 private:
  mutable std::mutex mutex_;  // guards windows_, queue_, actions_
  std::map<std::string, Window, std::less<>> windows_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> actions_;
  std::optional<TrayIconSpec> tray_;
  bool tray_host_ = true;
  MenuHandler menu_handler_;
  CloseHandler close_handler_;
  TrayClickHandler tray_click_handler_;
  TrayHostHandler tray_host_handler_;
  std::optional<int> exit_code_;
  std::optional<std::pair<int32_t, int32_t>> pointer_;
  std::optional<std::vector<MenuItem>> popup_;
  PopupClosedHandler popup_closed_handler_;
  ScaleHandler scale_handler_;
  uint64_t active_window_ = 0;
  std::vector<uint64_t> activated_;
  Bridge bridge_;
};

}  // namespace quillora::shell
