/*
 * Puts the program's windows, menus and tray icon on a Linux desktop with GTK and WebKitGTK and
 * joins the pages to the Bridge. Each window has a record in Impl::windows under its label, and
 * the signal callbacks find it again by widget, view or label. Page messages go through
 * on_script_message to the bridge, and the scripts that answer them come back through deliver,
 * which hops onto the event loop. Widgets belong to the thread that runs the loop; other threads
 * come in through post, exit or the emit calls. create must succeed before anything else, and run
 * then blocks until an exit request is handled.
 */
#include "shell/platform/linux/gtk_shell.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <csignal>
#include <map>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "icons/program_icons.h"
#include "shell/bridge.h"
#include "shell/bridge_script.h"
#include "shell/platform/linux/gtk_x11_window.h"
#include "shell/platform/linux/tray_indicator.h"

namespace quillora::shell {

namespace {

// Runs a heap std::function on the main context; used for every hop onto the
// event-loop thread.
gboolean run_posted_step(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes GLib call delete_posted_step, so a step runs once and its heap copy
  // is freed straight after.
  return G_SOURCE_REMOVE;
}
void delete_posted_step(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void post_to_loop(std::function<void()> step) {
  // GLib allows this from other threads. Default priority puts steps ahead of ordinary idle work
  // such as redraws, and sources of equal priority run in the order they were added, which keeps
  // scripts for a page in sequence.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_step, new std::function<void()>(std::move(step)),
                  delete_posted_step);
}

// The program's icon images as pixbufs, smallest first; the list owns them.
GList* program_icon_list() {
  GList* list = nullptr;
  for (const icons::IconImage& icon : icons::program_icons()) {
    // An image that cannot be loaded is left out of the list instead of failing the shell, so the
    // list may be short or null.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    const bool written = gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always, even after a failed write
    // The loader owns the pixbuf it returns, so the list takes a reference of its own before the
    // loader is released.
    if (GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
      list = g_list_append(list, g_object_ref(pixbuf));
    g_object_unref(loader);
  }
  return list;
}

// The pieces of a URI that decide whose page it is. A missing text part is empty, and port stays
// -1 when the URI names none, so an address with its default port written out differs from one
// without it.
struct UriParts {
  std::string scheme, host, path;
  int port = -1;
};

std::optional<UriParts> parse_uri(const char* uri) {
  if (!uri) return std::nullopt;
  // The path keeps its percent escapes: "/a%2Fb" stays as it is and does not turn into a path with
  // one more slash.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed) return std::nullopt;
  UriParts parts;
  parts.scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
  parts.host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  parts.path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  parts.port = g_uri_get_port(parsed);
  g_uri_unref(parsed);
  return parts;
}

}  // namespace

// Events copied by GDK have to go back through gdk_event_free, which also drops the references
// they hold; a plain delete would not.
struct EventFree {
  void operator()(GdkEvent* event) const { gdk_event_free(event); }
};

// One window and what belongs to it. The record lives from create_window until on_destroy; window,
// view and holder are borrowed from GTK's widget tree, while content is a reference that
// on_destroy gives back.
struct WindowRecord {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* holder = nullptr;  // between a window the user cannot resize and its view
  // Counts the pages committed in this window. It is 0 until the first commit, which create_window
  // uses to tell whether a related view must wait, and scripts are matched against it in deliver.
  uint64_t generation = 0;
  // True from the end of a load until the next page commits.
  bool finished = false;
  // A view sharing the first view's web process loads once that view's first
  // load has committed (or failed): started earlier, WebKit may never begin
  // the first view's load.
  std::string pending_uri;
  // The last secondary-button press on the page, until a menu is popped up
  // with it or another button is pressed.
  std::unique_ptr<GdkEvent, EventFree> menu_press;
};

// The state behind GtkShell. It is shared so that steps still queued on the loop can hold a weak
// pointer and do nothing once the shell is gone; GTK signals get the raw pointer, which holds
// because the destructor destroys the windows while Impl is alive.
struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  const config::Context& context;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;
  std::unique_ptr<Bridge> bridge;
  MenuHandler menu_handler;
  CloseHandler close_handler;
  TrayClickHandler tray_click_handler;
  TrayHostHandler tray_host_handler;
  bool tray_host_reported = false;  // what the handler was last told
  PopupClosedHandler popup_closed_handler;
  ScaleHandler scale_handler;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  GtkWidget* popup_menu = nullptr;  // the last menu popped up, referenced
  std::vector<std::string> popup_ids;  // its entries in menu_items
  std::map<std::string, GtkWidget*, std::less<>> menu_items;
  // Set while set_menu_checked changes a tick, so that on_menu_activate does not take the change
  // for a user's choice.
  bool updating_menu = false;
  int exit_code = 0;
  // Remembered apart from the exit code, so that a request handled before run starts makes run
  // return at once, and later requests cannot change the code.
  bool exit_requested = false;
  std::vector<guint> signal_sources;
  std::function<void()> on_terminate;
  GList* icon_list = nullptr;  // every window's icon

