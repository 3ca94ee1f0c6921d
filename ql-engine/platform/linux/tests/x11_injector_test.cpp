// The paste-chord injector on a private Xvfb: the V key follows the keyboard
// mapping, every key is entered in the ledger before it is sent, and the
// events reach the focused window.
#include "platform/linux/x11_injector.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include "platform/linux/tests/test_processes.h"

namespace ql::engine::platform::linux_x11 {
namespace {

using namespace std::chrono_literals;
using insert::ChordKey;
using insert::ChordStroke;

class X11InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_xvfb(xvfb_, display_);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ledger_ = std::make_shared<hook::InjectionLedger>(rt::system_clock(), 60s);
    injector_ = X11Injector::open(display_.c_str(), ledger_);
    ASSERT_NE(injector_, nullptr);
  }

  Child xvfb_;
  std::string display_;
  std::shared_ptr<hook::InjectionLedger> ledger_;
  std::unique_ptr<X11Injector> injector_;
};

TEST(X11InjectorOpen, FailsCleanlyWithoutADisplay) { EXPECT_EQ(X11Injector::open(":4321", nullptr), nullptr); }

TEST_F(X11InjectorTest, TheVKeyFollowsTheKeyboardMapping) {
  EXPECT_EQ(injector_->keycode_for(ChordKey::v), 55);  // KeyV on the server's US mapping
  EXPECT_EQ(injector_->keycode_for(ChordKey::control), 37);
  EXPECT_EQ(injector_->keycode_for(ChordKey::shift), 50);
  EXPECT_EQ(injector_->keycode_for(ChordKey::insert), 118);  // Insert, not the keypad's KP_Insert

  // A layout with v elsewhere (as Dvorak has it): keycode 60 gives v, KeyV gives k.
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  auto set = [&](uint8_t keycode, xcb_keysym_t lower, xcb_keysym_t upper) {
    const xcb_keysym_t syms[2] = {lower, upper};
    xcb_change_keyboard_mapping(c, 1, keycode, 2, syms);
  };
  set(55, 0x6b, 0x4b);
  set(60, 0x76, 0x56);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_EQ(injector_->keycode_for(ChordKey::v), 60);

  // No key gives v at all: the KeyV position.
  set(60, 0x2e, 0x3e);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  EXPECT_EQ(injector_->keycode_for(ChordKey::v), 55);
  xcb_disconnect(c);
}

TEST_F(X11InjectorTest, EveryKeyIsInTheLedgerAndReachesTheFocusedWindow) {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_map_window(c, w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  const std::vector<ChordStroke> chord = {{ChordKey::control, true}, {ChordKey::shift, true}, {ChordKey::v, true},
                                          {ChordKey::v, false},      {ChordKey::shift, false}, {ChordKey::control, false}};
  ASSERT_EQ(injector_->send(chord), chord.size());
  EXPECT_EQ(ledger_->pending(), 6u);

  std::vector<std::pair<uint8_t, bool>> seen;
  while (seen.size() < chord.size()) {
    xcb_generic_event_t* ev = xcb_wait_for_event(c);
    ASSERT_NE(ev, nullptr);
    const uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      seen.push_back({reinterpret_cast<xcb_key_press_event_t*>(ev)->detail, type == XCB_KEY_PRESS});
    }
    free(ev);
  }
  const std::vector<std::pair<uint8_t, bool>> expected = {{37, true}, {50, true}, {55, true},
                                                          {55, false}, {50, false}, {37, false}};
  EXPECT_EQ(seen, expected);
  for (const auto& [code, press] : expected) EXPECT_TRUE(ledger_->take(code, press));
  xcb_disconnect(c);
}

// The hook names the key that holds its grab; the injector asks the server
// whether that key is still down, so a release the hook missed blocks nothing.
TEST_F(X11InjectorTest, HeldByHookWhileTheGrabKeyIsDown) {
  xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  constexpr uint8_t kF8 = 74;
  auto key = [&](bool down) {
    xcb_test_fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kF8, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  EXPECT_FALSE(injector_->held_by_hook());
  ledger_->set_grab_key(kF8);
  EXPECT_FALSE(injector_->held_by_hook()) << "named but not down";
  key(true);
  EXPECT_TRUE(injector_->held_by_hook());
  key(false);
  EXPECT_FALSE(injector_->held_by_hook());
  key(true);
  ledger_->set_grab_key(0);
  EXPECT_FALSE(injector_->held_by_hook()) << "down but not the hook's";
  key(false);
  xcb_disconnect(c);
}

}  // namespace
}  // namespace ql::engine::platform::linux_x11
