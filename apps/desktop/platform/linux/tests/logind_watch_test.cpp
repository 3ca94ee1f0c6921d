// The logind watcher on a private bus where the test plays logind: it owns
// the name, answers GetSessionByPID and emits the signals.
#include "platform/linux/logind_watch.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// POSIX leaves it to the program to declare this; the daemon is started with the test's own
// environment.
extern char** environ;

namespace quillora::platform::logind {
namespace {

using namespace std::chrono_literals;

// The session that the fake names as the watcher's own. Signals from any other path, such as _32
// below, must be ignored.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
// Only the method needs describing, since GDBus can emit signals that no registered interface
// declares.
constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSessionByPID'><arg type='u' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";

// The members start out null or -1 because a failed ASSERT leaves SetUp early and TearDown still
// runs, releasing just what was made.
class FakeLogind : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The copy lacks the close-on-exec flag that pipe2 set, so the daemon inherits it. Its number
    // is passed in --print-address, and the daemon writes its address there.
    int inherit = fcntl(fds[1], F_DUPFD, 10);
    const std::string fd_text = std::to_string(inherit);
    std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=" + fd_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inherit, inherit);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv.data(), environ) != 0) daemon_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Both write ends are closed here so that the read below meets end of file, instead of waiting
    // for ever, if the daemon dies without printing.
    close(inherit);
    close(fds[1]);
    ASSERT_GT(daemon_, 0) << "dbus-daemon is not installed";
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
    ASSERT_FALSE(address_.empty());

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers method calls to the context that is the thread default when the object is
    // registered. Pushing it here makes the calls run in server_, which runs this context's loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(bus_) << (error ? error->message : "");
    // The name is taken before any watcher starts, since the watcher's calls are addressed to it.
    // On a fresh private bus nobody else can hold it, so the reply code is not looked at.
    GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_TRUE(owned) << (error ? error->message : "");
    g_variant_unref(owned);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          // Every process number gets the same session, so the watcher takes kSessionPath as its
          // own.
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
        },
        nullptr, nullptr, {}};
    ASSERT_GT(g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable,
                                                nullptr, nullptr, &error),
              0u);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
    server_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  void TearDown() override {
    if (loop_) {
      // The quit runs as a source inside the loop. Called directly, it would be lost if the thread
      // had not yet entered g_main_loop_run, and the join would hang.
      GSource* source = g_idle_source_new();
      g_source_set_callback(
          source, [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          }, loop_, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
    // The thread uses the loop and the context until it ends, so it is joined before they are
    // released.
    if (server_.joinable()) server_.join();
    if (bus_) g_object_unref(bus_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // Collects the ended daemon so that no zombie is left after each test.
      waitpid(daemon_, nullptr, 0);
    }
  }

  // Sends to every listener on the bus, as no destination is given. The flush makes sure the
  // signal has left before the test goes on to wait for its effect.
  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus_, nullptr, path, interface, member, parameters, nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(bus_, nullptr, nullptr));
  }
  void sleep_signal(bool going_to_sleep) {
    emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", going_to_sleep));
  }
  void locked_hint(bool locked) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The three parts are the interface, the changed properties and the names of invalidated ones;
    // the null stands for an empty list of names.
    emit(kSessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  }

  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread server_;
};

TEST_F(FakeLogind, WakingUpAndUnlockingAreDisplayEvents) {
  auto [tx, rx] = ql::rt::unbounded<std::string>();
  auto started = spawn_logind_watch(tx, address_);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WatcherHandle>>(started)) << std::get<std::string>(started);
  // Going to sleep and locking say nothing; the next events are the answers.
  sleep_signal(true);
  sleep_signal(false);
  auto got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  // If going to sleep had also sent a resume, a second one would be queued and would be read in
  // place of the unlock below.
  EXPECT_EQ(*got.value, "resume");
  locked_hint(true);
  locked_hint(false);
  got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "unlock");
  // Another session's unlock is not ours.
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(false));
  emit("/org/freedesktop/login1/session/_32", "org.freedesktop.DBus.Properties", "PropertiesChanged",
       g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr));
  // This gives the test a definite event to wait for: had the other session's unlock been
  // reported, it would arrive ahead of this resume.
  sleep_signal(false);
  got = rx.recv_for(10s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, "resume");
  // Dropping the handle stops the thread.
  started = std::string();
  tx.reset();
  EXPECT_EQ(rx.recv_for(10s).status, ql::rt::RecvStatus::Disconnected);
}

TEST(LogindWatch, NoBusIsAnError) {
  auto [tx, rx] = ql::rt::unbounded<std::string>();
  auto started = spawn_logind_watch(tx, std::string("unix:path=/nonexistent/quillora-test-bus"));
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  // Only the fixed start is compared, leaving the wording of the underlying error open.
  EXPECT_TRUE(std::get<std::string>(started).starts_with("ql-logind: cannot reach the system bus: "));
}

}  // namespace
}  // namespace quillora::platform::logind
