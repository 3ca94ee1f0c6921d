#pragma once
// The paste chord on X11: XTest key events on the injector's own xcb
// connection. Each event is entered in the injection ledger before it is
// sent, so the input hook knows it as ours. Each key is the keycode that
// gives its keysym in the keyboard mapping (v for V), else the key's usual
// position.

#include <memory>

#include "hook/injection_ledger.h"
#include "insert/clipboard_facility.h"

namespace ql::engine::platform::linux_x11 {

class X11Injector final : public insert::PasteInjector {
 public:
  // Connects to the display (DISPLAY when name is null); null when none can
  // be opened. Without XTest every send injects nothing. The ledger may be null.
  static std::unique_ptr<X11Injector> open(const char* display_name, std::shared_ptr<hook::InjectionLedger> ledger);
  ~X11Injector() override;
  X11Injector(const X11Injector&) = delete;
  X11Injector& operator=(const X11Injector&) = delete;

  size_t send(std::span<const insert::ChordStroke> strokes) override;
  bool held_by_hook() override;

  // The keycode a chord key is sent with now; 0 when the keyboard has none.
  uint8_t keycode_for(insert::ChordKey key);

 private:
  struct State;
  explicit X11Injector(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace ql::engine::platform::linux_x11
