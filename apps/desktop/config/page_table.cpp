/*
 * Answers a request for an embedded page from the compressed table. serve_page decodes the path,
 * finds the entry, decompresses it and picks the content type; an HTML answer also gets the policy
 * header. A path that cannot be decoded or found gives 404, and an entry that cannot be
 * decompressed gives 500. The table is only read, and each answer owns its body.
 */
#include "config/page_table.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace quillora::config {

namespace {

// Turns "%69" into the byte 6 * 16 + 9 = 105, the letter i. Other characters, '+' included, pass
// through unchanged. The result is not decoded again, so "%2569" gives "%69".
std::optional<std::string> percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the text: in "/%" the sign is at i = 1 and the size is 2, so 3
    // >= 2 refuses it.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const PageEntry* PageTable::find(std::string_view path) const {
  // Relies on entries being sorted by path in byte order; in an unsorted table, existing pages
  // could seem absent.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const PageEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

size_t PageTable::compressed_bytes() const {
  size_t total = 0;
  for (const auto& e : entries) total += e.compressed.size();
  return total;
}

std::optional<std::string> decompress(const PageEntry& entry) {
  // One byte more than expected lets a stream that is too long show itself.
  std::string out(entry.size + 1, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t produced = out.size();
  auto result = BrotliDecoderDecompress(entry.compressed.size(),
                                        reinterpret_cast<const uint8_t*>(entry.compressed.data()),
                                        &produced, reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || produced != entry.size) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr std::array<Type, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  // The dot is part of each suffix, so "a.mjs" does not match ".js". Case counts: "a.PNG" gets the
  // default type.
  for (const auto& t : kTypes)
    if (ends_with(path, t.ext)) return t.type;
  return "application/octet-stream";
}

ServedPage serve_page(const PageTable& table, std::string_view request_path,
                      std::span<const PolicyDirective> policy) {
  ServedPage page;
  auto path = percent_decode(request_path);
  if (!path) return page;
  const PageEntry* entry = table.find(*path);
  if (!entry) return page;
  auto body = decompress(*entry);
  if (!body) {
    page.status = 500;
    return page;
  }
  page.status = 200;
  page.content_type = std::string(content_type_for(entry->path));
  page.body = std::move(*body);
  if (page.content_type == "text/html")
    page.content_security_policy =
        policy_header(policy, table.script_hashes, entry->inline_script_hashes);
  return page;
}

}  // namespace quillora::config
