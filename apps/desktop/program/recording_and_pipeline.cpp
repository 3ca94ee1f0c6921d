/*
 * Builds the parts that take a recording through the pipeline to inserted text, and binds the
 * windows' commands to them. start_engine wraps the engine in an adapter; start_pipeline needs the
 * state and assembles the local engines, keeper, polishing, bindings and events before it starts
 * the worker; register_commands then works over those same parts and copes with missing ones.
 * Insert and copy requests reach the engine through the adapter on each call, so they can still
 * answer after begin_engine_teardown has taken the engine out and left its destruction to a
 * separate thread.
 */
#include "program/recording_and_pipeline.h"

#include <system_error>
#include <thread>

#include "app_version.h"
#include "account/state.h"
#include "commands/account_commands.h"
#include "commands/app_commands.h"
#include "commands/dictionary_page_commands.h"
#include "commands/take_retry_commands.h"
#include "commands/dictation_start_commands.h"
#include "commands/settings_commands.h"
#include "commands/status_commands.h"
#include "commands/window_commands.h"
#include "commands/dictation_commands.h"
#include "commands/dictionary_commands.h"
#include "commands/takes_commands.h"
#include "updates/commands.h"
#include "engine/linux_platform.h"
#include "pipeline/ipc_pipeline_events.h"
#include "program/local_recognition.h"
#include "program/floating_widget.h"
#include "program/push_targets.h"

namespace quillora::program {

namespace {

// The pipeline's tier bookkeeping over the local engines view.
class EnginesTierBook final : public pipeline::LocalTierBook {
 public:
  explicit EnginesTierBook(std::shared_ptr<local::LocalEngines> engines) : engines_(std::move(engines)) {}
  std::optional<local::LocalTier> resolve_usable_tier(local::LocalTier requested,
                                                      const std::optional<std::string>& language) override {
    return engines_->resolve_usable_tier(requested, language);
  }
  bool tier_use_begin(local::LocalTier tier) override { return engines_->tier_use_begin(tier); }
  void tier_use_end(local::LocalTier tier) override { engines_->tier_use_end(tier); }
  void mark_tier_broken(local::LocalTier tier, local::LocalError error) override {
    engines_->mark_tier_broken(tier, error);
  }

 private:
  std::shared_ptr<local::LocalEngines> engines_;
};

// The pipeline's texts go on the engine's insert-requests channel; once the
// engine is gone the queue answers busy. Holding no sender of its own keeps
// the engine's teardown able to close the channel.
class EngineInsertQueue final : public pipeline::InsertQueue {
 public:
  explicit EngineInsertQueue(std::shared_ptr<EngineAdapter> engine) : engine_(std::move(engine)) {}
  std::optional<ql::engine::EngineErrorCode> offer(pipeline::InsertRequest request) override {
    // Busy is the starting answer and stands in two cases: the engine is gone, so the callback
    // never runs, or try_send does not accept the request. An empty answer means the request was
    // queued.
    std::optional<ql::engine::EngineErrorCode> answer = ql::engine::EngineErrorCode::Busy;
    (void)engine_->with_engine([&](const ql::engine::Engine& engine) {
      const auto* sender = engine.insert_requests();
      // An engine without an insert channel is reported as Unsupported, which tells the pipeline
      // apart from a queue that is merely busy.
      if (!sender) answer = ql::engine::EngineErrorCode::Unsupported;
      else if (sender->try_send(std::move(request)) == ql::rt::SendStatus::Ok) answer = std::nullopt;
    });
    return answer;
  }

 private:
  std::shared_ptr<EngineAdapter> engine_;
};

// takes_copy's jobs on the engine's insert worker.
class EngineCopyWorker final : public commands::CopyWorker {
 public:
  explicit EngineCopyWorker(std::shared_ptr<EngineAdapter> engine) : engine_(std::move(engine)) {}
  // False means no job was taken: the engine is gone, it has no inserter, or the inserter refused
  // the text.
  bool submit_copy(std::string text, bool clipboard_history, ql::rt::Sender<commands::CopyAnswer> reply) override {
    bool submitted = false;
    (void)engine_->with_engine([&](const ql::engine::Engine& engine) {
      if (const auto& inserter = engine.inserter())
        submitted = inserter->inserter().submit_copy(std::move(text), clipboard_history, std::move(reply));
    });
    return submitted;
  }

