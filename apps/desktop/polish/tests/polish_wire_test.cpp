// The polishing wire records: answers read into responses (malformed, huge,
// wrong types), the request body, the must-keep choice and reason names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "polish/polish_wire.h"

using namespace quillora::polish;
using nlohmann::json;

namespace {

// Passed to the parser as the id of the request being answered; result puts the same id in its
// answers, so they match unless a case overrides it.
constexpr std::string_view kId = "0b7f6a52-3c1e-4d2a-9f10-5e6b7c8d9e0f";

std::string ok_body(const json& data) { return json{{"data", data}}.dump(); }

// Builds a valid answer and then lays extra over it. update replaces whole top-level members, so
// passing credits swaps the entire object, and passing applied overrides the first argument. Where
// a case leaves credits alone the charge is 3, which is why 3 appears in so many expected values.
json result(bool applied, json extra = json::object()) {
  json r{{"requestId", kId}, {"applied", applied}, {"credits", {{"charged", 3}}}};
  r.update(extra);
  return r;
}

PolishResponse bad() { return PolishFailure{PolishFailureKind::BadResponse}; }
// The second value is the wait in milliseconds taken from retryAfterMs; it stays 0 for the kinds
// that carry no wait.
PolishResponse failure(PolishFailureKind kind, uint64_t after = 0) { return PolishFailure{kind, after}; }

// The result measures bmp + 2 * astral UTF-16 units, which is neither its byte count nor its
// character count. With 29998 and 1 it is 30000 units, in 29999 characters and 60000 bytes.
std::string text_of_units(size_t bmp, size_t astral) {
  std::string s;
  for (size_t i = 0; i < bmp; ++i) s += "é";        // one unit, two bytes
  for (size_t i = 0; i < astral; ++i) s += "😀";   // two units, four bytes
  return s;
}

// The name is printed when a case fails, as the bodies alone are hard to tell apart.
struct AnswerCase {
  const char* name;
  uint16_t status;
  std::string body;
  PolishResponse expected;
};

// For a status other than 200, a well-formed error object decides and the status is ignored:
// polish_unavailable under 401 is Unavailable, and an unknown code under 402 is Unavailable too.
// If the error is missing or malformed, the status decides: 401 gives Unauthorized, 402
// InsufficientCredits, 403 PlanRequired and the other statuses tested Unavailable. One bad member
// is enough, so retryAfterMs sent as the text "5" under 401 gives Unauthorized.
TEST(ParsePolishResponse, AnswersTable) {
  // Holds a no-break space and an ideographic space besides the ASCII ones, so a check for ASCII
  // white space alone would let this text through.
  const std::string spaces = ok_body(result(true, {{"text", " \t\n\u00a0\u3000"}}));
  // Under status 200 a wrong type or a missing required member makes the whole answer bad. A
  // charge of 4294967295 fits 32 bits and passes, 4294967296 does not. A text of 30000 units
  // passes and 30001 fails. A skip is more lenient: a missing, null or unknown reason becomes
  // Unavailable, though a number as reason is still bad. Bodies with a repeated member or a charge
  // beyond 64 bits are written by hand, because a json object holds each key once and has no
  // integer type that large.
  const std::vector<AnswerCase> cases = {
      {"applied", 200, ok_body(result(true, {{"text", "Hello."}})), PolishApplied{"Hello.", 3}},
      {"unknown members ignored", 200,
       json{{"data", result(true, {{"text", "Hi"}, {"extra", {1, 2}}})}, {"meta", "x"}}.dump(),
       PolishApplied{"Hi", 3}},
      {"charged at the 32-bit limit", 200,
       ok_body(result(true, {{"text", "Hi"}, {"credits", {{"charged", 4294967295ull}}}})),
       PolishApplied{"Hi", 4294967295u}},
      {"charged over 32 bits", 200, ok_body(result(true, {{"text", "Hi"}, {"credits", {{"charged", 4294967296ull}}}})),
       bad()},
      {"charged negative", 200, ok_body(result(true, {{"text", "Hi"}, {"credits", {{"charged", -1}}}})), bad()},
      {"charged fractional", 200, ok_body(result(true, {{"text", "Hi"}, {"credits", {{"charged", 1.5}}}})), bad()},
      {"charged as text", 200, ok_body(result(true, {{"text", "Hi"}, {"credits", {{"charged", "3"}}}})), bad()},
      {"charged beyond 64 bits", 200,
       R"({"data":{"requestId":")" + std::string(kId) +
           R"(","applied":true,"text":"Hi","credits":{"charged":18446744073709551616}}})",
       bad()},
      {"credits missing", 200, ok_body(json{{"requestId", kId}, {"applied", true}, {"text", "Hi"}}), bad()},
      {"applied missing", 200, ok_body(json{{"requestId", kId}, {"credits", {{"charged", 0}}}, {"text", "Hi"}}), bad()},
      {"applied as text", 200, ok_body(result(true, {{"applied", "true"}, {"text", "Hi"}})), bad()},
      {"request id differs", 200,
       ok_body(result(true, {{"text", "Hi"}, {"requestId", "0b7f6a52-3c1e-4d2a-9f10-5e6b7c8d9e0F"}})), bad()},
      {"request id as number", 200, ok_body(result(true, {{"text", "Hi"}, {"requestId", 7}})), bad()},
      {"text missing", 200, ok_body(result(true)), bad()},
      {"text null", 200, ok_body(result(true, {{"text", nullptr}})), bad()},
      {"text empty", 200, ok_body(result(true, {{"text", ""}})), bad()},
      {"text only white space", 200, spaces, bad()},
      {"text as number", 200, ok_body(result(true, {{"text", 5}})), bad()},
      {"30000 units", 200, ok_body(result(true, {{"text", text_of_units(29998, 1)}})),
       PolishApplied{text_of_units(29998, 1), 3}},
      {"30001 units", 200, ok_body(result(true, {{"text", text_of_units(29999, 1)}})), bad()},
      {"skipped empty", 200, ok_body(result(false, {{"reason", "empty"}})), PolishSkipped{3, PolishReason::Empty}},
      {"skipped timeout", 200, ok_body(result(false, {{"reason", "timeout"}})), PolishSkipped{3, PolishReason::Timeout}},
      {"skipped rejected", 200, ok_body(result(false, {{"reason", "rejected"}})),
       PolishSkipped{3, PolishReason::Rejected}},
      {"skipped declined", 200, ok_body(result(false, {{"reason", "declined"}})),
       PolishSkipped{3, PolishReason::Declined}},
      {"skipped too long", 200, ok_body(result(false, {{"reason", "too_long"}})),
       PolishSkipped{3, PolishReason::TooLong}},
      {"skipped without reason", 200, ok_body(result(false)), PolishSkipped{3, PolishReason::Unavailable}},
      {"skipped null reason", 200, ok_body(result(false, {{"reason", nullptr}})),
       PolishSkipped{3, PolishReason::Unavailable}},
      {"skipped unknown reason", 200, ok_body(result(false, {{"reason", "Empty"}})),
       PolishSkipped{3, PolishReason::Unavailable}},
      {"skipped reason as number", 200, ok_body(result(false, {{"reason", 0}})), bad()},
      {"no data", 200, "{}", bad()},
      {"data null", 200, R"({"data":null})", bad()},
      {"data and error", 200, json{{"data", result(true, {{"text", "Hi"}})}, {"error", {{"code", "x"}}}}.dump(), bad()},
      {"repeated member", 200,
       R"({"data":{"requestId":")" + std::string(kId) +
           R"(","applied":true,"applied":true,"text":"Hi","credits":{"charged":1}}})",
       bad()},
      {"repeated top member", 200, R"({"data":null,"data":)" + result(true, {{"text", "Hi"}}).dump() + "}", bad()},
      {"not JSON", 200, "<html>", bad()},
      {"empty body", 200, "", bad()},
      {"array", 200, "[]", bad()},
      {"byte-order mark", 200, "\xEF\xBB\xBF" + ok_body(result(true, {{"text", "Hi"}})), bad()},
      {"deep nesting", 200, std::string(5000, '[') + std::string(5000, ']'), bad()},

      {"insufficient credits code", 500, R"({"error":{"code":"insufficient_credits"}})",
       failure(PolishFailureKind::InsufficientCredits)},
      {"restricted account", 400, R"({"error":{"code":"account_restricted"}})", failure(PolishFailureKind::PlanRequired)},
      {"plan required code", 400, R"({"error":{"code":"plan_required"}})", failure(PolishFailureKind::PlanRequired)},
      {"auth required under 500", 500, R"({"error":{"code":"auth_required"}})", failure(PolishFailureKind::Unauthorized)},
      {"unavailable with retry", 503, R"({"error":{"code":"polish_unavailable","retryAfterMs":60000}})",
       failure(PolishFailureKind::RetryAfter, 60000)},
      {"retry at the 64-bit limit", 503,
       R"({"error":{"code":"polish_unavailable","retryAfterMs":18446744073709551615}})",
       failure(PolishFailureKind::RetryAfter, 18446744073709551615ull)},
      {"unavailable without retry", 503, R"({"error":{"code":"polish_unavailable"}})",
       failure(PolishFailureKind::Unavailable)},
      {"unavailable with null retry", 503, R"({"error":{"code":"polish_unavailable","retryAfterMs":null}})",
       failure(PolishFailureKind::Unavailable)},
      {"401 with unavailable code is not a refused token", 401, R"({"error":{"code":"polish_unavailable"}})",
       failure(PolishFailureKind::Unavailable)},
      {"unknown code", 402, R"({"error":{"code":"teapot"}})", failure(PolishFailureKind::Unavailable)},
      {"retry as text: status decides", 401, R"({"error":{"code":"polish_unavailable","retryAfterMs":"5"}})",
       failure(PolishFailureKind::Unauthorized)},
      {"negative retry: status decides", 503, R"({"error":{"code":"polish_unavailable","retryAfterMs":-5}})",
       failure(PolishFailureKind::Unavailable)},
      {"code missing: status decides", 402, R"({"error":{}})", failure(PolishFailureKind::InsufficientCredits)},
      {"error null: status decides", 403, R"({"error":null})", failure(PolishFailureKind::PlanRequired)},
      {"402 not JSON", 402, "Payment Required", failure(PolishFailureKind::InsufficientCredits)},
      {"403 without error", 403, R"({"message":"no"})", failure(PolishFailureKind::PlanRequired)},
      {"401 empty", 401, "", failure(PolishFailureKind::Unauthorized)},
      {"404 without error", 404, "{}", failure(PolishFailureKind::Unavailable)},
      {"302", 302, "", failure(PolishFailureKind::Unavailable)},
      {"repeated code: status decides", 500, R"({"error":{"code":"auth_required","code":"auth_required"}})",
       failure(PolishFailureKind::Unavailable)},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing case by name.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_polish_response(c.status, c.body, kId), c.expected) << c.name;
  }
}

