/*
 * Receives the browser's redirect at the end of a sign-in on a loopback port and turns it into
 * tokens. open_loopback_listener picks the port, and listen_body then runs the flow once: receive
 * accepts a single connection, reads the request head and answers with a fixed page. Only
 * afterwards does check_request compare the head with the port and the expected state. An accepted
 * code is exchanged through the account client, and the grant is handed to the session worker.
 * Each way out ends the flow with an outcome, except the successful hand-over, after which the
 * worker does so.
 */
#include "account/callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "account/tokens.h"
#include "runtime/ascii_text.h"
#include "runtime/json_strict.h"

namespace quillora::account::callback {

// ---- the listening socket ----

LoopbackListener::LoopbackListener(LoopbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

// The socket already held is closed before the other one is taken over. Without the self test,
// assigning an object to itself would close its own socket.
LoopbackListener& LoopbackListener::operator=(LoopbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

LoopbackListener::~LoopbackListener() { close(); }

// Can be called repeatedly, because the descriptor is set to -1 after closing. The flow relies on
// this: receive, listen_body and the destructor may all close the same listener. The port number
// stays readable.
void LoopbackListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Asks the kernel which port the socket is bound to. Port 0 means it is not bound yet and counts
// as a failure; the number is converted from network byte order.
std::optional<uint16_t> local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.sin_family != AF_INET || address.sin_port == 0) return std::nullopt;
  return ntohs(address.sin_port);
}

}  // namespace

std::optional<LoopbackListener> open_loopback_listener() {
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // The listener owns the descriptor from here on, so every early return below closes it.
  LoopbackListener listener(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Binding to the loopback address keeps other machines from connecting. With port 0 the kernel
  // chooses a free port, which is read back after listen.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  if (::listen(fd, 8) != 0) return std::nullopt;
  const auto port = local_port(fd);
  if (!port) return std::nullopt;
  listener.set_port(*port);
  return listener;
}

// ---- the page ----

const std::string& fixed_answer() {
  // Built once, on first use. Content-Length needs the number of bytes, which body.size() gives
  // even though the accented letters take two bytes each. The page names no result because it is
  // sent before the request is checked.
  static const std::string answer = [] {
    const std::string body =
        "<!DOCTYPE html><html lang=\"en\"><meta charset=\"utf-8\">"
        "<meta name=\"referrer\" content=\"no-referrer\"><title>Quillora</title>"
        "<h1>You can close this window</h1><p>Return to Quillora to see the result.</p>"
        "<p lang=\"hu\">Bez\xc3\xa1rhatod ezt az ablakot; az eredm\xc3\xa9nyt a Quillora mutatja.</p></html>";
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: text/html; charset=utf-8\r\n"
           "Cache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
           "Connection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return answer;
}

// ---- the checks ----

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// Lines end at LF; a CR before it is removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The result has at least one element, even for an empty text, so check_request may use front().
  // For example, "a\r\nb" gives "a" and "b", and a text ending in LF gives a last empty line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Empty parts are kept, so n separators give n + 1 parts. The callers depend on it: a doubled
// space makes the request line four parts long, and "a=1&&b=2" yields an empty piece that
// parse_query refuses.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

std::optional<Pair> find_host_header(const std::vector<std::string_view>& lines) {
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) return std::nullopt;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    if (ql::rt::equals_ignoring_ascii_case(name, "host")) return Pair{name, trim(line.substr(colon + 1))};
  }
  return std::nullopt;
}

// Splits at the first "=", so "a=b=c" gives "a" and "b=c". Nothing is percent-decoded; the later
// comparisons work on the raw text.
std::optional<Pair> split_key_value(std::string_view piece) {
  const size_t eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Pair{piece.substr(0, eq), piece.substr(eq + 1)};
}

// One piece without "=" refuses the whole query, and so does an empty query, which splits into one
// empty piece.
std::optional<std::vector<Pair>> parse_query(std::string_view query) {
  std::vector<Pair> pairs;
  for (const std::string_view piece : split_at(query, '&')) {
    auto pair = split_key_value(piece);
    if (!pair) return std::nullopt;
    pairs.push_back(*pair);
  }
  return pairs;
}

