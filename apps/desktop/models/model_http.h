#pragma once
// The model server client: small whole-body fetches (the manifest and its
// signature) and ranged fetches of model file chunks, with their failures
// sorted into the kinds the download job reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/https_transport.h"

namespace quillora::models {

// The kind of a failed model download, one byte.
enum class DownloadFailure : uint8_t { Network = 0, Server = 1, DiskFull = 2, Integrity = 3, Other = 4 };

// The code shown for a failure ("network_offline", "service_unavailable", ...).
std::string_view download_failure_code(DownloadFailure failure);

}  // namespace quillora::models

namespace quillora::models::fetch {

struct FetchError {
  enum class Kind : uint8_t { Offline, Status, Interrupted, TimedOut, Other };
  Kind kind = Kind::Other;
  uint16_t status = 0;  // for Status
  std::string text;     // for Other

  static FetchError offline() { return {Kind::Offline, 0, {}}; }
  static FetchError with_status(uint16_t code) { return {Kind::Status, code, {}}; }
  static FetchError interrupted() { return {Kind::Interrupted, 0, {}}; }
  static FetchError timed_out() { return {Kind::TimedOut, 0, {}}; }
  static FetchError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  bool operator==(const FetchError&) const = default;
};

// Offline -> network, Status -> server, everything else -> other.
DownloadFailure fetch_failure(const FetchError& error);

// An operating-system error by its kind.
FetchError classify_io_error(std::error_code error);
// A request that did not give a complete answer.
FetchError classify_http_error(const platform::HttpResponse& response);

inline constexpr size_t kSmallBodyLimit = 1024 * 1024;

struct SmallBody {
  std::string body;
  std::optional<FetchError> error;
  bool ok() const { return !error.has_value(); }
};

// What a ranged fetch handed to its sink: delivered bytes, and the failure
// that ended the body early, if any. stopped: the sink asked to stop.
struct RangeOutcome {
  uint64_t delivered = 0;
  std::optional<FetchError> error;
  bool stopped = false;
};

// Receives the bytes of a ranged fetch in order; false stops the transfer.
using RangeSink = std::function<bool(std::string_view bytes)>;

// Replaceable so that the download machinery can run against a substitute.
class ModelHttp {
 public:
  virtual ~ModelHttp() = default;
  // GET url: status 200 with a body of at most 1 MiB, else a failure.
  virtual SmallBody http_get_small(const std::string& url) = 0;
  // GET url with "Range: bytes=start-(start+length-1)". A 206 body is passed
  // on; of a 200 body the first start bytes are skipped. Never more than
  // length bytes reach the sink; any other status fails as Status.
  virtual RangeOutcome http_get_range(const std::string& url, uint64_t start, uint64_t length,
                                      const RangeSink& sink) = 0;
};

// The user agent of every model request.
std::string model_user_agent();

// The real client over the program's HTTPS transport: 15 s to connect, 30 s
// for the response head, 300 s for each body; no limit on the whole request.
std::shared_ptr<ModelHttp> make_model_http(std::shared_ptr<platform::HttpsTransport> transport);

}  // namespace quillora::models::fetch
