/*
 * Turns service events into log records and engine-change signals, and keeps the model of the
 * chosen voice loaded in the background. ModelKeeper's triggers only set a pending flag under its
 * mutex; its own thread picks that up and calls the service through ModelControl, so the caller
 * does not wait for a load. A failed preload marks the tier broken in LocalEngines, and a later
 * Loaded event, arriving through the sink, clears the mark. Both paths fetch LocalEngines through
 * the context when they need it and do nothing while there is none.
 */
#include "local/lifecycle/lifecycle.h"

#include <nlohmann/json.hpp>

#include "runtime/thread_name.h"

namespace quillora::local::lifecycle {

namespace {

using nlohmann::ordered_json;

ordered_json code_json(LocalError code) {
  // A service that is gone has no error text of its own here, so the log shows null for it.
  if (code == kServiceGone) return nullptr;
  return std::string(ql::local::local_error_text(code));
}

std::string tier_id(LocalTier tier) { return std::string(ql::local::tier_text(tier)); }

void emit(const LifecycleContext& ctx) {
  if (ctx.emit_engines_changed) ctx.emit_engines_changed();
}

class ClientModelControl final : public ModelControl {
 public:
  explicit ClientModelControl(std::shared_ptr<sidecar::SidecarClient> client) : client_(std::move(client)) {}
  std::optional<LocalError> ensure_tier(LocalTier tier) override {
    const auto r = sidecar::ensure_tier(*client_, tier);
    if (r.ok()) return std::nullopt;
    return r.error;
  }
  std::optional<LocalError> unload_current() override {
    const auto r = sidecar::unload_current(*client_);
    if (r.ok()) return std::nullopt;
    return r.error;
  }

 private:
  std::shared_ptr<sidecar::SidecarClient> client_;
};

}  // namespace

void on_sidecar_event(const LifecycleContext& ctx, const sidecar::SidecarEvent& event) {
  const std::shared_ptr<LocalEngines> engines = ctx.engines ? ctx.engines() : nullptr;
  if (!engines) return;
  const ql::rt::Clock& clock = *ctx.clock;
  namespace ev = sidecar::events;
  if (std::holds_alternative<ev::Started>(event)) {
    log::log_event(ctx.log, "local", "started", nlohmann::json::object(), clock);
    emit(ctx);
  } else if (std::holds_alternative<ev::Died>(event)) {
    log::log_event(ctx.log, "local", "died", nlohmann::json::object(), clock);
    emit(ctx);
  } else if (const auto* loaded = std::get_if<ev::Loaded>(&event)) {
    // A successful load disproves an earlier failure, so the mark goes before emit() tells
    // listeners to look again.
    engines->clear_tier_broken(loaded->tier);
    ordered_json data = ordered_json::object();
    data["tier"] = tier_id(loaded->tier);
    data["device"] = std::string(ql::local::device_text(loaded->device));
    data["loadMs"] = loaded->load_ms;
    log::log_event_ordered(ctx.log, "local", "loaded", data, clock);
    emit(ctx);
  } else if (std::holds_alternative<ev::Unloaded>(event)) {
    log::log_event(ctx.log, "local", "unloaded", nlohmann::json::object(), clock);
    emit(ctx);
  } else if (const auto* line = std::get_if<ev::Log>(&event)) {
    ordered_json data = ordered_json::object();
    data["level"] = std::string(ql::local::log_level_text(line->level));
    data["code"] = line->code;
    data["ms"] = line->ms ? ordered_json(*line->ms) : ordered_json(nullptr);
    log::log_event_ordered(ctx.log, "local", "sidecarLog", data, clock);
  } else if (std::holds_alternative<ev::Noise>(event)) {
    log::log_event(ctx.log, "local", "sidecarNoise", nlohmann::json::object(), clock);
  }
}

sidecar::LifecycleSink make_lifecycle_sink(LifecycleContext ctx) {
  return [ctx = std::move(ctx)](const sidecar::SidecarEvent& event) { on_sidecar_event(ctx, event); };
}

std::shared_ptr<ModelControl> client_model_control(std::shared_ptr<sidecar::SidecarClient> client) {
  return std::make_shared<ClientModelControl>(std::move(client));
}

ModelKeeper::ModelKeeper(LifecycleContext ctx, std::shared_ptr<ModelControl> control,
                         std::function<VoiceModelChoice()> read_voice)
    : ctx_(std::move(ctx)), control_(std::move(control)), read_voice_(std::move(read_voice)) {
  // Started last, once the members that loop() reads have been set.
  thread_ = ql::rt::spawn_named("ql-local-preload", [this](std::stop_token stop) { loop(stop); });
}

ModelKeeper::~ModelKeeper() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so loop() cannot miss it between its check and its wait. A run in
    // progress is finished before the join returns; a pending one is dropped.
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ModelKeeper::trigger_after_startup() {
  {
    std::lock_guard lock(mutex_);
    // Leaving early also keeps an immediate trigger() from being pushed back by the start-up
    // delay.
    if (pending_) return;  // a trigger already asked for a run
    pending_ = true;
    not_before_ = ctx_.clock->now() + kStartupPreloadDelay;
  }
  cv_.notify_all();
}

void ModelKeeper::trigger() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    // Clearing the time makes a delayed start-up run due at once; the two requests become one run.
    not_before_.reset();
  }
  cv_.notify_all();
}