std::optional<Pair> find_state_param(const std::vector<Pair>& pairs) {
  for (const Pair& p : pairs)
    if (p.first == "state") return p;
  return std::nullopt;
}

// Meaningful only after check_request has established that there are exactly two parameters with
// different names; the result is then the one beside "state".
std::optional<Pair> find_other_param(const std::vector<Pair>& pairs) {
  for (const Pair& p : pairs)
    if (p.first != "state") return p;
  return std::nullopt;
}

CheckedRequest check_request(std::string_view head, uint16_t port, std::string_view expected_state) {
  const CheckedRequest invalid{};
  const std::vector<std::string_view> lines = split_lines(head);
  const std::vector<std::string_view> request_line = split_at(lines.front(), ' ');
  if (request_line.size() != 3 || request_line[0] != "GET" || request_line[2] != "HTTP/1.1") return invalid;

  const auto host = find_host_header(lines);
  // The value must be the literal address with this port; even "localhost" is refused. A web page
  // that reaches the port through a host name of its own would send that name here.
  if (!host || host->second != "127.0.0.1:" + std::to_string(port)) return invalid;

  const std::string_view target = request_line[1];
  constexpr std::string_view prefix = "/callback?";
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return invalid;

  const auto pairs = parse_query(target.substr(prefix.size()));
  // Exactly two different names are required, so a repeated "state" or an additional parameter
  // refuses the request.
  if (!pairs || pairs->size() != 2 || (*pairs)[0].first == (*pairs)[1].first) return invalid;

  const auto state = find_state_param(*pairs);
  // The state is checked before the other parameter is looked at, so a report of cancellation also
  // needs the right state to count.
  if (!state || !is_token43(state->second) || !token_eq(state->second, expected_state)) return invalid;

  const auto other = find_other_param(*pairs);
  if (!other) return invalid;
  if (other->first == "error" && other->second == "cancelled") return {std::nullopt, SignInOutcome::CancelledInBrowser};
  if (other->first == "code" && is_token43(other->second)) return {std::string(other->second), {}};
  return invalid;
}

// ---- the thread ----

namespace {

// The connection, closed with the object.
struct Connection {
  int fd = -1;
  ~Connection() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// With the receive timeout, recv returns EAGAIN after kReadTimeout without data, which lets the
// read loop look at cancellation and the deadline again. The whole timeout goes into tv_usec, so
// it must stay below one second; setsockopt refuses 1000000 microseconds or more.
bool set_blocking_with_timeout(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  timeval tv{};
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::microseconds(kReadTimeout).count());
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a connection closed by the browser into an error return instead of a
    // SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed answer does not change the checks
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A context without a cancel flag counts as not cancelled.
bool cancelled(const ListenerContext& c) { return c.cancel && c.cancel->load(); }

// Waits for and reads the one request; gives the head or the outcome that
// ends the flow.
struct Received {
  std::string head;
  std::optional<SignInOutcome> outcome;
};

Received receive(ListenerContext& c) {
  const ql::rt::Clock& clock = *c.account->clock;
  const int listen_fd = c.listener.fd();
  const auto port = local_port(listen_fd);
  // The listening socket must not block, otherwise accept4 would wait for a browser that may never
  // come and neither cancellation nor the deadline would be noticed.
  if (!port || !set_non_blocking(listen_fd)) return {{}, SignInOutcome::ListenerFailed};
  c.listener.set_port(*port);
  if (cancelled(c)) return {{}, SignInOutcome::Cancelled};

  Connection connection;
  // The deadline is compared with the account's clock. If it has already passed, the loop body
  // does not run and the flow ends as timed out.
  while (clock.now() < c.deadline) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Stored in the guard at once, so that each return below closes the connection.
      connection.fd = fd;
      if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return {{}, SignInOutcome::ListenerFailed};
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {{}, SignInOutcome::ListenerFailed};
    // Waits at most one poll interval in real time; a connection wakes it early.
    pollfd wait{listen_fd, POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(kPollInterval.count()));
    if (cancelled(c)) return {{}, SignInOutcome::Cancelled};
  }
  if (connection.fd < 0) return {{}, SignInOutcome::TimedOut};

