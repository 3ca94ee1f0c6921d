#pragma once
// The one-shot answer of a command call. Copies share one answer: the first
// resolve or reject wins, later ones are ignored. When the last copy goes
// away unanswered the call is rejected with an internal error, so a page
// never waits for an answer that cannot come.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillora::shell {

class Responder {
 public:
  // sink(ok, json_text) delivers the answer, one JSON value as text; it may
  // be called from any thread.
  using Sink = std::function<void(bool ok, std::string json_text)>;

  Responder() = default;  // answers nowhere
  explicit Responder(Sink sink);

  void resolve(const nlohmann::json& result) const;
  // error is the answer's error value: an `IpcError` object {code, message[, details]},
  // or a plain text for the shell's own refusals and argument errors.
  void reject(const nlohmann::json& error) const;
  // The same with the value already written as JSON text, kept byte for byte
  // (member order included).
  void resolve_json(std::string json_text) const;
  void reject_json(std::string json_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// {"code": code, "message": message}
nlohmann::json ipc_error_value(std::string_view code, std::string_view message);

}  // namespace quillora::shell
