// Sessions, runs and results through the C interface, with a fake ASR family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "core/records.h"
#include "model/registry.h"
#include "session/tests/fake_asr_family.h"
#include "testing/gguf_fixture.h"
#include "threads/parallel_for.h"

namespace {

using fake::Model;

using orlay_testing::captured_log_lines;
using orlay_testing::logged;
// Hands out the capture list itself, not a copy: clear() here empties the same list that the
// callback set in SetUp appends to, so a test can clear it between two runs and then count what
// the second run logged.
std::vector<std::string>& lines() { return captured_log_lines(); }

// Gives a test one fake model, one session made with default parameters and one run record with
// default values. The test steers the fake family through the script in fake::asr(), calls run(),
// then reads the result through the C readers, and reads what the family saw back from the same
// script.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    lines().clear();
    // The callback goes in before the model and the session are made, so a line logged while
    // making them would count too. UnsupportedControlsWarnAndFilteredInputsAreDropped expects
    // exactly four lines without clearing first, and so relies on a silent set-up.
    orlay_log_set([](int, const char* text, void*) { lines().push_back(text); }, nullptr);
    // The script is shared by all fake models and outlives a test. Without this reset, a status, a
    // throw or a call count left by the test before would leak into this one.
    fake::asr() = fake::AsrScript{};
    model = fake::make_model(&fake::kAsr);
    ASSERT_EQ(orlay_session_init(model, nullptr, &session), ORLAY_OK);
    // The value initialisation of params is not enough: orlay_run checks struct_size, refusing 67
    // and accepting 68, so the record must get its size and defaults here before a test changes
    // single fields.
    orlay_run_params_init(&params);
  }
  // Frees the session before the model it was made from. The log callback goes last, so lines
  // logged while freeing still have a place to go.
  void TearDown() override {
    orlay_session_free(session);
    orlay_model_free(model);
    orlay_log_set(nullptr, nullptr);
  }
  // The count is fixed at 1600 and not taken from audio.size(); a test that shrinks the buffer
  // would make the run read past its end.
  orlay_status run(const orlay_run_params* p) { return orlay_run(session, audio.data(), 1600, p); }
  orlay_status run() { return run(&params); }
  // Valid because the session comes from a model built on fake::kAsr, whose sessions are
  // fake::Session objects. It opens the family's own fields, such as releases, to the tests.
  fake::Session& fs() { return *static_cast<fake::Session*>(session); }

  Model* model = nullptr;
  orlay_session* session = nullptr;
  orlay_run_params params{};
  std::vector<float> audio = std::vector<float>(1600, 0.1f);
};

