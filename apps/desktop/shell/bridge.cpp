/*
 * Carries calls from the pages in the program's windows to its commands, and sends answers and
 * events back as script text through sink_. handle_message reads a call's id, checks the command
 * against the capability table, then runs shell commands here or gives the call to the dispatcher
 * with a Responder that settles that id. windows_ keeps, for each label, the generation of the
 * loaded page and the events it listens to, under mutex_. Until set_dispatcher has run, commands
 * outside the shell group are answered as not found.
 */
#include "shell/bridge.h"

#include "runtime/hex.h"
#include "runtime/json_strict.h"

namespace quillora::shell {

namespace {

// Largest integer up to which a JavaScript number is exact. A larger id could come back rounded,
// as 9007199254740993 becomes 9007199254740992, and settle another call.
constexpr uint64_t kMaxSafeInteger = (1ull << 53) - 1;

// JSON as a JavaScript expression: ASCII only, so no line separators or
// invalid UTF-8 can reach the script text.
std::string js_value(const nlohmann::json& value) {
  // With the default error handler dump would throw on invalid UTF-8; replace writes U+FFFD in its
  // place.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Takes one UTF-16 unit, high byte first; bits above 16 would be lost in the casts.
void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  ql::rt::append_hex(out, static_cast<uint8_t>(unit >> 8));
  ql::rt::append_hex(out, static_cast<uint8_t>(unit));
}

// A JSON text as a JavaScript expression, its bytes kept except that every
// character beyond ASCII (only possible inside strings) becomes a \\uXXXX escape;
// an invalid UTF-8 sequence becomes U+FFFD. The text must already be JSON.
std::string js_value_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length. A continuation byte with no lead (0x80 to 0xBF) gets 1 and
    // so ends up as U+FFFD.
    size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = 0xFFFD;
    if (length > 1 && c < 0xF5 && i + length <= text.size() &&
        ql::rt::is_valid_utf8(text.substr(i, length))) {
      // Keeps the payload bits of the lead byte, then adds six from each further byte: E2 82 AC
      // gives 2, then 0x82, then 0x20AC.
      cp = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    } else {
      // Moves on by one byte only, so valid text right after a broken sequence is not swallowed.
      length = 1;
    }
    // Beyond 16 bits JavaScript needs a surrogate pair: 0x1F600 leaves 0xF600, whose upper part
    // 0x3D gives D83D and lower part 0x200 gives DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    i += length;
  }
  return out;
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

std::string settle_script(uint64_t id, bool ok, std::string_view value_json) {
  // The value goes in unquoted as an expression, so it must be JSON: id 7 with null ends in
  // settle(7,true,null). The test in front makes the script do nothing on a page without the
  // bridge object.
  return "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.settle(" + std::to_string(id) + "," +
         (ok ? "true" : "false") + "," + js_value_text(value_json) + ");";
}

std::string settle_script(uint64_t id, bool ok, const nlohmann::json& value) {
  // The temporary string lives until the end of this full expression, so the view stays valid
  // during the call.
  return settle_script(id, ok, std::string_view(js_value(value)));
}

std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  return "window.__QL_BRIDGE__&&window.__QL_BRIDGE__.dispatch(" + js_value(nlohmann::json(event)) +
         "," + js_value_text(payload_json) + ");";
}

std::string dispatch_script(std::string_view event, const nlohmann::json& payload) {
  return dispatch_script(event, std::string_view(js_value(payload)));
}

nlohmann::json command_not_found(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

nlohmann::json command_not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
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
  // Handler ids belong to the page that registered them, so a newly loaded page starts with none.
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
  // Without a usable id there is no call to settle, so the message is dropped in silence.
  if (!id) return;

  std::string window(label);
  // Captures copies and no pointer to the Bridge, so the answer can be given long after this
  // method has returned.
  Responder responder([sink = sink_, window, generation, id = *id](bool ok, std::string value) {
    // Answers are written by the program; one that is not JSON would leave
    // the page's call unsettled, so it is answered as a failure instead.
    if (!nlohmann::json::accept(value)) {
      ok = false;
      value = R"("the answer could not be written as JSON")";
    }
    sink(window, generation, settle_script(id, ok, std::string_view(value)));
  });

  auto cmd = call.find("cmd");
  if (cmd == call.end() || !cmd->is_string()) {
    responder.reject("the call names no command");
    return;
  }
  std::string name = cmd->get<std::string>();
  // Any other value than an object is carried as it is: the command layer
  // treats it as a raw payload from which no named argument can be read.
  nlohmann::json args = nlohmann::json::object();
  // Missing and null arguments both become an empty object.
  if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = *a;

  // Asked before allows, so a misspelled name is reported as not found and not as forbidden.
  if (!capabilities_.knows(name)) {
    responder.reject(command_not_found(name));
    return;
  }
  if (!capabilities_.allows(name, window, own_page)) {
    responder.reject(command_not_allowed(name));
    return;
  }
  // Comes after the capability checks, so shell commands need the same permission as the others.
  if (name.starts_with("shell:")) {
    handle_shell_command(window, generation, name, args, responder);
    return;
  }
  if (!dispatcher_) {
    responder.reject(command_not_found(name));
    return;
  }
  // Moves name, args, window and responder away; nothing after this may use them.
  dispatcher_(CommandCall{std::move(name), std::move(args), std::move(window), std::move(responder)});
}

void Bridge::handle_shell_command(const std::string& label, uint64_t generation,
                                  const std::string& name, const nlohmann::json& args,
                                  const Responder& responder) {
  if (name == config::kShellEventListen || name == config::kShellEventUnlisten) {
    if (!args.is_object()) {
      responder.reject("expected {event, handlerId}");
      return;
    }
    auto event = read_string(args, "event");
    auto handler = args.find("handlerId");
    if (!event || event->empty() || handler == args.end() || !handler->is_number_unsigned()) {
      responder.reject("expected {event, handlerId}");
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
        // Drops the event with its last handler, because emit_json and listens take the mere
        // presence of the key as a listener.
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
  // Reached by a name the capability table allows but no branch above handles.
  responder.reject(command_not_found(name));
}

void Bridge::emit(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  emit_json(label, event, std::string_view(js_value(payload)));
}

void Bridge::emit_json(std::string_view label, std::string_view event, std::string_view payload_json) {
  // The text is placed in a script as an expression, so anything that is not JSON is dropped here.
  if (!nlohmann::json::accept(payload_json)) return;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    // An event without a listener is dropped, not kept for a later one.
    if (it == windows_.end() || !it->second.listeners.contains(event)) return;
    generation = it->second.generation;
  }
  // Runs after the lock is released, so a sink that calls back into the Bridge does not block on
  // mutex_. The generation was read together with the listener check and tells the sink which page
  // the event was meant for.
  sink_(std::string(label), generation, dispatch_script(event, payload_json));
}

bool Bridge::listens(std::string_view label, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.listeners.contains(event);
}

}  // namespace quillora::shell