uint64_t ModelKeeper::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

bool ModelKeeper::settled() const {
  std::lock_guard lock(mutex_);
  // Both flags are read under one lock, and loop() switches from pending to running under it too,
  // so no gap between them looks settled.
  return !pending_ && !running_;
}

void ModelKeeper::loop(std::stop_token) {
  const ql::rt::Clock& clock = *ctx_.clock;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (pending_ && (!not_before_ || clock.now() >= *not_before_)) {
      // Cleared before the run, so a trigger that arrives during it sets the flag again and causes
      // another run.
      pending_ = false;
      not_before_.reset();
      running_ = true;
      // The run can wait long for the service; without the unlock, triggers and the destructor
      // would block for that time.
      lock.unlock();
      run_once();
      lock.lock();
      running_ = false;
      ++runs_;
      continue;
    }
    // Without a due run, wake now and then to look again; notify ends the wait early.
    const ql::rt::MonoTime wake = not_before_ ? *not_before_ : clock.now() + std::chrono::hours(1);
    clock.wait_until(lock, cv_, wake);
  }
}

void ModelKeeper::run_once() {
  const std::shared_ptr<LocalEngines> engines = ctx_.engines ? ctx_.engines() : nullptr;
  if (!engines || !read_voice_ || !control_) return;
  // Read anew at each run, so several triggers in a row act on the latest choice.
  const VoiceModelChoice voice = read_voice_();
  if (voice.engine != store::EngineChoice::Local) {
    if (engines->has_tier_in_use()) return;  // a take still needs the model
    if (const auto error = control_->unload_current()) {
      ordered_json data = ordered_json::object();
      data["code"] = code_json(*error);
      log::log_event_ordered(ctx_.log, "local", "unloadFailed", data, *ctx_.clock);
    }
    return;
  }
  // The view's check: a tier being deleted is not loaded again.
  const auto tier = engines->resolve_usable_tier(from_store_tier(voice.local_tier), voice.language);
  if (!tier) return;
  if (const auto error = control_->ensure_tier(*tier)) {
    // Marked before emit(), so a listener that reads the engines on the signal already finds the
    // tier broken.
    engines->mark_tier_broken(*tier, *error);
    ordered_json data = ordered_json::object();
    data["tier"] = tier_id(*tier);
    data["code"] = code_json(*error);
    log::log_event_ordered(ctx_.log, "local", "preloadFailed", data, *ctx_.clock);
    emit(ctx_);
  }
}

}  // namespace quillora::local::lifecycle