 private:
  std::shared_ptr<EngineAdapter> engine_;
};

}  // namespace

app::EngineStart start_engine(const ql::engine::EngineConfig& config) {
  auto engine = ql::engine::start(config, ql::engine::make_linux_program_platform());
  app::EngineStart started;
  // Must be read before the next line moves the engine into the adapter and leaves this pointer
  // null.
  started.events = engine->events();
  started.control = std::make_shared<EngineAdapter>(std::move(engine));
  return started;
}

std::shared_ptr<ProgramParts> start_pipeline(app::App& app) {
  auto state = app.state();
  if (!state) return nullptr;
  auto parts = std::make_shared<ProgramParts>();
  // With a service, its own models folder is used, so the engines view and the service look at the
  // same files.
  const auto models = state->sidecar ? state->sidecar->models_folder() : state->data_folder / "models";
  parts->engines = std::make_shared<local::LocalEngines>(models, state->sidecar, state->downloads);
  auto settings = state->settings;
  // The closure shares the settings store alone and reads the tier on each call, so a later change
  // of the default is seen without setting the reader again.
  parts->engines->set_default_tier_reader([settings] { return settings->settings().voice.local_tier; });
  parts->keeper = start_model_keeper(app, parts->engines);

  pipeline::PipelinePorts ports;
  parts->polish = start_polishing(app);
  ports.polisher = parts->polish.polisher;
  ports.tiers = std::make_shared<EnginesTierBook>(parts->engines);
  if (state->sidecar) ports.transcriber = std::make_shared<pipeline::SidecarTranscriber>(state->sidecar);
  // The insert port is filled either way: without an engine it gets a channel queue that has no
  // sender.
  if (auto adapter = engine_adapter(*state)) ports.insert = std::make_shared<EngineInsertQueue>(std::move(adapter));
  else ports.insert = std::make_shared<pipeline::ChannelInsertQueue>(std::nullopt);
  pipeline::EventSources sources;
  // These sources are plain pointers into the engines and the bindings, so both must live as long
  // as the events object that uses them. They also have to be filled in before that object is made
  // below.
  sources.engines = parts->engines.get();
  parts->bindings = make_binding_parts(app, parts->engines);
  if (parts->bindings) {
    sources.status = &parts->bindings->status();
    sources.stats = &parts->bindings->stats();
    sources.bindings = &parts->bindings->bindings();
    sources.capture = &parts->bindings->capture();
  }
  parts->events = std::make_shared<pipeline::IpcPipelineEvents>(app.shell(), app.clock(), sources);
  ports.events = parts->events;
  parts->pipeline = std::make_shared<pipeline::Pipeline>(std::move(ports));
  // Published in the state before the worker starts, so whatever the worker sets off can already
  // find the pipeline there.
  state->pipeline = parts->pipeline;
  (void)parts->pipeline->start_worker(app);
  return parts;
}

// Ports whose parts are missing stay empty, and the retry, binding and update commands are then
// not registered at all. The bootstrap and status pointers reach into parts, which must therefore
// outlive the dispatch's use of them.
std::vector<std::string_view> register_commands(ipc::CommandDispatch& dispatch, app::App& app,
                                                std::shared_ptr<ProgramParts> parts, WidgetParts& widget,
                                                std::shared_ptr<const updates::UpdateContext> update_context) {
  auto state = app.state();
  auto adapter = state ? engine_adapter(*state) : nullptr;
  commands::BuildInfo build{QUILLORA_VERSION, QUILLORA_CHANNEL};
  build.updates_available = update_context && update_context->configured;
  commands::BootstrapSources sources;
  if (parts) sources.engines = parts->engines.get();
  if (parts && parts->bindings) {
    sources.status = &parts->bindings->status();
    sources.stats = &parts->bindings->stats();
    sources.bindings = &parts->bindings->bindings();
  }
  sources.account = [&app] { return state_account_status(app); };
  commands::register_app_commands(dispatch, app, build, sources);
  commands::register_dictation_commands(dispatch, app);
  commands::register_dictionary_commands(dispatch, app);
  commands::TakeCommandPorts takes;
  if (parts) takes.events = parts->events;
  bool has_inserter = false;
  // Asked once, at registration, to decide whether takes get a copy port. The copy worker looks
  // for the inserter again on each job, since the engine may have gone in the meantime.
  if (adapter) (void)adapter->with_engine([&](const ql::engine::Engine& e) { has_inserter = e.inserter() != nullptr; });
  if (has_inserter) takes.copy = std::make_shared<EngineCopyWorker>(adapter);
  commands::register_take_commands(dispatch, app, takes);
  commands::register_dictionary_page_commands(dispatch, app);
  if (parts && parts->pipeline) commands::register_take_retry_commands(dispatch, app, parts->pipeline);
  commands::register_account_commands(dispatch, [&app]() -> std::shared_ptr<account::AccountState> {
    auto state = app.state();
    return state ? state->account : nullptr;
  });
  commands::ExternalPorts external;
  // Gives a site only when the account's variant holds a SiteUrl; no state, no account or the
  // other alternative yields nothing.
  external.site = [&app]() -> std::optional<account::api::SiteUrl> {
    auto state = app.state();
    if (!state || !state->account) return std::nullopt;
    if (const auto* site = std::get_if<account::api::SiteUrl>(&state->account->site)) return *site;
    return std::nullopt;
  };
  external.open = commands::system_external_opener();
  commands::register_window_commands(dispatch, app, external);

  commands::SettingsCommandPorts settings_ports;
  // One set of push targets serves the engine parts, the settings commands and the widget menu, so
  // a change takes the same route wherever it was made.
  auto pushes = make_push_targets(app, parts);
  settings_ports.pushes = pushes;
  settings_ports.reset_widget_position = [&app] { post_widget_reset(app); };
  settings_ports.list_devices = pulse_device_lister();
  register_engine_parts(dispatch, app, parts, pushes);
  commands::register_settings_commands(dispatch, app, settings_ports);
  commands::register_status_commands(dispatch, app, parts && parts->bindings ? &parts->bindings->status() : nullptr);
  if (parts && parts->bindings) parts->bindings->register_commands(dispatch);
  commands::register_dictation_start_command(dispatch, app, [&app] {
    auto state = app.state();
    auto adapter = state ? engine_adapter(*state) : nullptr;
    if (!adapter) return false;
    ql::engine::command::Start start;
    start.source = ql::engine::CaptureSource::Ui;
    // send_command returns an error or nothing, so an empty result counts as sent. If the engine
    // is gone the callback does not run and this stays false.
    bool sent = false;
    (void)adapter->with_engine([&](const ql::engine::Engine& e) { sent = !e.send_command(start).has_value(); });
    return sent;
  });
  widget.register_commands(dispatch, pushes);
  if (update_context) updates::register_update_commands(dispatch, std::move(update_context));
  // Has to come after every registration above, or commands registered later would be listed as
  // having no body.
  return dispatch.commands_without_body();
}

std::string missing_bodies_text(const std::vector<std::string_view>& missing) {
  std::string text = "the program has no body for the commands:";
  // Appends a space and then the name to the same string: for "a" and "b" the text ends in
  // "commands: a b".
  for (std::string_view name : missing) (text += ' ') += name;
  return text;
}

// A default-made teardown has no channel and returns true at once, as there is nothing to wait
// for. Otherwise false means no completion signal came by the deadline; the thread is not stopped
// by that.
bool EngineTeardown::wait_until(ql::rt::MonoTime deadline, const ql::rt::Clock& clock) {
  if (!done_.valid()) return true;
  return done_.recv_until(deadline, clock).ok();
}

EngineTeardown begin_engine_teardown(app::App& app) {
  auto state = app.state();
  auto adapter = state ? engine_adapter(*state) : nullptr;
  // Taking the engine out leaves the adapter empty, so later with_engine calls find none and a
  // second teardown returns an empty result.
  std::shared_ptr<ql::engine::Engine> engine = adapter ? adapter->take_engine() : nullptr;
  if (!engine) return {};
  // Room for one message lets the thread report completion without blocking, even if nobody is
  // waiting yet.
  auto [done_tx, done_rx] = ql::rt::bounded<bool>(1);
  try {
    // The thread owns all it uses, the engine and the sender, and touches nothing of the app. That
    // is what allows it to be detached and to run on past a caller whose wait has timed out.
    std::thread([engine = std::move(engine), done_tx = std::move(done_tx)]() mutable {
      // The reset comes before the send, so the signal is given only after this reference to the
      // engine has been released.
      engine.reset();
      (void)done_tx.try_send(true);
    }).detach();
  } catch (const std::system_error&) {
    return {};  // without a thread the engine ends with the process
  }
  return EngineTeardown(std::move(done_rx));
}

}  // namespace quillora::program
