/*
 * Keeps windows, menus, the tray and the step queue as plain data behind one mutex, and runs the
 * program's handlers in the thread that calls a test control. A page message goes from
 * page_message into bridge_, and the answering script comes back through the sink set up in the
 * constructor. That sink and the window-action callback lock mutex_ themselves, so bridge_ is
 * called with the lock released. Handlers and posted steps also run unlocked and may call back
 * into the shell.
 */
#include "shell/fake_shell.h"

namespace quillora::shell {

// Both callbacks capture this and use the mutex and containers. bridge_ is declared last in the
// class, so those members are built before it and destroyed after it.
FakeShell::FakeShell(config::CapabilityTable capabilities)
    : bridge_(
          std::move(capabilities),
          [this](const std::string& label, uint64_t generation, std::string script) {
            std::lock_guard lock(mutex_);
            auto it = windows_.find(label);
            // A script is kept only for the page it was meant for: once reload_page has moved a
            // window from generation 1 to 2, a late answer to a call from generation 1 is dropped.
            if (it != windows_.end() && it->second.generation == generation)
              it->second.scripts.push_back(std::move(script));
          },
          [this](std::string_view label, std::string_view action) {
            std::lock_guard lock(mutex_);
            actions_.push_back(std::string(label) + ":" + std::string(action));
          }) {}

void FakeShell::set_dispatcher(CommandDispatcher dispatcher) { bridge_.set_dispatcher(std::move(dispatcher)); }
void FakeShell::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }
void FakeShell::set_close_handler(CloseHandler handler) { close_handler_ = std::move(handler); }
void FakeShell::set_tray_click_handler(TrayClickHandler handler) { tray_click_handler_ = std::move(handler); }

void FakeShell::set_tray_host_handler(TrayHostHandler handler) { tray_host_handler_ = std::move(handler); }

// Fails on a label already in use and leaves the existing window untouched. A new window starts
// hidden until it is shown.
Status FakeShell::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(spec.label)) return Status::failure("a window labelled " + spec.label + " exists");
    Window window;
    window.spec = spec;
    window.native_id = 0x400001 + windows_.size();
    windows_[spec.label] = std::move(window);
  }
  // The 1 has to match the initial generation in Window, or scripts for the first page would be
  // dropped by the sink. The lock is already released here.
  bridge_.page_loaded(spec.label, 1);
  return Status::success();
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool FakeShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = true;
  return true;
}

bool FakeShell::move_resize_window(std::string_view label, ScreenRect rect) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.rect = rect;
  actions_.push_back(std::string(label) + ":moveResize");
  return true;
}

bool FakeShell::set_window_shape(std::string_view label, const WindowShape& shape) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.shape = shape;
  actions_.push_back(std::string(label) + ":shape");
  return true;
}

bool FakeShell::show_window_inactive(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = true;
  actions_.push_back(std::string(label) + ":showInactive");
  return true;
}

std::optional<ScreenRect> FakeShell::window_rect(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.rect;
}

// Empty until set_pointer gives a position, which stands for a desktop without a pointer.
std::optional<std::pair<int32_t, int32_t>> FakeShell::pointer_position() const {
  std::lock_guard lock(mutex_);
  return pointer_;
}

std::optional<uint64_t> FakeShell::native_window_id(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.native_id;
}

Status FakeShell::pop_up_menu(std::string_view label, const std::vector<MenuItem>& items) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return Status::failure("no window labelled " + std::string(label));
  popup_ = items;
  actions_.push_back(std::string(label) + ":popUpMenu");
  return Status::success();
}

void FakeShell::set_popup_closed_handler(PopupClosedHandler handler) { popup_closed_handler_ = std::move(handler); }

void FakeShell::set_scale_handler(ScaleHandler handler) { scale_handler_ = std::move(handler); }

std::optional<uint64_t> FakeShell::active_native_window() const {
  std::lock_guard lock(mutex_);
  return active_window_;
}

bool FakeShell::activate_native_window(uint64_t window) {
  std::lock_guard lock(mutex_);
  activated_.push_back(window);
  active_window_ = window;
  return true;
}

// Leaves popup_ in place, so popped_up_menu still returns the entries and click_menu can follow,
// the order in which a real menu closes before its chosen entry is activated.
void FakeShell::close_popup(std::string_view label) {
  if (popup_closed_handler_) popup_closed_handler_(label);
}

void FakeShell::change_scale(std::string_view label, uint32_t dpi) {
  if (scale_handler_) scale_handler_(label, dpi);
}

void FakeShell::set_active_native_window(uint64_t window) {
  std::lock_guard lock(mutex_);
  active_window_ = window;
}

std::vector<uint64_t> FakeShell::activated_native_windows() const {
  std::lock_guard lock(mutex_);
  return activated_;
}

std::optional<std::vector<MenuItem>> FakeShell::popped_up_menu() const {
  std::lock_guard lock(mutex_);
  return popup_;
}

void FakeShell::set_pointer(std::optional<std::pair<int32_t, int32_t>> at) {
  std::lock_guard lock(mutex_);
  pointer_ = at;
}

