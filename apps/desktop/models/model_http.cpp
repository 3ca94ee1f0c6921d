/*
 * Runs the model server's requests over the HTTPS transport and sorts the ways they can fail into
 * FetchError kinds, which fetch_failure then narrows to what a download reports. Small fetches
 * collect the whole body in memory; ranged fetches stream pieces to a sink through callbacks that
 * run inside send and share the caller's local variables. A callback can end the transfer early by
 * returning false, and the flags it sets, read after send, tell that apart from a real failure.
 */
#include "models/model_http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "app_version.h"

namespace quillora::models {

std::string_view download_failure_code(DownloadFailure failure) {
  switch (failure) {
    case DownloadFailure::Network:
      return "network_offline";
    case DownloadFailure::Server:
      return "service_unavailable";
    case DownloadFailure::DiskFull:
      return "disk_full";
    case DownloadFailure::Integrity:
      return "integrity_failed";
    // Other leaves the switch for the general code below, which also answers a value outside the
    // enum.
    case DownloadFailure::Other:
      break;
  }
  return "model_download_failed";
}

}  // namespace quillora::models

namespace quillora::models::fetch {
namespace {

using platform::HttpFailure;
using platform::HttpRequest;
using platform::HttpResponse;

void set_limits(HttpRequest& request) {
  request.headers.push_back({"User-Agent", model_user_agent()});
  request.limits.connect = std::chrono::seconds(15);
  request.limits.head = std::chrono::seconds(30);
  request.limits.body = std::chrono::seconds(300);
}

// curl names the phase in its text when connecting or resolving ran out of time.
bool connect_phase_timeout(std::string_view detail) {
  return detail.starts_with("Connection timed out") || detail.starts_with("Resolving timed out") ||
         detail.starts_with("Failed to connect");
}

class TransportModelHttp final : public ModelHttp {
 public:
  explicit TransportModelHttp(std::shared_ptr<platform::HttpsTransport> transport)
      : transport_(std::move(transport)) {}

  SmallBody http_get_small(const std::string& url) override {
    HttpRequest request;
    request.url = url;
    set_limits(request);
    request.max_body_bytes = kSmallBodyLimit;
    HttpResponse response = transport_->send(request);
    SmallBody out;
    // An answered reply other than 200 is reported by its status even if its body broke off; a 200
    // whose body is incomplete goes to the classifier.
    if (response.answered() && response.status != 200) {
      out.error = FetchError::with_status(response.status);
    } else if (!response.complete()) {
      out.error = classify_http_error(response);
    } else {
      out.body = std::move(response.body);
    }
    return out;
  }

  RangeOutcome http_get_range(const std::string& url, uint64_t start, uint64_t length,
                              const RangeSink& sink) override {
    RangeOutcome out;
    // A zero length has no valid Range header: start + length - 1 would fall before start.
    if (length == 0) return out;
    HttpRequest request;
    request.url = url;
    set_limits(request);
    // The end of a Range is inclusive: start 16777216 with length 16777216 asks for
    // bytes=16777216-33554431.
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1)});
    uint64_t to_skip = 0;
    bool wrong_status = false;
    bool full = false;
    request.on_head = [&](uint16_t status, const std::vector<platform::HttpHeader>&) {
      if (status == 206) return true;
      // A server that ignores Range sends the file from byte 0, so the bytes before start are
      // dropped in on_body.
      if (status == 200) {
        to_skip = start;
        return true;
      }
      wrong_status = true;
      return false;
    };
    request.on_body = [&](std::string_view bytes) {
      if (to_skip > 0) {
        const uint64_t skip = std::min<uint64_t>(to_skip, bytes.size());
        to_skip -= skip;
        bytes.remove_prefix(static_cast<size_t>(skip));
      }
      if (bytes.empty()) return true;
      // The room stays above zero here, because the piece that fills the request ends the
      // transfer. With length 100 and 90 delivered, a piece of 25 bytes is cut to 10 and is the
      // last one.
      const uint64_t room = length - out.delivered;
      const bool last = bytes.size() >= room;
      if (last) bytes = bytes.substr(0, static_cast<size_t>(room));
      out.delivered += bytes.size();
      if (!sink(bytes)) {
        out.stopped = true;
        return false;
      }
      if (last) {
        full = true;
        return false;
      }
      return true;
    };
    HttpResponse response = transport_->send(request);
    if (wrong_status) {
      out.error = FetchError::with_status(response.status);
      return out;
    }
    // A deliberate stop is tested before the classifier, which could otherwise report it as a
    // failure. A complete body shorter than length also returns without an error, so only
    // delivered shows the shortfall.
    if (out.stopped || full || response.complete()) return out;
    // A 200 body that ended while it was being skipped hands back an empty reader.
    if (response.answered() && to_skip > 0 && response.failure == HttpFailure::Receive) return out;
    out.error = classify_http_error(response);
    return out;
  }

 private:
  std::shared_ptr<platform::HttpsTransport> transport_;
};

}  // namespace

DownloadFailure fetch_failure(const FetchError& error) {
  switch (error.kind) {
    case FetchError::Kind::Offline:
      return DownloadFailure::Network;
    case FetchError::Kind::Status:
      return DownloadFailure::Server;
    default:
      return DownloadFailure::Other;
  }
}

FetchError classify_io_error(std::error_code error) {
  // The numbers are compared with errno values only in these two categories; in another category
  // the same number can mean something else.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    switch (error.value()) {
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
        return FetchError::offline();
      case ECONNRESET:
        return FetchError::interrupted();
      case ETIMEDOUT:
        return FetchError::timed_out();
      default:
        break;
    }
  }
  std::string text = error.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return FetchError::other(std::move(text));
}

FetchError classify_http_error(const HttpResponse& response) {
  switch (response.failure) {
    case HttpFailure::Connect:
      return FetchError::offline();
    case HttpFailure::Timeout:
      // Running out of time before a connection exists counts as offline, which fetch_failure
      // reports as Network; a later timeout ends there as Other.
      if (!response.answered() && connect_phase_timeout(response.detail)) return FetchError::offline();
      return FetchError::timed_out();
    case HttpFailure::Receive:
    case HttpFailure::Send:
      return FetchError::interrupted();
    case HttpFailure::BodyTooLarge:
      return FetchError::other("the body is larger than allowed");
    case HttpFailure::None:
      if (!response.answered()) return FetchError::other("no answer");
      return FetchError::with_status(response.status);
    default:
      break;
  }
  return FetchError::other(response.detail.empty() ? std::string(platform::http_failure_name(response.failure))
                                                   : response.detail);
}

std::string model_user_agent() { return "quillora/" QUILLORA_VERSION " (linux)"; }

std::shared_ptr<ModelHttp> make_model_http(std::shared_ptr<platform::HttpsTransport> transport) {
  return std::make_shared<TransportModelHttp>(std::move(transport));
}

}  // namespace quillora::models::fetch
