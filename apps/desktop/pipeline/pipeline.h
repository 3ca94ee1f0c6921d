#pragma once
// The dictation pipeline: turns the engine's events into stored takes and
// transcription jobs, runs the transcription worker "ql-transcribe", and
// reports every take's progress to the widget and the windows. It works on
// the shared state's runtime record, takes and dictionary; everything else
// it reaches through its ports.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "pipeline/live_registry.h"
#include "pipeline/pipeline_ports.h"
#include "records/engine_event.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace quillora::pipeline {

// One take for the transcription worker.
struct TranscriptionJob {
  std::optional<LiveSession> live;
  // Until when the live stream's outcome is awaited; meaningless without live.
  ql::rt::MonoTime stream_wait_deadline{};
  std::string take_id;
  std::filesystem::path audio_path;
  // The window the take was started in; absent for a take that is never
  // inserted (a retried or recovered take).
  std::optional<ql::engine::TargetInfo> target;
  uint64_t capture_id = 0;
  std::optional<std::string> language;  // none: auto
  uint32_t duration_ms = 0;
  bool alternate = false;  // started by the pushToTalkAlternate binding
  LocalTier tier = LocalTier::Standard;
};

using JobSender = ql::rt::Sender<TranscriptionJob>;
using JobReceiver = ql::rt::Receiver<TranscriptionJob>;

class Pipeline final : public app::EnginePipeline {
 public:
  explicit Pipeline(PipelinePorts ports);

  // Called by the pump thread only, once per event in arrival order.
  void handle_engine_event(app::App& app, ql::engine::EngineEvent event) override;

  // Starts "ql-transcribe" on the job queue; false when the thread could not
  // be started (the queue is then closed and every job is refused).
  bool start_worker(app::App& app);
  // The queue's receiving end, for a worker run by hand (tests); empty after
  // it was taken or the worker started.
  std::optional<JobReceiver> take_job_receiver();
  // False when the worker is gone or the queue was closed; the job is dropped then.
  bool queue_job(TranscriptionJob job);
  // Drops the pipeline's sending end: the worker ends once the queue is
  // empty and every other sender is gone.
  void close_jobs();

  const PipelinePorts& ports() const { return ports_; }
  app::Locked<LiveRegistry>& live() { return live_; }

 private:
  PipelinePorts ports_;
  app::Locked<LiveRegistry> live_;
  app::Locked<std::optional<JobSender>> jobs_;
  app::Locked<std::optional<JobReceiver>> receiver_;
};

// How long a live take's stream outcome is awaited after the take was stored:
// max(3 s, a tenth of the take).
std::chrono::milliseconds stream_wait(uint32_t duration_ms);

}  // namespace quillora::pipeline
