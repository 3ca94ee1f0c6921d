/*
 * Reads the release manifest and orders version numbers. parse_manifest checks the JSON field by
 * field and stops at the first problem, using parse_semver for the version and is_https_url for
 * the download address. parse_semver splits a version into core, pre-release and build parts, and
 * compare_semver relies on the form it guarantees. All functions are free of shared state and
 * report bad input through their results.
 */
#include "updates/manifest.h"

#include "runtime/minisign.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace quillora::updates {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts plain decimal digits without a leading zero, so "0" passes and "01" does not. A number
// too large for 64 bits is refused, not wrapped.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty text gives one empty part. The
// identifier and number checks then refuse them. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off before the search for a dash, because it may contain dashes itself:
  // "1.0.0+a-b" has no pre-release. "1.2.3-rc.1+5" gives build "5", pre-release "rc" and "1", and
  // core 1.2.3.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!is_identifier(id)) return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(id)) return std::nullopt;
      // Numeric pre-release identifiers may not have leading zeros; compare_semver depends on this
      // when it compares them by length.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split(text, '.');
  // Exactly three numbers are needed, so "1.2" is refused, and so is "v1.2.3", whose first part is
  // not a number.
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Returns -1, 0 or 1. The build part is ignored, so versions that differ only there compare equal.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release ranks above any pre-release of the same core.
    return cmp(a.prerelease.empty(), b.prerelease.empty());
  }
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = is_digits(x), yn = is_digits(y);
    // Numeric identifiers are compared as text, so their size has no limit: "9" against "10" is
    // decided by length 1 against 2, and equal lengths by the digits in order.
    if (xn && yn) {
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal the longer list ranks higher: 1.0.0-rc is below
  // 1.0.0-rc.1.
  return cmp(a.prerelease.size(), b.prerelease.size());
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  std::string_view rest = url.substr(scheme.size());
  if (rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
}

// Has three outcomes: an error, a release, or neither when the manifest is well formed but has no
// entry for this platform. Callers must tell the last case from a failure.
ManifestResult parse_manifest(std::string_view json_text) {
  ManifestResult result;
  // Exceptions are turned off, so malformed JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    result.error = "the release manifest is not a JSON object";
    return result;
  }
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string() || !parse_semver(version->get<std::string>())) {
    result.error = "the release manifest has no valid version";
    return result;
  }
  std::optional<std::string> notes;
  auto notes_it = doc.find("notes");
  // Notes are optional: a missing or null value leaves them unset, while any other type than text
  // is an error.
  if (notes_it != doc.end() && !notes_it->is_null()) {
    if (!notes_it->is_string()) {
      result.error = "the release manifest's notes are not text";
      return result;
    }
    notes = notes_it->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    result.error = "the release manifest has no platforms";
    return result;
  }
  auto entry = platforms->find(std::string(kPlatformKey));
  if (entry == platforms->end()) return result;  // no release for this platform
  if (!entry->is_object()) {
    result.error = "the release manifest's platform entry is not an object";
    return result;
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || !is_https_url(url->get<std::string>())) {
    result.error = "the release manifest's download address is not an https address";
    return result;
  }
  if (signature == entry->end() || !signature->is_string()) {
    result.error = "the release manifest has no signature";
    return result;
  }
  // The signature is only decoded from Base64 here; it is not verified against a key in this
  // function.
  auto signature_text = ql::rt::decode_base64_text(signature->get<std::string>());
  if (!signature_text) {
    result.error = "the release manifest's signature is not Base64";
    return result;
  }
  result.release = Release{version->get<std::string>(), std::move(notes), url->get<std::string>(),
                           std::move(*signature_text)};
  return result;
}

}  // namespace quillora::updates
