#include "dispatch/dispatcher.h"

#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "records/channels.h"
#include "records/clock.h"

namespace ql::engine::dispatcher {

namespace {

using recorder::RecorderCommand;
using recorder::StartAnswer;
using recorder::StopAnswer;

struct ActiveTake {
  TargetInfo target;
  uint64_t capture_id = 0;
  uint64_t at_us = 0;  // trigger time
  BindingAction trigger = BindingAction::None;
};

// The push-to-talk press that started the current take and is still held.
struct PendingPress {
  uint64_t press_id = 0;
  std::string capture_id;  // decimal text of the take it started
};

BindingAction action_of(hook::BindingKind kind) {
  switch (kind) {
    case hook::BindingKind::push_to_talk_pressed:
    case hook::BindingKind::push_to_talk_released:
      return BindingAction::PushToTalk;
    case hook::BindingKind::alternate_pressed:
    case hook::BindingKind::alternate_released:
      return BindingAction::PushToTalkAlternate;
    case hook::BindingKind::toggle_recording:
      return BindingAction::ToggleRecording;
    case hook::BindingKind::show_widget:
      return BindingAction::ShowWidget;
  }
  return BindingAction::None;
}

class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig&& c)
      : c_(std::move(c)), clock_(*c_.clock), max_ms_(c_.max_recording_ms), next_tick_(clock_.now() + kTick) {
    if (c_.open_foreground) foreground_ = c_.open_foreground();
  }

  void run() {
    while (serve_once()) {
    }
    if (active_) stop_take(now_us(), StopReason::User);
    drain_backlog();
    finish();
  }

 private:
  uint64_t now_us() const { return clock::now_us(clock_); }

  // One wake of the main loop; false on an exit.
  bool serve_once() {
    rt::Select select;
    constexpr size_t kNone = SIZE_MAX;
    const size_t hook_ix = hook_open_ ? select.add(c_.hook_events) : kNone;
    const size_t command_ix = select.add(c_.commands);
    const size_t unclaimed_ix = unclaimed_open_ ? select.add(c_.unclaimed) : kNone;
    const auto ready = select.ready_until(next_tick_, clock_);

    if (ready && *ready == hook_ix) {
      auto r = c_.hook_events.try_recv();
      if (r.status == rt::RecvStatus::Disconnected) hook_open_ = false;  // no hook: commands still count
      if (r.ok()) on_hook_event(std::move(*r.value));
    } else if (ready && *ready == command_ix) {
      auto r = c_.commands.try_recv();
      if (r.status == rt::RecvStatus::Disconnected) return false;
      if (r.ok()) {
        if (std::holds_alternative<command::Shutdown>(*r.value)) return false;
        on_command(std::move(*r.value));
      }
    } else if (ready && *ready == unclaimed_ix) {
      auto r = c_.unclaimed.try_recv();
      if (r.status == rt::RecvStatus::Disconnected) unclaimed_open_ = false;
      if (r.ok()) emit_recovered(std::move(*r.value));
    }

    if (clock_.now() >= next_tick_) on_tick();
    if (active_ && clock::elapsed_us(now_us(), active_->at_us) / 1000 >= max_ms_) {
      stop_take(now_us(), StopReason::MaxDuration);
    }
    drain_backlog();
    return true;
  }

  void on_tick() {
    const auto now = clock_.now();
    while (next_tick_ <= now) next_tick_ += kTick;
    if (stop_pending_) resend_stop(std::nullopt);
  }

  // ---- hook reports

