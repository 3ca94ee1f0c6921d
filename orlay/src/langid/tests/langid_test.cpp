// Language identification through the C interface with a fake family whose
// run returns scripted logits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "langid/label_table.h"
#include "langid/langid_run.h"
#include "model/arch_descriptor.h"
#include "model/model.h"
#include "session/session.h"
#include "session/tests/fake_asr_family.h"
#include "threads/parallel_for.h"

namespace {

using orlay_testing::captured_log_lines;
using orlay_testing::logged;
std::vector<std::string>& lines() { return captured_log_lines(); }

// The four labels whose order the scripted logits follow: en 0, de 1, fr 2, es 3, with eng as an
// alias of 0. The real parser fills the base part of the object while it is being constructed.
struct Labels : orlay::LabelTable {
  Labels() {
    EXPECT_EQ(orlay::parse_label_table({"en", "de", "fr", "es"}, {"English", "German", "French", "Spanish"},
                                       {"eng=en"}, "test", *this),
              ORLAY_OK);
  }
};

// Steers the fake family and records what it was given: used and calls are written by the run, the
// other fields are set by tests. The default logits tie de and es at 2 so that the order of equal
// entries can be checked.
struct Script {
  std::vector<float> logits = {1.0f, 2.0f, 0.5f, 2.0f};
  orlay_status status = ORLAY_OK;
  fake::Throw throws = fake::Throw::kNone;
  int32_t used = 0;
  int calls = 0;
  bool poll_abort = false;
};

// A single shared instance, because the lambdas in kOps capture nothing and need somewhere to find
// their instructions. SetUp resets it, so no test sees the settings of the one before.
Script& script() {
  static Script s;
  return s;
}

// Counts releases, which lets tests check that a run lets go of its compute state exactly once,
// whether it succeeds or fails.
struct Session : orlay_langid_session {
  void on_release() override { ++releases; }
  int releases = 0;
};

// Lives until the process ends, as kOps hands out its address and label records point into its
// strings.
const Labels& labels() {
  static const Labels l;
  return l;
}

// Initialised by position: the label table, the session factory, then the run. The entries must
// stay in the field order of LangidOps.
const orlay::LangidOps kOps = {
    [](const orlay_model*) -> const orlay::LabelTable* { return &labels(); },
    []() -> orlay_langid_session* { return new Session(); },
    [](orlay_langid_session* s, const float*, int32_t n, std::vector<float>& logits) -> orlay_status {
      // Recorded before any way out, so runs that abort or throw are counted too.
      Script& sc = script();
      ++sc.calls;
      sc.used = n;
      if (sc.poll_abort && orlay::session_should_abort(s)) return ORLAY_ERR_ABORTED;
      fake::maybe_throw(sc.throws);
      // Gives the session compute state, so that a null compute_ctx afterwards shows that the run
      // dropped it.
      if (orlay::session_recreate_compute(s, 1) != ORLAY_OK) return ORLAY_ERR_OUT_OF_MEMORY;
      // Filled in even when the scripted status is an error, which shows that good logits with a
      // bad status do not become results.
      logits = sc.logits;
      return sc.status;
    },
};

// Also initialised by position; apart from its name, only the language-identification operations
// are set.
const orlay::ArchDescriptor kLangid = {"test_langid", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr, &kOps,
                                       nullptr};

// Holds copies of the strings, with a null code or name turned into an empty one so that tests can
// compare directly.
struct Result {
  int32_t label;
  std::string code, name;
  float prob, logit;
};

class Langid : public ::testing::Test {
 protected:
  // The descriptor and the role bit must be set before the session is made, since init refuses a
  // model that lacks either.
  void SetUp() override {
    orlay_testing::start_log_capture();
    script() = Script{};
    model = new orlay_model();
    model->descriptor = &kLangid;
    model->roles = ORLAY_ROLE_LANGID;
    ASSERT_EQ(orlay_langid_session_init(model, nullptr, &session), ORLAY_OK);
  }
  // The session goes first because it keeps a pointer to the model.
  void TearDown() override {
    orlay_langid_session_free(session);
    orlay_model_free(model);
    orlay_testing::stop_log_capture();
  }
  // An empty list is passed as a null pointer with count 0, so run({}) allows every label. The
  // mismatched combinations of pointer and count cannot be made here; RunChecks builds its own
  // records for them. The default of 16000 samples lies between the two length limits.
  orlay_status run(std::vector<const char*> allowed, int n = 16000) {
    audio.assign(static_cast<size_t>(n), 0.01f);
    orlay_langid_run_params p;
    orlay_langid_run_params_init(&p);
    p.allowed = allowed.empty() ? nullptr : allowed.data();
    p.n_allowed = static_cast<int32_t>(allowed.size());
    return orlay_langid_run(session, audio.data(), n, &p);
  }
  orlay_langid_summary summary() {
    orlay_langid_summary s;
    orlay_langid_summary_init(&s);
    EXPECT_EQ(orlay_langid_result(session, &s), ORLAY_OK);
    return s;
  }
  // Goes through the C readers for each entry instead of looking into the session, so those
  // readers are tested along the way.
  std::vector<Result> results() {
    std::vector<Result> out;
    for (int32_t i = 0; i < summary().n_results; ++i) {
      orlay_langid_label l;
      orlay_langid_label_init(&l);
      EXPECT_EQ(orlay_langid_result_get(session, i, &l), ORLAY_OK);
      out.push_back({l.label, l.code != nullptr ? l.code : "", l.name != nullptr ? l.name : "", l.prob, l.logit});
    }
    return out;
  }

