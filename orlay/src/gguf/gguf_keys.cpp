/*
 * Looks up model-file metadata by key name, checks the stored type and copies the value into the
 * caller's variable. A key name becomes a numeric id first, and a negative id means absent; the
 * ggml getters abort on a bad id or a mismatched type, so both tests have to come before the value
 * is read. The single-value readers then differ in what they do with absence: substitute a
 * default, fail with a status, or hand a KvLookup back for the caller to decide. Range checks work
 * on a local copy, so a refused value does not reach the output.
 */
#include "gguf/gguf_keys.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "model/model.h"

namespace orlay {
namespace {

// A null context or key gives -1, the same answer as an unknown key. Optional readers built on
// this therefore return their default for a null context, and required ones report the key as
// missing.
int64_t find(const gguf_context* ctx, const char* key) {
  if (ctx == nullptr || key == nullptr) return -1;
  return gguf_find_key(ctx, key);
}

// Returns the status as well as logging, so a reader can report and leave in one statement.
orlay_status optional_wrong_type(const char* who, const char* key) {
  engine_log(ORLAY_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", who, key);
  return ORLAY_ERR_GGUF_LOAD;
}

orlay_status required_missing(const char* who, const char* key) {
  engine_log(ORLAY_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", who, key);
  return ORLAY_ERR_GGUF_LOAD;
}

// 2147483647 passes and 2147483648 does not; cast to int32_t, the latter would become -2147483648.
bool fits_i32(uint32_t v) { return v <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max()); }

// The UINT32 count at `id`, refused above INT32_MAX so it never turns negative.
orlay_status read_count(const gguf_context* ctx, int64_t id, const char* key, const char* who, int32_t& out) {
  // The caller must already have checked that `id` exists and holds a UINT32, since the type is
  // not tested again here.
  const uint32_t v = gguf_get_val_u32(ctx, id);
  if (!fits_i32(v)) {
    engine_log(ORLAY_LOG_ERROR, "%s: KV \"%s\" value %u is out of range", who, key, v);
    return ORLAY_ERR_GGUF_LOAD;
  }
  out = static_cast<int32_t>(v);
  return ORLAY_OK;
}

// Shared body of the two gguf_read_array overloads. `elem_type` is matched against the file but
// not against T, so the caller has to pair them sensibly; the bytes are copied without conversion.
template <typename T>
KvLookup read_array4(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<T>& out) {
  static_assert(sizeof(T) == 4);
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  const bool four_bytes =
      elem_type == GGUF_TYPE_UINT32 || elem_type == GGUF_TYPE_INT32 || elem_type == GGUF_TYPE_FLOAT32;
  // The order matters: asking for an array's element type is valid only once the key is known to
  // be an ARRAY. The four-byte test keeps the memcpy size below equal to the stored size.
  if (!four_bytes || gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != elem_type) {
    return KV_WRONG_TYPE;
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  // Filled locally and moved out at the end, so `out` keeps its old contents on each failure path.
  std::vector<T> values(n);
  // An empty array skips the copy and still counts as found, leaving `out` empty. Three elements
  // copy 12 bytes.
  if (n > 0) {
    const void* data = gguf_get_arr_data(ctx, id);
    if (data == nullptr) return KV_WRONG_TYPE;
    std::memcpy(values.data(), data, n * sizeof(T));
  }
  out = std::move(values);
  return KV_FOUND;
}

#if QL_TEST_SEAMS
// The one observer slot, shared by the setter and the notifier through this reference and
// constructed on first use.
std::function<void(const char*, gguf_type, double)>& absent_key_observer() {
  static std::function<void(const char*, gguf_type, double)> observer;
  return observer;
}
#endif

}  // namespace

#if QL_TEST_SEAMS
void note_absent_key(const char* key, gguf_type type, double def) {
  // Calling an empty std::function throws, so the slot is tested first; with no observer set,
  // nothing happens.
  if (absent_key_observer() && key != nullptr) absent_key_observer()(key, type, def);
}

void set_absent_key_observer(std::function<void(const char* key, gguf_type type, double def)> observer) {
  absent_key_observer() = std::move(observer);
}
#endif

orlay_status gguf_get_bool_or(const gguf_context* ctx, const char* key, const char* who, bool def, bool& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    // The observer takes each default as a double, so a bool is passed as 1.0 or 0.0.
    note_absent_key(key, GGUF_TYPE_BOOL, def ? 1.0 : 0.0);
    out = def;
    return ORLAY_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return optional_wrong_type(who, key);
  out = gguf_get_val_bool(ctx, id);
  return ORLAY_OK;
}

orlay_status gguf_get_i32_or(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    note_absent_key(key, GGUF_TYPE_INT32, def);
    out = def;
    return ORLAY_OK;
  }
  // INT32 only: a UINT32 under this key is an error even when its value would fit. Negative values
  // pass through unchanged.
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_INT32) return optional_wrong_type(who, key);
  out = gguf_get_val_i32(ctx, id);
  return ORLAY_OK;
}

orlay_status gguf_get_string_or(const gguf_context* ctx, const char* key, const char* who, const std::string& def,
                                std::string& out) {
  const int64_t id = find(ctx, key);
  // Absence is not reported to the observer here, because its default parameter is a double and
  // cannot carry a string.
  if (id < 0) {
    out = def;
    return ORLAY_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return optional_wrong_type(who, key);
  out = gguf_get_val_str(ctx, id);
  return ORLAY_OK;
}

orlay_status gguf_get_u32_or(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    // A negative default, such as -1 for "not given", is not a value a UINT32 key could hold, so
    // it goes to the caller but not to the observer.
    if (def >= 0) note_absent_key(key, GGUF_TYPE_UINT32, def);
    out = def;
    return ORLAY_OK;
  }
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return optional_wrong_type(who, key);
  return read_count(ctx, id, key, who, out);
}

// Checks the type only; NaN and infinity pass. Use gguf_require_f32_in where the value needs
// bounds.
orlay_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* who, float& out) {
  const int64_t id = find(ctx, key);
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return required_missing(who, key);
  out = gguf_get_val_f32(ctx, id);
  return ORLAY_OK;
}

