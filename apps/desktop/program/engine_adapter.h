#pragma once
// The recording and insertion engine as the program's parts reach it through
// the shared state.

#include <memory>
#include <shared_mutex>

#include "app/app_state.h"
#include "engine/engine.h"

namespace quillora::program {

// The engine as the program's core reaches it. At exit the engine is taken
// out and torn down; calls made after that find no engine.
class EngineAdapter final : public app::EngineControl {
 public:
  explicit EngineAdapter(std::unique_ptr<ql::engine::Engine> engine) : engine_(std::move(engine)) {}
  bool request_stop() override;
  bool request_toggle(ql::engine::CaptureSource source) override;
  bool recording() const override;
  float input_level() const override;

  // Runs fn(engine) while the engine is there; false once it was taken out.
  template <class F>
  bool with_engine(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (!engine_) return false;
    fn(*engine_);
    return true;
  }
  // Takes the engine out; releasing it tears it down.
  std::unique_ptr<ql::engine::Engine> take_engine();

 private:
  mutable std::shared_mutex mutex_;
  std::unique_ptr<ql::engine::Engine> engine_;
};

// The state's engine adapter, or null.
std::shared_ptr<EngineAdapter> engine_adapter(const app::AppState& state);

}  // namespace quillora::program
