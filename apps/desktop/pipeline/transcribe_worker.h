#pragma once
// The transcription worker, thread "ql-transcribe": turns each queued take
// into text (the live stream's final text or a file transcription), applies
// the dictionary, stores the result, has it polished when wanted and offers
// it to the insert queue. Jobs run one after another in queue order.

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/pipeline.h"

namespace quillora::pipeline {

// A take's errorCode for a failed transcription: engine_unavailable,
// model_not_installed, timeout or interrupted.
std::string_view local_error_take_code(LocalError error);
// The widget text of a failed take: "Transcription took too long", "No speech
// detected", "Model not installed" or "Transcription failed".
std::string_view failed_take_widget_text(std::string_view error_code);

// Runs one job to its end; every outcome goes to the take, the log and the events.
void transcribe_take(app::App& app, Pipeline& pipeline, TranscriptionJob job);

// Takes jobs until every sender is gone.
void transcribe_worker_loop(app::App& app, Pipeline& pipeline, JobReceiver jobs);

}  // namespace quillora::pipeline
