#pragma once
// What happens around the service process: the lifecycle sink that turns
// the client's events into "local" log records, broken marks and refreshed
// engines views, and the model keeper that keeps the service's loaded model
// in line with the voice settings.
//
// The keeper is one worker thread ("ql-local-preload"). A trigger only wakes
// it; each run reads voice.engine, voice.localTier and voice.language again
// and then loads the tier a take would use, or, when the engine is not local
// and no tier is in use, unloads the model. Triggers that arrive while a run
// is going coalesce into one more run, so the state the last settings call
// for is the state that stays, however quickly they change.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "local/local_engines.h"
#include "log/structured_log.h"
#include "runtime/clock.h"
#include "store/enum_text.h"

namespace quillora::local::lifecycle {

inline constexpr std::chrono::seconds kStartupPreloadDelay{10};

struct LifecycleContext {
  // The shared record, or null before start-up has made it (events are then dropped).
  std::function<std::shared_ptr<LocalEngines>()> engines;
  log::LogSender log;
  const ql::rt::Clock* clock = &ql::rt::system_clock();
  // Sends "engines-changed" with a fresh view whose revision is counted up.
  std::function<void()> emit_engines_changed;
};

// The sink: one log record per event; Loaded clears its tier's broken mark;
// Started, Died, Loaded and Unloaded refresh the engines view.
void on_sidecar_event(const LifecycleContext& ctx, const sidecar::SidecarEvent& event);
sidecar::LifecycleSink make_lifecycle_sink(LifecycleContext ctx);

// The client's model operations; a fake in tests.
class ModelControl {
 public:
  virtual ~ModelControl() = default;
  // Starts the service if needed and loads the tier; the error code, or none.
  virtual std::optional<LocalError> ensure_tier(LocalTier tier) = 0;
  // Unloads the loaded tier, if any; the error code, or none.
  virtual std::optional<LocalError> unload_current() = 0;
};
std::shared_ptr<ModelControl> client_model_control(std::shared_ptr<sidecar::SidecarClient> client);

// The three voice settings the model follows, copied under the settings lock.
struct VoiceModelChoice {
  store::EngineChoice engine = store::EngineChoice::Local;
  store::LocalTier local_tier = store::LocalTier::LocalEnglish;
  std::optional<std::string> language;  // none: auto
};

class ModelKeeper {
 public:
  ModelKeeper(LifecycleContext ctx, std::shared_ptr<ModelControl> control,
              std::function<VoiceModelChoice()> read_voice);
  // Stops the worker once its current run has ended.
  ~ModelKeeper();
  ModelKeeper(const ModelKeeper&) = delete;
  ModelKeeper& operator=(const ModelKeeper&) = delete;

  // At start-up: one run after the start-up delay (unless a trigger comes first).
  void trigger_after_startup();
  // After a change of the voice settings or a download of the chosen tier.
  void trigger();
  // Runs done so far, and whether no run is due or going (tests).
  uint64_t runs() const;
  bool settled() const;

 private:
  void loop(std::stop_token stop);
  void run_once();

  LifecycleContext ctx_;
  std::shared_ptr<ModelControl> control_;
  std::function<VoiceModelChoice()> read_voice_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::optional<ql::rt::MonoTime> not_before_;
  bool stopping_ = false;
  bool running_ = false;
  uint64_t runs_ = 0;
  std::jthread thread_;
};

}  // namespace quillora::local::lifecycle
