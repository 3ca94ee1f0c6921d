/*
 * Checks the built-in tables and the functions that read them: command list, permissions,
 * capability resolution, configuration, policy text and embedded pages. Expected counts, the
 * version and policy fragments are written out by hand, so a deliberate change to those values
 * needs a matching change here. The page tests read a fixture table through fixture_page_table and
 * build damaged entries as altered copies, so no test changes what another one sees. The
 * configuration test has two branches, of which the build switch compiles one.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/capabilities.h"
#include "config/content_policy.h"
#include "config/page_table.h"

const quillora::config::PageTable& fixture_page_table();

namespace quillora::config {
namespace {

TEST(CommandList, HoldsFortyThreeMainAndNineWidgetCommandsOnce) {
  std::set<std::string_view> names;
  int main = 0, widget = 0;
  for (const auto& c : command_list()) {
    // insert reports false for a name already seen, so a repeated command fails here even if the
    // totals still fit.
    EXPECT_TRUE(names.insert(c.command).second) << c.command;
    (c.window == kMainWindow ? main : widget)++;
    EXPECT_TRUE(c.window == kMainWindow || c.window == kWidgetWindow);
  }
  EXPECT_EQ(main, 43);
  EXPECT_EQ(widget, 9);
  // The window comes from the list entry and not from the widget_ prefix: this command belongs to
  // the main window.
  EXPECT_EQ(required_window("widget_reset_position"), kMainWindow);
  EXPECT_EQ(required_window("widget_open_details"), kWidgetWindow);
  EXPECT_EQ(required_window("no_such_command"), std::nullopt);
}

TEST(Permissions, AreFormedFromTheCommandName) {
  EXPECT_EQ(allow_permission("account_get"), "allow-account-get");
  EXPECT_EQ(deny_permission("account_get"), "deny-account-get");
  auto all = all_permissions();
  // An allow and a deny twin for each of the 52 commands and 4 shell commands.
  EXPECT_EQ(all.size(), 2u * (52 + 4));
  // Command names that differ only in '_', ':' or '|' would fold into one id, and resolve would
  // then keep just the last permission.
  std::set<std::string> ids;
  for (const auto& p : all) EXPECT_TRUE(ids.insert(p.id).second) << p.id;
}

TEST(CapabilityTable, GrantsEachCommandToItsWindowOnly) {
  const auto& table = CapabilityTable::builtin();
  struct Case {
    std::string_view command, window;
    bool allowed;
  };
  const Case cases[] = {
      {"settings_get", "widget", false},
      {"settings_get", "main", true},
      {"widget_region", "main", false},
      {"widget_region", "widget", true},
      {"widget_reset_position", "main", true},
      {"widget_reset_position", "widget", false},
      {"widget_open_details", "widget", true},
      {"shell:event_listen", "main", true},
      {"shell:event_listen", "widget", true},
      {"shell:event_unlisten", "widget", true},
      {"shell:window_start_drag", "main", true},
      {"shell:window_start_drag", "widget", false},
      {"shell:window_toggle_maximize", "widget", false},
      {"settings_get", "other", false},
      {"no_such_command", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table.allows(c.command, c.window, true), c.allowed) << c.command << " from " << c.window;
  // Backs the sampled cases with a sweep: each application command must pass from its own window
  // and fail from the other.
  for (const auto& c : command_list()) {
    EXPECT_TRUE(table.allows(c.command, c.window, true)) << c.command;
    EXPECT_FALSE(table.allows(c.command, c.window == kMainWindow ? kWidgetWindow : kMainWindow, true));
  }
}

TEST(CapabilityTable, RefusesPagesThatAreNotTheProgramsOwn) {
  // The same command and window pass when own_page is true, so the refusal comes from the page
  // alone.
  EXPECT_FALSE(CapabilityTable::builtin().allows("settings_get", "main", false));
}

TEST(CapabilityTable, ResolveRefusesAnUnknownPermissionAndHonoursDenials) {
  std::string error;
  auto bad = CapabilityTable::resolve(all_permissions(), {{"x", "main", {"allow-nothing-here"}}}, &error);
  EXPECT_FALSE(bad.has_value());
  EXPECT_NE(error.find("allow-nothing-here"), std::string::npos);

  // The allowance stands before the denial for the same window, and the denial still wins.
  // settings_get is left without a window and loses its grant, while status_get keeps its own.
  auto denied = CapabilityTable::resolve(
      all_permissions(), {{"x", "main", {"allow-settings-get", "allow-status-get", "deny-settings-get"}}});
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(denied->allows("settings_get", "main", true));
  EXPECT_TRUE(denied->allows("status_get", "main", true));
}

TEST(CapabilityTable, WithGrantAddsOneWindow) {
  // echo is neither an application nor a shell command, so knows can find it only through the
  // added grant. The last check shows that the shared built-in table was not altered.
  auto table = CapabilityTable::builtin().with_grant("echo", "widget");
  EXPECT_TRUE(table.allows("echo", "widget", true));
  EXPECT_FALSE(table.allows("echo", "main", true));
  EXPECT_TRUE(table.knows("echo"));
  EXPECT_FALSE(CapabilityTable::builtin().knows("echo"));
}

TEST(BuiltinConfig, CarriesTheIdentityAndTheReleasePolicy) {
  auto config = builtin_config();
  EXPECT_EQ(config.identity.product_name, "Quillora");
  EXPECT_EQ(config.identity.version, "0.4.1");
  EXPECT_EQ(config.identity.version_minor, 4);
  EXPECT_EQ(config.identity.package_name, "quillora-desktop");
  EXPECT_EQ(config.external_bin, "binaries/ql-local");
  EXPECT_EQ(config.icons.size(), 4u);
  // Only the path is compared, since the base address can be replaced at build time.
  EXPECT_TRUE(config.updater.endpoint.ends_with("/updates/quillora/latest.json"));
  EXPECT_EQ(config.updater.install_mode, "passive");
  // The identifier has three labels.
  EXPECT_EQ(std::count(config.identity.identifier.begin(), config.identity.identifier.end(), '.'), 2);
#if !defined(QL_DEV_PAGE_SERVER)
  EXPECT_FALSE(development_build());
  EXPECT_EQ(config.page_source, PageSource::Embedded);
  EXPECT_TRUE(config.dev_server_url.empty());
  // Spans have no equality operator, so the policies are compared as header text.
  EXPECT_EQ(policy_header(config.policy, {}), policy_header(release_policy(), {}));
#else
  EXPECT_TRUE(development_build());
  EXPECT_EQ(config.page_source, PageSource::DevelopmentServer);
  EXPECT_EQ(config.dev_server_url, "http://localhost:1420/");
  EXPECT_EQ(policy_header(config.policy, {}), policy_header(development_policy(), {}));
#endif
}

TEST(ContentPolicy, ReleaseRefusesTheDevelopmentServerAndInlineScripts) {
  std::string release = policy_header(release_policy(), {});
  std::string dev = policy_header(development_policy(), {});
  EXPECT_EQ(release.find("localhost:1420"), std::string::npos);
  EXPECT_NE(dev.find("ws://localhost:1420"), std::string::npos);
  // script-src stands directly before style-src, so inline scripts allowed at its end would
  // produce this text. A search for 'unsafe-inline' alone would hit style-src, which does allow
  // it.
  EXPECT_EQ(release.find("unsafe-inline'; style"), std::string::npos);
  // The closing semicolon matters: it shows that nothing follows 'self' in the directive.
  EXPECT_NE(release.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(release.find("frame-src 'none'"), std::string::npos);
  EXPECT_NE(release.find("form-action 'none'"), std::string::npos);
  EXPECT_NE(release.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(release.find("img-src 'self' data:"), std::string::npos);
  EXPECT_NE(release.find("connect-src 'self' ipc: http://ipc.localhost;"), std::string::npos);
}

TEST(ContentPolicy, ScriptHashesCompleteScriptSrc) {
  std::string_view global[] = {"'sha256-a'", "'sha256-b'"};
  std::string_view page[] = {"'sha256-c'"};
  // The table-wide hashes must come first, then those of the page, in the order given.
  std::string header = policy_header(release_policy(), global, page);
  EXPECT_NE(header.find("script-src 'self' 'sha256-a' 'sha256-b' 'sha256-c';"), std::string::npos);
}

TEST(PageTable, FixtureEntriesDecompressToTheirExactSize) {
  const auto& table = fixture_page_table();
  ASSERT_NE(table.find("/index.html"), nullptr);
  ASSERT_NE(table.find("/widget.html"), nullptr);
  ASSERT_NE(table.find("/assets/app.js"), nullptr);
  EXPECT_EQ(table.find("/missing.html"), nullptr);
  EXPECT_EQ(table.find("index.html"), nullptr);  // keys start with "/"
  EXPECT_EQ(table.script_hashes.size(), 2u);     // app.js and widget.js
  for (const auto& e : table.entries) {
    auto bytes = decompress(e);
    ASSERT_TRUE(bytes.has_value()) << e.path;
    EXPECT_EQ(bytes->size(), e.size) << e.path;
  }
  auto widget = decompress(*table.find("/widget.html"));
  EXPECT_NE(widget->find("<script src=\"widget.js\"></script>"), std::string::npos);
}

TEST(PageTable, DamagedOrMissizedStreamsAreRefused) {
  const PageEntry& good = *fixture_page_table().find("/index.html");
  PageEntry shorter = good;
  // The buffer is now exactly as large as the page, so the decoder succeeds and only the byte
  // count shows the mismatch: for a page of 100 bytes, size is 99, the buffer 100 and produced
  // 100.
  shorter.size = good.size - 1;
  EXPECT_FALSE(decompress(shorter).has_value());
  PageEntry longer = good;
  // The opposite case: decoding succeeds, but produced stays one below size.
  longer.size = good.size + 1;
  EXPECT_FALSE(decompress(longer).has_value());
  PageEntry truncated = good;
  truncated.compressed = good.compressed.substr(0, good.compressed.size() / 2);
  EXPECT_FALSE(decompress(truncated).has_value());

  // A single entry is always sorted, so find succeeds and the damage is reported as 500, not 404.
  PageEntry entries[] = {truncated};
  PageTable table{entries, {}};
  EXPECT_EQ(serve_page(table, "/index.html", release_policy()).status, 500);
}

TEST(PageTable, ContentTypesFollowTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},          {"/assets/a.js", "text/javascript"},
      {"/assets/a.css", "text/css"},         {"/assets/f.woff2", "font/woff2"},
      {"/i.svg", "image/svg+xml"},           {"/i.png", "image/png"},
      {"/x.unknown", "application/octet-stream"}, {"/noext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(PageTable, HtmlAnswersCarryThePolicyWithTheScriptHashes) {
  const auto& table = fixture_page_table();
  auto page = serve_page(table, "/widget.html", release_policy());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_TRUE(page.content_security_policy.has_value());
  for (auto hash : table.script_hashes) {
    // The 8 characters of 'sha256- with its opening quote, 44 of Base64 for a 32-byte digest and
    // the closing quote make 53.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_NE(page.content_security_policy->find(hash), std::string::npos);
  }
  EXPECT_NE(page.content_security_policy->find("script-src 'self' 'sha256-"), std::string::npos);

  auto script = serve_page(table, "/assets/app.js", release_policy());
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_FALSE(script.content_security_policy.has_value());
}

TEST(PageTable, UnknownPathsAreNotFound) {
  const auto& table = fixture_page_table();
  // The first five match no entry, because serve_page adds no index page and strips no slash.
  // "/%zz" has no hex digits and "/%" ends too early; a path that cannot be decoded is also
  // answered with 404.
  for (std::string_view path : {"/", "", "/nope.js", "/assets/", "/index.html/", "/%zz", "/%"})
    EXPECT_EQ(serve_page(table, path, release_policy()).status, 404) << path;
  // %69 decodes to the letter i, so the lookup sees /index.html.
  EXPECT_EQ(serve_page(table, "/%69ndex.html", release_policy()).status, 200);
}

}  // namespace
}  // namespace quillora::config
