#pragma once
// The signed model manifest: verification against the built-in file table
// and key, and the memory and disk caches the download job draws it from.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "local/local_tiers.h"
#include "models/model_http.h"
#include "runtime/clock.h"

namespace quillora::models::fetch {

using local::ModelFileId;

inline constexpr uint64_t kChunkBytes = 16ull * 1024 * 1024;

struct ManifestFile {
  std::string url;
  std::string sha256;
  std::vector<std::string> chunk_sha256;
  uint64_t bytes = 0;
  ModelFileId id = ModelFileId::EnglishV1;
};

struct Manifest {
  std::map<ModelFileId, ManifestFile> files;
  uint64_t sequence = 0;
  int64_t expires_at_unix_ms = 0;
};

struct ManifestError {
  enum class Kind : uint8_t { Signature, SequenceRegressed, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;  // for Invalid
  bool operator==(const ManifestError&) const = default;
};

using ManifestVerdict = std::variant<Manifest, ManifestError>;
using ManifestOutcome = std::variant<Manifest, DownloadFailure>;

// Exactly the seven ids.
std::optional<ModelFileId> parse_model_file_id(std::string_view text);
// Every string is 64 characters of 0-9 or a-f (true for none).
bool all_lower_hex64(const std::vector<std::string>& texts);

// The number of 16 MiB chunks of a file of that size, the last one short.
uint64_t chunk_count(uint64_t bytes);
// base + "/v1/" + sha256 + "/" + name.
std::string model_file_url(std::string_view base, std::string_view sha256, std::string_view name);

// Checks the signature with public_key_text (the Base64 key line), then the
// manifest's form and every recognised file against the built-in table.
// Reads no clock and touches no file.
ManifestVerdict verify_manifest(std::string_view base, std::string_view public_key_text,
                                std::string_view manifest_bytes, std::string_view signature_text,
                                std::optional<uint64_t> floor);

// The manifest back, or server when the clock's wall time has reached expiresAt.
ManifestOutcome manifest_is_fresh(Manifest manifest, const ql::rt::Clock& clock);

// The manifest cache of the download manager, behind its own lock.
struct ManifestCache {
  std::filesystem::path models_folder;
  std::string base;
  std::string public_key_text;

  std::mutex mutex;
  std::optional<Manifest> cached;
  std::optional<ql::rt::MonoTime> fetched_at;
};

inline constexpr auto kManifestReuse = std::chrono::seconds(300);

// A trusted manifest: one verified less than 300 s ago, else the server's,
// else the verified disk copy; an expired one fails with server.
ManifestOutcome obtain_manifest(ManifestCache& cache, ModelHttp& http, const ql::rt::Clock& clock);

}  // namespace quillora::models::fetch
