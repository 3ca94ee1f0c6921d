/*
 * Turns logind's D-Bus signals into a list of session notices for the caller. open makes a private
 * bus connection, subscribes to PrepareForSleep and, if it finds the session's object path, to
 * that session's PropertiesChanged. The caller then polls fd and calls read, which takes the
 * queued messages one by one, drops those logind did not send and translates the ones it knows.
 * State carries what must last between reads: the connection, the session path, logind's bus name
 * and the last Active value.
 */
#include "platform/linux/logind_watcher.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace ql::engine::platform::linux_x11 {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 500;

// The object path of this process's session: by our pid, else by XDG_SESSION_ID.
std::string find_session(DBusConnection* conn) {
  // Every failure, from no memory to an error reply, comes back as an empty path. arg is the
  // address of the value, as dbus_message_append_args wants it, so a string goes in as the address
  // of its char pointer.
  auto call = [&](const char* method, int type, const void* arg) -> std::string {
    DBusMessage* m = dbus_message_new_method_call(kService, kManagerPath, kManager, method);
    if (m == nullptr) return {};
    dbus_message_append_args(m, type, arg, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, kCallTimeoutMs, &error);
    dbus_message_unref(m);
    std::string path;
    const char* p = nullptr;
    if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_OBJECT_PATH, &p, DBUS_TYPE_INVALID)) {
      // p points into the reply, so the path is copied before the reply is released.
      path = p;
    }
    if (reply != nullptr) dbus_message_unref(reply);
    dbus_error_free(&error);
    return path;
  };
  const dbus_uint32_t pid = dbus_uint32_t(getpid());
  std::string path = call("GetSessionByPID", DBUS_TYPE_UINT32, &pid);
  if (path.empty()) {
    // GetSessionByPID fails for a process outside a session's own scope, such as one started by
    // the user's service manager; the variable may still name the session.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
      path = call("GetSession", DBUS_TYPE_STRING, &id);
    }
  }
  return path;
}

// The unique bus name that owns the logind service now; empty when none.
std::string service_owner(DBusConnection* conn) {
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner");
  if (m == nullptr) return {};
  const char* name = kService;
  dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, kCallTimeoutMs, &error);
  dbus_message_unref(m);
  std::string owner;
  const char* o = nullptr;
  if (reply != nullptr && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &o, DBUS_TYPE_INVALID)) owner = o;
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_error_free(&error);
  return owner;
}

// A boolean session property among the changed properties of a
// PropertiesChanged signal.
std::optional<bool> session_flag(DBusMessage* m, const char* property) {
  // The body starts with an interface name, then an array of name and variant pairs. Types are
  // tested before get_basic, which writes whatever type is there into the pointer it gets. nullopt
  // means the property was not reported, which read must keep apart from false.
  DBusMessageIter args, dict;
  if (!dbus_message_iter_init(m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) {
    return std::nullopt;
  }
  const char* interface = nullptr;
  dbus_message_iter_get_basic(&args, &interface);
  if (std::strcmp(interface, kSession) != 0 || !dbus_message_iter_next(&args) ||
      dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  for (dbus_message_iter_recurse(&args, &dict); dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&dict)) {
    DBusMessageIter entry, value;
    dbus_message_iter_recurse(&dict, &entry);
    if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
    const char* name = nullptr;
    dbus_message_iter_get_basic(&entry, &name);
    if (std::strcmp(name, property) != 0 || !dbus_message_iter_next(&entry) ||
        dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
      continue;
    }
    dbus_message_iter_recurse(&entry, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_BOOLEAN) continue;
    // dbus_bool_t is four bytes wide, so get_basic must not write into a bool.
    dbus_bool_t flag = FALSE;
    dbus_message_iter_get_basic(&value, &flag);
    return flag != FALSE;
  }
  return std::nullopt;
}

}  // namespace

struct LogindWatcher::State {
  DBusConnection* conn = nullptr;
  std::string session;
  std::string owner;  // logind's unique name: a signal sent straight to us by anyone else is ignored
  // The session's Active property as last reported; none before the first
  // report (the program runs in an active session when it starts).
  std::optional<bool> active;

