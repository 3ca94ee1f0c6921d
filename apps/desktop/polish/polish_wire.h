#pragma once
// The polishing function's wire records: the request body, the reading of
// its answers, the terms the polished text must keep and the stored names of
// the polish reasons. Pure functions; no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/takes_store.h"

namespace quillora::polish {

using store::PolishMode;
using store::PolishReason;
using store::PolishRecord;
using store::PolishState;

inline constexpr size_t kMaxInputUtf16 = 15000;     // longer input is not sent
inline constexpr size_t kMaxPolishedUtf16 = 30000;  // a longer polished text is refused
inline constexpr size_t kMaxAnswerBytes = 262144;   // answer bodies are read up to this size
inline constexpr size_t kMaxMustKeepTerms = 50;
inline constexpr size_t kMaxMustKeepScalars = 64;

// An answer the service gave: polished text, a skip with the service's
// reason, or a failure.
struct PolishApplied {
  std::string text;
  uint32_t charged = 0;
  bool operator==(const PolishApplied&) const = default;
};
struct PolishSkipped {
  uint32_t charged = 0;
  PolishReason reason = PolishReason::Unavailable;  // one of empty .. unavailable
  bool operator==(const PolishSkipped&) const = default;
};
enum class PolishFailureKind : uint8_t {
  Unavailable,
  RetryAfter,
  Unauthorized,
  InsufficientCredits,
  PlanRequired,
  BadResponse,
};
struct PolishFailure {
  PolishFailureKind kind = PolishFailureKind::Unavailable;
  uint64_t retry_after_ms = 0;  // RetryAfter only; as the service sent it
  bool operator==(const PolishFailure&) const = default;
};
using PolishResponse = std::variant<PolishApplied, PolishSkipped, PolishFailure>;

// Reads one answer for the request id that was sent. Never fails: anything
// unusable is a failure value.
PolishResponse parse_polish_response(uint16_t status, std::string_view body, std::string_view expected_id);

// The applied terms the polished text must keep, in order: not blank, at
// most 64 scalar values, found in text (case-sensitive), each once, at most
// 50. The views point into applied_terms.
std::vector<std::string_view> collect_must_keep(std::string_view text, const std::vector<std::string>& applied_terms);

// The members of one request body.
struct PolishBody {
  std::string_view request_id;
  PolishMode mode = PolishMode::Prompt;
  std::optional<std::string_view> language;           // none: "auto"
  std::optional<std::string_view> detected_language;  // none: null
  std::string_view text;
  std::vector<std::string_view> must_keep;
  std::string_view custom_instructions;
  bool single_line = false;
};

// The body as compact JSON, members in the order the service reads them.
std::string write_polish_body(const PolishBody& body);

// A stored reason name that is none of the eleven.
struct UnknownPolishReason {
  std::string message;  // "unknown variant `x`, expected one of `empty`, ..."
};
std::variant<PolishReason, UnknownPolishReason> parse_polish_reason(std::string_view name);

// UTF-16 code units of UTF-8 text (a character outside the basic plane counts 2).
size_t utf16_units(std::string_view text);

}  // namespace quillora::polish
