#pragma once
// Build step of the embedded pages: every file of a page folder becomes one
// Brotli-compressed entry keyed by "/" + its relative path; script files and
// inline scripts of HTML pages are hashed for the content-security policy.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora::pagetable {

struct BuiltEntry {
  std::string key;         // "/assets/app.js"
  std::string compressed;  // Brotli stream
  size_t size = 0;         // original bytes
  std::vector<std::string> inline_script_hashes;  // HTML files only
};

struct BuiltTable {
  std::vector<BuiltEntry> entries;         // sorted by key
  std::vector<std::string> script_hashes;  // one per ".js" file, in key order
};

struct BuildError {
  std::string message;
};

// "'sha256-<standard Base64 of the SHA-256 digest>'".
std::string sha256_source(std::string_view bytes);

// The text of every inline <script> element (one without a src attribute).
std::vector<std::string> inline_scripts(std::string_view html);

// Brotli at the highest quality; empty only when the encoder fails.
std::string brotli_compress(std::string_view bytes);

// Reads every regular file under folder (names starting with "." skipped).
std::variant<BuiltTable, BuildError> build_table(const std::filesystem::path& folder);

// C++ source defining `const quillora::config::PageTable& <function>()`.
std::string emit_source(const BuiltTable& table, std::string_view function);

}  // namespace quillora::pagetable
