#pragma once
// The input records a hook backend hands to the hook procedures, and the
// session notifications it reports beside them.

#include <cstdint>

#include "hook/altgr_filter.h"

namespace ql::engine::hook {

// Tags of input the engine injects itself, carried in an input's extra
// information: the four ASCII letters, the first in the most significant byte.
constexpr uint64_t tag_of(const char (&letters)[5]) {
  return (uint64_t(uint8_t(letters[0])) << 24) | (uint64_t(uint8_t(letters[1])) << 16) |
         (uint64_t(uint8_t(letters[2])) << 8) | uint64_t(uint8_t(letters[3]));
}
inline constexpr uint64_t kTagInjected = tag_of("QLIN");  // paste chord, mask and Control keys
inline constexpr uint64_t kTagSelfTest = tag_of("QLST");  // self-test probes
inline constexpr uint32_t kVkProbe = 0x97;                // the keyboard probe's virtual key
inline constexpr uint32_t kVkMask = 0xE8;                 // the mask key's virtual key

// One key transition as the keyboard procedure takes it.
struct RawKeyInput {
  RawKeyEvent key;          // virtual key, scan code, flags, time stamp, entry time
  uint64_t extra_info = 0;  // kTagInjected, kTagSelfTest or anything else
};

// One pointer event as the mouse procedure takes it.
struct RawMouseInput {
  enum class Kind : uint8_t { move, button, other };
  Kind kind = Kind::other;
  uint8_t button = 0;  // 1..5 for a button ("Mouse1".."Mouse5"); 0 for any other button
  bool down = false;
  int32_t x = 0, y = 0;  // pointer position on the root, when the backend knows it
  bool injected = false;
  uint64_t extra_info = 0;
  uint64_t at_us = 0;  // engine clock at entry
};

// Session, power and desktop changes the backend observes.
enum class SessionNotice : uint8_t {
  suspend,
  resume,
  lock,
  unlock,
  console_connect,
  console_disconnect,
  remote_connect,
  remote_disconnect,
  desktop_switch,
};

// Where a backend's dispatch delivers what it read.
class HookInputSink {
 public:
  virtual ~HookInputSink() = default;
  virtual void key(const RawKeyInput& input) = 0;
  virtual void mouse(const RawMouseInput& input) = 0;
  virtual void notice(SessionNotice notice) = 0;
};

}  // namespace ql::engine::hook
