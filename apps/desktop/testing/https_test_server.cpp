/*
 * Runs a small scripted HTTPS server inside the test process. The constructor makes the keys and
 * certificates, binds the socket and starts the acceptor thread last; the acceptor gives each
 * connection its own thread running serve. That thread reads one request, asks answer_for to
 * record it and pick an answer, then sends the answer, with stalls or a cut if scripted. Routes,
 * fallback, recorded requests and the connection threads are shared under mutex_, while stopping_
 * is an atomic that the waiting loops poll. The destructor stops and joins the threads before it
 * closes the listening socket and removes the folder.
 */
#include "testing/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quillora::testing {

namespace {

// Compares header names without regard to case. The casts to unsigned char are needed because
// tolower is undefined for negative values other than EOF.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Throws, so a constructor step that fails never continues with a half-made object.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test server: " + what); }

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// Builds one extension from its OpenSSL configuration text. The context supplies the subject and
// issuer certificates, which the key identifier extensions read their values from.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension refused");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so this one still belongs to us.
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer_key (itself when issuer is null).
CertPtr make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool authority,
                  long serial) {
  CertPtr cert(X509_new());
  if (!cert) fail("certificate allocation failed");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past and ends two days ahead, so a small clock difference does
  // not make the new certificate invalid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  // Without an issuer the certificate names itself, which makes it self-signed when issuer_key is
  // its own key.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the issuer's subject key identifier and fails if there is none, so the issuer must
    // have been made with authority set.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("certificate signing failed");
  return cert;
}

// Writes all of data, or returns false at the first failed write. Each write is capped at 1 MiB,
// which keeps the length within the int that SSL_write takes.
bool send_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason_phrase(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Other codes still get a phrase, so a test can script a status that is not listed here.
    default: return "Status";
  }
}

}  // namespace

ScriptedAnswer ScriptedAnswer::json(uint16_t status, std::string body) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  size_t count = 0;
  for (const auto& h : headers)
    if (same_name(h.first, name)) ++count;
  return count;
}

// Owns the TLS context and keeps OpenSSL types out of the header. As a member it is destroyed
// after the destructor body has joined the threads that use it.
struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// The order matters: the authority comes before the server certificate it signs, and the socket
// listens before the acceptor starts. The local key and certificate owners may go at the end,
// since the TLS context holds its own references.
HttpsTestServer::HttpsTestServer() : tls_(std::make_unique<Tls>()) {
  // A client that hangs up early must not end the test process.
  signal(SIGPIPE, SIG_IGN);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/ql-https-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) fail("no temporary folder");
  folder_ = pattern;
  ca_file_ = folder_ + "/ca.pem";

  KeyPtr ca_key = make_key();
  CertPtr ca = make_cert("Quillora test authority", ca_key.get(), nullptr, ca_key.get(), true, 1);
  KeyPtr server_key = make_key();
  CertPtr server = make_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false, 2);

  FILE* f = std::fopen(ca_file_.c_str(), "we");
  if (!f) fail("cannot write the authority file");
  const bool written = PEM_write_X509(f, ca.get()) == 1;
  std::fclose(f);
  if (!written) fail("cannot write the authority file");

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!tls_->ctx || SSL_CTX_use_certificate(tls_->ctx, server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx, server_key.get()) != 1)
    fail("TLS context refused the certificate");

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket failed");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
    fail("cannot listen on 127.0.0.1");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no connection can be added after the list is taken.
HttpsTestServer::~HttpsTestServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard g(mutex_);
    // The threads are moved out and joined without the lock, because serve takes mutex_ in
    // answer_for and would otherwise deadlock with this join.
    connections.swap(connections_);
  }
  for (auto& t : connections)
    if (t.joinable()) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string HttpsTestServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsTestServer::route(const std::string& path, ScriptedAnswer answer) {
  route(path, std::vector<ScriptedAnswer>{std::move(answer)});
}

// Replaces the earlier answers for the path. An empty list leaves an empty queue, which answer_for
// treats as no match.
void HttpsTestServer::route(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard g(mutex_);
  routes_[path] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
}

void HttpsTestServer::set_fallback(std::function<ScriptedAnswer(const RecordedRequest&)> fallback) {
  std::lock_guard g(mutex_);
  fallback_ = std::move(fallback);
}

// Returns a copy, so the caller can inspect it while connections keep adding requests.
std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

void HttpsTestServer::clear_requests() {
  std::lock_guard g(mutex_);
  requests_.clear();
}

// Records the request first, so it is listed whether or not a route matches. The whole target is
// tried before the bare path: "/a?x=1" is looked up as such, then as "/a".
ScriptedAnswer HttpsTestServer::answer_for(const RecordedRequest& request) {
  std::function<ScriptedAnswer(const RecordedRequest&)> fallback;
  {
    std::lock_guard g(mutex_);
    requests_.push_back(request);
    for (const std::string* key : {&request.target, &request.path}) {
      auto it = routes_.find(*key);
      if (it == routes_.end() || it->second.empty()) continue;
      ScriptedAnswer a = it->second.front();
      // The last answer stays in the queue. With 503 then 200 scripted, the client gets 503, 200,
      // 200 and so on.
      if (it->second.size() > 1) it->second.pop_front();
      return a;
    }
    // The fallback is copied and called after the lock is released, so it may call route or
    // requests on this server without deadlocking.
    fallback = fallback_;
  }
  if (fallback) return fallback(request);
  ScriptedAnswer none;
  none.status = 404;
  return none;
}

void HttpsTestServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice stopping_ soon even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The destructor takes this same list under mutex_, so a thread is added to it under the lock
    // too.
    std::lock_guard g(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// Handles one connection from handshake to close and owns fd. Each way out goes through finish,
// which releases the TLS session and the socket.
void HttpsTestServer::serve(int fd) {
  // A read or write that blocks for 10 seconds fails, so a silent client cannot hold this thread,
  // and the destructor that joins it, forever.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(tls_->ctx);
  // Captures ssl by reference, so setting it to null further down skips the TLS shutdown and only
  // closes the socket.
  const auto finish = [&] {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  };
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    // The OpenSSL error queue belongs to the thread, so a failed handshake is cleared from it
    // here.
    ERR_clear_error();
    finish();
    return;
  }

  // The request head, then a body of Content-Length bytes.
  std::string data;
  size_t head_end = std::string::npos;
  char buffer[16384];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // A head that passes 1 MiB without its blank line is given up; head_end is still npos, so the
    // connection closes unanswered.
    if (data.size() > (1 << 20)) break;
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (head_end == std::string::npos) {
    finish();
    return;
  }
  RecordedRequest request;
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // The request line splits at its first two spaces: in "GET /a?x=1 HTTP/1.1" they are at 3 and
  // 10, which gives the method GET and the target "/a?x=1".
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) {
    finish();
    return;
  }
  request.method = std::string(first.substr(0, sp1));
  request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  size_t content_length = 0;
  // The head ends before the blank line, so the last header has no line break after it; next is
  // then npos and the loop ends. Lines without a colon are skipped.
  while (line_end != std::string_view::npos && line_end < head.size()) {
    const size_t start = line_end + 2;
    size_t next = head.find("\r\n", start);
    std::string_view line = head.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (same_name(line.substr(0, colon), "content-length"))
        std::from_chars(value.data(), value.data() + value.size(), content_length);
    }
    line_end = next;
  }
  // The reads for the head may already have taken in part of the body, so the body starts with
  // what is left over.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < content_length) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    // If the client stops early, the part that arrived is still recorded and answered.
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }

  // From here on the request is visible to requests(), even if the answer stalls before its first
  // byte.
  const ScriptedAnswer answer = answer_for(request);
  // Blocks until the client closes its side, a read fails or the server stops. Polling every 20 ms
  // keeps the destructor from waiting on a stalled answer.
  const auto wait_for_hangup = [&] {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char probe;
        // Peeking leaves the bytes in the socket, so the TLS layer can still read them as whole
        // records. A result of 0 means that the client closed.
        if (recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
        // Unexpected bytes: drain them through TLS and keep waiting.
        if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
      }
    }
  };
  if (answer.stall == ScriptedAnswer::Stall::BeforeStatus) {
    wait_for_hangup();
    finish();
    return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (answer.chunk_size > 0) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // The full body size is announced even when only half will be sent, which is how the client
    // can tell that the body is incomplete.
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(ssl, out)) {
    finish();
    return;
  }
  if (answer.stall == ScriptedAnswer::Stall::AfterHeaders) {
    wait_for_hangup();
    finish();
    return;
  }

  const size_t half = answer.body.size() / 2;
  const bool partial = answer.stall == ScriptedAnswer::Stall::MidBody || answer.cut_body;
  std::string_view body = answer.body;
  // Half is rounded down: a 5-byte body sends 2 bytes.
  if (partial) body = body.substr(0, half);
  bool ok = true;
  if (answer.chunk_size > 0) {
    // Each piece goes out as its size in hex, the bytes and a line break. A 5-byte body with
    // chunk_size 2 is sent as pieces of 2, 2 and 1; substr shortens the last one.
    for (size_t at = 0; ok && at < body.size(); at += answer.chunk_size) {
      const std::string_view piece = body.substr(at, answer.chunk_size);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      ok = send_all(ssl, size_line) && send_all(ssl, piece) && send_all(ssl, "\r\n");
    }
    // The zero-length chunk marks a complete body, so it is left out when the body is partial.
    if (ok && !partial) ok = send_all(ssl, "0\r\n\r\n");
  } else {
    ok = send_all(ssl, body);
  }
  if (ok && answer.stall == ScriptedAnswer::Stall::MidBody) wait_for_hangup();
  // This comes after the stall, so an answer with both settings waits for the client first and
  // then drops the connection.
  if (answer.cut_body) {
    // Close without a TLS close-notify: the client sees the connection lost.
    SSL_free(ssl);
    ssl = nullptr;
  }
  finish();
}

}  // namespace quillora::testing
