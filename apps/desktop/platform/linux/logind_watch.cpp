/*
 * Runs a GLib main loop on a watcher thread and turns two logind signals into display events. The
 * thread opens its own bus connection, subscribes, reports through the reply that it is ready, and
 * then stays in the loop until the stop function quits it. The context and loop are shared by the
 * thread and the stop function, while the Watch that the callbacks use lives in the thread's
 * closure. Subscribing, dispatching and unsubscribing therefore all happen on that one thread.
 */
#include "platform/linux/logind_watch.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/screen_layout.h"

namespace quillora::platform::logind {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 5000;

struct Watch {
  DisplaySender sender;
  // The result is dropped on purpose: an event the sender does not take is lost, not retried, and
  // the loop never waits for it.
  void send(const char* name) const { (void)sender.try_send(std::string(name)); }
};

void on_prepare_for_sleep(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer data) {
  // g_variant_get requires a matching type, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = FALSE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  // logind sends this signal twice, with true before sleep and false after waking; only the second
  // is passed on.
  if (!going_to_sleep) static_cast<Watch*>(data)->send(kResume);
}

void on_session_properties(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                           gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  // "&s" borrows the text from parameters, while "@a{sv}" gives a reference of our own that is
  // released below. The third member, the list of invalidated names, is skipped by the nullptr.
  g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
  // The lookup fails when LockedHint is not among the changed properties, so a change of some
  // other property sends nothing. Only a LockedHint present and false counts as an unlock.
  gboolean locked = TRUE;
  if (g_strcmp0(interface, kSession) == 0 && g_variant_lookup(changed, "LockedHint", "b", &locked) && !locked)
    static_cast<Watch*>(data)->send(kUnlock);
  g_variant_unref(changed);
}

// The object path of this process's session, or empty when it has none.
std::string own_session_path(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kLogind, kManagerPath, kManager, "GetSessionByPID",
                                                g_variant_new("(u)", guint32(getpid())), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    // Started outside a session (a service, a test): the environment may still name one.
    const char* id = std::getenv("XDG_SESSION_ID");
    // An unset and an empty variable both mean there is no session to ask for.
    if (!id || !*id) return {};
    reply = g_dbus_connection_call_sync(bus, kLogind, kManagerPath, kManager, "GetSession", g_variant_new("(s)", id),
                                        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                        &error);
    if (!reply) {
      g_clear_error(&error);
      return {};
    }
  }
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // Copied because "&o" only borrows the path from reply, which is released next.
  std::string out = path ? path : "";
  g_variant_unref(reply);
  return out;
}

GDBusConnection* connect_bus(const std::optional<std::string>& address, std::string& failure) {
  GError* error = nullptr;
  gchar* system_address = nullptr;
  if (!address) {
    system_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!system_address) {
      failure = "no system bus";
      g_clear_error(&error);
      return nullptr;
    }
  }
  // Opens a private connection instead of the shared one from g_bus_get_sync, so the thread can
  // close it at the end without cutting off other users of the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address ? address->c_str() : system_address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(system_address);
  if (!bus) {
    failure = std::string("cannot reach the system bus: ") + (error ? error->message : "unknown error");
    g_clear_error(&error);
    return nullptr;
  }
  // Losing the bus must cost only these events, not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace

WatcherStart spawn_logind_watch(DisplaySender sender, std::optional<std::string> bus_address) {
  // Made here so the handle can stop the loop whatever the thread is doing.
  auto context = std::shared_ptr<GMainContext>(g_main_context_new(), g_main_context_unref);
  auto loop_ref = std::shared_ptr<GMainLoop>(g_main_loop_new(context.get(), FALSE), g_main_loop_unref);
  auto body = [context, loop_ref, watch = Watch{std::move(sender)},
               address = std::move(bus_address)](WatcherReplySender reply) mutable {
    // GDBus delivers signals to the context that is the thread's default at the time of
    // subscribing. This must come before the subscriptions, or the callbacks would go to a context
    // this loop does not run.
    g_main_context_push_thread_default(context.get());
    std::string failure;
    if (GDBusConnection* bus = connect_bus(address, failure)) {
      const guint sleep_id =
          g_dbus_connection_signal_subscribe(bus, kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, &watch, nullptr);
      // 0 is never a valid subscription id, so it marks that there was no session to watch; resume
      // events still work then.
      guint session_id = 0;
      const std::string session = own_session_path(bus);
      if (!session.empty())
        session_id = g_dbus_connection_signal_subscribe(bus, kLogind, "org.freedesktop.DBus.Properties",
                                                        "PropertiesChanged", session.c_str(), kSession,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_session_properties, &watch,
                                                        nullptr);
      // Sent after subscribing and before the loop blocks, so the spawner hears of success once
      // the callbacks are in place. Signals that arrive in between wait in the context.
      reply.send(WatcherReply());
      g_main_loop_run(loop_ref.get());
      // Both subscriptions hold a bare pointer to watch, so they are removed before the closure
      // that owns it can go away.
      if (session_id) g_dbus_connection_signal_unsubscribe(bus, session_id);
      g_dbus_connection_signal_unsubscribe(bus, sleep_id);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    } else {
      reply.send(WatcherReply(failure));
    }
    g_main_context_pop_thread_default(context.get());
  };
  // Quitting from inside the loop: a quit before the loop runs would be lost.
  return start_watcher_thread("ql-logind", std::move(body), [context, loop_ref] {
    // An idle source stays pending in the context until the loop runs. A stop asked for during the
    // blocking bus calls above thus takes effect as soon as the loop starts.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          // The source holds its own loop reference, released when it is destroyed, so the loop
          // outlives a pending quit.
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_ref.get()), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    g_source_attach(source, context.get());
    // The context keeps its own reference after the attach, so only the creator's is given up
    // here.
    g_source_unref(source);
  });
}

}  // namespace quillora::platform::logind
