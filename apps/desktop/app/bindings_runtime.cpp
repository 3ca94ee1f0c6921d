/*
 * Copies the shortcut facts out of the locked runtime record and writes the paused flag back, so
 * callers work on a snapshot without holding the lock.
 */
#include "app/bindings_runtime.h"

namespace quillora::app {

static_assert(std::tuple_size_v<decltype(RuntimeState::last_detected)> == bindings::kSlotCount);

bindings::BindingsRuntime::Facts StateBindingsRuntime::read() const {
  return state_.runtime.with([](const RuntimeState& r) {
    Facts facts;
    facts.shortcuts_paused = r.shortcuts_paused;
    // A set deadline counts as a running capture, even once it has passed.
    facts.capture_running = r.capture_deadline.has_value();
    for (size_t i = 0; i < bindings::kSlotCount; ++i) facts.last_detected[i] = r.last_detected[i];
    return facts;
  });
}

void StateBindingsRuntime::set_shortcuts_paused(bool paused) {
  state_.runtime.with([paused](RuntimeState& r) { r.shortcuts_paused = paused; });
}

}  // namespace quillora::app
