/*
 * Pins down version parsing, version precedence, manifest reading and the https address check with
 * tables of inputs. The version tests parse text and feed the results to the comparison, so the
 * precedence table also depends on the parser. The manifest table separates three outcomes: a
 * release, no release for this platform, and an error. Individual fields are then checked on two
 * rows of the same table.
 */
#include "updates/manifest.h"

#include <gtest/gtest.h>

namespace quillora::updates {
namespace {

// Malformed text must give no value instead of a best guess. Leading zeros are refused in the core
// and in numeric pre-release parts, as are empty identifiers, a sign, a "v" prefix and trailing
// space. The number of twenty nines is above the uint64_t maximum of 18446744073709551615, so
// overflow must be refused and not wrap.
TEST(SemVerTest, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (Case c : std::vector<Case>{{"0.4.1", true}, {"1.0.0-alpha.1", true}, {"1.0.0+build.5", true},
                                  {"1.0.0-rc.1+b", true}, {"10.20.30", true},
                                  {"1.0", false}, {"1.0.0.0", false}, {"01.0.0", false},
                                  {"1.0.0-01", false}, {"1.0.0-", false}, {"1.0.0-a..b", false},
                                  {"v1.0.0", false}, {"1.0.0 ", false}, {"", false}, {"1.-1.0", false},
                                  {"99999999999999999999.0.0", false}, {"1.0.0+", false}}) {
    EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  }
}

// Compares all 14 by 14 pairs, which covers both argument orders and equality. Numeric parts rank
// by value, so beta.2 is below beta.11 and 0.4.2 below 0.10.0, where a text comparison would turn
// them round. A numeric identifier ranks below a word, and a pre-release below its release.
TEST(SemVerTest, PrecedenceTable) {
  // Each version ranks strictly below the next one.
  const std::vector<const char*> ordered = {
      "0.4.0", "0.4.1-alpha", "0.4.1-alpha.1", "0.4.1-alpha.beta", "0.4.1-beta", "0.4.1-beta.2",
      "0.4.1-beta.11", "0.4.1-rc.1", "0.4.1", "0.4.2", "0.10.0", "1.0.0", "2.0.0", "10.0.0"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    for (size_t j = 0; j < ordered.size(); ++j) {
      int c = compare_semver(*parse_semver(ordered[i]), *parse_semver(ordered[j]));
      // The test wants exactly -1, 0 or 1, which is stricter than the sign alone.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c, expected) << ordered[i] << " vs " << ordered[j];
    }
  }
  // Build metadata takes no part.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

// A missing entry for this platform is a normal answer with neither release nor error, while a
// missing "platforms" object is an error. The rows with a bad version or bad notes have empty
// platforms, so these fields must be checked even when there is nothing to offer.
TEST(ManifestTest, Table) {
  // "c2lnbmF0dXJlIHRleHQ=" is Base64 of "signature text".
  struct Case {
    const char* name;
    std::string json;
    bool has_release;
    bool error;
  };
  const std::vector<Case> cases = {
      {"full", R"({"version":"0.5.0","notes":"Fixes","platforms":{"linux-x86_64":{"url":"https://u.example/q.tar.gz","signature":"c2lnbmF0dXJlIHRleHQ="}}})", true, false},
      {"null notes", R"({"version":"0.5.0","notes":null,"platforms":{"linux-x86_64":{"url":"https://u.example/q","signature":"c2lnbmF0dXJlIHRleHQ="}}})", true, false},
      {"other platform only", R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://u.example/q","signature":"c2ln"}}})", false, false},
      {"http address", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"http://u.example/q","signature":"c2lnbmF0dXJlIHRleHQ="}}})", false, true},
      {"file address", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"c2lnbmF0dXJlIHRleHQ="}}})", false, true},
      {"signature not Base64", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://u.example/q","signature":"%%%"}}})", false, true},
      {"no signature", R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://u.example/q"}}})", false, true},
      {"bad version", R"({"version":"five","platforms":{}})", false, true},
      {"no platforms", R"({"version":"0.5.0"})", false, true},
      {"notes not text", R"({"version":"0.5.0","notes":3,"platforms":{}})", false, true},
      {"not JSON", "<html>", false, true},
      {"array", "[]", false, true},
  };
  for (const Case& c : cases) {
    ManifestResult r = parse_manifest(c.json);
    EXPECT_EQ(r.release.has_value(), c.has_release) << c.name;
    EXPECT_EQ(!r.error.empty(), c.error) << c.name << ": " << r.error;
  }
  // Rows 0 and 1 are used by index here and below, so they must stay first in the table.
  ManifestResult full = parse_manifest(cases[0].json);
  ASSERT_TRUE(full.release);
  EXPECT_EQ(full.release->version, "0.5.0");
  EXPECT_EQ(full.release->notes, "Fixes");
  EXPECT_EQ(full.release->url, "https://u.example/q.tar.gz");
  EXPECT_EQ(full.release->signature_text, "signature text");
  // A null in the JSON becomes an empty optional, not an empty string.
  EXPECT_FALSE(parse_manifest(cases[1].json).release->notes);
}

// The scheme is matched without regard to case. An empty host is refused with or without a path
// after it, and so is a space in the host.
TEST(ManifestTest, HttpsAddresses) {
  EXPECT_TRUE(is_https_url("https://example.com/a"));
  EXPECT_TRUE(is_https_url("HTTPS://example.com"));
  EXPECT_FALSE(is_https_url("https://"));
  EXPECT_FALSE(is_https_url("https:///path"));
  EXPECT_FALSE(is_https_url("https://a b"));
  EXPECT_FALSE(is_https_url("ftp://example.com"));
}

}  // namespace
}  // namespace quillora::updates
