// Streams through the C interface with a fake streaming family, and the
// stabiliser's rules on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "core/records.h"
#include "session/tests/fake_asr_family.h"
#include "stream/stabiliser.h"

namespace {

using fake::FeedStep;

using orlay_testing::captured_log_lines;
using orlay_testing::logged;
// Plays scripted hypotheses through the C entry points and checks what becomes committed, what
// stays tentative and which state the stream ends in. A test fills the shared script with feed
// steps, begins a stream, then feeds and reads the partial text after each step. The audio is
// silence, since the text comes from the script and not from the samples. The fixture builds a new
// model and session for each test and resets the script, which would otherwise carry over. The
// last tests skip the stream and call the stabiliser's functions directly, on plain strings or on
// sessions filled by hand.
std::vector<std::string>& lines() { return captured_log_lines(); }

// Owned copies of a partial record, so the values stay valid after later feeds change the
// session's strings.
struct Partial {
  std::string text, committed, tentative;
  uint64_t committed_prefix = 0;
};

class Streams : public ::testing::Test {
 protected:
  void SetUp() override {
    orlay_testing::start_log_capture();
    // The script is shared by all tests, so it goes back to its defaults before the family can
    // read it.
    fake::stream() = fake::StreamScript{};
    use(&fake::kAgreementStream);
  }
  void TearDown() override {
    orlay_session_free(session);
    orlay_model_free(model);
    orlay_testing::stop_log_capture();
  }
  // Swaps in a model of another family. The session is freed before the model it belongs to, and
  // is set to null so that TearDown does not free the old one again if the init fails.
  void use(const orlay::ArchDescriptor* family) {
    orlay_session_free(session);
    orlay_model_free(model);
    model = fake::make_model(family);
    session = nullptr;
    ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
  }
  // The default history of 0 leaves the number of compared hypotheses to the stabiliser, which
  // takes three for the agreement family.
  orlay_status begin(int32_t policy = 0, int32_t history = 0) {
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    sp.commit_policy = policy;
    sp.history = history;
    return orlay_stream_begin(session, nullptr, &sp);
  }
  // Feeds the whole buffer and returns the result record even when a refusal is expected. It uses
  // EXPECT because a gtest ASSERT cannot stand in a function that returns a value.
  orlay_feed_result feed(orlay_status expected = ORLAY_OK) {
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    EXPECT_EQ(orlay_stream_feed(session, audio.data(), static_cast<int>(audio.size()), &r), expected);
    return r;
  }
  orlay_feed_result finalize(orlay_status expected = ORLAY_OK) {
    orlay_feed_result r;
    orlay_feed_result_init(&r);
    EXPECT_EQ(orlay_stream_finalize(session, &r), expected);
    return r;
  }
  // Copies by the reported lengths and not up to a terminator, so a wrong length shows up as wrong
  // text.
  Partial partial() {
    orlay_stream_partial p;
    orlay_stream_partial_init(&p);
    EXPECT_EQ(orlay_stream_get_partial(session, &p), ORLAY_OK);
    Partial out;
    out.text.assign(p.text, p.text_len);
    out.committed.assign(p.committed, p.committed_len);
    out.tentative.assign(p.tentative, p.tentative_len);
    out.committed_prefix = p.committed_prefix;
    return out;
  }
  static FeedStep says(const std::string& text) {
    FeedStep f;
    f.text = text;
    return f;
  }
  // Appends to the steps already in the script; feeds take them in order.
  void script(std::vector<std::string> texts) {
    for (const std::string& t : texts) fake::stream().feeds.push_back(says(t));
  }

