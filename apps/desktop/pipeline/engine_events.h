#pragma once
// Engine event handling: the runtime record, stored takes and transcription
// jobs from the engine's events (see Pipeline::handle_engine_event).

#include "pipeline/pipeline.h"
#include "records/insert_outcome.h"
#include "store/takes_store.h"

namespace quillora::pipeline {

// bindings-changed caused by binding activity: at most one per this interval.
inline constexpr std::chrono::milliseconds kBindingsThrottle{500};

void handle_engine_event(app::App& app, Pipeline& pipeline, ql::engine::EngineEvent event);

// The take's delivery for an insert outcome. uncertain counts as pasted,
// except without any receipt: then nobody read the text, and it is copied
// when it was left on the clipboard, else not inserted.
store::Delivery delivery_for_outcome(const ql::engine::InsertOutcome& outcome);

}  // namespace quillora::pipeline
