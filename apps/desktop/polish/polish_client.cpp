/*
 * Sends one transcript to the polishing service and turns the result into an outcome, applied or
 * skipped. polish_text first looks for reasons to skip, then makes up to two attempts under one
 * shared deadline: wait for a token, send, read the exchange, parse the answer. Applied and
 * skipped outcomes then share one path for logging, the credits notice and the word count. The
 * client's retry-after block is shared state behind a mutex: one call arms it, and later calls
 * skip while it holds.
 */
#include "polish/polish_client.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "account/requests.h"
#include "account/tokens.h"
#include "runtime/utf8.h"
#include "stats/word_count.h"

namespace quillora::polish {

namespace {

using ql::rt::MonoTime;
using std::chrono::milliseconds;

// Why an attempt ended without an answer to read.
std::optional<PolishReason> token_failure(const account::TokenWait& wait) {
  switch (wait.end) {
    case account::TokenWaitEnd::NoWorker:
    case account::TokenWaitEnd::Dropped:
      return PolishReason::SignInRequired;
    case account::TokenWaitEnd::TimedOut:
      return PolishReason::Timeout;
    case account::TokenWaitEnd::Replied:
      break;
  }
  // The reply is present here, since the other ends have returned above. A token error other than
  // SignedOut counts as Offline, so the user is not told to sign in again when that would not
  // help.
  if (const auto* error = std::get_if<account::TokenError>(&*wait.reply)) {
    return *error == account::TokenError::SignedOut ? PolishReason::SignInRequired : PolishReason::Offline;
  }
  return std::nullopt;
}

// The status and body of an exchange, or the reason it gave none.
struct Exchange {
  // Can be set together with a status: a time-out while the body was arriving keeps the status, so
  // the log can still show it.
  std::optional<PolishReason> failed{};
  uint16_t status = 0;
  std::string body{};
};

Exchange read_exchange(platform::HttpResponse response) {
  using platform::HttpFailure;
  if (!response.answered()) {
    // A time-out before the connection stood (resolving, connecting, the
    // handshake) means the service could not be reached.
    if (response.failure == HttpFailure::Timeout && response.connected) return {PolishReason::Timeout};
    return {PolishReason::Offline};
  }
  Exchange out;
  out.status = response.status;
  if (response.failure == HttpFailure::Timeout) {
    out.failed = PolishReason::Timeout;
    return out;
  }
  const bool read = response.failure == HttpFailure::None && ql::rt::is_valid_utf8(response.body);
  if (read) {
    out.body = std::move(response.body);
  } else if (response.status == 200) {
    // An answer too long, broken or not UTF-8 cannot be used; other statuses
    // are read as if their body were empty.
    out.failed = PolishReason::ServiceUnavailable;
  }
  return out;
}

// Rounds up, so that 0.4 ms left becomes a limit of 1 ms and not 0.
milliseconds ceil_ms(ql::rt::Duration d) { return std::chrono::ceil<milliseconds>(d); }

}  // namespace

PolishClient::PolishClient(std::string endpoint, std::string api_key,
                           std::shared_ptr<platform::HttpsTransport> transport)
    : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)), transport_(std::move(transport)) {}

bool PolishClient::blocked(MonoTime now) const {
  std::lock_guard lock(mutex_);
  // The block ends exactly at blocked_until_: a call at that instant is let through.
  return blocked_until_ && now < *blocked_until_;
}

std::optional<MonoTime> PolishClient::blocked_until() const {
  std::lock_guard lock(mutex_);
  return blocked_until_;
}

void PolishClient::block_for(MonoTime now, milliseconds wait) {
  const ql::rt::Duration capped =
      std::clamp<ql::rt::Duration>(wait, ql::rt::Duration::zero(), std::chrono::duration_cast<ql::rt::Duration>(kMaxRetryAfter));
  // The comparison subtracts from the maximum because now + capped could overflow before it was
  // checked.
  const MonoTime until = now > MonoTime::max() - capped ? MonoTime::max() : now + capped;
  std::lock_guard lock(mutex_);
  blocked_until_ = until;
}

std::shared_ptr<PolishClient> make_polish_client(const account::api::AccountConfig& config,
                                                 std::shared_ptr<platform::HttpsTransport> transport) {
  return std::make_shared<PolishClient>(config.base + std::string(kPolishFunctionPath), config.api_key,
                                        std::move(transport));
}

// Carries over everything but the text and its word count.
PolishRecord PolishOutcome::record() const {
  PolishRecord r;
  r.state = state;
  r.mode = mode;
  r.reason = reason;
  r.credits_charged = credits_charged;
  r.attempts = attempts;
  r.single_line = single_line;
  return r;
}