TEST(ParsePolishResponse, HugeBodiesAreReadWithoutFailing) {
  // A long applied text inside the byte cap but over the unit limit.
  const std::string body = ok_body(result(true, {{"text", std::string(200000, 'a')}}));
  // 200000 letters are 200000 units, far above the 30000 allowed, so a well-formed answer is still
  // refused for its length.
  EXPECT_EQ(parse_polish_response(200, body, kId), bad());
  // Each brace would open another level, so a parser that recursed without a limit could run out
  // of stack here. The body is no valid error either, which leaves status 500 to decide.
  EXPECT_EQ(parse_polish_response(500, std::string(262144, '{'), kId), failure(PolishFailureKind::Unavailable));
}

// Compared as text and not as parsed JSON, since two parsed objects are equal whatever order their
// members were written in. The sample text also fixes the escaping: the quotes and the line break
// are escaped, while ő goes out as plain UTF-8.
TEST(WritePolishBody, MembersInOrderGolden) {
  const std::string id(kId);
  PolishBody body;
  body.request_id = id;
  body.mode = PolishMode::Formal;
  body.language = "hu";
  body.detected_language = "en";
  body.text = "Say \"hi\"\n to Kőrösi";
  body.must_keep = {"Kőrösi", "hi"};
  body.custom_instructions = "Keep it short.";
  body.single_line = true;
  EXPECT_EQ(write_polish_body(body),
            R"({"requestId":"0b7f6a52-3c1e-4d2a-9f10-5e6b7c8d9e0f","mode":"formal","language":"hu",)"
            R"("detectedLanguage":"en","text":"Say \"hi\"\n to Kőrösi","mustKeep":["Kőrösi","hi"],)"
            R"("customInstructions":"Keep it short.","singleLine":true})");

  // Sets just the id, mode and text. The expected body shows that unset members are still written,
  // with their defaults: language "auto", detectedLanguage null, an empty list, an empty string
  // and false.
  PolishBody bare;
  bare.request_id = id;
  bare.mode = PolishMode::Cleanup;
  bare.text = "x";
  EXPECT_EQ(write_polish_body(bare),
            R"({"requestId":"0b7f6a52-3c1e-4d2a-9f10-5e6b7c8d9e0f","mode":"cleanup","language":"auto",)"
            R"("detectedLanguage":null,"text":"x","mustKeep":[],"customInstructions":"","singleLine":false})");
}

