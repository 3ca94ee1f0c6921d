#pragma once
// The take commands of the main window: takes_list pages through the stored
// takes with an optional search, takes_delete removes takes with their WAV
// files, takes_copy puts a take's text on the clipboard through the engine's
// insert worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "ipc/argument_values.h"
#include "ipc/command_dispatch.h"
#include "pipeline/pipeline_ports.h"
#include "records/engine_records.h"
#include "runtime/channel.h"

namespace quillora::commands {

// A copy job's answer: none on success, else the worker's code.
using CopyAnswer = std::optional<ql::engine::EngineErrorCode>;

// Copy jobs of the engine's insert worker.
class CopyWorker {
 public:
  virtual ~CopyWorker() = default;
  // Hands the job over; false when it could not be submitted. The worker
  // answers once on reply (capacity 1), or drops it unanswered.
  virtual bool submit_copy(std::string text, bool clipboard_history, ql::rt::Sender<CopyAnswer> reply) = 0;
};

inline constexpr std::chrono::seconds kCopyAnswerWait{60};
inline constexpr uint32_t kDefaultTakesLimit = 50;
inline constexpr size_t kMaxTakesQuery = 512;
inline constexpr size_t kMaxDeleteIds = 1000;

// The position after a take in the list: URL-safe Base64 without padding of
// createdAt, a line feed and the id.
std::string encode_take_cursor(std::string_view created_at, std::string_view id);
// createdAt and id; none for anything not made by encode_take_cursor's rules
// (padding and characters outside the URL-safe alphabet included).
std::optional<std::pair<std::string, std::string>> decode_take_cursor(std::string_view cursor);

// {"items": [...], "nextCursor": text or null, "total": n}.
ipc::Answer takes_list(app::AppState& state, const std::optional<std::string>& query,
                       const std::optional<std::string>& cursor, std::optional<uint32_t> limit);

// {"deleted": n, "skippedActive": n}. takes.json is saved before any WAV
// file is removed; a file that cannot be removed after the save is logged
// and left.
ipc::Answer takes_delete(app::App& app, pipeline::PipelineEvents& events, const std::vector<std::string>& ids);

// The text to copy for a take and variant, or not_found "no text for this take".
store::IpcResult<std::string> take_copy_text(app::AppState& state, std::string_view id, ipc::TakeVariant variant);
// Submits the copy job and waits at most 60 s on the app's clock for its answer: null.
ipc::Answer copy_to_clipboard(app::App& app, CopyWorker* worker, std::string text, bool clipboard_history);

struct TakeCommandPorts {
  std::shared_ptr<pipeline::PipelineEvents> events;
  std::shared_ptr<CopyWorker> copy;  // absent when the engine runs without an insert worker
};

// Gives the three commands their bodies.
void register_take_commands(ipc::CommandDispatch& dispatch, app::App& app, TakeCommandPorts ports);

}  // namespace quillora::commands
