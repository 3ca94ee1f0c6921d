#pragma once
// JSON written member by member, in the order the code writes them: the
// payloads and answers of the command layer are written this way, never
// built as a tree first. Strings are escaped as JSON requires and otherwise
// kept as UTF-8; invalid UTF-8 is replaced by U+FFFD.
//
// Compact by default; the pretty form is that of the data files: each member
// and element on a line of its own, two spaces of indentation per level,
// "key": value, an empty container as {} or [], no final line break.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ipc {

enum class JsonStyle : uint8_t { compact, pretty };

class JsonWriter {
 public:
  explicit JsonWriter(JsonStyle style = JsonStyle::compact) : style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the current object.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool value);
  JsonWriter& unsigned_number(uint64_t value);
  JsonWriter& signed_number(int64_t value);
  // Shortest text that reads back as the same float; null when not finite.
  JsonWriter& float_number(float value);
  JsonWriter& double_number(double value);
  JsonWriter& string(std::string_view value);
  JsonWriter& optional_string(const std::optional<std::string>& value);
  // A value that is already JSON text, inserted as it is.
  JsonWriter& raw(std::string_view json_text);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  // Pretty form: a line break and the indentation of the current depth.
  void new_line();
  void end_container(char close);

  JsonStyle style_ = JsonStyle::compact;
  std::string out_;
  // Per open container: whether a member or element has been written.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// One JSON string value as text, escaped as JsonWriter escapes it.
std::string json_string(std::string_view value);

}  // namespace quillora::ipc
