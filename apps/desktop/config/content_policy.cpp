/*
 * Holds the release and development policies as fixed tables and joins either into one header
 * line, completing script-src with the hashes of scripts that may run.
 */
#include "config/content_policy.h"

#include <array>

namespace quillora::config {

namespace {

constexpr std::array<PolicyDirective, 10> kRelease{{
    {"base-uri", "'self'"},
    {"connect-src", "'self' ipc: http://ipc.localhost"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-src", "'none'"},
    {"img-src", "'self' data:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

// Differs from kRelease in two directives: connect-src also admits the local page server over HTTP
// and WebSocket, and script-src admits inline scripts.
constexpr std::array<PolicyDirective, 10> kDevelopment{{
    {"base-uri", "'self'"},
    {"connect-src", "'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-src", "'none'"},
    {"img-src", "'self' data:"},
    {"object-src", "'none'"},
    {"script-src", "'self' 'unsafe-inline'"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

}  // namespace

std::span<const PolicyDirective> release_policy() { return kRelease; }
std::span<const PolicyDirective> development_policy() { return kDevelopment; }

std::string policy_header(std::span<const PolicyDirective> policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes) {
  std::string out;
  for (const auto& d : policy) {
    // The separator goes before each later directive, so the text never ends with one.
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    // Hashes are added as given, so they must already carry their quotes, as in 'sha256-a'. A
    // policy without script-src drops them.
    if (d.name == "script-src") {
      for (auto h : script_hashes) (out += ' ') += h;
      for (auto h : page_hashes) (out += ' ') += h;
    }
  }
  return out;
}

}  // namespace quillora::config
