#pragma once
// The command bridge between the pages and the program, apart from any web
// view. A page posts one JSON text per call:
//   {"id": <call id, integer ≥ 0>, "cmd": "<command name>", "args": {…}}
// and receives the answer as
//   __QL_BRIDGE__.settle(id, true, <result>) or settle(id, false, <error>)
// where <error> is an `IpcError` object, or a plain JSON string for the
// shell's own refusals ("Command x not found") and argument errors.
// Events reach the page as __QL_BRIDGE__.dispatch("<event>", <payload>), and
// only while the page listens to that event (shell:event_listen).
//
// The calling window is the label of the web view the message arrived in.
// Every call is checked against the capability table before it is handled;
// a refused call never reaches the dispatcher.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/capabilities.h"
#include "shell/shell.h"

namespace quillora::shell {

// The script a page runs to settle call id; value_json is one JSON value as
// text, kept as written (non-ASCII characters become \\uXXXX escapes).
std::string settle_script(uint64_t id, bool ok, std::string_view value_json);
std::string settle_script(uint64_t id, bool ok, const nlohmann::json& value);
// The script that hands an event to the page's listeners.
std::string dispatch_script(std::string_view event, std::string_view payload_json);
std::string dispatch_script(std::string_view event, const nlohmann::json& payload);

// The shell's own refusals, plain JSON strings: "Command x not found" and
// "Command x not allowed by ACL".
nlohmann::json command_not_found(std::string_view command);
nlohmann::json command_not_allowed(std::string_view command);

class Bridge {
 public:
  // Delivers a script to the page of window label loaded as generation.
  // Called from any thread; the shell drops scripts for a page that has
  // since been replaced (another generation) or a window that is gone.
  using ScriptSink = std::function<void(const std::string& label, uint64_t generation, std::string script)>;
  // Window actions the pages may ask for: "startDrag", "toggleMaximize".
  using WindowAction = std::function<void(std::string_view label, std::string_view action)>;

  Bridge(config::CapabilityTable capabilities, ScriptSink sink, WindowAction window_action);

  void set_dispatcher(CommandDispatcher dispatcher);

  // A new page was committed in window label: its listeners are gone.
  void page_loaded(std::string_view label, uint64_t generation);
  void window_closed(std::string_view label);

  // One message from the page of window label. own_page: the page is one
  // of the program's own (served by the shell's scheme).
  void handle_message(std::string_view label, uint64_t generation, bool own_page,
                      std::string_view message);

  // Any thread: hands the event to the window's page when it listens.
  void emit(std::string_view label, std::string_view event, const nlohmann::json& payload);
  // The same with the payload as JSON text; a text that is not JSON is dropped.
  void emit_json(std::string_view label, std::string_view event, std::string_view payload_json);

  // Whether window label currently listens to event (for tests).
  bool listens(std::string_view label, std::string_view event) const;

 private:
  struct WindowState {
    uint64_t generation = 0;
    std::map<std::string, std::set<uint64_t>, std::less<>> listeners;  // event -> handler ids
  };

  void handle_shell_command(const std::string& label, uint64_t generation, const std::string& name,
                            const nlohmann::json& args, const Responder& responder);

  config::CapabilityTable capabilities_;
  ScriptSink sink_;
  WindowAction window_action_;
  CommandDispatcher dispatcher_;
  mutable std::mutex mutex_;  // guards windows_
  std::map<std::string, WindowState, std::less<>> windows_;
};

}  // namespace quillora::shell
