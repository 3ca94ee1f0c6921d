#include "engine/linux_platform.h"

#include "platform/linux/pulse_capture.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_hook_backend.h"

namespace ql::engine {

EnginePlatform make_linux_platform(std::shared_ptr<InsertStarter> inserter, const rt::Clock& clock) {
  EnginePlatform p;
  p.hook_backend = [&clock]() -> std::unique_ptr<hook::HookBackend> {
    return std::make_unique<platform::linux_x11::X11HookBackend>(clock);
  };
  p.foreground = []() -> std::unique_ptr<probe::ForegroundSource> {
    return platform::linux_x11::X11Foreground::open();
  };
  p.opener = capture::make_source_opener(std::make_shared<platform::linux_pulse::PulseCaptureFacility>(), clock);
  p.inserter = std::move(inserter);
  p.clock = &clock;
  return p;
}

}  // namespace ql::engine
