#include "engine/linux_platform.h"

#include "engine/worker_inserter.h"
#include "platform/linux/pulse_capture.h"
#include "platform/linux/x11_insert_platform.h"
#include "platform/linux/x11_foreground.h"
#include "platform/linux/x11_hook_backend.h"

namespace ql::engine {

std::shared_ptr<InsertStarter> make_x11_insert_starter(std::shared_ptr<hook::InjectionLedger> ledger,
                                                       const rt::Clock& clock) {
  insert::WorkerOptions options;
  options.clock = &clock;
  return make_worker_insert_starter(
      [ledger = std::move(ledger), &clock] { return platform::linux_x11::open_x11_insert_platform(nullptr, ledger, clock); },
      options);
}

EnginePlatform make_linux_program_platform(const rt::Clock& clock) {
  auto ledger = std::make_shared<hook::InjectionLedger>(clock);
  EnginePlatform p = make_linux_platform(make_x11_insert_starter(ledger, clock), clock);
  p.hook_backend = [&clock, ledger]() -> std::unique_ptr<hook::HookBackend> {
    return std::make_unique<platform::linux_x11::X11HookBackend>(clock, ledger);
  };
  return p;
}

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
