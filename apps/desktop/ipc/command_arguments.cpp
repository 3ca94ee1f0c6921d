/*
 * Checks and converts the arguments object of a command call against the command's table of specs.
 * read_arguments walks the specs, has convert turn a member into an ArgValue, and stores the
 * result in Args under its key; the first refusal ends the walk and comes back as finished error
 * text. Command code then reads the values through the typed accessors, which rely on the same
 * table for the kind of a key.
 */
#include "ipc/command_arguments.h"

#include <limits>
#include <stdexcept>

#include "ipc/argument_values.h"

namespace quillora::ipc {

namespace {

using Converted = std::variant<ArgValue, std::string>;

// The outer variant tells the outcomes apart: ArgValue is success, a bare string is the reason for
// a refusal. A converted text must therefore be wrapped in ArgValue, or it would be taken for a
// reason.
Converted convert(const ArgSpec& spec, const nlohmann::json& v) {
  switch (spec.kind) {
    case ArgKind::Text:
      if (!v.is_string()) return invalid_type_message(v, "a string");
      return ArgValue(v.get<std::string>());
    case ArgKind::Flag:
      if (!v.is_boolean()) return invalid_type_message(v, "a boolean");
      return ArgValue(v.get<bool>());
    case ArgKind::U32: {
      if (!v.is_number_integer()) return invalid_type_message(v, "u32");
      // Signed and unsigned values are compared in their own 64-bit type, so nothing wraps before
      // the check: -1 and 4294967296 are both refused. A float such as 1.0 has already failed the
      // type test.
      const bool in_range = v.is_number_unsigned() ? v.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                                                   : v.get<int64_t>() >= 0 &&
                                                         v.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
      if (!in_range) return "invalid value: integer `" + v.dump() + "`, expected u32";
      return ArgValue(static_cast<uint32_t>(v.is_number_unsigned() ? v.get<uint64_t>()
                                                                   : static_cast<uint64_t>(v.get<int64_t>())));
    }
    case ArgKind::Number:
      if (!v.is_number()) return invalid_type_message(v, "f64");
      return ArgValue(v.get<double>());
    case ArgKind::TextList: {
      if (!v.is_array()) return invalid_type_message(v, "a sequence");
      std::vector<std::string> items;
      items.reserve(v.size());
      for (const auto& item : v) {
        if (!item.is_string()) return invalid_type_message(item, "a string");
        items.push_back(item.get<std::string>());
      }
      return ArgValue(std::move(items));
    }
    case ArgKind::Map:
      if (!v.is_object()) return invalid_type_message(v, "a map");
      // The alternative is named outright because nlohmann::json converts to and from several of
      // the other types in the variant.
      return ArgValue(std::in_place_type<nlohmann::json>, v);
    case ArgKind::Value:
      return ArgValue(std::in_place_type<nlohmann::json>, v);
    case ArgKind::Choice: {
      ChoiceRead r = read_choice(v, spec.texts);
      if (auto* n = std::get_if<uint8_t>(&r)) return ArgValue(ChoiceValue{*n});
      return std::get<std::string>(std::move(r));
    }
  }
  return std::string("unreadable argument");
}

}  // namespace

std::string argument_error(std::string_view key, std::string_view name, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view name, std::string_view key) {
  return "command " + std::string(name) + " missing required key " + std::string(key);
}

std::string raw_payload_reason(std::string_view name, std::string_view key) {
  return "command " + std::string(name) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

std::variant<Args, std::string> read_arguments(std::string_view name, std::span<const ArgSpec> specs,
                                               const nlohmann::json& args) {
  Args out;
  for (const ArgSpec& spec : specs) {
    // The test sits inside the loop, so a command without arguments accepts a payload of any
    // shape.
    if (!args.is_object()) return argument_error(spec.key, name, raw_payload_reason(name, spec.key));
    auto it = args.find(spec.key);
    const bool missing = it == args.end();
    // Null stands for absent only on an optional argument; a required one passes it to convert,
    // where Value accepts it. The monostate entry lets the accessors tell an absent argument from
    // a key the table lacks.
    if (spec.optional && (missing || it->is_null())) {
      out.set(spec.key, std::monostate{});
      continue;
    }
    if (missing) return argument_error(spec.key, name, missing_key_reason(name, spec.key));
    Converted c = convert(spec, *it);
    if (auto* reason = std::get_if<std::string>(&c)) return argument_error(spec.key, name, *reason);
    out.set(spec.key, std::get<ArgValue>(std::move(c)));
  }
  return out;
}

void Args::set(std::string_view key, ArgValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }

// A key outside the table throws std::logic_error; a key read as the wrong kind throws
// std::bad_variant_access from the accessor's std::get.
const ArgValue& Args::at(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument " + std::string(key) + " is not in the command's table");
  return it->second;
}

// False both for an absent argument and for a key the table lacks, where at would throw.
bool Args::has(std::string_view key) const {
  auto it = values_.find(key);
  return it != values_.end() && !std::holds_alternative<std::monostate>(it->second);
}

const std::string& Args::text(std::string_view key) const { return std::get<std::string>(at(key)); }

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const ArgValue& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<std::string>(v);
}

bool Args::flag(std::string_view key) const { return std::get<bool>(at(key)); }
uint32_t Args::u32(std::string_view key) const { return std::get<uint32_t>(at(key)); }

std::optional<uint32_t> Args::optional_u32(std::string_view key) const {
  const ArgValue& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<uint32_t>(v);
}

double Args::number(std::string_view key) const { return std::get<double>(at(key)); }

const std::vector<std::string>& Args::text_list(std::string_view key) const {
  return std::get<std::vector<std::string>>(at(key));
}

const nlohmann::json& Args::value(std::string_view key) const { return std::get<nlohmann::json>(at(key)); }

// The number is the position in the spec's texts, and choice_as casts it to the enum, so both must
// list their values in the same order.
uint8_t Args::choice(std::string_view key) const { return std::get<ChoiceValue>(at(key)).index; }

std::optional<uint8_t> Args::optional_choice(std::string_view key) const {
  const ArgValue& v = at(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return std::get<ChoiceValue>(v).index;
}

}  // namespace quillora::ipc