orlay_status gguf_require_string(const gguf_context* ctx, const char* key, const char* who, std::string& out) {
  const int64_t id = find(ctx, key);
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return required_missing(who, key);
  out = gguf_get_val_str(ctx, id);
  return ORLAY_OK;
}

orlay_status gguf_require_i32(const gguf_context* ctx, const char* key, const char* who, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return required_missing(who, key);
  return read_count(ctx, id, key, who, out);
}

// With kPositive, 0.0 fails because the lower bound is open; with kNotNegative it passes, and so
// does -0.0, which compares equal to zero. The finite test still matters when a range has an
// infinite bound.
orlay_status check_float(const char* key, float value, FloatRange range, const char* who) {
  const bool above_lo = range.lo_open ? value > range.lo : value >= range.lo;
  const bool below_hi = range.hi_open ? value < range.hi : value <= range.hi;
  if (std::isfinite(value) && above_lo && below_hi) return ORLAY_OK;
  engine_log(ORLAY_LOG_ERROR, "%s: KV \"%s\" value %g is out of range", who, key, static_cast<double>(value));
  return ORLAY_ERR_GGUF_LOAD;
}

orlay_status gguf_require_f32_in(const gguf_context* ctx, const char* key, const char* who, FloatRange range,
                                 float& out) {
  // Held locally so that `out` is written only after both the type and the range are accepted.
  float v = 0.0f;
  if (const orlay_status s = gguf_require_f32(ctx, key, who, v); s != ORLAY_OK) return s;
  if (const orlay_status s = check_float(key, v, range, who); s != ORLAY_OK) return s;
  out = v;
  return ORLAY_OK;
}

orlay_status gguf_get_f32_in_or(const gguf_context* ctx, const char* key, const char* who, float def,
                                FloatRange range, float& out) {
  float v = def;
  switch (gguf_get_f32_opt(ctx, key, v)) {
    case KV_ABSENT:
      note_absent_key(key, GGUF_TYPE_FLOAT32, def);
      // The default is returned without a range check, so a caller may use one outside `range` as
      // a marker.
      out = def;
      return ORLAY_OK;
    case KV_WRONG_TYPE: return optional_wrong_type(who, key);
    case KV_FOUND: break;
  }
  if (const orlay_status s = check_float(key, v, range, who); s != ORLAY_OK) return s;
  out = v;
  return ORLAY_OK;
}

orlay_status check_epsilon(const char* key, float value, const char* who) {
  return check_float(key, value, kNotNegative, who);
}

// Uses the same range as check_epsilon without calling it; change the two together.
orlay_status gguf_require_eps(const gguf_context* ctx, const char* key, const char* who, float& out) {
  return gguf_require_f32_in(ctx, key, who, kNotNegative, out);
}

KvLookup gguf_get_f32_opt(const gguf_context* ctx, const char* key, float& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT32) return KV_WRONG_TYPE;
  out = gguf_get_val_f32(ctx, id);
  return KV_FOUND;
}

KvLookup gguf_get_string(const gguf_context* ctx, const char* key, std::string& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_STRING) return KV_WRONG_TYPE;
  out = gguf_get_val_str(ctx, id);
  return KV_FOUND;
}

// Accepts either integer type and, unlike gguf_require_u32, applies no upper limit to a UINT32.
KvLookup gguf_get_u32_or_i32(const gguf_context* ctx, const char* key, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  const gguf_type type = gguf_get_kv_type(ctx, id);
  if (type == GGUF_TYPE_INT32) {
    out = gguf_get_val_i32(ctx, id);
    return KV_FOUND;
  }
  if (type == GGUF_TYPE_UINT32) {
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return KV_FOUND;
  }
  return KV_WRONG_TYPE;
}

