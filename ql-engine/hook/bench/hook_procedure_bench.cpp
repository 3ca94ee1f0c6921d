// One raw key event through the keyboard procedure, the AltGr handling, the
// chord matcher and the event queue: the per-event cost the status reports
// as maxCallbackUs.
#include <benchmark/benchmark.h>

#include "hook/hook_core.h"
#include "platform/fake/fake_hook_backend.h"
#include "records/clock.h"

namespace {

using namespace ql::engine;

hook::RawKeyInput f9(bool down) {
  hook::RawKeyInput input;
  input.key.vk = 0x78;
  input.key.scan = 0x43;
  input.key.up = !down;
  input.key.at_us = clock::now_us();  // entry of the callback
  return input;
}

// F9 pressed and released in turn: bound to toggleRecording (a press sends a
// Binding event) or unbound (reported nowhere).
void run_f9(benchmark::State& state, bool bound) {
  auto script = std::make_shared<platform::fake::FakeHookScript>();
  script->probes_accepted = false;
  platform::fake::FakeHookBackend backend(script);
  hook::HookHealth health;
  hook::ArmedPress armed;
  auto [tx, rx] = hook::make_hook_events_channel();
  HookConfig config;
  if (bound) config.toggle_recording = "F9";
  hook::HookCore core(std::move(tx), config, armed, health, backend, ql::rt::system_clock());
  core.start();
  bool down = true;
  for (auto _ : state) {
    core.key(f9(down));
    down = !down;
    state.PauseTiming();
    while (rx.try_recv().ok()) {
    }
    state.ResumeTiming();
  }
  state.counters["maxCallbackUs"] = double(health.max_callback_us.load());
}

void BM_BoundKeyThroughTheProcedure(benchmark::State& state) { run_f9(state, true); }
BENCHMARK(BM_BoundKeyThroughTheProcedure);

void BM_UnboundKeyThroughTheProcedure(benchmark::State& state) { run_f9(state, false); }
BENCHMARK(BM_UnboundKeyThroughTheProcedure);

}  // namespace
