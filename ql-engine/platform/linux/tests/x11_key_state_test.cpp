// Each test starts an Xvfb of its own and presses keys on it through XTest.
#include "platform/linux/x11_key_state.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/key_names.h"
#include "hook/x11_keycodes.h"
#include "platform/linux/tests/test_processes.h"
#include "platform/linux/x11_keyboard_mapping.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

using ql::engine::hook::is_key_down;
using ql::engine::hook::KeyState;
using ql::engine::platform::linux_x11::KeyboardMapping;
using ql::engine::platform::linux_x11::X11KeyState;

namespace {

// Presses keys on the display through XTest and lets them go at the end.
class KeyPresser {
 public:
  explicit KeyPresser(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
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

// Each test has an X server of its own (one that outlives its last client).
struct PrivateDisplay {
  ql::engine::platform::linux_x11::Child xvfb;
  std::string name;
  PrivateDisplay() { ql::engine::platform::linux_x11::start_xvfb(xvfb, name); }
};

}  // namespace

TEST(X11KeyState, WithoutADisplayOpenFailsCleanly) {
  EXPECT_EQ(X11KeyState::open(":4321"), nullptr);
}

// The insert worker asks for key state on its own thread; a display that goes
// away must give answers, not end the program from inside the X library.
TEST(X11KeyState, ADisplayThatGoesAwayAnswersUnknown) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  auto keys = X11KeyState::open(display.name.c_str());
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->vk_state(0xA2), KeyState::up);
  EXPECT_EQ(keys->vk_state(0x04), KeyState::up);
  kill(display.xvfb.pid, SIGKILL);
  waitpid(display.xvfb.pid, nullptr, 0);
  display.xvfb.pid = -1;
  EXPECT_EQ(keys->vk_state(0xA2), KeyState::unknown);
  EXPECT_EQ(keys->vk_state(0x04), KeyState::unknown);
  EXPECT_EQ(is_key_down("ControlLeft", *keys), KeyState::unknown);
}

TEST(X11KeyState, ReadsHeldKeys) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  auto keys = X11KeyState::open(display.name.c_str());
  ASSERT_NE(keys, nullptr);
  // Positions translate through the table: the A key and the right Control key.
  EXPECT_EQ(keys->scan_to_vk(0x1E), 0x41u);
  EXPECT_EQ(keys->scan_to_vk(0xE01D), 0xA3u);
  EXPECT_EQ(keys->scan_to_vk(0x00), 0u);

  EXPECT_EQ(is_key_down("ControlLeft", *keys), KeyState::up);

  KeyPresser presser(display.name);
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
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  auto keys = X11KeyState::open(display.name.c_str());
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->vk_state(0x04), KeyState::up);  // the middle button is in the pointer mask
  EXPECT_EQ(is_key_down("Mouse3", *keys), KeyState::up);
  // X reports no state for its buttons 8 and 9.
  EXPECT_EQ(keys->vk_state(0x05), KeyState::unknown);
  EXPECT_EQ(keys->vk_state(0x06), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse4", *keys), KeyState::unknown);
  EXPECT_EQ(is_key_down("Mouse5", *keys), KeyState::unknown);
}

TEST(X11KeyboardMapping, FindsKeysBySymbolAndTellsKeylessCodes) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
  xcb_connection_t* conn = xcb_connect(display.name.c_str(), nullptr);
  const KeyboardMapping mapping = KeyboardMapping::read(conn);
  ASSERT_FALSE(mapping.empty());
  const auto code = [](std::string_view name) { return int(*ql::engine::hook::x11_keycode_for_name(name)); };
  constexpr uint32_t kV = 0x76, kUpperV = 0x56, kControlL = 0xFFE3;
  EXPECT_EQ(mapping.find({kV}), code("KeyV"));
  EXPECT_EQ(mapping.find({kUpperV}), code("KeyV"));  // the shifted column counts too
  EXPECT_EQ(mapping.find({kControlL}), code("ControlLeft"));
  EXPECT_EQ(mapping.find({0x1008FF99u}), 0);  // a symbol no key has
  EXPECT_EQ(mapping.sym(code("KeyV"), 0), kV);
  EXPECT_FALSE(mapping.keyless(code("KeyV")));
  // Codes past the mapping have no symbols; so has at least one inside it.
  EXPECT_EQ(mapping.sym(mapping.max_keycode() + 1, 0), 0u);
  EXPECT_EQ(mapping.sym(code("KeyV"), mapping.columns()), 0u);
  bool any_keyless = false;
  for (int c = mapping.min_keycode(); c <= mapping.max_keycode(); ++c) any_keyless |= mapping.keyless(c);
  EXPECT_TRUE(any_keyless);

  kill(display.xvfb.pid, SIGKILL);  // a display gone gives an empty mapping, no exit
  waitpid(display.xvfb.pid, nullptr, 0);
  display.xvfb.pid = -1;
  EXPECT_TRUE(KeyboardMapping::read(conn).empty());
  xcb_disconnect(conn);
}
