#pragma once
// The built-in configuration: the program's identity, page source and
// policy, bundle and updater settings, assembled once at start-up into the
// context the shell is started with. Nothing here is read at run time.

#include <span>
#include <string>
#include <string_view>

#include "config/capabilities.h"
#include "config/content_policy.h"
#include "config/page_table.h"

namespace quillora::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string_view identifier;  // reverse-domain, names the data folder
  std::string_view package_name;
  std::string_view package_description;
  std::string_view company;
};

struct UpdaterSettings {
  std::string endpoint;        // the release manifest address
  std::string_view pubkey;     // minisign public key text in Base64; empty: updates disabled
  std::string_view install_mode;
};

// Where the windows' pages come from.
enum class PageSource { Embedded, DevelopmentServer };

struct AppConfig {
  Identity identity;
  PageSource page_source = PageSource::Embedded;
  std::string_view dev_server_url;  // set only for PageSource::DevelopmentServer
  std::span<const PolicyDirective> policy;  // the policy of the page source in use
  std::string_view page_folder;
  std::span<const std::string_view> icons;
  std::string_view external_bin;
  UpdaterSettings updater;
};

// The context handed to the shell: configuration, resolved capabilities,
// the page table.
struct Context {
  AppConfig config;
  CapabilityTable capabilities;
  const PageTable* pages = nullptr;
};

// True in a build configured for the development page server. Release
// builds cannot be configured so (the build refuses it), and then the
// development policy and server can never be chosen.
bool development_build();

// The built-in configuration of this build.
AppConfig builtin_config();

// Assembles the context from the built-in configuration and the pages.
Context generate_context(const PageTable& pages);

}  // namespace quillora::config
