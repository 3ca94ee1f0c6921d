/*
 * Turns resolve, reject and the loss of the last copy into at most one call of the sink. Each
 * route has to win State::claim first; the overloads taking a JSON value only serialise it and
 * hand on the text.
 */
#include "shell/responder.h"

#include <atomic>

#include "runtime/json_strict.h"

namespace quillora::shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  // The exchange reads and sets in one atomic step, so of two racing threads just one sees false
  // and sends.
  bool claim() { return !answered.exchange(true); }
  ~State() {
    if (claim() && sink)
      sink(false, R"({"code":"internal","message":"the command ended without an answer"})");
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(const nlohmann::json& result) const { resolve_json(ql::rt::dump_compact(result)); }

void Responder::reject(const nlohmann::json& error) const { reject_json(ql::rt::dump_compact(error)); }

void Responder::resolve_json(std::string json_text) const {
  if (state_ && state_->claim() && state_->sink) state_->sink(true, std::move(json_text));
}

void Responder::reject_json(std::string json_text) const {
  if (state_ && state_->claim() && state_->sink) state_->sink(false, std::move(json_text));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

nlohmann::json ipc_error_value(std::string_view code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

}  // namespace quillora::shell
