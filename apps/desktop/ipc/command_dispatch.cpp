/*
 * Takes a command call from the shell to its registered body and sends the answer back through the
 * call's responder. A call is looked up in the command table, then runs its steps in place or as a
 * runtime task; arguments, record checks, window and body are tried in that order, and the first
 * refusal ends the call. A body answers at once or hands back a blocking part, which is run
 * separately and may continue in a further task. Bodies and checks share one reader-writer lock,
 * which is released before they run.
 */
#include "ipc/command_dispatch.h"

#include <exception>
#include <memory>

#include "ipc/json_writer.h"
#include "shell/bridge.h"

namespace quillora::ipc {

namespace {

using store::IpcError;
using store::IpcErrorCode;

void answer(const shell::Responder& responder, Answer result) {
  if (result.ok()) responder.resolve_json(std::move(result.value()));
  else responder.reject_json(store::serialize_ipc_error(result.error()));
}

// Rethrowing is how the type of a stored exception is recovered; one not derived from
// std::exception leaves just the given text.
std::string failure_text(std::string_view what, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string(what) + ": " + e.what();
  } catch (...) {
    return std::string(what);
  }
}

// Runs a step that must not let an exception out of the task.
template <typename F>
Answer guarded(std::string_view what, F&& step) {
  try {
    return step();
  } catch (...) {
    return store::ipc_error(IpcErrorCode::Internal, failure_text(what, std::current_exception()));
  }
}

}  // namespace

std::optional<store::IpcError> require_window(std::string_view calling, std::string_view required) {
  if (calling == required) return std::nullopt;
  return store::ipc_error(IpcErrorCode::Unsupported, "this command is not available in this window");
}

CommandDispatch::CommandDispatch(CommandRuntime& runtime) : runtime_(runtime) {}

void CommandDispatch::set_body(std::string_view name, CommandBody body) {
  std::unique_lock lock(bodies_mutex_);
  bodies_.insert_or_assign(std::string(name), std::move(body));
}

// Checks add up, also for the same key, and run in the order they were added; set_body replaces
// instead.
void CommandDispatch::set_record_check(std::string_view name, std::string_view key, RecordCheck check) {
  std::unique_lock lock(bodies_mutex_);
  checks_[std::string(name)].emplace_back(std::string(key), std::move(check));
}

std::optional<std::string> CommandDispatch::check_records(const CommandSpec& spec, const Args& args) const {
  std::vector<std::pair<std::string, RecordCheck>> checks;
  {
    std::shared_lock lock(bodies_mutex_);
    auto it = checks_.find(spec.name);
    if (it == checks_.end()) return std::nullopt;
    // Copied so that the lock is not held while the checks run.
    checks = it->second;
  }
  for (const auto& [key, check] : checks) {
    if (!args.has(key)) continue;
    if (auto reason = check(args.value(key))) return argument_error(key, spec.name, *reason);
  }
  return std::nullopt;
}

std::vector<std::string_view> CommandDispatch::commands_without_body() const {
  std::vector<std::string_view> missing;
  std::shared_lock lock(bodies_mutex_);
  for (const CommandSpec& spec : command_table())
    if (!bodies_.contains(spec.name)) missing.push_back(spec.name);
  return missing;
}

CommandBody CommandDispatch::body_of(std::string_view name) const {
  std::shared_lock lock(bodies_mutex_);
  auto it = bodies_.find(name);
  return it == bodies_.end() ? CommandBody{} : it->second;
}

// On false the call has not been moved from, which register_invoke_handler needs to reject it by
// name.
bool CommandDispatch::invoke_handler(shell::CommandCall& call) {
  const CommandSpec* spec = find_command(call.name);
  if (!spec) return false;
  if (spec->mode == CommandMode::Synchronous) {
    run_steps(*spec, std::move(call));
    return true;
  }
  // The task keeps this and the spec pointer, so the dispatch and the table row must outlive it.
  runtime_.spawn([this, spec, call = std::move(call)]() mutable { run_steps(*spec, std::move(call)); });
  return true;
}

void CommandDispatch::run_steps(const CommandSpec& spec, shell::CommandCall call) {
  // 1. The calling window.
  if (call.window.empty()) {
    call.responder.reject_json(json_string("command " + call.name + " was not called from a window"));
    return;
  }
  // 2. The shared state reaches the bodies through their own bindings.
  // 3. The named arguments, in table order.
  auto read = read_arguments(spec.name, spec.args, call.args);
  if (auto* error = std::get_if<std::string>(&read)) {
    call.responder.reject_json(json_string(*error));
    return;
  }
  const Args& args = std::get<Args>(read);
  if (auto refused = check_records(spec, args)) {
    call.responder.reject_json(json_string(*refused));
    return;
  }
  // 4. The window gate.
  if (auto refused = require_window(call.window, spec.window)) {
    answer(call.responder, std::move(*refused));
    return;
  }
  // 5. The body.
  CommandBody body = body_of(spec.name);
  if (!body) {
    answer(call.responder, store::ipc_error(IpcErrorCode::Unsupported,
                                            "Command " + call.name + " is not available in this version"));
    return;
  }
  // The lambda turns an exception into an ordinary Answer. A blocking part must not refer to call
  // or args, locals of this function that may be gone when it runs.
  BodyStep step = [&]() -> BodyStep {
    try {
      return body(CommandContext{spec, call.window, args});
    } catch (...) {
      return Answer(store::ipc_error(IpcErrorCode::Internal,
                                     failure_text("the command failed", std::current_exception())));
    }
  }();
  // 6. The answer.
  if (auto* done = std::get_if<Answer>(&step)) {
    answer(call.responder, std::move(*done));
    return;
  }
  // Ownership is shared because the waiting task and the follow-up both use the part, possibly
  // after this function has returned.
  auto part = std::make_shared<BlockingPart>(std::get<BlockingPart>(std::move(step)));
  runtime_.spawn_blocking([this, part, responder = call.responder] {
    Answer waited = guarded("the blocking part failed", [&] { return part->wait(); });
    // When there is a then, a failed wait goes to it as well, and its result is the final answer.
    if (!part->then) {
      answer(responder, std::move(waited));
      return;
    }
    runtime_.spawn([part, responder, waited = std::move(waited)]() mutable {
      answer(responder, guarded("the command failed", [&] { return part->then(std::move(waited)); }));
    });
  });
}

// The dispatcher captures dispatch by reference, so it must live as long as the shell can still
// deliver calls.
void register_invoke_handler(shell::Shell& shell, CommandDispatch& dispatch) {
  shell.set_dispatcher([&dispatch](shell::CommandCall call) {
    if (!dispatch.invoke_handler(call)) call.responder.reject(shell::command_not_found(call.name));
  });
}

}  // namespace quillora::ipc
