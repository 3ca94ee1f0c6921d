// Caller-owned, size-prefixed records: reading, writing and extension checks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "orlay/orlay.h"

namespace orlay {

// The four-character tag of an extension record, first character lowest.
constexpr uint32_t make_tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

// Copies min(struct_size, sizeof(Record)) bytes of the caller's record over
// `inout`, which holds the defaults. NULL keeps the defaults when allowed,
// else gives ORLAY_ERR_INVALID_ARGUMENT; a size below `minimum` gives
// ORLAY_ERR_BAD_STRUCT_SIZE. The copy's struct_size is the caller's.
template <typename Record>
orlay_status read_record(const Record* in, size_t minimum, bool null_allowed, Record& inout) {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (in == nullptr) return null_allowed ? ORLAY_OK : ORLAY_ERR_INVALID_ARGUMENT;
  uint64_t size = 0;
  std::memcpy(&size, in, sizeof size);
  if (size < minimum) return ORLAY_ERR_BAD_STRUCT_SIZE;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof(Record)));
  std::memcpy(static_cast<void*>(&inout), in, n);
  return ORLAY_OK;
}

// The caller's struct_size of an output record, or 0 for NULL.
inline uint64_t record_size(const void* record) {
  if (record == nullptr) return 0;
  uint64_t size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// Writes a record built locally back to the caller: the bytes after
// struct_size, up to min(struct_size, sizeof(Record)). struct_size is kept.
template <typename Record>
void write_record(Record* out, const Record& value) {
  static_assert(std::is_trivially_copyable_v<Record>);
  const uint64_t size = record_size(out);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof(Record)));
  if (n <= sizeof(uint64_t)) return;
  std::memcpy(reinterpret_cast<unsigned char*>(out) + sizeof(uint64_t),
              reinterpret_cast<const unsigned char*>(&value) + sizeof(uint64_t), n - sizeof(uint64_t));
}

// Check a family applies to an extension record it accepted: NULL is "not
// given" (OK); below 16 bytes or below the family's minimum is
// ORLAY_ERR_BAD_STRUCT_SIZE; another tag is ORLAY_ERR_INVALID_ARGUMENT.
orlay_status check_ext_struct(const void* record, uint32_t expected_tag, uint64_t minimum_size);

// Full sizes and minimums of the interface's records.
inline constexpr size_t kModelParamsMin = 24;
inline constexpr size_t kCapabilitiesMin = 31;
inline constexpr size_t kSessionParamsMin = 16;
inline constexpr size_t kRunParamsMin = 68;
inline constexpr size_t kSegmentMin = 48;
inline constexpr size_t kWordMin = 48;
inline constexpr size_t kTokenMin = 48;
inline constexpr size_t kSpeakerTurnMin = 32;
inline constexpr size_t kTimingsMin = 24;
inline constexpr size_t kStreamParamsMin = 16;
inline constexpr size_t kFeedResultMin = 40;
inline constexpr size_t kStreamPartialMin = 64;
inline constexpr size_t kLangidSessionParamsMin = 12;
inline constexpr size_t kLangidRunParamsMin = 20;
inline constexpr size_t kLangidSummaryMin = 16;
inline constexpr size_t kLangidLabelMin = 40;
inline constexpr size_t kExtHeaderSize = 16;
inline constexpr uint32_t kWhisperRunExtTag = make_tag("WHRN");

// Defaults of the input records (what the init functions write).
orlay_model_params default_model_params();
orlay_session_params default_session_params();
orlay_run_params default_run_params();
orlay_stream_params default_stream_params();
orlay_langid_session_params default_langid_session_params();
orlay_langid_run_params default_langid_run_params();

}  // namespace orlay
