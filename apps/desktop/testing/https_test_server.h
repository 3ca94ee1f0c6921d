#pragma once
// A loopback HTTPS server for tests. Each server makes its own certificate
// authority and a certificate for 127.0.0.1 and "localhost" when it starts,
// writes the authority's certificate to a file the client is given, listens
// on 127.0.0.1 on a port the system chooses, answers each path as scripted
// and records every request it read. One request per connection.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::testing {

struct ScriptedAnswer {
  enum class Stall : uint8_t {
    None,
    BeforeStatus,  // read the request, then send nothing until the client gives up
    AfterHeaders,  // send the status line and headers, then nothing
    MidBody,       // send the head and the first half of the body, then nothing
  };

  uint16_t status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length / Transfer-Encoding
  size_t chunk_size = 0;  // above 0: Transfer-Encoding chunked in pieces of this size
  Stall stall = Stall::None;
  bool cut_body = false;  // announce the full length, send half of the body, close

  static ScriptedAnswer json(uint16_t status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path with the query, as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The first header of that name (compared without case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

class HttpsTestServer {
 public:
  // Makes the authority and certificate and starts listening; throws
  // std::runtime_error when any of it fails.
  HttpsTestServer();
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // PEM file of this server's certificate authority.
  const std::string& ca_file() const { return ca_file_; }

  // Answers for a path: the target with its query is matched first, then the
  // path alone. Several answers are given in turn, the last one repeating.
  void route(const std::string& path, ScriptedAnswer answer);
  void route(const std::string& path, std::vector<ScriptedAnswer> answers);
  // Answers requests no route matches (default: 404 with an empty body).
  void set_fallback(std::function<ScriptedAnswer(const RecordedRequest&)> fallback);

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  struct Tls;
  void accept_loop();
  void serve(int fd);
  ScriptedAnswer answer_for(const RecordedRequest& request);

  std::unique_ptr<Tls> tls_;
  std::string folder_;
  std::string ca_file_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::deque<ScriptedAnswer>> routes_;
  std::function<ScriptedAnswer(const RecordedRequest&)> fallback_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace quillora::testing
