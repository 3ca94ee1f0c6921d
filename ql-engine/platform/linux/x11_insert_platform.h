#pragma once
// The insert worker's windowing system on X11: the clipboard with PRIMARY on
// the same connection, the paste-chord injector, the key state and the
// foreground window, each of those on its own connection to the display. Called on the worker's thread through
// insert::PlatformOpener.

#include <memory>

#include "hook/injection_ledger.h"
#include "insert/clipboard_facility.h"
#include "runtime/clock.h"

namespace ql::engine::platform::linux_x11 {

// Every part that could be opened; the worker refuses to start unless all were.
insert::InsertPlatform open_x11_insert_platform(const char* display_name,
                                                std::shared_ptr<hook::InjectionLedger> ledger,
                                                const rt::Clock& clock = rt::system_clock());

}  // namespace ql::engine::platform::linux_x11
