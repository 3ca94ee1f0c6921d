#pragma once
// The fifty-two commands of the pages: for each its window (from the one
// command list of the configuration), how it runs, the keys of its
// arguments in reading order and whether it has a blocking part.

#include <optional>
#include <span>
#include <string_view>

#include "ipc/command_arguments.h"

namespace quillora::ipc {

enum class CommandMode : uint8_t {
  Synchronous,   // the widget's commands, at once on the event-loop thread
  Asynchronous,  // a detached task on the command runtime
};

struct CommandSpec {
  std::string_view name;
  std::string_view window;  // the only window label that may call it
  CommandMode mode = CommandMode::Asynchronous;
  std::span<const ArgSpec> args;
  bool blocking = false;  // runs a wait on the runtime's pool for blocking work
};

// The table, in the order of the configuration's command list.
std::span<const CommandSpec> command_table();

// The row whose name equals name exactly, or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace quillora::ipc
