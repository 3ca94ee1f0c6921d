/*
 * Builds JSON text by appending to one string, with the commas and line breaks worked out from a
 * small state. has_items_ holds one flag per open container and after_key_ tells that a member
 * name was just written; before_value reads both ahead of a name or value. The nesting itself is
 * not checked: the caller has to pair begin and end calls and to write a key before each member's
 * value.
 */
#include "ipc/json_writer.h"

#include <charconv>
#include <cmath>

#include "runtime/hex.h"
#include "runtime/json_strict.h"

namespace quillora::ipc {

namespace {

void append_escaped(std::string& out, std::string_view value) {
  out += '"';
  // Checked once for the whole text, so the bytes of valid text are copied without looking at each
  // sequence again.
  const bool valid = ql::rt::is_valid_utf8(value);
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      ql::rt::append_hex(out, c);
    } else if (c < 0x80 || valid) {
      out += static_cast<char>(c);
    } else {
      // Invalid text: keep each well-formed sequence, replace the rest.
      size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // A lead byte with a missing or wrong tail fails here, and a stray continuation byte has
      // length 1; either is replaced alone and the scan goes on at the next byte.
      if (length > 1 && i + length <= value.size() && ql::rt::is_valid_utf8(value.substr(i, length))) {
        out.append(value.substr(i, length));
        // One less than the length, because the loop adds the last step.
        i += length - 1;
      } else {
        out += "\xEF\xBF\xBD";
      }
    }
  }
  out += '"';
}

template <typename F>
void append_float(std::string& out, F value) {
  char buffer[64];
  // Without a format argument to_chars gives the shortest exact text: 2.0f yields "2" and gets
  // ".0" below, 1e300 yields "1e+300" and stays.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view text(buffer, ec == std::errc() ? static_cast<size_t>(end - buffer) : 0);
  out += text;
  // A whole number keeps a fraction so that it reads as a float ("1.0").
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void JsonWriter::before_value() {
  // The comma was already written ahead of the key, so its value adds none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += ',';
    has_items_.back() = true;
    new_line();
  }
}

void JsonWriter::new_line() {
  if (style_ != JsonStyle::pretty) return;
  out_ += '\n';
  out_.append(2 * has_items_.size(), ' ');
}

void JsonWriter::end_container(char close) {
  const bool had_items = !has_items_.empty() && has_items_.back();
  // The level is dropped before the line break, which puts the closing bracket at the indentation
  // of the outer level; an empty container gets no break.
  if (!has_items_.empty()) has_items_.pop_back();
  if (had_items) new_line();
  out_ += close;
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  end_container('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  end_container(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_escaped(out_, name);
  out_ += style_ == JsonStyle::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::signed_number(int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::float_number(float value) {
  // null() does its own before_value, so this has to return first or a second comma would appear.
  if (!std::isfinite(value)) return null();
  before_value();
  append_float(out_, value);
  return *this;
}

JsonWriter& JsonWriter::double_number(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  append_float(out_, value);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  before_value();
  append_escaped(out_, value);
  return *this;
}

JsonWriter& JsonWriter::optional_string(const std::optional<std::string>& value) {
  return value ? string(*value) : null();
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

std::string json_string(std::string_view value) {
  std::string out;
  append_escaped(out, value);
  return out;
}

}  // namespace quillora::ipc
