// HttpsTransport over libcurl (OpenSSL). One easy handle per call, driven by
// a private multi handle so the phase limits are checked every few tens of
// milliseconds; connections, DNS answers and TLS sessions are shared between
// calls through one share handle.

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <mutex>

#include "platform/linux/https_transport.h"

namespace quillora::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Longest wait between two checks of the head and body limits, so these can overrun by about this
// much; socket activity ends a wait sooner.
constexpr int kPollSliceMs = 20;

// Guarded by call_once because transports may be created on several threads, while the library is
// to be set up once per process.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Locks for the share handle, one per data kind.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

// The access kind is ignored: shared access also takes the mutex exclusively.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[static_cast<size_t>(data)].unlock();
}

// Lives on the stack of send() and reaches the callbacks as their user pointer; request and
// response are borrowed. The callbacks run inside curl_multi_perform on the calling thread, so no
// lock is needed. The flags keep the reason for a stop, which curl itself would report only as a
// write error.
struct CallState {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  SteadyClock::time_point start;
  SteadyClock::time_point head_at;
  bool head_done = false;
  // Status and headers wait here until a blank line ends the block, since it may turn out to be an
  // interim answer.
  uint16_t pending_status = 0;
  std::vector<HttpHeader> pending_headers;
  size_t received = 0;
  bool too_large = false;
  bool aborted = false;
  bool timed_out = false;
  bool connected = false;
};

// Called once the connection is established or reused, before the request is sent.
int on_connected(void* user, char*, char*, int, int) {
  // Lets the caller tell a failure before the request could go out, such as a failed name lookup,
  // from a later one.
  static_cast<CallState*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Gets one line per call, line end included, from the status line to the blank line that closes
// the block. Returning anything but n makes curl stop the transfer, which is how the return 0
// cases work.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<CallState*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A status line starts a new block, so headers of an earlier interim answer are dropped.
    st.pending_headers.clear();
    st.pending_status = 0;
    const size_t sp = line.find(' ');
    // Needs room for three digits after the space: in "HTTP/1.1 200 OK" the space is at 8 and the
    // digits at 9 to 11. Otherwise the status stays 0 and the block is not accepted as a head.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      unsigned value = 0;
      const char* first = line.data() + sp + 1;
      const auto [ptr, ec] = std::from_chars(first, first + 3, value);
      if (ec == std::errc() && ptr == first + 3) st.pending_status = static_cast<uint16_t>(value);
    }
    return n;
  }
  if (trim_ows(line).empty()) {
    // End of one header block; interim (1xx) answers are skipped.
    if (st.pending_status >= 200 && !st.head_done) {
      // Set once: the body limit counts from this moment, and trailer lines after the body no
      // longer change the response's headers.
      st.head_done = true;
      st.head_at = SteadyClock::now();
      st.response->status = st.pending_status;
      st.response->headers = std::move(st.pending_headers);
      st.pending_headers.clear();
      if (st.request->max_body_bytes != 0) {
        // Refuses a too large body before any of it is read: with a maximum of 1000, a declared
        // 1001 fails and 1000 passes. A missing or malformed length is ignored here, as
        // on_body_bytes() counts the real bytes anyway.
        const auto length = st.response->header("content-length");
        uint64_t declared = 0;
        const auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
        if (!length.empty() && ec == std::errc() && ptr == length.data() + length.size() &&
            declared > st.request->max_body_bytes) {
          st.too_large = true;
          return 0;
        }
      }
      if (st.request->on_head && !st.request->on_head(st.response->status, st.response->headers)) {
        st.aborted = true;
        return 0;
      }
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    st.pending_headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return n;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<CallState*>(user);
  const size_t n = size * count;
  // Checked before the bytes are used: with a maximum of 100 and 90 received, a block of 20 is
  // refused whole and nothing of it is passed on. A maximum of 0 means no limit.
  if (st.request->max_body_bytes != 0 && st.received + n > st.request->max_body_bytes) {
    st.too_large = true;
    return 0;
  }
  st.received += n;
  // With on_body set the bytes go only there, and response->body stays empty.
  if (st.request->on_body) {
    if (!st.request->on_body(std::string_view(data, n))) {
      st.aborted = true;
      return 0;
    }
  } else {
    st.response->body.append(data, n);
  }
  return n;
}

// The head limit runs from the start of the call, the body limit from the end of the head; 0 turns
// either off. With 10 s and 60 s, a head that arrives after 9 s leaves the body until 69 s.
bool limit_passed(const CallState& st, SteadyClock::time_point now) {
  const auto& l = st.request->limits;
  if (!st.head_done && l.head.count() > 0 && now - st.start >= l.head) return true;
  if (st.head_done && l.body.count() > 0 && now - st.head_at >= l.body) return true;
  return false;
}

// Used only when none of the CallState flags explains the end of the transfer.
HttpFailure classify(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpFailure::None;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpFailure::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpFailure::Tls;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_SEND_ERROR:
      return HttpFailure::Send;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpFailure::Receive;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpFailure::BadRequest;
    default:
      return HttpFailure::Other;
  }
}