  fake::Model* model = nullptr;
  orlay_session* session = nullptr;
  std::vector<float> audio = std::vector<float>(3200, 0.0f);  // 200 ms
};

TEST_F(Streams, BeginChecksEveryParameter) {
  // One row spoils a single part of otherwise valid input. hook_called tells whether the family's
  // begin hook should have been reached.
  struct Case {
    const char* name;
    std::function<void(orlay_run_params&, orlay_stream_params&, fake::Model&)> change;
    orlay_status expected;
    bool hook_called = false;
  };
  // Static, so that the lambdas below can name them without a capture and the pointers stay valid
  // through the call. The good and the run header differ only in their tag; the short one has the
  // right tag but a size of 12.
  static orlay_ext_header good_ext{16, orlay::make_tag("FKST")};
  static orlay_ext_header run_ext{16, orlay::make_tag("FKRN")};
  static orlay_ext_header short_ext{12, orlay::make_tag("FKST")};
  const Case cases[] = {
      {"defaults", [](auto&, auto&, auto&) {}, ORLAY_OK, true},
      {"run params 67", [](auto& r, auto&, auto&) { r.struct_size = 67; }, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"stream params 15", [](auto&, auto& s, auto&) { s.struct_size = 15; }, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"policy 3", [](auto&, auto& s, auto&) { s.commit_policy = 3; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"policy unread at 16", [](auto&, auto& s, auto&) { s.struct_size = 16; s.commit_policy = 3; s.history = 99; },
       ORLAY_OK, true},
      {"history 33", [](auto&, auto& s, auto&) { s.history = 33; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"history -1", [](auto&, auto& s, auto&) { s.history = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"history unread at 20", [](auto&, auto& s, auto&) { s.struct_size = 20; s.history = 99; }, ORLAY_OK, true},
      {"no streaming capability", [](auto&, auto&, auto& m) { m.caps.streaming = 0; }, ORLAY_ERR_NOT_IMPLEMENTED},
      {"family without stream hooks", [](auto&, auto&, auto& m) { m.descriptor = &fake::kAsr; },
       ORLAY_ERR_NOT_IMPLEMENTED},
      {"bad toggle", [](auto& r, auto&, auto&) { r.pnc = 9; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"unlisted language", [](auto& r, auto&, auto&) { r.language = "fr"; }, ORLAY_ERR_UNSUPPORTED_LANGUAGE},
      {"translate", [](auto& r, auto&, auto&) { r.task = ORLAY_TASK_TRANSLATE; }, ORLAY_ERR_UNSUPPORTED_TASK},
      {"instruct", [](auto& r, auto&, auto&) { r.task = ORLAY_TASK_INSTRUCT; r.prompt = "x"; },
       ORLAY_ERR_UNSUPPORTED_TASK},
      {"prefix", [](auto& r, auto&, auto&) { r.prefix = "So"; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"short ext", [](auto&, auto& s, auto&) { s.ext = &short_ext; }, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"run ext in a stream", [](auto&, auto& s, auto&) { s.ext = &run_ext; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"stream ext", [](auto&, auto& s, auto&) { s.ext = &good_ext; }, ORLAY_OK, true},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the log check below cannot match a line left by an earlier one.
    lines().clear();
    fake::stream() = fake::StreamScript{};
    // The begin hook records the parameters it gets, whose struct_size is not 0. Starting from 0
    // makes this field show whether the hook ran.
    fake::stream().seen.struct_size = 0;
    // A fresh model for each row, because some rows change its capabilities or its descriptor.
    fake::Model* m = fake::make_model(&fake::kAgreementStream);
    orlay_session* s = nullptr;
    ASSERT_EQ(orlay_session_init(m, nullptr, &s), ORLAY_OK);
    orlay_run_params rp;
    orlay_run_params_init(&rp);
    orlay_stream_params sp;
    orlay_stream_params_init(&sp);
    c.change(rp, sp, *m);
    EXPECT_EQ(orlay_stream_begin(s, &rp, &sp), c.expected) << c.name;
    EXPECT_EQ(fake::stream().seen.struct_size != 0, c.hook_called) << c.name;
    // A refusal must leave the stream idle, not failed, as no begin hook has run.
    EXPECT_EQ(orlay_stream_state(s), c.expected == ORLAY_OK ? ORLAY_STREAM_STREAMING : ORLAY_STREAM_IDLE) << c.name;
    // Going through std::string compares the characters; two plain pointers would compare
    // addresses.
    if (c.name == std::string("prefix")) {
      EXPECT_TRUE(logged("orlay_stream_begin: a transcript prefix is not accepted for streaming"));
    }
    orlay_session_free(s);
    orlay_model_free(m);
  }
  EXPECT_EQ(orlay_stream_begin(nullptr, nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(Streams, BeginHandsTheFamilySessionOwnedCopies) {
  // Writable arrays, so the test can overwrite them after begin and see whether the family's view
  // changes.
  char language[] = "de";
  char term[] = "alpha";
  // The empty term is dropped on the way, so three terms become two.
  const char* terms[] = {term, "", "beta"};
  orlay_run_params rp;
  orlay_run_params_init(&rp);
  rp.language = language;
  rp.vocabulary = terms;
  rp.n_vocabulary = 3;
  ASSERT_EQ(orlay_stream_begin(session, &rp, nullptr), ORLAY_OK);
  const fake::StreamScript& st = fake::stream();
  EXPECT_EQ(st.seen_vocabulary, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(st.seen.n_vocabulary, 2);
  EXPECT_TRUE(st.seen_ext_null);
  EXPECT_EQ(st.seen.prefix, nullptr);
  // Compares addresses: the family must hold a different pointer, not merely equal text.
  EXPECT_NE(st.seen.language, language);
  language[0] = 'x';
  term[0] = 'x';
  EXPECT_STREQ(st.seen.language, "de");
  EXPECT_STREQ(st.seen.vocabulary[0], "alpha");
}

TEST_F(Streams, BeginRefusalsAndFailures) {
  // A refusal by the validate hook leaves the stream idle, whereas a failure of the begin hook, by
  // status or by exception, leaves it failed.
  fake::stream().validate_status = ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  EXPECT_EQ(begin(), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_IDLE);
  fake::stream().validate_status = ORLAY_OK;

  fake::stream().begin_status = ORLAY_ERR_BACKEND;
  EXPECT_EQ(begin(), ORLAY_ERR_BACKEND);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);

  fake::stream().begin_status = ORLAY_OK;
  fake::stream().begin_throws = fake::Throw::kRuntime;
  EXPECT_EQ(begin(), ORLAY_ERR_BACKEND);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);

  fake::stream().begin_throws = fake::Throw::kNone;
  EXPECT_EQ(begin(), ORLAY_OK) << "a failed stream may begin again";
  // The second begin is refused without disturbing the running stream, as the state check after it
  // shows.
  EXPECT_EQ(begin(), ORLAY_ERR_INVALID_ARGUMENT) << "already streaming";
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_STREAMING);
}

TEST_F(Streams, FeedAndFinalizeOutsideAStreamAreRefused) {
  // Nothing has begun yet, so both calls are refused.
  feed(ORLAY_ERR_INVALID_ARGUMENT);
  finalize(ORLAY_ERR_INVALID_ARGUMENT);
  script({"a"});
  ASSERT_EQ(begin(), ORLAY_OK);
  EXPECT_EQ(orlay_stream_feed(session, nullptr, 10, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_stream_feed(session, audio.data(), 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_stream_feed(nullptr, audio.data(), 10, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  // One NaN among 3200 samples is enough to refuse the buffer.
  audio[5] = std::nanf("");
  feed(ORLAY_ERR_INVALID_ARGUMENT);
  audio[5] = 0.0f;
  // No refused call has used up a script step, so the feed below still gets "a".
  EXPECT_EQ(fake::stream().next, 0u);
  feed();
  finalize();
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FINALIZED);
  // A finalized stream takes neither more audio nor a second finalize.
  feed(ORLAY_ERR_INVALID_ARGUMENT);
  finalize(ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_stream_state(nullptr), 0);
  EXPECT_EQ(orlay_stream_finalize(nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(Streams, FeedResultRecords) {
  script({"a", "ab"});
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  orlay_feed_result r;
  orlay_feed_result_init(&r);
  // One byte below the smallest accepted record, which must be refused before the hook uses a
  // step.
  r.struct_size = 39;
  EXPECT_EQ(orlay_stream_feed(session, audio.data(), 100, &r), ORLAY_ERR_BAD_STRUCT_SIZE);
  EXPECT_EQ(fake::stream().next, 0u);
  unsigned char buf[48];
  // The fill value reveals writes past the declared size. With a size of 40, bytes 40 and 41,
  // where the two change flags live, must keep it.
  std::memset(buf, 0xEE, sizeof buf);
  const uint64_t size40 = 40;
  std::memcpy(buf, &size40, 8);
  ASSERT_EQ(orlay_stream_feed(session, audio.data(), 3200, reinterpret_cast<orlay_feed_result*>(buf)), ORLAY_OK);
  EXPECT_EQ(buf[40], 0xEE);
  EXPECT_EQ(buf[41], 0xEE);
  orlay_feed_result got;
  // Only the 40 bytes that belong to the record are copied, and only fields within them are
  // compared.
  std::memcpy(&got, buf, 40);
  EXPECT_EQ(got.changed, 1);
  EXPECT_EQ(got.revision, 1);
  // 3200 samples count as 200 ms. With 100 ms decoded, the lag is the remaining 100 ms.
  EXPECT_EQ(got.audio_ms, 200);
  EXPECT_EQ(got.decoded_ms, 100);
  EXPECT_EQ(got.lag_ms, 100);
  EXPECT_EQ(orlay_stream_feed(session, audio.data(), 3200, nullptr), ORLAY_OK) << "the result is optional";
  // The stream advances without a result record as well: the second step has been committed.
  EXPECT_EQ(partial().committed, "ab");
}

TEST_F(Streams, AgreementOfThreeHypotheses) {
  script({"the cat", "the cab", "the cab sat", "the cab sat on"});
  ASSERT_EQ(begin(), ORLAY_OK);
  orlay_feed_result r = feed();
  // One hypothesis is not enough for an agreement of three, so the whole text stays tentative.
  EXPECT_EQ(partial().committed, "");
  EXPECT_EQ(partial().tentative, "the cat");
  EXPECT_EQ(r.committed_changed, 0);
  EXPECT_EQ(r.tentative_changed, 1);
  feed();
  EXPECT_EQ(partial().committed, "");
  r = feed();
  // "the cat", "the cab" and "the cab sat" agree on "the ca", which is 6 bytes. The rest of the
  // newest text, "b sat", stays tentative.
  EXPECT_EQ(partial().committed, "the ca");
  EXPECT_EQ(partial().tentative, "b sat");
  EXPECT_EQ(partial().committed_prefix, 6u);
  EXPECT_EQ(r.committed_changed, 1);
  // Each of the three feeds changed the text, and each moved the revision by one.
  EXPECT_EQ(r.revision, 3);
  feed();
  // "the cat" has dropped out of the window by now, so the cut grows from 6 to 7 bytes.
  EXPECT_EQ(partial().committed, "the cab") << "common prefix of the last three";
  EXPECT_EQ(partial().text, "the cab sat on");
}

TEST_F(Streams, HistoryOneCommitsEveryHypothesis) {
  script({"hello", "hello there", "help me"});
  // With a history of 1 the newest hypothesis has only itself to agree with, so it is committed
  // whole at once.
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  EXPECT_EQ(partial().committed, "hello");
  EXPECT_EQ(partial().tentative, "");
  feed();
  EXPECT_EQ(partial().committed, "hello there");
  feed();
  // "help me" does not begin with "hello there", so nothing can be added. The tentative part
  // starts at byte 11, past the end of the 7-byte text, and is empty.
  EXPECT_EQ(partial().committed, "hello there") << "committed text never changes";
  EXPECT_EQ(partial().text, "help me");
  EXPECT_EQ(partial().tentative, "") << "text from the committed length on";
}

TEST_F(Streams, RevisionBelowCommittedLengthLeavesCommittedAlone) {
  script({"hello", "help me out"});
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  feed();
  EXPECT_EQ(partial().committed, "hello");
  // The tentative part is cut by length, not by content: 5 bytes are committed, so it starts after
  // the first 5 bytes of the new text, "help ".
  EXPECT_EQ(partial().tentative, "me out");
}

TEST_F(Streams, AgreementNeverCutsACharacter) {
  // The two accented letters share their first byte, C3. The raw common prefix is thus 4 bytes and
  // ends inside a character; it is cut back to the 3 bytes of "caf".
  script({"caf\xC3\xA9 x", "caf\xC3\xA8 y", "caf\xC3\xA9 z"});
  ASSERT_EQ(begin(), ORLAY_OK);
  feed();
  feed();
  feed();
  EXPECT_EQ(partial().committed, "caf");
  EXPECT_EQ(partial().tentative, "\xC3\xA9 z");
}

TEST_F(Streams, CommitPolicyOneCommitsOnlyAtFinalize) {
  FeedStep f = says("one two");
  // A stable count reported by the family must not show through under policy 1: the feed sets it
  // back to 0, along with decoded_ms.
  f.stable_tokens = 5;
  fake::stream().feeds = {f, says("one two three")};
  fake::stream().final_step = says("one two three.");
  // A history of 1 would commit at every feed under policy 0, so the empty committed text below is
  // due to the policy.
  ASSERT_EQ(begin(1, 1), ORLAY_OK);
  orlay_feed_result r = feed();
  EXPECT_EQ(partial().committed, "");
  EXPECT_EQ(partial().tentative, "one two");
  EXPECT_EQ(r.decoded_ms, 0);
  EXPECT_EQ(session->stable_tokens, 0);
  feed();
  EXPECT_EQ(partial().committed, "");
  r = finalize();
  EXPECT_EQ(r.final, 1);
  // Finalize commits the whole final text, including the full stop that no feed had shown.
  EXPECT_EQ(partial().committed, "one two three.");
  EXPECT_EQ(partial().tentative, "");
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FINALIZED);
}

// The final text "goodbye" does not begin with the committed "hello", so the committed text stays.
// Nothing is left tentative either, and committed_prefix covers all 7 bytes of the final text.
TEST_F(Streams, FinalizeAfterARevisionKeepsCommitted) {
  script({"hello"});
  fake::stream().final_step = says("goodbye");
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  const orlay_feed_result r = finalize();
  const Partial p = partial();
  EXPECT_EQ(p.committed, "hello");
  EXPECT_EQ(p.tentative, "");
  EXPECT_EQ(p.text, "goodbye");
  EXPECT_EQ(p.committed_prefix, 7u);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.final, 1);
}

TEST_F(Streams, FinalizeExtendsCommittedText) {
  // Two hypotheses are one short of an agreement, so nothing is committed before finalize. The
  // final text then need not agree with "the cab".
  script({"the cat", "the cab"});
  fake::stream().final_step = says("the cat sat");
  ASSERT_EQ(begin(), ORLAY_OK);
  feed();
  feed();
  finalize();
  EXPECT_EQ(partial().committed, "the cat sat") << "nothing committed before: the final text whole";
}

TEST_F(Streams, UnchangedFeedKeepsTheRevision) {
  script({"same", "same"});
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  orlay_feed_result r = feed();
  EXPECT_EQ(r.revision, 1);
  // The same text again changes neither the split nor the result, so the revision stays at 1.
  r = feed();
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(r.revision, 1);
  EXPECT_EQ(r.committed_changed, 0);
  EXPECT_EQ(r.tentative_changed, 0);
}

TEST_F(Streams, FamilyRevisionAndChangeFlagsAreRespected) {
  FeedStep bump = says("a");
  // This step moves the revision itself, to 5, and the core must not add one on top.
  bump.bump_revision = true;
  FeedStep flagged = says("a");
  // The text is the same as before, so the family's own flag is the only sign of a change. It is
  // enough to move the revision from 5 to 6.
  flagged.set_changed = true;
  fake::stream().feeds = {bump, flagged};
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  orlay_feed_result r = feed();
  EXPECT_EQ(r.revision, 5) << "the family advanced it; the core adds nothing";
  EXPECT_EQ(r.changed, 1);
  r = feed();
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(r.revision, 6);
}

TEST_F(Streams, TokenCommitModeUsesStableTokens) {
  use(&fake::kTokenStream);
  FeedStep f = says("the cat sat");
  // The tokens start with a space but the text does not. Two stable tokens are 8 bytes, less the
  // leading space 7, which is "the cat".
  f.tokens = {" the", " cat", " sat"};
  f.stable_tokens = 2;
  FeedStep g = says("the cat sat on");
  g.tokens = {" the", " cat", " sat", " on"};
  // A stable count that falls back to 0 does not take back what was committed.
  g.stable_tokens = 0;
  fake::stream().feeds = {f, g};
  ASSERT_EQ(begin(), ORLAY_OK);
  feed();
  EXPECT_EQ(partial().committed, "the cat");
  EXPECT_EQ(partial().tentative, " sat");
  feed();
  EXPECT_EQ(partial().committed, "the cat") << "no stable count commits nothing more";
}

TEST_F(Streams, CountCommitModeUsesStableWordsAndSegments) {
  use(&fake::kCountStream);
  FeedStep some_words = says("one two");
  some_words.n_words = 2;
  // One stable word of two commits nothing; in this mode the text is committed once the count
  // covers all words.
  some_words.stable_words = 1;
  FeedStep all_words = says("one two");
  all_words.n_words = 2;
  all_words.stable_words = 2;
  FeedStep all_segments = says("one two three");
  all_segments.n_words = 3;
  all_segments.n_segments = 1;
  // The single segment is stable, which commits the whole text although no stable words are
  // reported.
  all_segments.stable_segments = 1;
  fake::stream().feeds = {some_words, all_words, all_segments};
  ASSERT_EQ(begin(), ORLAY_OK);
  feed();
  EXPECT_EQ(partial().committed, "");
  feed();
  EXPECT_EQ(partial().committed, "one two");
  feed();
  EXPECT_EQ(partial().committed, "one two three");
}

TEST_F(Streams, FailingFamilyLeavesTheStreamFailed) {
  FeedStep bad = says("x");
  bad.status = ORLAY_ERR_ABORTED;
  fake::stream().feeds = {says("partial"), bad};
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  feed(ORLAY_ERR_ABORTED);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);
  // The text of the last good feed outlives the failure; only further feeds are refused.
  EXPECT_STREQ(orlay_result_text(session), "partial") << "readable after the failure";
  feed(ORLAY_ERR_INVALID_ARGUMENT);
}

// Covers an exception in feed, an exception in finalize and a plain failing status in finalize. An
// allocation failure keeps its own status, while the runtime error becomes a backend error.
TEST_F(Streams, ThrowingFeedOrFinalizeLeavesTheStreamFailed) {
  FeedStep boom = says("x");
  boom.throws = fake::Throw::kRuntime;
  fake::stream().feeds = {boom};
  ASSERT_EQ(begin(), ORLAY_OK);
  feed(ORLAY_ERR_BACKEND);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);
  EXPECT_TRUE(logged("orlay_stream_feed: caught backend exception: scripted failure"));

  orlay_stream_reset(session);
  fake::stream().final_step.throws = fake::Throw::kBadAlloc;
  ASSERT_EQ(begin(), ORLAY_OK);
  finalize(ORLAY_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);

  orlay_stream_reset(session);
  // Replaces the whole step, which also clears the scripted exception, so that only the status
  // fails this time.
  fake::stream().final_step = says("x");
  fake::stream().final_step.status = ORLAY_ERR_BACKEND;
  ASSERT_EQ(begin(), ORLAY_OK);
  finalize(ORLAY_ERR_BACKEND);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_FAILED);
}

TEST_F(Streams, ResetReturnsToIdleWhateverHappens) {
  script({"words"});
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  fake::stream().reset_throws = true;
  // Set by hand, so the 0 expected below proves that reset cleared it.
  session->aborted = 1;
  orlay_stream_reset(session);
  // The hook ran once and threw, yet state, text and flag are all cleared, and the exception
  // appears only in the log.
  EXPECT_EQ(fake::stream().resets, 1);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_IDLE);
  EXPECT_EQ(session->aborted, 0);
  EXPECT_STREQ(orlay_result_text(session), "");
  EXPECT_EQ(partial().committed, "");
  EXPECT_TRUE(logged("orlay_stream_reset: caught backend exception during teardown: reset failed"));
  orlay_stream_reset(nullptr);
}

TEST_F(Streams, RunWhileStreamingIsRefusedAndLeavesTheStream) {
  script({"live words"});
  ASSERT_EQ(begin(0, 1), ORLAY_OK);
  feed();
  // A run would replace the result the stream is building, so it is refused and the committed
  // words stay.
  EXPECT_EQ(orlay_run(session, audio.data(), 100, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_STREAMING);
  EXPECT_EQ(partial().committed, "live words");
  finalize();
  EXPECT_EQ(orlay_run(session, audio.data(), 100, nullptr), ORLAY_OK);
  // Once the stream is finalized a run is allowed, and it also takes the state from finalized back
  // to idle.
  EXPECT_EQ(orlay_stream_state(session), ORLAY_STREAM_IDLE);
  EXPECT_EQ(partial().committed, "") << "a run replaces the stream's result";
}

TEST_F(Streams, PartialRecordChecks) {
  EXPECT_EQ(orlay_stream_get_partial(session, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  orlay_stream_partial p;
  orlay_stream_partial_init(&p);
  // Just under the smallest accepted size, so the record is refused.
  p.struct_size = 63;
  EXPECT_EQ(orlay_stream_get_partial(session, &p), ORLAY_ERR_BAD_STRUCT_SIZE);
  orlay_stream_partial_init(&p);
  // A null session is not an error here: the strings are empty but never null, and all lengths are
  // 0.
  EXPECT_EQ(orlay_stream_get_partial(nullptr, &p), ORLAY_OK);
  EXPECT_STREQ(p.text, "");
  EXPECT_STREQ(p.committed, "");
  EXPECT_STREQ(p.tentative, "");
  EXPECT_EQ(p.text_len + p.committed_len + p.tentative_len + p.committed_prefix, 0u);
}

TEST(Stabiliser, Utf8BoundariesAndCommonPrefixes) {
  const std::string e_acute = "a\xC3\xA9z";  // a, é (2 bytes), z
  // Byte 2 is the second byte of the accented letter, so the cut moves back to 1. Byte 3 starts
  // "z" and stays, and 9 is limited to the size of 4.
  EXPECT_EQ(orlay::utf8_boundary(e_acute, 2), 1u);
  EXPECT_EQ(orlay::utf8_boundary(e_acute, 3), 3u);
  EXPECT_EQ(orlay::utf8_boundary(e_acute, 9), 4u);
  // With nothing but continuation bytes, the cut moves back to 0 and stops there.
  EXPECT_EQ(orlay::utf8_boundary("\x80\x80", 1), 0u);
  EXPECT_EQ(orlay::common_prefix_len("a\xC3\xA9", "a\xC3\xA8"), 1u);
  EXPECT_EQ(orlay::common_prefix_len("abc", "abd"), 2u);
  EXPECT_EQ(orlay::common_prefix_len("ab", "abc"), 2u);
  EXPECT_EQ(orlay::common_prefix_len("", "abc"), 0u);
  EXPECT_EQ(orlay::commit_mode_of("parakeet"), 2);
  EXPECT_EQ(orlay::commit_mode_of("moonshine_streaming"), 1);
  EXPECT_EQ(orlay::commit_mode_of("voxtral_realtime"), 0);
  // A null name gets mode 0, agreement, instead of being read.
  EXPECT_EQ(orlay::commit_mode_of(nullptr), 0);
}

TEST(Stabiliser, TokenCommitPrefix) {
  // tokens are the pieces in order, n is how many of them count as stable, and expected is a
  // length in bytes of text.
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
    int32_t n;
    size_t expected;
  };
  // An n past the end, such as 9 with two tokens, means all of them; 0, or an empty token list,
  // gives 0. Where tokens and text differ, the common part counts: "abx" against "abc" gives 2.
  const Case cases[] = {
      {"the cat", {"the", " cat"}, 1, 3},
      {"the cat", {"the", " cat"}, 9, 7},
      {"the cat", {" the", " cat"}, 2, 7},             // leading space dropped
      {" the cat", {" the", " cat"}, 1, 4},            // both begin with a space
      {" the cat", {" thx"}, 1, 3},                    // both spaced, common prefix
      {"the cow", {" the", " cat"}, 2, 5},             // unspaced text, common prefix
      {"th\xC3\xA9", {" th\xC3\xA8"}, 1, 2},           // cut to a character boundary
      {"abc", {"abx"}, 1, 2},
      {"abc", {"abc"}, 0, 0},
      {"abc", {}, 3, 0},
  };
  for (const Case& c : cases) {
    orlay_session s;
    s.text = c.text;
    s.has_result = 1;
    for (const std::string& t : c.tokens) s.tokens.push_back({0, t});
    EXPECT_EQ(orlay::token_commit_prefix(s, c.n), c.expected) << c.text << " n=" << c.n;
  }
}

TEST(Stabiliser, ExtendCommittedOnlyGrowsAMatchingPrefix) {
  orlay_session s;
  s.text = "hello world";
  // The text would fit, but has_result is still 0.
  EXPECT_FALSE(orlay::extend_committed(s, 5)) << "no result";
  s.has_result = 1;
  EXPECT_TRUE(orlay::extend_committed(s, 5));
  EXPECT_EQ(s.committed, "hello");
  EXPECT_FALSE(orlay::extend_committed(s, 3)) << "never shrinks";
  // A length past the end is limited to the text, so 99 becomes 11.
  EXPECT_TRUE(orlay::extend_committed(s, 99));
  EXPECT_EQ(s.committed, "hello world");
  EXPECT_EQ(s.committed_len, 11u);
  // The first byte differs, so the 11 committed bytes no longer begin the text and growth is
  // refused, even though the text is longer.
  s.text = "jello world and more";
  EXPECT_FALSE(orlay::extend_committed(s, 20)) << "text no longer begins with the committed text";
  EXPECT_EQ(s.committed, "hello world");
}

}  // namespace
