#include "runtime/json_strict.h"

#include <set>
#include <vector>

namespace ql::rt {

namespace {

struct StrictFailure {
  JsonError error;
};

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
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
  // One key set per open container; arrays carry an unused set so depth is the stack size.
  std::vector<std::set<std::string>> open;
  auto callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        open.emplace_back();
        if (options.max_depth != 0 && open.size() > options.max_depth)
          throw StrictFailure{{JsonErrorKind::TooDeep,
                               "nesting deeper than " + std::to_string(options.max_depth) + " levels"}};
        break;
      case E::object_end:
      case E::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key:
        if (options.reject_duplicate_keys && !open.empty()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open.back().insert(key).second)
            throw StrictFailure{{JsonErrorKind::DuplicateKey, "duplicate key \"" + key + "\""}};
        }
        break;
      case E::value:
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
  return result;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ql::rt
