#pragma once
// Engine start and the Engine handle. engine::start brings the whole engine
// up from one EngineConfig: it makes the channels, starts "ql-hook",
// "ql-audio", "ql-insert", "ql-dispatch" and "ql-insert-queue" in that order,
// sends Ready, and hands back the Engine through which the program reaches
// it. The start never fails as a whole: a part that cannot come up is absent
// in the Engine, and Ready says which.
//
// Releasing the Engine tears it down in its field order: the commands sender
// (the dispatcher stops a recording take and ends), the insert-requests
// sender (the queue ends), the hook (Stop, join), the recorder handle (its
// last holder shuts "ql-audio" down and joins it), the insert worker handle,
// the thread handles (the dispatcher is joined, so the take is written when
// the release returns; the queue is left to end), the events receiver.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "capture/audio_source.h"
#include "engine/insert_starter.h"
#include "hook/armed_press.h"
#include "hook/hook_thread.h"
#include "probe/foreground.h"
#include "recorder/recorder.h"
#include "recorder/wav_writer.h"
#include "records/audio_records.h"
#include "records/engine_event.h"
#include "records/engine_records.h"
#include "records/hook_records.h"
#include "records/insert_request.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine {

// The platform pieces the engine is built on. make_linux_platform() gives the
// real ones; tests give fakes.
struct EnginePlatform {
  // Makes the hook thread's backend. Empty: the hook is unavailable.
  std::function<std::unique_ptr<hook::HookBackend>()> hook_backend;
  // Opens the foreground source; called on "ql-dispatch". Empty or null: no window.
  std::function<std::unique_ptr<probe::ForegroundSource>()> foreground;
  // Opens the microphone; called on "ql-audio".
  capture::SourceOpener opener;
  // How the WAV writer flushes and writes take files.
  wav::WriterOptions wav;
  // Starts the insert worker. Null: the engine runs without one.
  std::shared_ptr<InsertStarter> inserter;
  // Every time-out and every engine-clock stamp is read from here.
  const rt::Clock* clock = &rt::system_clock();
};

// The hook thread as the engine holds it: its command sender and wake, the
// shared health and the thread. Releasing it sends Stop and joins the thread.
class HookHandle {
 public:
  HookHandle(rt::Sender<hook::HookCommand> commands, std::shared_ptr<const hook::HookWake> wake,
             std::shared_ptr<hook::HookHealth> health, std::jthread thread, uint32_t thread_id);
  ~HookHandle();
  HookHandle(const HookHandle&) = delete;
  HookHandle& operator=(const HookHandle&) = delete;

  // Sends a command and wakes the hook thread; dropped once the thread ended.
  void send(hook::HookCommand command) const;
  HookStatus status() const { return hook::status_snapshot(*health_); }
  const hook::HookHealth& health() const { return *health_; }
  uint32_t thread_id() const { return thread_id_; }

 private:
  rt::Sender<hook::HookCommand> commands_;
  std::shared_ptr<const hook::HookWake> wake_;
  std::shared_ptr<hook::HookHealth> health_;
  std::jthread thread_;
  uint32_t thread_id_ = 0;
};

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // engine::request_stop: Stop, without waiting; busy when the commands
  // channel is full or the dispatcher has ended. None on success.
  std::optional<EngineErrorCode> request_stop() const;
  // engine::request_toggle: Toggle{source}, the same way.
  std::optional<EngineErrorCode> request_toggle(CaptureSource source) const;
  // Any command (Start, ApplySettings), the same way.
  std::optional<EngineErrorCode> send_command(EngineCommand command) const;

  // engine::send_hook_command: SetBindings{config} to the hook thread;
  // discarded when the engine has no hook.
  void send_hook_command(const HookConfig& config) const;
  // The hook, or null with hook_error() saying why there is none.
  const HookHandle* hook() const;
  std::optional<EngineErrorCode> hook_error() const;

  const recorder::RecorderHandle& recorder() const { return *recorder_; }
  // recorder::set_audio_tap: SetTap straight to the recorder, waiting at
  // most 1 s for room; an undeliverable tap is dropped.
  void set_audio_tap(std::optional<rt::Sender<TapMessage>> tap) const { recorder_->set_audio_tap(std::move(tap)); }

  // The insert-requests sender (capacity 16); null without an insert worker.
  const rt::Sender<InsertRequest>* insert_requests() const;
  // The shared insert worker; null without one.
  const std::shared_ptr<InserterHandle>& inserter() const { return inserter_; }

  bool has_dispatcher() const { return dispatcher_thread_.joinable(); }
  bool has_insert_queue() const { return insert_queue_thread_.joinable(); }

  // The events receiver; the program's pump takes a copy.
  const EventsReceiver& events() const { return events_; }

 private:
  friend std::unique_ptr<Engine> start(EngineConfig config, EnginePlatform platform);
  Engine() = default;

  // Fields in teardown order.
  rt::Sender<EngineCommand> commands_;
  std::optional<rt::Sender<InsertRequest>> insert_requests_;
  std::variant<std::unique_ptr<HookHandle>, EngineErrorCode> hook_ = EngineErrorCode::HookUnavailable;
  std::shared_ptr<recorder::RecorderHandle> recorder_;
  std::shared_ptr<InserterHandle> inserter_;
  std::jthread dispatcher_thread_;
  std::jthread insert_queue_thread_;
  EventsReceiver events_;
};

// engine::start. Blocks the caller for at most 5 s for the hook and 5 s for
// the insert worker.
std::unique_ptr<Engine> start(EngineConfig config, EnginePlatform platform);

// How long engine start waits for the insert worker's ready answer.
inline constexpr std::chrono::seconds kInsertReadyWait{5};

}  // namespace ql::engine
