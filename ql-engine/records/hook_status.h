#pragma once
// The input hook's health as the program sees it: a snapshot of the hook's
// shared health record, carried by HookStatusChanged and shown on the
// Shortcuts and status views.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ql::engine {

// All zero, false and none while the hook thread has not reported.
struct HookStatus {
  bool keyboard_installed = false;
  bool mouse_installed = false;
  uint32_t reinstalls = 0;                          // since the engine started
  std::optional<std::string> last_reinstall_reason;
  std::optional<bool> last_selftest_ok;             // none until the first self-test
  uint64_t last_event_us = 0;                       // engine clock of the last hook callback
  uint64_t max_callback_us = 0;                     // longest hook callback
  uint32_t lost_probes = 0;
  // Bindings another program holds the grab of: seen, but not swallowed.
  std::vector<std::string> refused_bindings;
  // Bound presses let through because their event could not be queued.
  uint32_t withdrawn_presses = 0;
  bool operator==(const HookStatus&) const = default;
};

// The self-test byte of the hook's health (0 not evaluated yet, 1 passed,
// 2 failed) as last_selftest_ok; any other byte counts as not evaluated.
constexpr std::optional<bool> last_selftest_ok_from(uint8_t selftest) {
  if (selftest == 1) return true;
  if (selftest == 2) return false;
  return std::nullopt;
}

}  // namespace ql::engine
