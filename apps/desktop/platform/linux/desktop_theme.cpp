/*
 * Asks two sources in turn for the dark-colour preference, first over D-Bus and then through
 * GSettings, and blocks the caller meanwhile. Each reader gives up quietly with nullopt when its
 * service, schema or key is absent, and otherwise hands the raw value to a small function that
 * maps it to true, false or no answer. The result is not kept, so each call asks again.
 */
#include "platform/linux/desktop_theme.h"

#include <gio/gio.h>

#include <cstring>

namespace quillora::platform {

namespace {

constexpr int kPortalTimeoutMs = 500;

// org.freedesktop.portal.Settings.Read answers a variant that holds the value
// (some portals wrap it once more).
std::optional<bool> read_portal() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // NO_AUTO_START keeps this question from launching a portal that is not running; the call then
  // fails and the GNOME setting is asked. A portal that hangs costs at most 500 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  // The inner value is referenced before its wrapper is dropped, so any depth of wrapping ends at
  // a plain value held once.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  std::optional<bool> result;
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32))
    result = prefers_dark_from_color_scheme(g_variant_get_uint32(value));
  if (value) g_variant_unref(value);
  return result;
}

// Looked up first: GSettings aborts the process for a schema it does not know.
std::optional<bool> read_gnome_setting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, "color-scheme");
  g_settings_schema_unref(schema);
  // A missing key is as fatal to GSettings as a missing schema, so both are checked before the
  // object is made.
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  gchar* text = g_settings_get_string(settings, "color-scheme");
  std::optional<bool> result = prefers_dark_from_gnome_scheme(text);
  g_free(text);
  g_object_unref(settings);
  return result;
}

}  // namespace

std::optional<bool> prefers_dark_from_color_scheme(unsigned value) {
  if (value == 1) return true;
  if (value == 2) return false;
  return std::nullopt;
}

std::optional<bool> prefers_dark_from_gnome_scheme(const char* value) {
  if (!value) return std::nullopt;
  if (std::strcmp(value, "prefer-dark") == 0) return true;
  if (std::strcmp(value, "prefer-light") == 0) return false;
  return std::nullopt;
}

std::optional<bool> desktop_prefers_dark() {
  // Tests whether there is an answer, not what it is: a portal that says light gives false and
  // still ends the search.
  if (auto portal = read_portal()) return portal;
  return read_gnome_setting();
}

}  // namespace quillora::platform