  void on_hook_event(hook::HookEvent&& e) {
    std::visit(
        [&](auto&& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, HookStatus>) {
            emit_lossy(event::HookStatusChanged{std::move(v)});
          } else if constexpr (std::is_same_v<V, hook::BindingEvent>) {
            on_binding(v);
          } else if constexpr (std::is_same_v<V, hook::KeyCapturedEvent>) {
            emit_lossy(event::KeyCaptured(std::move(v)));
          } else if constexpr (std::is_same_v<V, hook::DragMovedEvent>) {
            emit(event::DragMoved(v));
          }
        },
        std::move(e));
  }

  void on_binding(const hook::BindingEvent& b) {
    const uint64_t p = b.press_id;
    const uint64_t t = b.at_us;
    switch (b.kind) {
      case hook::BindingKind::push_to_talk_pressed:
      case hook::BindingKind::alternate_pressed:
        if (p != 0 && p == c_.armed_press->armed.load() && !active_) {
          const BindingAction trigger = b.kind == hook::BindingKind::push_to_talk_pressed
                                            ? BindingAction::PushToTalk
                                            : BindingAction::PushToTalkAlternate;
          if (auto id = start_take(CaptureSource::Hotkey, t, trigger)) {
            pending_press_ = PendingPress{p, std::to_string(*id)};
          } else {
            hook::withdraw_press(*c_.armed_press, p);
          }
        }
        break;
      case hook::BindingKind::push_to_talk_released:
      case hook::BindingKind::alternate_released:
        if (pending_press_ && pending_press_->press_id == p) {
          const std::string started = std::move(pending_press_->capture_id);
          pending_press_.reset();
          if (active_ && std::to_string(active_->capture_id) == started) stop_take(t, StopReason::User);
        }
        break;
      case hook::BindingKind::toggle_recording:
        toggle(CaptureSource::Hotkey, t, BindingAction::ToggleRecording);
        break;
      case hook::BindingKind::show_widget:
        emit(event::ShowWidget{});
        break;
    }
    const bool released =
        b.kind == hook::BindingKind::push_to_talk_released || b.kind == hook::BindingKind::alternate_released;
    emit_lossy(event::BindingActivity{p, t, action_of(b.kind), released, b.swallowed});
  }

  // ---- commands

  void on_command(EngineCommand&& command) {
    const uint64_t now = now_us();
    std::visit(
        [&](auto&& cmd) {
          using C = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<C, command::Start>) {
            if (!active_) {
              start_take(cmd.source, now, BindingAction::None);
            } else if (cmd.source == CaptureSource::Ui) {
              // The page waits for an answer: the running take's start went out
              // before this, so a waiter it did not answer learns at once.
              emit(event::StartDropped{cmd.source});
            }
          } else if constexpr (std::is_same_v<C, command::Stop>) {
            if (active_) stop_take(now, StopReason::User);
          } else if constexpr (std::is_same_v<C, command::Toggle>) {
            toggle(cmd.source, now, BindingAction::None);
          } else if constexpr (std::is_same_v<C, command::ApplySettings>) {
            max_ms_ = cmd.settings.max_recording_ms;
            (void)send_to_recorder(RecorderCommand(recorder::command::ApplySettings{std::move(cmd.settings)}));
          }
        },
        std::move(command));
  }

  rt::SendStatus send_to_recorder(RecorderCommand&& command) {
    return c_.recorder.send_until(std::move(command), clock_.now() + kRecorderSendWait, clock_);
  }

  // ---- takes

  TargetInfo probe() {
    if (!foreground_ && c_.open_foreground) foreground_ = c_.open_foreground();
    if (foreground_) return probe::probe_target(*foreground_, clock_);
    TargetInfo none;
    none.probed_at_us = now_us();
    return none;
  }

  // The capture id of the started take, or none.
  std::optional<uint64_t> start_take(CaptureSource source, uint64_t at, BindingAction trigger) {
    const uint64_t requested_us = now_us();
    TargetInfo target = probe();

    // A Stop the recorder has not taken yet must reach it before any Start.
    if (stop_pending_ && !resend_stop(kRecorderSendWait)) {
      emit(event::CaptureFailed{source, EngineErrorCode::Internal});
      return std::nullopt;
    }
    auto [reply_tx, reply_rx] = rt::bounded<StartAnswer>(kReplyCapacity);
    if (send_to_recorder(RecorderCommand(recorder::command::Start{std::move(reply_tx), at})) != rt::SendStatus::Ok) {
      emit(event::CaptureFailed{source, EngineErrorCode::Internal});
      return std::nullopt;
    }
    auto r = await_answer(reply_rx);
    if (r.ok()) {
      if (auto* reply = std::get_if<StartReply>(&*r.value)) {
        active_ = ActiveTake{target, reply->capture_id, at, trigger};
        const uint64_t started_us = now_us();
        const uint64_t id = reply->capture_id;
        emit(event::RecordingStarted{std::move(*reply), std::move(target), at, requested_us, started_us, source,
                                     trigger});
        return id;
      }
      auto& failure = std::get<recorder::StartFailure>(*r.value);
      emit(event::CaptureFailed{source, failure.code, failure.reason, std::move(failure.detail)});
    } else if (r.status == rt::RecvStatus::Timeout) {
      emit(event::CaptureFailed{source, EngineErrorCode::MicOpenFailed, MicFailure::NoAnswer,
                                "the recorder did not answer in time"});
    } else {
      emit(event::CaptureFailed{source, EngineErrorCode::Internal});
    }
    return std::nullopt;
  }

  void stop_take(uint64_t at, StopReason reason) {
    if (!active_) return;
    ActiveTake take = std::move(*active_);
    active_.reset();

    auto [reply_tx, reply_rx] = rt::bounded<StopAnswer>(kReplyCapacity);
    const rt::SendStatus sent = send_to_recorder(RecorderCommand(recorder::command::Stop{std::move(reply_tx)}));
    if (sent != rt::SendStatus::Ok) {
      emit(event::CaptureFailed{CaptureSource::Hotkey, EngineErrorCode::Internal});
      // The microphone would go on recording behind an idle dispatcher until
      // the recorder's self-stop: try again on the coming ticks.
      if (sent == rt::SendStatus::Timeout) stop_pending_ = true;
      return;
    }
    auto r = await_answer(reply_rx);
    if (r.ok()) {
      if (auto* result = std::get_if<TakeResult>(&*r.value)) {
        emit(event::RecordingStopped{std::move(take.target), std::move(*result), at, reason, take.trigger});
      } else {
        emit(event::CaptureFailed{CaptureSource::Hotkey, std::get<EngineErrorCode>(*r.value)});
      }
      return;
    }
    // A later answer is refused; the recorder then releases the written take
    // on the unclaimed channel.
    emit(event::CaptureFailed{CaptureSource::Hotkey, EngineErrorCode::Internal});
  }

  // Waits for the recorder's answer until 8 s from now. When the wait runs
  // out the reply channel is closed before anything is reported: an answer
  // that came in as the wait ended is taken, any later one is refused, so
  // the recorder knows it was not heard (it gives a started take up and
  // hands a stopped one over on the unclaimed channel).
  template <class T>
  rt::RecvResult<T> await_answer(rt::Receiver<T>& reply) {
    auto r = reply.recv_until(clock_.now() + kRecorderReplyWait, clock_);
    if (r.status != rt::RecvStatus::Timeout) return r;
    if (auto left = reply.close(); !left.empty()) return {rt::RecvStatus::Ok, std::move(left.front())};
    return r;
  }

  // Sends the Stop that could not be sent before, without a reply: its take
  // comes back on the unclaimed channel. wait: none for a non-blocking try.
  // False while the recorder still has no room.
  bool resend_stop(std::optional<rt::Duration> wait) {
    auto [reply_tx, reply_rx] = rt::bounded<StopAnswer>(kReplyCapacity);
    reply_rx.reset();
    RecorderCommand stop(recorder::command::Stop{std::move(reply_tx)});
    const rt::SendStatus sent = wait ? c_.recorder.send_until(std::move(stop), clock_.now() + *wait, clock_)
                                     : c_.recorder.try_send(std::move(stop));
    if (sent == rt::SendStatus::Full || sent == rt::SendStatus::Timeout) return false;
    stop_pending_ = false;  // delivered, or the recorder is gone and nothing records
    return sent == rt::SendStatus::Ok;
  }

  void toggle(CaptureSource source, uint64_t at, BindingAction trigger) {
    if (!active_) {
      start_take(source, at, trigger);
    } else {
      stop_take(at, StopReason::User);
    }
  }

  void emit_recovered(TakeResult&& result) {
    event::RecordingStopped e;
    e.result = std::move(result);
    e.at_us = now_us();
    e.reason = StopReason::User;
    e.trigger = BindingAction::None;
    e.recovered = true;
    emit(std::move(e));
  }

  // ---- emission

  void emit(EngineEvent&& e) {
    if (!backlog_.empty()) {
      if (backlog_.size() < kDispatcherBacklogLimit) backlog_.push_back(std::move(e));
      return;
    }
    // try_send moves the event only when it was sent.
    if (c_.events.try_send(std::move(e)) == rt::SendStatus::Full) backlog_.push_back(std::move(e));
  }

  void emit_lossy(EngineEvent&& e) {
    if (!backlog_.empty()) return;
    (void)c_.events.try_send(std::move(e));
  }

  void drain_backlog() {
    while (!backlog_.empty()) {
      const rt::SendStatus s = c_.events.try_send(std::move(backlog_.front()));
      if (s == rt::SendStatus::Full) return;  // the event stays at the front
      if (s != rt::SendStatus::Ok) {
        backlog_.clear();
        return;
      }
      backlog_.pop_front();
    }
  }

  // ---- end

  // Lets go of the inputs and the recorder, then hands over what the recorder
  // still releases until it has ended (it finishes a running take on its
  // way out).
  void finish() {
    c_.hook_events.reset();
    c_.commands.reset();
    c_.recorder.reset();
    c_.recorder_handle.reset();
    foreground_.reset();
    while (unclaimed_open_) {
      auto r = c_.unclaimed.recv();
      if (!r) break;
      emit_recovered(std::move(*r));
      drain_backlog();
    }
    c_.unclaimed.reset();
  }

  DispatcherConfig c_;
  const rt::Clock& clock_;
  uint32_t max_ms_;
  rt::MonoTime next_tick_;
  std::deque<EngineEvent> backlog_;
  std::optional<ActiveTake> active_;
  std::optional<PendingPress> pending_press_;
  std::unique_ptr<probe::ForegroundSource> foreground_;
  bool hook_open_ = true;
  bool unclaimed_open_ = true;
  bool stop_pending_ = false;
};

}  // namespace

void run(DispatcherConfig config) { Dispatcher(std::move(config)).run(); }

}  // namespace ql::engine::dispatcher
