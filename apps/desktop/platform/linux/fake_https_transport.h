#pragma once
// A transport for tests: answers each request through a handler and keeps
// every request it was given.

#include <mutex>

#include "platform/linux/https_transport.h"

namespace quillora::platform {

class FakeHttpsTransport final : public HttpsTransport {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Without a handler every request fails as if the host could not be reached.
  explicit FakeHttpsTransport(Handler handler = {}) : handler_(std::move(handler)) {}

  HttpResponse send(const HttpRequest& request) override;

  void set_handler(Handler handler);
  std::vector<HttpRequest> requests() const;

  // A complete answer with the given status and body.
  static HttpResponse answer(uint16_t status, std::string body);

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

}  // namespace quillora::platform
