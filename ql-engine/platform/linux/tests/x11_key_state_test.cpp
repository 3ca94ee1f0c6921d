// Runs under Xvfb (scripts/test.sh wraps the suite in xvfb-run when there is no display).
#include "platform/linux/x11_key_state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bindings/captured_chord.h"
#include "hook/key_names.h"
#include "hook/x11_keycodes.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using quillora::platform::X11KeyState;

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

TEST(X11KeyState, ReadsHeldKeysAndBuildsTheCapturedChord) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  auto keys = X11KeyState::open();
  ASSERT_NE(keys, nullptr);
  // Positions translate through the table: the A key and the right Control key.
  EXPECT_EQ(keys->scan_to_vk(0x1E), 0x41u);
  EXPECT_EQ(keys->scan_to_vk(0xE01D), 0xA3u);
  EXPECT_EQ(keys->scan_to_vk(0x00), 0u);

  EXPECT_EQ(ql::engine::hook::is_key_down("ControlLeft", *keys), ql::engine::hook::KeyState::up);
  EXPECT_EQ(quillora::bindings::captured_chord_input("F8", *keys), "F8");

  KeyPresser presser;
  ASSERT_TRUE(presser.ok());
  presser.press("ControlLeft");
  presser.press("ShiftRight");
  EXPECT_TRUE(keys->vk_down(0xA2));
  EXPECT_TRUE(keys->vk_down(0x11));  // VK_CONTROL: either side
  EXPECT_FALSE(keys->vk_down(0xA3));
  EXPECT_FALSE(keys->vk_down(0x04));  // middle button not pressed
  EXPECT_EQ(quillora::bindings::captured_chord_input("F8", *keys), "Ctrl+Shift+F8");
}