struct MustKeepCase {
  const char* name;
  std::string text;
  std::vector<std::string> terms;
  std::vector<std::string> expected;
};

// The result follows the order of the terms, not of the text: Kubernetes comes first in the
// sentence, yet gRPC leads because it leads the list. Terms are matched with their spaces, so " b
// " is found in "a  b ", while empty and all-blank terms are passed over.
TEST(CollectMustKeep, RulesTable) {
  const std::string t64(64, 't');
  // Also serves as the text of its case. Both terms occur in it, so t65 can be left out only for
  // its length. The shorter one is found inside a longer run of letters, which shows that a match
  // need not be a whole word.
  const std::string t65(65, 't');
  // The 63 letters take one byte each and ő takes two, so a limit counted in bytes would refuse
  // this term at 65.
  const std::string long_scalars = std::string(63, 'a') + "ő";  // 64 scalar values, 65 bytes
  const std::vector<MustKeepCase> cases = {
      {"in order, found only", "Kubernetes and gRPC on Linux", {"gRPC", "Rust", "Kubernetes"}, {"gRPC", "Kubernetes"}},
      {"twice kept once", "gRPC gRPC", {"gRPC", "gRPC"}, {"gRPC"}},
      {"case-sensitive", "grpc", {"gRPC"}, {}},
      {"blank skipped, untrimmed kept", "a  b ", {"   ", "", " b "}, {" b "}},
      {"64 characters kept, 65 not", t65, {t65, t64}, {t64}},
      {"characters are scalar values", long_scalars, {long_scalars}, {long_scalars}},
  };
  for (const auto& c : cases) {
    const auto got = collect_must_keep(c.text, c.terms);
    // The results are views into the terms; they are copied into strings here to compare with the
    // expected list.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.expected) << c.name;
  }
}

