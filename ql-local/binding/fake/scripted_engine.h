#pragma once
// An engine with scripted answers, for the worker and main-loop tests.

#include <map>
#include <mutex>

#include "binding/engine_binding.h"

namespace ql::local::fakes {

struct Script {
  std::string backend = "cpu";
  bool itn = false;
  bool streaming = true;
  std::string text = " hello world ";
  std::optional<std::string> detected_language;
  std::optional<BindingError> run_error;
  std::optional<BindingError> feed_error;
  std::vector<LangidLabel> lid_labels;
  bool lid_fails = false;
  // Partial texts after each feed: committed grows by one word per feed.
  bool partial_grows = true;
};

struct Calls {
  std::mutex mutex;
  int init_backends = 0;
  std::vector<std::string> loads;
  std::vector<RunOptions> runs;
  std::vector<size_t> feeds;  // batch sizes
  int stream_begins = 0, finalizes = 0, resets = 0, lid_runs = 0;
};

class ScriptedEngine final : public Engine {
 public:
  Script script;
  std::map<std::string, BindingErrorKind> failing_paths;
  bool init_ok = true;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();

  BindingResult<Unit> init_backends() override;
  BindingResult<std::shared_ptr<EngineModel>> load_model(const std::string& path) override;
};

}  // namespace ql::local::fakes
