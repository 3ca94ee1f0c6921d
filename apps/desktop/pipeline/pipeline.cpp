/*
 * Owns the job queue between event handling and the transcription worker. The constructor makes
 * both ends; start_worker moves the receiver into its thread, and queue_job sends through a copy
 * of the stored sender. After close_jobs that sender is gone, so new jobs are refused.
 */
#include "pipeline/pipeline.h"

#include <algorithm>

#include "pipeline/engine_events.h"
#include "pipeline/transcribe_worker.h"

namespace quillora::pipeline {

// A 20 s take gives 2 s, so the 3 s floor applies; 45 s gives 4.5 s.
std::chrono::milliseconds stream_wait(uint32_t duration_ms) {
  return std::max(std::chrono::milliseconds(3000), std::chrono::milliseconds(duration_ms / 10));
}

Pipeline::Pipeline(PipelinePorts ports) : ports_(std::move(ports)) {
  auto [sender, receiver] = ql::rt::unbounded<TranscriptionJob>();
  jobs_.with([&](std::optional<JobSender>& s) { s = std::move(sender); });
  receiver_.with([&](std::optional<JobReceiver>& r) { r = std::move(receiver); });
}

void Pipeline::handle_engine_event(app::App& app, ql::engine::EngineEvent event) {
  pipeline::handle_engine_event(app, *this, std::move(event));
}

std::optional<JobReceiver> Pipeline::take_job_receiver() {
  return receiver_.with([](std::optional<JobReceiver>& r) { return std::exchange(r, std::nullopt); });
}

bool Pipeline::start_worker(app::App& app) {
  std::optional<JobReceiver> receiver = take_job_receiver();
  if (!receiver) return false;
  auto shared = std::make_shared<JobReceiver>(std::move(*receiver));
  // When the thread cannot start, the receiver is dropped with the body and the queue closes.
  return app.spawn("ql-transcribe", [&app, this, shared] { transcribe_worker_loop(app, *this, std::move(*shared)); });
}

bool Pipeline::queue_job(TranscriptionJob job) {
  const std::optional<JobSender> sender = jobs_.copy();
  return sender && sender->send(std::move(job)) == ql::rt::SendStatus::Ok;
}

void Pipeline::close_jobs() {
  // Moved out under the lock, so the sender itself is destroyed only after the lock is released.
  std::optional<JobSender> dropped = jobs_.with([](std::optional<JobSender>& s) { return std::exchange(s, std::nullopt); });
}

}  // namespace quillora::pipeline
