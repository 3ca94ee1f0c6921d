#pragma once
// The embedded pages: a static table from path to Brotli-compressed bytes,
// generated at build time by tools/pagetable, and how one entry is served.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/content_policy.h"

namespace quillora::config {

struct PageEntry {
  std::string_view path;        // "/index.html"
  std::string_view compressed;  // Brotli stream
  size_t size = 0;              // bytes after decompression
  std::span<const std::string_view> inline_script_hashes;  // HTML pages only
};

struct PageTable {
  std::span<const PageEntry> entries;  // sorted by path
  std::span<const std::string_view> script_hashes;  // one per script file

  const PageEntry* find(std::string_view path) const;
  size_t compressed_bytes() const;
};

// The entry's bytes, exactly entry.size of them; nullopt when the stream is
// damaged or does not decode to that size.
std::optional<std::string> decompress(const PageEntry& entry);

// The content type for a path, by extension ("text/html", "text/javascript",
// "font/woff2", …); "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// The answer to one request of an embedded page.
struct ServedPage {
  int status = 404;                // 200, 404, or 500 for a damaged entry
  std::string content_type;        // empty unless 200
  std::string body;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

// Serves the request path (percent-escapes decoded, query and fragment
// already removed). HTML answers carry the policy completed with the
// table's script hashes and the page's inline-script hashes.
ServedPage serve_page(const PageTable& table, std::string_view request_path,
                      std::span<const PolicyDirective> policy);

}  // namespace quillora::config