  explicit Impl(const config::Context& ctx) : context(ctx), icon_list(program_icon_list()) {}
  ~Impl() { g_list_free_full(icon_list, g_object_unref); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool development() const { return context.config.page_source == config::PageSource::DevelopmentServer; }

  // Whether uri is a page of the program: the scheme's origin, or the
  // development server in a development build.
  bool own_uri(const char* uri) const {
    // An unparsable or null address is not the program's own. In development the port has to match
    // as well: a server on port 3000 does not make a page on port 3001 an own page.
    auto parts = parse_uri(uri);
    if (!parts) return false;
    if (parts->scheme == kPageScheme && parts->host == "localhost") return true;
    if (development()) {
      auto dev = parse_uri(std::string(context.config.dev_server_url).c_str());
      return dev && parts->scheme == dev->scheme && parts->host == dev->host && parts->port == dev->port;
    }
    return false;
  }

  // The development address is joined to the page name as it stands, so it has to end in a slash;
  // the scheme's origin gets its slash here.
  std::string page_url(std::string_view page) const {
    if (development()) return std::string(context.config.dev_server_url) + std::string(page);
    return std::string(kPageOrigin) + "/" + std::string(page);
  }

  WindowRecord* find(std::string_view label) const {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Compares views one by one, as signals bring the view and not the label. It gives null until
  // create_window has stored the record, and again after on_destroy.
  WindowRecord* find_view(WebKitWebView* view) const {
    for (const auto& [_, w] : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  void start_pending_loads() {
    for (const auto& [_, w] : windows) {
      if (w->pending_uri.empty()) continue;
      // The address is taken out before the load starts, so a later commit or finish, which calls
      // this again, does not load the page a second time.
      const std::string uri = std::exchange(w->pending_uri, {});
      webkit_web_view_load_uri(w->view, uri.c_str());
    }
  }

  // May be called from any thread. Label, generation and script are copied into the step, because
  // the window can change or vanish before the loop gets to it.
  void deliver(const std::string& label, uint64_t generation, std::string script) {
    std::weak_ptr<Impl> weak = weak_from_this();
    post_to_loop([weak, label, generation, script = std::move(script)] {
      auto self = weak.lock();
      if (!self) return;
      WindowRecord* w = self->find(label);
      // Checked when the step runs, not when it is queued: a script made for generation 1 is
      // dropped if generation 2 has committed in between.
      if (!w || w->generation != generation) return;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Carries out what a page asked for through the bridge. An unknown label or action does nothing.
  void window_action(std::string_view label, std::string_view action) {
    WindowRecord* w = find(label);
    if (!w) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    if (action == "toggleMaximize") {
      if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
      else
        gtk_window_maximize(win);
    } else if (action == "startDrag") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w->window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return;
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Hands the move over to the window manager, as if the primary button (1) had been pressed
      // at the pointer's root position. No GDK event is at hand here, hence the current-time
      // stamp.
      gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
    }
  }
};

namespace {

using Impl = GtkShell::Impl;

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto parts = parse_uri(webkit_uri_scheme_request_get_uri(request));
  config::ServedPage page;
  // A request for another host, or a shell without a page table, leaves page as constructed;
  // whatever does not carry status 200 is answered below as a not-found error.
  if (parts && parts->host == "localhost" && impl->context.pages)
    page = config::serve_page(*impl->context.pages, parts->path, impl->context.config.policy);
  if (page.status != 200) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s",
                                webkit_uri_scheme_request_get_path(request));
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes point into this heap string without copying it, and the free function deletes it
  // when the last reference goes. The stream can therefore go on reading after this callback has
  // returned.
  auto* body = new std::string(std::move(page.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  std::string type = page.content_type;
  // Text types get their encoding spelled out: "text/html" becomes "text/html; charset=utf-8",
  // while "image/png" stays unchanged.
  if (type.starts_with("text/")) type += "; charset=utf-8";
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Keeps WebKit to the declared type instead of guessing one from the content; no-store below
  // keeps it from reusing a stored copy of a page.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (page.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", page.content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Drops the references made here; the finished request holds its own for as long as it needs
  // them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// What a script message needs to find its window. It keeps the label and not the record, so a
// message for a window already gone finds nothing instead of a dangling pointer.
struct ViewBinding {
  Impl* impl;
  std::string label;
};

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* binding = static_cast<ViewBinding*>(data);
  WindowRecord* w = binding->impl->find(binding->label);
  if (!w) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge script posts JSON text, so a value of another type did not come from it and is
  // ignored.
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  if (!text) return;
  std::string message(text);
  g_free(text);
  // Judged from the address the view shows when the message arrives, then passed on so that the
  // bridge can weigh it for this call.
  bool own = binding->impl->own_uri(webkit_web_view_get_uri(w->view));
  binding->impl->bridge->handle_message(binding->label, w->generation, own, message);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WindowRecord* w = impl->find_view(view);
  if (!w) return;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The count moves before the bridge hears of the page, so that both use the new number: the
    // first commit makes it 1, a reload 2. Scripts still queued for the old page no longer match
    // from here on.
    ++w->generation;
    w->finished = false;
    impl->bridge->page_loaded(w->spec.label, w->generation);
    impl->start_pending_loads();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->finished = true;
    // WebKit reports a finish after a failed load too, so waiting views start even when the first
    // one never committed.
    impl->start_pending_loads();
  }
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Links and scripts that ask for a new window get none; windows come from create_window alone.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // FALSE leaves the remaining decisions, such as those about responses, to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  WindowRecord* w = impl->find_view(view);
  // A view without a record is refused, so the record must be in the table before its first load
  // starts.
  bool allowed = w && impl->own_uri(uri);
  // A window may be held to particular pages: with the suffix "a.html", the path "/a.html" passes
  // and "/b.html" is refused. The path excludes query and fragment, so those do not affect the
  // match.
  if (allowed && !w->spec.allowed_path_suffix.empty()) {
    auto parts = parse_uri(uri);
    allowed = parts && parts->path.ends_with(w->spec.allowed_path_suffix);
  }
  if (allowed)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // the pages bring their own menus
}

// Keeps the press a page answers with its own menu (runs before the view
// handles the press, which goes on as usual).
gboolean on_view_button_press(GtkWidget* view, GdkEventButton* event, gpointer data) {
  WindowRecord* w = static_cast<Impl*>(data)->find_view(WEBKIT_WEB_VIEW(view));
  // GDK reports a double click as extra events besides the plain presses; those are skipped.
  if (!w || event->type != GDK_BUTTON_PRESS) return FALSE;
  // The event belongs to GDK and ends with this callback, so a copy is kept. A new copy frees the
  // previous one.
  if (event->button == GDK_BUTTON_SECONDARY)
    w->menu_press.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  else
    w->menu_press.reset();
  return FALSE;
}

// TRUE keeps the window open, and the close handler says so by returning true. FALSE lets GTK
// destroy the window, which leads to on_destroy.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  for (const auto& [label, w] : impl->windows)
    if (w->window == window) return impl->close_handler && impl->close_handler(label) ? TRUE : FALSE;
  return FALSE;
}

void on_scale_changed(GtkWidget* window, GParamSpec*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (!impl->scale_handler) return;
  for (const auto& [label, w] : impl->windows) {
    if (w->window != window) continue;
    const int scale = std::max(gtk_widget_get_scale_factor(window), 1);
    // GTK scales in whole steps over a base of 96 DPI: factor 1 reports 96, factor 2 reports 192.
    impl->scale_handler(label, uint32_t(96 * scale));
    return;
  }
}

struct PopupBinding {
  Impl* impl;
  std::string label;
};

// GTK deactivates a menu before it activates the chosen entry.
void on_popup_deactivate(GtkMenuShell*, gpointer data) {
  // The closed handler therefore hears of the end of the menu before the menu handler hears of the
  // choice.
  auto* binding = static_cast<PopupBinding*>(data);
  if (binding->impl->popup_closed_handler) binding->impl->popup_closed_handler(binding->label);
}

void on_destroy(GtkWidget* window, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  for (auto it = impl->windows.begin(); it != impl->windows.end(); ++it) {
    if (it->second->window != window) continue;
    // Copied because the key dies with the erased entry while the bridge still needs the label.
    // The iterator is invalid after the erase too, so the loop is left at once.
    std::string label = it->first;
    g_object_unref(it->second->content);
    impl->windows.erase(it);
    impl->bridge->window_closed(label);
    return;
  }
}

struct MenuBinding {
  Impl* impl;
  std::string id;
};

void on_menu_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<MenuBinding*>(data);
  // GTK emits "activate" for a tick changed by code as well as by the user; the flag tells the two
  // apart.
  if (binding->impl->updating_menu || !binding->impl->menu_handler) return;
  binding->impl->menu_handler(binding->id);
}

// A StatusNotifier host took the icon, or an XEmbed tray is there to dock it.
bool indicator_host_present(AppIndicator* indicator) {
  // No indicator exists before create_tray, or when no session bus was found; that counts as no
  // host.
  if (!indicator) return false;
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected || x11_tray_manager_present();
}

// Either kind of host came or went: the handler hears of a change.
void on_tray_host_signal(GtkShell::Impl* impl) {
  const bool present = indicator_host_present(impl->indicator);
  // Two signals lead here and may both fire for one change; comparing with the last value told
  // passes it on once.
  if (present == impl->tray_host_reported) return;
  impl->tray_host_reported = present;
  if (impl->tray_host_handler) impl->tray_host_handler(present);
}

void on_indicator_connection(AppIndicator*, gboolean, gpointer data) {
  on_tray_host_signal(static_cast<GtkShell::Impl*>(data));
}

void on_indicator_tray_host(AppIndicator*, gpointer data) { on_tray_host_signal(static_cast<GtkShell::Impl*>(data)); }

// A session bus is where notification-area hosts live; without one an
// AppIndicator could only try to start a bus of its own.
bool session_bus_available() {
  // A variable that is set but empty counts as absent. Otherwise the usual socket is looked for:
  // with a runtime folder of /run/user/1000, that is /run/user/1000/bus.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // With an error code, exists answers false for a folder it cannot read instead of throwing.
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

}  // namespace

std::variant<std::unique_ptr<GtkShell>, Status> GtkShell::create(
    const config::Context& context, std::optional<std::filesystem::path> web_data_folder) {
  // Unlike gtk_init, this returns when there is no display and does not end the process, so the
  // caller can report the failure.
  if (!gtk_init_check(nullptr, nullptr)) return Status::failure("cannot open the display");
  auto impl = std::make_shared<Impl>(context);
  // The bridge belongs to Impl, so its callbacks hold a weak or a raw pointer; a shared one would
  // form a cycle and Impl would never be freed.
  impl->bridge = std::make_unique<Bridge>(
      context.capabilities,
      [weak = std::weak_ptr<Impl>(impl)](const std::string& label, uint64_t generation, std::string script) {
        if (auto self = weak.lock()) self->deliver(label, generation, std::move(script));
      },
      [raw = impl.get()](std::string_view label, std::string_view action) { raw->window_action(label, action); });

  WebKitWebsiteDataManager* data_manager = nullptr;
  // With a folder, site data and cache go into its two subfolders; without one the session is
  // ephemeral and nothing is written to disk.
  if (web_data_folder) {
    std::string data = (*web_data_folder / "data").string();
    std::string cache = (*web_data_folder / "cache").string();
    data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER,
                                                            "base-data-directory", data.c_str(),
                                                            "base-cache-directory", cache.c_str(), nullptr));
  } else {
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  impl->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // The model that caches least, for pages that come out of the program itself.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), serve_scheme_request,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // Pages of the scheme then count as a secure origin, and the next line lets requests made in
  // CORS mode reach it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // impl is empty from here on; the code below goes through shell->impl_.
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
  // A polite termination ends the event loop like a quit, so the program's
  // exit steps run.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    // GLib runs this callback from the main loop and not inside the signal handler, so it may call
    // ordinary code. The shell's address stays the same when its unique_ptr is handed to the
    // caller.
    guint source = g_unix_signal_add(signal_number, [](gpointer data) -> gboolean {
      auto* shell = static_cast<GtkShell*>(data);
      if (shell->impl_->on_terminate) shell->impl_->on_terminate();
      else shell->exit(0);
      // The source stays, so a second signal is handled like the first until the destructor
      // removes it.
      return G_SOURCE_CONTINUE;
    }, shell.get());
    shell->impl_->signal_sources.push_back(source);
  }
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order counts. The signal sources go first because they hold a pointer to this shell.
// Destroying a window runs on_destroy, which erases its record and calls the bridge, so the loop
// over the windows ends and Impl must still be whole at that point.
GtkShell::~GtkShell() {
  for (guint source : impl_->signal_sources) g_source_remove(source);
  if (impl_->popup_menu) {
    // Destroying the menu takes it apart, and the unref then gives back the reference taken in
    // pop_up_menu.
    gtk_widget_destroy(impl_->popup_menu);
    g_object_unref(impl_->popup_menu);
  }
  while (!impl_->windows.empty()) gtk_widget_destroy(impl_->windows.begin()->second->window);
  if (impl_->indicator) {
    // The callbacks carry the raw Impl pointer; they are cut off first in case something else
    // still holds the indicator.
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    g_object_unref(impl_->indicator);
  }
  if (impl_->tray_menu) gtk_widget_destroy(impl_->tray_menu);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  // Let WebKit finish tearing the views down before the context goes; the
  // bound keeps a source that re-arms itself from holding the exit up.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

void GtkShell::set_dispatcher(CommandDispatcher dispatcher) { impl_->bridge->set_dispatcher(std::move(dispatcher)); }
void GtkShell::set_menu_handler(MenuHandler handler) { impl_->menu_handler = std::move(handler); }
void GtkShell::set_close_handler(CloseHandler handler) { impl_->close_handler = std::move(handler); }
void GtkShell::set_tray_click_handler(TrayClickHandler handler) { impl_->tray_click_handler = std::move(handler); }
void GtkShell::set_tray_host_handler(TrayHostHandler handler) { impl_->tray_host_handler = std::move(handler); }

// Builds the window and its view but does not show the window; show_window or show_window_inactive
// does that. The page begins to load here, or as soon as the view it shares a process with has got
// going.
Status GtkShell::create_window(const WindowSpec& spec) {
  if (impl_->find(spec.label)) return Status::failure("a window labelled " + spec.label + " exists");
  auto record = std::make_unique<WindowRecord>();
  record->spec = spec;

  // This reference belongs to the record and is released in on_destroy.
  record->content = webkit_user_content_manager_new();
  std::string origin_pattern = std::string(kPageOrigin) + "/*";
  std::string dev_pattern = impl_->development() ? std::string(impl_->context.config.dev_server_url) + "*" : "";
  // The list ends at its first null, so outside development the second slot closes it after the
  // program's own origin. The script is injected into top frames whose address matches.
  const char* allow_list[] = {origin_pattern.c_str(), dev_pattern.empty() ? nullptr : dev_pattern.c_str(), nullptr};
  std::string source(bridge_script());
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(record->content, script);
  webkit_user_script_unref(script);
  // The page script looks up messageHandlers.ql, and the signal detail below is built from this
  // name; the constant and the script have to agree.
  std::string handler(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler(record->content, handler.c_str());
  // Owned by the signal connection, which deletes it through the function below when the content
  // manager goes.
  auto* binding = new ViewBinding{impl_.get(), spec.label};
  g_signal_connect_data(record->content, ("script-message-received::" + handler).c_str(),
                        G_CALLBACK(on_script_message), binding,
                        [](gpointer p, GClosure*) { delete static_cast<ViewBinding*>(p); },
                        GConnectFlags(0));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The web inspector is there for development and stays off otherwise.
  webkit_settings_set_enable_developer_extras(settings, impl_->development());
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // Two small pages draw fine on the CPU; composited mode makes a GL context
  // (driver, rasteriser threads and buffers) in this process and a larger web
  // process.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // Every page comes from our own origin, so later views join the first
  // view's web process instead of starting one each; each view keeps its own
  // content manager (bridge binding) and settings.
  WebKitWebView* related = impl_->windows.empty() ? nullptr : impl_->windows.begin()->second->view;
  // A related view takes over the other view's web context, so the context is named only in the
  // second case. begin() is the lowest label in the map's order, which need not be the oldest
  // window.
  record->view = related
                     ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", record->content, "settings",
                                                    settings, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                                    "user-content-manager", record->content, "settings",
                                                    settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, spec.title.c_str());
  if (impl_->icon_list) gtk_window_set_icon_list(win, impl_->icon_list);
  gtk_window_set_default_size(win, spec.width, spec.height);
  gtk_window_set_resizable(win, spec.resizable);
  gtk_window_set_decorated(win, spec.decorated);
  if (spec.min_size) {
    // A null widget makes the limits apply to the window itself, and the mask tells GTK that just
    // the minimum size has been filled in.
    GdkGeometry geometry{};
    geometry.min_width = spec.min_size->first;
    geometry.min_height = spec.min_size->second;
    gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(record->view), spec.width, spec.height);
  if (spec.always_on_top) gtk_window_set_keep_above(win, TRUE);
  if (spec.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
  }
  if (!spec.focusable) {
    // Both are needed: the first refuses the focus at any time, the second keeps the window from
    // taking it when it appears.
    gtk_window_set_accept_focus(win, FALSE);
    gtk_window_set_focus_on_map(win, FALSE);
  }
  GdkRGBA background{0, 0, 0, 0};
  if (spec.transparent) {
    // See-through pixels need a visual with an alpha channel, chosen before the window is
    // realized; without one the default visual stays. App-paintable stops GTK from drawing its own
    // background, and the view's colour keeps alpha 0.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  } else if (spec.background) {
    // Channels go from 0 to 255 in the spec and from 0 to 1 in GDK: 255 becomes 1.0 and 51 becomes
    // 0.2.
    background = GdkRGBA{spec.background->r / 255.0, spec.background->g / 255.0,
                         spec.background->b / 255.0, spec.background->a / 255.0};
  } else {
    background = GdkRGBA{1, 1, 1, 1};
  }
  webkit_web_view_set_background_color(record->view, &background);

  // Connected before any load starts, so the first commit, which moves the generation off 0, is
  // not missed.
  g_signal_connect(record->view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(record->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(record->view, "button-press-event", G_CALLBACK(on_view_button_press), impl_.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), impl_.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl_.get());
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), impl_.get());

  if (spec.resizable) {
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->view));
  } else {
    // GTK sizes a window the user cannot resize to its content's natural
    // size, and a page's natural size is the size it was last laid out at:
    // straight in the window, the window could grow but never shrink. A
    // layout asks for exactly its size request and gives the view its own.
    record->holder = gtk_layout_new(nullptr, nullptr);
    gtk_widget_set_size_request(record->holder, spec.width, spec.height);
    gtk_layout_put(GTK_LAYOUT(record->holder), GTK_WIDGET(record->view), 0, 0);
    gtk_container_add(GTK_CONTAINER(window), record->holder);
    gtk_widget_show(record->holder);
  }
  gtk_widget_show(GTK_WIDGET(record->view));
  // Kept apart because the record is moved into the table before the load begins.
  WebKitWebView* view = record->view;
  // The table has not changed since related was picked, so begin() is still that view's record;
  // generation 0 means nothing has committed there yet.
  const bool wait_for_related = related && impl_->windows.begin()->second->generation == 0;
  if (wait_for_related) record->pending_uri = impl_->page_url(spec.page);
  // The callbacks find the record through this table, and on_decide_policy refuses a view it
  // cannot find, so this has to come before the load.
  impl_->windows[spec.label] = std::move(record);
  if (!wait_for_related) webkit_web_view_load_uri(view, impl_->page_url(spec.page).c_str());
  return Status::success();
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool GtkShell::show_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_show(w->window);
  return true;
}

bool GtkShell::hide_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool GtkShell::unminimize_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool GtkShell::minimize_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_window_iconify(GTK_WINDOW(w->window));
  return true;
}

bool GtkShell::maximize_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_window_maximize(GTK_WINDOW(w->window));
  return true;
}

