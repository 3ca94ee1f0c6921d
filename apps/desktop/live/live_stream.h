#pragma once
// Live streaming of a take: the manager thread "ql-live" follows the
// recorder's live-audio tap and, for a take on a tier that can stream
// (local-english, local-live), starts one "ql-live-stream" thread that
// streams the take's audio to ql-local, shows the partial text and hands the
// pipeline one LiveOutcome through the take's LiveSession.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ipc/event_records.h"
#include "live/live_registry.h"
#include "local/lifecycle/lifecycle.h"
#include "local/local_engines.h"
#include "log/structured_log.h"
#include "records/audio_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "shell/shell.h"

namespace quillora::live {

inline constexpr size_t kMaxAudioPiece = 16000;  // samples per audio request

// The widget's live text; each step is posted to the event-loop thread.
class LiveWidget {
 public:
  virtual ~LiveWidget() = default;
  virtual void live_begin(uint64_t capture_id) = 0;
  virtual void live_update(uint64_t capture_id, const std::string& committed, const std::string& tentative) = 0;
  virtual void live_end(uint64_t capture_id) = 0;
};

// Hands each step to the event-loop thread, where target runs it; a step
// that cannot be posted (the loop has ended) is dropped.
class PostedLiveWidget final : public LiveWidget {
 public:
  PostedLiveWidget(shell::Shell& shell, std::shared_ptr<LiveWidget> target)
      : shell_(shell), target_(std::move(target)) {}
  void live_begin(uint64_t capture_id) override;
  void live_update(uint64_t capture_id, const std::string& committed, const std::string& tentative) override;
  void live_end(uint64_t capture_id) override;

 private:
  shell::Shell& shell_;
  std::shared_ptr<LiveWidget> target_;
};

struct LiveContext {
  std::shared_ptr<local::LocalEngines> engines;  // with the client
  std::shared_ptr<LiveRegistry> registry;
  std::function<local::lifecycle::VoiceModelChoice()> read_voice;  // under the settings lock
  std::shared_ptr<LiveWidget> widget;
  std::function<void(ipc::LiveText)> emit_live_text;  // "live-text" to "main"
  log::LogSender log;
  const ql::rt::Clock* clock = &ql::rt::system_clock();
};

// A version 7 UUID (RFC 9562), lower-case and hyphenated: the 48-bit Unix
// milliseconds, then random bits; from given bytes, and from getrandom(2).
std::string uuid_v7_from(int64_t unix_ms, std::span<const unsigned char, 10> random);
std::optional<std::string> random_uuid_v7(const ql::rt::Clock& clock);

// The arguments of one stream thread.
struct StreamJob {
  ql::rt::Sender<LiveOutcome> outcome;
  ql::rt::Receiver<StreamAudio> audio;
  ql::rt::Receiver<LiveCancel> cancel;
  std::string take_id;
  uint64_t capture_id = 0;
  std::optional<std::string> language;
  LocalTier tier = LocalTier::English;
};

// Body of one "ql-live-stream" thread: exactly one outcome, one log line,
// and the service stream always cleaned up.
void stream_body(const LiveContext& ctx, StreamJob job);

// Body of "ql-live": returns when the tap closes (every route is then closed,
// so each stream that still waits for audio ends as abandoned).
void manager_body(const LiveContext& ctx, ql::rt::Receiver<ql::engine::TapMessage> tap);

}  // namespace quillora::live
