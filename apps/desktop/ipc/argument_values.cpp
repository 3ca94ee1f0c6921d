/*
 * Turns JSON argument values into the numbers of enumerated choices and words the refusals when
 * they do not fit. read_choice compares the text with a table and falls back on two message
 * builders, one for a wrong type and one for an unknown text. The remaining functions write small
 * JSON answers and the preset entry of a binding, whose id is derived from the binding text.
 */
#include "ipc/argument_values.h"

#include <utf8proc.h>

#include "ipc/json_writer.h"

namespace quillora::ipc {

std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + json_string(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Binary and discarded values, the types without a case above, end here.
    default: return "a value";
  }
}

std::string invalid_type_message(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> texts) {
  std::string out = "unknown variant `" + std::string(given) + "`, expected ";
  auto quoted = [](std::string_view t) { return std::string(1, '`').append(t).append(1, '`'); };
  if (texts.size() == 1) {
    out += quoted(texts[0]);
  } else if (texts.size() == 2) {
    out += quoted(texts[0]) + " or " + quoted(texts[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += ", ";
      out += quoted(texts[i]);
    }
  }
  return out;
}

// Against the stats range texts, "7d" and {"7d": null} both give 2. The position is returned as a
// uint8_t, so a table may hold at most 256 texts.
ChoiceRead read_choice(const nlohmann::json& v, std::span<const std::string_view> texts) {
  const std::string* given = nullptr;
  if (v.is_string()) {
    given = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    given = &v.begin().key();
  }
  // Arrays, numbers, and objects with several members or a non-null value are refused by type,
  // before any text is compared.
  if (!given) return invalid_type_message(v, "a string");
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == *given) return static_cast<uint8_t>(i);
  return unknown_variant_message(*given, texts);
}

std::string write_attempt_no(uint32_t n) {
  JsonWriter w;
  w.begin_object().key("attemptNo").unsigned_number(n).end_object();
  return w.take();
}

std::string write_capture_id(uint64_t n) {
  JsonWriter w;
  w.begin_object().key("captureId").unsigned_number(n).end_object();
  return w.take();
}

namespace {

// The full lower-case mapping of the first character, the rest unchanged.
std::string lower_first_character(std::string_view text) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &c);
  // Zero means empty text and a negative count invalid UTF-8; either way the text comes back
  // unchanged.
  if (n <= 0) return std::string(text);
  const std::string rest(text.substr(static_cast<size_t>(n)));
  // U+0130 is the one character whose full lower-case mapping is longer
  // than its simple one: "i" followed by U+0307.
  if (c == 0x0130) return "i\xCC\x87" + rest;
  // Four bytes is the longest UTF-8 encoding, and utf8proc adds no terminator, so the length must
  // be passed on.
  utf8proc_uint8_t buffer[4];
  const auto length = utf8proc_encode_char(utf8proc_tolower(c), buffer);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length)) + rest;
}

}  // namespace

// The id drops the plus signs and lowers the first character, while input keeps the text as given:
// "Control+Space" becomes "controlSpace", and "ControlRight" becomes "controlRight" with
// recommended true.
bool binding_preset_entry(std::string_view input, JsonWriter& out) {
  std::string without_plus;
  for (char c : input)
    if (c != '+') without_plus += c;
  const bool recommended = input == "Mouse5" || input == "ControlRight";
  out.begin_object()
      .key("id").string(lower_first_character(without_plus))
      .key("input").string(input)
      .key("recommended").boolean(recommended)
      .end_object();
  return recommended;
}

}  // namespace quillora::ipc
