#pragma once
// Strict JSON reading on top of nlohmann-json, which on its own skips a
// byte-order mark, has no nesting limit and keeps the last of duplicate keys.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/utf8.h"

namespace ql::rt {

struct StrictJsonOptions {
  bool reject_bom = true;
  bool reject_duplicate_keys = true;
  size_t max_depth = 128;  // nesting of arrays and objects; 0 = no limit
  // A number too large for a double (1e999) reads as the float 0.0 instead of
  // failing, so a reader that ignores the member can still use the document; a
  // reader that wants an integer there still sees a float and refuses it.
  bool tolerate_number_overflow = false;
};

enum class JsonErrorKind { Syntax, Bom, DuplicateKey, TooDeep, InvalidUtf8 };

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;
};

struct StrictJsonResult {
  std::optional<nlohmann::json> value;
  JsonError error;
  // With reject_duplicate_keys off: the JSON pointer ("/files/0/path") of every
  // member that occurs more than once in its object (the document keeps the last).
  std::vector<std::string> duplicate_keys;
  bool is_duplicate(std::string_view pointer) const;
  bool ok() const { return value.has_value(); }
};

StrictJsonResult parse_json_strict(std::string_view text, const StrictJsonOptions& options = {});

// The JSON pointer of member key inside the value at parent ("" is the root).
std::string json_pointer_append(std::string_view parent, std::string_view key);

// Compact JSON text; invalid UTF-8 in strings is replaced by U+FFFD.
std::string dump_compact(const nlohmann::json& value);

}  // namespace ql::rt