  orlay_model* model = nullptr;
  orlay_langid_session* session = nullptr;
  std::vector<float> audio;
};

// Reference value for a softmax: the share of label i among the labels in set. It skips the
// subtraction of the maximum, which is fine for logits this small. For logits 1, 2, 0.5, 2, label
// 0 and set {0, 2} it gives 2.718 / 4.367, about 0.622.
double share(const std::vector<float>& logits, size_t i, const std::vector<size_t>& set) {
  double sum = 0.0;
  for (size_t j : set) sum += std::exp(static_cast<double>(logits[j]));
  return std::exp(static_cast<double>(logits[i])) / sum;
}

TEST_F(Langid, SessionInitChecks) {
  // A non-null start value proves that init clears the output pointer even when it refuses the
  // model.
  orlay_langid_session* s = reinterpret_cast<orlay_langid_session*>(0x1);
  EXPECT_EQ(orlay_langid_session_init(nullptr, nullptr, &s), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(orlay_langid_session_init(model, nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  orlay_langid_session_params p;
  orlay_langid_params_init(&p);
  p.struct_size = 11;
  EXPECT_EQ(orlay_langid_session_init(model, &p, &s), ORLAY_ERR_BAD_STRUCT_SIZE);
  orlay_langid_params_init(&p);
  p.n_threads = -1;
  EXPECT_EQ(orlay_langid_session_init(model, &p, &s), ORLAY_ERR_INVALID_ARGUMENT);
  // Too many threads is not an error, unlike a negative count: the value is lowered to what the
  // machine can use.
  p.n_threads = 1 << 30;
  ASSERT_EQ(orlay_langid_session_init(model, &p, &s), ORLAY_OK);
  EXPECT_EQ(s->model, model);
  EXPECT_EQ(s->n_threads, std::min(256, orlay::cpu_count())) << "cut to the processors";
  orlay_langid_session_free(s);

  // Reaches the two refusals one at a time: first the role bit is missing, then the bit is set but
  // the descriptor has no operations for it.
  orlay_model* asr = fake::make_model(&fake::kAsr);
  EXPECT_EQ(orlay_langid_session_init(asr, nullptr, &s), ORLAY_ERR_ROLE_NOT_SERVED);
  asr->roles |= ORLAY_ROLE_LANGID;
  EXPECT_EQ(orlay_langid_session_init(asr, nullptr, &s), ORLAY_ERR_ROLE_NOT_SERVED) << "no langid table";
  orlay_model_free(asr);
}

// With logits 1, 2, 0.5, 2 the expected probabilities are about 0.386 for de and es, 0.142 for en
// and 0.086 for fr.
TEST_F(Langid, AllLabelsSortedByProbability) {
  ASSERT_EQ(run({}), ORLAY_OK);
  const std::vector<Result> r = results();
  ASSERT_EQ(r.size(), 4u);
  // de and es tie: label order is kept.
  EXPECT_EQ(r[0].code, "de");
  EXPECT_EQ(r[1].code, "es");
  EXPECT_EQ(r[2].code, "en");
  EXPECT_EQ(r[3].code, "fr");
  EXPECT_EQ(r[0].name, "German");
  EXPECT_EQ(r[0].label, 1);
  EXPECT_FLOAT_EQ(r[0].logit, 2.0f);
  const std::vector<float>& lg = script().logits;
  EXPECT_NEAR(r[2].prob, share(lg, 0, {0, 1, 2, 3}), 1e-6);
  EXPECT_FLOAT_EQ(summary().allowed_mass, 1.0f);
  // One run gives one release, and no compute context is left behind.
  EXPECT_EQ(static_cast<Session*>(session)->releases, 1);
  EXPECT_EQ(session->compute_ctx, nullptr);
}

// The list mixes a repeated code with an alias and is not in label order. Probabilities are shares
// among en and fr only, while the mass is their share among all four labels, about 0.228.
TEST_F(Langid, AllowedLabelsOnly) {
  ASSERT_EQ(run({"fr", "eng", "fr"}), ORLAY_OK);
  const std::vector<Result> r = results();
  ASSERT_EQ(r.size(), 2u) << "a code named twice counts once";
  EXPECT_EQ(r[0].code, "en");
  EXPECT_EQ(r[1].code, "fr");
  const std::vector<float>& lg = script().logits;
  EXPECT_NEAR(r[0].prob, share(lg, 0, {0, 2}), 1e-6);
  EXPECT_NEAR(r[0].prob + r[1].prob, 1.0, 1e-6);
  EXPECT_NEAR(summary().allowed_mass, share(lg, 0, {0, 1, 2, 3}) + share(lg, 2, {0, 1, 2, 3}), 1e-6);

  // A lone allowed label has probability 1 whatever its logit; only the mass, about 0.386 here,
  // shows how much the model favoured it.
  ASSERT_EQ(run({"de"}), ORLAY_OK);
  ASSERT_EQ(results().size(), 1u);
  EXPECT_FLOAT_EQ(results()[0].prob, 1.0f);
  EXPECT_NEAR(summary().allowed_mass, share(lg, 1, {0, 1, 2, 3}), 1e-6);
}

TEST_F(Langid, RunChecks) {
  audio.assign(16000, 0.0f);
  orlay_langid_run_params p;
  orlay_langid_run_params_init(&p);
  const char* codes[] = {"en", nullptr};
  struct Case {
    const char* name;
    const char* const* allowed;
    int32_t n_allowed;
    uint64_t size;
    orlay_status expected;
  };
  // Each row sets pointer, count and record size together, as the same record is reused for all of
  // them. Sizes 19 and 20 lie on either side of the smallest accepted record.
  const Case cases[] = {
      {"NULL list with a count", nullptr, 3, 24, ORLAY_ERR_INVALID_ARGUMENT},
      {"list with no count", codes, 0, 24, ORLAY_ERR_INVALID_ARGUMENT},
      {"NULL entry", codes, 2, 24, ORLAY_ERR_INVALID_ARGUMENT},
      {"short record", nullptr, 0, 19, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"minimal record", nullptr, 0, 20, ORLAY_OK},
  };
  for (const Case& c : cases) {
    p.struct_size = c.size;
    p.allowed = c.allowed;
    p.n_allowed = c.n_allowed;
    EXPECT_EQ(orlay_langid_run(session, audio.data(), 16000, &p), c.expected) << c.name;
  }
  EXPECT_EQ(orlay_langid_run(nullptr, audio.data(), 16000, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_langid_run(session, nullptr, 16000, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_langid_run(session, audio.data(), 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  audio[9] = INFINITY;
  EXPECT_EQ(orlay_langid_run(session, audio.data(), 16000, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  // Of all the calls so far only the minimal record was accepted, so the family ran once.
  EXPECT_EQ(script().calls, 1);

  // run() refills the audio, which removes the infinite sample planted above, and leaves four
  // results for the refusals below to preserve.
  ASSERT_EQ(run({}), ORLAY_OK);
  ASSERT_EQ(summary().n_results, 4);
  // The valid code in front does not help: one unknown code refuses the whole list.
  EXPECT_EQ(run({"en", "xx"}), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(logged("orlay_langid_run: unknown language 'xx'"));
  EXPECT_EQ(summary().n_results, 4) << "refused before the family: earlier results kept";
  EXPECT_EQ(summary().allowed_mass, 1.0f);
  EXPECT_EQ(run({}, 7999), ORLAY_ERR_AUDIO_TOO_SHORT);
  EXPECT_EQ(summary().n_results, 4);
}

// Checks both sides of the lower limit, 7999 and 8000 samples. At the upper end, 9600000 samples
// are accepted and the family is given the first 480000.
TEST_F(Langid, AudioLengthLimits) {
  EXPECT_EQ(run({}, 7999), ORLAY_ERR_AUDIO_TOO_SHORT);
  EXPECT_EQ(script().calls, 0);
  EXPECT_EQ(run({}, 8000), ORLAY_OK);
  EXPECT_EQ(script().used, 8000);
  EXPECT_EQ(run({}, 16000 * 600), ORLAY_OK);
  EXPECT_EQ(script().used, 480000);
}

// The good run at the start leaves results behind, so the first failing case has something to
// clear.
TEST_F(Langid, FamilyFailuresLeaveNoResults) {
  ASSERT_EQ(run({}), ORLAY_OK);
  struct Case {
    std::vector<float> logits;
    orlay_status status;
    fake::Throw throws;
    orlay_status expected;
    const char* log;
  };
  // The rows cover a wrong number of logits, a NaN, an error status alongside usable logits, and
  // an exception that the C boundary turns into a status.
  const Case cases[] = {
      {{1, 2, 3}, ORLAY_OK, fake::Throw::kNone, ORLAY_ERR_BACKEND, "orlay_langid_run: 3 logits for 4 labels"},
      {{1, NAN, 3, 4}, ORLAY_OK, fake::Throw::kNone, ORLAY_ERR_BACKEND, "orlay_langid_run: non-finite logit"},
      {{1, 2, 3, 4}, ORLAY_ERR_ABORTED, fake::Throw::kNone, ORLAY_ERR_ABORTED, nullptr},
      {{1, 2, 3, 4}, ORLAY_OK, fake::Throw::kBadAlloc, ORLAY_ERR_OUT_OF_MEMORY, "orlay_langid_run: out of memory"},
  };
  // Starts at 1 for the successful run above; each failing case must add exactly one.
  int releases = 1;
  for (const Case& c : cases) {
    script().logits = c.logits;
    script().status = c.status;
    script().throws = c.throws;
    EXPECT_EQ(run({}), c.expected);
    EXPECT_EQ(summary().n_results, 0);
    EXPECT_EQ(summary().allowed_mass, 0.0f);
    // Holds for the throwing case too, although the fake throws before it creates any compute
    // state.
    EXPECT_EQ(static_cast<Session*>(session)->releases, ++releases);
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.log;
    }
  }
}

// The run clears the aborted flag before it calls the family, so the 1 seen at the end was set
// during this run, when the fake polled the callback.
TEST_F(Langid, AbortCallbackWorksOnLangidSessions) {
  orlay_set_abort_callback(session, [](void*) { return true; }, nullptr);
  script().poll_abort = true;
  EXPECT_EQ(run({}), ORLAY_ERR_ABORTED);
  EXPECT_EQ(session->aborted, 1);
}

// Covers the readers before a run, with null arguments, with records one size too short and with
// indices out of range.
TEST_F(Langid, ResultReaders) {
  orlay_langid_summary s;
  orlay_langid_summary_init(&s);
  EXPECT_EQ(orlay_langid_result(session, &s), ORLAY_OK);
  EXPECT_EQ(s.n_results, 0) << "before any run";
  EXPECT_EQ(orlay_langid_result(nullptr, &s), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_langid_result(session, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  s.struct_size = 15;
  EXPECT_EQ(orlay_langid_result(session, &s), ORLAY_ERR_BAD_STRUCT_SIZE);

  ASSERT_EQ(run({}), ORLAY_OK);
  orlay_langid_label l;
  EXPECT_EQ(orlay_langid_result_get(session, 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  orlay_langid_label_init(&l);
  l.struct_size = 39;
  EXPECT_EQ(orlay_langid_result_get(session, 0, &l), ORLAY_ERR_BAD_STRUCT_SIZE);
  // The nearest invalid indices on each side of 0 to 3.
  for (int32_t index : {-1, 4}) {
    // Fills the record with a non-zero pattern so that a field the reader forgot to write would
    // show. The size must be set again because the pattern overwrites it.
    std::memset(&l, 0x5A, sizeof l);
    l.struct_size = sizeof l;
    EXPECT_EQ(orlay_langid_result_get(session, index, &l), ORLAY_OK);
    EXPECT_EQ(l.label, 0);
    EXPECT_EQ(l.code, nullptr);
    EXPECT_EQ(l.name, nullptr);
    EXPECT_EQ(l.prob, 0.0f);
  }
  orlay_langid_label_init(&l);
  // A null session gets the same empty answer as a bad index.
  EXPECT_EQ(orlay_langid_result_get(nullptr, 0, &l), ORLAY_OK);
  EXPECT_EQ(l.code, nullptr);
  orlay_langid_session_free(nullptr);
}

TEST_F(Langid, CodeAndAliasOfOneLabelGiveOneEntry) {
  ASSERT_EQ(run({"eng", "en"}), ORLAY_OK);
  const std::vector<Result> r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].code, "en");
  // Exact equality holds because the only exponential is exp(0) = 1, divided by a sum of 1.
  EXPECT_EQ(r[0].prob, 1.0f);
  std::vector<float> p_all;
  orlay::softmax_masked(script().logits, nullptr, p_all);
  // Also exact: the mass is a sum of one float, which survives the trip through double unchanged.
  EXPECT_EQ(summary().allowed_mass, p_all[0]);
  // Names all labels in scrambled order; the mass must be exactly 1, as it is without a list.
  ASSERT_EQ(run({"es", "de", "fr", "en"}), ORLAY_OK);
  EXPECT_EQ(summary().allowed_mass, 1.0f) << "a list naming every label";
}

// Labels 1 and 3 share the logit 2 and must come out as 1 then 3, with identical probabilities.
TEST_F(Langid, EqualLogitsKeepLabelOrder) {
  ASSERT_EQ(run({}), ORLAY_OK);  // logits 1, 2, 0.5, 2
  const std::vector<Result> r = results();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].label, 1);
  EXPECT_EQ(r[1].label, 3);
  EXPECT_EQ(r[0].prob, r[1].prob);
  EXPECT_EQ(r[2].label, 0);
  EXPECT_EQ(r[3].label, 2);
  EXPECT_EQ(summary().allowed_mass, 1.0f);
}

// The NaN at index 500000 lies beyond the 480000 samples that would be used, yet the input is
// refused before the family is called.
TEST_F(Langid, NonFiniteSamplePastTheCapIsRefused) {
  audio.assign(600000, 0.01f);
  audio[500000] = NAN;
  EXPECT_EQ(orlay_langid_run(session, audio.data(), 600000, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(script().calls, 0);
}

TEST(SoftmaxMasked, RoundsEachExponentialBeforeDividing) {
  // The last label is masked off. In the second and third rows rounding an
  // exponential to f32 before the division changes a probability's last bit.
  const std::vector<std::vector<float>> rows = {
      {0.3f, -1.7f, 2.9f, 0.3f, 40.0f}, {-2.44f, -2.83f, 2.01f, -0.4f, 40.0f}, {-2.85f, 0.25f, 2.63f, -0.71f, 40.0f}};
  // The masked label has the largest logit by far, so using it for the maximum or the sum would
  // change every other result.
  const uint8_t mask[] = {1, 1, 1, 1, 0};
  int rounding_shows = 0;
  for (const std::vector<float>& logits : rows) {
    SCOPED_TRACE(logits[0]);
    std::vector<float> out;
    orlay::softmax_masked(logits, mask, out);
    ASSERT_EQ(out.size(), 5u);
    // Leaves out the last logit, as the function must do for a masked label.
    const double max = *std::max_element(logits.begin(), logits.end() - 1);
    double sum = 0.0;
    double e[4];
    for (int i = 0; i < 4; ++i) {
      e[i] = std::exp(static_cast<double>(logits[i]) - max);
      sum += e[i];
    }
    for (int i = 0; i < 4; ++i) {
      // Repeats the function's order of operations: the sum takes the unrounded exponentials,
      // while the numerator is rounded to f32 first.
      const float rounded = static_cast<float>(static_cast<double>(static_cast<float>(e[i])) / sum);
      EXPECT_EQ(out[i], rounded) << i;
      // Adds 1 whenever dividing the unrounded exponential would have given another float; without
      // such cases the comparison above could not tell the two methods apart.
      rounding_shows += rounded != static_cast<float>(e[i] / sum);
    }
    EXPECT_EQ(out[4], 0.0f) << "unselected label";
  }
  EXPECT_GE(rounding_shows, 2) << "the rows no longer tell the two roundings apart";
  std::vector<float> out;
  orlay::softmax_masked(rows[0], mask, out);
  // Both have the logit 0.3, so they must match to the last bit.
  EXPECT_EQ(out[0], out[3]);
  orlay::softmax_masked(rows[0], nullptr, out);
  // Without a mask the logit 40 counts, and the next highest, 2.9, is so far below it that nearly
  // all the probability goes to the last label.
  EXPECT_GT(out[4], 0.99f);
}

TEST(LabelTableParse, AliasesAndLookups) {
  orlay::LabelTable t;
  // Empty names are accepted, since only their number is checked against the codes. The code "a=b"
  // is there so that an alias can have a target containing '='.
  ASSERT_EQ(orlay::parse_label_table({"en", "de", "a=b"}, {"", "", ""}, {"eng=en", "ger=de", "x=a=b"}, "fam", t),
            ORLAY_OK);
  EXPECT_EQ(t.find("en"), 0);
  EXPECT_EQ(t.find("eng"), 0);
  EXPECT_EQ(t.find("ger"), 1);
  EXPECT_EQ(t.find("x"), 2) << "the target is everything after the first '='";
  EXPECT_EQ(t.find("EN"), -1) << "case-sensitive";
  EXPECT_EQ(t.find(" en"), -1);
  EXPECT_EQ(t.find(nullptr), -1);
  EXPECT_EQ(t.names.size(), 3u);
}

TEST(LabelTableParse, Refusals) {
  struct Case {
    std::vector<std::string> codes, names, aliases;
    const char* line;
  };
  // Rows with two faults also fix which one is reported: codes are checked in index order, so the
  // empty code at 1 comes before the duplicate at 3, and in the next row the duplicate at 2 comes
  // before the empty code at 3.
  const Case cases[] = {
      {{}, {}, {}, "fam: label table: 0 codes vs 0 names"},
      {{"en", "de"}, {"English"}, {}, "fam: label table: 2 codes vs 1 names"},
      {{"en", "", "de", "de"}, {"", "", "", ""}, {}, "fam: label table: empty code at index '1'"},
      {{"en", "de", "en", ""}, {"", "", "", ""}, {}, "fam: label table: duplicate code 'en'"},
      {{"en"}, {""}, {""}, "fam: label table: malformed alias (want alias=code) ''"},
      {{"en"}, {""}, {"eng"}, "fam: label table: malformed alias (want alias=code) 'eng'"},
      {{"en"}, {""}, {"=en"}, "fam: label table: malformed alias (want alias=code) '=en'"},
      {{"en"}, {""}, {"eng="}, "fam: label table: malformed alias (want alias=code) 'eng='"},
      {{"en"}, {""}, {"eng=en=x"}, "fam: label table: alias names an unknown code 'eng=en=x'"},
      {{"en"}, {""}, {"eng=EN"}, "fam: label table: alias names an unknown code 'eng=EN'"},
      {{"en"}, {""}, {"eng=en", "e=eng"}, "fam: label table: alias names an unknown code 'e=eng'"},
      {{"en", "de"}, {"", ""}, {"de=en"}, "fam: label table: alias collides with a code or another alias 'de=en'"},
      {{"en", "de"}, {"", ""}, {"x=en", "x=de"}, "fam: label table: alias collides with a code or another alias 'x=de'"},
  };
  for (const Case& c : cases) {
    // Captures separately for each case, so the single line expected below belongs to that case.
    orlay_testing::start_log_capture();
    orlay::LabelTable t;
    // Only codes is set, not the index, so find("kept") must still return -1 after the refusal.
    t.codes = {"kept"};
    // The parser takes these two by rvalue and empties them, while the case itself is const, so it
    // is given copies.
    std::vector<std::string> codes = c.codes, names = c.names;
    EXPECT_EQ(orlay::parse_label_table(std::move(codes), std::move(names), c.aliases, "fam", t), ORLAY_ERR_GGUF_LOAD)
        << c.line;
    ASSERT_EQ(lines().size(), 1u) << c.line;
    EXPECT_EQ(lines()[0], c.line);
    EXPECT_EQ(t.codes, std::vector<std::string>{"kept"}) << "out untouched";
    EXPECT_EQ(t.find("kept"), -1);
    orlay_testing::stop_log_capture();
  }
}

}  // namespace