// Walks a table in which a case may spoil the parameter record, the model or neither. A model is
// made per case, so cleared roles or a null descriptor cannot reach the next case.
TEST_F(Sessions, SessionInitChecksEveryParameter) {
  struct Case {
    const char* name;
    std::function<void(orlay_session_params&, Model&)> change;
    orlay_status expected;
  };
  // The sizes 15 and 16 mark the lower edge: 15 is refused and 16 passes. As n_ctx lies beyond the
  // first 16 bytes, the value -1 that is refused in a full record is not read in the short one,
  // and the session keeps 0.
  const Case cases[] = {
      {"defaults", [](auto&, auto&) {}, ORLAY_OK},
      {"size 15", [](auto& p, auto&) { p.struct_size = 15; }, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"negative threads", [](auto& p, auto&) { p.n_threads = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"kv type 3", [](auto& p, auto&) { p.kv_type = 3; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"kv type -1", [](auto& p, auto&) { p.kv_type = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"negative n_ctx", [](auto& p, auto&) { p.n_ctx = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"negative n_ctx unread at 16", [](auto& p, auto&) { p.struct_size = 16; p.n_ctx = -1; }, ORLAY_OK},
      {"no ASR role", [](auto&, auto& m) { m.roles = ORLAY_ROLE_LANGID; }, ORLAY_ERR_ROLE_NOT_SERVED},
      {"no descriptor", [](auto&, auto& m) { m.descriptor = nullptr; }, ORLAY_ERR_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) {
    Model* m = fake::make_model(&fake::kAsr);
    orlay_session_params p;
    orlay_session_params_init(&p);
    c.change(p, *m);
    // Starts from a non-null junk pointer, so a null found after a refused call must have been
    // written by the call. Starting from nullptr would hide an output that was left untouched.
    orlay_session* s = reinterpret_cast<orlay_session*>(0x1);
    EXPECT_EQ(orlay_session_init(m, &p, &s), c.expected) << c.name;
    // Compares two truths at once: the pointer must be null for a refused case and non-null for an
    // accepted one.
    EXPECT_EQ(s == nullptr, c.expected != ORLAY_OK) << c.name;
    // The std::string makes this a comparison of characters; two const char pointers would compare
    // addresses.
    if (s != nullptr && c.name == std::string("negative n_ctx unread at 16")) {
      EXPECT_EQ(s->n_ctx, 0);
    }
    // For a refused case s is null here, which the free call accepts.
    orlay_session_free(s);
    orlay_model_free(m);
  }
  orlay_session* s = reinterpret_cast<orlay_session*>(0x1);
  // With a null model the output is still set to null. With a null output there is nowhere to
  // write, and the status alone reports the refusal.
  EXPECT_EQ(orlay_session_init(nullptr, nullptr, &s), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(orlay_session_init(model, nullptr, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
}

TEST_F(Sessions, SessionCopiesParamsAndClampsThreads) {
  orlay_session_params p;
  orlay_session_params_init(&p);
  // A huge count is not an error, unlike a negative one: the session takes the smaller of the two
  // limits. If cpu_count() gave 8 and kMaxThreads were higher, n_threads would be 8.
  p.n_threads = std::numeric_limits<int32_t>::max();
  p.kv_type = 2;
  p.n_ctx = 4096;
  orlay_session* s = nullptr;
  ASSERT_EQ(orlay_session_init(model, &p, &s), ORLAY_OK);
  // Cut to the processors the process may use (never above the ceiling).
  EXPECT_EQ(s->n_threads, std::min(orlay::kMaxThreads, orlay::cpu_count()));
  EXPECT_EQ(s->kv_type, 2);
  EXPECT_EQ(s->n_ctx, 4096);
  orlay_session_free(s);
}

#if QL_TEST_SEAMS
TEST_F(Sessions, FamilyReachedThroughTheRegistryOnlyWhenRegistered) {
  // Static, so the address given to register_extra_arch stays valid while the registry may hold
  // it. It is a copy of fake::kAsr with a load function that ignores the file's contents and
  // returns a fake model.
  static const orlay::ArchDescriptor loadable = [] {
    orlay::ArchDescriptor d = fake::kAsr;
    d.load = [](orlay::GgufLoader&, const orlay_model_params&, orlay_model** out) -> orlay_status {
      *out = fake::make_model(&fake::kAsr);
      return ORLAY_OK;
    };
    return d;
  }();
  orlay_testing::TempDir dir;
  orlay_testing::GgufBuilder b;
  // The file needs little more than its architecture name, since that name is what the loader
  // looks up and the fake load reads nothing else.
  b.arch("test_asr");
  const std::string path = dir.file("fake.gguf").string();
  ASSERT_TRUE(b.write(path));
  orlay_model* m = nullptr;
  // The same file is tried before and after registering, so the registration is the one thing that
  // can turn the refusal into a load.
  EXPECT_EQ(orlay_model_load_file(path.c_str(), nullptr, &m), ORLAY_ERR_UNSUPPORTED_ARCH);
  orlay::register_extra_arch(&loadable);
  ASSERT_EQ(orlay_model_load_file(path.c_str(), nullptr, &m), ORLAY_OK);
  // The registry is shared by the whole process, so the entry is taken out at once. The model
  // loaded through it must go on working: the session and the run below come after the entry is
  // gone.
  orlay::clear_extra_archs();
  EXPECT_EQ(orlay::find_arch("test_asr"), nullptr);
  orlay_session* s = nullptr;
  ASSERT_EQ(orlay_session_init(m, nullptr, &s), ORLAY_OK);
  EXPECT_EQ(orlay_run(s, audio.data(), 1600, nullptr), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(s), "hello world");
  orlay_session_free(s);
  orlay_model_free(m);
}
#endif

// Runs a table of records and models through orlay_run. A case checks the status, whether the
// family was reached and, where the table gives one, the log line, which tells apart refusals that
// share ORLAY_ERR_INVALID_ARGUMENT.
TEST_F(Sessions, RunChecksInOrder) {
  // Static arrays can be named in the lambdas below without a capture, and they stay alive while
  // the run reads the pointers.
  static const char* const kNullEntry[] = {"alpha", nullptr};
  static const char* const kTerms[] = {"alpha", "beta"};
  struct Case {
    const char* name;
    std::function<void(orlay_run_params&, Model&)> change;
    orlay_status expected;
    // Null means that the case does not look at the log.
    const char* log = nullptr;
  };
  // All 64 feature bits set. A case clears a single bit with kAll & ~(1ull << feature), so a
  // refusal can come from that feature alone and not from another one the model lacks.
  const uint64_t kAll = ~0ull;
  // Timestamps are ranked: a request finer than the model's level is refused (word on a segment
  // model), a coarser one passes (segment on a token model), and a level outside the ranking, such
  // as 7, does not serve a segment request. An empty language list switches the language check
  // off, so "xx" passes. For translation it is the pair that counts: en to fr is advertised, en to
  // en is not, though "en" is a known language.
  const Case cases[] = {
      {"defaults", [](auto&, auto&) {}, ORLAY_OK},
      {"size 67", [](auto& p, auto&) { p.struct_size = 67; }, ORLAY_ERR_BAD_STRUCT_SIZE},
      {"task 3", [](auto& p, auto&) { p.task = 3; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"task -1", [](auto& p, auto&) { p.task = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"timestamps 5", [](auto& p, auto&) { p.timestamps = 5; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"pnc 3", [](auto& p, auto&) { p.pnc = 3; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"itn -1", [](auto& p, auto&) { p.itn = -1; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"diarize 3", [](auto& p, auto&) { p.diarize = 3; }, ORLAY_ERR_INVALID_ARGUMENT},
      {"word on segment model",
       [](auto& p, auto& m) { p.timestamps = ORLAY_TIMESTAMPS_WORD; m.caps.timestamps = ORLAY_TIMESTAMPS_SEGMENT; },
       ORLAY_ERR_UNSUPPORTED_TIMESTAMPS},
      {"segment on token model", [](auto& p, auto&) { p.timestamps = ORLAY_TIMESTAMPS_SEGMENT; }, ORLAY_OK},
      {"auto on plain model", [](auto&, auto& m) { m.caps.timestamps = ORLAY_TIMESTAMPS_NONE; }, ORLAY_OK},
      {"segment on unranked model",
       [](auto& p, auto& m) { p.timestamps = ORLAY_TIMESTAMPS_SEGMENT; m.caps.timestamps = 7; },
       ORLAY_ERR_UNSUPPORTED_TIMESTAMPS},
      {"unlisted language", [](auto& p, auto&) { p.language = "fr"; }, ORLAY_ERR_UNSUPPORTED_LANGUAGE},
      {"listed language", [](auto& p, auto&) { p.language = "de"; }, ORLAY_OK},
      {"any language when none listed", [](auto& p, auto& m) { p.language = "xx"; m.set_languages({}); }, ORLAY_OK},
      {"unlisted target",
       [](auto& p, auto&) { p.task = ORLAY_TASK_TRANSLATE; p.target_language = "es"; },
       ORLAY_ERR_UNSUPPORTED_LANGUAGE},
      {"pair not advertised",
       [](auto& p, auto&) { p.task = ORLAY_TASK_TRANSLATE; p.language = "en"; p.target_language = "en"; },
       ORLAY_ERR_UNSUPPORTED_LANGUAGE},
      {"advertised pair",
       [](auto& p, auto&) { p.task = ORLAY_TASK_TRANSLATE; p.language = "en"; p.target_language = "fr"; }, ORLAY_OK},
      {"translate without capability",
       [](auto& p, auto& m) { p.task = ORLAY_TASK_TRANSLATE; m.caps.translate = 0; }, ORLAY_ERR_UNSUPPORTED_TASK},
      {"negative vocabulary", [](auto& p, auto&) { p.n_vocabulary = -1; }, ORLAY_ERR_INVALID_ARGUMENT,
       "orlay_run: vocabulary is NULL or n_vocabulary is negative"},
      {"NULL vocabulary", [](auto& p, auto&) { p.n_vocabulary = 1; }, ORLAY_ERR_INVALID_ARGUMENT,
       "orlay_run: vocabulary is NULL or n_vocabulary is negative"},
      {"NULL vocabulary entry", [](auto& p, auto&) { p.vocabulary = kNullEntry; p.n_vocabulary = 2; },
       ORLAY_ERR_INVALID_ARGUMENT, "orlay_run: vocabulary has a NULL entry"},
      {"instruct without feature",
       [kAll](auto& p, auto& m) {
         p.task = ORLAY_TASK_INSTRUCT;
         // The prompt is filled in so that the missing feature is the only ground for refusal; an
         // empty one is refused by a check of its own.
         p.prompt = "summarise";
         m.features = kAll & ~(1ull << ORLAY_FEATURE_INSTRUCT);
       },
       ORLAY_ERR_UNSUPPORTED_TASK,
       "orlay_run: this model does not support ORLAY_TASK_INSTRUCT (ORLAY_FEATURE_INSTRUCT)"},
      {"instruct without prompt", [](auto& p, auto&) { p.task = ORLAY_TASK_INSTRUCT; p.prompt = ""; },
       ORLAY_ERR_INVALID_ARGUMENT, "orlay_run: ORLAY_TASK_INSTRUCT requires a non-empty prompt"},
      {"instruct with target",
       [](auto& p, auto&) { p.task = ORLAY_TASK_INSTRUCT; p.prompt = "x"; p.target_language = "fr"; },
       ORLAY_ERR_INVALID_ARGUMENT, "orlay_run: ORLAY_TASK_INSTRUCT does not take a target_language"},
      {"instruct with segment timestamps",
       [](auto& p, auto&) { p.task = ORLAY_TASK_INSTRUCT; p.prompt = "x"; p.timestamps = ORLAY_TIMESTAMPS_SEGMENT; },
       ORLAY_ERR_INVALID_ARGUMENT, "orlay_run: ORLAY_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
      {"instruct with prefix", [](auto& p, auto&) { p.task = ORLAY_TASK_INSTRUCT; p.prompt = "x"; p.prefix = "So"; },
       ORLAY_ERR_INVALID_ARGUMENT, "orlay_run: a transcript prefix is not supported with ORLAY_TASK_INSTRUCT"},
      {"instruct", [](auto& p, auto&) { p.task = ORLAY_TASK_INSTRUCT; p.prompt = "x"; }, ORLAY_OK},
      {"prefix without feature",
       [kAll](auto& p, auto& m) { p.prefix = "So"; m.features = kAll & ~(1ull << ORLAY_FEATURE_TRANSCRIPT_PREFIX); },
       ORLAY_ERR_INVALID_ARGUMENT,
       "orlay_run: this model does not support a transcript prefix (ORLAY_FEATURE_TRANSCRIPT_PREFIX)"},
      {"vocabulary", [](auto& p, auto&) { p.vocabulary = kTerms; p.n_vocabulary = 2; }, ORLAY_OK},
  };
  for (const Case& c : cases) {
    // Clearing per case matters because two vocabulary cases expect the same line; the line of the
    // first would otherwise satisfy the second.
    lines().clear();
    fake::asr() = fake::AsrScript{};
    Model* m = fake::make_model(&fake::kAsr);
    orlay_session* s = nullptr;
    ASSERT_EQ(orlay_session_init(m, nullptr, &s), ORLAY_OK);
    orlay_run_params p;
    orlay_run_params_init(&p);
    c.change(p, *m);
    EXPECT_EQ(orlay_run(s, audio.data(), 1600, &p), c.expected) << c.name;
    // The fake family counts its calls: one for an accepted record, none for a refused one. This
    // shows that the refusal came before the family and was not its answer.
    EXPECT_EQ(fake::asr().calls, c.expected == ORLAY_OK ? 1 : 0) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log)) << c.name;
    }
    orlay_session_free(s);
    orlay_model_free(m);
  }
}

// Tries a null session, a null buffer, the counts 0 and -5, and then samples that are not finite.
TEST_F(Sessions, RunRefusesBadSamplesAndHandles) {
  EXPECT_EQ(orlay_run(nullptr, audio.data(), 1600, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_run(session, nullptr, 1600, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_run(session, audio.data(), 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_run(session, audio.data(), -5, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    // The bad sample sits inside the buffer, at 700 of 1600, so a check of the first samples alone
    // would miss it. The next value overwrites it, which leaves one bad sample at a time.
    audio[700] = bad;
    EXPECT_EQ(run(), ORLAY_ERR_INVALID_ARGUMENT);
  }
  EXPECT_EQ(fake::asr().calls, 0);
}

TEST_F(Sessions, ExtensionRecordsAreCheckedByTagAndSize) {
  orlay_ext_header ext{16, orlay::make_tag("FKRN")};
  // The record holds a pointer to the local ext, so the changes to tag and struct_size below reach
  // the next run without touching params again.
  params.ext = &ext;
  EXPECT_EQ(run(), ORLAY_OK);
  ext.tag = orlay::make_tag("WHRN");
  EXPECT_EQ(run(), ORLAY_ERR_INVALID_ARGUMENT);
  // The good tag goes back first, so the size of 15 is the only thing wrong in the third run.
  ext.tag = orlay::make_tag("FKRN");
  ext.struct_size = 15;
  EXPECT_EQ(run(), ORLAY_ERR_BAD_STRUCT_SIZE);
  // Of the three runs, the first alone reached the family.
  EXPECT_EQ(fake::asr().calls, 1);
}

TEST_F(Sessions, MinimalRecordIgnoresTheFieldsBeyondIt) {
  static const char* const kTerms[] = {"alpha"};
  params.vocabulary = kTerms;
  params.n_vocabulary = 1;
  params.prompt = "before";
  params.prefix = "So";
  // 68 is the smallest size accepted here, as 67 is refused. The vocabulary, prompt and prefix set
  // above lie beyond those 68 bytes, so they must count as not given although the memory holds
  // values.
  params.struct_size = 68;
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_EQ(fake::asr().seen_n_vocabulary, 0);
  // The fake stores a null pointer as the text "(null)", which keeps it apart from an empty
  // string.
  EXPECT_EQ(fake::asr().seen_prompt, "(null)");
  EXPECT_EQ(fake::asr().seen_prefix, "(null)");
  // The family still sees the caller's size, not the size of the full record.
  EXPECT_EQ(fake::asr().seen.struct_size, 68u);
}

TEST_F(Sessions, UnsupportedControlsWarnAndFilteredInputsAreDropped) {
  static const char* const kTerms[] = {"alpha", "beta"};
  // Takes away all optional features. Pnc, itn, vocabulary and prompt are then hints that can be
  // dropped with a warning and the run succeeds, while a prefix or the instruct task without its
  // feature is refused in RunChecksInOrder.
  model->features = 0;
  params.pnc = ORLAY_TOGGLE_ON;
  params.itn = ORLAY_TOGGLE_OFF;
  params.vocabulary = kTerms;
  params.n_vocabulary = 2;
  params.prompt = "earlier text";
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_TRUE(logged("orlay_run: caller requested pnc=ON but model 'test_asr' (variant 'tiny') does not support pnc "
                     "control; output will use the model's default behavior. Use orlay_model_supports(model, "
                     "ORLAY_FEATURE_PNC) to pre-check."));
  EXPECT_TRUE(logged("orlay_run: caller requested itn=OFF but model 'test_asr' (variant 'tiny') does not support itn "
                     "control; output will use the model's default behavior. Use orlay_model_supports(model, "
                     "ORLAY_FEATURE_ITN) to pre-check."));
  EXPECT_TRUE(logged("orlay_run: model 'test_asr' does not support vocabulary; ignoring 2 term(s). Use "
                     "orlay_model_supports(model, ORLAY_FEATURE_VOCABULARY) to pre-check."));
  // Three lines are matched by their text above; the fourth belongs to the dropped prompt. Diarize
  // was left at its default and adds none.
  EXPECT_EQ(lines().size(), 4u) << "no diarize warning for DEFAULT";
  EXPECT_EQ(fake::asr().seen_n_vocabulary, 0);
  // The pointer is cleared together with the count, so a family that looks at either one finds no
  // terms.
  EXPECT_EQ(fake::asr().seen.vocabulary, nullptr);
  EXPECT_EQ(fake::asr().seen_prompt, "(null)");

  // An empty variant is logged as '(unknown)', so the message has no empty quotes.
  model->variant.clear();
  lines().clear();
  // Wipes the record before the defaults are set again, so that no pnc, itn or vocabulary value of
  // the first run can add a line to the count of one expected below.
  params = {};
  orlay_run_params_init(&params);
  params.diarize = ORLAY_TOGGLE_ON;
  params.prompt = "";
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_TRUE(logged("orlay_run: caller requested diarize=ON but model 'test_asr' (variant '(unknown)') does not "
                     "support diarization control; output will use the model's default behavior. Use "
                     "orlay_model_supports(model, ORLAY_FEATURE_DIARIZATION) to pre-check."));
  EXPECT_EQ(lines().size(), 1u) << "an empty prompt draws no warning";
}

TEST_F(Sessions, EmptyPromptAndPrefixReachTheFamilyAsNull) {
  params.prompt = "";
  params.prefix = "";
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_EQ(fake::asr().seen_prompt, "(null)");
  EXPECT_EQ(fake::asr().seen_prefix, "(null)");
  params.prompt = "context";
  params.prefix = "So";
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_EQ(fake::asr().seen_prompt, "context");
  EXPECT_EQ(fake::asr().seen_prefix, "So");
  // The family's prompt check runs once per run, also in the first run, where prompt and prefix
  // arrive as null.
  EXPECT_EQ(fake::asr().prompt_checks, 2);
}

TEST_F(Sessions, ControlTokensInCallerTextAreRefused) {
  // The vocabulary decides what counts as a control token: "<|en|>" does, while "[word]" is an
  // ordinary entry that caller text may contain, as the last case shows.
  ASSERT_EQ(model->tok.init_from_vocab({"a", "b", "<|en|>", "[word]"}, {}), ORLAY_OK);
  struct Case {
    const char* prompt;
    const char* prefix;
    const char* term;
    orlay_status expected;
  };
  const Case cases[] = {
      {"talk <|en|> now", nullptr, nullptr, ORLAY_ERR_INVALID_ARGUMENT},
      {nullptr, "<|en|>", nullptr, ORLAY_ERR_INVALID_ARGUMENT},
      {nullptr, nullptr, "<|en|>", ORLAY_ERR_INVALID_ARGUMENT},
      {"a [word] b", "ab", "ba", ORLAY_OK},
  };
  for (const Case& c : cases) {
    lines().clear();
    const char* terms[] = {c.term};
    orlay_run_params p;
    orlay_run_params_init(&p);
    p.prompt = c.prompt;
    p.prefix = c.prefix;
    // Without a term, the array holds a null entry, which would itself be refused. The pointer and
    // the count are therefore left empty, so that the case tests its prompt or prefix alone.
    p.vocabulary = c.term != nullptr ? terms : nullptr;
    p.n_vocabulary = c.term != nullptr ? 1 : 0;
    EXPECT_EQ(run(&p), c.expected);
  }
  EXPECT_EQ(fake::asr().calls, 1);
}

TEST_F(Sessions, FamilyPromptCheckDecides) {
  // Scripts the family's own prompt check to refuse. The session must return that status unchanged
  // and stop before the family's run.
  fake::asr().prompt_status = ORLAY_ERR_UNSUPPORTED_LANGUAGE;
  EXPECT_EQ(run(), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(fake::asr().calls, 0);
  EXPECT_EQ(fs().releases, 0) << "the family's run was not reached";
}

// Checks the bytes from `from` up to but not including `to`. Comparing raw bytes covers the whole
// record, including fields the test does not name and any padding between them.
void expect_zero_tail(const void* record, size_t from, size_t to) {
  const auto* b = static_cast<const unsigned char*>(record);
  for (size_t i = from; i < to; ++i) EXPECT_EQ(b[i], 0u) << "byte " << i;
}

// Reads back the scripted result, in which the lists refer to each other by index. Word 1,
// "world", starts at token 1 and has 2 tokens, so it owns tokens 1 and 2, and token 2 points back
// with word 1. Token 0 is left for word 0, and the segment counts all 2 words and 3 tokens.
TEST_F(Sessions, ResultReadersCopyEveryEntry) {
  ASSERT_EQ(run(), ORLAY_OK);
  EXPECT_STREQ(orlay_result_text(session), "hello world");
  // The raw text keeps the leading space that the plain text lacks.
  EXPECT_STREQ(orlay_result_raw_text(session), " hello world");
  EXPECT_STREQ(orlay_result_detected_language(session), "en");
  EXPECT_EQ(orlay_result_timestamps(session), ORLAY_TIMESTAMPS_TOKEN);
  EXPECT_EQ(orlay_result_n_segments(session), 1u);
  EXPECT_EQ(orlay_result_n_words(session), 2u);
  EXPECT_EQ(orlay_result_n_tokens(session), 3u);
  EXPECT_EQ(orlay_result_n_speaker_turns(session), 1u);

  orlay_segment seg;
  // The init call must come before the reader, which checks struct_size before it writes.
  orlay_segment_init(&seg);
  ASSERT_EQ(orlay_result_get_segment(session, 0, &seg), ORLAY_OK);
  EXPECT_STREQ(seg.text, "hello world");
  EXPECT_EQ(seg.t1_ms, 900);
  EXPECT_EQ(seg.n_words, 2);
  EXPECT_EQ(seg.n_tokens, 3);
  EXPECT_EQ(seg.speaker, 1);
  orlay_word word;
  orlay_word_init(&word);
  ASSERT_EQ(orlay_result_get_word(session, 1, &word), ORLAY_OK);
  EXPECT_STREQ(word.text, "world");
  EXPECT_EQ(word.t0_ms, 500);
  EXPECT_EQ(word.first_token, 1);
  EXPECT_EQ(word.n_tokens, 2);
  orlay_token tok;
  orlay_token_init(&tok);
  ASSERT_EQ(orlay_result_get_token(session, 2, &tok), ORLAY_OK);
  EXPECT_EQ(tok.id, 13u);
  EXPECT_FLOAT_EQ(tok.p, 0.7f);
  EXPECT_EQ(tok.word, 1);
  EXPECT_STREQ(tok.text, "ld");
  orlay_speaker_turn turn;
  orlay_speaker_turn_init(&turn);
  ASSERT_EQ(orlay_result_get_speaker_turn(session, 0, &turn), ORLAY_OK);
  EXPECT_EQ(turn.t1_ms, 900);
  EXPECT_EQ(turn.speaker, 1);

  orlay_timings t;
  orlay_timings_init(&t);
  ASSERT_EQ(orlay_result_get_timings(session, &t), ORLAY_OK);
  // The load time differs in origin from the other three: it is there before a run, as
  // ResultReadersCheckRecordsAndIndexes shows with a fresh session.
  EXPECT_FLOAT_EQ(t.load_ms, 42.0f);
  EXPECT_FLOAT_EQ(t.features_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
}

TEST_F(Sessions, ResultReadersCheckRecordsAndIndexes) {
  ASSERT_EQ(run(), ORLAY_OK);
  // Out of range: zeroed record, status 0.
  for (int32_t index : {-1, 2, 1000}) {
    orlay_word w;
    // Fills the record with a non-zero pattern, so the zeros found afterwards must have been
    // written by the reader. The result has 2 words, valid at 0 and 1, which makes 2 the first
    // index past the end.
    std::memset(&w, 0xAB, sizeof w);
    // The fill also overwrote struct_size, which must be valid again or the call would be refused
    // for its size.
    w.struct_size = sizeof w;
    EXPECT_EQ(orlay_result_get_word(session, index, &w), ORLAY_OK);
    EXPECT_EQ(w.struct_size, sizeof w);
    // Starts at byte 8 because the first 8 bytes hold struct_size, which the reader keeps.
    expect_zero_tail(&w, 8, sizeof w);
  }
  // Short records.
  orlay_segment seg;
  orlay_segment_init(&seg);
  // One byte under the 48 that is accepted further down.
  seg.struct_size = 47;
  EXPECT_EQ(orlay_result_get_segment(session, 0, &seg), ORLAY_ERR_BAD_STRUCT_SIZE);
  orlay_token tok;
  orlay_token_init(&tok);
  tok.struct_size = 40;
  EXPECT_EQ(orlay_result_get_token(session, 0, &tok), ORLAY_ERR_BAD_STRUCT_SIZE);
  orlay_speaker_turn turn;
  orlay_speaker_turn_init(&turn);
  turn.struct_size = 31;
  EXPECT_EQ(orlay_result_get_speaker_turn(session, 0, &turn), ORLAY_ERR_BAD_STRUCT_SIZE);
  orlay_timings t;
  orlay_timings_init(&t);
  t.struct_size = 23;
  EXPECT_EQ(orlay_result_get_timings(session, &t), ORLAY_ERR_BAD_STRUCT_SIZE);
  EXPECT_EQ(orlay_result_get_timings(nullptr, &t), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_result_get_timings(session, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  // NULL records.
  EXPECT_EQ(orlay_result_get_segment(session, 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_result_get_word(session, 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_result_get_token(session, 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(orlay_result_get_speaker_turn(session, 0, nullptr), ORLAY_ERR_INVALID_ARGUMENT);
  // A 48-byte segment record is written up to its size only.
  unsigned char buf[56];
  std::memset(buf, 0xCD, sizeof buf);
  const uint64_t size48 = 48;
  // The size is the record's first field and takes 8 bytes, so copying it to the start of the
  // buffer makes a valid header for a 48-byte record.
  std::memcpy(buf, &size48, 8);
  EXPECT_EQ(orlay_result_get_segment(session, 0, reinterpret_cast<orlay_segment*>(buf)), ORLAY_OK);
  // Bytes 48 to 55 lie beyond the size the caller stated. They must keep the pattern, or a caller
  // built with a shorter record would have its memory overwritten.
  for (size_t i = 48; i < 56; ++i) EXPECT_EQ(buf[i], 0xCD) << "byte " << i;
  // Timings before any run.
  orlay_session* fresh = nullptr;
  ASSERT_EQ(orlay_session_init(model, nullptr, &fresh), ORLAY_OK);
  orlay_timings_init(&t);
  EXPECT_EQ(orlay_result_get_timings(fresh, &t), ORLAY_OK);
  EXPECT_FLOAT_EQ(t.load_ms, 42.0f);
  EXPECT_FLOAT_EQ(t.decode_ms, 0.0f);
  orlay_session_free(fresh);
}

TEST_F(Sessions, ReadersOfASessionWithoutResult) {
  // The readers must treat a null session and a session that has not run alike. The casts give
  // both list entries one type, which the loop needs to deduce its list.
  for (const orlay_session* s : {static_cast<const orlay_session*>(nullptr), static_cast<const orlay_session*>(session)}) {
    EXPECT_STREQ(orlay_result_text(s), "");
    EXPECT_STREQ(orlay_result_raw_text(s), "");
    EXPECT_STREQ(orlay_result_detected_language(s), "");
    EXPECT_EQ(orlay_result_timestamps(s), 0);
    EXPECT_EQ(orlay_result_n_tokens(s), 0u);
    EXPECT_EQ(orlay_result_n_words(s), 0u);
    EXPECT_EQ(orlay_result_n_segments(s), 0u);
    EXPECT_EQ(orlay_result_n_speaker_turns(s), 0u);
    orlay_segment seg;
    orlay_segment_init(&seg);
    // Index 0 is already out of range in an empty list, so this follows the rule for such indexes:
    // status OK and a zeroed record, hence the null text.
    EXPECT_EQ(orlay_result_get_segment(s, 0, &seg), ORLAY_OK);
    EXPECT_EQ(seg.text, nullptr);
  }
  // Lists filled by a family that did not set has_result stay unseen.
  fs().text = "stale";
  fs().words.resize(3);
  EXPECT_STREQ(orlay_result_text(session), "");
  EXPECT_EQ(orlay_result_n_words(session), 0u);
}

// Shows where the old result is given up: a refusal by the session's checks leaves it alone, and a
// run that gets as far as the family clears it first.
TEST_F(Sessions, RefusedRunsKeepThePreviousResultAndFamilyRunsStartEmpty) {
  ASSERT_EQ(run(), ORLAY_OK);
  ASSERT_STREQ(orlay_result_text(session), "hello world");
  params.language = "fr";
  EXPECT_EQ(run(), ORLAY_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_STREQ(orlay_result_text(session), "hello world") << "refused before the family: result kept";
  EXPECT_GT(orlay_result_n_words(session), 0u);

  params.language = nullptr;
  audio[3] = std::nanf("");
  EXPECT_EQ(run(), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_STREQ(orlay_result_text(session), "hello world");
  // Two marker entries show whether a refused run touches the batch results. The NaN in audio[3]
  // still stands, so this run is refused and both entries remain.
  fs().batch_results.resize(2);
  EXPECT_EQ(run(), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(fs().batch_results.size(), 2u) << "the non-finite check comes first";

  audio[3] = 0.0f;
  fake::asr().status = ORLAY_ERR_BACKEND;
  // The fake writes no result in this run, so the empty text read below can only come from the
  // session clearing it beforehand.
  fake::asr().store = false;
  EXPECT_EQ(run(), ORLAY_ERR_BACKEND);
  EXPECT_STREQ(orlay_result_text(session), "") << "a run that reached the family starts from an empty result";
  EXPECT_TRUE(fs().batch_results.empty());
}

TEST_F(Sessions, AbortKeepsTheTextStoredBeforeIt) {
  int polls = 0;
  // Counts its calls through the user pointer and answers yes from the first one on.
  orlay_set_abort_callback(session, [](void* n) { return ++*static_cast<int*>(n) > 0; }, &polls);
  fake::asr().poll_abort = true;
  EXPECT_EQ(run(), ORLAY_ERR_ABORTED);
  // Exactly one poll: after the first yes the callback is not asked again.
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(session->aborted, 1);
  EXPECT_STREQ(orlay_result_text(session), "hello");
  EXPECT_EQ(fs().releases, 1);

  // The script still has poll_abort set, so the next run shows that a session without a callback
  // goes on as if the answer were no.
  orlay_set_abort_callback(session, nullptr, nullptr);
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_EQ(session->aborted, 0) << "cleared at the start of the run";
  EXPECT_STREQ(orlay_result_text(session), "hello world");
  orlay_set_abort_callback(nullptr, nullptr, nullptr);
}

// Both statuses are errors that still carry a full result. Repetition counts as a kind of
// truncation: it sets truncated as well as repeated, while plain truncation sets truncated alone.
TEST_F(Sessions, TruncationAndRepetitionLeaveUsableText) {
  for (orlay_status s : {ORLAY_ERR_OUTPUT_TRUNCATED, ORLAY_ERR_OUTPUT_REPETITION}) {
    fake::asr().status = s;
    EXPECT_EQ(run(), s);
    EXPECT_STREQ(orlay_result_text(session), "hello world");
    EXPECT_EQ(orlay_result_n_tokens(session), 3u);
    EXPECT_EQ(session->truncated, 1);
    EXPECT_EQ(session->repeated, s == ORLAY_ERR_OUTPUT_REPETITION ? 1 : 0);
  }
  // The script changes and the session stays the same, so the two flags must be cleared by the run
  // itself.
  fake::asr().status = ORLAY_OK;
  EXPECT_EQ(run(), ORLAY_OK);
  EXPECT_EQ(session->truncated, 0);
  EXPECT_EQ(session->repeated, 0);
}

// An exception from the family must not cross the C interface. A runtime error becomes
// ORLAY_ERR_BACKEND and a failed allocation ORLAY_ERR_OUT_OF_MEMORY, and the compute context is
// gone in both cases.
TEST_F(Sessions, ThrowingFamilyGivesAStatusAndDropsCompute) {
  struct Case {
    fake::Throw throws;
    orlay_status expected;
  };
  int released = 0;
  for (const Case& c : {Case{fake::Throw::kRuntime, ORLAY_ERR_BACKEND}, Case{fake::Throw::kBadAlloc, ORLAY_ERR_OUT_OF_MEMORY}}) {
    fake::asr().throws = c.throws;
    EXPECT_EQ(run(), c.expected);
    EXPECT_EQ(session->compute_ctx, nullptr);
    // The expected count rises inside the comparison: 1 after the first throw, 2 after the second,
    // so a throwing run releases exactly once.
    EXPECT_EQ(fs().releases, ++released);
  }
  EXPECT_TRUE(logged("orlay_run: caught backend exception: scripted failure"));
  EXPECT_TRUE(logged("orlay_run: out of memory"));
}

TEST_F(Sessions, ComputeIsDroppedAfterEveryRunThatReachedTheFamily) {
  fake::asr().status = ORLAY_ERR_BACKEND;
  EXPECT_EQ(run(), ORLAY_ERR_BACKEND);
  EXPECT_EQ(session->compute_ctx, nullptr);
  EXPECT_EQ(fs().releases, 1);
  // Task 7 is refused before the family is reached, so there is nothing to drop and the release
  // count stays at 1.
  params.task = 7;
  EXPECT_EQ(run(), ORLAY_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(fs().releases, 1);
}

// Going from size 1 to size 2 needs another context. The test does not compare the new address
// with the old one, as an allocator may hand out a freed address again.
TEST_F(Sessions, RecreateComputeReplacesTheContext) {
  ASSERT_EQ(orlay::session_recreate_compute(session, 1), ORLAY_OK);
  ggml_context* first = session->compute_ctx;
  ASSERT_NE(first, nullptr);
  // The context holds tensor descriptions without their data, so its size does not have to cover
  // the tensors' contents.
  EXPECT_EQ(ggml_get_no_alloc(first), true);
  ASSERT_EQ(orlay::session_recreate_compute(session, 2), ORLAY_OK);
  EXPECT_NE(session->compute_ctx, nullptr);
  orlay::session_drop_compute(session);
  EXPECT_EQ(session->compute_ctx, nullptr);
  // One release for the drop; the two calls that recreated the context did not add to the count.
  EXPECT_EQ(fs().releases, 1);
}

TEST_F(Sessions, RecreateComputeOfTheSameSizeEmptiesTheContextInPlace) {
  ASSERT_EQ(orlay::session_recreate_compute(session, 1), ORLAY_OK);
  ggml_context* first = session->compute_ctx;
  // Puts a tensor into the context, so that the emptying is visible afterwards. Tensor pointers
  // taken before the second call must not be used after it, even though the context keeps its
  // address.
  ASSERT_NE(ggml_new_tensor_1d(first, GGML_TYPE_F32, 16), nullptr);
  ASSERT_NE(ggml_get_first_tensor(first), nullptr);
  ASSERT_EQ(orlay::session_recreate_compute(session, 1), ORLAY_OK);
  EXPECT_EQ(session->compute_ctx, first);
  EXPECT_EQ(ggml_get_first_tensor(session->compute_ctx), nullptr);
  // The size argument counts MiB: 1 gives 1 << 20, or 1048576 bytes, and 2 gives 2097152.
  EXPECT_EQ(ggml_get_mem_size(session->compute_ctx), size_t{1} << 20);
  ASSERT_EQ(orlay::session_recreate_compute(session, 2), ORLAY_OK);
  EXPECT_EQ(ggml_get_mem_size(session->compute_ctx), size_t{2} << 20);
  EXPECT_EQ(ggml_get_first_tensor(session->compute_ctx), nullptr);
}

TEST_F(Sessions, ResetResultAndSnapshot) {
  ASSERT_EQ(run(), ORLAY_OK);
  // These fields are set by hand because the scripted run does not need them, and a reset can only
  // be seen on fields that hold something.
  session->truncated = 1;
  session->revision = 4;
  session->committed = "hel";
  session->hypotheses.push_back("x");
  session->batch_results.resize(2);
  // The status of the snapshot comes from the argument, as the run itself ended with ORLAY_OK.
  const orlay::BatchItemResult snap = session->snapshot_result(ORLAY_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(snap.text, "hello world");
  EXPECT_EQ(snap.tokens.size(), 3u);
  EXPECT_EQ(snap.status, ORLAY_ERR_OUTPUT_TRUNCATED);
  // The session counts in microseconds: 3500 here is the 3.5 ms that the timings reader reports.
  EXPECT_EQ(snap.decode_us, 3500u);
  EXPECT_EQ(snap.has_result, 1);
  // Clears what describes the result, but not truncated or the batch results. Code that reuses a
  // session must not expect this call to clear those two.
  session->reset_result();
  EXPECT_TRUE(session->text.empty() && session->tokens.empty() && session->committed.empty());
  EXPECT_TRUE(session->hypotheses.empty());
  EXPECT_EQ(session->revision, 0);
  EXPECT_EQ(session->has_result, 0);
  EXPECT_EQ(session->truncated, 1) << "kept";
  EXPECT_EQ(session->batch_results.size(), 2u) << "kept";
}

TEST_F(Sessions, FlashSwitches) {
  struct Case {
    const char* no_flash;
    const char* force_flash;
    bool enc;
    bool dec;
  };
  // An empty value and "0" count as not set, while "1" and "yes" count as set. The force switch
  // wins over the other one: with "1" and "yes" both flags end up true, although ORLAY_NO_FLASH
  // alone would turn enc off.
  const Case cases[] = {
      {nullptr, nullptr, true, false}, {"1", nullptr, false, false}, {"0", nullptr, true, false},
      {"", nullptr, true, false},      {"1", "yes", true, true},     {nullptr, "1", true, true},
  };
  for (const Case& c : cases) {
    // A null entry has to remove the variable, as the value of the case before would otherwise
    // still be in the environment.
    c.no_flash != nullptr ? setenv("ORLAY_NO_FLASH", c.no_flash, 1) : unsetenv("ORLAY_NO_FLASH");
    c.force_flash != nullptr ? setenv("ORLAY_FORCE_FLASH", c.force_flash, 1) : unsetenv("ORLAY_FORCE_FLASH");
    // Both flags are passed in with a value and changed in place; with neither variable set they
    // come back as they were, which is the first case.
    bool enc = true;
    bool dec = false;
    orlay::apply_flash_env(enc, dec);
    EXPECT_EQ(enc, c.enc);
    EXPECT_EQ(dec, c.dec);
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run later.
  unsetenv("ORLAY_NO_FLASH");
  unsetenv("ORLAY_FORCE_FLASH");
}

// Neither call may touch the session when it is null, even if a real callback is passed along with
// it.
TEST_F(Sessions, FreeingNullIsHarmless) {
  orlay_session_free(nullptr);
  orlay_set_abort_callback(nullptr, [](void*) { return true; }, nullptr);
}

}  // namespace
