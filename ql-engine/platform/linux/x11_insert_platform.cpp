/*
 * Assembles the insert worker's X11 parts by opening them one after another on the same display; a
 * part that cannot be opened does not stop the others, so the caller has to check each.
 */
#include "platform/linux/x11_insert_platform.h"

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_injector.h"
#include "platform/linux/x11_key_state.h"

namespace ql::engine::platform::linux_x11 {

insert::InsertPlatform open_x11_insert_platform(const char* display_name,
                                                std::shared_ptr<hook::InjectionLedger> ledger,
                                                const rt::Clock& clock) {
  insert::InsertPlatform p;
  auto clipboard = X11Clipboard::open(display_name, clock);
  // Taken before the move below, which empties clipboard.
  if (clipboard) p.primary = clipboard->sibling("PRIMARY");
  p.clipboard = std::move(clipboard);
  p.injector = X11Injector::open(display_name, std::move(ledger));
  p.keys = X11KeyState::open(display_name);
  p.foreground = X11Foreground::open(display_name);
  return p;
}

}  // namespace ql::engine::platform::linux_x11
