#pragma once
// Lenient reading of one stored record (a dictionary entry, a take, a polish
// part): given as a JSON object, or as a JSON array of its values in key
// order. Unknown keys are ignored; a wrong type, an unknown enumeration text,
// a missing required key or a key given twice refuses the record.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/enum_text.h"

namespace quillora::store {

// An integer 0..=4294967295 written without fraction or exponent.
std::optional<uint32_t> json_u32(const nlohmann::json& value);

class RecordReader {
 public:
  // keys: the record's keys in order. key_repeated: the object held a key twice.
  RecordReader(const nlohmann::json& element, std::initializer_list<std::string_view> keys, bool key_repeated);

  bool ok() const { return ok_; }

  // The member, or nullptr when it is missing (or beyond the end of an array).
  const nlohmann::json* find(std::string_view key) const;

  std::string text(std::string_view key);
  // Missing or null: none.
  std::optional<std::string> optional_text(std::string_view key);
  uint32_t u32(std::string_view key);
  // Missing: the fallback.
  uint32_t u32_or(std::string_view key, uint32_t fallback);
  std::optional<uint32_t> optional_u32(std::string_view key);
  bool boolean(std::string_view key);
  bool boolean_or(std::string_view key, bool fallback);
  std::vector<std::string> text_list(std::string_view key);

  template <typename E>
  E enumeration(std::string_view key) {
    const nlohmann::json* v = required(key);
    if (!v) return E{};
    return read_enum<E>(*v);
  }
  template <typename E>
  std::optional<E> optional_enumeration(std::string_view key) {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read_enum<E>(*v);
  }

  // Marks the record refused.
  void refuse() { ok_ = false; }
  const nlohmann::json* required(std::string_view key);

 private:
  // A text naming the value, or a single-key object {"<text>": null}.
  template <typename E>
  E read_enum(const nlohmann::json& v) {
    std::optional<E> e;
    if (v.is_string()) {
      e = enum_from_text<E>(v.get_ref<const std::string&>());
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      e = enum_from_text<E>(v.begin().key());
    }
    if (!e) {
      ok_ = false;
      return E{};
    }
    return *e;
  }

  const nlohmann::json& element_;
  std::vector<std::string_view> keys_;
  bool ok_ = true;
};

}  // namespace quillora::store
