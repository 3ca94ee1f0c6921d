#pragma once
// The release manifest and version precedence.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::updates {

// A semantic version: MAJOR.MINOR.PATCH, optional "-pre.release" and "+build".
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // empty: a release
  std::string build;                    // takes no part in precedence
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: negative when a < b, 0 when equal, positive when a > b.
int compare_semver(const SemVer& a, const SemVer& b);

// The platform key of this build in the manifest.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

// One release for this platform as the manifest names it.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;             // https only
  std::string signature_text;  // the minisign signature file text (decoded)
};

struct ManifestResult {
  std::optional<Release> release;  // none: no release for this platform
  std::string error;               // not empty: the manifest could not be read
};

// Reads latest.json: {version, notes, platforms: {"linux-x86_64": {url, signature}}}
// with signature the Base64 of the signature text.
ManifestResult parse_manifest(std::string_view json_text);

// True when url is an https address with a host.
bool is_https_url(std::string_view url);

}  // namespace quillora::updates
