/*
 * Starts a bus daemon in a temporary folder and puts clients on it that send logind's sleep and
 * session signals. Check that address() is not empty before connecting, then call play_logind
 * before opening whatever looks up its session. From then on a thread answers GetSessionByPID,
 * while the test sends signals through the returned client on the same connection. A second
 * BusClient without a name can send identical signals, which differ only in their sender.
 */
#pragma once
// A private dbus-daemon standing in for the system bus, and the test playing
// logind on it (and an impostor): for the logind watcher and for the hook
// that reads it.

#include <dbus/dbus.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/tests/test_processes.h"

namespace ql::engine::platform::linux_x11 {

// Used both in the GetSessionByPID answer and as the path of session signals; the two must agree
// for a reader to link them.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_7";

// A client of the private bus; owns a name when asked.
struct BusClient {
  DBusConnection* conn = nullptr;
  BusClient(const std::string& address, const char* name) {
    // A private connection gives each client its own identity on the bus, even within one process,
    // and may be closed by its owner.
    conn = dbus_connection_open_private(address.c_str(), nullptr);
    if (conn == nullptr) return;
    // Keeps libdbus from ending the test process when the daemon goes away.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    // A connection opened by address must register before the bus will carry its messages.
    if (!dbus_bus_register(conn, nullptr)) return;
    // If the name is taken the request fails at once and does not wait in the queue.
    if (name != nullptr) dbus_bus_request_name(conn, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr);
  }
  ~BusClient() {
    if (conn != nullptr) {
      // libdbus requires a private connection to be closed before its last reference is dropped.
      dbus_connection_close(conn);
      dbus_connection_unref(conn);
    }
  }
  void sleep_signal(bool start) {
    DBusMessage* m =
        dbus_message_new_signal("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep");
    // The append call reads a 32-bit dbus_bool_t through the pointer, so a C++ bool's address
    // would not do.
    dbus_bool_t b = start;
    dbus_message_append_args(m, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    dbus_connection_send(conn, m, nullptr);
    dbus_message_unref(m);
    dbus_connection_flush(conn);
  }
  void locked_hint(bool locked) { session_changed({{"LockedHint", locked}}); }
  // PropertiesChanged of the session with these boolean properties, in order.
  void session_changed(const std::vector<std::pair<const char*, bool>>& properties) {
    // Builds the signature sa{sv}as: the interface name, the changed properties, the invalidated
    // names. Containers are closed innermost first.
    DBusMessage* m = dbus_message_new_signal(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
    DBusMessageIter args, dict, invalidated;
    dbus_message_iter_init_append(m, &args);
    const char* interface = "org.freedesktop.login1.Session";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
    for (const auto& [name, flag] : properties) {
      DBusMessageIter entry, value;
      dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &value);
      dbus_bool_t b = flag;
      dbus_message_iter_append_basic(&value, DBUS_TYPE_BOOLEAN, &b);
      dbus_message_iter_close_container(&entry, &value);
      dbus_message_iter_close_container(&dict, &entry);
    }
    dbus_message_iter_close_container(&args, &dict);
    // Left empty, but it must be there for the arguments to match the signal's signature.
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &invalidated);
    dbus_message_iter_close_container(&args, &invalidated);
    dbus_connection_send(conn, m, nullptr);
    dbus_message_unref(m);
    dbus_connection_flush(conn);
  }
};

class PrivateLogindBus {
 public:
  PrivateLogindBus() {
    // The process id keeps test processes that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("ql-logind-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the daemon reads it.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    if (start(bus_, {"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"},
              false)) {
      address_ = bus_.line();
    }
  }
  ~PrivateLogindBus() {
    // The thread uses the connection, so it is stopped and joined before logind_ is reset.
    stop_ = true;
    if (logind_thread_.joinable()) logind_thread_.join();
    logind_.reset();
    std::error_code ec;
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateLogindBus(const PrivateLogindBus&) = delete;
  PrivateLogindBus& operator=(const PrivateLogindBus&) = delete;

  // Empty when no dbus-daemon could be started.
  const std::string& address() const { return address_; }

  // The test's logind: owns the name and answers GetSessionByPID; null when
  // it could not connect.
  BusClient* play_logind() {
    logind_ = std::make_unique<BusClient>(address_, "org.freedesktop.login1");
    if (logind_->conn == nullptr) return nullptr;
    // Call play_logind at most once for each bus: assigning over a thread that is still joinable
    // ends the process. The thread captures this, which also rules out copying the object.
    logind_thread_ = std::thread([this] {
      DBusConnection* c = logind_->conn;
      while (!stop_) {
        // Waits at most 20 ms, so the thread soon notices stop_ on a quiet bus.
        dbus_connection_read_write(c, 20);
        // Empties the queue before waiting again. Each popped message belongs to this loop and is
        // released below; calls to other methods get no answer.
        while (DBusMessage* m = dbus_connection_pop_message(c)) {
          if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID")) {
            DBusMessage* r = dbus_message_new_method_return(m);
            const char* path = kSessionPath;
            dbus_message_append_args(r, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
            dbus_connection_send(c, r, nullptr);
            dbus_message_unref(r);
          }
          dbus_message_unref(m);
        }
      }
    });
    return logind_.get();
  }

 private:
  std::filesystem::path dir_;
  Child bus_;
  std::string address_;
  std::unique_ptr<BusClient> logind_;
  std::thread logind_thread_;
  // Atomic because the destructor sets it while the thread reads it.
  std::atomic<bool> stop_{false};
};

}  // namespace ql::engine::platform::linux_x11
