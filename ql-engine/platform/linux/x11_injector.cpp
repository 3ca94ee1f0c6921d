/*
 * Turns a paste chord into XTest key presses and releases on an xcb connection of its own. For
 * each stroke, send finds the keycode in the server's current keyboard mapping, enters the event
 * in the ledger, then posts it and waits for the server's verdict. The connection, root window and
 * ledger live in State, which open fills before the injector exists; without XTest the injector
 * still opens, but send returns 0.
 */
#include "platform/linux/x11_injector.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "hook/x11_keycodes.h"
#include "platform/linux/x11_key_state.h"
#include "platform/linux/x11_keyboard_mapping.h"
#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

namespace {

constexpr uint32_t kKeysymV = 0x76;
constexpr uint32_t kKeysymUpperV = 0x56;
constexpr uint32_t kKeysymControlL = 0xFFE3;
constexpr uint32_t kKeysymShiftL = 0xFFE1;
constexpr uint32_t kKeysymInsert = 0xFF63;
// evdev positions: the key where US layouts have them.
constexpr uint32_t kEvdevV = 47;
constexpr uint32_t kEvdevLeftCtrl = 29;
constexpr uint32_t kEvdevLeftShift = 42;
constexpr uint32_t kEvdevInsert = 110;

}  // namespace

// Owning the connection here lets each early return in open close it through the destructor.
struct X11Injector::State {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  bool has_xtest = false;
  std::shared_ptr<hook::InjectionLedger> ledger;
  ~State() {
    if (conn) xcb_disconnect(conn);
  }

  // The first keycode whose unshifted or shifted group-1 symbol is one of the
  // wanted keysyms; the evdev position otherwise.
  uint8_t keycode(std::initializer_list<uint32_t> wanted, uint32_t evdev) {
    // The mapping is read anew for each lookup, so a layout switched between two chords is
    // followed; the price is a round trip per stroke.
    const uint8_t found = KeyboardMapping::read(conn).find(wanted);
    if (found != 0) return found;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    // X keycodes are evdev codes shifted by a fixed offset, 8 by convention: 47 for V gives 55. A
    // result outside the server's range becomes 0, which send treats as no key.
    const uint32_t code = evdev + hook::kX11KeycodeOffset;
    return code >= setup->min_keycode && code <= setup->max_keycode ? uint8_t(code) : 0;
  }
};

X11Injector::X11Injector(std::unique_ptr<State> state) : s_(std::move(state)) {}
X11Injector::~X11Injector() = default;

std::unique_ptr<X11Injector> X11Injector::open(const char* display_name,
                                               std::shared_ptr<hook::InjectionLedger> ledger) {
  auto s = std::make_unique<State>();
  int screen_number = 0;
  s->conn = xcb_connect(display_name, &screen_number);
  const auto root = screen_root(s->conn, screen_number);
  // xcb_connect reports failure through the connection's error state rather than by null, and
  // screen_root checks that state.
  if (!root) return nullptr;
  s->root = *root;
  if (const auto* ext = xcb_get_extension_data(s->conn, &xcb_test_id); ext != nullptr && ext->present) {
    auto* v = xcb_test_get_version_reply(s->conn, xcb_test_get_version(s->conn, 2, 2), nullptr);
    s->has_xtest = v != nullptr;
    free(v);
  }
  s->ledger = std::move(ledger);
  return std::unique_ptr<X11Injector>(new X11Injector(std::move(s)));
}

uint8_t X11Injector::keycode_for(insert::ChordKey key) {
  switch (key) {
    case insert::ChordKey::control:
      return s_->keycode({kKeysymControlL}, kEvdevLeftCtrl);
    case insert::ChordKey::shift:
      return s_->keycode({kKeysymShiftL}, kEvdevLeftShift);
    case insert::ChordKey::insert:
      return s_->keycode({kKeysymInsert}, kEvdevInsert);
    case insert::ChordKey::v:
      break;
  }
  return s_->keycode({kKeysymV, kKeysymUpperV}, kEvdevV);
}

bool X11Injector::held_by_hook() {
  const uint8_t key = s_->ledger ? s_->ledger->grab_key() : 0;
  if (key == 0 || s_->conn == nullptr) return false;
  // Asked of the server, so a release the hook missed never blocks a paste.
  return X11KeyState(s_->conn, s_->root).keycode_down(key);
}

size_t X11Injector::send(std::span<const insert::ChordStroke> strokes) {
  State& s = *s_;
  if (!s.has_xtest || xcb_connection_has_error(s.conn)) return 0;
  size_t sent = 0;
  for (const insert::ChordStroke& stroke : strokes) {
    const uint8_t code = keycode_for(stroke.key);
    if (code == 0) break;
    // Entered first because the hook may see the event before this thread's check returns.
    if (s.ledger) s.ledger->expect(code, stroke.press);
    xcb_generic_error_t* err = xcb_request_check(
        s.conn, xcb_test_fake_input_checked(s.conn, stroke.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                            XCB_CURRENT_TIME, s.root, 0, 0, 0));
    if (err != nullptr) {
      free(err);
      break;
    }
    ++sent;
  }
  // Counts the strokes accepted before the first failure: if the third of four fails, 2 is
  // returned.
  return sent;
}

}  // namespace ql::engine::platform::linux_x11
