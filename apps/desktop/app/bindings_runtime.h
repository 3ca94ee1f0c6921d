#pragma once
// The bindings' view of the pipeline's runtime record in the shared state:
// the paused flag, whether a binding capture runs, and the latest activity
// per action. Each call takes the runtime lock once.

#include "app/app_state.h"
#include "bindings/shortcuts.h"

namespace quillora::app {

class StateBindingsRuntime final : public bindings::BindingsRuntime {
 public:
  explicit StateBindingsRuntime(AppState& state) : state_(state) {}
  Facts read() const override;
  void set_shortcuts_paused(bool paused) override;

 private:
  AppState& state_;
};

}  // namespace quillora::app
