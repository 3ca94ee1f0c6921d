#include "shell/platform/linux/tray_indicator.h"

#include <filesystem>
#include <string>

#include <gtk/gtk.h>

namespace quillora::shell {

namespace {

// GtkStatusIcon is deprecated in GTK 3, and it is the only XEmbed icon GTK has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

// The indicator's image: a file in its icon folder when there is one, the
// themed icon of that name otherwise.
void set_icon_image(GtkStatusIcon* icon, AppIndicator* indicator) {
  const char* name = app_indicator_get_icon(indicator);
  if (!name || !*name) return;
  if (const char* folder = app_indicator_get_icon_theme_path(indicator); folder && *folder) {
    const std::filesystem::path file = std::filesystem::path(folder) / (std::string(name) + ".png");
    std::error_code ec;
    if (std::filesystem::is_regular_file(file, ec)) {
      gtk_status_icon_set_from_file(icon, file.c_str());
      return;
    }
  }
  gtk_status_icon_set_from_icon_name(icon, name);
}

void pop_up_indicator_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

// A primary click, as the library's fallback answers it: the menu.
void on_icon_activate(GtkStatusIcon*, gpointer data) { pop_up_indicator_menu(APP_INDICATOR(data)); }

void on_icon_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  pop_up_indicator_menu(APP_INDICATOR(data));
}

// A middle click chooses the indicator's secondary-activate entry.
gboolean on_icon_button_release(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  if (event->button != GDK_BUTTON_MIDDLE) return FALSE;
  GtkWidget* target = app_indicator_get_secondary_activate_target(APP_INDICATOR(data));
  if (!target || !GTK_IS_MENU_ITEM(target) || !gtk_widget_is_sensitive(target)) return FALSE;
  gtk_menu_item_activate(GTK_MENU_ITEM(target));
  return TRUE;
}

// A tray docked the icon or let it go.
void on_icon_embedded(GObject*, GParamSpec*, gpointer data) { g_signal_emit_by_name(data, kTrayHostChangedSignal); }

// Made visible and realized once, and never named or hidden afterwards:
// either re-creates the icon's window (see the header).
GtkStatusIcon* make_fallback_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const char* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  set_icon_image(icon, indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup_menu), indicator);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_button_release), indicator);
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_icon_embedded), indicator);
  return icon;
}

// A watcher appeared (or the indicator goes): the icon leaves the tray.
void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, indicator);
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void init_indicator_class(gpointer klass, gpointer) {
  auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
  indicator_class->fallback = make_fallback_icon;
  indicator_class->unfallback = drop_fallback_icon;
  g_signal_new(kTrayHostChangedSignal, G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr,
               G_TYPE_NONE, 0);
}

GType tray_indicator_type() {
  static const GType type = g_type_register_static_simple(APP_INDICATOR_TYPE, "QuilloraTrayIndicator",
                                                          sizeof(AppIndicatorClass), init_indicator_class,
                                                          sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

AppIndicator* tray_indicator_new(const char* id, const char* icon_name) {
  // The properties app_indicator_new sets; the category by its nick.
  return APP_INDICATOR(g_object_new(tray_indicator_type(), "id", id, "category", "ApplicationStatus", "icon-name",
                                    icon_name, nullptr));
}

}  // namespace quillora::shell
