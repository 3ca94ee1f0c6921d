#pragma once
// ql-local's main thread: reads request lines from standard input, answers
// hello, health, ping and shutdown itself, and posts the rest to the worker.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "binding/engine_binding.h"
#include "service/event_writer.h"
#include "service/service_state.h"
#include "service/worker_message.h"

namespace ql::local {

// Splits the input into lines of at most kMaxRequestLineBytes; over-long
// lines are skipped to their line feed and reported once.
class LineAssembler {
 public:
  using LineFn = std::function<void(std::string_view line)>;
  using OverlongFn = std::function<void()>;
  LineAssembler(LineFn on_line, OverlongFn on_overlong) : on_line_(std::move(on_line)), on_overlong_(std::move(on_overlong)) {}
  void feed(std::string_view bytes);
  // End of input: a line being assembled is handled, a skipped one reported.
  void finish();

 private:
  LineFn on_line_;
  OverlongFn on_overlong_;
  std::string line_;
  bool skipping_ = false;
  bool has_partial_ = false;
};

// What the main thread needs besides the shared records.
struct MainLoopHooks {
  // Starts watching the parent process; false when it cannot be opened.
  std::function<bool(uint32_t pid)> watch_parent;
  // Working set in whole MiB.
  std::function<uint64_t()> rss_mb;
};

class RequestHandler {
 public:
  RequestHandler(EventWriter& writer, ServiceState& state, WorkerSender worker, MainLoopHooks hooks)
      : writer_(writer), state_(state), worker_(std::move(worker)), hooks_(std::move(hooks)) {}
  // Handles one complete line; false when the service should stop (shutdown).
  bool handle_line(std::string_view line);
  void protocol_error();
  // The answer to a line whose handling ran out of memory.
  void out_of_memory();
  // Releases the worker's queue (the worker then drains and ends).
  void close_queue() { worker_.reset(); }

 private:
  void post(WorkerMessage m) { worker_.try_send(std::move(m)); }
  EventWriter& writer_;
  ServiceState& state_;
  WorkerSender worker_;
  MainLoopHooks hooks_;
};

// Reads fd until end of input, a read failure or shutdown.
void run_input_loop(int fd, RequestHandler& handler);

// The whole program: worker thread, input loop on standard input.
int service_main(std::shared_ptr<Engine> engine);

// Linux facilities of the main loop. on_parent_gone runs on the watching
// thread when the parent process has ended.
bool watch_parent_process(uint32_t pid, std::function<void()> on_parent_gone);
uint64_t resident_set_mb();

}  // namespace ql::local