class CurlHttpsTransport final : public HttpsTransport {
 public:
  explicit CurlHttpsTransport(HttpsTransportOptions options) : options_(std::move(options)) {
    global_init_once();
    share_ = curl_share_init();
    // Without a share handle calls still work, but each one connects anew. The lock functions are
    // set before any data kind is shared.
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, share_lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, share_unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, &locks_);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~CurlHttpsTransport() override {
    // Every send() must have returned by now, because curl refuses to free a share handle that is
    // in use. locks_ still exists at this point, as members are destroyed after this body.
    if (share_) curl_share_cleanup(share_);
  }
  // The share handle stores the address of locks_, so the object must not be copied.
  CurlHttpsTransport(const CurlHttpsTransport&) = delete;
  CurlHttpsTransport& operator=(const CurlHttpsTransport&) = delete;

  // Blocks until the transfer ends, a callback stops it or a limit passes, and reports failures in
  // the response. The request must stay unchanged until then, as curl reads from it directly.
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response;
    CallState st;
    st.request = &request;
    st.response = &response;
    st.start = SteadyClock::now();

    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    if (!easy || !multi) {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
      response.failure = HttpFailure::Other;
      response.detail = "the HTTP client could not be created";
      return response;
    }
    // curl writes into this buffer during the transfer, so it must outlive the easy handle's use;
    // the zero fill makes "no message" recognisable.
    std::array<char, CURL_ERROR_SIZE> error{};

    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect comes back to the caller as an ordinary answer with its 3xx status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (!options_.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.user_agent.c_str());
    // curl enforces the total and connect limits itself; the head and body limits are checked in
    // the loop below.
    if (request.limits.total.count() > 0)
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total.count()));
    if (request.limits.connect.count() > 0)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body_bytes);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &st);

    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
      } else {
        // Changes only the method word; the POSTFIELDS options below make the request carry a
        // body.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy the data.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    // No "Expect: 100-continue" round trip; the caller's headers as given.
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& h : request.headers) {
      // curl takes "Name:" as an order to remove that header; "Name;" is its form for sending one
      // with an empty value.
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // A failed append returns null and leaves the old list valid, so headers must not be
      // overwritten with it.
      if (curl_slist* next = curl_slist_append(headers, line.c_str())) headers = next;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    CURLcode code = CURLE_OK;
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      // Tested before the limits, so a transfer that finished in this round is not reported as
      // timed out.
      if (finished || running == 0) break;
      if (limit_passed(st, SteadyClock::now())) {
        st.timed_out = true;
        code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    }
    curl_multi_remove_handle(multi, easy);

    // The flags come before curl's code: a stop by a callback reaches curl as a write error, which
    // classify() would turn into Other.
    if (st.too_large) {
      response.failure = HttpFailure::BodyTooLarge;
    } else if (st.aborted) {
      response.failure = HttpFailure::Aborted;
    } else if (st.timed_out) {
      response.failure = HttpFailure::Timeout;
    } else {
      response.failure = classify(code);
    }
    response.connected = st.connected;
    if (response.failure != HttpFailure::None) {
      response.detail = error[0] != '\0' ? std::string(error.data()) : std::string(curl_easy_strerror(code));
      // If the head did arrive, the status stays beside the failure, for example 200 with
      // BodyTooLarge.
      if (!st.head_done) response.status = 0;
    }
    // Freed only after the transfer, because curl keeps using the list without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    return response;
  }

 private:
  HttpsTransportOptions options_;
  ShareLocks locks_;
  CURLSH* share_ = nullptr;
};

}  // namespace

std::shared_ptr<HttpsTransport> make_https_transport(HttpsTransportOptions options) {
  return std::make_shared<CurlHttpsTransport>(std::move(options));
}

}  // namespace quillora::platform
