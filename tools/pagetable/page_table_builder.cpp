#include "page_table_builder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "runtime/base64.h"

namespace quillora::pagetable {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// True when the attribute text of a start tag names a src attribute.
bool has_src_attribute(std::string_view attributes) {
  std::string a = lower(attributes);
  for (size_t pos = a.find("src"); pos != std::string::npos; pos = a.find("src", pos + 1)) {
    bool starts = pos == 0 || std::isspace(static_cast<unsigned char>(a[pos - 1]));
    size_t after = pos + 3;
    while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after]))) ++after;
    bool ends = after >= a.size() || a[after] == '=' || a[after] == '/' ||
                std::isspace(static_cast<unsigned char>(a[pos + 3]));
    if (starts && ends) return true;
  }
  return false;
}

std::string cpp_string_literal(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 20 + 8);
  out += '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
    if (++column == 32) {
      out += "\"\n    \"";
      column = 0;
    }
  }
  out += '"';
  return out;
}

std::string escape_plain(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return "'sha256-" + ql::rt::base64_encode(std::span<const uint8_t>(digest, len)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::string lowered = lower(html);
  size_t pos = 0;
  while ((pos = lowered.find("<script", pos)) != std::string::npos) {
    size_t name_end = pos + 7;
    if (name_end < lowered.size() && lowered[name_end] != '>' && lowered[name_end] != '/' &&
        !std::isspace(static_cast<unsigned char>(lowered[name_end]))) {
      pos = name_end;  // <scripts>, not a script element
      continue;
    }
    size_t tag_end = lowered.find('>', name_end);
    if (tag_end == std::string::npos) break;
    size_t close = lowered.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src_attribute(std::string_view(lowered).substr(name_end, tag_end - name_end)))
      out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::variant<BuiltTable, BuildError> build_table(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return BuildError{"page folder not found: " + folder.string()};
  BuiltTable table;
  std::vector<std::pair<std::string, std::string>> script_hashes;  // key, hash
  fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return BuildError{"cannot read " + folder.string() + ": " + ec.message()};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return BuildError{"cannot read " + folder.string() + ": " + ec.message()};
    const fs::path& path = it->path();
    if (path.filename().string().starts_with(".")) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) return BuildError{"cannot read " + path.string()};
    std::string bytes = buffer.str();

    BuiltEntry entry;
    entry.key = "/";
    entry.key += fs::relative(path, folder).generic_string();
    entry.size = bytes.size();
    if (ends_with(entry.key, ".html"))
      for (const auto& script : inline_scripts(bytes))
        entry.inline_script_hashes.push_back(sha256_source(script));
    if (ends_with(entry.key, ".js")) script_hashes.emplace_back(entry.key, sha256_source(bytes));
    entry.compressed = brotli_compress(bytes);
    if (entry.compressed.empty()) return BuildError{"cannot compress " + path.string()};
    table.entries.push_back(std::move(entry));
  }
  std::sort(table.entries.begin(), table.entries.end(),
            [](const BuiltEntry& a, const BuiltEntry& b) { return a.key < b.key; });
  std::sort(script_hashes.begin(), script_hashes.end());
  for (auto& [key, hash] : script_hashes) table.script_hashes.push_back(std::move(hash));
  return table;
}

std::string emit_source(const BuiltTable& table, std::string_view function) {
  std::ostringstream out;
  out << "// Generated by ql_pagetable: the embedded pages. Do not edit.\n"
      << "#include <string_view>\n\n#include \"config/page_table.h\"\n\n"
      << "namespace {\n\nusing namespace std::string_view_literals;\n\n";
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    out << "constexpr std::string_view kData" << i << " = " << cpp_string_literal(e.compressed)
        << "sv;\n";
    if (!e.inline_script_hashes.empty()) {
      out << "constexpr std::string_view kInline" << i << "[] = {";
      for (const auto& h : e.inline_script_hashes) out << "\"" << escape_plain(h) << "\", ";
      out << "};\n";
    }
  }
  out << "\nconstexpr quillora::config::PageEntry kEntries[] = {\n";
  for (size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    out << "    {\"" << escape_plain(e.key) << "\", kData" << i << ", " << e.size << "u, ";
    if (e.inline_script_hashes.empty())
      out << "{}";
    else
      out << "kInline" << i;
    out << "},\n";
  }
  if (table.entries.empty()) out << "    {\"\", {}, 0u, {}},\n";
  out << "};\n";
  if (!table.script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : table.script_hashes) out << "    \"" << escape_plain(h) << "\",\n";
    out << "};\n";
  }
  out << "\n}  // namespace\n\n"
      << "const quillora::config::PageTable& " << function << "() {\n"
      << "  static constexpr quillora::config::PageTable kTable{\n"
      << "      std::span<const quillora::config::PageEntry>(kEntries, " << table.entries.size()
      << "),\n      "
      << (table.script_hashes.empty() ? "std::span<const std::string_view>{}" : "kScriptHashes")
      << "};\n  return kTable;\n}\n";
  return out.str();
}

}  // namespace quillora::pagetable
