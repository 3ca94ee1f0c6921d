#include "shell/responder.h"

#include <atomic>

namespace quillora::shell {

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  bool claim() { return !answered.exchange(true); }
  ~State() {
    if (claim() && sink) sink(false, ipc_error_value("internal", "the command ended without an answer"));
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(nlohmann::json result) const {
  if (state_ && state_->claim() && state_->sink) state_->sink(true, std::move(result));
}

void Responder::reject(nlohmann::json error) const {
  if (state_ && state_->claim() && state_->sink) state_->sink(false, std::move(error));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

nlohmann::json ipc_error_value(std::string_view code, std::string_view message) {
  nlohmann::json error = nlohmann::json::object();
  error["code"] = code;
  error["message"] = message;
  return error;
}

}  // namespace quillora::shell
