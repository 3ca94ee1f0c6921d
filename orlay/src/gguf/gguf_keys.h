// Typed readers of a model file's GGUF keys. Status readers log one error line
// (prefixed with the caller's name) and return ORLAY_ERR_GGUF_LOAD; plain
// readers log nothing and answer a KvLookup.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gguf.h"
#include "orlay/orlay.h"

struct orlay_model;

namespace orlay {

enum KvLookup : int32_t {
  KV_ABSENT = 0,      // no such key
  KV_FOUND = 1,       // read; the output was written
  KV_WRONG_TYPE = 2,  // present with another type (or a count out of range); output untouched
};

// Told of an optional key a reader found absent, its type and the default it
// gave instead. Test builds only (the fuzzer's base files gain these keys at
// their defaults, so its edits reach them); elsewhere it does nothing.
#if QL_TEST_SEAMS
void note_absent_key(const char* key, gguf_type type, double def);
// One observer at a time; an empty function removes it. Not safe against
// concurrent loads.
void set_absent_key_observer(std::function<void(const char* key, gguf_type type, double def)> observer);
#else
inline void note_absent_key(const char*, gguf_type, double) {}
#endif

// Optional keys: absent gives the default; another type is an error.
orlay_status gguf_get_bool_or(const gguf_context* ctx, const char* key, const char* who, bool def, bool& out);
orlay_status gguf_get_i32_or(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out);
orlay_status gguf_get_string_or(const gguf_context* ctx, const char* key, const char* who, const std::string& def,
                                std::string& out);
// An optional count or size: UINT32 only, and refused above INT32_MAX like
// gguf_require_i32.
orlay_status gguf_get_u32_or(const gguf_context* ctx, const char* key, const char* who, int32_t def, int32_t& out);

// Required keys: absent or another type is an error.
orlay_status gguf_require_f32(const gguf_context* ctx, const char* key, const char* who, float& out);
orlay_status gguf_require_string(const gguf_context* ctx, const char* key, const char* who, std::string& out);
// UINT32 only (INT32 is refused). A value above INT32_MAX is refused too, so
// a count never turns negative.
orlay_status gguf_require_i32(const gguf_context* ctx, const char* key, const char* who, int32_t& out);
// The values a float read from a model file may take: finite, and between
// `lo` and `hi`, each bound itself allowed unless it is open.
struct FloatRange {
  float lo = -std::numeric_limits<float>::max();
  float hi = std::numeric_limits<float>::max();
  bool lo_open = false;
  bool hi_open = false;
};
inline constexpr FloatRange kAnyFinite{};
inline constexpr FloatRange kNotNegative{0.0f};
inline constexpr FloatRange kPositive{0.0f, std::numeric_limits<float>::max(), true};

// A float read from `key` that is NaN, infinite or outside `range` logs
// "<who>: KV "<key>" value <v> is out of range" and gives ORLAY_ERR_GGUF_LOAD:
// such a value would only surface in a run, as garbage or a ggml abort.
orlay_status check_float(const char* key, float value, FloatRange range, const char* who);
// A required FLOAT32 key: gguf_require_f32, then check_float.
orlay_status gguf_require_f32_in(const gguf_context* ctx, const char* key, const char* who, FloatRange range,
                                 float& out);
// An optional FLOAT32 key: absent gives `def`; another type logs "<who>:
// optional KV "<key>" has wrong type"; a present value passes check_float.
orlay_status gguf_get_f32_in_or(const gguf_context* ctx, const char* key, const char* who, float def,
                                FloatRange range, float& out);

// A normalisation epsilon: check_float over kNotNegative (ggml refuses a bad
// one only once a graph runs, by aborting).
orlay_status check_epsilon(const char* key, float value, const char* who);
// A required FLOAT32 epsilon: gguf_require_f32, then check_epsilon.
orlay_status gguf_require_eps(const gguf_context* ctx, const char* key, const char* who, float& out);

// Plain readers.
KvLookup gguf_get_f32_opt(const gguf_context* ctx, const char* key, float& out);
KvLookup gguf_get_string(const gguf_context* ctx, const char* key, std::string& out);
// A UINT32 is stored bit for bit, so 0xFFFFFFFF reads as -1 (an id that is not set).
KvLookup gguf_get_u32_or_i32(const gguf_context* ctx, const char* key, int32_t& out);
// A count: above INT32_MAX is KV_WRONG_TYPE.
KvLookup gguf_require_u32(const gguf_context* ctx, const char* key, int32_t& out);
// An optional UINT32 count: 0 when absent; "<who>: "<key>" has wrong type"
// and ORLAY_ERR_GGUF_LOAD for another type or a value beyond INT32_MAX.
orlay_status read_optional_count(const gguf_context* ctx, const char* key, const char* who, int32_t& out);
KvLookup gguf_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
// An ARRAY whose element type is elem_type (FLOAT32 or INT32 for these 4-byte
// outputs); a non-empty array without data is KV_WRONG_TYPE.
KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<float>& out);
KvLookup gguf_read_array(const gguf_context* ctx, const char* key, gguf_type elem_type, std::vector<int32_t>& out);
KvLookup gguf_get_string_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);

// stt.capability.translate / lang_detect / streaming (BOOL) over the family's defaults.
orlay_status gguf_read_capabilities(const gguf_context* ctx, orlay_capabilities& caps);
// general.languages, stt.translation.target_languages, stt.translation.pairs.
orlay_status gguf_read_languages(const gguf_context* ctx, orlay_model& model);

// A count read from the file (layers, blocks) must be non-negative and small
// enough that each item can have `tensors_per_item` tensors in the file;
// checked before anything is sized by it.
orlay_status check_count_fits(const gguf_context* ctx, int64_t count, int64_t tensors_per_item, const char* what,
                              const char* who);

}  // namespace orlay