bool GtkShell::unmaximize_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  gtk_window_unmaximize(GTK_WINDOW(w->window));
  return true;
}

std::optional<bool> GtkShell::is_window_maximized(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  if (!w) return std::nullopt;
  // The state last reported by the window manager; right after maximize_window it can still be the
  // old one.
  return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
}

bool GtkShell::focus_window(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w || !w->spec.focusable) return false;
  // Presenting also shows a hidden window and restores a minimized one. True means the request was
  // made; the window manager may still keep the focus elsewhere.
  gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
  return true;
}

bool GtkShell::is_window_visible(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  // Tells whether the window has been shown and not hidden since; a minimized window still counts
  // as visible.
  return w && gtk_widget_get_visible(w->window);
}

namespace {

// Physical pixels per GTK unit, at least 1. The shell's rectangles are in physical pixels and GTK
// works in units, so sizes are divided on the way in and multiplied on the way out.
int scale_of(GtkWidget* window) { return std::max(gtk_widget_get_scale_factor(window), 1); }

}  // namespace

// Builds the outline from rows one unit high, either an ellipse or a box with rounded ends. The
// caller owns the region and must destroy it. A width or height that comes to zero gives an empty
// region.
cairo_region_t* window_shape_region(const WindowShape& shape, int scale) {
  cairo_region_t* region = cairo_region_create();
  scale = std::max(scale, 1);
  // In the shell's units: the physical box divided by the scale.
  const int x = shape.x / scale, y = shape.y / scale;
  const int w = std::max(shape.width / scale, 0), h = std::max(shape.height / scale, 0);
  const double half_w = w / 2.0, half_h = h / 2.0;
  // Half the shorter side: a wide box gets half-circle ends, and a tall one keeps straight sides
  // between its round top and bottom.
  const double radius = std::min(half_h, half_w);
  for (int row = 0; row < h; ++row) {
    // Measured at the middle of the row: in a box 10 high, row 0 lies 4.5 from the centre and row
    // 4 lies 0.5.
    const double dy = std::abs(row + 0.5 - half_h);  // from the box's middle
    double inset = 0;
    if (!shape.rounded) {
      // The ellipse equation solved for this row. For 20 by 10, row 0 gives t = 1 - 20.25 / 25 =
      // 0.19, a half width of 4.36 and an inset of 5.64, so the row runs from 6 to 14.
      const double t = 1.0 - (dy * dy) / (half_h * half_h);
      inset = half_w - (t > 0 ? half_w * std::sqrt(t) : 0);
    } else if (dy > half_h - radius) {
      // How far the row reaches into the round part; rows outside it keep inset 0. For 20 by 10
      // the radius is 5, and row 0 gives an inset of 5 - sqrt(25 - 20.25) = 2.82, so it runs from
      // 3 to 17.
      const double into = dy - (half_h - radius);
      inset = radius - std::sqrt(std::max(radius * radius - into * into, 0.0));
    }
    const int left = int(std::lround(inset));
    const int right = int(std::lround(w - inset));
    // A row that rounds to nothing is left out.
    if (right > left) {
      const cairo_rectangle_int_t line{x + left, y + row, right - left, 1};
      cairo_region_union_rectangle(region, &line);
    }
  }
  return region;
}

