/*
 * Assembles the shell's start-up context in one step: generate_context joins the fixed settings of
 * builtin_config, a copy of the built-in capability table and the caller's page table, while one
 * build switch chooses between development and release values.
 */
#include "config/app_config.h"

#include <array>

#include "app_version.h"

#ifndef QL_UPDATER_BASE_URL
// The update path that builtin_config appends starts with a slash, so an overriding base address
// should not end with one.
#define QL_UPDATER_BASE_URL "https://www.tessiva.com"
#endif
#ifndef QL_UPDATER_PUBKEY
#define QL_UPDATER_PUBKEY ""
#endif

namespace quillora::config {

namespace {

// Needs static storage, because AppConfig keeps only a span over these names.
constexpr std::array<std::string_view, 4> kIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};

}  // namespace

bool development_build() {
#if defined(QL_DEV_PAGE_SERVER) && QL_DEV_PAGE_SERVER
  return true;
#else
  return false;
#endif
}

AppConfig builtin_config() {
  AppConfig c;
  c.identity = Identity{
      .product_name = "Quillora",
      .version = QUILLORA_VERSION,
      .version_major = QUILLORA_VERSION_MAJOR,
      .version_minor = QUILLORA_VERSION_MINOR,
      .version_patch = QUILLORA_VERSION_PATCH,
      .identifier = "com.tessiva.quillora",
      .package_name = "quillora-desktop",
      .package_description =
          "Quillora desktop shell: windows, tray, floating widget, local stores and the dictation "
          "pipeline",
      .company = "Tessiva",
  };
#if defined(QL_DEV_PAGE_SERVER) && QL_DEV_PAGE_SERVER
  c.page_source = PageSource::DevelopmentServer;
  c.dev_server_url = "http://localhost:1420/";
  c.policy = development_policy();
#else
  c.page_source = PageSource::Embedded;
  c.policy = release_policy();
#endif
  c.page_folder = "../dist";
  c.icons = kIcons;
  c.external_bin = "binaries/ql-local";
  c.updater.endpoint = std::string(QL_UPDATER_BASE_URL) + "/updates/quillora/latest.json";
  c.updater.pubkey = QL_UPDATER_PUBKEY;
  c.updater.install_mode = "passive";
  return c;
}

// The context stores a pointer to pages, so the page table must outlive it.
Context generate_context(const PageTable& pages) {
  return Context{builtin_config(), CapabilityTable::builtin(), &pages};
}

}  // namespace quillora::config
