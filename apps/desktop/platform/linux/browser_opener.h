#pragma once
// Opens an address in the user's browser through xdg-open. The address
// carries sign-in secrets: nothing here logs or reports it.

#include <chrono>
#include <functional>
#include <string>

#include "runtime/clock.h"

namespace quillora::platform {

// How long the opener waits for xdg-open to finish.
inline constexpr std::chrono::milliseconds kBrowserExitWait{3000};

// Runs the opener ("xdg-open" found on PATH) with the address as its one
// argument, its standard streams on /dev/null. True when it exited 0, or is
// still running after `wait` on `clock` (it is counted as started and reaped
// later); false when it could not be started or failed, or the address is
// empty or holds a NUL byte.
bool open_in_browser(const std::string& address, ql::rt::Duration wait = kBrowserExitWait,
                     const char* opener = "xdg-open", const ql::rt::Clock& clock = ql::rt::system_clock());

using BrowserOpenerFn = std::function<bool(const std::string& address)>;

// The opener start-up gives the account module.
BrowserOpenerFn system_browser_opener();

}  // namespace quillora::platform