bool GtkShell::move_resize_window(std::string_view label, ScreenRect rect) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  const int scale = scale_of(w->window);
  // Whole-number division, never below 1, since GTK does not accept an empty window: at scale 2,
  // 301 by 80 pixels become 150 by 40 units.
  const int width = std::max(rect.width / scale, 1), height = std::max(rect.height / scale, 1);
  GtkWindow* win = GTK_WINDOW(w->window);
  if (!w->spec.resizable) {
    // A window the user cannot resize is as large as its content asks:
    // the layout holding the view, and the view in it, take the new size.
    if (w->holder) gtk_widget_set_size_request(w->holder, width, height);
    // The holder does not pass its size on to the view, so the view needs the request as well.
    if (w->view) gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_window_set_default_size(win, width, height);
  }
  gtk_window_move(win, rect.x / scale, rect.y / scale);
  gtk_window_resize(win, width, height);
  return true;
}

bool GtkShell::set_window_shape(std::string_view label, const WindowShape& shape) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  cairo_region_t* region = window_shape_region(shape, scale_of(w->window));
  gtk_widget_shape_combine_region(w->window, region);
  // The first call clips what is drawn, this one what takes the mouse: clicks outside the outline
  // go to whatever lies beneath.
  gtk_widget_input_shape_combine_region(w->window, region);
  cairo_region_destroy(region);
  return true;
}

