/*
 * Reads the fields of one stored record and gathers every problem in a single flag. The typed
 * getters look a key up through find or required, check its type, and on a mismatch clear ok_ and
 * return an empty or zero value instead of throwing. A caller can therefore read all fields in a
 * row and must check ok() before using any of them.
 */
#include "store/record_reader.h"

#include "runtime/json_strict.h"

namespace quillora::store {

using nlohmann::json;

// Parsed non-negative integers are stored as unsigned; the second branch serves signed values
// built in code. 4294967296 gives none, and so does 1.0, which is stored as a float.
std::optional<uint32_t> json_u32(const json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n <= UINT32_MAX) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(v.get<int64_t>());
  }
  return std::nullopt;
}

RecordReader::RecordReader(const json& element, std::initializer_list<std::string_view> keys, bool key_repeated)
    : element_(element), keys_(keys) {
  // An array longer than the key list is refused; a shorter one passes, its last keys counting as
  // missing. The reader keeps a reference to element and views of the keys, so both must outlive
  // it.
  ok_ = !key_repeated && (element.is_object() || (element.is_array() && element.size() <= keys_.size()));
}

const json* RecordReader::find(std::string_view key) const {
  if (element_.is_object()) {
    auto it = element_.find(key);
    return it == element_.end() ? nullptr : &*it;
  }
  if (element_.is_array()) {
    // The position in keys_ is the array index: with keys x, y, z and the array ["a", 3], y gives
    // 3 and z gives nullptr.
    for (size_t i = 0; i < keys_.size() && i < element_.size(); ++i)
      if (keys_[i] == key) return &element_[i];
  }
  return nullptr;
}

const json* RecordReader::required(std::string_view key) {
  const json* v = find(key);
  if (!v) ok_ = false;
  return v;
}

namespace {

bool is_text(const json& v) { return v.is_string() && ql::rt::is_valid_utf8(v.get_ref<const std::string&>()); }

}  // namespace

std::string RecordReader::text(std::string_view key) {
  const json* v = required(key);
  if (!v) return {};
  if (!is_text(*v)) {
    ok_ = false;
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view key) {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!is_text(*v)) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

uint32_t RecordReader::u32(std::string_view key) {
  const json* v = required(key);
  if (!v) return 0;
  auto n = json_u32(*v);
  if (!n) ok_ = false;
  return n.value_or(0);
}

uint32_t RecordReader::u32_or(std::string_view key, uint32_t fallback) {
  // Only a missing key takes the fallback. A null that is present goes to u32 and refuses the
  // record, unlike in optional_u32.
  return find(key) ? u32(key) : fallback;
}

std::optional<uint32_t> RecordReader::optional_u32(std::string_view key) {
  const json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  auto n = json_u32(*v);
  if (!n) ok_ = false;
  return n;
}

bool RecordReader::boolean(std::string_view key) {
  const json* v = required(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    ok_ = false;
    return false;
  }
  return v->get<bool>();
}

bool RecordReader::boolean_or(std::string_view key, bool fallback) {
  return find(key) ? boolean(key) : fallback;
}

std::vector<std::string> RecordReader::text_list(std::string_view key) {
  std::vector<std::string> out;
  const json* v = required(key);
  if (!v) return out;
  if (!v->is_array()) {
    ok_ = false;
    return out;
  }
  for (const json& item : *v) {
    if (!is_text(item)) {
      ok_ = false;
      // One bad item drops the whole list, so no shortened list is returned.
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quillora::store