// A hidden window gives up its focus too, and no other window receives it.
bool FakeShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.visible = false;
  it->second.focused = false;
  return true;
}

bool FakeShell::unminimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = false;
  return true;
}

bool FakeShell::minimize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.minimized = true;
  return true;
}

// Maximizing also restores a minimized window, while minimize_window leaves the maximized flag
// alone, so a window can be both.
bool FakeShell::maximize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.maximized = true;
  it->second.minimized = false;
  return true;
}

bool FakeShell::unmaximize_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  it->second.maximized = false;
  return true;
}

std::optional<bool> FakeShell::is_window_maximized(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.maximized;
}

// Refused for an unknown, hidden or non-focusable window, and then the focus stays where it was.
// On success the flag is cleared everywhere first, so one window at most is focused.
bool FakeShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.spec.focusable || !it->second.visible) return false;
  for (auto& [_, w] : windows_) w.focused = false;
  it->second.focused = true;
  return true;
}

bool FakeShell::is_window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.visible;
}

Status FakeShell::create_tray(const TrayIconSpec& spec) {
  std::lock_guard lock(mutex_);
  tray_ = spec;
  return Status::success();
}

bool FakeShell::tray_host_present() const {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

// Setting the value it already has runs no handler. The lock ends before the handler is called, so
// the handler may ask tray_host_present and gets the new value.
void FakeShell::set_tray_host(bool present) {
  {
    std::lock_guard lock(mutex_);
    if (tray_host_ == present) return;
    tray_host_ = present;
  }
  if (tray_host_handler_) tray_host_handler_(present);
}

// Changes the tray menu's top-level check entries and does not run the menu handler; click_menu is
// the way to imitate a user.
void FakeShell::set_menu_checked(std::string_view item_id, bool checked) {
  std::lock_guard lock(mutex_);
  if (!tray_) return;
  for (auto& item : tray_->menu)
    if (item.id == item_id && item.kind == MenuItem::Kind::Check) item.checked = checked;
}

void FakeShell::emit_json(std::string_view label, std::string_view event, std::string payload_json) {
  bridge_.emit_json(label, event, payload_json);
}

void FakeShell::emit(std::string_view label, std::string_view event, nlohmann::json payload) {
  bridge_.emit(label, event, payload);
}

void FakeShell::post(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(step));
}

// The first request wins: exit(3) followed by exit(0) leaves 3.
void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  if (!exit_code_) exit_code_ = code;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

// The exit code is looked at between batches, not between steps. If the first of three queued
// steps calls exit(2), the other two still run before this returns 2. With an empty queue and no
// request it returns 0.
int FakeShell::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) return *exit_code_;
    }
    if (run_posted() == 0) {
      std::lock_guard lock(mutex_);
      // Nothing left to run and nobody asked to exit: the loop would idle forever.
      return exit_code_.value_or(0);
    }
  }
}

// The generation is copied under the lock and the lock released before the bridge is called,
// because an answer given at once comes back through the sink, which takes the same mutex.
// Messages from an unknown window are dropped.
void FakeShell::page_message(std::string_view label, std::string_view message, bool own_page) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    generation = it->second.generation;
  }
  bridge_.handle_message(label, generation, own_page, message);
}

// Imitates a new page in the same window: the next generation, no scripts yet, and the bridge told
// so that it forgets the old page's listeners.
void FakeShell::reload_page(std::string_view label) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    generation = ++it->second.generation;
    it->second.scripts.clear();
  }
  bridge_.page_loaded(label, generation);
}

// A check entry of the tray flips before the handler runs, so the handler sees the new state. The
// id is not looked up otherwise: with a tray or popup present, the handler receives whatever id
// was passed.
void FakeShell::click_menu(std::string_view item_id) {
  {
    std::lock_guard lock(mutex_);
    if (!tray_ && !popup_) return;  // no menu to click in
    if (tray_) {
      for (auto& item : tray_->menu)
        if (item.id == item_id && item.kind == MenuItem::Kind::Check) item.checked = !item.checked;
    }
  }
  if (menu_handler_) menu_handler_(item_id);
}

void FakeShell::click_tray() {
  if (tray_click_handler_) tray_click_handler_();
}

// A close handler that returns true keeps the window open; without a handler it closes. The record
// goes before the bridge is told.
bool FakeShell::request_close(std::string_view label) {
  if (!has_window(label)) return false;
  if (close_handler_ && close_handler_(label)) return false;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(windows_.find(label));
  }
  bridge_.window_closed(label);
  return true;
}

// Each step is moved out of the queue and run unlocked, so it may post further steps, which run in
// the same call and are counted: one step that posts another gives 2.
size_t FakeShell::run_posted() {
  size_t count = 0;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      step = std::move(queue_.front());
      queue_.pop_front();
    }
    step();
    ++count;
  }
}

// Returns a copy, a snapshot that later changes to the window do not reach.
std::optional<FakeShell::Window> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::scripts(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::vector<std::string>{} : it->second.scripts;
}

std::optional<TrayIconSpec> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<std::string> FakeShell::window_actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

}  // namespace quillora::shell