bool GtkShell::show_window_inactive(std::string_view label) {
  WindowRecord* w = impl_->find(label);
  if (!w) return false;
  GtkWindow* win = GTK_WINDOW(w->window);
  // Has to come before the show, as it is read when the window is mapped. This and keep-above stay
  // set for later shows too.
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_widget_show(w->window);
  // Showing a window that is already visible changes nothing, so the raise brings it to the front
  // in that case.
  if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_raise(gdk);
  return true;
}

std::optional<ScreenRect> GtkShell::window_rect(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  // A window that has never been shown may have no GDK window yet, and then there is no rectangle
  // to report.
  GdkWindow* gdk = w ? gtk_widget_get_window(w->window) : nullptr;
  if (!gdk) return std::nullopt;
  const int scale = scale_of(w->window);
  int x = 0, y = 0;
  gdk_window_get_origin(gdk, &x, &y);  // asks the server: the hook may have moved it
  // Back to physical pixels. A width of 301 set at scale 2 comes back as 300, because the division
  // dropped the odd pixel.
  return ScreenRect{x * scale, y * scale, gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale};
}

std::optional<std::pair<int32_t, int32_t>> GtkShell::pointer_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  GdkScreen* screen = nullptr;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, &screen, &x, &y);
  // The pointer need not be over one of the program's windows, so the root window supplies the
  // scale.
  GdkWindow* root = gdk_get_default_root_window();
  const int scale = root ? std::max(gdk_window_get_scale_factor(root), 1) : 1;
  return std::make_pair(int32_t(x * scale), int32_t(y * scale));
}

