#pragma once
// The program's one HTTPS client interface: a blocking call that sends one
// request and gives what arrived of the answer. Certificate and host checks
// are always on; redirects are never followed (a 3xx is an answer like any
// other). Every answered status, 400 and above included, is an answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Time limits of one call; zero means no limit of that kind.
struct HttpLimits {
  std::chrono::milliseconds total{0};    // the whole call, connection to the last body byte
  std::chrono::milliseconds connect{0};  // until the TLS connection stands
  std::chrono::milliseconds head{0};     // from the start until the status line and headers arrived
  std::chrono::milliseconds body{0};     // from the headers until the last body byte
};

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "HEAD", ...
  std::string url;             // https only
  std::vector<HttpHeader> headers;
  std::string body;            // sent as is when the method is not GET or HEAD
  HttpLimits limits;
  size_t max_body_bytes = 0;   // 0: no cap; a longer body ends the call with BodyTooLarge
  // When set, body bytes go here instead of into HttpResponse::body; false stops the call (Aborted).
  std::function<bool(std::string_view chunk)> on_body;
  // Called once the status line and headers arrived; false stops the call (Aborted).
  std::function<bool(uint16_t status, const std::vector<HttpHeader>& headers)> on_head;
};

enum class HttpFailure : uint8_t {
  None,           // the whole answer arrived
  Connect,        // name resolution or connection failed
  Tls,            // handshake or certificate check failed
  Timeout,        // a time limit passed
  Send,           // the request could not be sent
  Receive,        // the connection failed while receiving
  BodyTooLarge,   // the body passed max_body_bytes
  Aborted,        // a callback stopped the call
  BadRequest,     // the request itself was refused before sending (bad URL, scheme)
  Other,
};

std::string_view http_failure_name(HttpFailure failure);

struct HttpResponse {
  uint16_t status = 0;                // 0: no status line arrived
  std::vector<HttpHeader> headers;    // names as received
  std::string body;                   // empty when on_body took the bytes
  HttpFailure failure = HttpFailure::None;
  // The connection (TLS included) stood and the request went out; a time-out
  // without it passed while resolving or connecting.
  bool connected = false;
  std::string detail;                 // the client library's error text, never the URL or data

  bool answered() const { return status != 0; }
  bool complete() const { return status != 0 && failure == HttpFailure::None; }
  // The value of the first header of that name (compared without case), or "".
  std::string_view header(std::string_view name) const;
};

struct HttpsTransportOptions {
  std::string user_agent;
  std::string ca_file;  // empty: the system's trust store; tests pass their own CA
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // Thread-safe: several threads may call at once.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The Linux transport (libcurl with OpenSSL).
std::shared_ptr<HttpsTransport> make_https_transport(HttpsTransportOptions options);

}  // namespace quillora::platform
