/*
 * Turns the bytes of a signed JSON manifest into a checked table of model files and decides which
 * copy a caller gets. verify_manifest tests the signature over the raw bytes, read_raw turns them
 * into plain fields, and each recognised entry must then agree with the built-in registry.
 * obtain_manifest puts this on top of a memory copy, the server and a disk copy, holding the
 * cache's lock from start to end. Whichever copy wins passes through manifest_is_fresh last, so an
 * expired manifest leaves as a failure.
 */
#include "models/manifest.h"

#include <array>

#include "runtime/json_strict.h"
#include "runtime/time_format.h"
#include "runtime/utf8.h"
#include "store/json_file.h"
#include "runtime/minisign.h"

namespace quillora::models::fetch {
namespace {

using nlohmann::json;

// The ids parse_model_file_id searches. An id left out here is not recognised in a manifest, and
// verify_manifest then passes over its entry without an error.
constexpr std::array<ModelFileId, 7> kAllIds = {ModelFileId::EnglishV1, ModelFileId::LiveV1, ModelFileId::LiteV1,
                                                ModelFileId::StandardV1, ModelFileId::ProV1, ModelFileId::LidV1,
                                                ModelFileId::VadV1};

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct RawFile {
  std::string id;
  std::string name;
  std::string url;
  uint64_t bytes = 0;
  std::string sha256;
  uint64_t chunk_bytes = 0;
  std::vector<std::string> chunk_sha256;
};

struct Raw {
  uint32_t schema = 0;
  std::string key_id;
  uint64_t sequence = 0;
  std::string expires_at;
  std::vector<RawFile> files;
};

// One object's required members: present, of their type, and given once.
class Members {
 public:
  // Keeps references to the object and the parse result, so both must outlive it. The pointer is
  // the object's place in the document, empty for the root and "/files/2" for the third file.
  Members(const json& object, const ql::rt::StrictJsonResult& parsed, std::string pointer)
      : object_(object), parsed_(parsed), pointer_(std::move(pointer)) {}

