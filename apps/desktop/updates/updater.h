#pragma once
// The platform updater: reads the signed release manifest, downloads a
// release package with progress and checks its minisign signature with the
// configured public key before anyone may use the bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/linux/https_transport.h"
#include "updates/manifest.h"
#include "runtime/minisign.h"

namespace quillora::updates {

// The package is kept in memory until the install; larger ones are refused.
inline constexpr uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// A progress event at most once per this many bytes (plus the final one).
inline constexpr uint64_t kProgressStep = 524288;

// Content-Length as a plain unsigned decimal number ("+5" counts; " 5",
// "-5", "5x" do not).
std::optional<uint64_t> parse_content_length(std::string_view text);

struct DownloadProgress {
  uint64_t downloaded = 0;
  std::optional<uint64_t> total;
};

// Decides after each chunk whether a progress event is due.
class ProgressCounter {
 public:
  explicit ProgressCounter(std::optional<uint64_t> total) : total_(total) {}
  // Adds a chunk; answers the progress to report, or none.
  std::optional<DownloadProgress> add(uint64_t chunk_length);
  uint64_t downloaded() const { return downloaded_; }

 private:
  uint64_t downloaded_ = 0;
  uint64_t last_reported_ = 0;
  std::optional<uint64_t> total_;
};

struct UpdaterConfig {
  std::string endpoint;        // the manifest address (https)
  std::string pubkey_base64;   // Base64 of the minisign public-key file text
  std::string current_version; // this build's version
};

struct UpdaterError {
  std::string message;
};

class Updater {
 public:
  // Fails when the key or the endpoint is unusable.
  static std::variant<Updater, UpdaterError> build(const UpdaterConfig& config,
                                                   std::shared_ptr<platform::HttpsTransport> transport);

  // A release strictly newer than the current version, none, or an error.
  std::variant<std::optional<Release>, UpdaterError> check() const;

  // Downloads the package and verifies it; progress is called from this thread.
  std::variant<std::string, UpdaterError> download(
      const Release& release, const std::function<void(const DownloadProgress&)>& progress,
      uint64_t max_bytes = kMaxPackageBytes) const;

  // Checks bytes against the release's signature with the configured key.
  std::optional<UpdaterError> verify(const Release& release, std::string_view bytes) const;

  const ql::rt::MinisignPublicKey& key() const { return key_; }

 private:
  Updater() = default;
  // GET with https-only redirects (at most 5).
  platform::HttpResponse get(std::string url, platform::HttpRequest request,
                             std::optional<UpdaterError>& error) const;

  UpdaterConfig config_;
  SemVer current_;
  ql::rt::MinisignPublicKey key_;
  std::shared_ptr<platform::HttpsTransport> transport_;
};

}  // namespace quillora::updates
