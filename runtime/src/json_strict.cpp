/*
 * Parses JSON under stricter rules than the library's own parser, with optional limits on depth,
 * duplicate keys and a byte-order mark. The encoding checks come first, then an optional rewrite
 * of oversized numbers, then the library parse with a callback that keeps a stack of open
 * containers. That stack yields the depth, the keys seen so far and the JSON pointer of each
 * repeated key. A failure ends as an error with no value.
 */
#include "runtime/json_strict.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

namespace ql::rt {

namespace {

// Thrown from the parser callback to abandon the parse, and caught in parse_json_strict.
struct StrictFailure {
  JsonError error;
};

// One open container while parsing: its keys, the member being read or the
// index of the next element, and its JSON pointer.
struct OpenContainer {
  bool is_object = false;
  std::set<std::string> keys;
  std::string key;
  size_t index = 0;
  std::string pointer;
};

// text with every number too large for a double replaced by 0.0. Strings are
// copied as they are.
std::string replace_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // An escaped character is copied together with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && (std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos)) ++end;
    const std::string token(text.substr(i, end - i));
    errno = 0;
    const double v = std::strtod(token.c_str(), nullptr);
    // 1e999 becomes infinity and is written as 0.0. A finite token keeps its own spelling, so its
    // digits reach the parser unchanged.
    out += std::isfinite(v) ? token : std::string("0.0");
    i = end;
  }
  return out;
}

}  // namespace

bool StrictJsonResult::is_duplicate(std::string_view pointer) const {
  return std::find(duplicate_keys.begin(), duplicate_keys.end(), pointer) != duplicate_keys.end();
}

std::string json_pointer_append(std::string_view parent, std::string_view key) {
  std::string out(parent);
  out += '/';
  for (char c : key) {
    // Escaping keeps a key apart from the separators: "a/b" becomes "a~1b" and "a~b" becomes
    // "a~0b".
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

StrictJsonResult parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  StrictJsonResult result;
  if (options.reject_bom && text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    result.error = {JsonErrorKind::Bom, "a byte-order mark is not allowed"};
    return result;
  }
  if (!is_valid_utf8(text)) {
    result.error = {JsonErrorKind::InvalidUtf8, "the text is not valid UTF-8"};
    return result;
  }
  std::string rewritten;
  if (options.tolerate_number_overflow) {
    rewritten = replace_overflowing_numbers(text);
    // text now views rewritten, which therefore has to live until the parse is over.
    text = rewritten;
  }
  std::vector<OpenContainer> open;
  // The pointer of the value that starts now, in the innermost open container.
  auto child_pointer = [&]() -> std::string {
    if (open.empty()) return {};
    const OpenContainer& top = open.back();
    return json_pointer_append(top.pointer, top.is_object ? top.key : std::to_string(top.index));
  };
  auto value_done = [&] {
    // Only arrays count their values; in an object the key event names the next member.
    if (!open.empty() && !open.back().is_object) ++open.back().index;
  };
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        OpenContainer next;
        next.is_object = event == E::object_start;
        // The pointer is taken before the push, while the parent is still the innermost container.
        next.pointer = child_pointer();
        open.push_back(std::move(next));
        // The new container is already counted: with max_depth 2, the third "[" of "[[[" fails.
        // Zero means no limit.
        if (options.max_depth != 0 && open.size() > options.max_depth)
          throw StrictFailure{{JsonErrorKind::TooDeep,
                               "nesting deeper than " + std::to_string(options.max_depth) + " levels"}};
        break;
      }
      case E::object_end:
      case E::array_end:
        // Pop first: the closed container is itself a value of its parent, whose index must move
        // on.
        if (!open.empty()) open.pop_back();
        value_done();
        break;
      case E::key:
        if (!open.empty()) {
          OpenContainer& top = open.back();
          top.key = parsed.get_ref<const std::string&>();
          if (!top.keys.insert(top.key).second) {
            if (options.reject_duplicate_keys)
              throw StrictFailure{{JsonErrorKind::DuplicateKey, "duplicate key \"" + top.key + "\""}};
            // top.key is already set, so the pointer names this key. In {"a":[1,{"b":2,"b":3}]}
            // the second b gives "/a/1/b". A key seen three times is listed twice.
            result.duplicate_keys.push_back(child_pointer());
          }
        }
        break;
      case E::value:
        value_done();
        break;
    }
    return true;
  };
  try {
    result.value = nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                         /*ignore_comments=*/false);
  } catch (const StrictFailure& f) {
    result.value.reset();
    result.error = f.error;
  } catch (const nlohmann::json::exception& e) {
    result.value.reset();
    result.error = {JsonErrorKind::Syntax, e.what()};
  }
  // Duplicates gathered before a failure are dropped, so they are reported only along with a
  // value.
  if (!result.value) result.duplicate_keys.clear();
  return result;
}

std::string dump_compact(const nlohmann::json& value) {
  // Indent -1 keeps the output on one line, and the replace handler writes U+FFFD for ill-formed
  // UTF-8 where the default would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ql::rt
