#pragma once
// The named arguments of a command call: read one after the other in the
// command's order from the call's arguments object, each converted to its
// kind. The first argument that is missing (when required) or cannot be
// converted stops the call with the command layer's argument error text:
//   invalid args `<key>` for command `<name>`: <reason>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillora::ipc {

enum class ArgKind : uint8_t {
  Text,        // a string
  Flag,        // a boolean
  U32,         // an integer 0..=4294967295
  Number,      // any JSON number, as a double
  TextList,    // an array of strings
  Map,         // a JSON object, handed to the body as it is
  Value,       // any JSON value, null included
  Choice,      // one of the texts (an enumerated argument)
};

struct ArgSpec {
  std::string_view key;  // camelCase, as the page sends it
  ArgKind kind = ArgKind::Text;
  // Optional: a missing member or null means the argument is absent.
  bool optional = false;
  std::span<const std::string_view> texts = {};  // Choice only
};

// One argument as read. Absent optional arguments are std::monostate.
struct ChoiceValue {
  uint8_t index = 0;
};
using ArgValue = std::variant<std::monostate, std::string, bool, uint32_t, double, std::vector<std::string>,
                              nlohmann::json, ChoiceValue>;

// The arguments of one call, by key. Each accessor expects the kind the
// command's table row gives the key; asking for another is a program fault.
class Args {
 public:
  void set(std::string_view key, ArgValue value);

  bool has(std::string_view key) const;  // present (not absent)
  const std::string& text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  std::optional<uint32_t> optional_u32(std::string_view key) const;
  double number(std::string_view key) const;
  const std::vector<std::string>& text_list(std::string_view key) const;
  const nlohmann::json& value(std::string_view key) const;  // Map and Value
  uint8_t choice(std::string_view key) const;
  std::optional<uint8_t> optional_choice(std::string_view key) const;

  template <typename E>
  E choice_as(std::string_view key) const {
    return static_cast<E>(choice(key));
  }
  template <typename E>
  std::optional<E> optional_choice_as(std::string_view key) const {
    auto c = optional_choice(key);
    return c ? std::optional<E>(static_cast<E>(*c)) : std::nullopt;
  }

 private:
  const ArgValue& at(std::string_view key) const;
  std::map<std::string, ArgValue, std::less<>> values_;
};

// Reads the arguments of command name from args (the call's arguments: an
// object, or any other value standing for a raw payload). Returns the
// arguments, or the argument error text of the first one refused.
std::variant<Args, std::string> read_arguments(std::string_view name, std::span<const ArgSpec> specs,
                                               const nlohmann::json& args);

// The argument error texts.
std::string argument_error(std::string_view key, std::string_view name, std::string_view reason);
std::string missing_key_reason(std::string_view name, std::string_view key);
std::string raw_payload_reason(std::string_view name, std::string_view key);

}  // namespace quillora::ipc
