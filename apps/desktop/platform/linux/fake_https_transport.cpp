/*
 * Stands in for the network: logs each request, lets the test's handler make the answer, then
 * applies the request's body cap and on_body to it. The time limits and on_head are not acted on.
 */
#include "platform/linux/fake_https_transport.h"

namespace quillora::platform {

HttpResponse FakeHttpsTransport::send(const HttpRequest& request) {
  // Copied so that it runs outside the lock: a handler may call requests() or set_handler() itself
  // without a deadlock.
  Handler handler;
  {
    std::lock_guard g(mutex_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (!handler) {
    HttpResponse r;
    r.failure = HttpFailure::Connect;
    r.detail = "no handler";
    return r;
  }
  HttpResponse r = handler(request);
  // The cap holds here as it does on the wire.
  if (request.max_body_bytes != 0 && r.body.size() > request.max_body_bytes) {
    r.body.clear();
    r.failure = HttpFailure::BodyTooLarge;
  }
  // Comes after the cap, so an oversized body never reaches on_body; any other arrives as one
  // chunk.
  if (request.on_body && !r.body.empty()) {
    if (!request.on_body(r.body)) r.failure = HttpFailure::Aborted;
    r.body.clear();
  }
  return r;
}

void FakeHttpsTransport::set_handler(Handler handler) {
  std::lock_guard g(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> FakeHttpsTransport::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

HttpResponse FakeHttpsTransport::answer(uint16_t status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.connected = true;
  return r;
}

}  // namespace quillora::platform