TEST(CollectMustKeep, StopsAtFiftyTerms) {
  std::vector<std::string> terms;
  std::string text;
  for (int i = 0; i < 51; ++i) {
    // The closing x keeps one term from being found inside another: "w1" would be part of "w10",
    // but "w1x" is not part of "w10x".
    terms.push_back("w" + std::to_string(i) + "x");
    text += terms.back() + " ";
  }
  // All 51 terms occur in the text, so w50x is missing from the result because of the limit and
  // not because it was not found. The terms must stay alive and unchanged for as long as the
  // result is used.
  const auto got = collect_must_keep(text, terms);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.back(), "w49x");
  // The views borrow the caller's terms.
  EXPECT_EQ(got.front().data(), terms.front().data());
}

// The names follow no single spelling rule: too_long has an underscore while signInRequired is in
// camel case. Each must therefore match letter for letter and cannot be derived from the enum.
TEST(ParsePolishReason, ElevenNamesExactly) {
  const std::vector<std::pair<std::string, PolishReason>> names = {
      {"empty", PolishReason::Empty},
      {"timeout", PolishReason::Timeout},
      {"rejected", PolishReason::Rejected},
      {"declined", PolishReason::Declined},
      {"too_long", PolishReason::TooLong},
      {"unavailable", PolishReason::Unavailable},
      {"signInRequired", PolishReason::SignInRequired},
      {"planRequired", PolishReason::PlanRequired},
      {"insufficientCredits", PolishReason::InsufficientCredits},
      {"offline", PolishReason::Offline},
      {"serviceUnavailable", PolishReason::ServiceUnavailable},
  };
  for (const auto& [name, reason] : names) {
    const auto parsed = parse_polish_reason(name);
    // Stops the test before std::get, which would throw on the other alternative.
    ASSERT_TRUE(std::holds_alternative<PolishReason>(parsed)) << name;
    EXPECT_EQ(std::get<PolishReason>(parsed), reason) << name;
  }
  // Near misses: another case, a hyphen for the underscore, a leading space, nothing at all. Input
  // is neither trimmed nor case-folded. An unknown name is reported to the caller here, whereas an
  // unknown reason inside a service answer becomes Unavailable.
  for (const char* wrong : {"Empty", "too-long", "signinrequired", "", " offline", "none"}) {
    const auto parsed = parse_polish_reason(wrong);
    ASSERT_TRUE(std::holds_alternative<UnknownPolishReason>(parsed)) << wrong;
  }
  // The message lists the accepted names in full, so adding, renaming or reordering a reason
  // changes this text too.
  EXPECT_EQ(std::get<UnknownPolishReason>(parse_polish_reason("late")).message,
            "unknown variant `late`, expected one of `empty`, `timeout`, `rejected`, `declined`, `too_long`, "
            "`unavailable`, `signInRequired`, `planRequired`, `insufficientCredits`, `offline`, "
            "`serviceUnavailable`");
}

TEST(Utf16Units, AstralCharactersCountTwo) {
  EXPECT_EQ(utf16_units(""), 0u);
  EXPECT_EQ(utf16_units("abc"), 3u);
  // Two, two and three bytes in UTF-8, but one unit each: 3 and not 7.
  EXPECT_EQ(utf16_units("éő€"), 3u);
  // The emoji lies beyond U+FFFF and needs a surrogate pair, so 2 + 1 = 3 units for two
  // characters.
  EXPECT_EQ(utf16_units("😀a"), 3u);
}

}  // namespace
