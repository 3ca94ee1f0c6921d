#pragma once
// The one entry of the pages' commands. invoke_handler looks the name up in
// the command table; a widget command runs at once on the calling thread,
// every other one as a detached task on the command runtime. Each call runs
// the same steps: calling window, named arguments in table order, window
// gate, body, answer. Argument errors are plain texts; the gate's and the
// bodies' failures are `IpcError` objects.

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "ipc/command_arguments.h"
#include "ipc/command_runtime.h"
#include "ipc/command_table.h"
#include "shell/shell.h"
#include "store/ipc_error.h"

namespace quillora::ipc {

// A body's answer: the success value as JSON text, or its error record.
using Answer = store::IpcResult<std::string>;

// What a body is given: the command, the calling window's label and its
// arguments, already read and typed.
struct CommandContext {
  const CommandSpec& command;
  std::string_view window;
  const Args& args;
};

// The blocking part of a command: wait runs on the runtime's pool for
// blocking work; then (when set) continues on a worker with its result.
// An exception out of wait answers internal with the failure's description.
struct BlockingPart {
  std::function<Answer()> wait;
  std::function<Answer(Answer)> then;
};

using BodyStep = std::variant<Answer, BlockingPart>;
using CommandBody = std::function<BodyStep(const CommandContext&)>;

// Nothing when the labels are equal (byte for byte), else unsupported
// "this command is not available in this window".
std::optional<store::IpcError> require_window(std::string_view calling, std::string_view required);

class CommandDispatch {
 public:
  explicit CommandDispatch(CommandRuntime& runtime);

  // Start-up gives each command its body. A command without one answers
  // unsupported "Command <name> is not available in this version".
  void set_body(std::string_view name, CommandBody body);

  // A record argument (a Map) read further than its JSON type: check answers
  // none when the value reads, else the reason of the argument error, which
  // is answered like any argument error, before the window gate.
  using RecordCheck = std::function<std::optional<std::string>(const nlohmann::json&)>;
  void set_record_check(std::string_view name, std::string_view key, RecordCheck check);

  // The table's commands that have no body yet, in table order.
  std::vector<std::string_view> commands_without_body() const;

  // Called once per call on the thread that delivers the pages' calls. True
  // when the name is one of the table's: the call was taken and will be
  // answered. False, the call untouched, for any other name.
  bool invoke_handler(shell::CommandCall& call);

 private:
  void run_steps(const CommandSpec& spec, shell::CommandCall call);
  CommandBody body_of(std::string_view name) const;
  // The argument error text of the first record check that refuses.
  std::optional<std::string> check_records(const CommandSpec& spec, const Args& args) const;

  CommandRuntime& runtime_;
  mutable std::shared_mutex bodies_mutex_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  // By command: the checked keys with their checks.
  std::map<std::string, std::vector<std::pair<std::string, RecordCheck>>, std::less<>> checks_;
};

// Makes dispatch the shell's command entry; a name it does not take is
// answered with the shell's "Command <name> not found".
void register_invoke_handler(shell::Shell& shell, CommandDispatch& dispatch);

}  // namespace quillora::ipc
