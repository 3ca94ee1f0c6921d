// The logind watcher against a private dbus-daemon that stands in for the
// system bus, with the test playing logind (and an impostor).
#include "platform/linux/logind_watcher.h"

#include <dbus/dbus.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/tests/private_logind.h"

namespace ql::engine::platform::linux_x11 {
namespace {

class LogindWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "no dbus-daemon";
    address_ = bus_.address();
  }
  void play_logind() {
    logind_ = bus_.play_logind();
    ASSERT_NE(logind_, nullptr);
  }
  std::vector<hook::SessionNotice> read_until(LogindWatcher& w, size_t count, int rounds = 250) {
    std::vector<hook::SessionNotice> got;
    for (int i = 0; i < rounds && got.size() < count; ++i) {
      pollfd fd{w.fd(), POLLIN, 0};
      poll(&fd, 1, 20);
      for (auto n : w.read()) got.push_back(n);
    }
    return got;
  }

  PrivateLogindBus bus_;
  std::string address_;
  BusClient* logind_ = nullptr;
};

TEST(LogindWatcherOpen, NoSystemBusIsNoWatcher) {
  EXPECT_EQ(LogindWatcher::open("unix:path=/nonexistent/ql-no-bus"), nullptr);
}

TEST_F(LogindWatcherTest, SleepAndLockFromLogindOnly) {
  play_logind();
  auto watcher = LogindWatcher::open(address_.c_str());
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->session_path(), kSessionPath);
  BusClient impostor(address_, nullptr);
  impostor.sleep_signal(true);  // not logind: ignored
  impostor.locked_hint(true);
  logind_->sleep_signal(true);
  logind_->locked_hint(true);
  logind_->sleep_signal(false);
  logind_->locked_hint(false);
  using N = hook::SessionNotice;
  EXPECT_EQ(read_until(*watcher, 4), (std::vector<N>{N::suspend, N::lock, N::resume, N::unlock}));
}

// Switching to another console or user makes the session inactive; the
// return makes it active again. Each change counts once.
TEST_F(LogindWatcherTest, SessionSwitchesAreConsoleDisconnectAndConnect) {
  play_logind();
  auto watcher = LogindWatcher::open(address_.c_str());
  ASSERT_NE(watcher, nullptr);
  logind_->session_changed({{"Active", true}});  // as it was: nothing
  logind_->session_changed({{"Active", false}, {"LockedHint", true}});
  logind_->session_changed({{"Active", false}});  // no change
  logind_->session_changed({{"LockedHint", true}, {"Active", true}});
  logind_->session_changed({{"LockedHint", false}});
  using N = hook::SessionNotice;
  EXPECT_EQ(read_until(*watcher, 5),
            (std::vector<N>{N::console_disconnect, N::lock, N::console_connect, N::lock, N::unlock}));
}

TEST_F(LogindWatcherTest, WithoutLogindOnlyTheBusIsThere) {
  auto watcher = LogindWatcher::open(address_.c_str());  // nobody owns the name: no session, no wait
  ASSERT_NE(watcher, nullptr);
  EXPECT_TRUE(watcher->session_path().empty());
  BusClient impostor(address_, nullptr);
  impostor.sleep_signal(true);
  EXPECT_TRUE(read_until(*watcher, 1, 15).empty());
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
