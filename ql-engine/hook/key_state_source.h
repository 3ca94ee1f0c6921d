#pragma once
// What is_key_down needs to know about the live keyboard. The platform hook
// backend implements it (platform/linux: X11); tests use the fake in
// platform/fake.

#include <cstdint>

namespace ql::engine::hook {

enum class KeyState : uint8_t { down, up, unknown };

class KeyStateSource {
 public:
  virtual ~KeyStateSource() = default;

  // Virtual key that the foreground keyboard layout gives a scan code
  // (0xE000 added for an extended one); 0 when it gives none.
  virtual uint32_t scan_to_vk(uint32_t scan) const = 0;

  // Whether the virtual key (mouse buttons 0x01..0x06 included) is down now;
  // unknown when the system cannot tell.
  virtual KeyState vk_state(uint32_t vk) const = 0;
};

}  // namespace ql::engine::hook