  // The first local connection decides the flow: any local process could
  // end a sign-in this way, but the state and the proof key keep the code
  // useless to anyone but this program.
  c.listener.close();
  if (!set_blocking_with_timeout(connection.fd)) return {{}, SignInOutcome::ListenerFailed};

  std::string buffer;
  char chunk[kReadSize];
  for (;;) {
    // The whole buffer is searched each time, so an end marker split between two reads is still
    // found. Testing before the next recv avoids waiting for data that a browser with a complete
    // request will not send.
    if (buffer.find("\r\n\r\n") != std::string::npos) break;
    if (cancelled(c)) return {{}, SignInOutcome::Cancelled};
    if (clock.now() >= c.deadline) return {{}, SignInOutcome::TimedOut};
    const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {{}, SignInOutcome::InvalidCallback};
    }
    // The browser closed the connection before the head was complete.
    if (n == 0) return {{}, SignInOutcome::InvalidCallback};
    // Checked before appending, so the buffer never exceeds kMaxHeadBytes. Bytes that follow the
    // head in the same read count too.
    if (buffer.size() + static_cast<size_t>(n) > kMaxHeadBytes) return {{}, SignInOutcome::InvalidCallback};
    buffer.append(chunk, static_cast<size_t>(n));
  }
  if (!ql::rt::is_valid_utf8(buffer)) return {{}, SignInOutcome::InvalidCallback};
  send_all(connection.fd, fixed_answer());
  return {std::move(buffer), std::nullopt};
}

SignInOutcome outcome_of(const api::ApiError& error) {
  switch (error.kind) {
    case api::ApiErrorKind::Unauthorized:
      return SignInOutcome::ExchangeRefused;
    case api::ApiErrorKind::RateLimited:
      return SignInOutcome::RateLimited;
    case api::ApiErrorKind::Network:
      return SignInOutcome::NetworkOffline;
    case api::ApiErrorKind::Server:
      break;
  }
  return SignInOutcome::ServiceUnavailable;
}

}  // namespace

void listen_body(ListenerContext c) {
  const std::shared_ptr<AccountState> account = c.account;
  const auto finish = [&](SignInOutcome outcome) { end_flow(*account, c.flow_id, outcome); };

  Received received = receive(c);
  // Read after receive, which refreshes the port from the socket; check_request needs it for the
  // Host comparison.
  const uint16_t port = c.listener.port();
  c.listener.close();
  if (received.outcome) return finish(*received.outcome);

  CheckedRequest checked = check_request(received.head, port, c.state);
  // No code covers both a refused request and a cancellation in the browser; the outcome tells
  // them apart.
  if (!checked.code) return finish(checked.outcome);

  if (!account->client) return finish(SignInOutcome::ServiceUnavailable);
  api::ApiResult<api::TokenGrant> grant = account->client->exchange(*checked.code, c.verifier);
  // A failure that arrives after the user cancelled is reported as Cancelled, not as a network or
  // service problem.
  if (!grant.ok()) return finish(cancelled(c) ? SignInOutcome::Cancelled : outcome_of(grant.error()));

  auto completion =
      std::make_unique<SignInCompletion>(SignInCompletion{c.flow_id, c.expires_at, c.cancel, std::move(grant.value())});
  // Ownership of the tokens moves into the request. If it is not accepted, this thread has to end
  // the flow itself, otherwise the flow would stay open.
  if (session::request(*account, SignedInRequest{std::move(completion)})) return;  // the worker ends the flow
  finish(SignInOutcome::ServiceUnavailable);
}

}  // namespace quillora::account::callback
