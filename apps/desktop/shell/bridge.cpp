#include "shell/bridge.h"

#include "runtime/json_strict.h"

namespace quillora::shell {

namespace {

constexpr uint64_t kMaxSafeInteger = (1ull << 53) - 1;

// JSON as a JavaScript expression: ASCII only, so no line separators or
// invalid UTF-8 can reach the script text.
std::string js_value(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::optional<uint64_t> read_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_unsigned()) return std::nullopt;
  uint64_t id = it->get<uint64_t>();
  if (id > kMaxSafeInteger) return std::nullopt;
  return id;
}

std::optional<std::string> read_string(const nlohmann::json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string settle_script(uint64_t id, bool ok, const nlohmann::json& value) {
  return "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + js_value(value) + ");";
}

std::string dispatch_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(" + js_value(nlohmann::json(event)) +
         "," + js_value(payload) + ");";
}

nlohmann::json command_not_found(std::string_view command) {
  return ipc_error_value("not_found", "Command " + std::string(command) + " not found");
}

nlohmann::json command_not_allowed(std::string_view command) {
  return ipc_error_value("unsupported", "Command " + std::string(command) + " not allowed by ACL");
}

Bridge::Bridge(config::CapabilityTable capabilities, ScriptSink sink, WindowAction window_action)
    : capabilities_(std::move(capabilities)),
      sink_(std::move(sink)),
      window_action_(std::move(window_action)) {}

void Bridge::set_dispatcher(CommandDispatcher dispatcher) { dispatcher_ = std::move(dispatcher); }

void Bridge::page_loaded(std::string_view label, uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto& w = windows_[std::string(label)];
  w.generation = generation;
  w.listeners.clear();
}

void Bridge::window_closed(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void Bridge::handle_message(std::string_view label, uint64_t generation, bool own_page,
                            std::string_view message) {
  auto parsed = ql::rt::parse_json_strict(message);
  if (!parsed.ok() || !parsed.value->is_object()) return;  // nothing to answer to
  const nlohmann::json& call = *parsed.value;
  auto id = read_id(call);
  if (!id) return;

  std::string window(label);
  Responder responder([sink = sink_, window, generation, id = *id](bool ok, nlohmann::json value) {
    sink(window, generation, settle_script(id, ok, value));
  });

  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    responder.reject(ipc_error_value("invalid_argument", "the call names no command"));
    return;
  }
  std::string name = cmd->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  if (auto a = call.find("args"); a != call.end() && !a->is_null()) {
    if (!a->is_object()) {
      responder.reject(ipc_error_value("invalid_argument", "command arguments must be a JSON object"));
      return;
    }
    args = *a;
  }

  if (!capabilities_.knows(name)) {
    responder.reject(command_not_found(name));
    return;
  }
  if (!capabilities_.allows(name, window, own_page)) {
    responder.reject(command_not_allowed(name));
    return;
  }
  if (name.starts_with("shell:")) {
    handle_shell_command(window, generation, name, args, responder);
    return;
  }
  if (!dispatcher_) {
    responder.reject(command_not_found(name));
    return;
  }
  dispatcher_(CommandCall{std::move(name), std::move(args), std::move(window), std::move(responder)});
}

void Bridge::handle_shell_command(const std::string& label, uint64_t generation,
                                  const std::string& name, const nlohmann::json& args,
                                  const Responder& responder) {
  if (name == config::kShellEventListen || name == config::kShellEventUnlisten) {
    auto event = read_string(args, "event");
    auto handler = args.find("handlerId");
    if (!event || event->empty() || handler == args.end() || !handler->is_number_unsigned()) {
      responder.reject(ipc_error_value("invalid_argument", "expected {event, handlerId}"));
      return;
    }
    uint64_t handler_id = handler->get<uint64_t>();
    {
      std::lock_guard lock(mutex_);
      auto& w = windows_[label];
      if (w.generation != generation) {
        // The page that asked is gone; its successor does not listen.
        responder.resolve(nullptr);
        return;
      }
      if (name == config::kShellEventListen) {
        w.listeners[*event].insert(handler_id);
      } else if (auto it = w.listeners.find(*event); it != w.listeners.end()) {
        it->second.erase(handler_id);
        if (it->second.empty()) w.listeners.erase(it);
      }
    }
    responder.resolve(nullptr);
    return;
  }
  if (name == config::kShellStartDrag || name == config::kShellToggleMaximize) {
    if (window_action_)
      window_action_(label, name == config::kShellStartDrag ? "startDrag" : "toggleMaximize");
    responder.resolve(nullptr);
    return;
  }
  responder.reject(command_not_found(name));
}

void Bridge::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end() || !it->second.listeners.contains(event)) return;
    generation = it->second.generation;
  }
  sink_(std::string(label), generation, dispatch_script(event, payload));
}

bool Bridge::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.listeners.contains(event);
}

}  // namespace quillora::shell