Status GtkShell::pop_up_menu(std::string_view label, const std::vector<MenuItem>& items) {
  WindowRecord* w = impl_->find(label);
  if (!w) return Status::failure("no window labelled " + std::string(label));
  // All checks come before the old menu is taken down, so a failed call leaves the previous menu
  // as it was.
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (!gdk) return Status::failure("the window " + std::string(label) + " is not shown");
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return Status::failure("no pointer to pop the menu up at");

  // The previous menu goes, and its entries with it.
  if (impl_->popup_menu) {
    // The entries' widgets are about to be destroyed, and the table must not keep pointers to
    // them.
    for (const auto& id : impl_->popup_ids) impl_->menu_items.erase(id);
    impl_->popup_ids.clear();
    gtk_widget_destroy(impl_->popup_menu);
    g_object_unref(impl_->popup_menu);
    impl_->popup_menu = nullptr;
  }
  GtkWidget* menu = build_menu(items, &impl_->popup_ids);
  // A new widget carries a floating reference; sinking it makes it the shell's own, released when
  // the next menu replaces this one or the shell ends.
  impl_->popup_menu = GTK_WIDGET(g_object_ref_sink(menu));
  gtk_menu_attach_to_widget(GTK_MENU(menu), w->window, nullptr);
  g_signal_connect_data(menu, "deactivate", G_CALLBACK(on_popup_deactivate),
                        new PopupBinding{impl_.get(), std::string(label)},
                        [](gpointer p, GClosure*) { delete static_cast<PopupBinding*>(p); }, GConnectFlags(0));
  gtk_widget_show_all(menu);

  // The menu answers the page's secondary-button press: popped up with that
  // press, the release of a click leaves it open and a release on an entry
  // chooses it. Without one (a menu asked for otherwise) a press is made
  // from the pointer, or the menu could not grab and would close at once.
  GdkEvent* trigger = w->menu_press.release();
  if (!trigger) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // Freeing the event drops a reference on its window, so one has to be taken here.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger, pointer);
  }
  gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
  gdk_event_free(trigger);
  return Status::success();
}

