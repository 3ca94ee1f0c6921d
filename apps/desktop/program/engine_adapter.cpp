/*
 * Forwards the core's calls to the engine through with_engine, under its shared lock. Results
 * start at false or zero, so a call after take_engine reads as not sent, not recording or silent.
 */
#include "program/engine_adapter.h"

namespace quillora::program {

bool EngineAdapter::request_stop() {
  bool sent = false;
  (void)with_engine([&](const ql::engine::Engine& engine) { sent = !engine.request_stop().has_value(); });
  return sent;
}

bool EngineAdapter::request_toggle(ql::engine::CaptureSource source) {
  bool sent = false;
  (void)with_engine([&](const ql::engine::Engine& engine) { sent = !engine.request_toggle(source).has_value(); });
  return sent;
}

bool EngineAdapter::recording() const {
  bool on = false;
  (void)with_engine([&](const ql::engine::Engine& engine) { on = engine.recorder().status()->recording.load(); });
  return on;
}

float EngineAdapter::input_level() const {
  float level = 0.0F;
  (void)with_engine([&](const ql::engine::Engine& engine) { level = engine.recorder().status()->level->load(); });
  return level;
}

// The exclusive lock waits for running with_engine callbacks, so none loses the engine midway; a
// callback must not call this itself, or it deadlocks.
std::unique_ptr<ql::engine::Engine> EngineAdapter::take_engine() {
  std::unique_lock lock(mutex_);
  return std::move(engine_);
}

std::shared_ptr<EngineAdapter> engine_adapter(const app::AppState& state) {
  return std::dynamic_pointer_cast<EngineAdapter>(state.engine);
}

}  // namespace quillora::program
