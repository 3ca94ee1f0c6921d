/*
 * Fetches the release manifest, decides whether it names a newer version, and downloads the
 * package into memory. An Updater comes only from build, which checks its configuration first;
 * check and download then share one GET routine that follows redirects over https alone.
 * Downloaded bytes reach the caller only after their signature matches the configured key, and
 * verify can be called again later on the same bytes. Failures come back as UpdaterError values
 * with a readable message.
 */
#include "updates/updater.h"

#include <algorithm>
#include <charconv>

namespace quillora::updates {

std::optional<uint64_t> parse_content_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // This runs after one plus sign was removed, so "+" alone and "++5" are both refused, as is an
  // empty text.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits were checked above, so what is left to catch is overflow: 18446744073709551615
  // still fits, one more gives no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The step is measured from the last report, not from fixed multiples. Chunks of 300000 bytes give
// nothing at 300000, a report at 600000, and the next one at 1200000, since 900000 is only 300000
// further on. Without a known total there is no extra report at the end.
std::optional<DownloadProgress> ProgressCounter::add(uint64_t chunk_length) {
  downloaded_ += chunk_length;
  if (downloaded_ - last_reported_ >= kProgressStep || (total_ && downloaded_ == *total_)) {
    last_reported_ = downloaded_;
    return DownloadProgress{downloaded_, total_};
  }
  return std::nullopt;
}

std::variant<Updater, UpdaterError> Updater::build(const UpdaterConfig& config,
                                                   std::shared_ptr<platform::HttpsTransport> transport) {
  Updater updater;
  auto key = ql::rt::parse_encoded_minisign_public_key(config.pubkey_base64);
  if (!key) return UpdaterError{"the configured public key is not a minisign public key"};
  auto current = parse_semver(config.current_version);
  if (!current) return UpdaterError{"the program's version is not a semantic version"};
  if (!is_https_url(config.endpoint)) return UpdaterError{"the update address is not an https address"};
  if (!transport) return UpdaterError{"no HTTPS transport"};
  // The fields are filled only after every check has passed, so an Updater that a caller holds has
  // a parsed key, a parsed version, an https endpoint and a transport.
  updater.config_ = config;
  updater.current_ = *current;
  updater.key_ = *key;
  updater.transport_ = std::move(transport);
  return updater;
}

// Sends the same request, with its headers, limits and callbacks, to each address in the redirect
// chain. When error is set, the returned response is merely the redirect that was refused, so
// callers look at error first.
platform::HttpResponse Updater::get(std::string url, platform::HttpRequest request,
                                    std::optional<UpdaterError>& error) const {
  for (int hop = 0;; ++hop) {
    request.url = url;
    platform::HttpResponse response = transport_->send(request);
    if (response.status >= 300 && response.status < 400 && response.status != 304) {
      std::string location(response.header("Location"));
      // A redirect without a target, like a 304, is returned as it is; the callers' status checks
      // then turn it into an error.
      if (location.empty()) return response;
      if (!is_https_url(location)) {
        error = UpdaterError{"a redirect leaves https"};
        return response;
      }
      // hop is 0 for the first address, so redirects are followed at hops 0 to 4, five in all, and
      // a sixth is refused.
      if (hop >= 5) {
        error = UpdaterError{"too many redirects"};
        return response;
      }
      url = std::move(location);
      continue;
    }
    return response;
  }
}

std::variant<std::optional<Release>, UpdaterError> Updater::check() const {
  platform::HttpRequest request;
  request.headers.push_back({"Accept", "application/json"});
  request.limits.total = std::chrono::seconds(30);
  request.max_body_bytes = 1024 * 1024;
  std::optional<UpdaterError> error;
  platform::HttpResponse response = get(config_.endpoint, std::move(request), error);
  if (error) return *error;
  // A transfer that broke off is reported by its transport failure before the status or the body
  // is looked at.
  if (!response.complete()) {
    return UpdaterError{"the release manifest could not be fetched (" +
                        std::string(platform::http_failure_name(response.failure)) + ")"};
  }
  if (response.status < 200 || response.status > 299) {
    return UpdaterError{"the release manifest request failed with status: " + std::to_string(response.status)};
  }
  ManifestResult manifest = parse_manifest(response.body);
  if (!manifest.error.empty()) return UpdaterError{manifest.error};
  if (!manifest.release) return std::optional<Release>{};
  auto version = parse_semver(manifest.release->version);
  // Equal versions compare as 0 and count as no update, so a manifest that still names the running
  // version, or an older one, offers nothing.
  if (compare_semver(*version, current_) <= 0) return std::optional<Release>{};
  return manifest.release;
}

std::variant<std::string, UpdaterError> Updater::download(
    const Release& release, const std::function<void(const DownloadProgress&)>& progress,
    uint64_t max_bytes) const {
  std::string bytes;
  std::optional<ProgressCounter> counter;
  bool too_large = false;
  platform::HttpRequest request;
  request.headers.push_back({"Accept", "application/octet-stream"});
  request.limits.connect = std::chrono::seconds(30);
  request.limits.head = std::chrono::seconds(60);
  // A stalled transfer must not hold the install flag for ever.
  request.limits.body = std::chrono::hours(2);
  request.max_body_bytes = max_bytes;
  uint16_t status = 0;
  // Runs once for each response head, redirects included. Only a 2xx head creates the counter, and
  // on_body uses the counter's presence to tell package bytes from a redirect's body.
  request.on_head = [&](uint16_t s, const std::vector<platform::HttpHeader>& headers) {
    status = s;
    if (s >= 300 && s < 400) return true;  // a redirect: the body is not ours
    if (s < 200 || s > 299) return false;
    std::optional<uint64_t> total;
    for (const auto& h : headers) {
      // The length test comes first because std::equal would otherwise read past the 14 characters
      // of the literal. Only the header's side is lowercased.
      if (h.name.size() == 14 && std::equal(h.name.begin(), h.name.end(), "content-length",
                                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        // A length that does not parse leaves total empty: the download goes on, with progress
        // that has no total.
        total = parse_content_length(h.value);
        break;
      }
    }
    // A declared size over the limit ends the transfer before any body is stored. The flag keeps
    // the reason, so it can be reported ahead of the broken-off transfer.
    if (total && *total > max_bytes) {
      too_large = true;
      return false;
    }
    bytes.clear();
    if (total) bytes.reserve(*total);
    counter.emplace(total);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (!counter) return true;  // body of a redirect
    bytes.append(chunk);
    if (auto event = counter->add(chunk.size()); event && progress) progress(*event);
    return true;
  };
  std::optional<UpdaterError> error;
  platform::HttpResponse response = get(release.url, std::move(request), error);
  if (error) return *error;
  if (too_large) return UpdaterError{"the package is larger than 512 MiB"};
  // Status 0 is let through here so that the transport failure below names the cause.
  if (response.status != 0 && (response.status < 200 || response.status > 299)) {
    return UpdaterError{"Download request failed with status: " + std::to_string(response.status)};
  }
  // Catches a body that passes the limit while arriving, for example when no length was declared.
  if (response.failure == platform::HttpFailure::BodyTooLarge) {
    return UpdaterError{"the package is larger than 512 MiB"};
  }
  if (!response.complete()) {
    return UpdaterError{"the package download failed (" +
                        std::string(platform::http_failure_name(response.failure)) + ")"};
  }
  if (auto bad = verify(release, bytes)) return *bad;
  (void)status;
  return bytes;
}

// The key comes from the configuration and only the signature from the release, so a manifest
// cannot bring its own key.
std::optional<UpdaterError> Updater::verify(const Release& release, std::string_view bytes) const {
  ql::rt::MinisignVerdict verdict = ql::rt::verify_minisign(key_, release.signature_text, bytes);
  if (!verdict.ok) return UpdaterError{"signature verification failed: " + verdict.error};
  return std::nullopt;
}

}  // namespace quillora::updates