// Still the last menu after it has closed, and null before the first.
GtkWidget* GtkShell::popped_up_menu() const { return impl_->popup_menu; }

void GtkShell::set_popup_closed_handler(PopupClosedHandler handler) {
  impl_->popup_closed_handler = std::move(handler);
}

void GtkShell::set_scale_handler(ScaleHandler handler) { impl_->scale_handler = std::move(handler); }

std::optional<uint64_t> GtkShell::active_native_window() const { return x11_active_window(); }

bool GtkShell::activate_native_window(uint64_t window) { return x11_request_activation(window); }

std::optional<uint64_t> GtkShell::native_window_id(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  return w ? x11_window_id(w->window) : std::nullopt;
}

// A GTK menu of the entries; each entry with an id is kept in the shell's
// table and reports its activation to the menu handler.
GtkWidget* GtkShell::build_menu(const std::vector<MenuItem>& items, std::vector<std::string>* ids) {
  // Submenus are built by calling this again with the same ids list, so the entries at every depth
  // land in it and leave the table together with their popup. The tray passes null, as its entries
  // stay.
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Set before "activate" is connected, so the initial tick does not reach the menu handler.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children, ids));
        break;
    }
    // Separators and submenu headings are not choices and get no handler, even when they carry an
    // id.
    if (!item.id.empty() && item.kind != MenuItem::Kind::Separator && item.kind != MenuItem::Kind::Submenu) {
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_menu_activate), new MenuBinding{impl_.get(), item.id},
                            [](gpointer p, GClosure*) { delete static_cast<MenuBinding*>(p); }, GConnectFlags(0));
      // The tray and the popup share this table; a later entry with the same id takes the earlier
      // one's place.
      impl_->menu_items[item.id] = widget;
      if (ids) ids->push_back(item.id);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

