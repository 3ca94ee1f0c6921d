/*
 * Turns a polish request into its JSON body, turns the service's answer into a typed result, and
 * picks the terms a polished text has to keep. An answer is read in two stages: the envelope
 * readers check the JSON shape, then status 200 goes on to the success rules and any other status
 * to the refusal rules. A known member of the wrong shape makes the whole envelope unusable, which
 * ends as a failure value. Nothing is kept between calls, but the views collected from applied
 * terms borrow the caller's strings.
 */
#include "polish/polish_wire.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "account/session.h"
#include "runtime/json_strict.h"
#include "runtime/utf8.h"
#include "store/unicode_text.h"

namespace quillora::polish {

namespace {

using nlohmann::json;

struct WireCredits {
  uint64_t charged = 0;
};
struct WireResult {
  std::string request_id;
  bool applied = false;
  WireCredits credits;
  std::optional<std::string> text;
  std::optional<std::string> reason;
};
struct WireError {
  std::string code;
  std::optional<uint64_t> retry_after_ms;
};
struct Envelope {
  std::optional<WireResult> data;
  std::optional<WireError> error;
};

// Each reader gives nothing when the value does not have the record's shape;
// members not named are ignored, an optional member may be null.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The result tells whether the shape is acceptable, not whether text was found: absent and null
// both return true and leave out empty, while a number returns false.
bool read_optional_text(const json& object, const char* name, std::optional<std::string>& out) {
  const json* v = member(object, name);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<WireResult> read_result(const json& v) {
  if (!v.is_object()) return std::nullopt;
  WireResult r;
  const json* id = member(v, "requestId");
  const json* applied = member(v, "applied");
  const json* credits = member(v, "credits");
  if (!id || !id->is_string() || !applied || !applied->is_boolean() || !credits || !credits->is_object())
    return std::nullopt;
  const json* charged = member(*credits, "charged");
  // A charge has to be a whole number of zero or more: -1 and 2.0 are both refused here, before
  // get would convert them silently.
  if (!charged || !charged->is_number_unsigned()) return std::nullopt;
  r.request_id = id->get<std::string>();
  r.applied = applied->get<bool>();
  r.credits.charged = charged->get<uint64_t>();
  if (!read_optional_text(v, "text", r.text) || !read_optional_text(v, "reason", r.reason)) return std::nullopt;
  return r;
}

std::optional<WireError> read_error(const json& v) {
  if (!v.is_object()) return std::nullopt;
  WireError e;
  const json* code = member(v, "code");
  if (!code || !code->is_string()) return std::nullopt;
  e.code = code->get<std::string>();
  if (const json* after = member(v, "retryAfterMs"); after && !after->is_null()) {
    if (!after->is_number_unsigned()) return std::nullopt;
    e.retry_after_ms = after->get<uint64_t>();
  }
  return e;
}

std::optional<Envelope> read_envelope(std::string_view body) {
  const auto parsed = ql::rt::parse_json_strict(body);
  if (!parsed.ok() || !parsed.value->is_object()) return std::nullopt;
  Envelope envelope;
  // A null data or error counts as absent, but a present one of the wrong shape rejects the body,
  // so a malformed error is not mistaken for no error in a 200 answer.
  if (const json* data = member(*parsed.value, "data"); data && !data->is_null()) {
    envelope.data = read_result(*data);
    if (!envelope.data) return std::nullopt;
  }
  if (const json* error = member(*parsed.value, "error"); error && !error->is_null()) {
    envelope.error = read_error(*error);
    if (!envelope.error) return std::nullopt;
  }
  return envelope;
}

// Absent and unknown reasons both fall back to Unavailable, so a new word from the service still
// gives a valid skip.
PolishReason skip_reason(const std::optional<std::string>& reason) {
  if (reason) {
    if (*reason == "empty") return PolishReason::Empty;
    if (*reason == "timeout") return PolishReason::Timeout;
    if (*reason == "rejected") return PolishReason::Rejected;
    if (*reason == "declined") return PolishReason::Declined;
    if (*reason == "too_long") return PolishReason::TooLong;
  }
  return PolishReason::Unavailable;
}

PolishResponse read_success(std::string_view body, std::string_view expected_id) {
  const PolishFailure bad{PolishFailureKind::BadResponse};
  const auto envelope = read_envelope(body);
  if (!envelope || envelope->error || !envelope->data) return bad;
  const WireResult& r = *envelope->data;
  // The id check keeps an answer to another request from being taken for this one. The charge is
  // compared as 64 bits before the cast, since 4294967296 would otherwise shrink to 0.
  if (r.request_id != expected_id || r.credits.charged > std::numeric_limits<uint32_t>::max()) return bad;
  const auto charged = static_cast<uint32_t>(r.credits.charged);
  if (!r.applied) return PolishSkipped{charged, skip_reason(r.reason)};
  // These text rules come after the skip return, so a skip needs no text. Exactly 30000 units pass
  // and 30001 do not.
  if (!r.text || ql::rt::trim_unicode_white_space(*r.text).empty() || utf16_units(*r.text) > kMaxPolishedUtf16)
    return bad;
  return PolishApplied{*r.text, charged};
}

PolishFailure read_refusal(uint16_t status, std::string_view body) {
  const auto envelope = read_envelope(body);
  // A readable error code outranks the status: auth_required under 500 gives Unauthorized, and
  // polish_unavailable without a wait under 401 gives Unavailable. The status decides only when
  // the body holds no usable error.
  if (envelope && envelope->error) {
    const WireError& e = *envelope->error;
    if (e.code == "insufficient_credits") return {PolishFailureKind::InsufficientCredits};
    if (e.code == "account_restricted" || e.code == "plan_required") return {PolishFailureKind::PlanRequired};
    if (e.code == "auth_required") return {PolishFailureKind::Unauthorized};
    if (e.code == "polish_unavailable" && e.retry_after_ms) return {PolishFailureKind::RetryAfter, *e.retry_after_ms};
    return {PolishFailureKind::Unavailable};
  }
  switch (status) {
    case 401: return {PolishFailureKind::Unauthorized};
    case 402: return {PolishFailureKind::InsufficientCredits};
    case 403: return {PolishFailureKind::PlanRequired};
    default: return {PolishFailureKind::Unavailable};
  }
}

}  // namespace

PolishResponse parse_polish_response(uint16_t status, std::string_view body, std::string_view expected_id) {
  if (status == 200) return read_success(body, expected_id);
  return read_refusal(status, body);
}

std::vector<std::string_view> collect_must_keep(std::string_view text, const std::vector<std::string>& applied_terms) {
  std::vector<std::string_view> kept;
  for (const std::string& term : applied_terms) {
    // The cap counts kept terms, not those looked at, so blank, long, absent or repeated terms use
    // up no place.
    if (kept.size() >= kMaxMustKeepTerms) break;
    if (ql::rt::trim_unicode_white_space(term).empty()) continue;
    if (store::count_scalars(term) > kMaxMustKeepScalars) continue;
    if (text.find(term) == std::string_view::npos) continue;
    bool taken = false;
    for (const std::string_view k : kept) taken = taken || k == term;
    if (!taken) kept.emplace_back(term);
  }
  return kept;
}

std::string write_polish_body(const PolishBody& body) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["requestId"] = std::string(body.request_id);
  out["mode"] = std::string(store::enum_text(body.mode));
  out["language"] = body.language ? std::string(*body.language) : std::string("auto");
  out["detectedLanguage"] =
      body.detected_language ? nlohmann::ordered_json(std::string(*body.detected_language)) : nullptr;
  out["text"] = std::string(body.text);
  auto terms = nlohmann::ordered_json::array();
  for (const std::string_view term : body.must_keep) terms.push_back(std::string(term));
  out["mustKeep"] = std::move(terms);
  out["customInstructions"] = std::string(body.custom_instructions);
  out["singleLine"] = body.single_line;
  // The replace handler writes U+FFFD for invalid UTF-8; the default handler would throw out of
  // this function instead.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::variant<PolishReason, UnknownPolishReason> parse_polish_reason(std::string_view name) {
  if (const auto reason = store::enum_from_text<PolishReason>(name)) return *reason;
  // The unknown name may hold any bytes, so it is made valid UTF-8 before it joins the message.
  std::string message = "unknown variant `" + ql::rt::to_valid_utf8(name) + "`, expected one of ";
  const auto& names = store::EnumTexts<PolishReason>::texts;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`";
    message += names[i];
    message += "`";
  }
  return UnknownPolishReason{std::move(message)};
}

size_t utf16_units(std::string_view text) { return account::session::utf16_length(text); }

}  // namespace quillora::polish
