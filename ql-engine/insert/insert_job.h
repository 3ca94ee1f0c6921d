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
#include "records/target_info.h"
#include "runtime/channel.h"

namespace ql::engine::insert {

// The waits of one paste, in milliseconds. The pipeline sends 200, 8000, 350.
struct InsertTimings {
  uint16_t settle_ms = 200;           // after the latest receipt, wait this long for further reads
  uint16_t receipt_timeout_ms = 8000; // longest wait for receipts after the chord (500 at most after a failed chord)
  uint16_t grace_ms = 350;            // after the chord, how long a worker told to quit still waits
  bool operator==(const InsertTimings&) const = default;
};

// One finished take's text and where it goes.
struct InsertRequest {
  std::string text;  // UTF-8; may be empty
  TargetInfo target;
  InsertTimings timings;
  bool copy_only = false;          // only put the text on the clipboard
  bool clipboard_history = false;  // write without the history-exclusion marker
  uint64_t capture_id = 0;         // returned with the outcome
};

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
