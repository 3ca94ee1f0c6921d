#pragma once
// The parts the dictation pipeline calls that live elsewhere, each a narrow
// interface: the local tier bookkeeping, file transcription, polishing, the
// engine's insert queue and the events to the windows. Start-up plugs in the
// real ones; tests use fakes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hook/key_state_source.h"
#include "ipc/event_records.h"
#include "local/sidecar_client.h"
#include "records/engine_records.h"
#include "records/insert_request.h"
#include "records/target_info.h"
#include "runtime/channel.h"
#include "store/takes_store.h"

namespace quillora::pipeline {

using local::LocalError;
using local::LocalTier;

// How many transcriptions use each local tier, which tiers are broken, and
// which tier a take is actually transcribed with.
class LocalTierBook {
 public:
  virtual ~LocalTierBook() = default;
  // None when the requested tier's files are not all installed; the requested
  // tier when it accepts the language; else the first installed of
  // local-standard, local-lite, local-pro, local-live that accepts it.
  virtual std::optional<LocalTier> resolve_usable_tier(LocalTier requested,
                                                       const std::optional<std::string>& language) = 0;
  // False, and nothing counted, while the tier is being deleted.
  virtual bool tier_use_begin(LocalTier tier) = 0;
  virtual void tier_use_end(LocalTier tier) = 0;  // stops at 0
  // Acts only on local_model_invalid.
  virtual void mark_tier_broken(LocalTier tier, LocalError error) = 0;
};

// One file transcription by the recognition service; blocking.
class FileTranscriber {
 public:
  virtual ~FileTranscriber() = default;
  virtual sidecar::LocalResult<sidecar::TranscribeOutcome> transcribe_file(
      const sidecar::TranscribeFileRequest& request) = 0;
};

// The file transcription of the desktop's service client.
class SidecarTranscriber final : public FileTranscriber {
 public:
  explicit SidecarTranscriber(std::shared_ptr<sidecar::SidecarClient> client) : client_(std::move(client)) {}
  sidecar::LocalResult<sidecar::TranscribeOutcome> transcribe_file(
      const sidecar::TranscribeFileRequest& request) override {
    return sidecar::transcribe_file(*client_, request);
  }

 private:
  std::shared_ptr<sidecar::SidecarClient> client_;
};

// What the polishing call gets and gives back.
struct PolishRequest {
  std::string text;
  std::vector<std::string> applied_terms;  // terms the dictionary put in
  std::optional<std::string> language;     // the take's language; none = auto
  std::optional<std::string> detected_language;
  uint32_t words = 0;
};

struct PolishOutcome {
  std::string text;  // the polished text, or the input text when skipped
  uint32_t words = 0;
  store::PolishRecord record;
};

// Never fails: every problem is a skipped outcome with the input text.
class Polisher {
 public:
  virtual ~Polisher() = default;
  virtual PolishOutcome polish_text(const PolishRequest& request, store::PolishRecord pending) = 0;
};

// One finished take's text for the insert queue: the engine's record.
using ql::engine::InsertRequest;
using ql::engine::InsertTimings;

// The engine's insert queue as the pipeline offers to it, never waiting.
class InsertQueue {
 public:
  virtual ~InsertQueue() = default;
  // None when queued; unsupported without an insert worker; busy when the
  // queue is full or closed.
  virtual std::optional<ql::engine::EngineErrorCode> offer(InsertRequest request) = 0;
};

// The engine's insert-requests channel (capacity 16); absent when the engine
// started without an insert worker.
class ChannelInsertQueue final : public InsertQueue {
 public:
  explicit ChannelInsertQueue(std::optional<ql::rt::Sender<InsertRequest>> sender) : sender_(std::move(sender)) {}
  std::optional<ql::engine::EngineErrorCode> offer(InsertRequest request) override {
    if (!sender_) return ql::engine::EngineErrorCode::Unsupported;
    if (sender_->try_send(std::move(request)) != ql::rt::SendStatus::Ok) return ql::engine::EngineErrorCode::Busy;
    return std::nullopt;
  }

 private:
  std::optional<ql::rt::Sender<InsertRequest>> sender_;
};

// The events the pipeline sends to the windows.
class PipelineEvents {
 public:
  virtual ~PipelineEvents() = default;
  virtual void status_changed() = 0;
  virtual void bindings_changed() = 0;
  virtual void stats_changed() = 0;
  virtual void takes_changed(ipc::TakesChangedReason reason) = 0;
  virtual void engines_changed() = 0;
  // Ends the running binding capture with the input, or cancelled without one.
  virtual void binding_captured(std::optional<std::string> input) = 0;
  virtual void live_text(ipc::LiveText text) = 0;
};

// Everything the pipeline reaches outside the shared state. tiers,
// transcriber and events are required; the others may be absent (no
// polishing client, no insert worker, no key state: nothing counts as held).
struct PipelinePorts {
  std::shared_ptr<LocalTierBook> tiers;
  std::shared_ptr<FileTranscriber> transcriber;
  std::shared_ptr<Polisher> polisher;
  std::shared_ptr<InsertQueue> insert;
  std::shared_ptr<PipelineEvents> events;
  std::shared_ptr<const ql::engine::hook::KeyStateSource> keys;
};

}  // namespace quillora::pipeline