MonoTime polish_deadline(MonoTime start, uint32_t words) {
  // 50 words give 3 s + 4 s = 7 s. From 88 words on (3 s + 7.04 s) the ten-second cap applies.
  const auto grown = kBaseDeadline + kDeadlinePerWord * static_cast<int64_t>(words);
  return start + std::min<ql::rt::Duration>(kMaxDeadline, grown);
}

PolishDecision polish_outcome_to_state(PolishClient& client, const PolishResponse& response, MonoTime now) {
  if (const auto* applied = std::get_if<PolishApplied>(&response)) return {applied->text, applied->charged, {}};
  if (const auto* skipped = std::get_if<PolishSkipped>(&response)) return {{}, skipped->charged, skipped->reason};
  const auto& failure = std::get<PolishFailure>(response);
  switch (failure.kind) {
    case PolishFailureKind::Unauthorized:
      return {{}, {}, PolishReason::SignInRequired};
    case PolishFailureKind::InsufficientCredits:
      return {{}, {}, PolishReason::InsufficientCredits};
    case PolishFailureKind::PlanRequired:
      return {{}, {}, PolishReason::PlanRequired};
    case PolishFailureKind::RetryAfter: {
      // Anything above an hour is cut to an hour before it reaches the clock.
      constexpr uint64_t kHourMs = std::chrono::duration_cast<milliseconds>(kMaxRetryAfter).count();
      // The minimum is taken while the value is still unsigned, so a huge wait cannot turn
      // negative in the cast. An answer of 7,200,000 ms blocks for 3,600,000 ms.
      client.block_for(now, milliseconds(static_cast<int64_t>(std::min(failure.retry_after_ms, kHourMs))));
      return {{}, {}, PolishReason::ServiceUnavailable};
    }
    case PolishFailureKind::Unavailable:
    case PolishFailureKind::BadResponse:
      break;
  }
  return {{}, {}, PolishReason::ServiceUnavailable};
}

