// probe_target on a private Xvfb with a focused helper window: the cost of
// the few round trips between a key press and the recorder's start.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/linux/tests/test_processes.h"
#include "platform/linux/x11_foreground.h"

namespace {

using namespace ql::engine;
using platform::linux_x11::Child;

void BM_ProbeTarget(benchmark::State& state) {
  Child xvfb, app;
  std::string display;
  platform::linux_x11::start_xvfb(xvfb, display);
  if (display.empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  if (!platform::linux_x11::start(app, {QL_WINDOW_HELPER, display, "Bench-Class"}, true) || app.line().empty()) {
    state.SkipWithError("the helper did not start");
    return;
  }
  auto source = platform::linux_x11::X11Foreground::open(display.c_str());
  if (!source) {
    state.SkipWithError("no X connection");
    return;
  }
  for (auto _ : state) {
    TargetInfo info = probe::probe_target(*source, ql::rt::system_clock());
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_ProbeTarget)->Unit(benchmark::kMicrosecond);

}  // namespace
