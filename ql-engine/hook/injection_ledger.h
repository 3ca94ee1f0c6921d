#pragma once
// Key events we injected ourselves and have not yet seen come back.
// X11 marks XTest input only by its device, which other programs share,
// so the insert worker writes what it is about to send here and the hook
// takes each match back out: a match is ours, anything else is foreign.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/clock.h"

namespace ql::engine::hook {

class InjectionLedger {
 public:
  // How long an injection we sent may take to come back through the hook.
  static constexpr rt::Duration kDefaultLifetime = std::chrono::milliseconds(1000);

  explicit InjectionLedger(const rt::Clock& clock, rt::Duration lifetime = kDefaultLifetime);

  // Called by the injector just before it sends the event.
  void expect(uint8_t keycode, bool press);
  // Called by the hook for an event from an XTest device: true when it
  // matches a pending injection of ours (which it then removes).
  bool take(uint8_t keycode, bool press);
  // Pending injections still within their lifetime.
  size_t pending();

  // The keycode of the bound key whose press activated the hook's keyboard
  // grab, 0 when none: keys injected while it is down reach the hook, never
  // the focused window.
  void set_grab_key(uint8_t keycode) { grab_key_.store(keycode); }
  uint8_t grab_key() const { return grab_key_.load(); }

 private:
  struct Entry {
    uint8_t keycode;
    bool press;
    rt::MonoTime deadline;
  };
  void drop_expired(rt::MonoTime now);

  const rt::Clock& clock_;
  const rt::Duration lifetime_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::atomic<uint8_t> grab_key_{0};
};

}  // namespace ql::engine::hook
