#pragma once
// What the pipeline asks of the insert worker and the jobs that carry it to
// the worker's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "records/engine_records.h"
#include "records/insert_outcome.h"
#include "records/insert_request.h"
#include "records/target_info.h"
#include "runtime/channel.h"

namespace ql::engine::insert {

// The request record is the engine's one (records/insert_request.h).
using ql::engine::InsertRequest;
using ql::engine::InsertTimings;

// Set by the insert queue once it has reported an outcome of its own for the
// job; the worker drops a cancelled job instead of running it late.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct PasteJob {
  rt::Sender<InsertOutcome> reply;  // one slot
  std::string text;
  TargetInfo target;
  InsertTimings timings;
  bool copy_only = false;
  bool clipboard_history = false;
};

// Answered with nullopt on success, ClipboardBusy otherwise.
struct CopyJob {
  rt::Sender<std::optional<EngineErrorCode>> reply;  // one slot
  std::string text;
  bool clipboard_history = false;
};

struct InsertJob {
  std::variant<PasteJob, CopyJob> work;
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
};

// A paste job for a request; the request's capture id stays with the caller.
PasteJob paste_job_for(const InsertRequest& request, rt::Sender<InsertOutcome> reply);

}  // namespace ql::engine::insert
