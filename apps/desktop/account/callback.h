#pragma once
// The loopback callback of the browser sign-in: thread "ql-sign-in" waits
// for the one request the browser sends back, answers it with a fixed page,
// checks it strictly and exchanges the one-time code.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/state.h"

namespace quillora::account::callback {

inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kReadTimeout{100};
inline constexpr size_t kReadSize = 1024;
inline constexpr size_t kMaxHeadBytes = 8192;

// A TCP socket listening on 127.0.0.1 at a port the system chose; closed
// with the object.
class LoopbackListener {
 public:
  LoopbackListener() = default;
  LoopbackListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  LoopbackListener(LoopbackListener&& other) noexcept;
  LoopbackListener& operator=(LoopbackListener&& other) noexcept;
  ~LoopbackListener();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  void close();
  void set_port(uint16_t port) { port_ = port; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Binds and listens; nothing when the bind or the port query fails.
std::optional<LoopbackListener> open_loopback_listener();

// What thread "ql-sign-in" owns for one flow.
struct ListenerContext {
  std::string flow_id;
  std::string expires_at;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::string state;     // secret
  std::string verifier;  // secret
  ql::rt::MonoTime deadline{};
  LoopbackListener listener;
  std::shared_ptr<AccountState> account;
};

// The thread body: serves one connection and ends the flow (or hands it to
// the account worker, which ends it).
void listen_body(ListenerContext context);

// The fixed answer to every complete request head: status, headers and page.
const std::string& fixed_answer();

using Pair = std::pair<std::string_view, std::string_view>;

// The first header named "host" in any ASCII case among the lines after the
// request line, as (name, value) both trimmed; nothing when the header block
// ends first.
std::optional<Pair> find_host_header(const std::vector<std::string_view>& lines);
// The pairs of a query split at "&"; nothing when a piece has no "=".
std::optional<std::vector<Pair>> parse_query(std::string_view query);
// One piece split at its first "=".
std::optional<Pair> split_key_value(std::string_view piece);
std::optional<Pair> find_state_param(const std::vector<Pair>& pairs);
std::optional<Pair> find_other_param(const std::vector<Pair>& pairs);

// What the checks of a request head decide: the code to exchange, or the
// outcome that ends the flow (invalid callback or cancelled in the browser).
struct CheckedRequest {
  std::optional<std::string> code;
  SignInOutcome outcome = SignInOutcome::InvalidCallback;
};
CheckedRequest check_request(std::string_view head, uint16_t port, std::string_view expected_state);

}  // namespace quillora::account::callback
