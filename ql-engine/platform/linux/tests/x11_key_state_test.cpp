// Runs under Xvfb (scripts/test.sh wraps the suite in xvfb-run when there is no display).
#include "platform/linux/x11_key_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hook/key_names.h"
#include "hook/x11_keycodes.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using ql::engine::hook::is_key_down;
using ql::engine::hook::KeyState;
using ql::engine::platform::linux_x11::X11KeyState;

namespace {

// Presses keys on the display through XTest and lets them go at the end.
class KeyPresser {
 public:
  KeyPresser() : display_(XOpenDisplay(nullptr)) {}
  ~KeyPresser() {
    if (!display_) return;
    for (unsigned code : held_) XTestFakeKeyEvent(display_, code, False, 0);
    XSync(display_, False);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void press(std::string_view name) {
    const unsigned code = *ql::engine::hook::x11_keycode_for_name(name);
    XTestFakeKeyEvent(display_, code, True, 0);
    XSync(display_, False);
    held_.push_back(code);
  }

 private:
  Display* display_;
  std::vector<unsigned> held_;
};

}  // namespace

TEST(X11KeyState, WithoutADisplayOpenFailsCleanly) {
  EXPECT_EQ(X11KeyState::open(":4321"), nullptr);
}

TEST(X11KeyState, ReadsHeldKeys) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  auto keys = X11KeyState::open();
  ASSERT_NE(keys, nullptr);
  // Positions translate through the table: the A key and the right Control key.
  EXPECT_EQ(keys->scan_to_vk(0x1E), 0x41u);
  EXPECT_EQ(keys->scan_to_vk(0xE01D), 0xA3u);
  EXPECT_EQ(keys->scan_to_vk(0x00), 0u);

  EXPECT_EQ(is_key_down("ControlLeft", *keys), KeyState::up);

  KeyPresser presser;
  ASSERT_TRUE(presser.ok());
  presser.press("ControlLeft");
  presser.press("ShiftRight");
  EXPECT_EQ(keys->vk_state(0xA2), KeyState::down);
  EXPECT_EQ(keys->vk_state(0x11), KeyState::down);  // VK_CONTROL: either side
  EXPECT_EQ(keys->vk_state(0xA3), KeyState::up);
  EXPECT_EQ(is_key_down("ControlLeft", *keys), KeyState::down);
  EXPECT_EQ(is_key_down("ShiftRight", *keys), KeyState::down);
  EXPECT_EQ(is_key_down("ShiftLeft", *keys), KeyState::up);
}

TEST(X11KeyState, ExtraMouseButtonsAreUnknownNotUp) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  auto keys = X11KeyState::open();
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->vk_state(0x04), KeyState::up);  // the middle button is in the pointer mask
  EXPECT_EQ(is_key_down("Mouse3", *keys), KeyState::up);
  // X reports no state for its buttons 8 and 9.
  EXPECT_EQ(keys->vk_state(0x05), KeyState::unknown);
  EXPECT_EQ(keys->vk_state(0x06), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse4", *keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse5", *keys), KeyState::unknown);
}
