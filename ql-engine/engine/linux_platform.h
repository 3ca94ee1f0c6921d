#pragma once
// The engine's platform pieces on Linux: the input hook on X11 (XInput 2.2 on
// the hook thread's own xcb connection), the foreground probe on the
// dispatcher's own xcb connection, and the microphone through PulseAudio.
// Without an X display (or on Wayland) the hook reports itself unavailable
// and every probe answers "no window"; takes still record.

#include "hook/injection_ledger.h"
#include <memory>

#include "engine/engine.h"
#include "runtime/clock.h"

namespace ql::engine {

// inserter: the insert worker's starter, or null to run without one.
EnginePlatform make_linux_platform(std::shared_ptr<InsertStarter> inserter = nullptr,
                                   const rt::Clock& clock = rt::system_clock());

// The insert worker on X11: its clipboard, injector, key state and
// foreground each on a connection of its own. ledger is the one the input
// hook reads, so our own paste keys are told from other programs'.
std::shared_ptr<InsertStarter> make_x11_insert_starter(std::shared_ptr<hook::InjectionLedger> ledger,
                                                       const rt::Clock& clock = rt::system_clock());

// The whole engine platform of the program: hook, probe, microphone and the
// insert worker, the hook and the worker sharing one injection ledger.
EnginePlatform make_linux_program_platform(const rt::Clock& clock = rt::system_clock());

}  // namespace ql::engine
