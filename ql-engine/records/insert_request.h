#pragma once
// What the pipeline asks the engine to insert for one finished take: the
// text, the window the take was started in and how long the paste may wait.
// It travels on the engine's insert-requests channel to the insert queue.

#include <cstdint>
#include <string>
#include <utility>

#include "records/channels.h"
#include "records/target_info.h"
#include "runtime/channel.h"

namespace ql::engine {

// The three waits of a paste, in milliseconds.
struct InsertTimings {
  uint16_t settle_ms = 200;            // after the latest receipt, for further reads
  uint16_t receipt_timeout_ms = 8000;  // for receipts after the chord
  uint16_t grace_ms = 350;             // to end early when only others read or the worker quits
  bool operator==(const InsertTimings&) const = default;
};

struct InsertRequest {
  std::string text;  // UTF-8; may be empty
  TargetInfo target;
  InsertTimings timings;
  bool copy_only = false;          // only put the text on the clipboard
  bool clipboard_history = false;  // write without the marker formats
  uint64_t capture_id = 0;         // returned in InsertFinished
  bool operator==(const InsertRequest&) const = default;
};

// insert requests: the program sends, the insert queue receives.
inline std::pair<rt::Sender<InsertRequest>, rt::Receiver<InsertRequest>> make_insert_requests_channel() {
  return rt::bounded<InsertRequest>(kInsertRequestsCapacity);
}

}  // namespace ql::engine
