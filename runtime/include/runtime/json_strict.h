#pragma once
// Strict JSON reading on top of nlohmann-json, which on its own skips a
// byte-order mark, has no nesting limit and keeps the last of duplicate keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ql::rt {

struct StrictJsonOptions {
  bool reject_bom = true;
  bool reject_duplicate_keys = true;
  size_t max_depth = 128;  // nesting of arrays and objects; 0 = no limit
};

enum class JsonErrorKind { Syntax, Bom, DuplicateKey, TooDeep, InvalidUtf8 };

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;
};

struct StrictJsonResult {
  std::optional<nlohmann::json> value;
  JsonError error;
  bool ok() const { return value.has_value(); }
};

StrictJsonResult parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

// True when text is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_compact(const nlohmann::json& value);

}  // namespace ql::rt