PolishOutcome polish_text(const PolishServices& services, const PolishRequest& request, const PolishRecord& pending) {
  const ql::rt::Clock& clock = *services.clock;
  const std::string custom_instructions = services.stores ? services.stores->custom_instructions() : std::string();
  // A missing account reads as SignInRequired, which makes decide_skips refuse; the attempt loop
  // relies on this when it dereferences services.account.
  const account::CloudAccess access =
      services.account ? account::view_snapshot(*services.account).cloud_access : account::CloudAccess::SignInRequired;
  // Taken after the stores have been read, so waiting for their locks does not use up the
  // deadline.
  const MonoTime start = clock.now();

  PolishDecision decision;
  uint8_t requests = 0;
  std::optional<uint16_t> last_status;
  std::optional<std::string> last_request_id;

  // The order decides which reason is reported: a signed-out user with an overlong text gets
  // SignInRequired, not TooLong. The client's presence must be checked before its block is read.
  const auto decide_skips = [&]() -> std::optional<PolishReason> {
    switch (access) {
      case account::CloudAccess::SignInRequired: return PolishReason::SignInRequired;
      case account::CloudAccess::PlanRequired: return PolishReason::PlanRequired;
      case account::CloudAccess::InsufficientCredits: return PolishReason::InsufficientCredits;
      case account::CloudAccess::Allowed: break;
    }
    if (!services.client) return PolishReason::ServiceUnavailable;
    if (services.client->blocked(clock.now())) return PolishReason::ServiceUnavailable;
    if (utf16_units(request.text) > kMaxInputUtf16) return PolishReason::TooLong;
    return std::nullopt;
  };

  if (const auto skip = decide_skips()) {
    decision.reason = *skip;
  } else {
    PolishClient& client = *services.client;
    const MonoTime deadline = polish_deadline(start, request.words);
    // A second pass happens only after an Unauthorized answer to the first; every other result
    // leaves the loop. Both passes share the deadline, so a retry gets just the time that is left.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      const account::TokenWait wait = account::wait_access_token(*services.account, attempt == 2, deadline);
      if (const auto failed = token_failure(wait)) {
        decision.reason = *failed;
        break;
      }
      const std::string token = std::get<std::string>(*wait.reply);

      const auto request_id = account::random_uuid_v4();
      if (!request_id) {
        decision.reason = PolishReason::ServiceUnavailable;
        break;
      }
      ++requests;
      last_request_id = *request_id;

      // Measured again because the wait for the token may have used up the time.
      const auto left = deadline - clock.now();
      if (left <= ql::rt::Duration::zero()) {
        decision.reason = PolishReason::Timeout;
        break;
      }

      PolishBody body;
      body.request_id = *request_id;
      body.mode = pending.mode;
      if (request.language) body.language = *request.language;
      if (request.detected_language) body.detected_language = *request.detected_language;
      body.text = request.text;
      // The same terms are collected again after the answer, to count those that did not survive.
      body.must_keep = collect_must_keep(request.text, request.applied_terms);
      body.custom_instructions = custom_instructions;
      body.single_line = pending.single_line;

      platform::HttpRequest http;
      http.method = "POST";
      http.url = client.endpoint();
      http.headers = {{"apikey", client.api_key()},
                      {"Authorization", "Bearer " + token},
                      {"X-QL-Request-Id", *request_id},
                      {"Content-Type", "application/json"}};
      http.body = write_polish_body(body);
      // The request may take what remains of the deadline, and connecting at most five seconds of
      // that. With 2.3 s left, both limits are 2300 ms.
      http.limits.total = ceil_ms(left);
      http.limits.connect = std::min<milliseconds>(kConnectLimit, http.limits.total);
      http.max_body_bytes = kMaxAnswerBytes;

      Exchange exchange = read_exchange(client.transport().send(http));
      // Recorded before the failure check, so a time-out or unusable body still logs the status it
      // came with. Zero means no answer arrived.
      if (exchange.status != 0) last_status = exchange.status;
      if (exchange.failed) {
        decision.reason = *exchange.failed;
        break;
      }
      const PolishResponse response = parse_polish_response(exchange.status, exchange.body, *request_id);
      const auto* failure = std::get_if<PolishFailure>(&response);
      // Caught before polish_outcome_to_state, which would turn the first refusal into a final
      // SignInRequired.
      if (failure && failure->kind == PolishFailureKind::Unauthorized) {
        if (attempt == 1) continue;  // once more with a renewed token and a new request id
        decision.reason = PolishReason::SignInRequired;
        break;
      }
      // The clock is read afresh, so a retry-after block runs from the arrival of the answer and
      // not from the start of the call.
      decision = polish_outcome_to_state(client, response, clock.now());
      break;
    }
  }

  PolishOutcome outcome;
  outcome.attempts = pending.attempts;
  outcome.single_line = pending.single_line;
  outcome.mode = pending.mode;
  outcome.credits_charged = decision.credits_charged;
  if (decision.text) {
    // The user's dictionary has the last word over the polished text.
    dictionary::DictionaryOptions options;
    // The detected language wins over the requested one when both are present.
    options.language = request.detected_language ? request.detected_language : request.language;
    options.tech_terms = false;
    outcome.text = services.stores ? services.stores->apply_dictionary_to_text(*decision.text, options)
                                   : std::move(*decision.text);
    // Counted after the dictionary step, since that step may restore or change a term. The search
    // is an exact, case-sensitive match. A missing term does not undo the polish, and the log gets
    // the count without the terms.
    size_t missing = 0;
    for (const std::string_view term : collect_must_keep(request.text, request.applied_terms))
      if (outcome.text.find(term) == std::string::npos) ++missing;
    if (missing > 0) log::log_event(services.log, "polish", "mustKeepMissing", {{"count", missing}}, clock);
    outcome.state = PolishState::Applied;
    outcome.reason.reset();
  } else {
    outcome.text = request.text;
    outcome.state = PolishState::Skipped;
    // The fallback makes sure that a skipped outcome carries a reason even if the decision has
    // neither text nor reason.
    outcome.reason = decision.reason ? decision.reason : PolishReason::ServiceUnavailable;
  }

  const auto elapsed = std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["state"] = std::string(store::enum_text(outcome.state));
  // Absent values are written as null, so each log record has the same keys.
  data["reason"] = outcome.reason ? nlohmann::ordered_json(std::string(store::enum_text(*outcome.reason))) : nullptr;
  data["mode"] = std::string(store::enum_text(outcome.mode));
  data["creditsCharged"] = outcome.credits_charged ? nlohmann::ordered_json(*outcome.credits_charged) : nullptr;
  data["attempts"] = outcome.attempts;
  data["requests"] = requests;
  data["status"] = last_status ? nlohmann::ordered_json(*last_status) : nullptr;
  data["requestId"] = last_request_id ? nlohmann::ordered_json(*last_request_id) : nullptr;
  data["words"] = request.words;
  // A negative duration would become a huge number in the unsigned cast, so it is raised to 0
  // first.
  data["ms"] = static_cast<uint64_t>(std::max<int64_t>(elapsed, 0));
  log::log_event_ordered(services.log, "polish", "result", data, clock);

  // Also runs after a failed or timed-out attempt, because credits may have been charged without
  // the answer getting through. Calls skipped up front leave the count at 0 and send no notice.
  if (requests > 0 && services.account) account::notify_credits_changed(*services.account);

  outcome.words = stats::count_words(outcome.text);
  return outcome;
}

}  // namespace quillora::polish