// Despite its name, an absent key is not an error here: the caller decides, and
// read_optional_count turns it into 0.
KvLookup gguf_require_u32(const gguf_context* ctx, const char* key, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_UINT32) return KV_WRONG_TYPE;
  const uint32_t v = gguf_get_val_u32(ctx, id);
  if (!fits_i32(v)) return KV_WRONG_TYPE;
  out = static_cast<int32_t>(v);
  return KV_FOUND;
}

KvLookup gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  return gguf_read_array(ctx, key, GGUF_TYPE_INT32, out);
}

KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<float>& out) {
  return read_array4(ctx, key, elem_type, out);
}

KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<int32_t>& out) {
  return read_array4(ctx, key, elem_type, out);
}

// Strings have no flat data block to memcpy, so each is fetched by index and copied into its own
// std::string, which keeps the result valid after the context is freed.
KvLookup gguf_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return KV_ABSENT;
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) {
    return KV_WRONG_TYPE;
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) values.emplace_back(gguf_get_arr_str(ctx, id, i));
  out = std::move(values);
  return KV_FOUND;
}

orlay_status gguf_read_capabilities(const gguf_context* ctx, orlay_capabilities& caps) {
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  // Pairs each key with the address of its field in `caps`, so the loop writes straight into the
  // caller's struct.
  const struct {
    const char* key;
    uint8_t* flag;
  } flags[] = {{"stt.capability.translate", &caps.translate},
               {"stt.capability.lang_detect", &caps.lang_detect},
               {"stt.capability.streaming", &caps.streaming}};
  for (const auto& f : flags) {
    const int64_t id = gguf_find_key(ctx, f.key);
    // An absent key leaves the value the caller put there beforehand.
    if (id < 0) continue;
    // Flags earlier in the table may already have been overwritten at this point, so `caps` can be
    // partly updated when an error is returned.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_BOOL) return ORLAY_ERR_GGUF_LOAD;
    *f.flag = gguf_get_val_bool(ctx, id) ? 1 : 0;
  }
  return ORLAY_OK;
}

orlay_status gguf_read_languages(const gguf_context* ctx, orlay_model& model) {
  // Tested explicitly because the lookups below would treat a null context as three absent keys
  // and return success.
  if (ctx == nullptr) return ORLAY_ERR_INVALID_ARGUMENT;
  std::vector<std::string> list;
  switch (gguf_get_string_array(ctx, "general.languages", list)) {
    // A present but empty array still reaches the setter with an empty list, whereas an absent key
    // makes no call at all.
    case KV_FOUND: model.set_languages(std::move(list)); break;
    case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
    case KV_ABSENT: break;
  }
  // A moved-from vector has unspecified contents, so it is emptied before reuse.
  list.clear();
  switch (gguf_get_string_array(ctx, "stt.translation.target_languages", list)) {
    case KV_FOUND: model.set_translation_targets(std::move(list)); break;
    case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
    case KV_ABSENT: break;
  }
  list.clear();
  switch (gguf_get_string_array(ctx, "stt.translation.pairs", list)) {
    case KV_FOUND: model.set_translation_pairs(std::move(list)); break;
    case KV_WRONG_TYPE: return ORLAY_ERR_GGUF_LOAD;
    case KV_ABSENT: break;
  }
  return ORLAY_OK;
}

orlay_status check_count_fits(const gguf_context* ctx, int64_t count, int64_t tensors_per_item, const char* what,
                              const char* who) {
  // A null context counts as zero tensors, so only a count of 0 passes.
  const int64_t n_tensors = ctx != nullptr ? gguf_get_n_tensors(ctx) : 0;
  const int64_t per = tensors_per_item > 0 ? tensors_per_item : 1;
  // Dividing the tensor total avoids the overflow that multiplying a huge `count` could cause.
  // With 100 tensors and 9 per item, 100 / 9 gives 11, so 11 items pass and 12 are refused. `per`
  // is at least 1, which rules out division by zero.
  if (count < 0 || count > n_tensors / per) {
    engine_log(ORLAY_LOG_ERROR, "%s: %s=%lld does not fit the file's %lld tensors", who, what,
               static_cast<long long>(count), static_cast<long long>(n_tensors));
    return ORLAY_ERR_GGUF_LOAD;
  }
  return ORLAY_OK;
}

orlay_status read_optional_count(const gguf_context* ctx, const char* key, const char* who, int32_t& out) {
  int32_t v = 0;
  switch (gguf_require_u32(ctx, key, v)) {
    case KV_ABSENT:
      out = 0;
      return ORLAY_OK;
    case KV_FOUND:
      out = v;
      return ORLAY_OK;
    // Covers a value above INT32_MAX as well as another type, since gguf_require_u32 answers both
    // with KV_WRONG_TYPE; `out` stays untouched.
    default:
      engine_log(ORLAY_LOG_ERROR, "%s: \"%s\" has wrong type", who, key);
      return ORLAY_ERR_GGUF_LOAD;
  }
}

}  // namespace orlay