  // A signal carries its sender's unique name. If logind restarts and goes from, say, :1.5 to
  // :1.90, its first signal misses the cached owner, the lookup returns :1.90 and the signal
  // counts. With no owner the lookup gives an empty string, which matches no sender.
  bool from_logind(DBusMessage* m) {
    const char* sender = dbus_message_get_sender(m);
    if (sender == nullptr) return false;
    if (owner != sender) owner = service_owner(conn);  // logind may have restarted
    return owner == sender;
  }
  ~State() {
    // libdbus wants a private connection closed before its last reference goes; conn is null when
    // open failed.
    if (conn != nullptr) {
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }
};

LogindWatcher::LogindWatcher(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defined here because unique_ptr needs the complete State to delete it.
LogindWatcher::~LogindWatcher() = default;

std::unique_ptr<LogindWatcher> LogindWatcher::open(const char* address) {
  DBusError error;
  dbus_error_init(&error);
  auto s = std::make_unique<State>();
  // Both ways give a private connection, so no other libdbus user in the process can pop its
  // messages. dbus_bus_get_private registers with the bus by itself; a connection opened by
  // address has to be registered here.
  if (address == nullptr) {
    s->conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  } else if ((s->conn = dbus_connection_open_private(address, &error)) != nullptr &&
             !dbus_bus_register(s->conn, &error)) {
    dbus_connection_close(s->conn);
    dbus_connection_unref(s->conn);
    s->conn = nullptr;
  }
  dbus_error_free(&error);
  if (s->conn == nullptr) return nullptr;
  dbus_connection_set_exit_on_disconnect(s->conn, FALSE);  // a lost bus must not end the program
  const std::string sleep_rule = std::string("type='signal',sender='") + kService + "',path='" + kManagerPath +
                                 "',interface='" + kManager + "',member='PrepareForSleep'";
  dbus_bus_add_match(s->conn, sleep_rule.c_str(), nullptr);
  s->owner = service_owner(s->conn);
  s->session = find_session(s->conn);
  if (!s->session.empty()) {
    const std::string lock_rule = std::string("type='signal',sender='") + kService + "',path='" + s->session +
                                  "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";
    dbus_bus_add_match(s->conn, lock_rule.c_str(), nullptr);
  }
  // Pushes the last match rule out; left in the outgoing queue it could wait until the first read.
  dbus_connection_flush(s->conn);
  return std::unique_ptr<LogindWatcher>(new LogindWatcher(std::move(s)));
}

int LogindWatcher::fd() const {
  int fd = -1;
  return dbus_connection_get_unix_fd(s_->conn, &fd) ? fd : -1;
}

const std::string& LogindWatcher::session_path() const { return s_->session; }

std::vector<hook::SessionNotice> LogindWatcher::read() {
  std::vector<hook::SessionNotice> notices;
  if (!dbus_connection_get_is_connected(s_->conn)) return notices;
  dbus_connection_read_write(s_->conn, 0);
  while (DBusMessage* m = dbus_connection_pop_message(s_->conn)) {
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL || !s_->from_logind(m)) {
      // not ours to act on
    } else if (dbus_message_is_signal(m, kManager, "PrepareForSleep")) {
      dbus_bool_t start = FALSE;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_BOOLEAN, &start, DBUS_TYPE_INVALID)) {
        notices.push_back(start ? hook::SessionNotice::suspend : hook::SessionNotice::resume);
      }
    } else if (dbus_message_is_signal(m, "org.freedesktop.DBus.Properties", "PropertiesChanged") &&
               s_->session == (dbus_message_get_path(m) ? dbus_message_get_path(m) : "")) {
      // Leaving the session (a switch to another console or user) comes
      // before its lock; coming back before its unlock, so that the unlock's
      // reinstall is the one that counts.
      const std::optional<bool> active = session_flag(m, "Active");
      const std::optional<bool> locked = session_flag(m, "LockedHint");
      // An empty optional equals neither true nor false. A first report of false gives a
      // disconnect, a second false nothing, and the next true a connect; a first report of true
      // gives nothing, as the session was taken to be active.
      if (active == false && s_->active != false) notices.push_back(hook::SessionNotice::console_disconnect);
      if (active == true && s_->active == false) notices.push_back(hook::SessionNotice::console_connect);
      // A signal with only LockedHint must not wipe the known Active value.
      if (active) s_->active = active;
      if (locked) notices.push_back(*locked ? hook::SessionNotice::lock : hook::SessionNotice::unlock);
    }
    dbus_message_unref(m);
  }
  return notices;
}

}  // namespace ql::engine::platform::linux_x11
