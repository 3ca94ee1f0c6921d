// ql-local with a scripted engine, so tests can drive the real service loop
// through pipes. QL_SCRIPT_TEXT sets the transcript text,
// QL_SCRIPT_LOAD_DELAY_MS holds every model load for that long, and
// QL_SCRIPT_FAIL_PATH names a model path whose load fails.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "binding/fake/scripted_engine.h"
#include "service/service_main.h"

namespace {

// The scripted engine with a delay before each load.
class SlowLoadingEngine final : public ql::local::Engine {
 public:
  SlowLoadingEngine(std::shared_ptr<ql::local::Engine> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  ql::local::BindingResult<ql::local::Unit> init_backends() override { return inner_->init_backends(); }
  ql::local::BindingResult<std::shared_ptr<ql::local::EngineModel>> load_model(const std::string& path) override {
    std::this_thread::sleep_for(delay_);
    return inner_->load_model(path);
  }

 private:
  std::shared_ptr<ql::local::Engine> inner_;
  std::chrono::milliseconds delay_;
};

}  // namespace

int main() {
  auto engine = std::make_shared<ql::local::fakes::ScriptedEngine>();
  if (const char* text = std::getenv("QL_SCRIPT_TEXT")) engine->script.text = text;
  if (const char* path = std::getenv("QL_SCRIPT_FAIL_PATH"))
    engine->failing_paths[path] = ql::local::BindingErrorKind::ModelLoad;
  if (const char* delay = std::getenv("QL_SCRIPT_LOAD_DELAY_MS")) {
    return ql::local::service_main(
        std::make_shared<SlowLoadingEngine>(engine, std::chrono::milliseconds(std::strtoll(delay, nullptr, 10))));
  }
  return ql::local::service_main(std::move(engine));
}