  // A duplicated member counts as missing, since two values for one key would leave it open which
  // one was meant.
  const json* get(std::string_view key) const {
    if (parsed_.is_duplicate(ql::rt::json_pointer_append(pointer_, key))) return nullptr;
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }
  bool string(std::string_view key, std::string& out) const {
    const json* v = get(key);
    if (!v || !v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  }
  bool unsigned_number(std::string_view key, uint64_t& out) const {
    const json* v = get(key);
    if (!v || !v->is_number_unsigned()) return false;
    out = v->get<uint64_t>();
    return true;
  }

 private:
  const json& object_;
  const ql::rt::StrictJsonResult& parsed_;
  std::string pointer_;
};

std::optional<Raw> read_raw(std::string_view bytes) {
  ql::rt::StrictJsonOptions options;
  // Duplicates are let through by the parse and refused in Members::get instead, so only a
  // repeated member that is read here fails the manifest; a repeated unknown one does not.
  options.reject_duplicate_keys = false;
  const auto parsed = ql::rt::parse_json_strict(bytes, options);
  if (!parsed.ok() || !parsed.value->is_object()) return std::nullopt;
  const json& root = *parsed.value;
  Members top(root, parsed, "");
  Raw raw;
  uint64_t schema = 0;
  // The range test comes before the cast: 4294967297 would otherwise narrow to 1 and pass as the
  // known schema.
  if (!top.unsigned_number("schema", schema) || schema > UINT32_MAX) return std::nullopt;
  raw.schema = static_cast<uint32_t>(schema);
  if (!top.string("keyId", raw.key_id) || !top.unsigned_number("sequence", raw.sequence) ||
      !top.string("expiresAt", raw.expires_at)) {
    return std::nullopt;
  }
  const json* files = top.get("files");
  if (!files || !files->is_array()) return std::nullopt;
  for (size_t i = 0; i < files->size(); ++i) {
    const json& element = (*files)[i];
    if (!element.is_object()) return std::nullopt;
    Members m(element, parsed, "/files/" + std::to_string(i));
    RawFile file;
    if (!m.string("id", file.id) || !m.string("name", file.name) || !m.string("url", file.url) ||
        !m.unsigned_number("bytes", file.bytes) || !m.string("sha256", file.sha256) ||
        !m.unsigned_number("chunkBytes", file.chunk_bytes)) {
      return std::nullopt;
    }
    const json* chunks = m.get("chunkSha256");
    if (!chunks || !chunks->is_array()) return std::nullopt;
    for (const json& hash : *chunks) {
      if (!hash.is_string()) return std::nullopt;
      file.chunk_sha256.push_back(hash.get<std::string>());
    }
    raw.files.push_back(std::move(file));
  }
  return raw;
}

ManifestError invalid(std::string text) { return {ManifestError::Kind::Invalid, std::move(text)}; }

}  // namespace

std::optional<ModelFileId> parse_model_file_id(std::string_view text) {
  for (ModelFileId id : kAllIds) {
    if (ql::local::model_file_text(id) == text) return id;
  }
  return std::nullopt;
}

bool all_lower_hex64(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (!is_lower_hex64(text)) return false;
  }
  return true;
}

uint64_t chunk_count(uint64_t bytes) { return bytes / kChunkBytes + 1; }

std::string model_file_url(std::string_view base, std::string_view sha256, std::string_view name) {
  std::string url(base);
  url += "/v1/";
  url += sha256;
  url += "/";
  url += name;
  return url;
}

ManifestVerdict verify_manifest(std::string_view base, std::string_view public_key_text,
                                std::string_view manifest_bytes, std::string_view signature_text,
                                std::optional<uint64_t> floor) {
  const auto key = ql::rt::parse_minisign_public_key(public_key_text);
  if (!key) return ManifestError{ManifestError::Kind::Signature, {}};
  // The signature covers the manifest's exact bytes and is tested before they are parsed, so
  // unsigned input never reaches the JSON reader.
  if (!ql::rt::verify_minisign(*key, signature_text, manifest_bytes).ok) {
    return ManifestError{ManifestError::Kind::Signature, {}};
  }
  const auto raw = read_raw(manifest_bytes);
  if (!raw) return invalid("not a manifest");
  if (raw->schema != 1) return invalid("unknown schema");
  constexpr std::string_view kKeyPrefix = "ql-models-";
  if (!raw->key_id.starts_with(kKeyPrefix)) return invalid("key id");
  // An equal sequence passes, so the same manifest can be fetched again: with a floor of 7, 7 and
  // 8 are accepted and 6 is refused.
  if (floor && raw->sequence < *floor) return ManifestError{ManifestError::Kind::SequenceRegressed, {}};
  const auto expires = ql::rt::parse_rfc3339_millis(raw->expires_at);
  if (!expires) return invalid("expiresAt");

  Manifest manifest;
  manifest.sequence = raw->sequence;
  manifest.expires_at_unix_ms = *expires;
  for (const RawFile& file : raw->files) {
    const auto id = parse_model_file_id(file.id);
    // Unknown ids are skipped before their values are checked, so a manifest may list files this
    // program does not know. read_raw still requires the full set of members from them.
    if (!id) continue;
    const std::string_view name = local::model_file_name(*id);
    if (file.name != name || file.bytes != local::model_file_size(*id)) {
      return invalid("file does not match the registry");
    }
    // The URL is rebuilt from the base, the hash and the registry name and must match to the
    // letter, so an entry cannot direct the download to another address.
    if (!is_lower_hex64(file.sha256) || file.url != model_file_url(base, file.sha256, name)) {
      return invalid("file url or hash");
    }
    if (file.chunk_bytes != kChunkBytes || file.chunk_sha256.size() != chunk_count(file.bytes) ||
        !all_lower_hex64(file.chunk_sha256)) {
      return invalid("chunk hashes");
    }
    manifest.files[*id] = ManifestFile{file.url, file.sha256, file.chunk_sha256, file.bytes, *id};
  }
  return manifest;
}

ManifestOutcome manifest_is_fresh(Manifest manifest, const ql::rt::Clock& clock) {
  if (clock.now_unix_ms() >= manifest.expires_at_unix_ms) return DownloadFailure::Server;
  return manifest;
}

ManifestOutcome obtain_manifest(ManifestCache& cache, ModelHttp& http, const ql::rt::Clock& clock) {
  // Held across the disk reads and the requests: a second caller waits, then usually finds the new
  // memory copy instead of fetching again.
  std::lock_guard lock(cache.mutex);
  // The age is measured on the monotonic clock, so a change of the wall time does not stretch it;
  // expiry is still judged by wall time on each reuse.
  if (cache.cached && cache.fetched_at && clock.now() - *cache.fetched_at < kManifestReuse) {
    return manifest_is_fresh(*cache.cached, clock);
  }

  const auto manifest_path = cache.models_folder / "manifest.json";
  const auto signature_path = cache.models_folder / "manifest.json.sig";
  std::optional<Manifest> fallback;
  {
    auto bytes = store::read_whole_file(manifest_path, kSmallBodyLimit);
    auto signature = store::read_whole_file(signature_path, kSmallBodyLimit);
    if (bytes.error == 0 && signature.error == 0 && ql::rt::is_valid_utf8(signature.bytes)) {
      // No floor applies to the disk copy; its own sequence becomes the floor for the server's
      // answer below.
      auto verdict = verify_manifest(cache.base, cache.public_key_text, bytes.bytes, signature.bytes, std::nullopt);
      if (auto* m = std::get_if<Manifest>(&verdict)) fallback = std::move(*m);
    }
  }

  DownloadFailure failure = DownloadFailure::Server;
  auto fetched = [&]() -> std::optional<Manifest> {
    SmallBody body = http.http_get_small(cache.base + "/manifest.json");
    if (!body.ok()) {
      failure = fetch_failure(*body.error);
      return std::nullopt;
    }
    SmallBody signature = http.http_get_small(cache.base + "/manifest.json.sig");
    if (!signature.ok()) {
      failure = fetch_failure(*signature.error);
      return std::nullopt;
    }
    if (!ql::rt::is_valid_utf8(signature.body)) {
      failure = DownloadFailure::Server;
      return std::nullopt;
    }
    std::optional<uint64_t> floor;
    if (fallback) floor = fallback->sequence;
    auto verdict = verify_manifest(cache.base, cache.public_key_text, body.body, signature.body, floor);
    auto* manifest = std::get_if<Manifest>(&verdict);
    if (!manifest) {
      failure = DownloadFailure::Server;
      return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::create_directories(cache.models_folder, ec);
    if (!ec) {
      // A failed write only costs the fallback; the manifest is used either way.
      (void)store::write_text_atomically(manifest_path, body.body);
      (void)store::write_text_atomically(signature_path, signature.body);
    }
    // Only a server manifest is kept in memory. After a disk fallback the next call asks the
    // server again.
    cache.cached = *manifest;
    cache.fetched_at = clock.now();
    return std::move(*manifest);
  }();

  if (fetched) return manifest_is_fresh(std::move(*fetched), clock);
  // The fallback serves for every failed fetch, whether the cause was the network, the signature
  // or an older sequence. The failure kind is returned only when no disk copy verified.
  if (fallback) return manifest_is_fresh(std::move(*fallback), clock);
  return failure;
}

}  // namespace quillora::models::fetch