Status GtkShell::create_tray(const TrayIconSpec& spec) {
  // The menu marks the tray as made, even where no icon could be, so a second call fails in both
  // cases.
  if (impl_->tray_menu) return Status::failure("the tray icon exists");
  GtkWidget* menu = build_menu(spec.menu, nullptr);
  gtk_widget_show_all(menu);
  // Built and kept before the bus is checked: ticks and activations by id work on a desktop
  // without a host.
  impl_->tray_menu = g_object_ref_sink(menu);

  if (!session_bus_available()) return Status::success();  // no host to show an icon
  // The host reads the icon from a file: the program's own, in the user's
  // runtime folder; a desktop icon stands in when it cannot be written.
  const auto icon_file = icons::write_tray_icon(std::filesystem::path(g_get_user_runtime_dir()) / "quillora" / "icons");
  impl_->indicator = tray_indicator_new(spec.id.c_str(), icon_file ? "quillora" : "audio-input-microphone");
  if (!impl_->indicator) return Status::success();
  // The indicator looks its icon up by name, so the folder of the written file has to be given as
  // a theme path.
  if (icon_file) app_indicator_set_icon_theme_path(impl_->indicator, icon_file->parent_path().c_str());
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
  // AppIndicator reports no left click; a middle click opens the program.
  if (auto open = impl_->menu_items.find("tray:open"); open != impl_->menu_items.end())
    app_indicator_set_secondary_activate_target(impl_->indicator, open->second);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Noted before the signals are connected, so the handler hears of later changes and not of the
  // state at the start; tray_host_present gives that.
  impl_->tray_host_reported = indicator_host_present(impl_->indicator);
  g_signal_connect(impl_->indicator, "connection-changed", G_CALLBACK(on_indicator_connection), impl_.get());
  g_signal_connect(impl_->indicator, kTrayHostChangedSignal, G_CALLBACK(on_indicator_tray_host), impl_.get());
  return Status::success();
}

bool GtkShell::tray_host_present() const { return indicator_host_present(impl_->indicator); }

void GtkShell::set_menu_checked(std::string_view item_id, bool checked) {
  auto it = impl_->menu_items.find(item_id);
  // Ids that are unknown or belong to an entry without a tick are ignored.
  if (it == impl_->menu_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return;
  // Changing the tick emits "activate" inside the call below, so the flag has to enclose it.
  impl_->updating_menu = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second), checked);
  impl_->updating_menu = false;
}

void GtkShell::emit_json(std::string_view label, std::string_view event, std::string payload_json) {
  impl_->bridge->emit_json(label, event, payload_json);
}

void GtkShell::emit(std::string_view label, std::string_view event, nlohmann::json payload) {
  impl_->bridge->emit(label, event, payload);
}

// Once set, the handler replaces the plain exit(0) on a termination signal, so it has to bring
// about the exit itself.
void GtkShell::set_termination_handler(std::function<void()> handler) { impl_->on_terminate = std::move(handler); }

void GtkShell::post(std::function<void()> step) { post_to_loop(std::move(step)); }

void GtkShell::exit(int code) {
  std::weak_ptr<Impl> weak = impl_;
  // Posted even from the loop's own thread, so steps queued earlier still run first. The first
  // request to be handled fixes the code.
  post_to_loop([weak, code] {
    auto self = weak.lock();
    if (!self || self->exit_requested) return;
    self->exit_requested = true;
    self->exit_code = code;
    // Quitting makes sense just inside a running loop; before that, exit_requested alone stops run
    // from starting one.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

int GtkShell::run() {
  if (!impl_->exit_requested) gtk_main();
  return impl_->exit_code;
}

// Says that an indicator was made, not that a host shows it; tray_host_present answers that.
bool GtkShell::has_tray_icon() const { return impl_->indicator != nullptr; }

// Runs at once in whatever page the window shows, without the generation check of deliver, so it
// has to be called on the loop's thread.
void GtkShell::evaluate_script(std::string_view label, std::string script) {
  WindowRecord* w = impl_->find(label);
  if (!w) return;
  webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool GtkShell::page_finished(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  return w && w->finished;
}

bool GtkShell::activate_menu_item(std::string_view item_id) {
  auto it = impl_->menu_items.find(item_id);
  if (it == impl_->menu_items.end()) return false;
  // Takes the same path as a user's click: a check entry flips its tick, and on_menu_activate then
  // passes the id to the menu handler.
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

std::optional<bool> GtkShell::menu_item_checked(std::string_view item_id) const {
  auto it = impl_->menu_items.find(item_id);
  if (it == impl_->menu_items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second)) return std::nullopt;
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second)) != FALSE;
}

// The pointer is borrowed: a popup's entry goes when the next popup replaces its menu, and the
// table forgets it then.
GtkWidget* GtkShell::menu_item_widget(std::string_view item_id) const {
  auto it = impl_->menu_items.find(item_id);
  return it == impl_->menu_items.end() ? nullptr : it->second;
}

// Borrowed as well, valid until the window is destroyed; null for an unknown label.
GtkWidget* GtkShell::native_window(std::string_view label) const {
  WindowRecord* w = impl_->find(label);
  return w ? w->window : nullptr;
}

}  // namespace quillora::shell
