/*
 * Lets a test describe a key, button or mouse movement in one call, with its own timestamp in
 * place of a real clock. Fields that a helper does not set keep the struct's defaults.
 */
#pragma once
// Raw hook input for tests, built from key code names through the X11 key
// table (one row per physical key).
#include <gtest/gtest.h>

#include <string_view>

#include "hook/hook_input.h"
#include "hook/x11_keycodes.h"

namespace ql::engine::hook::testing_input {

inline RawKeyInput key(std::string_view name, bool down, uint64_t at_us, uint64_t extra_info = 0,
                       uint32_t time = 0) {
  RawKeyInput input;
  for (const X11KeyRow& row : x11_key_rows()) {
    if (row.name == name) {
      input.key.vk = row.vk;
      input.key.scan = row.scan;
      input.key.extended = row.extended;
      break;
    }
  }
  // A name without a row leaves scan untouched, and this turns the typo into a test failure. It
  // has to be EXPECT, since ASSERT cannot return from a non-void function.
  EXPECT_NE(input.key.scan, 0u) << "no key " << name;
  // Key input stores the release, so the flag is inverted; mouse input stores down directly.
  input.key.up = !down;
  input.key.at_us = at_us;
  input.key.time = time;
  input.extra_info = extra_info;
  return input;
}

inline RawMouseInput button(uint8_t number, bool down, uint64_t at_us, int32_t x = 0, int32_t y = 0) {
  RawMouseInput input;
  input.kind = RawMouseInput::Kind::button;
  input.button = number;
  input.down = down;
  input.x = x;
  input.y = y;
  input.at_us = at_us;
  return input;
}

inline RawMouseInput motion(int32_t x, int32_t y, uint64_t at_us) {
  RawMouseInput input;
  input.kind = RawMouseInput::Kind::move;
  input.x = x;
  input.y = y;
  input.at_us = at_us;
  return input;
}

}  // namespace ql::engine::hook::testing_input
