#pragma once
// The polish retry worker, thread "ql-polish-retry": polishes stored takes
// again on the user's request, one job at a time in arrival order, stores
// each outcome in its take and tells the main window.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ipc/app_ports.h"
#include "polish/polish_client.h"
#include "polish/polish_stores.h"
#include "runtime/channel.h"
#include "shell/shell.h"

namespace quillora::polish {

inline constexpr const char* kPolishRetryThreadName = "ql-polish-retry";

// One request to polish a stored take again, made by the take command.
struct PolishRetryJob {
  std::string take_id;
  std::string text;  // the take's originalText when it has one, else its text
  PolishRecord polish;  // pending: attempts already raised, mode from the settings
  std::optional<std::string> language;
};

using PolishRetrySender = ql::rt::Sender<PolishRetryJob>;
using PolishRetryReceiver = ql::rt::Receiver<PolishRetryJob>;

// The unbounded queue from the command to the worker.
std::pair<PolishRetrySender, PolishRetryReceiver> make_polish_retry_queue();

// What the worker works with; everything must outlive the worker.
struct PolishRetryContext {
  PolishServices services;
  std::mutex* takes_lock = nullptr;
  store::TakesStore* takes = nullptr;
  store::StoreContext store_ctx;
  shell::Shell* shell = nullptr;
  std::shared_ptr<ipc::StatsSource> stats;
  // Raised around each job; shared with the transcription worker.
  std::shared_ptr<std::atomic<uint64_t>> in_progress;
};

// Runs one job: the dictionary's terms for the text, polish_text, the take
// written, "takes-changed" {updated} and "stats-changed" sent (also when the
// take is gone or the save failed).
void run_polish_retry_job(const PolishRetryContext& ctx, PolishRetryJob job);

// The worker's body: returns once every sender of the queue is gone.
void polish_retry_worker_loop(const PolishRetryContext& ctx, PolishRetryReceiver jobs);

}  // namespace quillora::polish
