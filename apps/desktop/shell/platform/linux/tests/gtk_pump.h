#pragma once
// Waiting on the GTK main loop in the window tests. WebKit's own processes
// need real time; each wait ends as soon as its condition holds.

#include <chrono>
#include <cstdlib>
#include <thread>

#include <glib.h>

namespace quillora::shell::testing {

inline constexpr std::chrono::milliseconds kPumpPatience{20000};

inline bool display_available() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

// Runs the main loop until pred holds (true) or patience runs out (false).
template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds patience = kPumpPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) { pump_until([] { return false; }, span); }

}  // namespace quillora::shell::testing
