#pragma once
// The one-shot answer of a command call. Copies share one answer: the first
// resolve or reject wins, later ones are ignored. When the last copy goes
// away unanswered the call is rejected with an internal error, so a page
// never waits for an answer that cannot come.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace quillora::shell {

class Responder {
 public:
  // sink(ok, value) delivers the answer; it may be called from any thread.
  using Sink = std::function<void(bool ok, nlohmann::json value)>;

  Responder() = default;  // answers nowhere
  explicit Responder(Sink sink);

  void resolve(nlohmann::json result) const;
  // error is the answer's error value, an `IpcError` object {code, message[, details]}.
  void reject(nlohmann::json error) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// {"code": code, "message": message}
nlohmann::json ipc_error_value(std::string_view code, std::string_view message);

}  // namespace quillora::shell
