#include "engine/engine.h"

#include <system_error>
#include <utility>

#include "dispatch/dispatcher.h"
#include "records/channels.h"
#include "runtime/thread_name.h"

namespace ql::engine {

// ---- hook handle

HookHandle::HookHandle(rt::Sender<hook::HookCommand> commands, std::shared_ptr<const hook::HookWake> wake,
                       std::shared_ptr<hook::HookHealth> health, std::jthread thread, uint32_t thread_id)
    : commands_(std::move(commands)),
      wake_(std::move(wake)),
      health_(std::move(health)),
      thread_(std::move(thread)),
      thread_id_(thread_id) {}

HookHandle::~HookHandle() {
  send(hook::command::Stop{});
  commands_.reset();
  if (thread_.joinable()) thread_.join();
}

void HookHandle::send(hook::HookCommand command) const { hook::send_command(commands_, *wake_, std::move(command)); }

// ---- engine calls

Engine::~Engine() {
  commands_.reset();
  insert_requests_.reset();
  hook_ = EngineErrorCode::HookUnavailable;  // a hook handle stops and joins its thread
  recorder_.reset();
  inserter_.reset();
  if (dispatcher_thread_.joinable()) dispatcher_thread_.join();
  // The queue ends once its requests are gone (a job in flight waits at most
  // kInsertWait) and, as the worker's last holder, stops the worker: joining
  // it means the worker has handed what it owns to the clipboard manager
  // before the release returns, and the program's exit cannot cut that short.
  if (insert_queue_thread_.joinable()) insert_queue_thread_.join();
  events_.reset();
}

std::optional<EngineErrorCode> Engine::send_command(EngineCommand command) const {
  if (commands_.try_send(std::move(command)) != rt::SendStatus::Ok) return EngineErrorCode::Busy;
  return std::nullopt;
}

std::optional<EngineErrorCode> Engine::request_stop() const { return send_command(command::Stop{}); }

std::optional<EngineErrorCode> Engine::request_toggle(CaptureSource source) const {
  return send_command(command::Toggle{source});
}

void Engine::send_hook_command(const HookConfig& config) const {
  if (const HookHandle* h = hook()) h->send(hook::command::SetBindings{config});
}

const HookHandle* Engine::hook() const {
  const auto* h = std::get_if<std::unique_ptr<HookHandle>>(&hook_);
  return h ? h->get() : nullptr;
}

std::optional<EngineErrorCode> Engine::hook_error() const {
  if (const auto* code = std::get_if<EngineErrorCode>(&hook_)) return *code;
  return std::nullopt;
}

const rt::Sender<InsertRequest>* Engine::insert_requests() const {
  return insert_requests_ ? &*insert_requests_ : nullptr;
}

// ---- start

namespace {

template <class F>
std::jthread try_spawn(std::string name, F&& body) {
  try {
    return rt::spawn_named(std::move(name), std::forward<F>(body));
  } catch (const std::system_error&) {
    return {};
  }
}

// Starts "ql-hook" and waits at most 5 s for its ready answer.
std::variant<std::unique_ptr<HookHandle>, EngineErrorCode> start_hook(
    const HookConfig& config, rt::Sender<hook::HookEvent> events, std::shared_ptr<hook::ArmedPress> armed_press,
    const EnginePlatform& platform) {
  const rt::Clock& clock = *platform.clock;
  auto [commands_tx, commands_rx] = hook::make_hook_commands_channel();
  auto [ready_tx, ready_rx] = hook::make_hook_ready_channel();
  auto health = std::make_shared<hook::HookHealth>();
  auto wake = std::make_shared<const hook::HookWake>();

  std::unique_ptr<hook::HookBackend> backend;
  if (platform.hook_backend) backend = platform.hook_backend();
  if (!backend) return EngineErrorCode::HookUnavailable;

  hook::HookThreadArgs args;
  args.events = std::move(events);
  args.ready = std::move(ready_tx);
  args.commands = std::move(commands_rx);
  args.wake = wake;
  args.config = config;
  args.armed_press = std::move(armed_press);
  args.health = health;
  args.backend = std::move(backend);
  args.clock = &clock;
  std::jthread thread = try_spawn("ql-hook", [a = std::move(args)]() mutable { hook::run(std::move(a)); });
  if (!thread.joinable()) return EngineErrorCode::HookUnavailable;

  auto r = ready_rx.recv_until(clock.now() + kHookReadyWait, clock);
  if (r.ok()) {
    if (const auto* id = std::get_if<uint32_t>(&*r.value)) {
      return std::make_unique<HookHandle>(std::move(commands_tx), std::move(wake), std::move(health),
                                          std::move(thread), *id);
    }
    // The hook said why it cannot work and ends by itself.
    commands_tx.reset();
    ready_rx.reset();
    thread.join();
    return std::get<EngineErrorCode>(*r.value);
  }
  // Too late, or gone without an answer: the hook thread finds its answer
  // undeliverable, or its commands closed, and ends on its own.
  commands_tx.reset();
  ready_rx.reset();
  thread.detach();
  return EngineErrorCode::HookUnavailable;
}

// Starts "ql-insert" and waits at most 5 s for its ready answer.
std::shared_ptr<InserterHandle> start_inserter(const EnginePlatform& platform) {
  if (!platform.inserter) return nullptr;
  const rt::Clock& clock = *platform.clock;
  auto [ready_tx, ready_rx] = make_insert_ready_channel();
  std::jthread thread;
  try {
    thread = platform.inserter->start(std::move(ready_tx));
  } catch (const std::system_error&) {
    return nullptr;
  }
  if (!thread.joinable()) return nullptr;

  auto r = ready_rx.recv_until(clock.now() + kInsertReadyWait, clock);
  ready_rx.reset();  // a late answer now fails and the worker ends
  if (r.ok()) {
    if (auto* worker = std::get_if<std::shared_ptr<Inserter>>(&*r.value); worker && *worker) {
      return std::make_shared<InserterHandle>(std::move(*worker), std::move(thread));
    }
    if (std::holds_alternative<EngineErrorCode>(*r.value)) {
      thread.join();
      return nullptr;
    }
  } else if (r.status == rt::RecvStatus::Disconnected) {
    thread.join();  // it ended without an answer
    return nullptr;
  }
  thread.detach();
  return nullptr;
}

}  // namespace

std::unique_ptr<Engine> start(EngineConfig config, EnginePlatform platform) {
  std::unique_ptr<Engine> engine(new Engine());
  const rt::Clock& clock = *platform.clock;

  // 1. Channels.
  auto [events_tx, events_rx] = make_events_channel();
  auto [hook_events_tx, hook_events_rx] = hook::make_hook_events_channel();
  auto [commands_tx, commands_rx] = rt::bounded<EngineCommand>(kCommandsCapacity);
  engine->events_ = std::move(events_rx);
  engine->commands_ = std::move(commands_tx);

  // 2. The press shared by the hook and the dispatcher.
  auto armed_press = std::make_shared<hook::ArmedPress>();

  // 3. Hook.
  engine->hook_ = start_hook(config.hook, std::move(hook_events_tx), armed_press, platform);

  // 4. Recorder. Takes that no Stop answer carries come back to the
  // dispatcher on the unclaimed channel.
  auto [unclaimed_tx, unclaimed_rx] = rt::unbounded<TakeResult>();
  recorder::RecorderConfig rc;
  rc.takes_folder = config.takes_folder;
  rc.settings = config.recorder;
  rc.opener = std::move(platform.opener);
  rc.wav = platform.wav;
  rc.wav.clock = &clock;
  rc.clock = &clock;
  rc.unclaimed = std::move(unclaimed_tx);
  engine->recorder_ = recorder::RecorderHandle::start(std::move(rc));

  // 5. Insert worker.
  engine->inserter_ = start_inserter(platform);

  // 6. Ready.
  (void)events_tx.send(EngineEvent(event::Ready{engine->hook() != nullptr, engine->inserter_ != nullptr}));

  // 7. Dispatcher.
  dispatcher::DispatcherConfig dc;
  dc.events = events_tx;
  dc.armed_press = armed_press;
  dc.recorder = engine->recorder_->commands();
  dc.recorder_handle = engine->recorder_;
  dc.max_recording_ms = config.recorder.max_recording_ms;
  dc.hook_events = std::move(hook_events_rx);
  dc.commands = std::move(commands_rx);
  dc.unclaimed = std::move(unclaimed_rx);
  dc.open_foreground = std::move(platform.foreground);
  dc.clock = &clock;
  engine->dispatcher_thread_ =
      try_spawn("ql-dispatch", [d = std::move(dc)]() mutable { dispatcher::run(std::move(d)); });

  // 8. Insert queue, only beside an insert worker.
  if (engine->inserter_) {
    auto [requests_tx, requests_rx] = make_insert_requests_channel();
    engine->insert_queue_thread_ =
        try_spawn("ql-insert-queue", [events = events_tx, requests = std::move(requests_rx),
                                      worker = engine->inserter_]() mutable {
          worker->inserter().run_queue(std::move(events), std::move(requests));
          worker.reset();  // the last holder stops the worker
        });
    if (engine->insert_queue_thread_.joinable()) engine->insert_requests_ = std::move(requests_tx);
  }
  return engine;
}

}  // namespace ql::engine
