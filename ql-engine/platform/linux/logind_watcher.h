#pragma once
// Suspend, resume, lock, unlock and console switches from logind on the
// system bus, for the input hook: PrepareForSleep on the manager, and
// LockedHint and Active of this session (a switch to another console or user
// makes it inactive: console disconnect; back again: console connect).
// Only signals sent by the bus name org.freedesktop.login1 count (the bus
// checks the sender). Without a system bus the watcher is absent.

#include <memory>
#include <optional>
#include <vector>

#include "hook/hook_input.h"

namespace ql::engine::platform::linux_x11 {

class LogindWatcher {
 public:
  // Connects to the system bus, or to the bus at address; null when there is none.
  static std::unique_ptr<LogindWatcher> open(const char* address = nullptr);
  ~LogindWatcher();
  LogindWatcher(const LogindWatcher&) = delete;
  LogindWatcher& operator=(const LogindWatcher&) = delete;

  // The descriptor to poll; readable when signals wait.
  int fd() const;
  // The notices that arrived, in order; never waits.
  std::vector<hook::SessionNotice> read();
  // The session object whose lock state is followed; empty when unknown.
  const std::string& session_path() const;

 private:
  struct State;
  explicit LogindWatcher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ql::engine::platform::linux_x11
