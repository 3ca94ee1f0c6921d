#pragma once
// The recorder, thread "ql-audio": owns the microphone, keeps a pre-roll ring
// of recent audio, turns Start and Stop into takes written by the WAV writer
// and copied to the live-audio tap, ends a take on its own far past the
// maximum length, keeps the device open by the warm policy and reopens a
// failed device with back-off.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "capture/audio_source.h"
#include "recorder/wav_writer.h"
#include "records/audio_records.h"
#include "records/engine_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::recorder {

// A Start that failed: its code and, when the microphone did not open, why.
struct StartFailure {
  EngineErrorCode code = EngineErrorCode::Internal;
  MicFailure reason = MicFailure::None;
  std::string detail;
  StartFailure(EngineErrorCode c, MicFailure r = MicFailure::None, std::string d = {})  // NOLINT: a plain code converts
      : code(c), reason(r), detail(std::move(d)) {}
  bool operator==(const StartFailure&) const = default;
};

using StartAnswer = std::variant<StartReply, StartFailure>;
using StopAnswer = std::variant<TakeResult, EngineErrorCode>;

// Commands to the recorder, in variant order.
namespace command {
struct Start {
  rt::Sender<StartAnswer> reply;  // capacity 1
  uint64_t at_us = 0;             // trigger time
};
struct Stop {
  rt::Sender<StopAnswer> reply;  // capacity 1
};
struct ApplySettings {
  RecorderSettings settings;
};
struct SetTap {
  std::optional<rt::Sender<TapMessage>> tap;
};
struct Shutdown {};
}  // namespace command
using RecorderCommand =
    std::variant<command::Start, command::Stop, command::ApplySettings, command::SetTap, command::Shutdown>;

// Shared with the program: the input level and two flags, read without locks.
struct RecorderStatus {
  std::shared_ptr<InputLevel> level = std::make_shared<InputLevel>();
  std::atomic<bool> recording{false};
  std::atomic<bool> source_open{false};
};

struct RecorderDurations {
  std::chrono::microseconds first_block_wait{2'000'000};
  std::chrono::microseconds stop_drain{80'000};
  std::chrono::microseconds gap_limit{1'500'000};
  std::chrono::microseconds first_block_limit{5'000'000};
  std::chrono::microseconds housekeeping{50'000};
  std::chrono::microseconds self_stop_margin{2'000'000};
};

inline constexpr uint16_t kMaxPreRollMs = 2000;
inline constexpr auto kExitWait = std::chrono::seconds(5);
inline constexpr auto kMinBackoff = std::chrono::seconds(1);
inline constexpr auto kMaxBackoff = std::chrono::seconds(30);

struct RecorderConfig {
  rt::Receiver<RecorderCommand> commands;
  std::filesystem::path takes_folder;
  RecorderSettings settings;
  capture::SourceOpener opener;
  wav::WriterOptions wav;  // flush_file and the writer's clock and file operations
  RecorderDurations durations;
  std::shared_ptr<RecorderStatus> status = std::make_shared<RecorderStatus>();
  const rt::Clock* clock = &rt::system_clock();
  // Results of written takes that no Stop answer carried (a reply nobody
  // waited for, a take finished by the shutdown, a self-stopped take dropped
  // by the next Start). The program adopts them so that no take file is left
  // without a record. Dropped when not connected.
  rt::Sender<TakeResult> unclaimed;
};

// The thread body; returns when the recorder ends.
void run(RecorderConfig config);

// The recorder handle: its commands sender, status and thread. Dropping it
// sends Shutdown (waiting at most 1 s for room) and joins "ql-audio".
class RecorderHandle {
 public:
  // Starts "ql-audio" with a commands channel of capacity 32. Without a
  // thread the handle still exists and its commands fail.
  static std::unique_ptr<RecorderHandle> start(RecorderConfig config);
  ~RecorderHandle();

  const rt::Sender<RecorderCommand>& commands() const { return commands_; }
  const std::shared_ptr<RecorderStatus>& status() const { return status_; }
  bool has_thread() const { return thread_.joinable(); }

  // recorder::set_audio_tap: sends SetTap, waiting at most 1 s for room; an
  // undeliverable tap is dropped.
  void set_audio_tap(std::optional<rt::Sender<TapMessage>> tap) const;

 private:
  RecorderHandle() = default;
  rt::Sender<RecorderCommand> commands_;
  std::shared_ptr<RecorderStatus> status_;
  const rt::Clock* clock_ = &rt::system_clock();
  std::jthread thread_;
};

}  // namespace ql::engine::recorder
