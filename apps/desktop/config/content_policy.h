#pragma once
// The pages' content-security policies.

#include <span>
#include <string>
#include <string_view>

namespace quillora::config {

struct PolicyDirective {
  std::string_view name;
  std::string_view sources;
};

// The policy of the built program.
std::span<const PolicyDirective> release_policy();

// The policy of a development run against the local page server. Only a
// build configured with QL_DEV_PAGE_SERVER can select it (see app_config.h).
std::span<const PolicyDirective> development_policy();

// The Content-Security-Policy header text: "name sources; name sources…",
// with the given script hashes appended to script-src.
std::string policy_header(std::span<const PolicyDirective> policy,
                          std::span<const std::string_view> script_hashes,
                          std::span<const std::string_view> page_hashes = {});

}  // namespace quillora::config
