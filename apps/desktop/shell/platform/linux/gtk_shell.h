#pragma once
// The Shell on GTK 3 and WebKitGTK 4.1. Pages are served from the embedded
// page table under the "ql" scheme (origin ql://localhost), each HTML answer
// with its content-security policy; the bridge script is injected as a user
// script into the program's own pages only; page messages arrive through a
// script message handler of each window's own content manager, so the web
// view that received a message names the calling window. The tray is an
// Ayatana AppIndicator (tray_indicator.h); without a notification-area host
// it stays absent.

#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "config/app_config.h"
#include "shell/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace quillora::shell {

inline constexpr std::string_view kPageScheme = "ql";
inline constexpr std::string_view kPageOrigin = "ql://localhost";

class GtkShell final : public Shell {
 public:
  // Opens the display; fails without one. context must outlive the shell.
  // The pages' stored data (local storage) lives in web_data_folder; none
  // is kept on disk when it is nullopt.
  static std::variant<std::unique_ptr<GtkShell>, Status> create(
      const config::Context& context, std::optional<std::filesystem::path> web_data_folder = std::nullopt);
  ~GtkShell() override;

  void set_dispatcher(CommandDispatcher dispatcher) override;
  void set_menu_handler(MenuHandler handler) override;
  void set_close_handler(CloseHandler handler) override;
  void set_tray_click_handler(TrayClickHandler handler) override;
  // Hears of a StatusNotifier host's connection and of the XEmbed icon's docking.
  void set_tray_host_handler(TrayHostHandler handler) override;
  Status create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool minimize_window(std::string_view label) override;
  bool maximize_window(std::string_view label) override;
  bool unmaximize_window(std::string_view label) override;
  std::optional<bool> is_window_maximized(std::string_view label) const override;
  bool focus_window(std::string_view label) override;
  bool is_window_visible(std::string_view label) const override;
  bool move_resize_window(std::string_view label, ScreenRect rect) override;
  bool set_window_shape(std::string_view label, const WindowShape& shape) override;
  bool show_window_inactive(std::string_view label) override;
  std::optional<ScreenRect> window_rect(std::string_view label) const override;
  std::optional<std::pair<int32_t, int32_t>> pointer_position() const override;
  std::optional<uint64_t> native_window_id(std::string_view label) const override;
  Status pop_up_menu(std::string_view label, const std::vector<MenuItem>& items) override;
  void set_popup_closed_handler(PopupClosedHandler handler) override;
  void set_scale_handler(ScaleHandler handler) override;
  // _NET_ACTIVE_WINDOW of the root window; a _NET_ACTIVE_WINDOW request.
  std::optional<uint64_t> active_native_window() const override;
  bool activate_native_window(uint64_t window) override;
  // For tests: the menu last popped up (null before the first).
  GtkWidget* popped_up_menu() const;
  Status create_tray(const TrayIconSpec& spec) override;
  // The icon exists and either a StatusNotifier watcher took it or an XEmbed
  // tray manager runs on the display (where AppIndicator's fallback docks).
  bool tray_host_present() const override;
  void set_menu_checked(std::string_view item_id, bool checked) override;
  void emit(std::string_view label, std::string_view event, nlohmann::json payload) override;
  void emit_json(std::string_view label, std::string_view event, std::string payload_json) override;
  void post(std::function<void()> step) override;
  void exit(int code) override;
  int run() override;

  // What SIGINT, SIGTERM and SIGHUP do (on the event-loop thread); ending
  // the event loop when unset.
  void set_termination_handler(std::function<void()> handler);

  // Whether a notification-area icon exists (false without a host).
  bool has_tray_icon() const;
  // For tests: runs script in the window's page (outside the page's policy,
  // like the shell's own answers) and reports whether the current page
  // finished loading; the GTK window itself.
  void evaluate_script(std::string_view label, std::string script);
  bool page_finished(std::string_view label) const;
  // For tests: activates a menu entry as a click would; false when unknown.
  bool activate_menu_item(std::string_view item_id);
  std::optional<bool> menu_item_checked(std::string_view item_id) const;
  GtkWidget* menu_item_widget(std::string_view item_id) const;
  GtkWidget* native_window(std::string_view label) const;

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  // ids: collects the ids of the entries made (may be null).
  GtkWidget* build_menu(const std::vector<MenuItem>& items, std::vector<std::string>* ids);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillora::shell
