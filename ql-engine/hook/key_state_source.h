#pragma once
// What is_key_down needs to know about the live keyboard. The platform hook
// backend implements it; tests use FakeKeyStateSource.

#include <cstdint>

namespace ql::engine::hook {

class KeyStateSource {
 public:
  virtual ~KeyStateSource() = default;

  // Virtual key that the foreground keyboard layout gives a scan code
  // (0xE000 added for an extended one); 0 when it gives none.
  virtual uint32_t scan_to_vk(uint32_t scan) const = 0;

  // Whether the virtual key (mouse buttons 0x01..0x06 included) is down now.
  virtual bool vk_down(uint32_t vk) const = 0;
};

}  // namespace ql::engine::hook
