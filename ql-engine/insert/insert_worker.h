#pragma once
// The insert worker "ql-insert": it owns the clipboard while it pastes, takes
// a snapshot of the user's clipboard, offers the text, sends the paste chord,
// watches who reads the text and puts the old content back. For the
// terminals that paste PRIMARY on Shift+Insert it does the same with PRIMARY
// besides the clipboard. Between jobs it keeps serving what it owns. Other
// threads reach it only through submit.
//
// Engine start brings insertion up as:
//   auto started = start_insert_worker([=] { return open_x11_insert_platform(display, ledger); });
//   if (started.worker) {
//     auto [requests_tx, requests_rx] = make_insert_requests_channel();
//     std::jthread queue = start_insert_queue(events_tx, std::move(requests_rx), started.worker);
//   }
// with the injection ledger the input hook reads (platform/linux/x11_insert_platform.h).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "hook/hook_thread.h"
#include "insert/clipboard_facility.h"
#include "insert/clipboard_snapshot.h"
#include "insert/insert_job.h"
#include "records/engine_records.h"
#include "runtime/channel.h"
#include "runtime/clock.h"

namespace ql::engine::insert {

// Opens the windowing system for the worker; runs on the worker's thread. An
// incomplete platform fails the start.
using PlatformOpener = std::function<InsertPlatform()>;

struct WorkerOptions {
  const rt::Clock* clock = &rt::system_clock();
  SnapshotLimits limits;
  // How long a clipboard manager may take to save what we own when we quit.
  rt::Duration hand_over_wait = std::chrono::seconds(2);
};

// The worker's side of one job at a time, on the worker's thread. Kept apart
// from the thread so tests can drive it on fakes.
class WorkerCore {
 public:
  WorkerCore(InsertPlatform& platform, const hook::HookWake& wake, const std::atomic<bool>& quit,
             const WorkerOptions& options);

  InsertOutcome paste(const PasteJob& job);
  // nullopt when the text is on the clipboard, ClipboardBusy otherwise.
  std::optional<EngineErrorCode> copy(std::string_view text, bool clipboard_history);
  // Serves the clipboard until something happens or the wake is posted.
  void idle();
  // Before the thread ends: content we still own goes to a clipboard manager.
  void finish();

 private:
  // A selection the worker offers text on and puts back: the clipboard, or
  // PRIMARY for the terminals that paste it.
  struct Selection {
    ClipboardFacility* facility = nullptr;     // null: the platform has none
    std::optional<ClipContent> served;  // what we own of it, as far as we know
  };
  struct Tracker;
  // Losses and reads of every selection; reads count only on the tracker's.
  void absorb_events(Tracker* tracker);
  void serve_until(rt::MonoTime deadline);
  SnapshotOutcome snapshot(Selection& selection);
  bool restore(Selection& selection, const ClipboardSnapshot& snapshot);
  bool own(Selection& selection, ClipContent content);
  uint64_t now_us() const;

  InsertPlatform& platform_;
  const hook::HookWake& wake_;
  const std::atomic<bool>& quit_;
  WorkerOptions options_;
  Selection clipboard_;
  Selection primary_;
};

// The handle of a running worker, shared by the engine and the insert queue.
// Dropping the last reference stops the worker and waits for its thread.
class InsertWorker {
 public:
  ~InsertWorker();
  InsertWorker(const InsertWorker&) = delete;
  InsertWorker& operator=(const InsertWorker&) = delete;

  // Queues the job and wakes the worker. False when the worker has ended:
  // the job is dropped, which closes its reply channel.
  bool submit(InsertJob job);

 private:
  friend struct WorkerStarter;
  struct Shared;
  InsertWorker() = default;
  std::shared_ptr<Shared> shared_;
  std::jthread thread_;
};

// The start's answer: the worker, or why there is none.
struct InsertWorkerStart {
  std::shared_ptr<InsertWorker> worker;
  EngineErrorCode error = EngineErrorCode::Internal;  // meaningful without a worker
};

// Starts "ql-insert", which opens its platform and answers ready; waits for
// that answer without a deadline.
InsertWorkerStart start_insert_worker(PlatformOpener open, WorkerOptions options = {});

}  // namespace ql::engine::insert
