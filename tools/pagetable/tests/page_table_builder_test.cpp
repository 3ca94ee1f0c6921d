/*
 * Runs the page table builder against real files and checks what comes back. The folder tests
 * write pages into a temporary directory, call build_table on it and inspect the sorted entries
 * and script hashes. Compressed data is checked by decoding it, so the tests do not depend on the
 * encoder's exact output. Expected hashes there come from sha256_source, which has its own test
 * against fixed digests.
 */
#include <filesystem>
#include <fstream>
#include <random>

#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "config/page_table.h"
#include "page_table_builder.h"

namespace quillora::pagetable {
namespace {

namespace fs = std::filesystem;

class PageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("ql-pages-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // build() reads them. Opening also truncates, so a second write to the same path replaces the
    // file.
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  BuiltTable build() {
    auto built = build_table(root_);
    // A failed EXPECT does not stop here; on a BuildError the std::get below throws and ends the
    // test.
    EXPECT_TRUE(std::holds_alternative<BuiltTable>(built));
    return std::get<BuiltTable>(built);
  }
  fs::path root_;
};

std::string brotli_decode(const std::string& stream, size_t size) {
  std::string out(size, '\0');
  // Passed in as the buffer's capacity and returned as the bytes written. Content longer than size
  // fails to decode, and shorter content shrinks out.
  size_t produced = size;
  EXPECT_EQ(BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &produced,
                                    reinterpret_cast<uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(produced);
  return out;
}

TEST(Sha256Source, IsTheQuotedBase64Digest) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // One quote, 7 characters of "sha256-", 44 of Base64 for 32 bytes, one quote: 53.
  EXPECT_EQ(sha256_source("x").size(), 53u);
}

TEST(InlineScripts, TakesOnlyScriptsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> scripts;
  };
  // Tag names match in any case, "data-src" does not count as src, "scripts" is another element,
  // and an unclosed script yields nothing.
  const Case cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</Script >", {"b()"}},
      {"<script src=\"x.js\"></script>", {}},
      {"<script type=module src=./x.js></script><script>c()</script>", {"c()"}},
      {"<script data-src=\"y\">d()</script>", {"d()"}},
      {"<scripts>no</scripts>", {}},
      {"<script>unterminated", {}},
      {"<p>none</p>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST_F(PageFolder, EveryFileBecomesACompressedEntry) {
  write("index.html", "<html><script>inline()</script><script src=\"./assets/a.js\"></script></html>");
  write("assets/a.js", "console.log('a');");
  write("assets/b.css", "body{}");
  write("widget.js", "w();");
  write(".hidden", "skip me");
  auto table = build();
  ASSERT_EQ(table.entries.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& e : table.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/a.js", "/assets/b.css", "/index.html", "/widget.js"}));
  for (const auto& e : table.entries) {
    // The leading "/" must go, since appending an absolute path would discard root_.
    std::ifstream in(root_ / e.key.substr(1), std::ios::binary);
    std::string original((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(e.size, original.size());
    EXPECT_EQ(brotli_decode(e.compressed, e.size), original) << e.key;
  }
  EXPECT_EQ(table.script_hashes,
            (std::vector<std::string>{sha256_source("console.log('a');"), sha256_source("w();")}));
  // Index 2 is "/index.html" in key order; its script with a src adds no hash.
  EXPECT_EQ(table.entries[2].inline_script_hashes, std::vector<std::string>{sha256_source("inline()")});
}

TEST_F(PageFolder, OneChangedByteChangesOnlyThatScriptsHash) {
  write("a.js", "let x = 1;");
  write("b.js", "let y = 2;");
  auto before = build();
  write("a.js", "let x = 2;");
  auto after = build();
  ASSERT_EQ(before.script_hashes.size(), 2u);
  ASSERT_EQ(after.script_hashes.size(), 2u);
  EXPECT_NE(before.script_hashes[0], after.script_hashes[0]);
  EXPECT_EQ(before.script_hashes[1], after.script_hashes[1]);
}

TEST_F(PageFolder, IncompressibleFilesAreStillBrotliStreams) {
  std::string noise(4096, '\0');
  std::mt19937 gen(7);
  for (char& c : noise) c = static_cast<char>(gen());
  write("font.woff2", noise);
  auto table = build();
  ASSERT_EQ(table.entries.size(), 1u);
  // Random bytes grow under Brotli, yet the stream is kept, as BuiltEntry has no field to mark raw
  // content.
  EXPECT_GT(table.entries[0].compressed.size(), noise.size());
  EXPECT_EQ(brotli_decode(table.entries[0].compressed, noise.size()), noise);
}

TEST(BuildTable, AMissingFolderIsAnError) {
  auto built = build_table("/nonexistent/ql-pages");
  ASSERT_TRUE(std::holds_alternative<BuildError>(built));
  EXPECT_NE(std::get<BuildError>(built).message.find("not found"), std::string::npos);
}

TEST(EmitSource, DefinesTheNamedFunction) {
  BuiltTable table;
  // The quote in the key must come out escaped, or the emitted string literal would end early.
  table.entries.push_back({"/a\"b.html", brotli_compress("<p>"), 3, {"'sha256-x'"}});
  table.script_hashes.push_back("'sha256-y'");
  std::string source = emit_source(table, "my_pages");
  EXPECT_NE(source.find("PageTable& my_pages()"), std::string::npos);
  EXPECT_NE(source.find("\"/a\\\"b.html\""), std::string::npos);
  EXPECT_NE(source.find("'sha256-y'"), std::string::npos);
  EXPECT_NE(emit_source(BuiltTable{}, "empty_pages").find("empty_pages()"), std::string::npos);
}

}  // namespace
}  // namespace quillora::pagetable
