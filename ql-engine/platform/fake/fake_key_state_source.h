#pragma once
// A KeyStateSource whose layout and held keys a test sets by hand.

#include <cstdint>
#include <map>
#include <set>

#include "hook/key_state_source.h"

namespace ql::engine::platform::fake {

class FakeKeyStateSource final : public hook::KeyStateSource {
 public:
  // Scan codes (0xE000 added for extended) the fake layout maps to a virtual key.
  std::map<uint32_t, uint32_t> layout;
  // Virtual keys that are down.
  std::set<uint32_t> down;
  // Virtual keys whose state the fake system cannot tell.
  std::set<uint32_t> unknown;
  // Every virtual key vk_state was asked about, in order.
  mutable std::multiset<uint32_t> asked;

  uint32_t scan_to_vk(uint32_t scan) const override {
    auto it = layout.find(scan);
    return it == layout.end() ? 0 : it->second;
  }
  hook::KeyState vk_state(uint32_t vk) const override {
    asked.insert(vk);
    if (down.count(vk) != 0) return hook::KeyState::down;
    if (unknown.count(vk) != 0) return hook::KeyState::unknown;
    return hook::KeyState::up;
  }
};

}  // namespace ql::engine::platform::fake
